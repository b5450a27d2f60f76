#!/usr/bin/env bash
# Builds what the benchmarks need into build-bench/ and measures every figure
# beside its floor in one run, on one private Xvfb:
#   start-up to the branded window mapped and its peak memory, against a
#   plain one-process Qt window with the same controls, texts and GIF banner
#   (interleaved runs, medians), beside an empty Qt window; the helper's
#   memory and the total PSS after one shortening; the shortening round trip
#   against a bare libcurl GET; CPU while a slow service answers; brand
#   decoding and body serialisation (Google Benchmark); the service's own
#   figures where its benchmark exists.
# Prints the table and writes build-bench/bench.csv. Exit status 1 when a
# budget does not hold.
#   scripts/bench.sh [RUNS]     RUNS start-up runs of each program (default 7)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-7}
dir=$root/build-bench

scripts/install-deps.sh --test
scripts/install-deps.sh --bench # what the service's benchmark needs, where it exists

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNIPWISE_BUILD_TESTS=ON \
  -DSNIPWISE_BUILD_BENCH=ON >/dev/null
targets=(snipwise snipwise-fetch snipwise-brand snipwise-service bench_mapwatch bench_plain_window
  bench_empty_window bench_roundtrip bench_request_wait bench_brandline bench_html_serializer)
service_bench=bench/service/bench_service.sh
[[ -x $service_bench ]] && targets+=(bench_sqlite_insert_floor bench_pg_insert_floor test_service_pg_failover)
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}" >/dev/null

. bench/startup/work.sh
# One X server for both programs.
start_xvfb
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"

# The banner server; the program, with its brand file, in a folder of its own.
python3 bench/startup/banner_server.py "$work/banner.gif" >"$work/port" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
port=$(head -1 "$work/port")
mkdir "$work/app"
# With its helper beside it, as installed.
cp "$dir/bin/snipwise" "$dir/bin/snipwise-fetch" "$work/app/"
cp "$dir/bench/startup/bench_plain_window" "$work/app/plain_window"
cp "$dir/bench/startup/bench_empty_window" "$work/app/empty_window"
"$dir/tools/snipwise-brand" make --title snipwise --banner "http://127.0.0.1:$port/banner.gif" \
  --link "http://127.0.0.1:$port/" -o "$work/app/snipwise.dat"

raw=$work/raw
echo "machine $(nproc) x $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(awk '{print int($2/1024)}' /proc/meminfo | head -1) MiB; load $(cut -d' ' -f1-3 /proc/loadavg) at start" >"$raw"

watch() { # prefix program [args]: one start-up, figures appended to the raw file
  local line prefix=$1
  shift
  line=$("$dir/bench/startup/bench_mapwatch" --title snipwise --idle-ms 1000 -- "$@")
  set -- "$prefix" $line
  echo "${1}startup_ms ${2#startup_ms=}" >>"$raw"
  echo "${1}vmhwm_mib $(awk "BEGIN{print ${3#vmhwm_kib=}/1024}")" >>"$raw"
  echo "${1}libs ${4#libs=}" >>"$raw"
}

# The programs, by the prefix of their figures: Snipwise's have none. The
# floor once more with the network helper started beside it (and ending at
# once): what the helper's start alone costs a window on this machine.
# Only the first three are counted under callgrind too.
watched=(floor_ "" empty_)
order=("${watched[@]}" beside_)
programOf() { # prefix: sets prog to that program and its arguments
  case $1 in
  floor_) prog=("$work/app/plain_window" "$work/banner.gif") ;;
  beside_) prog=("$work/app/plain_window" "$work/banner.gif" "$work/app/snipwise-fetch") ;;
  empty_) prog=("$work/app/empty_window") ;;
  *) prog=("$work/app/snipwise") ;;
  esac
}
echo "Start-up: $runs interleaved runs of each program (about $((runs * 9)) s) ..."
# One unmeasured run of each, so that all start from a warm page cache.
for name in "${order[@]}"; do
  programOf "$name"
  "$dir/bench/startup/bench_mapwatch" --title snipwise --idle-ms 0 -- "${prog[@]}" >/dev/null
done
# Each program in turn first, second and third, so that none is always the
# one that follows another.
for ((i = 0; i < runs; i++)); do
  for ((j = 0; j < ${#order[@]}; j++)); do
    name=${order[(i + j) % ${#order[@]}]}
    programOf "$name"
    watch "$name" "${prog[@]}"
  done
done

# After one shortening in the real program: its helper's memory and the
# total PSS of both processes, against the build's default service port in a
# loopback of its own.
echo "One shortening in the real program ..."
for ((i = 0; i < 3; i++)); do
  tests/support/private-loopback.sh bench/startup/after_shortening.sh "$dir/bin/snipwise" \
    "$dir/bin/snipwise-fetch" "$dir/tools/snipwise-brand" "$dir/service/snipwise-service" \
    "$work/banner.gif" >>"$raw" || echo "after_shortening_failed 1" >>"$raw"
done

# The same start-up in instructions of the main thread up to the window's
# mapping: a figure that the machine's load does not disturb.
if valgrind=$(command -v valgrind); then
  echo "Start-up instructions under callgrind ..."
  for name in "${watched[@]}"; do
    programOf "$name"
    # Bounded: a window under valgrind that never maps must not hold the run.
    timeout --kill-after=5 180 "$dir/bench/startup/bench_mapwatch" --title snipwise --idle-ms 500 -- "$valgrind" -q \
      --tool=callgrind --separate-threads=yes --dump-after=xcb_map_window \
      --callgrind-out-file="$work/cg.$name" "${prog[@]}" >/dev/null 2>&1 || true
    count=$(sed -n 's/^summary: //p' "$work/cg.$name.1-01" 2>/dev/null || true)
    [[ -n $count ]] && echo "${name}instructions_m $(awk "BEGIN{print $count/1e6}")" >>"$raw"
  done
fi

echo "Round trip and waiting ..."
line=$(QT_QPA_PLATFORM=offscreen "$dir/bin/bench_roundtrip" 31 | tail -1)
for pair in $line; do echo "${pair%%=*} ${pair#*=}" >>"$raw"; done
line=$(QT_QPA_PLATFORM=offscreen "$dir/bin/bench_request_wait" 5 | tail -1)
for pair in $line; do [[ $pair == process_cpu_ms=* ]] && echo "wait_cpu_ms ${pair#*=}" >>"$raw"; done

echo "Google Benchmark ..."
for b in branding/bench_brandline browser/bench_html_serializer; do
  "$dir/bench/$b" --benchmark_format=csv 2>/dev/null | awk -F, '/^"/ {
      gsub(/"/, "", $1); print "gb:" $1 " " $4; print "unit:" $1 " " $5 }' >>"$raw"
done

service_csv=
if [[ -x $service_bench ]]; then
  echo "The service's own benchmark ..."
  BUILD_DIR=$dir "$service_bench" "$dir/service.csv" && service_csv=$dir/service.csv
fi

sed -i "1s|\$|, $(cut -d' ' -f1-3 /proc/loadavg) at end|" "$raw"
echo
python3 bench/report.py "$raw" "$dir/bench.csv" $service_csv
