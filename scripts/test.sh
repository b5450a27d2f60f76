#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
# SNIPWISE_CMAKE_ARGS: more configure options (CI adds -DSNIPWISE_WERROR=ON).
scripts/build.sh -DSNIPWISE_BUILD_TESTS=ON ${SNIPWISE_CMAKE_ARGS:-}
cd build
ctest --output-on-failure -j "$(nproc)" "$@"
