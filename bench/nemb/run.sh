#!/usr/bin/env bash
# Parse and serialise of a 1400-byte chunk request datagram, in ns per datagram, each also as a
# ratio to a plain memcpy of the same bytes (BM_Memcpy, the anchor).
# Usage: run.sh <Release build tree>
set -euo pipefail
build=${1:?usage: run.sh <build tree>}
csv=$(mktemp)
trap 'rm -f "$csv"' EXIT
"$build/bench-bin/nemb_bench" --benchmark_out="$csv" --benchmark_out_format=csv
echo
echo "ns per datagram (cpu time), ratio to memcpy of the same 1400 bytes:"
awk -F, '
  /^"BM_/ { gsub(/"/, "", $1); name[++n] = $1; ns[$1] = $4; unit[$1] = $5 }
  END {
    anchor = ns["BM_Memcpy"]
    for (i = 1; i <= n; i++) {
      k = name[i]
      printf "  %-24s %10.1f %s  x%.1f\n", k, ns[k], unit[k], (anchor > 0 ? ns[k] / anchor : 0)
    }
  }' "$csv"
