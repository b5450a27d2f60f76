#!/usr/bin/env bash
# The window's process loads no HTTP, TLS or HTML library: those live in the
# network helper, which loads no Qt. Reads the executables' dynamic sections,
# as the loader does.
#   check-linkage.sh PROGRAM HELPER
set -euo pipefail
program=$1 helper=$2

needed() { LC_ALL=C readelf --dynamic --wide "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

status=0
program_libs=$(needed "$program")
for forbidden in libcurl libssl libcrypto libgumbo libnghttp2; do
  if grep -q "^$forbidden\." <<<"$program_libs"; then
    echo "FAIL: $program needs $(grep "^$forbidden\." <<<"$program_libs")" >&2
    status=1
  fi
done
# The helper is the one that does: the check above reads the right files.
helper_libs=$(needed "$helper")
for wanted in libcurl libgumbo; do
  if ! grep -q "^$wanted\." <<<"$helper_libs"; then
    echo "FAIL: $helper does not need $wanted" >&2
    status=1
  fi
done
# The helper loads no Qt: it runs within a small address space, and its
# memory is added to the program's.
if grep -q "^libQt6" <<<"$helper_libs"; then
  echo "FAIL: $helper needs $(grep "^libQt6" <<<"$helper_libs" | tr '\n' ' ')" >&2
  status=1
fi
# Nothing of ours is loaded at run time by name.
if grep -q "^libdl\." <<<"$program_libs" || LC_ALL=C nm -D --undefined-only "$program" | grep -qw dlopen; then
  echo "FAIL: $program loads code with dlopen" >&2
  status=1
fi
[[ $status == 0 ]] && echo "ok: $(wc -l <<<"$program_libs") libraries for the window, none of HTTP, TLS or HTML"
exit $status
