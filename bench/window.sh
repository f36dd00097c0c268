#!/bin/bash
# The window against the command line, side by side in one run, fastest of RUNS (default 3):
#  - the window's default run (scratch PNG per frame) against `kestrine-cli -j 1`;
#  - the window with "Keep Timing and Transparency" against `kestrine-cli --faithful`;
# on the bench set (../shared/bench/make_testgifs.py) and a 1280x720 screen recording of 300
# frames (mkscreencast.py); and where the window's own costs per frame and per file show (its
# labels, its event loop, the hand-over of each file): FRAMES (default 100000) tiny frames
# (many_frames.py), faithful and ping-pong, and FILES (default 20000) copies of a small GIF, in
# both modes, against `kestrine-cli -j 1`. The window is the real main window run offscreen
# (build/bench/window_run), timed from "Reverse Selected" to the end notice; kestrine-cli is timed
# as a whole process. The window's scratch PNG lives in XDG_RUNTIME_DIR, which a desktop session
# keeps in memory: where it is unset, a folder in memory stands in for it.
set -uo pipefail
cd "$(dirname "$0")/.."

cli=$PWD/build/kestrine-cli
window=${WINDOW_RUN:-$PWD/build/bench/window_run}  # WINDOW_RUN: another build's, to compare
if [ ! -x "$cli" ] || [ ! -x "$window" ]; then
  echo "window: $cli or $window is not built; skipped"
  exit 0
fi
shared=${KESTRINE_BENCH_DIR:-$PWD/../shared/bench}
py=/usr/bin/python3
if [ ! -d "$shared" ] || ! "$py" -c 'import PIL, numpy' 2>/dev/null; then
  echo "window: no bench material at $shared or no python3-pil/python3-numpy; skipped"
  exit 0
fi
work=$(mktemp -d)
runtime=""
if [ -z "${XDG_RUNTIME_DIR:-}" ] && [ -d /dev/shm ]; then
  runtime=$(mktemp -d -p /dev/shm) && export XDG_RUNTIME_DIR=$runtime
fi
trap 'rm -rf "$work" ${runtime:+"$runtime"}' EXIT
mkdir -p "$work/set" "$work/cast" "$work/frames" "$work/files"
"$py" "$shared/make_testgifs.py" "$work/set" >/dev/null 2>&1 || { echo "window: no bench set"; exit 0; }
"$py" "$shared/mkscreencast.py" "$work/cast/screencast.gif" 1280 720 300
frames=${FRAMES:-100000} files=${FILES:-20000}
"$py" bench/many_frames.py "$work/frames/frames.gif" "$frames"
for i in $(seq "$files"); do cp samples/bouncing.gif "$work/files/$i.gif"; done

# Wall seconds of a command, into $secs; window_run prints its run's own.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >"$work/log" 2>&1 || { echo "window: failed: $*"; cat "$work/log"; exit 1; }
  end=$(date +%s.%N)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  if [ "$1" = "$window" ]; then secs=$(tail -n 1 "$work/log"); fi
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

compare() {  # NAME FOLDER WINDOW_OPTIONS CLI_OPTIONS
  local name=$1 folder=$2 wopts=$3 copts=$4 best_w="" best_c=""
  for _ in $(seq "${RUNS:-3}"); do
    rm -rf "$work/w" "$work/c" && mkdir -p "$work/w" "$work/c"
    # shellcheck disable=SC2086
    timed "$window" $wopts "$work/w" "$folder"/*.gif && best_w=$(min "$best_w" "$secs")
    # shellcheck disable=SC2086
    timed "$cli" -q $copts -o "$work/c/" "$folder"/*.gif && best_c=$(min "$best_c" "$secs")
    cmp -s <(cat "$work"/w/*) <(cat "$work"/c/*) || echo "window: $name: outputs differ!"
  done
  awk -v n="$name" -v w="$best_w" -v c="$best_c" \
    'BEGIN { printf "%-34s window %6.2f s   kestrine-cli %6.2f s   ratio %.2f\n", n, w, c, w / c }'
}

echo "-- the window against kestrine-cli, fastest of ${RUNS:-3} runs, side by side"
compare "bench set, default vs -j 1" "$work/set" "" "--classic -j 1"
compare "screen recording, default vs -j 1" "$work/cast" "" "--classic -j 1"
compare "bench set, faithful" "$work/set" "--faithful" "--faithful"
compare "screen recording, faithful" "$work/cast" "--faithful" "--faithful"
compare "$frames frames, faithful ping-pong" "$work/frames" "--faithful --pingpong" \
  "-j 1 --faithful --pingpong"
compare "$files files, default vs -j 1" "$work/files" "" "-j 1"
compare "$files files, faithful vs -j 1" "$work/files" "--faithful" "-j 1 --faithful"
