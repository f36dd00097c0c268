#!/bin/bash
# End to end: every real-world GIF of the corpus reversed by the release command-line tool, with one
# thread and with the default number (one per core). Reports seconds, source frames converted per
# second and the peak resident memory of the run. The corpus's damaged files fail as they should
# and count only for their time.
set -euo pipefail
cd "$(dirname "$0")/.."

cli=build/kestrine-cli
if [ ! -x "$cli" ]; then
  echo "cli_e2e: $cli is not built; skipped"
  exit 0
fi
corpus=$(sed -n 's/^KESTRINE_CORPUS_DIR:[A-Z]*=//p' build/CMakeCache.txt 2>/dev/null || true)
corpus=${KESTRINE_CORPUS_DIR:-${corpus:-../shared/corpus}}
if [ ! -d "$corpus/real" ]; then
  echo "cli_e2e: no corpus at $corpus; skipped"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"

# The sources under names of their own (several folders hold a "throbber.gif"), with the frame
# count of each from the corpus index.
declare -A frames
while IFS=$'\t' read -r path _ _ count _; do
  [[ $path == real/* ]] || continue
  flat=${path#real/}
  flat=${flat//\//_}
  cp "$corpus/$path" "$work/in/$flat"
  frames[$flat]=$count
done <"$corpus/INDEX.tsv"
files=("$work/in"/*.gif)

# Peak memory through GNU time when it is there, else through the rusage of the children.
measure() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" 2>"$work/stderr" || true
  else
    python3 - "$work/time" "$@" 2>"$work/stderr" <<'EOF' || true
import resource, subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[2:])
seconds = time.monotonic() - start
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
open(sys.argv[1], "w").write(f"{seconds:.2f} {peak}\n")
EOF
  fi
  # GNU time puts "Command exited with non-zero status" first when files failed.
  read -r seconds peak < <(tail -n 1 "$work/time")
}

printf '%-10s %6s %8s %8s %10s %12s\n' jobs files failed frames seconds 'frames/s'
for jobs in 1 default; do
  rm -rf "$work/out"
  mkdir "$work/out"
  # The classic output, which these figures have always measured (the default is the faithful one).
  args=(-q --classic -o "$work/out")
  [ "$jobs" = default ] || args+=(-j "$jobs")
  measure "$cli" "${args[@]}" "${files[@]}"
  total=0
  converted=0
  for f in "${files[@]}"; do
    name=$(basename "$f")
    if [ -f "$work/out/Reverse-$name" ]; then
      total=$((total + frames[$name]))
      converted=$((converted + 1))
    fi
  done
  failed=$(wc -l <"$work/stderr")
  label=$jobs
  [ "$jobs" = default ] && label="$(nproc) (default)"
  printf '%-10s %6d %8d %8d %10.2f %12.0f   peak %d MiB\n' "$label" "$converted" "$failed" \
    "$total" "$seconds" "$(awk -v t="$total" -v s="$seconds" 'BEGIN { print (s > 0) ? t / s : 0 }')" "$((peak / 1024))"
done
