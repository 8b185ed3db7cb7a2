#!/usr/bin/env bash
# Runs one command beside a private PipeWire daemon of its own: a session bus,
# pipewire, wireplumber and pipewire-pulse in temporary runtime, home, state
# and config folders, with two null sinks (qov_sink_a, the default, and
# qov_sink_b). Everything it started is stopped by process id on exit.
#
# The capture tests run through it (it is their test launcher). A daemon that
# cannot start is a failure of the test, never a skip.
#
#   with_pipewire.sh <program> [arguments...]
#
# Exported to the program: QOV_TEST_SINK_A, QOV_TEST_SINK_B, QOV_TEST_PIPEWIRE_PID
# (the pipewire daemon, for tests that kill it), QOV_TEST_PIPEWIRE_DIR.
set -u

# Listing the test cases needs no daemon.
for arg in "$@"; do
  if [[ $arg == --gtest_list_tests ]]; then exec "$@"; fi
done

fail() {
  echo "with_pipewire: $*" >&2
  if [[ -n ${base:-} && -d $base ]]; then
    for f in "$base"/*.log; do
      [[ -f $f ]] || continue
      echo "---- $(basename "$f") (last lines)" >&2
      tail -n 15 "$f" >&2
    done
  fi
  exit 1
}

for program in dbus-daemon pipewire wireplumber pipewire-pulse pw-cli pactl; do
  command -v "$program" >/dev/null 2>&1 || fail "$program is not installed (bash scripts/setup installs it)"
done

base=$(mktemp -d "${TMPDIR:-/tmp}/qov-pipewire.XXXXXX") || fail "no temporary folder"
pids=()

cleanup() {
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null
  done
  for ((i = 0; i < 40; i++)); do
    local alive=0
    for pid in "${pids[@]}"; do
      if kill -0 "$pid" 2>/dev/null; then alive=1; fi
    done
    ((alive)) || break
    sleep 0.05
  done
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$base"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

export XDG_RUNTIME_DIR=$base/run HOME=$base/home XDG_STATE_HOME=$base/state XDG_CONFIG_HOME=$base/config
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME" || fail "cannot make the folders"
chmod 700 "$XDG_RUNTIME_DIR"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
unset PIPEWIRE_REMOTE PULSE_SERVER PULSE_RUNTIME_PATH

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1
  shift
  local i
  for ((i = 0; i < tenths * 2; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  return 1
}

dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile >"$base/dbus.log" 2>&1 &
pids+=($!)
wait_for 100 test -S "$XDG_RUNTIME_DIR/bus" || fail "the session bus did not start"

pipewire >"$base/pipewire.log" 2>&1 &
pids+=($!)
export QOV_TEST_PIPEWIRE_PID=$!
wait_for 100 test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "pipewire did not start"

wireplumber >"$base/wireplumber.log" 2>&1 &
pids+=($!)
pipewire-pulse >"$base/pipewire-pulse.log" 2>&1 &
pids+=($!)

for sink in qov_sink_a qov_sink_b; do
  wait_for 100 pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$sink \
    node.description=$sink media.class=Audio/Sink object.linger=true audio.position=[ FL FR ] }" ||
    fail "could not create the null sink $sink"
done

sinks_listed() {
  local list
  list=$(pactl list short sinks 2>/dev/null) || return 1
  grep -q 'qov_sink_a' <<<"$list" && grep -q 'qov_sink_b' <<<"$list"
}
wait_for 150 sinks_listed || fail "pactl did not list the null sinks"
wait_for 50 pactl set-default-sink qov_sink_a || fail "could not make qov_sink_a the default sink"
default_is_a() { [[ $(pactl get-default-sink 2>/dev/null) == qov_sink_a ]]; }
wait_for 50 default_is_a || fail "qov_sink_a did not become the default sink"

export QOV_TEST_SINK_A=qov_sink_a QOV_TEST_SINK_B=qov_sink_b QOV_TEST_PIPEWIRE_DIR=$base
"$@"
rc=$?
exit $rc
