#!/bin/bash
# The bash completion of the desktop program, installed with the docs: options, loop counts,
# GIF files and folders, nothing after "--" but files.
#   kestrine_completion_test.sh BUILD_DIR DATADIR
set -u
build=$1 datadir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/p" --component docs >/dev/null || exit 1
case $datadir in /*) ;; *) datadir=$scratch/p/$datadir ;; esac
completion=$datadir/bash-completion/completions/kestrine
for file in "$completion" "$datadir/zsh/site-functions/_kestrine" \
  "$datadir/fish/vendor_completions.d/kestrine.fish"; do
  [ -f "$file" ] || { echo "FAILED: not installed: $file" >&2; exit 1; }
done

mkdir -p "$scratch/work/folder"
cd "$scratch/work" || exit 1
touch a.gif B.GIF notes.txt
failures=0
# The words so far, the last one being completed | what is offered, sorted.
while IFS='|' read -r words offered; do
  got=$(bash -c '. "$0"; COMP_WORDS=('"$words"'); COMP_CWORD=$((${#COMP_WORDS[@]} - 1));
    _kestrine; printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " "' "$completion")
  if [ "$got" != "$offered" ]; then
    echo "FAILED: kestrine completion of ($words): got '$got', expected '$offered'" >&2
    failures=$((failures + 1))
  fi
done <<'CASES'
kestrine ""|B.GIF a.gif folder 
kestrine --f|--faithful 
kestrine a.gif -|-- --faithful --help --loop --pingpong --version -V -h -v 
kestrine --loop ""|0 1 2 3 forever 
kestrine --loop = f|forever 
kestrine --pingpong fo|folder 
kestrine -- -| 
CASES
[ $failures -eq 0 ] || exit 1
echo "kestrine completion: all cases passed"
