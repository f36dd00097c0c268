#!/bin/bash
# Animated PNGs and WebPs reversed by kestrine-cli, ImageMagick and ffmpeg: size, wall time and
# whether each output plays as its source backwards (anim_judge.py, Pillow as the judge).
#   bench/other_formats.sh [BUILD] [OUT_DIR]
# The sources are made from a dozen corpus GIFs with Debian's tools: an APNG by ffmpeg, a
# lossless and a lossy WebP by gif2webp. ffmpeg cannot read animated WebP (it skips its frames),
# so it is tried on the APNGs only.
set -u
BUILD=${1:-build}
OUT=${2:-$(mktemp -d)}
HERE=$(cd "$(dirname "$0")" && pwd)
CORPUS=${KESTRINE_CORPUS_DIR:-$HERE/../../shared/corpus}
CLI=$BUILD/kestrine-cli
[ -x "$CLI" ] || { echo "no $CLI: build first" >&2; exit 2; }
[ -d "$CORPUS/real" ] || { echo "SKIP: no corpus at $CORPUS" >&2; exit 0; }
mkdir -p "$OUT"
FILES="real/congruity/throbber.gif real/advi/advilogo.anim.gif real/gdk-pixbuf-tests/aero.gif
real/pidgin-themes/QIP-pidgin_bj.gif real/povray-examples/float4.gif
real/qtdeclarative5-doc-html/flipable.gif real/image-rs-image-gif/moon_impact.gif
real/python3-elgato-streamdeck/Elephant_Walking_animated.gif screen/gtop__demo.gif
screen/atuin__demo.gif screen/flameshot__animatedUsage.gif screen/lsp-mode__clojure-rename.gif"

# Runs "$@" and prints its wall time in seconds; nothing when it fails.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || return 1
  end=$(date +%s.%N)
  echo "$start $end" | awk '{printf "%.2f", $2 - $1}'
}
judge() { /usr/bin/python3 "$HERE/anim_judge.py" "$@" 2>&1 | head -1; }
size() { stat -c %s "$1" 2>/dev/null || echo -; }

printf '| source | bytes | ours bytes | s | plays | ImageMagick bytes | s | plays | ffmpeg bytes | s | plays |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
for f in $FILES; do
  gif=$CORPUS/$f
  [ -f "$gif" ] || continue
  name=$(basename "$f" .gif)
  ffmpeg -loglevel error -y -i "$gif" -plays 0 -f apng "$OUT/$name.png"
  gif2webp -quiet "$gif" -o "$OUT/$name.webp"
  gif2webp -quiet -lossy "$gif" -o "$OUT/$name-lossy.webp"
  for src in "$OUT/$name.png" "$OUT/$name.webp" "$OUT/$name-lossy.webp"; do
    base=$(basename "$src")
    ext=${base##*.}
    lossy=()
    [[ $base == *-lossy.webp ]] && lossy=(--psnr 40)
    ours=$OUT/ours-$base im=$OUT/im-$base ff=$OUT/ff-$base
    t_ours=$(timed "$CLI" -q -o "$ours" "$src") || t_ours=failed
    p_ours=$(judge "$src" "$ours" "${lossy[@]}")
    imflags=()
    [ "$ext" = webp ] && [ -z "${lossy[*]}" ] && imflags=(-define webp:lossless=true)
    t_im=$(timed convert-im6.q16 "$src" -coalesce -reverse "${imflags[@]}" "$im") || t_im=failed
    p_im=$([ -f "$im" ] && judge "$src" "$im" --psnr 40 || echo "no output")
    if [ "$ext" = png ]; then
      t_ff=$(timed ffmpeg -loglevel error -y -i "$src" -vf reverse -plays 0 -f apng "$ff") ||
        t_ff=failed
      p_ff=$([ -f "$ff" ] && judge "$src" "$ff" || echo "no output")
    else
      t_ff="-" p_ff="cannot read animated WebP"
    fi
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$base" "$(size "$src")" \
      "$(size "$ours")" "$t_ours" "$p_ours" "$(size "$im")" "$t_im" "$p_im" \
      "$([ "$ext" = png ] && size "$ff" || echo -)" "$t_ff" "$p_ff"
  done
done
