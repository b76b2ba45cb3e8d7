#!/usr/bin/env bash
# The VOD file route under load: 32 concurrent players, each fetching the playlist and then the
# segments it lists, over and over, from the station (its "/vod/" route) and from nginx serving
# the same directory in the same run. Prints requests/s and MB/s of both (the best of a few
# alternating rounds) and the MB/s ratio (station / nginx; the goal is at least 0.9).
# Usage: run.sh <Release build tree>
set -euo pipefail
source "$(dirname "$0")/../common.sh"
build=${1:?usage: run.sh <build tree>}
source "$(dirname "$0")/../nginx.sh"
duration=${VOD_BENCH_SECONDS:-5}
rounds=${VOD_BENCH_ROUNDS:-3}
threads=2
conns=32
segments=15  # as many as the encoder's playlist holds

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "bench/vod: $tool is missing (scripts/setup --bench)"; exit 1; }
done

work=$(mktemp -d)
station_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$station_pid" ]] && kill "$station_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT


# A playlist of 1 s segments of about 400 KB, the size the encoder writes for 720p.
vod=$work/data/vod
mkdir -p "$vod"
{
  echo "#EXTM3U"
  echo "#EXT-X-VERSION:3"
  echo "#EXT-X-TARGETDURATION:1"
  echo "#EXT-X-MEDIA-SEQUENCE:0"
  for i in $(seq 0 $((segments - 1))); do
    printf "#EXTINF:1.000000,\nstream%03d.ts\n" "$i"
  done
} >"$vod/stream.m3u8"
for i in $(seq 0 $((segments - 1))); do
  head -c $((400 * 1024 + i * 1000)) /dev/urandom >"$(printf "%s/stream%03d.ts" "$vod" "$i")"
done

# The station, with settings that keep everything else quiet: no rozize answers (its logins
# fail and are only logged) and one camera nobody starts.
port=$(free_port)
station_settings "$work" "$port"
# Each answer prints a note to standard output; that write is part of the route's cost.
"$build/bin/revevaz" -config "$work/settings.yaml" >/dev/null 2>"$work/station.err" &
station_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/vod/" && break; sleep 0.1; done

nginx_port=$(free_port)
nginx_start "$work/nginx" "$nginx_port" "
    types { application/vnd.apple.mpegurl m3u8; video/MP2T ts; }
    location /vod/ { alias $vod/; }"
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/vod/stream.m3u8" && break; sleep 0.1; done

# Each connection is one player: the playlist, then its segments in order, then again.
cat >"$work/player.lua" <<LUA
local paths = {}
init = function(args)
  paths[1] = "/vod/stream.m3u8"
  for i = 0, $((segments - 1)) do paths[#paths + 1] = string.format("/vod/stream%03d.ts", i) end
  next_path = 0
end
request = function()
  next_path = next_path % #paths + 1
  return wrk.format("GET", paths[next_path])
end
LUA

# Prints "<requests/s> <MB/s>" for one wrk run against base URL $1.
load() { wrk_rate -t$threads -c$conns -d"${duration}s" -s "$work/player.lua" "$1"; }

# Both must serve the same bytes before they are compared.
for f in stream.m3u8 stream000.ts; do
  cmp -s <(curl -sf "http://127.0.0.1:$port/vod/$f") "$vod/$f" ||
    { echo "bench/vod: the station does not serve $f"; cat "$work/station.err"; exit 1; }
  cmp -s <(curl -sf "http://127.0.0.1:$nginx_port/vod/$f") "$vod/$f" ||
    { echo "bench/vod: nginx does not serve $f"; exit 1; }
done

# Alternating rounds, the best of each kept, so a burst of other work on the machine does not
# decide the ratio.
o_rps=0 o_mbs=0 n_rps=0 n_mbs=0
for _ in $(seq "$rounds"); do
  read -r rps mbs < <(load "http://127.0.0.1:$port")
  if awk -v a="$mbs" -v b="$o_mbs" 'BEGIN { exit !(a > b) }'; then o_rps=$rps o_mbs=$mbs; fi
  read -r rps mbs < <(load "http://127.0.0.1:$nginx_port")
  if awk -v a="$mbs" -v b="$n_mbs" 'BEGIN { exit !(a > b) }'; then n_rps=$rps n_mbs=$mbs; fi
done
printf "%-26s %12s %12s %14s %12s %10s\n" "$conns players" "ours req/s" "ours MB/s" "nginx req/s" \
  "nginx MB/s" "MB ratio"
awk -v o="$o_rps" -v om="$o_mbs" -v n="$n_rps" -v nm="$n_mbs" -v segs="$segments" 'BEGIN {
  printf "%-26s %12s %12s %14s %12s %10.2f\n", "playlist + " segs " segments", o, om, n, nm,
    (nm > 0 ? om / nm : 0) }'
