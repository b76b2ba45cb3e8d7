#!/usr/bin/env bash
# Filing a 200 MiB camera archive (tar) and a 200 MiB acoustic archive (zip) with the station's
# processors, in MB/s, each as a ratio to the shell's own way of reading the same archive in the
# same run: `tar -xOf archive | md5sum` and `unzip -p archive | md5sum` (the anchors). Best of
# three runs each, page cache warm. Goal: ratio >= 0.9.
# Then the cost of entries: a camera archive of 10,000 small `/origin` entries, filed by the
# station's processor against `tar -xf` of the same archive into a fresh folder on the same file
# system (as many files made), the two run in turn round by round; the ratio (ours / tar) per
# round as min / median / max. Goal: median ratio <= 2.
# Then the cost of archives that wait for room: the CPU of a queue scanner's pass over 8,000
# waiting archives against one over 1,000 (each the least of 5 passes), the two run in turn round
# by round; the ratio per round as min / median / max. Goal: median ratio <= 12 (linear is 8).
# It needs a small file system of its own (a tmpfs, so root); without one it is skipped.
# Usage: run.sh <Release build tree>
set -euo pipefail
source "$(dirname "$0")/../common.sh"
build=${1:?usage: run.sh <build tree>}
work=$(mktemp -d)
cleanup() {
  if mountpoint -q "$work/wait-store" 2>/dev/null; then umount -l "$work/wait-store"; fi
  rm -rf "$work"
}
trap cleanup EXIT
size_mib=200
runs=3
entries=${FILING_BENCH_ENTRIES:-10000}
rounds=${FILING_BENCH_ROUNDS:-5}
wait_rounds=${FILING_BENCH_WAIT_ROUNDS:-3}
wait_passes=${FILING_BENCH_WAIT_PASSES:-5}

# The media: incompressible bytes, as recorded video and audio nearly are.
mkdir -p "$work/src/clip" "$work/zsrc"
head -c $((size_mib << 20)) /dev/urandom >"$work/src/clip/origin"
md5=$(md5sum "$work/src/clip/origin" | cut -c1-32)
printf 'md5=%s&leapid=bench&x_shootTime=0&data_type=video' "$md5" >"$work/src/clip/url"
tar --format=ustar -cf "$work/camera.tar" -C "$work/src" clip/url clip/origin
ln "$work/src/clip/origin" "$work/zsrc/sound.wav"
printf 'device_type=acoustic\nfile_type=audio\ncameraCode=bench\ndate=02/09/2026\ntime=9:05:07\n' \
  >"$work/zsrc/MANIFEST"
(cd "$work/zsrc" && zip -q -X "$work/acoustic.zip" MANIFEST sound.wav)

best_of() {  # best wall seconds of $runs runs of the command
  local best="" t
  for _ in $(seq "$runs"); do
    t=$( { TIMEFORMAT=%R; time bash -c "$1" >/dev/null; } 2>&1 | tail -1)
    if [[ -z $best ]] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}

report() {  # name archive ours_seconds anchor_seconds anchor_name
  local mb
  mb=$(stat -c %s "$2")
  awk -v n="$1" -v mb="$mb" -v o="$3" -v a="$4" -v an="$5" 'BEGIN {
    mo = mb / 1e6 / o; ma = mb / 1e6 / a
    printf "  %-9s %8.1f MB/s   %-26s %8.1f MB/s   ratio %.2f\n", n, mo, an, ma, mo / ma
  }'
}

# Ours in process, timed around the processor alone (hard links keep the archive in place).
tmpdir="$work/tmp"
mkdir -p "$tmpdir"
ours_cam=$(TMPDIR=$tmpdir "$build/bench-bin/filing_bench" camera "$work/camera.tar" "$work/cam" "$runs")
anchor_cam=$(best_of "tar -xOf '$work/camera.tar' | md5sum")
ours_ac=$(TMPDIR=$tmpdir "$build/bench-bin/filing_bench" acoustic "$work/acoustic.zip" "$work/ac" "$runs")
anchor_ac=$(best_of "unzip -p '$work/acoustic.zip' | md5sum")

echo
echo "filing ${size_mib} MiB archives (best of $runs), ratio to the anchor:"
report camera "$work/camera.tar" "$ours_cam" "$anchor_cam" "tar -xOf | md5sum"
report acoustic "$work/acoustic.zip" "$ours_ac" "$anchor_ac" "unzip -p | md5sum"

# Many small entries: each origin 1 KiB of its own, the url (matching the last origin) at the end.
mkdir -p "$work/many"
python3 - "$work/many" "$entries" <<'PY'
import hashlib, os, sys
root, n = sys.argv[1], int(sys.argv[2])
names = []
for i in range(n):
    d = os.path.join(root, "e%05d" % i)
    os.mkdir(d)
    data = os.urandom(1024)
    with open(os.path.join(d, "origin"), "wb") as f:
        f.write(data)
    names.append("e%05d/origin" % i)
os.mkdir(os.path.join(root, "z"))
with open(os.path.join(root, "z", "url"), "w") as f:
    f.write("md5=%s&leapid=bench&x_shootTime=0&data_type=video" % hashlib.md5(data).hexdigest())
names.append("z/url")
with open(os.path.join(root, "list"), "w") as f:
    f.write("\n".join(names) + "\n")
PY
tar --format=ustar -cf "$work/many.tar" -C "$work/many" --no-recursion -T "$work/many/list"

echo
echo "filing a tar of $entries small /origin entries against tar -xf into a folder, $rounds rounds:"
entries_round() {
  rm -rf "$work/many-cam" "$work/extract"
  mkdir -p "$work/extract"
  ours=$(TMPDIR=$tmpdir "$build/bench-bin/filing_bench" camera "$work/many.tar" "$work/many-cam" 1)
  tar_s=$( { TIMEFORMAT=%R; time tar -xf "$work/many.tar" -C "$work/extract"; } 2>&1 | tail -1)
  read -r ratio line < <(awk -v o="$ours" -v t="$tar_s" 'BEGIN {
    printf "%.4f ours %.3f s, tar -xf %.3f s, ratio %.2f\n", o / t, o, t, o / t }')
}
paired_rounds "$rounds" "<= 2" entries_round

# Waiting archives: hard links of one small tar whose sparse origin declares 24 MiB, queued on a
# 64 MiB tmpfs that ballast leaves 16 MiB free: each could fit the file system, none fits now.
echo
echo "a queue pass over waiting archives, CPU of 8000 against 1000, $wait_rounds rounds:"
store="$work/wait-store"
mkdir -p "$store" "$work/wsrc/clip"
if ! mount -t tmpfs -o size=64m tmpfs "$store" 2>/dev/null; then
  echo "  skipped: cannot mount a tmpfs here (run as root)"
  exit 0
fi
head -c $((48 << 20)) /dev/zero >"$store/ballast"
truncate -s 24M "$work/wsrc/clip/origin"
printf 'md5=0&leapid=bench&x_shootTime=0&data_type=video' >"$work/wsrc/clip/url"
tar --format=pax --sparse -cf "$work/wait.tar" -C "$work/wsrc" clip/url clip/origin
pass_cpu() {  # count: CPU seconds of a pass over that many waiting archives
  rm -rf "$store/queue" "$store/error" "$work/wlogs"
  mkdir -p "$store/queue"
  cp "$work/wait.tar" "$store/queue/a00000.tar"
  touch -d '-2 minutes' "$store/queue/a00000.tar"
  python3 - "$store/queue" "$1" <<'PY'
import os, sys
queue, n = sys.argv[1], int(sys.argv[2])
for i in range(1, n):
    os.link(os.path.join(queue, "a00000.tar"), os.path.join(queue, "a%05d.tar" % i))
PY
  "$build/bench-bin/filing_bench" scan "$store" "$work/wlogs" "$wait_passes"
}
wait_round() {
  small=$(pass_cpu 1000)
  large=$(pass_cpu 8000)
  read -r ratio line < <(awk -v s="$small" -v l="$large" 'BEGIN {
    printf "%.4f 1000: %.3f s, 8000: %.3f s, ratio %.2f\n", l / s, s, l, l / s }')
}
paired_rounds "$wait_rounds" "<= 12" wait_round
