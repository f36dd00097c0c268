#!/bin/bash
# Time against the work limit, and memory before a refusal, side by side in one run:
#  1. decompression bombs of 4096x4096 (../shared/bench/mkbomb.py) of 32, 128 and 255 frames (255
#     is just under the 2^32-pixel work limit): wall and CPU time in both modes, and the CPU time
#     per frame, which stays flat when the backward walk is linear in the frames;
#  2. the 255-frame bomb with a transparent index on every frame: finished or refused at once;
#  3. a 3000x3000 file of full-screen frames with a transparent index, under --memory 40M: the
#     faithful mode's peak resident memory against the budget before it is refused.
# BASELINE_CLI=path runs another kestrine-cli beside ours on every line (e.g. a build of main).
# Needs /usr/bin/time; WORK_LIMIT_FRAMES="32 128" picks the bombs; the baseline walks the bomb
# with a transparent index only with BASELINE_SLOW=1 (it may take many minutes).
set -uo pipefail
cd "$(dirname "$0")/.."

cli=${KESTRINE_CLI:-$PWD/build/kestrine-cli}
if [ ! -x "$cli" ] || [ ! -x /usr/bin/time ]; then
  echo "work_limit: $cli is not built or /usr/bin/time is missing; skipped"
  exit 0
fi
shared=${KESTRINE_BENCH_DIR:-$PWD/../shared/bench}
if [ ! -f "$shared/mkbomb.py" ]; then
  echo "work_limit: no $shared/mkbomb.py; skipped"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "default" is the classic output: --classic where the build knows it, its default in an older
# build that does not.
classic() { "$1" --help 2>/dev/null | grep -q -- --classic && echo --classic; }
clis=("ours=$cli")
[ -n "${BASELINE_CLI:-}" ] && clis+=("baseline=$BASELINE_CLI")

# run LABEL FRAMES ARGS...: one line of figures for one command.
run() {
  local label=$1 frames=$2
  shift 2
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err"
  local status=$?
  read -r wall user sys rss < <(tail -n 1 "$work/time")
  awk -v l="$label" -v n="$frames" -v s="$status" -v w="$wall" -v u="$user" -v k="$sys" \
    -v m="$rss" -v e="$(tail -c 120 "$work/err" | tr '\n' ' ')" 'BEGIN {
      printf "%-34s %4d frames  exit %d  wall %7.2f s  cpu %7.2f s  %6.3f s/frame  peak %5d MiB  %s\n",
        l, n, s, w, u + k, (u + k) / n, m / 1024, e }'
}

echo "bombs: 4096x4096 frames of one colour"
for n in ${WORK_LIMIT_FRAMES:-32 128 255}; do
  /usr/bin/python3 "$shared/mkbomb.py" "$work/bomb$n.gif" 4096 4096 "$n"
  for entry in "${clis[@]}"; do
    for mode in default faithful; do
      read -r -a flag <<<"$(classic "${entry#*=}")"
      [ $mode = faithful ] && flag=(--faithful)
      run "${entry%%=*} $mode" "$n" "${entry#*=}" -q "${flag[@]}" -o "$work/out.gif" "$work/bomb$n.gif"
    done
  done
  rm -f "$work/bomb$n.gif" "$work/out.gif"
done

# clear OUT W H FRAMES: full frames of one colour, each with a transparent index and cleared on
# disposal (no frame is known to draw the canvas alone before it is decoded).
clear() {
  /usr/bin/python3 - "$shared/mkbomb.py" "$@" <<'EOF'
import os, struct, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import mkbomb as bomb
out, w, h, frames = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
image = b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0) + b"\x02" + bomb.subblocks(bomb.lzw_constant_run(w * h))
control = b"\x21\xf9\x04\x09\x05\x00\x01\x00"  # disposal 2, transparent index 1
with open(out, "wb") as f:
    f.write(b"GIF89a" + struct.pack("<HHBBB", w, h, 0x80, 0, 0) + bytes([0, 0, 0, 255, 255, 255]))
    for _ in range(frames):
        f.write(control + image)
    f.write(b"\x3b")
EOF
}

echo "bombs with a transparent index: 4096x4096, 255 frames (finished or refused at once)"
clear "$work/clear255.gif" 4096 4096 255
run "ours default" 255 "$cli" -q --classic -o "$work/out.gif" "$work/clear255.gif"
if [ -n "${BASELINE_CLI:-}" ] && [ -n "${BASELINE_SLOW:-}" ]; then
  # shellcheck disable=SC2046
  run "baseline default" 255 "$BASELINE_CLI" -q $(classic "$BASELINE_CLI") -o "$work/out.gif" \
    "$work/clear255.gif"
fi
rm -f "$work/clear255.gif" "$work/out.gif"

echo "faithful refusal: 3000x3000, transparent index, --memory 40M (budget + 25 % = 50 MiB)"
clear "$work/clear.gif" 3000 3000 8
for entry in "${clis[@]}"; do
  run "${entry%%=*} faithful --memory 40M" 8 "${entry#*=}" -q --faithful --memory 40M \
    -o "$work/out.gif" "$work/clear.gif"
done
