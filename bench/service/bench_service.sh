#!/usr/bin/env bash
# Benchmarks snipwise-service against floors measured in the same run:
#  - redirects: wrk on loopback against the service, and the same wrk settings
#    against Debian's nginx answering a fixed 301 on another loopback port;
#    the service records each as a visit, and the bytes those take in the
#    store are a figure of their own;
#  - shortening (new long URLs, durable): wrk against the service, and the
#    same SQLite inserts done directly in a loop (bench_sqlite_insert_floor);
#    the same on a database of 2,000,000 links; the order of answers and
#    fsyncs (commit_order.sh, under strace);
#  - creation through the Shlink API, against the page's shortening rate;
#  - shortening on PostgreSQL (a throw-away cluster the script starts and
#    stops, as tests/service/pg-cluster.sh makes it), against the engine's
#    INSERT through libpq in a loop (bench_pg_insert_floor);
#  - a PostgreSQL failover: seconds from the standby's promotion until both
#    instances answer a new link with 200 again, and the 503s meanwhile (the
#    suite's test_service_pg_failover, which also checks that nothing is lost);
#  - redirects of links not in memory (the 2,000,000 links, codes at random)
#    against links of the same database in memory;
#  - how it grows: redirects, shortenings and memory at each size of GROWTH
#    (default "10000 1000000 10000000"; empty: none).
# Databases of many links are filled by fill_links.py, SQLite's bulk path.
#
#   bench/service/bench_service.sh [CSV_PATH]
#
# Builds nothing: BUILD_DIR (default: build/ beside this repository's top)
# must hold snipwise-service, bench_sqlite_insert_floor, bench_pg_insert_floor
# and test_service_pg_failover. Needs wrk, nginx, strace, sqlite3 and PostgreSQL's
# server (scripts/install-deps.sh --bench). Prints a table and writes it as
# CSV. DURATION (seconds per wrk run, default 10) and CONNECTIONS (default
# 64); for the shortening figures SHORTEN_DB_THREADS (default: the
# service's own, 4) and BIG_LINKS (default 2000000).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$top/build}
csv=${1:-$build/bench-service.csv}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
service_bin=$build/service/snipwise-service
floor_bin=$build/bench/service/bench_sqlite_insert_floor
pg_floor_bin=$build/bench/service/bench_pg_insert_floor
failover_bin=$build/tests/service/test_service_pg_failover
pg_cluster=$top/tests/service/pg-cluster.sh

for tool in wrk nginx curl python3 strace sqlite3; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] ||
    { echo "bench_service: $tool is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
for bin in "$service_bin" "$floor_bin" "$pg_floor_bin" "$failover_bin"; do
  [[ -x $bin ]] || { echo "bench_service: $bin is not built (BUILD_DIR=$build)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
pg_dir=
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -z $pg_dir ]] || "$pg_cluster" stop "$pg_dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# free_port, wait_for_port, wrk_figures, figure_table.
source "$here/bench_lib.sh"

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
# As a browser sends them: the service keeps each as a visit (its browser's
# and system's family, the referrer's host), so the figure is of redirects
# with their visits recorded.
visitor=(-H "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"
  -H "Referer: https://news.example.com/some/page?id=1")
wrk -t$threads -c"$connections" -d"${duration}s" --latency -H "Host: $host" "${visitor[@]}" \
  "http://127.0.0.1:$service_port/$code" >"$work/wrk-service.txt"
wrk -t$threads -c"$connections" -d"${duration}s" --latency -H "Host: $host" "${visitor[@]}" \
  "http://127.0.0.1:$nginx_port/$code" >"$work/wrk-nginx.txt"
read -r s_rps s_p50 s_p99 s_bad < <(wrk_figures "$work/wrk-service.txt")
read -r n_rps n_p50 n_p99 _ < <(wrk_figures "$work/wrk-nginx.txt")
[[ $s_bad == 0 ]] || { echo "bench_service: $s_bad redirects failed" >&2; exit 1; }
# What those visits take in the store: their rows and both indexes, once the
# last second's write is in (dbstat: SQLite's own page accounting).
sleep 2
read -r v_rows v_bytes < <(sqlite3 -separator ' ' "$work/links.db" \
  "SELECT (SELECT count(*) FROM visits), (SELECT coalesce(sum(pgsize), 0) FROM dbstat
   WHERE name IN ('visits', 'visits_of_link', 'visits_orphaned'))")
[[ $v_rows -gt 0 ]] || { echo "bench_service: the redirects left no visits" >&2; exit 1; }

# ---------------------------------------------------------------------------
# New durable links. Each figure on a service of its own, on an empty
# database unless said otherwise, on the service's default settings (4
# database threads): a shortening waits for the commit that stores its link
# holding no database thread, so one commit takes every shortening that
# queued while the one before it ran, whatever the number of threads.
# SHORTEN_DB_THREADS sets --db-threads for a comparison; empty: the default.
shorten_connections=16
shorten_db_threads=${SHORTEN_DB_THREADS:-}
big_links=${BIG_LINKS:-2000000}


# Starts a service for the shortening figures on DB; sets shorten_port and
# shorten_pid.
start_shortening_service() { # DB [OPTION...]
  shorten_port=$(free_port)
  "$service_bin" --listen "127.0.0.1:$shorten_port" --db "$1" --public-host "$host" \
    --create-limit 0 ${shorten_db_threads:+--db-threads "$shorten_db_threads"} "${@:2}" \
    2>>"$work/shorten-service.log" &
  shorten_pid=$!
  pids+=("$shorten_pid")
  wait_for_port "$shorten_port"
}

stop_shortening_service() {
  kill "$shorten_pid"
  wait "$shorten_pid" || true
}

# New links (new_urls.lua) at $shorten_connections connections into
# $work/wrk-NAME.txt; ends the script when any failed.
shorten_wrk() { # PORT PREFIX NAME
  wrk -t$threads -c$shorten_connections -d"${duration}s" --latency -H "Host: www.$host" \
    -s "$here/new_urls.lua" "http://127.0.0.1:$1/" -- "$2" >"$work/wrk-$3.txt"
  local failed
  failed=$(wrk_figures "$work/wrk-$3.txt" | cut -d' ' -f4)
  [[ $failed == 0 ]] || { echo "bench_service: $failed shortenings ($3) failed" >&2; exit 1; }
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

# Links by SQLite's bulk path (fill_links.py: one transaction, one prepared
# INSERT for every row) into a database the service has made the schema of.
# Their codes are those random_links.lua draws.
fill_links() { # DB COUNT
  python3 "$here/fill_links.py" "$1" "$2"
}

echo "Filling a database of $big_links links (one transaction)" >&2
start_shortening_service "$work/big.db"
stop_shortening_service
fill_links "$work/big.db" "$big_links"
# The fill's dirty pages go to the disk now, not during the next figures'
# fsyncs (nor during their floor's).
sync

# The floor on an empty database of its own, just before and just after the
# figure: the disk's sync rate drifts within minutes, and the mean of the two
# cancels a steady drift.
insert_floor() { # NAME
  "$floor_bin" "$work/floor-$1.db" "$duration" | awk '/inserts_per_second/ {print $2}'
}
start_shortening_service "$work/shorten.db"
empty_port=$shorten_port
echo "Shortening: wrk -t$threads -c$shorten_connections -d${duration}s, new long URLs; floor: direct inserts before and after (load $(load))" >&2
f_before=$(insert_floor before)
shorten_wrk "$empty_port" new shorten
read -r h_rps h_p50 h_p99 _ < <(wrk_figures "$work/wrk-shorten.txt")
f_after=$(insert_floor after)
f_ips=$(awk -v a="$f_before" -v b="$f_after" 'BEGIN { printf "%.1f", (a + b) / 2 }')
echo "Floor: $f_before inserts/s before, $f_after after" >&2

start_shortening_service "$work/big.db"
echo "Shortening on $big_links links: the same (load $(load))" >&2
shorten_wrk "$shorten_port" new big
read -r g_rps g_p50 g_p99 _ < <(wrk_figures "$work/wrk-big.txt")
stop_shortening_service

# The same new long URLs through the Shlink API, against the page's rate.
api_key=$("$service_bin" keys add bench --db "$work/shorten.db" | head -n1)
cat >"$work/api.lua" <<LUA
local counter = 0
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
echo "API creation: wrk -t$threads -c$shorten_connections -d${duration}s, POST /rest/v3/short-urls; floor: the page (load $(load))" >&2
wrk -t$threads -c$shorten_connections -d"${duration}s" --latency -H "Host: $host" \
  -s "$work/api.lua" "http://127.0.0.1:$empty_port/" >"$work/wrk-api.txt"
read -r a_rps a_p50 a_p99 a_bad < <(wrk_figures "$work/wrk-api.txt")
[[ $a_bad == 0 ]] || { echo "bench_service: $a_bad API creations failed" >&2; exit 1; }

echo "Commit order: the service under strace, new links at $shorten_connections connections (load $(load))" >&2
order_ok=True
order=$(BUILD_DIR=$build CONNECTIONS=$shorten_connections "$here/commit_order.sh" \
  ${shorten_db_threads:+--db-threads "$shorten_db_threads"}) || order_ok=False
o_links=0 o_syncs=0
read -r o_links o_syncs < <(sed -n 's/.*links=\([0-9]*\) fdatasyncs=\([0-9]*\).*/\1 \2/p' <<<"$order") || true

# PostgreSQL: a cluster of its own, under /tmp for the unprivileged user
# pg-cluster.sh runs it as when this runs as root; fsync on, and
# synchronous_commit on (its default) for the service and the floor alike.
pg_dir=$(mktemp -u /tmp/snipwise-bench-pg.XXXXXX)
"$pg_cluster" start "$pg_dir" >&2
pg_url=$(cat "$pg_dir/url")
start_shortening_service "$pg_url"
echo "Shortening on PostgreSQL: wrk -t$threads -c$shorten_connections -d${duration}s; floor: libpq inserts in a loop (load $(load))" >&2
shorten_wrk "$shorten_port" pg pg
read -r p_rps p_p50 p_p99 _ < <(wrk_figures "$work/wrk-pg.txt")
stop_shortening_service
p_ips=$("$pg_floor_bin" "$pg_url" "$duration" | awk '/inserts_per_second/ {print $2}')
"$pg_cluster" stop "$pg_dir"
pg_dir=

# A service for the redirect figures on DB; sets other_port and other_pid.
start_redirect_service() { # DB
  other_port=$(free_port)
  "$service_bin" --listen "127.0.0.1:$other_port" --db "$1" --public-host "$host" \
    --create-limit 0 2>>"$work/redirect-service.log" &
  other_pid=$!
  pids+=($other_pid)
  wait_for_port "$other_port"
}

stop_redirect_service() {
  kill "$other_pid"; wait "$other_pid" || true
}

random_redirects() { # LINKS SECONDS OUT
  LINKS=$1 wrk -t$threads -c"$connections" -d"$2s" --latency -H "Host: $host" \
    -s "$here/random_links.lua" "http://127.0.0.1:$other_port/" >"$3"
}

extra_rows=()

# A failover under load: the suite's test (a primary and its synchronous
# standby, two instances on the multi-host URL, SIGKILL of the primary,
# pg_ctl promote) writes its figures where SNIPWISE_FAILOVER_FIGURES says.
echo "Failover: SIGKILL of the primary, promotion of its synchronous standby (load $(load))" >&2
SNIPWISE_FAILOVER_FIGURES=$work/failover.txt "$failover_bin" survivesFailover >"$work/failover.log" 2>&1 ||
  { cat "$work/failover.log" >&2; echo "bench_service: the failover run failed" >&2; exit 1; }
fo_seconds=$(awk '/failover_seconds_to_200/ {print $2}' "$work/failover.txt")
fo_503=$(awk '/failover_503_answers/ {print $2}' "$work/failover.txt")
# Mostly under 0.3 s; up to --db-timeout (2 s) and its 2 s grace when a
# commit was held by a backend the killed postmaster left behind.
extra_rows+=("(\"failover_seconds_to_200_both_instances\", $fo_seconds, None, \"<= 6 s after the promotion\", $fo_seconds <= 6)")
extra_rows+=("(\"failover_503_answers_until_then\", $fo_503, None, \"-\", None)")

# Redirects of links not in memory: the database of 2,000,000 links (far more
# than the cache holds) and codes drawn at random from all of them, against
# codes drawn from 1,000 of them that are in memory, on the same service.
echo "Uncached redirects: $big_links links, codes at random; floor: 1,000 cached links (load $(load))" >&2
start_redirect_service "$work/big.db"
random_redirects 1000 3 "$work/wrk-warm.txt"
random_redirects 1000 "$duration" "$work/wrk-cached.txt"
random_redirects "$big_links" "$duration" "$work/wrk-uncached.txt"
stop_redirect_service
read -r c_rps _ c_p99 c_bad < <(wrk_figures "$work/wrk-cached.txt")
read -r u_rps _ u_p99 u_bad < <(wrk_figures "$work/wrk-uncached.txt")
[[ $c_bad == 0 && $u_bad == 0 ]] || { echo "bench_service: random redirects failed" >&2; exit 1; }
extra_rows+=("(\"redirect_uncached_requests_per_second\", $u_rps, $c_rps, \">= 0.7x cached, $big_links links\", $u_rps >= 0.7 * $c_rps)")
extra_rows+=("(\"redirect_uncached_p99_ms\", $u_p99, $c_p99, \"-\", None)")
rm -f "$work"/big.db*

# How it grows: redirects (codes at random over all links), shortenings and
# the resident memory at each size.
for links in ${GROWTH-10000 1000000 10000000}; do
  echo "Growth: $links links (load $(load))" >&2
  start_redirect_service "$work/grow.db"
  stop_redirect_service
  fill_links "$work/grow.db" "$links"
  start_redirect_service "$work/grow.db"
  random_redirects "$links" "$duration" "$work/wrk-grow-redirect.txt"
  shorten_wrk "$other_port" "grow$links" grow-shorten
  rss=$(awk '/^VmRSS/ {print $2 / 1024}' "/proc/$other_pid/status")
  peak=$(awk '/^VmHWM/ {print $2 / 1024}' "/proc/$other_pid/status")
  stop_redirect_service
  read -r gr_rps _ gr_p99 _ < <(wrk_figures "$work/wrk-grow-redirect.txt")
  read -r gs_rps _ gs_p99 _ < <(wrk_figures "$work/wrk-grow-shorten.txt")
  extra_rows+=("(\"growth_${links}_redirect_requests_per_second\", $gr_rps, None, \"-\", None)")
  extra_rows+=("(\"growth_${links}_redirect_p99_ms\", $gr_p99, None, \"-\", None)")
  extra_rows+=("(\"growth_${links}_shorten_requests_per_second\", $gs_rps, None, \"-\", None)")
  extra_rows+=("(\"growth_${links}_shorten_p99_ms\", $gs_p99, None, \"-\", None)")
  extra_rows+=("(\"growth_${links}_rss_mib\", $rss, None, \"-\", None)")
  extra_rows+=("(\"growth_${links}_peak_rss_mib\", $peak, None, \"-\", None)")
  rm -f "$work"/grow.db*
done
extra=$(IFS=,; echo "${extra_rows[*]}")
echo "Done (load $(load))" >&2

figure_table "$csv" <<PY
rows = [
    ("redirect_requests_per_second", $s_rps, $n_rps, ">= 0.8x nginx, visits recorded", $s_rps >= 0.8 * $n_rps),
    ("visit_store_mb_per_million_visits", $v_bytes / $v_rows, None,
     "< 128 MB (rows and indexes; $v_rows visits)", $v_bytes / $v_rows < 128),
    ("redirect_p50_ms", $s_p50, $n_p50, "-", None),
    ("redirect_p99_ms", $s_p99, $n_p99, "< 5 ms at $connections connections", $s_p99 < 5.0),
    ("shorten_requests_per_second", $h_rps, $f_ips, ">= 3x one insert and fsync a link in a loop", $h_rps >= 3 * $f_ips),
    ("shorten_p99_ms", $h_p99, None, "-", None),
    ("api_create_requests_per_second", $a_rps, $h_rps, ">= 0.5x the page", $a_rps >= 0.5 * $h_rps),
    ("api_create_p99_ms", $a_p99, None, "-", None),
    # New durable links beyond the empty SQLite database.
    ("shorten_fdatasyncs_per_link", $o_syncs / max($o_links, 1), None,
     "< 1, every page after its commit's fdatasync", $order_ok and $o_syncs < $o_links),
    ("shorten_big_requests_per_second", $g_rps, $h_rps, "$big_links links; floor: empty", None),
    ("shorten_big_p99_ms", $g_p99, $h_p99, "<= 2x on an empty database", $g_p99 <= 2 * $h_p99),
    ("pg_shorten_requests_per_second", $p_rps, $p_ips, ">= 1.5x libpq inserts in a loop", $p_rps >= 1.5 * $p_ips),
    ("pg_shorten_p99_ms", $p_p99, None, "-", None),
] + [$extra]
PY
