#!/bin/bash
# A 4K screen recording reversed, side by side with gifsicle in one run: the file
# ../shared/bench/mkrecording.c writes (whole-screen frames, unchanged pixels transparent, a few
# glyphs typed a frame), 3840x2160 and 300 frames by default, converted at default settings (the
# budget of 1 GiB) in both modes; wall time, CPU time and peak resident memory of each, and
# gifsicle's reversal of the same file (-U --disposal=background '#-1-0' -O3).
# RECORDING="W H FRAMES" picks another size; BASELINE_CLI=path runs another kestrine-cli beside.
set -uo pipefail
cd "$(dirname "$0")/.."

cli=${KESTRINE_CLI:-$PWD/build/kestrine-cli}
shared=${KESTRINE_BENCH_DIR:-$PWD/../shared/bench}
if [ ! -x "$cli" ] || [ ! -x /usr/bin/time ] || [ ! -f "$shared/mkrecording.c" ]; then
  echo "recording: $cli, /usr/bin/time or $shared/mkrecording.c is missing; skipped"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! cc -O2 -o "$work/mkrecording" "$shared/mkrecording.c" -lgif; then
  echo "recording: cannot build mkrecording (needs giflib's headers); skipped"
  exit 0
fi
read -r w h n <<<"${RECORDING:-3840 2160 300}"
"$work/mkrecording" "$work/rec.gif" "$w" "$h" "$n" || exit 1

# run LABEL ARGS...: one line of figures for one command.
run() {
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err"
  local status=$?
  read -r wall user sys rss < <(tail -n 1 "$work/time")
  local size=0
  [ -f "$work/out.gif" ] && size=$(stat -c %s "$work/out.gif")
  awk -v l="$label" -v s="$status" -v w="$wall" -v u="$user" -v k="$sys" -v m="$rss" \
    -v b="$size" -v e="$(tail -c 160 "$work/err" | tr '\n' ' ')" 'BEGIN {
      printf "%-24s exit %d  wall %7.2f s  cpu %7.2f s  peak %5d MiB  %10d bytes  %s\n",
        l, s, w, u + k, m / 1024, b, e }'
  rm -f "$work/out.gif"
}

echo "recording: ${w}x${h}, $n frames, $(stat -c %s "$work/rec.gif") bytes"
clis=("ours=$cli")
[ -n "${BASELINE_CLI:-}" ] && clis+=("baseline=$BASELINE_CLI")
for entry in "${clis[@]}"; do
  run "${entry%%=*} default" "${entry#*=}" -q -o "$work/out.gif" "$work/rec.gif"
  run "${entry%%=*} faithful" "${entry#*=}" -q --faithful -o "$work/out.gif" "$work/rec.gif"
done
if command -v gifsicle >/dev/null; then
  run "gifsicle -O3" gifsicle -U --disposal=background "$work/rec.gif" '#-1-0' -O3 \
    -o "$work/out.gif"
else
  echo "gifsicle is not installed: no peer line"
fi
