#!/bin/bash
# Reversed animated WebP, ours against other tools, on corpus GIFs made into WebP by gif2webp
# (lossless and lossy): our output (the source's mode), img2webp given the frames in reverse order
# (as our reader composes them) with their durations, and ImageMagick's -coalesce -reverse
# (lossless asked for a lossless source). Each output is checked against the source by
# webp_reverse --backwards (frames, durations, loop count, lowest PSNR). Times are wall clock of
# the one command, in one run (ours: what webp_reverse reports, its check left out; img2webp's
# leaves out composing the frames, which our reader did for it).
#   bench/webp_sizes.sh BUILD_DIR [GIF...]   (default: a few corpus GIFs)
set -euo pipefail
build=${1:?usage: webp_sizes.sh BUILD_DIR [GIF...]}
shift
corpus=$(dirname "$0")/../../shared/corpus
[ -d "$corpus" ] || corpus=$(dirname "$0")/../../../shared/corpus
gifs=("$@")
[ ${#gifs[@]} -gt 0 ] || gifs=("$corpus/real/advi/advilogo.anim.gif"
  "$corpus/real/image-rs-image-gif/moon_impact.gif" "$corpus/real/libelementary-data/fire.gif"
  "$corpus/real/luma.lcd-doc/clock_anim.gif" "$corpus/screen/gtop__demo.gif"
  "$corpus/screen/lsp-mode__org-mode.gif")
tool=$build/bench/webp_reverse
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ms() {  # runs the command, prints its wall-clock milliseconds
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "failed"; return; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
size() { stat -c %s "$1" 2>/dev/null || echo "-"; }
check() { "$tool" --backwards "$1" "$2" 2>&1 | tr -d '\n'; }

printf '| file | mode | source | ours | ms | img2webp | ms | ImageMagick | ms | ours plays | ImageMagick plays |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
for gif in "${gifs[@]}"; do
  name=$(basename "$gif" .gif)
  for mode in lossless lossy; do
    src=$work/$name.$mode.webp
    if [ $mode = lossless ]; then gif2webp -quiet "$gif" -o "$src"; else gif2webp -quiet -lossy "$gif" -o "$src"; fi
    # Its own time: reading, composing every frame once, encoding, assembling (not its check).
    t_ours=$("$tool" "$src" "$work/ours.webp" | sed -E 's/.* ([0-9]+) ms.*/\1/')
    rm -rf "$work/frames" && mkdir "$work/frames"
    WEBP_REVERSE_DUMP=$work/frames WEBP_REVERSE_NO_CHECK=1 "$tool" "$src" "$work/dump.webp" >/dev/null
    args=(-loop 0)
    [ $mode = lossless ] && args+=(-lossless) || args+=(-lossy)
    k=0
    while read -r d; do
      args+=(-d "$d" "$work/frames/$(printf %04u $k).png")
      k=$((k + 1))
    done <"$work/frames/durations"
    t_img=$(ms img2webp "${args[@]}" -o "$work/img2webp.webp")
    im=()
    [ $mode = lossless ] && im=(-define webp:lossless=true)
    t_im=$(ms convert-im6.q16 "$src" -coalesce -reverse "${im[@]}" "$work/im.webp")
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" $mode \
      "$(size "$src")" "$(size "$work/ours.webp")" "$t_ours" "$(size "$work/img2webp.webp")" \
      "$t_img" "$(size "$work/im.webp")" "$t_im" "$(check "$src" "$work/ours.webp")" \
      "$(check "$src" "$work/im.webp")"
    rm -f "$work/im.webp" "$work/ours.webp" "$work/img2webp.webp"
  done
done
