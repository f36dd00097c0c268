#!/bin/bash
# Output size of the faithful mode, honest about correctness: over the real-world corpus and the
# bench set (../shared/bench/make_testgifs.py, when its tools are installed), the bytes
# kestrine-cli --faithful writes against gifsicle's optimised reversals
# (gifsicle -U --disposal=background IN '#-1-0' -O2, and -O3), each output checked frame by frame
# against the source played backwards (faithful_verify: transparency and delays included).
# Prints the totals over every file, over the files where gifsicle -O3 is right, the worst ten
# files by ratio, and the time kestrine-cli took (CPU time where perf can count it).
#   KESTRINE_BASELINE=/path/to/older/kestrine-cli  times that build side by side, file by file
#   RUNS=3                                          the fastest of three runs per file (default 1)
#   KEEP=DIR                                        keeps the inputs and outputs in DIR
#   DECODERS=1  also shows how ImageMagick and Pillow play our outputs (faithful_decoders.py)
set -euo pipefail
cd "$(dirname "$0")/.."

cli=$PWD/build/kestrine-cli
verify=$PWD/build/bench/faithful_verify
for tool in "$cli" "$verify"; do
  if [ ! -x "$tool" ]; then
    echo "faithful_size: $tool is not built; skipped"
    exit 0
  fi
done
if ! command -v gifsicle >/dev/null; then
  echo "faithful_size: gifsicle is not installed; skipped"
  exit 0
fi
corpus=$(sed -n 's/^KESTRINE_CORPUS_DIR:[A-Z]*=//p' build/CMakeCache.txt 2>/dev/null || true)
corpus=${KESTRINE_CORPUS_DIR:-${corpus:-../shared/corpus}}
if [ ! -d "$corpus/real" ]; then
  echo "faithful_size: no corpus at $corpus; skipped"
  exit 0
fi
py=/usr/bin/python3

if [ -n "${KEEP:-}" ]; then
  work=$KEEP
  rm -rf "$work"
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/in" "$work/kestrine" "$work/baseline" "$work/O2" "$work/O3"
while IFS=$'\t' read -r path _; do
  [[ $path == real/* ]] || continue
  flat=${path#real/}
  cp "$corpus/$path" "$work/in/${flat//\//_}"
done <"$corpus/INDEX.tsv"
maker=$(dirname "$corpus")/bench/make_testgifs.py
if [ -f "$maker" ] && "$py" -c 'import numpy, PIL' 2>/dev/null && command -v ffmpeg >/dev/null; then
  "$py" "$maker" "$work/bench" >/dev/null 2>&1 || true
  for f in "$work/bench"/*.gif; do
    [ -f "$f" ] && cp "$f" "$work/in/bench_$(basename "$f")"
  done
else
  echo "faithful_size: the bench set needs ImageMagick, ffmpeg, Pillow and numpy; corpus only"
fi

now() { date +%s.%N; }
# CPU time (every thread's, from perf's task clock) where perf can count it: the machine is
# shared, and CPU time is what a file costs whatever else runs; else the wall clock.
if perf stat -x, -e task-clock true >/dev/null 2>&1; then
  clock="CPU time"
else
  clock="wall-clock time"
fi
# The fastest of RUNS runs of a command, in seconds.
timed() {
  local best="" start secs
  for _ in $(seq "${RUNS:-1}"); do
    if [ "$clock" = "CPU time" ]; then
      secs=$(perf stat -x, -e task-clock "$@" 2>&1 >/dev/null |
        awk -F, '$3 == "task-clock" { print $1 / 1000 }') || return 1
      [ -n "$secs" ] || return 1
    else
      start=$(now)
      "$@" >/dev/null 2>&1 || return 1
      secs=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
    fi
    if [ -z "$best" ] || awk -v a="$secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$secs
    fi
  done
  echo "$best"
}

rows=$work/rows.tsv
: >"$rows"
for f in "$work/in"/*.gif; do
  name=$(basename "$f")
  ours=$work/kestrine/Reverse-$name
  secs=$(timed "$cli" -q -j 1 --faithful -o "$ours" "$f") || {
    rm -f "$ours"
    continue
  }
  base_secs=-
  if [ -n "${KESTRINE_BASELINE:-}" ]; then
    base_secs=$(timed "$KESTRINE_BASELINE" -q -j 1 --faithful -o "$work/baseline/Reverse-$name" "$f") ||
      base_secs=-
  fi
  sizes=() verdicts=()
  for level in O2 O3; do
    out=$work/$level/Reverse-$name
    if gifsicle -U --disposal=background "$f" '#-1-0' "-$level" -o "$out" 2>/dev/null; then
      sizes+=("$(stat -c %s "$out")")
      verdicts+=("$("$verify" "$f" "$out" | tr ' \t' '_ ')")
    else
      sizes+=(-) verdicts+=(wrong_failed)
    fi
  done
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$(stat -c %s "$f")" \
    "$(stat -c %s "$ours")" "$("$verify" "$f" "$ours" | tr ' \t' '_ ')" "$secs" "$base_secs" \
    "${sizes[0]}" "${verdicts[0]}" "${sizes[1]}" "${verdicts[1]}" >>"$rows"
done

"$py" - "$rows" "$clock" <<'EOF'
import sys

rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
files = []
for name, src, ours, verdict, secs, base, o2, v2, o3, v3 in rows:
    files.append(dict(name=name, src=int(src), ours=int(ours), ok=not verdict.startswith("wrong"),
                      verdict=verdict, secs=float(secs), base=None if base == "-" else float(base),
                      o2=None if o2 == "-" else int(o2), ok2=not v2.startswith("wrong"),
                      o3=None if o3 == "-" else int(o3), ok3=not v3.startswith("wrong")))
bad = [f for f in files if not f["ok"]]
print(f"faithful_size: {len(files)} files, our outputs right on {len(files) - len(bad)}"
      + "".join(f"\n  WRONG {f['name']}: {f['verdict']}" for f in bad))


def total(label, chosen, key, right):
    chosen = [f for f in chosen if f[key] is not None]
    ours, theirs = sum(f["ours"] for f in chosen), sum(f[key] for f in chosen)
    print(f"  {label:44s} {len(chosen):4d} files  ours {ours:10d}  gifsicle -{key.upper()} "
          f"{theirs:10d}  ratio {ours / max(theirs, 1):.3f}" + (f"  (gifsicle right on "
          f"{sum(f[right] for f in chosen)})" if right else ""))


for key, right in (("o2", "ok2"), ("o3", "ok3")):
    total(f"all files, against -{key.upper()}", files, key, right)
    total(f"files where -{key.upper()} is right", [f for f in files if f[right]], key, None)
right3 = [f for f in files if f["ok3"] and f["o3"]]
worst = sorted(right3, key=lambda f: f["ours"] / f["o3"], reverse=True)
print("  worst ten by ratio to -O3 (where -O3 is right): name, ours, -O3, ratio")
for f in worst[:10]:
    print(f"    {f['name']:50s} {f['ours']:9d} {f['o3']:9d} {f['ours'] / f['o3']:.3f}")
print(f"  files over 1.0x -O3: {sum(f['ours'] > f['o3'] for f in right3)}")
clock = sys.argv[2]
print(f"  kestrine-cli --faithful {clock}: {sum(f['secs'] for f in files):.2f} s in all")
# Files the baseline takes at least 0.05 s on: below that, start-up and the clock's grain decide.
timed = [f for f in files if f["base"] and f["base"] >= 0.05]
if timed:
    slow = sorted(timed, key=lambda f: f["secs"] / f["base"], reverse=True)
    print(f"  against the baseline, on the {len(timed)} files it takes 0.05 s or more on: "
          f"{sum(f['secs'] for f in timed):.2f} s vs {sum(f['base'] for f in timed):.2f} s "
          f"({sum(f['secs'] for f in timed) / sum(f['base'] for f in timed):.2f}x); "
          f"{sum(f['secs'] > 1.5 * f['base'] for f in timed)} over 1.5x; slowest by ratio:")
    for f in slow[:8]:
        print(f"    {f['name']:50s} {f['secs']:.3f} s vs {f['base']:.3f} s ({f['secs'] / f['base']:.2f}x)")
EOF

if [ -n "${DECODERS:-}" ]; then
  "$py" bench/faithful_decoders.py "$work/in" "$work/kestrine"
fi
