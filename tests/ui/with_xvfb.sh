#!/usr/bin/env bash
# Runs one command inside a virtual X server of its own, with GTK on its X11
# backend. The window tests run through it (it is their test launcher).
#
# The server chooses a free display itself (-displayfd): it takes the
# display's sockets and lock as it starts, so launchers started at the same
# moment never share one. It admits only clients that hold the cookie of this
# run's own authority file. It does not reset when its last client leaves
# (-noreset): a reset closes every connection that arrives just before it,
# so a test that opens and closes a connection and then starts GTK would
# find no display. The command starts once a client holding the cookie has been
# admitted. The server ends with the command and the command's exit status is
# the launcher's. An X server that cannot start is a failure of the test,
# never a skip.
#
#   with_xvfb.sh <program> [arguments...]
set -u

# Listing the test cases needs no display.
for arg in "$@"; do
  if [[ $arg == --gtest_list_tests ]]; then exec "$@"; fi
done

for program in Xvfb xauth setpriv python3; do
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

work=$(mktemp -d "${TMPDIR:-/tmp}/with_xvfb.XXXXXX") || {
  echo "with_xvfb: no temporary directory" >&2
  exit 1
}
server_pid=""

stop_server() {
  [[ -n $server_pid ]] || return 0
  kill -TERM "$server_pid" 2>/dev/null
  local waited=0
  while kill -0 "$server_pid" 2>/dev/null && ((waited < 200)); do
    sleep 0.05
    waited=$((waited + 1))
  done
  kill -KILL "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
}
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# One cookie for any display number (a FamilyWild entry with no address and
# no number): the server loads it at start, before the number is known, and
# the clients find it under whatever number the server chose.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
auth="$work/Xauthority"
if [[ ${#cookie} -ne 32 ]] ||
  ! echo "ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 $cookie" |
  xauth -q -f "$auth" nmerge - 2>"$work/xauth.log"; then
  echo "with_xvfb: could not write the authority file:" >&2
  cat "$work/xauth.log" >&2
  exit 1
fi

# Starts a server and waits until it names its display; the number is in
# $display afterwards. Returns 1 when the server ended first, 2 when it named
# none within 120 s (a loaded machine starts it slowly; the test's own
# timeout is 600 s). The server gets SIGTERM should this launcher die.
start_server() {
  : >"$work/display"
  (exec setpriv --pdeathsig TERM Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset -auth "$auth" \
    3>"$work/display" >"$work/server.log" 2>&1) &
  server_pid=$!
  local deadline=$((SECONDS + 120))
  display=""
  while :; do
    # The server writes the number and its newline in one write once it
    # accepts connections.
    if IFS= read -r display <"$work/display" && [[ $display =~ ^[0-9]+$ ]]; then return 0; fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid" 2>/dev/null
      server_pid=""
      return 1
    fi
    if ((SECONDS >= deadline)); then
      stop_server
      return 2
    fi
    sleep 0.02
  done
}

# A server that ended at once is started again: its display may have been
# taken between its choice and its lock by a server that chose its number
# by hand.
for attempt in 1 2 3; do
  start_server
  result=$?
  if ((result == 0)); then break; fi
  if ((result == 2)); then
    echo "with_xvfb: Xvfb named no display within 120 s:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  echo "with_xvfb: Xvfb ended before it named a display (attempt $attempt of 3):" >&2
  cat "$work/server.log" >&2
  if ((attempt == 3)); then exit 1; fi
done

# A client must be admitted with the cookie (the connection setup answered
# with Success) before the command starts.
if ! python3 - "$display" "$cookie" "$server_pid" <<'EOF'; then
import os, socket, sys, time

display, cookie, server_pid = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3])
name = b"MIT-MAGIC-COOKIE-1"
def padded(b):
    return b + b"\0" * (-len(b) % 4)
setup = (b"l\0" + (11).to_bytes(2, "little") + (0).to_bytes(2, "little") + len(name).to_bytes(2, "little") +
         len(cookie).to_bytes(2, "little") + b"\0\0" + padded(name) + padded(cookie))
path = "/tmp/.X11-unix/X" + display
deadline = time.monotonic() + 60
last = "no attempt"
while time.monotonic() < deadline:
    try:
        os.kill(server_pid, 0)
    except OSError:
        sys.exit("with_xvfb: Xvfb ended before it admitted a client")
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(path)
            s.sendall(setup)
            head = b""
            while len(head) < 8:
                part = s.recv(8 - len(head))
                if not part:
                    break
                head += part
            if head[:1] == b"\x01":
                sys.exit(0)
            if len(head) == 8:
                reason = s.recv(head[1]).decode(errors="replace") if head[0] == 0 else "asked to authenticate"
                sys.exit("with_xvfb: Xvfb refused the cookie on :" + display + ": " + reason)
            last = "connection closed during setup"
    except OSError as e:
        last = str(e)
    time.sleep(0.02)
sys.exit("with_xvfb: no client admitted on :" + display + " within 60 s: " + last)
EOF
  cat "$work/server.log" >&2
  exit 1
fi

DISPLAY=":$display" XAUTHORITY="$auth" "$@"
status=$?
if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "with_xvfb: Xvfb on :$display ended before the command did:" >&2
  cat "$work/server.log" >&2
fi
exit "$status"
