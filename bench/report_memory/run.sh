#!/usr/bin/env bash
# Usage: run.sh <release build tree>
# The resident size of an idle station after trace reports at level 2. The station's rozize
# settings name a port nobody listens on, so the first login fails at once and its trapped
# failure is reported, call trace included, into the main log. Once the report is there and the
# station has settled, its resident size is read from /proc. Goal: under 16 MB.
# Then a burst of 10,000 trapped failures: empty datagrams at the station's UDP port, each
# reported with its call trace. The resident size 10 s after the burst against the size before
# it. Goal: within 2 MB.
set -euo pipefail
source "$(dirname "$0")/../common.sh"
build=$1
goal_kb=16384
burst=10000
burst_goal_kb=2048

work=$(mktemp -d)
station=""
trap stop_station EXIT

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
sleep 3  # idle: the debug information read for the report is released after 2 s

reports=$(grep -c -v -- ': - (' "$work/logs/log" || true)
rss_kb=$(status_kb "$station" VmRSS)
peak_kb=$(status_kb "$station" VmHWM)
echo "report lines other than the trace:   $reports"
anon_kb=$(awk '/^Anonymous:/ {print $2}' "/proc/$station/smaps_rollup")
echo "idle resident size after the reports: $rss_kb kB (peak $peak_kb kB)"
# The rest is file-backed: code pages of the executable and the shared libraries it links, which
# the kernel shares and may drop; the reports themselves leave anonymous memory behind, if any.
echo "of which anonymous (heap, stacks):    $anon_kb kB"
awk -v r="$rss_kb" -v g="$goal_kb" 'BEGIN { printf "ratio to the %d kB goal:              %.2f (%s)\n", g, r / g, r < g ? "met" : "missed" }'

burst_before_kb=$rss_kb
burst_secs=$("$build/bench-bin/ingest_drive" trapped "$port" "$burst")
sleep 10
burst_after_kb=$(status_kb "$station" VmRSS)
burst_reports=$(zcat -f "$work"/logs/log* | grep -c 'upload: datagram holds no property set' || true)
echo
echo "burst of $burst empty datagrams, each a trapped failure: $burst_reports reports in the log, sent in $burst_secs s"
echo "resident size before the burst:       $burst_before_kb kB"
echo "resident size 10 s after the burst:   $burst_after_kb kB (peak $(status_kb "$station" VmHWM) kB)"
awk -v b="$burst_before_kb" -v a="$burst_after_kb" -v g="$burst_goal_kb" 'BEGIN {
  printf "grown by:                             %d kB, %.2f of the %d kB goal (%s)\n", a - b, (a - b) / g, g, a - b <= g ? "met" : "missed" }'
