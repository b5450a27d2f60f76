#!/usr/bin/env bash
# Installs the Debian 12 packages Snipwise needs, and only those that are missing.
#   scripts/install-deps.sh          to build and run
#   scripts/install-deps.sh --test   also what the test suite needs (Xvfb, xdotool, xclip,
#                                    weston, wl-clipboard)
#   scripts/install-deps.sh --bench  also what bench/service/bench_service.sh needs (wrk, nginx,
#                                    strace, sqlite3, PostgreSQL)
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev libvulkan-dev
  libcurl4-openssl-dev libgumbo-dev libjpeg62-turbo-dev libssl-dev libfontconfig-dev
  fontconfig fonts-dejavu-core xdg-utils ca-certificates curl
  libboost-dev libsqlite3-dev libpq-dev
  libidn2-dev # the service's host names (IDNA)
  libqrencode-dev # the short URL's QR code
  # snipwise-shorten --copy on Wayland: a client of its own (xdg-shell's code is made at build)
  libwayland-dev wayland-protocols libwayland-bin
  qt6-wayland # the program as a native Wayland client
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(xvfb xauth xdotool xclip x11-utils x11-xkb-utils libxcb1-dev openssl sqlite3 postgresql python3 imagemagick)
  # The installed tree and the Debian packages (tests/packaging).
  packages+=(libbenchmark-dev) # the benchmarks, built with the tree
  packages+=(dpkg-dev fakeroot lintian desktop-file-utils appstream file man-db)
  # A desktop's clipboard manager (xfsettingsd) on a session bus of its own: the short URL
  # outlives the program (tests/e2e).
  packages+=(xfce4-settings dbus-daemon)
  # The hostile-server tests (zlib), the fuzz build (clang, libFuzzer) and the format check.
  packages+=(zlib1g-dev clang libclang-rt-14-dev clang-format)
  packages+=(zbar-tools) # reads the QR codes back
  # The real-program tests again on a Wayland compositor (weston's X11 backend inside the
  # private Xvfb), its clipboard read back with wl-paste.
  packages+=(weston wl-clipboard)
  # The real-program tests serve the build's service port in a network
  # namespace of their own (unshare from util-linux, ip to bring up its lo).
  packages+=(util-linux iproute2)
  packages+=(prometheus) # checks and scrapes the service's metrics (promtool, a real server)
  packages+=(wget chromium nodejs) # real clients following short links (with curl and python3)
  # Shlink's JS client for the API tests, pinned in tests/service/js; a Node.js
  # from elsewhere may bring its own npm, which Debian's npm conflicts with.
  command -v npm >/dev/null || packages+=(npm)
fi
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light curl python3 strace sqlite3 postgresql)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  echo "All needed packages are installed."
else
  echo "Installing: ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ "${1:-}" == "--test" ]]; then
  # Exactly the versions in each package-lock.json, into its node_modules: the
  # JS SDK's test and Shlink's web client with Vite and playwright-core.
  for folder in tests/service/js tests/webclient; do
    (cd "$(dirname "$0")/../$folder" && npm ci --no-audit --no-fund --loglevel=error)
  done
fi
