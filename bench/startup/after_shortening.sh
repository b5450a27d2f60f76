#!/usr/bin/env bash
# The real program after one shortening: its window's process and its
# network helper, their peak and proportional memory (PSS: shared pages
# counted once between the two). Runs under its own Xvfb in a loopback of its
# own (tests/support/private-loopback.sh), where snipwise-service answers on
# the build's default service port; prints raw figures for bench/report.py.
#   after_shortening.sh PROGRAM HELPER BRAND_TOOL SERVICE BANNER_GIF
set -euo pipefail
program=$1 helper=$2 brand_tool=$3 service=$4 banner=$5
. "$(dirname "$0")/work.sh"
start_xvfb
export QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8

"$service" --listen 127.0.0.1:8808 --db "$work/links.db" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening' "$work/service.log" && break; sleep 0.05; done

mkdir "$work/app"
cp "$program" "$helper" "$work/app/"
"$brand_tool" make --title snipwise --banner "file://$banner" --link "http://localhost:8808/" \
  -o "$work/app/snipwise.dat"
"$work/app/snipwise" >"$work/program.log" 2>&1 &
pid=$!
pids+=($pid)
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^snipwise$' | head -1)
xdotool windowfocus --sync "$window"
xdotool type --delay 1 'https://example.org/a/long/path?x=1'
# Tab to "Shorten URL", then Space presses it (Enter presses no button).
xdotool key Tab space
# The request and the short URL's check go through the helper; once the
# service has answered both, the program is idle again.
for _ in $(seq 200); do
  [[ $(grep -c ' 301 \| 200 ' "$work/service.log" || true) -ge 2 ]] && break
  sleep 0.05
done
sleep 1
child=$(pgrep -P "$pid" -x snipwise-fetch | head -1)
kib() { awk -v key="$2:" '$1 == key { print $2 }' "$1"; }
mib() { awk "BEGIN{print $1/1024}"; }
echo "after_window_vmhwm_mib $(mib "$(kib /proc/$pid/status VmHWM)")"
echo "after_helper_vmhwm_mib $(mib "$(kib /proc/$child/status VmHWM)")"
window_pss=$(kib /proc/$pid/smaps_rollup Pss)
helper_pss=$(kib /proc/$child/smaps_rollup Pss)
echo "after_total_pss_mib $(mib $((window_pss + helper_pss)))"
echo "after_helpers $(pgrep -P "$pid" -c -x snipwise-fetch || true)"
echo "after_service_answers $(grep -c ' 301 \| 200 ' "$work/service.log" || true)"
