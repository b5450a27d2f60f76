#!/usr/bin/env bash
# Builds the whole test suite with AddressSanitizer and UndefinedBehaviorSanitizer
# (g++) into build-asan/ and runs it. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh --test
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNIPWISE_BUILD_TESTS=ON \
  -DSNIPWISE_BUILD_BENCH=OFF -DSNIPWISE_SANITIZE=ON ${SNIPWISE_CMAKE_ARGS:-}
cmake --build build-asan -j "$(nproc)"
# Leaks are checked, with the system libraries' own (fontconfig, Qt's
# plugin loader, X11) suppressed; any report ends the test as failed.
# allocator_may_return_null: the clipboard tests ask for impossible blocks to see
# the out-of-memory path.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:detect_stack_use_after_return=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd build-asan
ctest --output-on-failure -j "$(nproc)" "$@"
