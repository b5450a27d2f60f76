#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for
# SNIPWISE_FUZZ_SECONDS (default 60; the service's for
# SNIPWISE_FUZZ_SERVICE_SECONDS, default half that), then replays the seeds and the saved
# crash inputs. Extra arguments go to ctest. A crash leaves its input as
# build-fuzz/tests/fuzz/<target>-crash-*; see tests/fuzz/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
seconds=${SNIPWISE_FUZZ_SECONDS:-60}
# The service's targets (small, fast parsers) get half as long unless told.
service_seconds=${SNIPWISE_FUZZ_SERVICE_SECONDS:-$(((seconds + 1) / 2))}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSNIPWISE_BUILD_FUZZ=ON -DSNIPWISE_BUILD_TESTS=OFF -DSNIPWISE_BUILD_BENCH=OFF \
  -DSNIPWISE_FUZZ_SECONDS="$seconds" -DSNIPWISE_FUZZ_SERVICE_SECONDS="$service_seconds"
cmake --build build-fuzz -j "$(nproc)" --target fuzz_brandline fuzz_page fuzz_jpeg fuzz_gif \
  fuzz_request fuzz_json fuzz_hostname fuzz_url fuzz_blocklist fuzz_apis
cd build-fuzz
ctest --output-on-failure -L fuzz -j "$(nproc)" "$@"
