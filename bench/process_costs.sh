#!/bin/bash
# What whole processes cost, side by side in one run (medians of RUNS alternated runs, default 3):
#  1. sample_big (more than 256 colours a frame: every pixel dithered), default mode and
#     --faithful: wall and CPU seconds;
#  2. the real corpus with one process per file, default mode: total CPU seconds against gifsicle
#     reversing each file the plain way (gifsicle -U IN '#-1-0' > OUT);
#  3. a 17x17 GIF of 10 frames (gdk-pixbuf's test-animation.gif): milliseconds a process, against
#     gifsicle; and with farm-bench (alternated, paired ratios), one process on it against
#     gifsicle's, against itself with the flush per file made a no-op, and the bare start
#     (--version) against gifsicle's.
# With KESTRINE_BASELINE=PATH (another build's kestrine-cli, e.g. of the commit before a change)
# that build runs alternated with ours too, and each figure gets the ratio ours / baseline.
set -uo pipefail
cd "$(dirname "$0")/.."

cli=$PWD/build/kestrine-cli
corpus=${KESTRINE_CORPUS_DIR:-$PWD/../shared/corpus}
if [ ! -x "$cli" ] || [ ! -d "$corpus/real" ]; then
  echo "process_costs: $cli not built or no corpus at $corpus; skipped"
  exit 0
fi
baseline=${KESTRINE_BASELINE:-}
runs=${RUNS:-3}
have_gifsicle=1
command -v gifsicle >/dev/null || have_gifsicle=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Wall and CPU (user + system, the children's included) seconds of one command, appended to FILE.
timed() {  # FILE COMMAND...
  local file=$1
  shift
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" >/dev/null 2>&1
  awk '{ printf "%s %.4f\n", $1, $2 + $3 }' "$work/time" >>"$file"
}
# Median of column COLUMN of FILE.
median() {  # FILE COLUMN
  sort -g -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), a / b }'; }

# Each NAME=COMMAND of the rest run in turn, RUNS times; prints their medians and the ratios of
# the first to each other.
compare() {  # TITLE NAME1 CMD1 [NAME2 CMD2 ...]; the commands are shell strings
  local title=$1
  shift
  local names=() commands=()
  while [ $# -gt 0 ]; do
    names+=("$1")
    commands+=("$2")
    shift 2
  done
  for ((i = 0; i < ${#names[@]}; ++i)); do : >"$work/t$i"; done
  for ((r = 0; r < runs; ++r)); do
    for ((i = 0; i < ${#names[@]}; ++i)); do timed "$work/t$i" bash -c "${commands[$i]}"; done
  done
  echo "$title (medians of $runs alternated runs)"
  local wall0 cpu0
  wall0=$(median "$work/t0" 1)
  cpu0=$(median "$work/t0" 2)
  for ((i = 0; i < ${#names[@]}; ++i)); do
    local wall cpu
    wall=$(median "$work/t$i" 1)
    cpu=$(median "$work/t$i" 2)
    if [ "$i" = 0 ]; then
      printf '  %-22s wall %8.3f s  CPU %8.3f s\n' "${names[$i]}" "$wall" "$cpu"
    else
      printf '  %-22s wall %8.3f s  CPU %8.3f s   %s / this: wall %s, CPU %s\n' "${names[$i]}" \
        "$wall" "$cpu" "${names[0]}" "$(ratio "$wall0" "$wall")" "$(ratio "$cpu0" "$cpu")"
    fi
  done
}

big=$corpus/real/image-rs-image-gif/sample_big.gif
if [ -f "$big" ]; then
  for mode in default faithful; do
    opts=""
    [ $mode = faithful ] && opts="--faithful"
    set -- "ours" "'$cli' -q $opts -o '$work/big.gif' '$big'"
    [ -n "$baseline" ] && set -- "$@" "baseline" "'$baseline' -q $opts -o '$work/big.gif' '$big'"
    compare "-- sample_big, $mode mode" "$@"
  done
fi

# The corpus's real files under names of their own, one process each; damaged files fail as they
# should and count for their time.
mkdir -p "$work/in"
for f in "$corpus"/real/*/*.gif; do cp "$f" "$work/in/$(basename "$(dirname "$f")")_$(basename "$f")"; done
each() {  # COMMAND-TEMPLATE with IN and OUT
  echo "for f in '$work/in'/*.gif; do $1; done"
}
set -- "ours" "$(each "'$cli' -q -o '$work/o.gif' \"\$f\"")"
[ -n "$baseline" ] && set -- "$@" "baseline" "$(each "'$baseline' -q -o '$work/o.gif' \"\$f\"")"
[ $have_gifsicle = 1 ] && set -- "$@" "gifsicle -U '#-1-0'" "$(each "gifsicle -U \"\$f\" '#-1-0' >'$work/g.gif' 2>/dev/null")"
compare "-- real corpus, one process per file ($(ls "$work/in" | wc -l) files), default mode" "$@"

small=$corpus/real/gdk-pixbuf-tests/test-animation.gif
if [ -f "$small" ]; then
  # Twenty processes a run, so that the clock's steps do not show.
  twenty() { echo "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do $1; done"; }
  set -- "ours" "$(twenty "'$cli' -q -o '$work/s.gif' '$small'")"
  [ -n "$baseline" ] && set -- "$@" "baseline" "$(twenty "'$baseline' -q -o '$work/s.gif' '$small'")"
  [ $have_gifsicle = 1 ] && set -- "$@" "gifsicle -U '#-1-0'" "$(twenty "gifsicle -U '$small' '#-1-0' >'$work/g.gif'")"
  compare "-- 17x17 GIF of 10 frames, 20 processes a run (divide by 20 for one)" "$@"
fi

# One process each, timed from outside by farm-bench: what a small file costs against gifsicle,
# how much of it the flush per file is, and how much the bare start is.
nosync_so=""
if command -v cc >/dev/null; then
  printf 'int fsync(int fd) { (void)fd; return 0; }\nint fdatasync(int fd) { (void)fd; return 0; }\n' \
    >"$work/nosync0.c"
  cc -O2 -shared -fPIC -o "$work/nosync0.so" "$work/nosync0.c" 2>/dev/null && nosync_so=$work/nosync0.so
fi
if [ -f "$small" ] && command -v farm-bench >/dev/null; then
  figures() { grep -E '^(A|B|A/B) (cpu|wall)' || true; }
  if [ $have_gifsicle = 1 ]; then
    echo "-- 17x17 GIF, one process: ours (A) against gifsicle -U '#-1-0' (B)"
    farm-bench -n 30 --vs "gifsicle -U $small #-1-0 -o $work/g1.gif" -- \
      "$cli" -q -o "$work/s1.gif" "$small" | figures
    echo "-- the bare start: kestrine-cli --version (A) against gifsicle --version (B)"
    farm-bench -n 30 --vs "gifsicle --version" -- "$cli" --version | figures
  fi
  if [ -n "$nosync_so" ]; then
    echo "-- 17x17 GIF, one process: with the flush per file (A) and without (B)"
    farm-bench -n 30 --vs "env LD_PRELOAD=$nosync_so $cli -q -o $work/s2.gif $small" -- \
      "$cli" -q -o "$work/s1.gif" "$small" | figures
  fi
fi

# What flushing each output to disk before it takes its name costs a batch: the corpus in one
# process (and the corpus written 4 times over, into separate folders), as built against the same
# build with fsync and fdatasync made no-ops by a preloaded library.
if command -v cc >/dev/null; then
  cat >"$work/nosync.c" <<'C'
int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
C
  if cc -O2 -shared -fPIC -o "$work/nosync.so" "$work/nosync.c" 2>/dev/null; then
    batch="rm -rf '$work/b' && '$cli' -q -o '$work/b/' '$work/in'/*.gif"
    compare "-- real corpus, one process for all, default mode: with the flush per file, and without" \
      "flushed" "$batch" "not flushed" "LD_PRELOAD='$work/nosync.so' $batch"
  fi
fi
