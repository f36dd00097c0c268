#!/bin/bash
# The APNG writer against apngasm (on the same reversed frames, as PNGs with their delays) and
# ffmpeg (its own GIF decoder, `-vf reverse`) on corpus GIFs written reversed: bytes, seconds, and
# whether each plays the GIF's frames reversed with their delays (Pillow, bench/apng_verify.py).
#   bench/apng_size.sh BUILD_DIR [choices]   (choices: a table of the writer's options instead)
# BUILD_DIR is a release tree configured with -DKESTRINE_BENCH=ON.
set -u
build=${1:?build dir}
mode=${2:-tools}
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/../../shared/corpus
[ -d "$corpus" ] || corpus=$here/../../../shared/corpus
tool=$build/bench/apng_reverse
files="real/congruity/throbber.gif real/advi/advilogo.anim.gif real/gdk-pixbuf-tests/aero.gif
real/pidgin-themes/QIP-pidgin_bj.gif real/povray-examples/float4.gif
real/qtdeclarative5-doc-html/flipable.gif real/image-rs-image-gif/gifplayer-muybridge.gif
real/python3-elgato-streamdeck/Elephant_Walking_animated.gif screen/gtop__demo.gif
screen/atuin__demo.gif screen/flameshot__animatedUsage.gif screen/lsp-mode__clojure-rename.gif"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
verdict() { /usr/bin/python3 "$here/apng_verify.py" "$1" "$2" 2>&1 | tail -1; }

if [ "$mode" = choices ]; then
  variants=("" "--level 6" "--level 12" "--no-filters" "--no-over" "--no-background"
            "--no-previous" "--no-background --no-previous --no-over")
  printf '%-40s' file
  for v in "${variants[@]}"; do printf ' %12s' "${v:-default}" | cut -c1-13 | tr -d '\n'; done
  echo
  for f in $files; do
    n=$(basename "$f" .gif)
    printf '%-40s' "$n"
    for v in "${variants[@]}"; do
      # shellcheck disable=SC2086
      "$tool" "$corpus/$f" "$work/$n.png" $v >/dev/null || echo failed
      printf ' %12s' "$(stat -c %s "$work/$n.png")"
    done
    echo
  done
  exit 0
fi

printf '%-34s %5s %9s %7s %9s %7s %9s %7s  %s\n' file frames ours s apngasm s ffmpeg s \
  "Pillow: ours / apngasm / ffmpeg"
for f in $files; do
  n=$(basename "$f" .gif)
  mkdir -p "$work/$n"
  "$tool" "$corpus/$f" "$work/x.png" --frames "$work/$n" --expect "$work/$n.txt" >/dev/null
  t0=$(now)
  "$tool" "$corpus/$f" "$work/ours.png" >/dev/null
  t1=$(now)
  (cd "$work/$n" && apngasm "$work/asm.png" frame*.png >/dev/null 2>&1)
  t2=$(now)
  ffmpeg -v error -y -i "$corpus/$f" -vf reverse -plays 0 -f apng "$work/ff.png"
  t3=$(now)
  printf '%-34s %5s %9s %7.2f %9s %7.2f %9s %7.2f  %s / %s / %s\n' "${n:0:34}" \
    "$(wc -l <"$work/$n.txt")" \
    "$(stat -c %s "$work/ours.png")" "$(echo "$t1 - $t0" | bc)" \
    "$(stat -c %s "$work/asm.png")" "$(echo "$t2 - $t1" | bc)" \
    "$(stat -c %s "$work/ff.png")" "$(echo "$t3 - $t2" | bc)" \
    "$(verdict "$work/ours.png" "$work/$n.txt")" "$(verdict "$work/asm.png" "$work/$n.txt")" \
    "$(verdict "$work/ff.png" "$work/$n.txt")"
  rm -rf "${work:?}/$n"
done
