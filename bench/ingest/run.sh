#!/usr/bin/env bash
# The UDP ingest of a running station, each figure against its anchor in the same run:
#  1. chunk datagrams stored per second over loopback, the sender at full speed (drops
#     counted), against a floor program doing only the same create + write + rename per chunk
#     (goal: ratio >= 0.8);
#  2. commit assembly of a 200 MiB file in MB/s against `cat` of its parts into `md5sum`
#     (goal: ratio >= 0.9).
# Usage: run.sh <Release build tree>
set -euo pipefail
source "$(dirname "$0")/../common.sh"
build=${1:?usage: run.sh <build tree>}
chunks=${INGEST_BENCH_CHUNKS:-1000000}
rounds=${INGEST_BENCH_ROUNDS:-3}
commit_bytes=${INGEST_BENCH_COMMIT_BYTES:-$((200 << 20))}
drive="$build/bench-bin/ingest_drive"

work=$(mktemp -d)
station_pid=""
cleanup() {
  [[ -n "$station_pid" ]] && kill "$station_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)
station_settings "$work" "$port"
"$build/bin/revevaz" -config "$work/settings.yaml" >"$work/station.out" 2>&1 &
station_pid=$!
"$drive" probe "$port"
upl="$work/data/upl"
queue="$work/store/queue"

echo
echo "chunk datagrams stored per second (sender at full speed), best of $rounds rounds:"
best_station=0
best_floor=0
for ((round = 1; round <= rounds; round++)); do
  read -r sent stored secs < <("$drive" chunks "$port" "$upl" "$chunks")
  find "$upl" -mindepth 1 -delete
  mkdir -p "$work/floor"
  floor_secs=$("$drive" floor "$work/floor" "$stored")
  rm -rf "$work/floor"
  read -r station_rate floor_rate < <(awk -v n="$stored" -v s="$secs" -v f="$floor_secs" \
    'BEGIN { printf "%.0f %.0f\n", n / s, n / f }')
  echo "  round $round: $stored stored of $sent sent ($((sent - stored)) dropped), $station_rate chunks/s; floor $floor_rate chunks/s"
  ((station_rate > best_station)) && best_station=$station_rate
  ((floor_rate > best_floor)) && best_floor=$floor_rate
done
awk -v s="$best_station" -v f="$best_floor" 'BEGIN {
  printf "  station  %9d chunks/s\n  floor    %9d chunks/s (create + write + rename only)\n", s, f
  printf "  ratio    %.2f (goal >= 0.8)\n", s / f
}'

echo
echo "commit assembly of $((commit_bytes >> 20)) MiB:"
read -r name count md5 < <("$drive" parts "$upl" "$commit_bytes")
seq 1 "$count" | sed "s|^|$upl/$name.part_|" >"$work/parts.list"
xargs -a "$work/parts.list" cat >/dev/null  # both read from the page cache
start=$(date +%s.%N)
cat_md5=$(xargs -a "$work/parts.list" cat | md5sum | cut -d' ' -f1)
end=$(date +%s.%N)
[[ "$cat_md5" == "$md5" ]] || { echo "cat | md5sum gave $cat_md5, expected $md5"; exit 1; }
commit_secs=$("$drive" commit "$port" "$name" "$md5" "$count")
queued_md5=$(md5sum "$queue/$name" | cut -d' ' -f1)
[[ "$queued_md5" == "$md5" ]] || { echo "queued file has md5 $queued_md5, expected $md5"; exit 1; }
awk -v b="$commit_bytes" -v c="$commit_secs" -v s="$start" -v e="$end" 'BEGIN {
  mb = b / 1048576; cat = e - s
  printf "  commit       %7.1f MB/s (%.2f s, written and fsynced)\n", mb / c, c
  printf "  cat | md5sum %7.1f MB/s (%.2f s)\n", mb / cat, cat
  printf "  ratio        %.2f (goal >= 0.9)\n", cat / c
}'
