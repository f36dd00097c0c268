#!/bin/bash
# Output size of the faithful mode over the real-world corpus: the total size of the files
# kestrine-cli --faithful writes, against the total size of their sources and, where gifsicle is
# installed, against gifsicle's optimised reversal of the same files
# (gifsicle -U --disposal=background IN '#-1-0' -O2), with the time each took. Files either tool
# cannot convert count for neither total.
set -euo pipefail
cd "$(dirname "$0")/.."

cli=build/kestrine-cli
if [ ! -x "$cli" ]; then
  echo "faithful_size: $cli is not built; skipped"
  exit 0
fi
corpus=$(sed -n 's/^KESTRINE_CORPUS_DIR:[A-Z]*=//p' build/CMakeCache.txt 2>/dev/null || true)
corpus=${KESTRINE_CORPUS_DIR:-${corpus:-../shared/corpus}}
if [ ! -d "$corpus/real" ]; then
  echo "faithful_size: no corpus at $corpus; skipped"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/kestrine" "$work/gifsicle"
while IFS=$'\t' read -r path _; do
  [[ $path == real/* ]] || continue
  flat=${path#real/}
  cp "$corpus/$path" "$work/in/${flat//\//_}"
done <"$corpus/INDEX.tsv"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
start=$(now)
"$cli" -q --faithful -o "$work/kestrine" "$work/in"/*.gif 2>/dev/null || true
kestrine_seconds=$(since "$start")

have_gifsicle=0
command -v gifsicle >/dev/null && have_gifsicle=1
gifsicle_seconds=0
if [ "$have_gifsicle" = 1 ]; then
  start=$(now)
  for f in "$work/in"/*.gif; do
    name=$(basename "$f")
    gifsicle -U --disposal=background "$f" '#-1-0' -O2 -o "$work/gifsicle/Reverse-$name" \
      2>/dev/null || rm -f "$work/gifsicle/Reverse-$name"
  done
  gifsicle_seconds=$(since "$start")
fi

source_total=0 kestrine_total=0 gifsicle_total=0 files=0
for out in "$work/kestrine"/Reverse-*.gif; do
  name=${out##*/Reverse-}
  if [ "$have_gifsicle" = 1 ]; then
    [ -f "$work/gifsicle/Reverse-$name" ] || continue
    gifsicle_total=$((gifsicle_total + $(stat -c %s "$work/gifsicle/Reverse-$name")))
  fi
  source_total=$((source_total + $(stat -c %s "$work/in/$name")))
  kestrine_total=$((kestrine_total + $(stat -c %s "$out")))
  files=$((files + 1))
done

printf 'faithful_size: %d files, sources %d bytes, kestrine-cli --faithful %d bytes (%s x sources) in %.2f s\n' \
  "$files" "$source_total" "$kestrine_total" "$(ratio "$kestrine_total" "$source_total")" \
  "$kestrine_seconds"
if [ "$have_gifsicle" = 1 ]; then
  printf 'faithful_size: gifsicle -U --disposal=background IN #-1-0 -O2 %d bytes in %.2f s; kestrine / gifsicle = %s\n' \
    "$gifsicle_total" "$gifsicle_seconds" "$(ratio "$kestrine_total" "$gifsicle_total")"
else
  echo "faithful_size: gifsicle is not installed; no comparison"
fi
