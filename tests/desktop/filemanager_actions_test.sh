#!/bin/bash
# The file-manager actions, run as each file manager runs them: the build tree is installed into
# a scratch root (DESTDIR) and each action's command is started with the arguments and the
# environment that its file manager gives. A selected GIF must be reversed beside it exactly as
# kestrine-cli reverses it by default; the outcome must reach the user through notify-send (a stub
# here that records its arguments), else on standard error, each file not reversed named.
#   filemanager_actions_test.sh BUILD_DIR PREFIX LIBEXECDIR DATADIR SAMPLE.gif
set -u
build=$1 prefix=$2 libexecdir=$3 datadir=$4 sample=$5

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
if ! DESTDIR=$root cmake --install "$build" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log" >&2
  echo "FAILED: cmake --install" >&2
  exit 1
fi
# A path as installed into the system, and where the scratch root holds it.
system_path() { case $1 in /*) echo "$1" ;; *) echo "$prefix/$1" ;; esac; }
installed() { echo "$root$(system_path "$1")"; }
helper=$(system_path "$libexecdir")/kestrine/reverse-selected
[ -x "$(installed "$helper")" ] || fail "helper not installed: $helper"

# The expected bytes, made by the build tree's tool; the classic mode's differ, so a match shows
# that the actions write the default, faithful output.
cli=$build/kestrine-cli
mkdir -p "$scratch/expected" "$scratch/classic"
"$cli" -q -o "$scratch/expected/" "$sample" || fail "kestrine-cli $sample"
"$cli" -q --classic -o "$scratch/classic/" "$sample" || fail "kestrine-cli --classic $sample"
expected=$scratch/expected/Reverse-$(basename "$sample")
cmp -s "$expected" "$scratch/classic/Reverse-$(basename "$sample")" &&
  fail "the sample reverses to the same bytes in both modes: it cannot tell them apart"

# Tools the helper needs, without any notifier or dialog program of the machine it runs on.
tools=$scratch/tools
mkdir -p "$tools"
for tool in sh dirname readlink sed cat grep sort; do
  ln -s "$(command -v $tool)" "$tools/$tool"
done
stubs=$scratch/stubs
mkdir -p "$stubs"
cat >"$stubs/notify-send" <<'STUB'
#!/bin/sh
# Records its arguments, one a line, for the test to read; says what a session without a
# notification service says, which must not reach the terminal.
for argument in "$@"; do printf '%s\n' "$argument"; done >>"$NOTIFY_LOG"
echo "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: noise" >&2
STUB
chmod +x "$stubs/notify-send"

newline='new
line.gif'
# A fresh folder holding the selection: names with a blank, a leading dash, a newline and markup,
# an earlier output selected beside its source, and a folder holding a source and its earlier
# output. line.gif and its output are not selected: a name cut at its newline would reach them.
selection() {
  local dir=$scratch/$1
  rm -rf "$dir"
  mkdir -p "$dir/sub"
  cp "$sample" "$dir/a clip.gif"
  cp "$sample" "$dir/-dash.gif"
  cp "$sample" "$dir/$newline"
  cp "$sample" "$dir/line.gif"
  cp "$sample" "$dir/sub/x.gif"
  printf 'old' >"$dir/Reverse-line.gif"
  printf 'old' >"$dir/Reverse-a clip.gif"
  printf 'old' >"$dir/sub/Reverse-x.gif"
  printf 'not a gif' >"$dir/notes&<b>.gif"
  echo "$dir"
}

# Checks that every good file of DIR was reversed beside it and nothing else was written.
check_reversed() {
  local label=$1 dir=$2 name
  for name in "a clip.gif" "-dash.gif" "$newline" "sub/x.gif"; do
    local output=$dir/${name%/*}/Reverse-${name##*/}
    [ "${name%/*}" = "$name" ] && output=$dir/Reverse-$name
    if [ ! -f "$output" ]; then
      fail "$label: no $output"
    elif ! cmp -s "$expected" "$output"; then
      fail "$label: $output differs from kestrine-cli's"
    fi
  done
  [ -e "$dir/Reverse-notes&<b>.gif" ] && fail "$label: an output for a file that is not a GIF"
  [ "$(cat "$dir/Reverse-line.gif")" = old ] || fail "$label: Reverse-line.gif was replaced"
  local count
  count=$(find "$dir" -type f | grep -c /)
  [ "$count" -eq 11 ] || fail "$label: $count files in the folder, not 11: $(ls -AR "$dir")"
  find "$dir" -name 'Reverse-Reverse-*' | grep -q . && fail "$label: an output reversed again"
}

# Runs a command line of an action as its file manager would, with the selection as %F.
# EXEC is the line's value: a quoted program followed by %F.
run_exec() {
  local label=$1 exec_line=$2 dir=$3
  shift 3
  local program
  program=$(printf '%s' "$exec_line" | sed -n 's/^"\([^"]*\)" %F$/\1/p')
  if [ "$program" != "$helper" ]; then
    fail "$label: command '$exec_line' is not '\"$helper\" %F'"
    return 1
  fi
  (cd "$dir" && env -i HOME="$scratch" PATH="$stubs:$tools" NOTIFY_LOG="$scratch/$label.log" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" "$(installed "$program")" "$@") 2>"$scratch/$label.err"
}

# The notification the stub saw for LABEL: options, title, body; nothing on the terminal.
check_notice() {
  local label=$1 urgency=$2 title=$3 log folder=$scratch/$1/
  log=$(cat "$scratch/$label.log")
  grep -qx -- "--urgency=$urgency" <<<"$log" || fail "$label: notification not $urgency: $log"
  grep -qxF "$title" <<<"$log" || fail "$label: no title '$title': $log"
  grep -qxF "Reverse-a clip.gif: left out, the earlier output of a clip.gif, which replaces it" \
    <<<"${log//"$folder"/}" || fail "$label: the earlier output is not named: $log"
  [ -s "$scratch/$label.err" ] && fail "$label: on the terminal: $(cat "$scratch/$label.err")"
}

# Dolphin, Nemo and Thunar: the command of the installed action, the selection as full paths.
dolphin=$(installed "$datadir")/kio/servicemenus/kestrine-reverse.desktop
nemo=$(installed "$datadir")/nemo/actions/kestrine-reverse.nemo_action
thunar=$(installed "$datadir")/kestrine/thunar/uca.xml
[ -f "$dolphin" ] || fail "Dolphin service menu missing: $dolphin"
grep -qx 'MimeType=image/gif;image/webp;image/apng;image/png;' "$dolphin" || fail "Dolphin service menu lacks MimeType=image/gif;image/webp;image/apng;image/png;"
grep -qx 'Mimetypes=image/gif;image/webp;image/apng;image/png;' "$nemo" || fail "Nemo action lacks Mimetypes=image/gif;image/webp;image/apng;image/png;"
grep -q '<image-files/>' "$thunar" || fail "Thunar action lacks <image-files/>"
for manager in dolphin nemo thunar; do
  case $manager in
    dolphin) line=$(sed -n 's/^Exec=//p' "$dolphin") ;;
    nemo) line=$(sed -n 's/^Exec=//p' "$nemo") ;;
    thunar) line=$(sed -n 's:.*<command>\(.*\)</command>.*:\1:p' "$thunar") ;;
  esac
  dir=$(selection "$manager")
  : >"$scratch/$manager.log"
  run_exec "$manager" "$line" "$dir" "$dir/a clip.gif" "$dir/-dash.gif" "$dir/$newline" \
    "$dir/notes&<b>.gif" "$dir/Reverse-a clip.gif" "$dir/sub"
  status=$?
  [ $status -eq 1 ] || fail "$manager: exit status $status with one bad file, not 1"
  check_reversed "$manager" "$dir"
  # The body names the bad file (as text, not markup) and its cause, counts the good ones and
  # names none of them.
  check_notice "$manager" critical "Kestrine: not every animation was reversed"
  log=$(cat "$scratch/$manager.log")
  grep -qxF "$dir/notes&amp;&lt;b&gt;.gif: not a GIF, APNG or WebP file" <<<"$log" ||
    fail "$manager: the notice does not name the file and its cause: $log"
  grep -qxF "Reversed 4 animations; these were not:" <<<"$log" || fail "$manager: no count: $log"
  grep -v 'left out' <<<"$log" | grep -q 'clip\|dash\|line\|x\.gif' &&
    fail "$manager: the notice names a file that was reversed: $log"
  grep -q 'kestrine-cli\|--help' <<<"$log" && fail "$manager: command-line advice: $log"
done

# Nautilus: the installed script as linked into ~/.local/share/nautilus/scripts, started in the
# folder shown with the selected names as arguments and the full paths in its variable.
nautilus=$(installed "$datadir")/kestrine/nautilus/"Reverse Keeping Timing"
scripts=$scratch/.local/share/nautilus/scripts
mkdir -p "$scripts"
ln -s "$nautilus" "$scripts/Reverse Keeping Timing"
dir=$(selection nautilus)
: >"$scratch/nautilus.log"
(cd "$dir" && env -i HOME="$scratch" PATH="$stubs:$tools" NOTIFY_LOG="$scratch/nautilus.log" \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}" \
  NAUTILUS_SCRIPT_SELECTED_FILE_PATHS="$dir/a clip.gif
$dir/-dash.gif
$dir/$newline
$dir/Reverse-a clip.gif
$dir/sub
" \
  NAUTILUS_SCRIPT_SELECTED_URIS="file://$dir/a%20clip.gif
file://$dir/-dash.gif
file://$dir/new%0Aline.gif
file://$dir/Reverse-a%20clip.gif
file://$dir/sub
" \
  NAUTILUS_SCRIPT_CURRENT_URI="file://$dir" \
  "$scripts/Reverse Keeping Timing" "a clip.gif" "-dash.gif" "$newline" "Reverse-a clip.gif" \
  "sub") 2>"$scratch/nautilus.err"
status=$?
[ $status -eq 0 ] || fail "nautilus: exit status $status"
check_reversed nautilus "$dir"
check_notice nautilus normal "Reversed 4 animations"

# Nautilus in a remote folder gives no local paths: nothing is written, the user is told.
dir=$(selection nautilus-remote)
before=$(find "$dir" | sort)
: >"$scratch/nautilus-remote.log"
(cd "$dir" && env -i HOME="$scratch" PATH="$stubs:$tools" \
  NOTIFY_LOG="$scratch/nautilus-remote.log" NAUTILUS_SCRIPT_SELECTED_FILE_PATHS= \
  NAUTILUS_SCRIPT_SELECTED_URIS="sftp://host/clip.gif
" "$scripts/Reverse Keeping Timing" "sftp://host/clip.gif")
[ $? -eq 1 ] || fail "nautilus-remote: a remote selection did not fail"
grep -qi 'only files on this computer' "$scratch/nautilus-remote.log" ||
  fail "nautilus-remote: no notice: $(cat "$scratch/nautilus-remote.log")"
[ "$(find "$dir" | sort)" = "$before" ] || fail "nautilus-remote: wrote an output"

# More failures than a notification holds: the first ones named, the rest counted.
dir=$scratch/many
mkdir -p "$dir"
for i in 01 02 03 04 05 06 07 08 09 10 11 12; do printf 'x' >"$dir/bad$i.gif"; done
: >"$scratch/many.log"
(cd "$dir" && env -i HOME="$scratch" PATH="$stubs:$tools" NOTIFY_LOG="$scratch/many.log" \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}" "$(installed "$helper")" "$dir") 2>/dev/null
log=$(cat "$scratch/many.log")
grep -qxF "$dir/bad08.gif: not a GIF, APNG or WebP file" <<<"$log" || fail "many: the eighth is not named: $log"
grep -q 'bad09' <<<"$log" && fail "many: more than eight named: $log"
grep -qxF "... and 4 more" <<<"$log" || fail "many: the rest is not counted: $log"

# Without any notifier the failure goes to standard error, naming the file and the cause.
dir=$(selection no-notifier)
err=$( (cd "$dir" && env -i HOME="$scratch" PATH="$tools" ASAN_OPTIONS="${ASAN_OPTIONS:-}" \
  "$(installed "$helper")" "$dir/notes&<b>.gif" "$dir/missing.gif") 2>&1 >/dev/null)
grep -qxF "$dir/notes&<b>.gif: not a GIF, APNG or WebP file" <<<"$err" || fail "no-notifier: stderr: $err"
grep -qxF "$dir/missing.gif: file not found" <<<"$err" || fail "no-notifier: stderr: $err"

if [ $failures -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "file-manager actions: all checks passed"
