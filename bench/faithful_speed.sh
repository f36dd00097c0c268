#!/bin/bash
# The faithful mode's speed, side by side in one run with farm-bench (alternated runs, medians):
# - CPU and wall against gifsicle -U --disposal=background IN '#-1-0' -O2 on the bench set's
#   files, two screen casts (1280x720x300 and 1920x1080x600), sample_big, and the real and
#   conformance corpus in one process (gifsicle once per file, in one shell);
# - the 1080p cast on every core against one core (taskset -c 0);
# - with KESTRINE_BASELINE=PATH (another build's kestrine-cli): the 1080p cast and corpus/screen
#   in one process, ours against that build.
# Needs farm-bench and gifsicle; skipped without them. RUNS (default 5) runs of each.
set -uo pipefail
cd "$(dirname "$0")/.."

cli=$PWD/build/kestrine-cli
shared=${KESTRINE_CORPUS_DIR:-$PWD/../shared/corpus}/..
runs=${RUNS:-5}
baseline=${KESTRINE_BASELINE:-}
for tool in farm-bench gifsicle taskset; do
  if ! command -v "$tool" >/dev/null; then
    echo "faithful_speed: $tool not found; skipped"
    exit 0
  fi
done
if [ ! -x "$cli" ] || [ ! -d "$shared/bench" ]; then
  echo "faithful_speed: $cli not built or no $shared/bench; skipped"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/set" "$work/out" "$work/corpus" "$work/screen"
/usr/bin/python3 "$shared/bench/make_testgifs.py" "$work/set" >/dev/null
python3 "$shared/bench/mkscreencast.py" "$work/cast720.gif" 1280 720 300
python3 "$shared/bench/mkscreencast.py" "$work/cast1080.gif" 1920 1080 600
big=$(awk -F'\t' 'tolower($1) ~ /sample_big/ { print $1; exit }' "$shared/corpus/INDEX.tsv")
n=0
while IFS= read -r f; do
  n=$((n + 1))
  cp "$f" "$work/corpus/$n.gif"
done < <(find "$shared/corpus/real" "$shared/corpus/conformance" -iname '*.gif' | sort)
cp "$shared"/corpus/screen/*.gif "$work/screen/" 2>/dev/null

# The figures farm-bench prints that the ratios are read from.
figures() { grep -E '^(A|B|A/B) (cpu|wall)' || true; }

vs_gifsicle() {
  echo "-- $1: faithful (A) against gifsicle -O2 (B)"
  farm-bench -n "$runs" --timeout 600 \
    --vs "gifsicle -U --disposal=background $2 #-1-0 -O2 -o $work/out/g.gif" -- \
    "$cli" -q --faithful -o "$work/out/k.gif" "$2" | figures
}

for f in "$work"/set/*.gif "$work/cast720.gif" "$work/cast1080.gif"; do
  vs_gifsicle "$(basename "$f")" "$f"
done
[ -n "$big" ] && vs_gifsicle sample_big "$shared/corpus/$big"

cat >"$work/gifsicle-all.sh" <<EOF
for f in $work/corpus/*.gif; do
  gifsicle -U --disposal=background "\$f" '#-1-0' -O2 -o $work/out/g.gif 2>/dev/null
done
exit 0
EOF
echo "-- corpus real+conformance ($n files): faithful in one process (A) against gifsicle -O2 per file (B)"
rm -rf "$work/out/c" && mkdir -p "$work/out/c"
farm-bench -n "$runs" --timeout 900 --vs "sh $work/gifsicle-all.sh" -- \
  sh -c "$cli -q --faithful -o $work/out/c/ $work/corpus/*.gif || true" | figures

echo "-- cast 1920x1080x600 faithful: every core (A) against one core (B, taskset -c 0)"
farm-bench -n "$runs" --timeout 600 \
  --vs "taskset -c 0 $cli -q --faithful -o $work/out/one.gif $work/cast1080.gif" -- \
  "$cli" -q --faithful -o "$work/out/all.gif" "$work/cast1080.gif" | figures

if [ -n "$baseline" ]; then
  echo "-- cast 1920x1080x600 faithful: ours (A) against $baseline (B)"
  farm-bench -n "$runs" --timeout 600 \
    --vs "$baseline -q --faithful -o $work/out/b.gif $work/cast1080.gif" -- \
    "$cli" -q --faithful -o "$work/out/a.gif" "$work/cast1080.gif" | figures
  echo "-- corpus/screen faithful in one process: ours (A) against $baseline (B)"
  mkdir -p "$work/out/sa" "$work/out/sb"
  farm-bench -n "$runs" --timeout 1800 \
    --vs "sh -c '$baseline -q --faithful -o $work/out/sb/ $work/screen/*.gif || true'" -- \
    sh -c "$cli -q --faithful -o $work/out/sa/ $work/screen/*.gif || true" | figures
else
  echo "(KESTRINE_BASELINE=PATH compares the cast and corpus/screen with another build)"
fi
