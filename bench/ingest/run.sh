#!/usr/bin/env bash
# The UDP ingest of a running station, each figure against its anchor in the same run, the
# station's round and the anchor's round paired one by one; the ratio's min / median / max over
# the rounds:
#  1. empty datagrams, each a failure the station traps and reports with its call trace,
#     handled per second against well-formed queries (of a name never uploaded) answered per
#     second by the same station (goal: ratio >= 0.5); first, while the upload directory is
#     small;
#  2. chunk datagrams stored per second over loopback, the sender at full speed (drops
#     counted), against a floor program doing only the same create + write + rename per chunk
#     (goal: ratio >= 0.8);
#  3. commit assembly of a 200 MiB file in MB/s against a program doing the same work: the
#     parts joined into a file while taking their MD5, the file synced and moved into place,
#     the parts removed (goal: ratio >= 0.9).
# Usage: run.sh <Release build tree>
set -euo pipefail
source "$(dirname "$0")/../common.sh"
build=${1:?usage: run.sh <build tree>}
chunks=${INGEST_BENCH_CHUNKS:-1000000}
rounds=${INGEST_BENCH_ROUNDS:-3}
commit_bytes=${INGEST_BENCH_COMMIT_BYTES:-$((200 << 20))}
requests=${INGEST_BENCH_REQUESTS:-5000}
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
echo "trapped empty datagrams against well-formed queries, $requests of each per round, $rounds rounds:"
trapped_round() {
  query_secs=$("$drive" queries "$port" "$requests")
  trapped_secs=$("$drive" trapped "$port" "$requests")
  read -r ratio line < <(awk -v n="$requests" -v q="$query_secs" -v t="$trapped_secs" 'BEGIN {
    printf "%.4f queries %.0f/s, trapped %.0f/s, ratio %.2f\n", q / t, n / q, n / t, q / t }')
}
paired_rounds "$rounds" ">= 0.5" trapped_round
reports=$(zcat -f "$work"/logs/log* | grep -c 'upload: datagram holds no property set' || true)
echo "  reports in the log: $reports of $((requests * rounds))"

echo
echo "chunk datagrams stored per second (sender at full speed), $rounds rounds:"
chunks_round() {
  read -r sent stored secs < <("$drive" chunks "$port" "$upl" "$chunks")
  find "$upl" -mindepth 1 -delete
  mkdir -p "$work/floor"
  floor_secs=$("$drive" floor "$work/floor" "$stored")
  rm -rf "$work/floor"
  read -r station_rate floor_rate ratio < <(awk -v n="$stored" -v s="$secs" -v f="$floor_secs" \
    'BEGIN { printf "%.0f %.0f %.2f\n", n / s, n / f, f / s }')
  line="$stored stored of $sent sent ($((sent - stored)) dropped), station $station_rate chunks/s, floor $floor_rate chunks/s (create + write + rename only), ratio $ratio"
}
paired_rounds "$rounds" ">= 0.8" chunks_round

echo
echo "commit assembly of $((commit_bytes >> 20)) MiB, $rounds rounds:"
mkdir -p "$work/anchor"
commit_round() {
  read -r name count md5 < <("$drive" parts "$upl" "$commit_bytes")
  read -r anchor_secs anchor_md5 < <("$drive" assemble "$upl" "$name" "$count" "$work/anchor")
  [[ "$anchor_md5" == "$md5" ]] || { echo "the anchor's md5 is $anchor_md5, expected $md5"; exit 1; }
  rm -f "$work/anchor/$name"
  "$drive" parts "$upl" "$commit_bytes" >/dev/null
  commit_secs=$("$drive" commit "$port" "$name" "$md5" "$count")
  queued_md5=$(md5sum "$queue/$name" | cut -d' ' -f1)
  [[ "$queued_md5" == "$md5" ]] || { echo "queued file has md5 $queued_md5, expected $md5"; exit 1; }
  rm -f "$queue/$name"
  read -r ratio line < <(awk -v b="$commit_bytes" -v c="$commit_secs" -v a="$anchor_secs" 'BEGIN {
    mb = b / 1048576
    printf "%.4f station %.1f MB/s (%.2f s), anchor %.1f MB/s (%.2f s), ratio %.2f\n",
      a / c, mb / c, c, mb / a, a, a / c }')
}
paired_rounds "$rounds" ">= 0.9" commit_round
