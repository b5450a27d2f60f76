#!/usr/bin/env bash
# Benchmarks Shlink's list of short URLs (GET /rest/v3/short-urls) against
# floors measured in the same run:
#  - page 1 (newest first, 10 a page) on BIG_LINKS links (default 2,000,000)
#    against the same request on 1,000 links: within 3x;
#  - page 1,000 against page 1 on the big database: within 10x; page 1 of the
#    other indexed orders (shortCode, longUrl, title) beside it;
#  - redirects of links not in memory (codes at random over all links) while
#    16 connections ask for list pages (random pages 1-1,000, random orders),
#    against the same redirects alone: p50 within 2x.
# Databases are made by the service (its schema) and filled by fill_links.py
# (SQLite's bulk path, one transaction).
#
#   bench/service/bench_shlink_list.sh [CSV_PATH]
#
# Builds nothing: BUILD_DIR (default: build/ beside this repository's top)
# must hold snipwise-service. Needs wrk, python3 and sqlite3. DURATION
# (seconds per wrk run, default 5).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$top/build}
csv=${1:-$build/bench-shlink-list.csv}
duration=${DURATION:-5}
big_links=${BIG_LINKS:-2000000}
service_bin=$build/service/snipwise-service
host=localhost:8808

for tool in wrk python3 sqlite3; do
  command -v "$tool" >/dev/null ||
    { echo "bench_shlink_list: $tool is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
[[ -x $service_bin ]] || { echo "bench_shlink_list: $service_bin is not built" >&2; exit 1; }

# free_port, wait_for_port, wrk_figures, figure_table.
source "$here/bench_lib.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

start_service() { # DB
  port=$(free_port)
  "$service_bin" --listen "127.0.0.1:$port" --db "$1" --public-host "$host" --create-limit 0 \
    2>>"$work/service.log" &
  service_pid=$!
  pids+=($service_pid)
  wait_for_port "$port"
}

stop_service() {
  kill "$service_pid"; wait "$service_pid" || true
}

make_database() { # DB COUNT
  start_service "$1"
  stop_service
  python3 "$here/fill_links.py" "$1" "$2"
  key=$("$service_bin" keys add bench --db "$1" | tail -1)
}

# One connection, one request at a time: the p50 is the time of one.
one_at_a_time() { # TARGET OUT
  wrk -t1 -c1 -d"${duration}s" --latency -H "Host: $host" -H "X-Api-Key: $key" \
    "http://127.0.0.1:$port$1" >"$2"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
page() { echo "/rest/v3/short-urls?itemsPerPage=10&page=$1${2:+&orderBy=$2}"; }

echo "Small: 1,000 links (load $(load))" >&2
make_database "$work/small.db" 1000
start_service "$work/small.db"
one_at_a_time "$(page 1)" "$work/small-page1.txt"
stop_service

start=$(date +%s)
echo "Big: filling $big_links links (load $(load))" >&2
make_database "$work/big.db" "$big_links"
echo "Big: filled in $(($(date +%s) - start)) s (load $(load))" >&2
start_service "$work/big.db"
one_at_a_time "$(page 1)" "$work/big-page1.txt"
one_at_a_time "$(page 1000)" "$work/big-page1000.txt"
for order in shortCode-ASC longUrl-ASC title-ASC; do
  one_at_a_time "$(page 1 "$order")" "$work/big-$order.txt"
done

echo "Redirects alone, then beside 16 list connections (load $(load))" >&2
redirects() { # OUT
  LINKS=$big_links wrk -t2 -c8 -d"${duration}s" --latency -H "Host: $host" \
    -s "$here/random_links.lua" "http://127.0.0.1:$port/" >"$1"
}
redirects "$work/redirects-alone.txt"
API_KEY=$key wrk -t2 -c16 -d"$((duration + 2))s" --latency -H "Host: $host" \
  -s "$here/list_pages.lua" "http://127.0.0.1:$port/" >"$work/lists-beside.txt" &
lists_pid=$!
sleep 1
redirects "$work/redirects-beside.txt"
wait "$lists_pid"
stop_service
echo "Done (load $(load))" >&2

read -r _ s1 _ s1_bad < <(wrk_figures "$work/small-page1.txt")
read -r _ b1 _ b1_bad < <(wrk_figures "$work/big-page1.txt")
read -r _ b1000 _ b1000_bad < <(wrk_figures "$work/big-page1000.txt")
read -r _ bcode _ _ < <(wrk_figures "$work/big-shortCode-ASC.txt")
read -r _ burl _ _ < <(wrk_figures "$work/big-longUrl-ASC.txt")
read -r _ btitle _ _ < <(wrk_figures "$work/big-title-ASC.txt")
read -r ra_rps ra_p50 ra_p99 ra_bad < <(wrk_figures "$work/redirects-alone.txt")
read -r rb_rps rb_p50 rb_p99 rb_bad < <(wrk_figures "$work/redirects-beside.txt")
read -r l_rps l_p50 l_p99 l_bad < <(wrk_figures "$work/lists-beside.txt")
[[ $s1_bad == 0 && $b1_bad == 0 && $b1000_bad == 0 && $ra_bad == 0 && $rb_bad == 0 && $l_bad == 0 ]] ||
  { echo "bench_shlink_list: some requests failed" >&2; exit 1; }

figure_table "$csv" <<PY
rows = [
    ("list_page1_big_p50_ms", $b1, $s1, "<= 3x at 1,000 links; $big_links links", $b1 <= 3 * $s1),
    ("list_page1000_big_p50_ms", $b1000, $b1, "<= 10x page 1", $b1000 <= 10 * $b1),
    ("list_page1_shortCode_big_p50_ms", $bcode, $b1, "-", None),
    ("list_page1_longUrl_big_p50_ms", $burl, $b1, "-", None),
    ("list_page1_title_big_p50_ms", $btitle, $b1, "-", None),
    ("redirect_uncached_beside_lists_p50_ms", $rb_p50, $ra_p50, "<= 2x alone", $rb_p50 <= 2 * $ra_p50),
    ("redirect_uncached_beside_lists_p99_ms", $rb_p99, $ra_p99, "-", None),
    ("redirect_uncached_beside_lists_requests_per_second", $rb_rps, $ra_rps, "-", None),
    ("list_beside_redirects_requests_per_second", $l_rps, None, "16 connections", None),
    ("list_beside_redirects_p99_ms", $l_p99, None, "-", None),
]
PY
