#!/usr/bin/env bash
# Loads the HTTP server layer and nginx with wrk on loopback, with the same files: a fixed 1 KiB
# body, a 2 MiB file, and the framework's JSON reply next to nginx sending the same bytes.
# Each case runs at 32 and at 64 connections (where the p99 goal lies), in 3 rounds that
# alternate ours and nginx, so that a change in the machine's load hits both alike; it prints
# the medians and the min/median/max of the per-round ratios (ours / nginx). Then it floods our
# server with 100 clients each sending the largest body a request may have and prints its peak
# resident memory against the body budget, and last it prints the station's resident size idle,
# with 5,000 connections open (one request each), and 10 s after they closed, against the goal
# of coming back within 10 MB of idle.
# Usage: run.sh <release build tree>
set -euo pipefail
build=${1:?build tree}
source "$(dirname "$0")/../nginx.sh"
duration=${HTTP_BENCH_SECONDS:-5}
threads=2
rounds=3

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "bench/http: $tool is missing (scripts/setup --bench)"; exit 1; }
done

work=$(mktemp -d)
ours_pid=""
nginx_pid=""
api_pid=""
station_pid=""
cleanup() {
  [[ -n "$station_pid" ]] && kill "$station_pid" 2>/dev/null || true
  [[ -n "$api_pid" ]] && kill "$api_pid" 2>/dev/null || true
  [[ -n "$ours_pid" ]] && kill "$ours_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/files" "$work/nginx"
head -c 1024 /dev/zero | tr '\0' 'x' >"$work/files/1k"
head -c $((2 << 20)) /dev/urandom >"$work/files/2m.bin"

"$build/bench-bin/http_serve" "$work/files" >"$work/ours.port" &
ours_pid=$!
for _ in $(seq 50); do [[ -s "$work/ours.port" ]] && break; sleep 0.1; done
ours_port=$(cat "$work/ours.port")

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nginx_start "$work/nginx" "$nginx_port" "
    location = /1k { default_type application/octet-stream; alias $work/files/1k; }
    location /files/ { alias $work/files/; }"
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/1k" && break; sleep 0.1; done

api_headers=(-H "Origin: http://bench.example" -H "Accept-Language: zh-Hans")

# Prints "<requests/s> <MB/s>" for one wrk run at <connections>.
rate() { wrk_rate -t$threads -c"$1" -d"${duration}s" "$2"; }

# Prints "<requests/s> <p99 ms>" for one wrk run at <connections> with the framework's request
# headers.
latency() {
  wrk -t$threads -c"$1" -d"${duration}s" --latency "${api_headers[@]}" "$2" | awk '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : v
    }
    END { printf "%.0f %.3f\n", rps, p99 }'
}

# compare <rate|latency> <name> <connections> <our url> <nginx url>: $rounds rounds, each ours
# then nginx; prints one row of medians and per-round ratios (min/median/max).
compare() {
  local how=$1 name=$2 c=$3 ours=$4 theirs=$5 rows=""
  for _ in $(seq "$rounds"); do
    read -r o1 o2 < <("$how" "$c" "$ours")
    read -r n1 n2 < <("$how" "$c" "$theirs")
    rows+="$o1 $o2 $n1 $n2"$'\n'
  done
  printf '%s' "$rows" | awk -v name="$name" -v c="$c" '
    function sort(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    }
    function med(a, n) { sort(a, n); return a[int((n + 1) / 2)] }
    function span(a, n) { sort(a, n); return sprintf("%.2f/%.2f/%.2f", a[1], a[int((n + 1) / 2)], a[n]) }
    { n++; o1[n] = $1; o2[n] = $2; n1[n] = $3; n2[n] = $4
      r1[n] = $3 > 0 ? $1 / $3 : 0; r2[n] = $4 > 0 ? $2 / $4 : 0 }
    END {
      printf "%-12s %5d %12.0f %10.3f %12.0f %10.3f %16s %16s\n", name, c, med(o1, n), med(o2, n),
        med(n1, n), med(n2, n), span(r1, n), span(r2, n)
    }'
}

echo "medians of $rounds rounds; ratios ours / nginx as min/median/max of the rounds"
printf "%-12s %5s %12s %10s %12s %10s %16s %16s\n" body conns "ours req/s" "ours MB/s" \
  "nginx req/s" "nginx MB/s" "req ratio" "MB ratio"
for c in 32 64; do
  compare rate "1 KiB" "$c" "http://127.0.0.1:$ours_port/1k" "http://127.0.0.1:$nginx_port/1k"
  compare rate "2 MiB" "$c" "http://127.0.0.1:$ours_port/files/2m.bin" \
    "http://127.0.0.1:$nginx_port/files/2m.bin"
done

# The framework: one endpoint through the whole request pipeline (CORS, trace, language,
# arguments, action, JSON reply) against nginx sending the same bytes as a static file.
"$build/bench-bin/http_api" >"$work/api.port" &
api_pid=$!
for _ in $(seq 50); do [[ -s "$work/api.port" ]] && break; sleep 0.1; done
api_port=$(cat "$work/api.port")
curl -sf "${api_headers[@]}" -o "$work/files/api.json" "http://127.0.0.1:$api_port/api/ping/7"

echo
printf "%-12s %5s %12s %10s %12s %10s %16s %16s\n" endpoint conns "ours req/s" "ours p99ms" \
  "nginx req/s" "nginx p99ms" "req ratio" "p99 ratio"
for c in 32 64; do
  compare latency "JSON $(wc -c <"$work/files/api.json") B" "$c" \
    "http://127.0.0.1:$api_port/api/ping/7" "http://127.0.0.1:$nginx_port/files/api.json"
done

# Memory under a flood of the largest bodies: a fresh server, so that its peak is this run's.
kill "$ours_pid" 2>/dev/null || true
wait "$ours_pid" 2>/dev/null || true
"$build/bench-bin/http_serve" "$work/files" >"$work/flood.port" &
ours_pid=$!
for _ in $(seq 50); do [[ -s "$work/flood.port" ]] && break; sleep 0.1; done
echo
# The per-request limit and the budget of platform/http/request_parse.h.
python3 "$(dirname "$0")/upload_flood.py" "$ours_pid" "$(cat "$work/flood.port")" 100 \
  $((16 << 20)) $((64 << 20))

# The station's memory around a burst of connections: 5,000 clients each make one request and
# stay, then all leave. Our side of them needs as many descriptors as the station's.
source "$(dirname "$0")/../common.sh"
clients=5000
if (($(ulimit -n) < clients + 100)); then
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fi
if (($(ulimit -n) < clients + 100)); then
  clients=$(($(ulimit -n) - 100))
  echo "bench/http: the open-file limit ($(ulimit -Hn)) allows only $clients clients"
fi
mkdir -p "$work/station"
station_port=$(free_port)
station_settings "$work/station" "$station_port"
(cd "$work/station" && exec "$build/bin/revevaz" -config "$work/station/settings.yaml") \
  >"$work/station/stdout" 2>"$work/station/stderr" &
station_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$station_port/api/vod" && break; sleep 0.1; done
sleep 2  # settled
echo
python3 "$(dirname "$0")/conn_burst.py" "$station_pid" "$station_port" "$clients" /api/vod 10240
