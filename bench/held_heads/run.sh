#!/usr/bin/env bash
# Usage: run.sh <release build tree>
# The station's resident size while 2,000 clients each hold an unfinished request head of about
# 1 MB: the heads share one budget, those beyond it are answered 431 and linger until their
# clients stop sending. In each round a fresh station settles idle, the clients come one after
# another, and once the station has read all they sent, its resident size is read against the
# idle one. Prints each round and the growth's min / median / max in MiB beside the goal: at
# most 80 MiB, which leaves a fifth of the 100 MiB that the reserve test allows. Rounds:
# HELD_HEADS_ROUNDS (5).
set -euo pipefail
source "$(dirname "$0")/../common.sh"
build=$1
rounds=${HELD_HEADS_ROUNDS:-5}
clients=2000
goal_mib=80

work=$(mktemp -d)
station=""
trap stop_station EXIT

growths=()
for ((round = 1; round <= rounds; round++)); do
  rm -rf "${work:?}"/*
  port=$(free_port)
  station_settings "$work" "$port"
  (cd "$work" && exec "$build/bin/revevaz" -config "$work/settings.yaml" >"$work/stdout" 2>"$work/stderr") &
  station=$!
  for _ in $(seq 300); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/api/vod" && break
    kill -0 "$station" 2>/dev/null || { echo "station ended:"; cat "$work/stderr"; exit 1; }
    sleep 0.1
  done
  sleep 2  # settled
  read -r growth idle held peak threads refused < <(python3 "$(dirname "$0")/held_heads.py" "$station" "$port" "$clients")
  kill "$station"; wait "$station" 2>/dev/null || true
  station=""
  echo "  round $round: idle $idle kB, with the heads $held kB: grown by $growth kB (peak $peak kB); $threads threads, $refused answered 431"
  growths+=("$(awk -v g="$growth" 'BEGIN { print g / 1024 }')")
done
echo "growth for $clients held heads, MiB min / median / max: $(spread "${growths[@]}") (goal <= $goal_mib)"
