#!/bin/bash
# The desktop program started from a terminal without a display: usage errors, --help and
# --version are answered there (exit 2 or 0) before Qt looks for a display, and Qt's own options
# before them are passed over.
#   kestrine_start_test.sh BUILD_DIR
set -u
kestrine=$1/kestrine
failures=0
# Arguments | the exit status | a part of what is printed.
while IFS='|' read -r arguments status said; do
  # shellcheck disable=SC2086
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$kestrine" $arguments 2>&1)
  got=$?
  if [ "$got" != "$status" ] || [[ $out != *"$said"* ]]; then
    echo "FAILED: kestrine $arguments: exit status $got (expected $status): $out" >&2
    failures=$((failures + 1))
  fi
done <<'CASES'
--bogus|2|kestrine: Unknown option 'bogus'.
--bogus a.gif|2|Try 'kestrine --help'
-platform xcb --bogus|2|Unknown option 'bogus'
--loop x|2|--loop takes a count
-style=Fusion --version|0|Kestrine 
-platform offscreen -reverse --help|0|Usage: kestrine
CASES
[ $failures -eq 0 ] || exit 1
echo "kestrine start without a display: all checks passed"
