#!/usr/bin/env bash
# cmake --install as a distributor runs it (DESTDIR, prefix /usr): the file
# list, the desktop files, and the installed brand tool at work.
set -uo pipefail
source "$(dirname "$0")/common.sh"
need desktop-file-validate appstreamcli file man

stage="$WORK/stage"
if ! out=$(DESTDIR="$stage" "$CMAKE" --install "$BUILD" --prefix /usr 2>&1); then
  echo "$out" >&2
  fail "cmake --install"
  finish
fi
pass "cmake --install"

if diff -u <(expected_files) <(installed_files "$stage/usr"); then
  pass "installed file list"
else
  fail "installed file list differs (- expected, + installed)"
fi
[[ -z "$(find "$stage" -mindepth 1 -maxdepth 1 ! -name usr)" ]] || fail "files outside the prefix"

check_desktop_files "$stage/usr"

# The installed tool, with a brand file where the installed program reads it.
make_and_check_brand "$stage/usr/bin/snipwise-brand" "Acme Links" "$stage/usr/lib/snipwise/snipwise.dat"

# A second prefix: the link in bindir stays relative, so it works anywhere.
if DESTDIR="$WORK/other" "$CMAKE" --install "$BUILD" --prefix /opt/snipwise >/dev/null 2>&1 \
  && [[ "$(readlink -f "$WORK/other/opt/snipwise/bin/snipwise")" == "$WORK/other/opt/snipwise/lib/snipwise/snipwise" ]]; then
  pass "bindir link resolves under another prefix"
else
  fail "bindir link under /opt/snipwise"
fi
finish
