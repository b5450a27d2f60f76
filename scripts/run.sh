#!/usr/bin/env bash
# Installs what is missing, builds Snipwise, its brand tool and the shortening
# service, and starts a branded Snipwise that shortens through that service.
#
# When the build's service host is a loopback name (the default,
# localhost:8808) and no snipwise-service answers there yet, snipwise-service
# is started on it with a database under the build folder, and stopped again
# when Snipwise ends. When another program holds that port, the script says
# so and ends: Snipwise would send the user's URLs to it. A demonstration brand file is written beside the built
# program: title "Snipwise", the service's own banner, a link to the service.
#
#   SNIPWISE_BUILD_DIR   the build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${SNIPWISE_BUILD_DIR:-build}

scripts/install-deps.sh
if [[ -f "$build/CMakeCache.txt" ]]; then
  # An existing tree keeps its own settings (a test build stays one).
  cmake --build "$build" -j "$(nproc)" --target snipwise snipwise-brand snipwise-service
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNIPWISE_BUILD_TESTS=OFF
  cmake --build "$build" -j "$(nproc)"
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display to show Snipwise on; run it under a virtual one: xvfb-run -a scripts/run.sh" >&2
  exit 1
fi

host=$(sed -n 's/^SNIPWISE_SERVICE_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")
host=${host:-localhost:8808}
service_url="http://$host"

# Only snipwise-service serves exactly this banner: anything else that
# answers HTTP there (a 404 too) is another program.
banner=$PWD/service/banner.gif
answers() { curl -sf --max-time 2 "$service_url/banner.gif" 2>/dev/null | cmp -s - "$banner"; }
# curl's exit status 7: every address of the host refused the connection.
port_is_free() {
  local status=0
  curl -s -o /dev/null --max-time 2 "$service_url/" 2>/dev/null || status=$?
  ((status == 7))
}

service_pid=
stop_service() {
  if [[ -n "$service_pid" ]]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
}
trap stop_service EXIT

name=${host%:*}
port=80
if [[ "$host" == *:* ]]; then port=${host##*:}; fi
if [[ "$name" == localhost || "$name" == *.localhost || "$name" == 127.0.0.1 ]] && ! answers; then
  if ! port_is_free; then
    echo "Port $port of $name is taken by another program, not snipwise-service; stop it, or build for another port: cmake -S . -B $build -DSNIPWISE_SERVICE_HOST=localhost:PORT" >&2
    exit 1
  fi
  mkdir -p "$build/demo"
  "$build/service/snipwise-service" --listen "127.0.0.1:$port" --db "$build/demo/links.db" \
    --public-host "$host" 2>>"$build/demo/service.log" &
  service_pid=$!
  for _ in $(seq 100); do
    answers && break
    if ! kill -0 "$service_pid" 2>/dev/null; then
      echo "snipwise-service did not start; see $build/demo/service.log" >&2
      service_pid=
      exit 1
    fi
    sleep 0.1
  done
  echo "snipwise-service answers at $service_url (database $build/demo/links.db)"
fi

"$build/tools/snipwise-brand" make --title "Snipwise" --banner "$service_url/banner.gif" \
  --link "$service_url/" -o "$build/bin/snipwise.dat"

status=0
"$build/bin/snipwise" || status=$?
exit "$status"
