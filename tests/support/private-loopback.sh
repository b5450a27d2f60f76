#!/usr/bin/env bash
# Runs a command with a loopback interface of its own: a new network
# namespace in which only `lo` exists. The real-program tests serve the
# build's fixed service port (localhost:8808 by default); in here that port is
# theirs alone, whatever else on the machine listens on it, and nothing they
# send can reach another program.
#   private-loopback.sh COMMAND [ARGUMENT...]
# As root the namespace needs nothing else; otherwise it is made inside a user
# namespace of its own, where unprivileged user namespaces are allowed.
set -euo pipefail
if [[ "${SNIPWISE_IN_PRIVATE_LOOPBACK:-}" != 1 ]]; then
  export SNIPWISE_IN_PRIVATE_LOOPBACK=1
  if [[ $(id -u) -eq 0 ]]; then
    exec unshare --net -- "$0" "$@"
  fi
  exec unshare --user --map-root-user --net -- "$0" "$@"
fi
ip link set lo up
exec "$@"
