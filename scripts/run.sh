#!/usr/bin/env bash
# Installs what is missing, builds, and starts Snipwise from the build tree.
# A build tree has no brand file of its own, so a demonstration one is made
# beside the binary (with the build's key) unless one is there already;
# without it the copy would only say that it is not branded.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DSNIPWISE_BUILD_TESTS=OFF
brand=build/bin/snipwise.dat
if [[ ! -f "$brand" ]]; then
  build/tools/snipwise-brand make --title "Snipwise" \
    --banner "file://$PWD/scripts/demo/demo-banner.jpg" \
    --link "https://www.debian.org/" -o "$brand"
fi
exec build/bin/snipwise
