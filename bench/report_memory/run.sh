#!/usr/bin/env bash
# Usage: run.sh <release build tree>
# The resident size of an idle station after trace reports at level 2. The station's rozize
# settings name a port nobody listens on, so the first login fails at once and its trapped
# failure is reported, call trace included, into the main log. Once the report is there and the
# station has settled, its resident size is read from /proc. Goal: under 16 MB.
set -euo pipefail
source "$(dirname "$0")/../common.sh"
build=$1
goal_kb=16384

work=$(mktemp -d)
station=""
cleanup() {
  if [[ -n $station ]]; then kill "$station" 2>/dev/null || true; wait "$station" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)
station_settings "$work" "$port"

"$build/bin/revevaz" -config "$work/settings.yaml" >"$work/stdout" 2>"$work/stderr" &
station=$!

# Wait (up to 30 s) for a report with its call-trace lines.
for _ in $(seq 300); do
  grep -q -- ': - (' "$work/logs/log" 2>/dev/null && break
  kill -0 "$station" 2>/dev/null || { echo "station ended:"; cat "$work/stderr"; exit 1; }
  sleep 0.1
done
grep -q -- ': - (' "$work/logs/log" || { echo "no trace report in the log"; exit 1; }
sleep 2  # idle

reports=$(grep -c -v -- ': - (' "$work/logs/log" || true)
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$station/status")
peak_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$station/status")
echo "report lines other than the trace:   $reports"
anon_kb=$(awk '/^Anonymous:/ {print $2}' "/proc/$station/smaps_rollup")
echo "idle resident size after the reports: $rss_kb kB (peak $peak_kb kB)"
# The rest is file-backed: code pages of the executable and the shared libraries it links, which
# the kernel shares and may drop; the reports themselves leave anonymous memory behind, if any.
echo "of which anonymous (heap, stacks):    $anon_kb kB"
awk -v r="$rss_kb" -v g="$goal_kb" 'BEGIN { printf "ratio to the %d kB goal:              %.2f (%s)\n", g, r / g, r < g ? "met" : "missed" }'
