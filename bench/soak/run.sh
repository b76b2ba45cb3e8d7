#!/usr/bin/env bash
# A soak run of the demo's whole chain with stand-ins: the rozize stand-in, a camera that is up
# (a loopback listener that accepts and hangs up, which is all a probe needs), and the puller
# stand-in first in the station's PATH as "ffmpeg" (so the pullers and the encoder are idle
# stand-ins). Operations, round and round: a VOD start, a player's fetch of the playlist and its
# segments, an upload of a camera archive (filed by the queue scanner), and a VOD stop.
# Prints the station's resident size every 100 operations and, once warm, its growth per 100
# operations (least squares over the warm samples). Goal: nothing beyond noise, below 64 kB per
# 100 operations.
# Usage: run.sh <Release build tree>
#   SOAK_OPERATIONS (default 6000) operations in all, SOAK_WARM (default 1000) of them warm-up.
set -euo pipefail
source "$(dirname "$0")/../common.sh"
build=${1:?usage: run.sh <build tree>}
root=$(cd "$(dirname "$0")/../.." && pwd)
operations=${SOAK_OPERATIONS:-6000}
warm=${SOAK_WARM:-1000}
goal_kb=64
segments=3

for f in bin/revevaz bin/upload test-bin/ffmpeg_standin pipeline/lib/forwarder.py; do
  [[ -e $build/$f ]] || { echo "bench/soak: $build/$f is missing (build it first)"; exit 1; }
done
command -v curl >/dev/null || { echo "bench/soak: curl is missing"; exit 1; }

work=$(mktemp -d)
pids=()
station=""
cleanup() {
  # The last puller outlives the station by design: the stop ends it.
  [[ -n $station ]] && curl -s -o /dev/null -X DELETE "http://127.0.0.1:$port/api/vod" || true
  for pid in $station "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 30 s for the text $2 in the file $1.
wait_for() {
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench/soak: gave up waiting for '$2' in $1:"
  cat "$1"
  exit 1
}

# The camera: accepts every connection and hangs up at once.
python3 -u -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
print("listening on", s.getsockname()[1])
while True:
    s.accept()[0].close()
' >"$work/camera.out" 2>&1 &
pids+=($!)
wait_for "$work/camera.out" "listening on"
camera_port=$(sed -n 's/^listening on //p' "$work/camera.out")

port=$(free_port)
rozize_port=$(free_port)
station_settings "$work" "$port" "rtsp://127.0.0.1:$camera_port/live" "$rozize_port"
python3 "$root/tools/rozize/rozize.py" --settings "$work/rozize.yaml" --record "$work/rozize.jsonl" \
  >"$work/rozize.out" 2>&1 &
pids+=($!)
wait_for "$work/rozize.out" "listening on"

mkdir -p "$work/path"
ln -s "$build/test-bin/ffmpeg_standin" "$work/path/ffmpeg"
(cd "$work" && PATH=$work/path:$PATH exec "$build/bin/revevaz" -config "$work/settings.yaml") \
  >/dev/null 2>"$work/station.err" &
station=$!
wait_for "$work/rozize.jsonl" '"ok": true'

api() {  # method path: fails unless the reply's code is 200
  local reply
  # As the player page's browser asks: the reply's language is matched on each request.
  reply=$(curl -s -H 'Accept-Language: zh-CN,zh;q=0.9,en;q=0.8' -X "$1" "http://127.0.0.1:$port$2")
  [[ $reply == *'"code": 200'* ]] || { echo "bench/soak: $1 $2 answered: $reply"; exit 1; }
}

# What the encoder would have written: a playlist and its segments (a stop empties the folder).
vod=$work/data/vod
encode() {
  mkdir -p "$vod"
  head -c $((200 * 1024)) /dev/urandom >"$work/segment"
  for i in $(seq 0 $((segments - 1))); do cp "$work/segment" "$(printf "%s/stream%03d.ts" "$vod" "$i")"; done
  {
    printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n'
    for i in $(seq 0 $((segments - 1))); do printf '#EXTINF:1.000000,\nstream%03d.ts\n' "$i"; done
  } >"$vod/stream.m3u8"
}
fetch() {
  local args=(-o /dev/null "http://127.0.0.1:$port/vod/stream.m3u8")
  for i in $(seq 0 $((segments - 1))); do
    args+=(-o /dev/null "$(printf "http://127.0.0.1:%s/vod/stream%03d.ts" "$port" "$i")")
  done
  curl -sf "${args[@]}" ||
    { echo "bench/soak: the segments were not served"; exit 1; }
}

# A camera archive with a capture time of its own. The scanner files queued archives once they
# are 60 s old: they are aged at once, so filing keeps pace with the run.
uploads=0
upload() {
  uploads=$((uploads + 1))
  local src=$work/src/clip name
  mkdir -p "$src"
  head -c $((64 * 1024)) /dev/urandom >"$src/origin"
  printf 'md5=%s&leapid=soak&x_shootTime=%d&data_type=video' \
    "$(md5sum "$src/origin" | cut -c1-32)" "$uploads" >"$src/url"
  tar --format=ustar -cf "$work/clip.tar" -C "$work/src" clip/url clip/origin
  name=$(printf '%032x.tar' "$uploads")
  "$build/bin/upload" 127.0.0.1 "$port" "$work/clip.tar" "$name" >/dev/null ||
    { echo "bench/soak: upload $uploads failed"; exit 1; }
  touch -d '2 minutes ago' "$work/store/queue/$name" 2>/dev/null || true
}

op=0
samples=()
count() {
  op=$((op + 1))
  if ((op % 100 == 0)); then
    local r
    r=$(status_kb "$station" VmRSS)
    samples+=("$op $r")
    printf '%6d operations   resident %6d kB\n' "$op" "$r"
  fi
}

echo "soak: $operations operations (VOD start, segment fetch, upload, VOD stop), $warm of warm-up"
start_time=$SECONDS
while ((op < operations)); do
  api GET /api/vod/1 && count
  encode
  fetch && count
  upload && count
  api DELETE /api/vod && count
done
secs=$((SECONDS - start_time))

filed=$( (find "$work/store/soak" -name "*.mp4" 2>/dev/null || true) | wc -l)
kill -0 "$station" 2>/dev/null || { echo "bench/soak: the station ended:"; cat "$work/station.err"; exit 1; }
echo "soak: $op operations in ${secs} s; $uploads uploads, $filed filed so far"
printf '%s\n' "${samples[@]}" | awk -v warm="$warm" -v goal="$goal_kb" '
  $1 > warm { n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2 }
  END {
    if (n < 2) { print "soak: too few warm samples for a growth figure"; exit 1 }
    slope = (n * sxy - sx * sy) / (n * sxx - sx * sx) * 100
    printf "growth once warm (after %d operations): %.1f kB per 100 operations (goal below %d: %s)\n",
      warm, slope, goal, slope < goal ? "met" : "missed"
  }'
