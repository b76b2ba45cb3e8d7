#!/usr/bin/env bash
# Usage: run.sh <release build tree>
set -euo pipefail
exec "$1/bench-bin/zelk_bench"
