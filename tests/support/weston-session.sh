#!/usr/bin/env bash
# Runs a command as a client of a Wayland compositor of its own: weston, on its
# X11 backend inside the X server the caller gives (DISPLAY, the test's
# private Xvfb), which gives it a seat with a keyboard and a pointer. The
# command gets WAYLAND_DISPLAY and Qt's wayland platform; DISPLAY stays set, so
# xdotool still types into weston's window, which passes the keys on to the
# client that has the focus.
#   weston-session.sh COMMAND [ARGUMENT...]
set -euo pipefail
if [[ -z "${DISPLAY:-}" ]]; then
  echo "weston-session.sh: no DISPLAY for weston's X11 backend" >&2
  exit 1
fi
runtime=$(mktemp -d "${TMPDIR:-/tmp}/snipwise-weston.XXXXXX")
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
socket=wayland-test
# No on-screen keyboard: weston would start one for each text box with the
# focus, over the window under test.
cat >"$runtime/weston.ini" <<'INI'
[input-method]
path=/bin/true
INI
weston --backend=x11-backend.so --socket="$socket" --width=1200 --height=900 --idle-time=0 \
  --config="$runtime/weston.ini" --log="$runtime/weston.log" &
weston_pid=$!
cleanup() {
  kill "$weston_pid" 2>/dev/null || true
  wait "$weston_pid" 2>/dev/null || true
  # weston's own messages, for a test that failed.
  if [[ -n "${SNIPWISE_WESTON_LOG:-}" ]]; then cp "$runtime/weston.log" "$SNIPWISE_WESTON_LOG" || true; fi
  rm -rf "$runtime"
}
trap cleanup EXIT
# weston makes its socket once its output and shell are up.
for _ in $(seq 1 200); do
  [[ -S "$runtime/$socket" ]] && break
  if ! kill -0 "$weston_pid" 2>/dev/null; then
    echo "weston-session.sh: weston ended before it served $socket:" >&2
    cat "$runtime/weston.log" >&2 || true
    exit 1
  fi
  sleep 0.05
done
if [[ ! -S "$runtime/$socket" ]]; then
  echo "weston-session.sh: weston made no socket in 10 s" >&2
  exit 1
fi
export WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland
status=0
"$@" || status=$?
if [[ $status -ne 0 ]]; then
  echo "weston-session.sh: the command ended with $status; weston's log:" >&2
  tail -n 30 "$runtime/weston.log" >&2 || true
fi
exit "$status"
