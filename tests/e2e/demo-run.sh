#!/usr/bin/env bash
# The quick start as a new user meets it: scripts/run.sh under Xvfb must end in
# a branded window that shortens a URL through the service it started, and the
# short URL it shows must redirect to exactly the typed URL (as a URI).
#   demo-run.sh SOURCE_DIR BUILD_DIR ARTIFACT_DIR      (run under xvfb-run)
set -euo pipefail
source_dir=$1
build_dir=$2
artifacts=$3
mkdir -p "$artifacts"
log=$(mktemp)
run_pid=
cleanup() {
  if [[ -n "$run_pid" ]] && kill -0 "$run_pid" 2>/dev/null; then
    pkill -TERM -P "$run_pid" 2>/dev/null || true
    kill -TERM "$run_pid" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap cleanup EXIT
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2; cat "$log" >&2' ERR
fail() {
  echo "FAIL: $*" >&2
  if ! xdotool getdisplaygeometry >/dev/null 2>&1; then
    echo "(the X server at $DISPLAY no longer answers either)" >&2
  fi
  echo "--- scripts/run.sh said:" >&2
  cat "$log" >&2
  exit 1
}

host=$(sed -n 's/^SNIPWISE_SERVICE_HOST:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
if [[ "${host%:*}" != localhost ]]; then
  echo "The service host of this build ($host) is not on loopback; nothing to test."
  exit 0
fi
if curl -s -o /dev/null --max-time 2 "http://$host/"; then
  fail "something already answers at $host; this test needs the port free"
fi

# Another program on the service's port: run.sh must neither take it for the
# service nor send it anything, and must say in one line what to do.
port=${host##*:}
[[ "$host" == *:* ]] || port=80
other_log=$(mktemp)
python3 -m http.server --bind 127.0.0.1 "$port" >"$other_log" 2>&1 &
other_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && break
  sleep 0.1
done
status=0
SNIPWISE_BUILD_DIR=$build_dir "$source_dir/scripts/run.sh" >"$log" 2>&1 || status=$?
kill "$other_pid"
wait "$other_pid" 2>/dev/null || true
((status == 1)) || fail "run.sh beside another program on port $port ended with $status, not 1"
grep -q "^Port $port of localhost is taken by another program.*-DSNIPWISE_SERVICE_HOST=localhost:PORT" "$log" \
  || fail "run.sh did not say that port $port is taken"
grep -q "GET /?url" "$other_log" && fail "run.sh sent a shortening to the other program"
rm -f "$other_log"

# A keyboard with ü on a key of its own: xdotool otherwise maps a spare key
# for it for a moment, and the program may read the key after it is unmapped.
setxkbmap de

SNIPWISE_BUILD_DIR=$build_dir "$source_dir/scripts/run.sh" >"$log" 2>&1 &
run_pid=$!

window=
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --name '^Snipwise$' 2>/dev/null | head -n 1 || true)
  [[ -n "$window" ]] && break
  kill -0 "$run_pid" 2>/dev/null || fail "scripts/run.sh ended before a window showed"
  sleep 0.2
done
[[ -n "$window" ]] || fail "no window titled Snipwise appeared"
sleep 0.5
import -window "$window" "$artifacts/demo-window.png" 2>/dev/null || true

typed='https://example.org/a b?x=1&y=2+3%20z#frag-ü'
# The window may be mapped a moment before it takes the focus.
for _ in $(seq 20); do
  xdotool windowfocus --sync "$window" 2>/dev/null && break
  sleep 0.2
done
# Slowly: xdotool maps a spare key for each non-ASCII letter, and a fast
# typist can have it unmapped before the program reads it. xdotool reads the
# text in the locale's encoding, so in a UTF-8 one whatever the caller's. On a
# loaded machine a key can still go astray, so the edit's text is read back
# through the clipboard and typed again when it is not what was meant: what
# is under test is what the program does with the text, not xdotool.
for _ in 1 2 3; do
  xdotool key --clearmodifiers ctrl+a BackSpace
  LC_ALL=C.UTF-8 xdotool type --delay 40 "$typed"
  sleep 0.3
  xdotool key --clearmodifiers ctrl+a ctrl+c
  sleep 0.3
  [[ "$(xclip -o -selection clipboard 2>/dev/null || true)" == "$typed" ]] && break
done
sleep 0.2
xdotool mousemove --window "$window" 432 90 click 1

short=
for _ in $(seq 150); do
  sleep 0.2
  [[ -n $(xdotool search --onlyvisible --name '^WaitForm$' 2>/dev/null || true) ]] && continue
  # "Copy Short URL to Clipboard", then the confirmation box.
  xdotool mousemove --window "$window" 108 164 click 1
  sleep 0.5
  xdotool key Return
  sleep 0.3
  short=$(xclip -o -selection clipboard 2>/dev/null || true)
  [[ "$short" == "http://$host/"* ]] && break
done
import -window "$window" "$artifacts/demo-window-shortened.png" 2>/dev/null || true
[[ "$short" =~ ^http://$host/[0-9A-Za-z]{7}$ ]] || fail "the window shows no short URL (clipboard: '$short')"

# The typed URL, with only what a URI cannot hold (the blank, the ü) escaped.
expected='https://example.org/a%20b?x=1&y=2+3%20z#frag-%C3%BC'
location=$(curl -s -o /dev/null -w '%header{location}' --max-time 5 "$short")
[[ "$location" == "$expected" ]] || fail "$short redirects to '$location', not to '$expected'"

# The end of the program ends run.sh and the service it started.
# (No window manager runs here to ask it politely.)
xdotool windowkill "$window" 
for _ in $(seq 50); do
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$run_pid" 2>/dev/null && fail "scripts/run.sh did not end with its window"
wait "$run_pid" || true
run_pid=
if curl -s -o /dev/null --max-time 2 "http://$host/"; then
  fail "the service was left running after the window closed"
fi
echo "PASS: $short -> $location"
