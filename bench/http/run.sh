#!/usr/bin/env bash
# Loads the HTTP server layer and nginx with wrk in the same run, on loopback, with the same
# files: a fixed 1 KiB body and a 2 MiB file. Prints requests/s and MB/s for both and the
# ratio (ours / nginx). Then floods our server with 100 clients each sending the largest body
# a request may have and prints its peak resident memory against the body budget.
# Usage: run.sh <release build tree>
set -euo pipefail
build=${1:?build tree}
source "$(dirname "$0")/../nginx.sh"
duration=${HTTP_BENCH_SECONDS:-5}
threads=2
conns=32

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "bench/http: $tool is missing (scripts/setup --bench)"; exit 1; }
done

work=$(mktemp -d)
ours_pid=""
nginx_pid=""
api_pid=""
cleanup() {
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

# Prints "<requests/s> <MB/s>" for one wrk run.
load() { wrk_rate -t$threads -c$conns -d"${duration}s" "$1"; }

printf "%-10s %14s %12s %14s %12s %10s %10s\n" body "ours req/s" "ours MB/s" "nginx req/s" \
  "nginx MB/s" "req ratio" "MB ratio"
for target in 1k files/2m.bin; do
  read -r o_rps o_mbs < <(load "http://127.0.0.1:$ours_port/$target")
  read -r n_rps n_mbs < <(load "http://127.0.0.1:$nginx_port/$target")
  name=$([[ $target == 1k ]] && echo "1 KiB" || echo "2 MiB")
  awk -v name="$name" -v o="$o_rps" -v om="$o_mbs" -v n="$n_rps" -v nm="$n_mbs" 'BEGIN {
    printf "%-10s %14s %12s %14s %12s %10.2f %10.2f\n", name, o, om, n, nm,
      (n > 0 ? o / n : 0), (nm > 0 ? om / nm : 0) }'
done

# The framework: one endpoint through the whole request pipeline (CORS, trace, language,
# arguments, action, JSON reply) against nginx sending the same bytes as a static file.
"$build/bench-bin/http_api" >"$work/api.port" &
api_pid=$!
for _ in $(seq 50); do [[ -s "$work/api.port" ]] && break; sleep 0.1; done
api_port=$(cat "$work/api.port")
api_headers=(-H "Origin: http://bench.example" -H "Accept-Language: zh-Hans")
curl -sf "${api_headers[@]}" -o "$work/files/api.json" "http://127.0.0.1:$api_port/api/ping/7"

# Prints "<requests/s> <p99 ms>" for one wrk run with the framework's request headers.
load_latency() {
  wrk -t$threads -c$conns -d"${duration}s" --latency "${api_headers[@]}" "$1" | awk '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : v
    }
    END { printf "%.0f %.3f\n", rps, p99 }'
}

echo
printf "%-16s %12s %12s %14s %12s %10s %10s\n" endpoint "ours req/s" "ours p99ms" "nginx req/s" \
  "nginx p99ms" "req ratio" "p99 ratio"
read -r a_rps a_p99 < <(load_latency "http://127.0.0.1:$api_port/api/ping/7")
read -r s_rps s_p99 < <(load_latency "http://127.0.0.1:$nginx_port/files/api.json")
awk -v o="$a_rps" -v op="$a_p99" -v n="$s_rps" -v np="$s_p99" -v bytes="$(wc -c <"$work/files/api.json")" 'BEGIN {
  printf "%-16s %12s %12s %14s %12s %10.2f %10.2f\n", "JSON " bytes " B", o, op, n, np,
    (n > 0 ? o / n : 0), (np > 0 ? op / np : 0) }'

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
