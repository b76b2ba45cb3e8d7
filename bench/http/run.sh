#!/usr/bin/env bash
# Loads HTTP servers and nginx with wrk on loopback, with the same bytes:
# - the HTTP server layer (bench-bin/http_serve): a fixed 1 KiB body and a 2 MiB file, at 32
#   and 64 connections;
# - the station itself, the shipped revevaz with its own start-up on a small settings file: its
#   camera list (keep-alive GET /api/vod, JSON) and a 400 KiB segment of its VOD folder
#   (GET /vod/stream000.ts), at 8 and 64 connections; beside its JSON line the framework alone
#   (bench-bin/http_api: one endpoint through the whole request pipeline, no station), which
#   tells what the framework costs from what the station adds.
# Each case runs in 3 rounds that alternate the servers, so that a change in the machine's load
# hits all alike; each run is timed after a 1 s warm-up. It prints the medians and the
# min/median/max of the per-round ratios (ours / nginx). Given a second build tree, that tree's
# revevaz runs beside ours in the same rounds and the station's lines add the A/B ratio (ours /
# other), so a build of the previous tree can be compared in one run.
# Then it floods our server layer with 100 clients each sending the largest body a request may
# have and prints its peak resident memory against the body budget, and last it prints the
# station's resident size idle, with 5,000 connections open (one request each), and 10 s after
# they closed, against the goal of coming back within 10 MB of idle.
# Usage: run.sh <release build tree> [<other build tree>]
set -euo pipefail
build=${1:?usage: run.sh <release build tree> [<other build tree>]}
other_build=${2:-}
source "$(dirname "$0")/../common.sh"
source "$(dirname "$0")/../nginx.sh"
duration=${HTTP_BENCH_SECONDS:-5}
warmup=1
rounds=3
# wrk runs a thread per connection, up to one per core: with fewer, wrk itself is what limits
# the rate (a thread of it asks for some 35,000 requests a second on a loaded 8-core machine),
# and what the station does would not show.
cores=$(nproc)
threads() { echo $(($1 < cores ? $1 : cores)); }

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "bench/http: $tool is missing (scripts/setup --bench)"; exit 1; }
done
for exe in "$build/bin/revevaz" ${other_build:+"$other_build/bin/revevaz"}; do
  [[ -x "$exe" ]] || { echo "bench/http: $exe is missing"; exit 1; }
done
# Stations run in folders of their own.
build=$(cd "$build" && pwd)
[[ -z "$other_build" ]] || other_build=$(cd "$other_build" && pwd)

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until <url> answers (at most 10 s); fails when it does not.
await() {
  for _ in $(seq 100); do curl -sf -o /dev/null "$1" && return; sleep 0.1; done
  echo "bench/http: $1 does not answer"
  return 1
}

# start_station <build tree> <folder> <port>: a station of that tree on the settings of
# bench/common.sh, with the segment file in its VOD folder; sets station_pid. The station notes
# each VOD answer on standard output, which goes to the null device.
start_station() {
  mkdir -p "$2/data/vod"
  cp "$work/files/stream000.ts" "$2/data/vod/"
  station_settings "$2" "$3"
  (cd "$2" && exec "$1/bin/revevaz" -config "$2/settings.yaml") >/dev/null 2>"$2/stderr" &
  station_pid=$!
  pids+=("$station_pid")
  await "http://127.0.0.1:$3/api/vod"
}

mkdir -p "$work/files" "$work/nginx"
head -c 1024 /dev/zero | tr '\0' 'x' >"$work/files/1k"
head -c $((2 << 20)) /dev/urandom >"$work/files/2m.bin"
# A segment of the size the encoder writes for 1 s of 720p.
head -c $((400 << 10)) /dev/urandom >"$work/files/stream000.ts"

"$build/bench-bin/http_serve" "$work/files" >"$work/ours.port" &
pids+=("$!")
ours_pid=$!
for _ in $(seq 50); do [[ -s "$work/ours.port" ]] && break; sleep 0.1; done
ours_port=$(cat "$work/ours.port")

nginx_port=$(free_port)
nginx_start "$work/nginx" "$nginx_port" "
    types { application/json json; video/MP2T ts; }
    location = /1k { default_type application/octet-stream; alias $work/files/1k; }
    location /files/ { alias $work/files/; }
    location /vod/ { alias $work/files/; }"
pids+=("$nginx_pid")
await "http://127.0.0.1:$nginx_port/1k"

api_headers=(-H "Origin: http://bench.example" -H "Accept-Language: zh-Hans")

# Prints "<requests/s> <MB/s>" for one wrk run at <connections> on <url>.
rate() {
  wrk -t"$(threads "$1")" -c"$1" -d${warmup}s "$2" >/dev/null
  wrk_rate -t"$(threads "$1")" -c"$1" -d"${duration}s" "$2"
}

# Prints "<requests/s> <p99 ms>" for one wrk run at <connections> on <url> with the framework's
# request headers.
latency() {
  wrk -t"$(threads "$1")" -c"$1" -d${warmup}s "${api_headers[@]}" "$2" >/dev/null
  wrk -t"$(threads "$1")" -c"$1" -d"${duration}s" --latency "${api_headers[@]}" "$2" | awk '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : v
    }
    END { printf "%.0f %.3f\n", rps, p99 }'
}

# compare <rate|latency> <name> <connections> <our url> <nginx url> [<other url>]: $rounds
# rounds, each running every server once, the first one changing from round to round; prints
# one row of medians and per-round ratios (min/median/max) against nginx and, given, the other.
compare() {
  local how=$1 name=$2 c=$3 urls=("$4" "$5" ${6:+"$6"}) rows="" round i
  local -a got
  for ((round = 0; round < rounds; round++)); do
    got=()
    for ((i = 0; i < ${#urls[@]}; i++)); do
      local k=$(((round + i) % ${#urls[@]}))
      got[k]=$("$how" "$c" "${urls[k]}")
    done
    rows+="${got[*]}"$'\n'
  done
  printf '%s' "$rows" | awk -v name="$name" -v c="$c" '
    function sort(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    }
    function med(a, n) { sort(a, n); return a[int((n + 1) / 2)] }
    function span(a, n) { sort(a, n); return sprintf("%.2f/%.2f/%.2f", a[1], a[int((n + 1) / 2)], a[n]) }
    { n++; o1[n] = $1; o2[n] = $2; n1[n] = $3; n2[n] = $4
      r1[n] = $3 > 0 ? $1 / $3 : 0; r2[n] = $4 > 0 ? $2 / $4 : 0
      if (NF >= 6) { ab = 1; a1[n] = $5; a2[n] = $6
                     b1[n] = $5 > 0 ? $1 / $5 : 0; b2[n] = $6 > 0 ? $2 / $6 : 0 } }
    END {
      printf "%-16s %5d %12.0f %10.3f %12.0f %10.3f %16s %16s", name, c, med(o1, n), med(o2, n),
        med(n1, n), med(n2, n), span(r1, n), span(r2, n)
      if (ab) printf " %12.0f %10.3f %16s %16s", med(a1, n), med(a2, n), span(b1, n), span(b2, n)
      printf "\n"
    }'
}

# header <first column> <second figure> [other]: the column heads of a table of compare rows,
# with those of the other build when asked.
header() {
  printf "%-16s %5s %12s %10s %12s %10s %16s %16s" "$1" conns "ours req/s" "ours $2" \
    "nginx req/s" "nginx $2" "req ratio" "$2 ratio"
  if [[ -n "${3:-}" ]]; then
    printf " %12s %10s %16s %16s" "other req/s" "other $2" "A/B req ratio" "A/B $2 ratio"
  fi
  printf "\n"
}

echo "medians of $rounds rounds; ratios ours / nginx (and ours / other) as min/median/max of the rounds"
[[ -n "$other_build" ]] && echo "ours: $build/bin/revevaz; other: $other_build/bin/revevaz"
echo
echo "the HTTP server layer (bench-bin/http_serve)"
header body MB/s
for c in 32 64; do
  compare rate "1 KiB" "$c" "http://127.0.0.1:$ours_port/1k" "http://127.0.0.1:$nginx_port/1k"
  compare rate "2 MiB" "$c" "http://127.0.0.1:$ours_port/files/2m.bin" \
    "http://127.0.0.1:$nginx_port/files/2m.bin"
done

# The framework alone: one endpoint shaped like the station's camera start.
"$build/bench-bin/http_api" >"$work/api.port" &
pids+=("$!")
for _ in $(seq 50); do [[ -s "$work/api.port" ]] && break; sleep 0.1; done
api_port=$(cat "$work/api.port")
curl -sf "${api_headers[@]}" -o "$work/files/api.json" "http://127.0.0.1:$api_port/api/ping/7"

# The station, and the other tree's beside it.
station_port=$(free_port)
start_station "$build" "$work/station" "$station_port"
station_url=http://127.0.0.1:$station_port
other_url=""
if [[ -n "$other_build" ]]; then
  other_port=$(free_port)
  start_station "$other_build" "$work/other" "$other_port"
  other_url=http://127.0.0.1:$other_port
fi
curl -sf "${api_headers[@]}" -o "$work/files/station.json" "$station_url/api/vod"
loaded=("${pids[@]}")

echo
echo "JSON replies: the station's camera list, and the framework alone (bench-bin/http_api)"
header endpoint p99ms "$other_build"
for c in 8 64; do
  compare latency "station $(wc -c <"$work/files/station.json") B" "$c" "$station_url/api/vod" \
    "http://127.0.0.1:$nginx_port/files/station.json" ${other_url:+"$other_url/api/vod"}
  compare latency "framework $(wc -c <"$work/files/api.json") B" "$c" \
    "http://127.0.0.1:$api_port/api/ping/7" "http://127.0.0.1:$nginx_port/files/api.json"
done

echo
echo "a VOD segment from the station's /vod/ route"
header file MB/s "$other_build"
for c in 8 64; do
  compare rate "400 KiB" "$c" "$station_url/vod/stream000.ts" \
    "http://127.0.0.1:$nginx_port/vod/stream000.ts" ${other_url:+"$other_url/vod/stream000.ts"}
done

# Memory under a flood of the largest bodies: a fresh server, so that its peak is this run's.
# The servers loaded above are let go first.
for pid in "${loaded[@]}"; do kill "$pid" 2>/dev/null || true; done
for pid in "${loaded[@]}"; do wait "$pid" 2>/dev/null || true; done
"$build/bench-bin/http_serve" "$work/files" >"$work/flood.port" &
ours_pid=$!
pids+=("$ours_pid")
for _ in $(seq 50); do [[ -s "$work/flood.port" ]] && break; sleep 0.1; done
echo
# The per-request limit and the budget of platform/http/request_parse.h.
python3 "$(dirname "$0")/upload_flood.py" "$ours_pid" "$(cat "$work/flood.port")" 100 \
  $((16 << 20)) $((64 << 20))

# The station's memory around a burst of connections: 5,000 clients each make one request and
# stay, then all leave; a fresh station, so that the load above does not count. Our side of
# them needs as many descriptors as the station's.
clients=5000
if (($(ulimit -n) < clients + 100)); then
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fi
if (($(ulimit -n) < clients + 100)); then
  clients=$(($(ulimit -n) - 100))
  echo "bench/http: the open-file limit ($(ulimit -Hn)) allows only $clients clients"
fi
burst_port=$(free_port)
start_station "$build" "$work/burst" "$burst_port"
sleep 2  # settled
echo
python3 "$(dirname "$0")/conn_burst.py" "$station_pid" "$burst_port" "$clients" /api/vod 10240
