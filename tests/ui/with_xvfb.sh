#!/usr/bin/env bash
# Runs one command inside a virtual X server of its own (xvfb-run -a picks a
# free display; a display taken by a parallel run is skipped), with GTK on
# its X11 backend. The window tests run through it (it is their test
# launcher). An X server that cannot start is a failure of the test, never a
# skip: xvfb-run then ends with an error and a non-zero status.
#
#   with_xvfb.sh <program> [arguments...]
set -u

# Listing the test cases needs no display.
for arg in "$@"; do
  if [[ $arg == --gtest_list_tests ]]; then exec "$@"; fi
done

for program in xvfb-run Xvfb xauth; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "with_xvfb: $program is not installed (bash scripts/setup installs it)" >&2
    exit 1
  fi
done

here=$(cd "$(dirname "$0")" && pwd)
export GDK_BACKEND=x11
# No accessibility bus and no desktop settings daemon: nothing outside the
# test may answer or delay it.
export NO_AT_BRIDGE=1 GTK_A11Y=none GSETTINGS_BACKEND=memory
# GTK, fontconfig and pango keep one-time caches that the leak checker sees
# as leaks at exit; only those library frames are suppressed.
export LSAN_OPTIONS="suppressions=$here/gtk_lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# Start the search for a free display at a random number, so that parallel
# runs rarely meet on the same one.
exec xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1600x1000x24 -nolisten tcp" "$@"
