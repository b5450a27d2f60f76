#!/usr/bin/env bash
# Installs the Debian 12 packages Snipwise needs, and only those that are missing.
#   scripts/install-deps.sh          to build and run
#   scripts/install-deps.sh --test   also what the test suite needs (Xvfb, xdotool, xclip)
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev libvulkan-dev
  libcurl4-openssl-dev libgumbo-dev libjpeg62-turbo-dev libssl-dev
  fontconfig fonts-dejavu-core xdg-utils ca-certificates
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(xvfb xauth xdotool xclip x11-utils libxcb1-dev openssl)
  # The hostile-server tests (zlib), the fuzz build (clang, libFuzzer) and the format check.
  packages+=(zlib1g-dev clang libclang-rt-14-dev clang-format)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  echo "All needed packages are installed."
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
