#!/usr/bin/env bash
# The copy worker's stream copy (splice between pipes) carrying 1280x720 rgb24 frames at full
# speed: MB/s and the copier's CPU seconds per GB, each as a ratio to cat copying between the
# same kind of pipes in the same run (the anchor).
# Usage: run.sh <Release build tree> [frames]
set -euo pipefail
build=${1:?usage: run.sh <build tree> [frames]}
"$build/bench-bin/pipe_bench" --frames "${2:-400}"
