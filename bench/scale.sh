#!/bin/bash
# Speed and memory at scale, side by side in one run:
#  1. the bench set (../shared/bench/make_testgifs.py) reversed by kestrine-cli and by gifsicle's
#     safe recipe (peers.sh, fastest of RUNS runs), scored for wrong frames; the time ratio;
#  2. a 1920x1080 screen recording of 600 frames (mkscreencast.py): time and peak memory of ours
#     and of gifsicle's safe recipe;
#  3. peak memory against the run's budget (default 1 GiB) on a single 15000x15000 frame and on a
#     file of 64 frames of 2048x2048 (exactly the budget decoded), at -j 1 and -j 4 (four copies).
# Needs /usr/bin/python3 with python3-pil and python3-numpy, ImageMagick, ffmpeg and gifsicle;
# whatever is missing skips its part. SCALE_QUICK=1 skips the screen recording and part 3.
set -uo pipefail
cd "$(dirname "$0")/.."

cli=$PWD/build/kestrine-cli
if [ ! -x "$cli" ]; then
  echo "scale: $cli is not built; skipped"
  exit 0
fi
shared=${KESTRINE_BENCH_DIR:-$PWD/../shared/bench}
py=/usr/bin/python3
if [ ! -d "$shared" ] || ! "$py" -c 'import PIL, numpy' 2>/dev/null; then
  echo "scale: no bench material at $shared or no python3-pil/python3-numpy; skipped"
  exit 0
fi
have_gifsicle=1
command -v gifsicle >/dev/null || have_gifsicle=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Ours as peers.sh runs a peer: IN.gif OUT.gif.
cat >"$work/ours.sh" <<EOF
#!/bin/bash
d=\$(mktemp -d) && "$cli" -q --classic -o "\$d" "\$1" && mv "\$d/Reverse-\$(basename "\$1")" "\$2"; rc=\$?; rm -rf "\$d"; exit \$rc
EOF
chmod +x "$work/ours.sh"
safe='gifsicle -U --disposal=background "$1" "#-1-0" -O2 -l -o "$2" 2>&1 | grep -q "too complex" &&
      gifsicle --colors=255 "$1" | gifsicle -U --disposal=background - "#-1-0" -O2 -l -o "$2"; test -s "$2"'

# seconds and peak KiB of a command, into $secs and $kb
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>&1
  local rc=$?
  read -r secs kb < <(tail -n 1 "$work/time")
  return $rc
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), a / b }'; }

echo "-- bench set: kestrine-cli --classic vs gifsicle's safe recipe, fastest of ${RUNS:-3} runs"
mkdir -p "$work/set"
if "$py" "$shared/make_testgifs.py" "$work/set" >/dev/null 2>&1; then
  peers=kestrine
  [ $have_gifsicle = 1 ] && peers="kestrine gifsicle-safe"
  PEERS=$peers RUNS=${RUNS:-3} KESTRINE_CMD="$work/ours.sh" \
    bash "$shared/peers.sh" "$work/set" "$work/peers" | tee "$work/table"
  awk -F'\t' '{ t[$1] += $5 } END {
      if (t["gifsicle-safe"] > 0)
        printf "bench set: kestrine %.2f s, gifsicle-safe %.2f s: ratio %.2f\n",
               t["kestrine"], t["gifsicle-safe"], t["kestrine"] / t["gifsicle-safe"] }' \
    "$work/peers/runs.tsv"
else
  echo "scale: make_testgifs.py failed (ImageMagick, ffmpeg?); skipped"
fi

[ "${SCALE_QUICK:-0}" = 1 ] && exit 0

echo "-- screen recording 1920x1080, 600 frames"
"$py" "$shared/mkscreencast.py" "$work/cast.gif" 1920 1080 600
measure "$work/ours.sh" "$work/cast.gif" "$work/cast-ours.gif"
rc=$?
ours_s=$secs ours_kb=$kb
printf 'kestrine-cli   %7.2f s  peak %5d MiB  %s\n' "$secs" $((kb / 1024)) \
  "$([ $rc = 0 ] && echo converted || tail -n 1 "$work/out")"
if [ $have_gifsicle = 1 ]; then
  measure bash -c "$safe" _ "$work/cast.gif" "$work/cast-gifsicle.gif"
  printf 'gifsicle-safe  %7.2f s  peak %5d MiB\n' "$secs" $((kb / 1024))
  [ $rc = 0 ] &&
    echo "screen recording: time ratio $(ratio "$ours_s" "$secs"), memory ratio $(ratio "$ours_kb" "$kb")"
fi

echo "-- peak memory against the run's budget of 1 GiB (limit: budget + 25 %)"
"$py" "$shared/mkbomb.py" "$work/huge.gif" 15000 15000 1
"$py" "$shared/mkbomb.py" "$work/exact.gif" 2048 2048 64
budget_kb=$((1024 * 1024))
for name in huge exact; do
  mkdir -p "$work/$name" "$work/$name-out"
  for i in 1 2 3 4; do cp "$work/$name.gif" "$work/$name/$i.gif"; done
  for jobs in 1 4; do
    files=("$work/$name/1.gif")
    [ "$jobs" = 4 ] && files=("$work/$name"/*.gif)
    measure "$cli" -q --classic -j "$jobs" -o "$work/$name-out" "${files[@]}"
    converted=$(ls "$work/$name-out" | wc -l)
    rm -f "$work/$name-out"/*
    refused=$(grep -c memory "$work/out")
    printf '%-6s -j %d  %7.2f s  peak %5d MiB = %.2f x budget  %d converted, %d refused (memory)\n' \
      "$name" "$jobs" "$secs" $((kb / 1024)) "$(ratio "$kb" "$budget_kb")" "$converted" "$refused"
  done
done
