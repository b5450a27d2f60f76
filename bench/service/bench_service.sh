#!/usr/bin/env bash
# Benchmarks snipwise-service against floors measured in the same run:
#  - redirects: wrk on loopback against the service, and the same wrk settings
#    against Debian's nginx answering a fixed 301 on another loopback port;
#  - shortening (new long URLs, durable): wrk against the service, and the
#    same SQLite inserts done directly in a loop (bench_sqlite_insert_floor);
#  - creation through the Shlink API, against the page's shortening rate.
#
#   bench/service/bench_service.sh [CSV_PATH]
#
# Builds nothing: BUILD_DIR (default: build/ beside this repository's top)
# must hold snipwise-service and bench_sqlite_insert_floor. Needs wrk and nginx
# (scripts/install-deps.sh --bench). Prints a table and writes it as CSV.
# DURATION (seconds per wrk run, default 10) and CONNECTIONS (default 64).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$top/build}
csv=${1:-$build/bench-service.csv}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
service_bin=$build/service/snipwise-service
floor_bin=$build/bench/service/bench_sqlite_insert_floor

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] ||
    { echo "bench_service: $tool is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
for bin in "$service_bin" "$floor_bin"; do
  [[ -x $bin ]] || { echo "bench_service: $bin is not built (BUILD_DIR=$build)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "bench_service: nothing answers on port $1" >&2
  return 1
}

# Requests/sec, p50 and p99 in milliseconds from wrk --latency output.
wrk_figures() {
  python3 - "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def ms(value):
    number, unit = re.match(r"([\d.]+)(us|ms|s)", value).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
p50 = ms(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
p99 = ms(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
print(f"{rps:.1f} {p50:.3f} {p99:.3f} {errors.group(1) if errors else 0}")
PY
}

host=localhost:8808
service_port=$(free_port)
# No creation limit: the shortening run makes thousands of links from one address
# (bench_rate_limit measures the limit itself).
"$service_bin" --listen "127.0.0.1:$service_port" --db "$work/links.db" --public-host "$host" --create-limit 0 ${SERVICE_THREADS:+--threads $SERVICE_THREADS} \
  2>"$work/service.log" &
pids+=($!)
wait_for_port "$service_port"

long_url="https://example.org/bench/redirect?x=1&y=2"
page=$(curl -sf -H "Host: www.$host" "http://127.0.0.1:$service_port/?url=$(python3 -c \
  'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$long_url")")
code=$(grep -o "http://$host/[0-9A-Za-z]\{7\}" <<<"$page" | head -1 | sed 's|.*/||')
[[ -n $code ]] || { echo "bench_service: the service gave no short URL" >&2; exit 1; }

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<NGINX
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 301 $long_url; }
  }
}
NGINX
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr.log" &
pids+=($!)
wait_for_port "$nginx_port"

threads=2
echo "Redirects: wrk -t$threads -c$connections -d${duration}s, service and nginx on loopback" >&2
wrk -t$threads -c"$connections" -d"${duration}s" --latency -H "Host: $host" \
  "http://127.0.0.1:$service_port/$code" >"$work/wrk-service.txt"
wrk -t$threads -c"$connections" -d"${duration}s" --latency -H "Host: $host" \
  "http://127.0.0.1:$nginx_port/$code" >"$work/wrk-nginx.txt"
read -r s_rps s_p50 s_p99 s_bad < <(wrk_figures "$work/wrk-service.txt")
read -r n_rps n_p50 n_p99 _ < <(wrk_figures "$work/wrk-nginx.txt")
[[ $s_bad == 0 ]] || { echo "bench_service: $s_bad redirects failed" >&2; exit 1; }

# Every request a long URL the service has not seen, so each one is a
# durable insert.
cat >"$work/shorten.lua" <<'LUA'
local counter = 0
local id = 0
local next_id = 0
function setup(thread)
  next_id = next_id + 1
  thread:set("id", next_id)
end
function request()
  counter = counter + 1
  return wrk.format("GET", "/?url=https%3A%2F%2Fexample.org%2Fnew%2F" .. id .. "%2F" .. counter)
end
LUA
shorten_connections=16
echo "Shortening: wrk -t$threads -c$shorten_connections -d${duration}s, new long URLs; floor: direct inserts" >&2
wrk -t$threads -c$shorten_connections -d"${duration}s" --latency -H "Host: www.$host" \
  -s "$work/shorten.lua" "http://127.0.0.1:$service_port/" >"$work/wrk-shorten.txt"
read -r h_rps h_p50 h_p99 h_bad < <(wrk_figures "$work/wrk-shorten.txt")
[[ $h_bad == 0 ]] || { echo "bench_service: $h_bad shortenings failed" >&2; exit 1; }
f_ips=$("$floor_bin" "$work/floor.db" "$duration" | awk '/inserts_per_second/ {print $2}')

# The same new long URLs through the Shlink API, against the page's rate.
api_key=$("$service_bin" keys add bench --db "$work/links.db")
cat >"$work/api.lua" <<LUA
local counter = 0
local id = 0
local next_id = 0
function setup(thread)
  next_id = next_id + 1
  thread:set("id", next_id)
end
function request()
  counter = counter + 1
  return wrk.format("POST", "/rest/v3/short-urls",
    { ["X-Api-Key"] = "$api_key", ["Content-Type"] = "application/json" },
    '{"longUrl":"https://example.org/api/' .. id .. '/' .. counter .. '"}')
end
LUA
echo "API creation: wrk -t$threads -c$shorten_connections -d${duration}s, POST /rest/v3/short-urls; floor: the page" >&2
wrk -t$threads -c$shorten_connections -d"${duration}s" --latency -H "Host: $host" \
  -s "$work/api.lua" "http://127.0.0.1:$service_port/" >"$work/wrk-api.txt"
read -r a_rps a_p50 a_p99 a_bad < <(wrk_figures "$work/wrk-api.txt")
[[ $a_bad == 0 ]] || { echo "bench_service: $a_bad API creations failed" >&2; exit 1; }

python3 - "$csv" <<PY
import csv, sys
rows = [
    ("redirect_requests_per_second", $s_rps, $n_rps, ">= 0.5x nginx", $s_rps >= 0.5 * $n_rps),
    ("redirect_p50_ms", $s_p50, $n_p50, "-", None),
    ("redirect_p99_ms", $s_p99, $n_p99, "< 5 ms at $connections connections", $s_p99 < 5.0),
    ("shorten_requests_per_second", $h_rps, $f_ips, ">= 0.5x direct inserts", $h_rps >= 0.5 * $f_ips),
    ("shorten_p99_ms", $h_p99, None, "-", None),
    ("api_create_requests_per_second", $a_rps, $h_rps, ">= 0.5x the page", $a_rps >= 0.5 * $h_rps),
    ("api_create_p99_ms", $a_p99, None, "-", None),
]
header = ("figure", "value", "floor", "ratio", "budget", "pass")
table = []
for figure, value, floor, budget, ok in rows:
    ratio = f"{value / floor:.2f}" if floor else "-"
    table.append((figure, f"{value:.3f}" if value < 100 else f"{value:.0f}",
                  "-" if floor is None else (f"{floor:.3f}" if floor < 100 else f"{floor:.0f}"),
                  ratio, budget, "-" if ok is None else ("yes" if ok else "NO")))
widths = [max(len(str(r[i])) for r in [header] + table) for i in range(len(header))]
for r in [header] + table:
    print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
with open(sys.argv[1], "w", newline="") as out:
    writer = csv.writer(out)
    writer.writerow(header)
    writer.writerows(table)
print(f"CSV: {sys.argv[1]}", file=sys.stderr)
PY
