#!/bin/bash
# The shared real corpus (../shared/corpus/real, every GIF, flattened into one folder) reversed by
# kestrine-cli at the default -j into one output folder: wall time, CPU time and peak memory of
# each run. With KESTRINE_BASELINE=PATH (another build's kestrine-cli), that build runs too,
# alternating with ours RUNS times (default 3), and the ratio of the fastest runs is printed.
# Files the tool refuses (the corpus has damaged ones on purpose) count like the others.
set -uo pipefail
cd "$(dirname "$0")/.."

cli=$PWD/build/kestrine-cli
corpus=${KESTRINE_CORPUS_DIR:-$PWD/../shared/corpus}/real
if [ ! -x "$cli" ] || [ ! -d "$corpus" ]; then
  echo "corpus: $cli not built or no corpus at $corpus; skipped"
  exit 0
fi
baseline=${KESTRINE_BASELINE:-}
runs=${RUNS:-3}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
for f in "$corpus"/*/*.gif; do
  group=$(basename "$(dirname "$f")")
  cp "$f" "$work/in/${group}_$(basename "$f")"
done
echo "-- real corpus: $(ls "$work/in" | wc -l) files, kestrine-cli at the default -j, $runs runs"

# The classic output, which these figures have always measured: --classic where the build
# knows it, its default in an older build that does not.
classic() { "$1" --help 2>/dev/null | grep -q -- --classic && echo --classic; }

# One run: prints wall seconds, CPU seconds and peak KiB.
run() {
  rm -rf "$work/out" && mkdir "$work/out"
  # shellcheck disable=SC2046
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$1" -q $(classic "$1") -o "$work/out" \
    "$work"/in/*.gif >/dev/null 2>&1
  read -r wall user sys kb < <(tail -n 1 "$work/time")
  awk -v w="$wall" -v u="$user" -v s="$sys" -v k="$kb" 'BEGIN { printf "%.2f %.2f %d\n", w, u + s, k }'
}

best_ours=0 best_base=0
for ((i = 1; i <= runs; ++i)); do
  read -r wall cpu kb < <(run "$cli")
  printf 'ours      %6.2f s wall  %6.2f s CPU  peak %4d MiB\n' "$wall" "$cpu" $((kb / 1024))
  best_ours=$(awk -v a="$best_ours" -v b="$wall" 'BEGIN { print (a == 0 || b < a) ? b : a }')
  if [ -n "$baseline" ]; then
    read -r wall cpu kb < <(run "$baseline")
    printf 'baseline  %6.2f s wall  %6.2f s CPU  peak %4d MiB\n' "$wall" "$cpu" $((kb / 1024))
    best_base=$(awk -v a="$best_base" -v b="$wall" 'BEGIN { print (a == 0 || b < a) ? b : a }')
  fi
done
if [ -n "$baseline" ]; then
  awk -v a="$best_ours" -v b="$best_base" \
    'BEGIN { printf "real corpus: fastest %.2f s against the baseline'"'"'s %.2f s: ratio %.2f\n", a, b, a / b }'
else
  echo "real corpus: fastest $best_ours s (KESTRINE_BASELINE=PATH compares with another build)"
fi
