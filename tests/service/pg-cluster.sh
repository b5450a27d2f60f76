#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests.
#   pg-cluster.sh start DIR   initdb into DIR, start a server on a free loopback port, create the
#                             database "snipwise" and write its connection URL to DIR/url
#   pg-cluster.sh restart DIR stop that server and start it again on the same port
#   pg-cluster.sh stop DIR    stop that server and remove DIR
# PostgreSQL refuses to run as root, so under root (as in CI) the cluster belongs to an
# unprivileged system user made for it.
set -euo pipefail

action=${1:?usage: pg-cluster.sh start|restart|stop DIR}
dir=${2:?usage: pg-cluster.sh start|restart|stop DIR}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [[ -z "$bindir" || ! -x "$bindir/initdb" ]]; then
  echo "PostgreSQL server binaries not found; run scripts/install-deps.sh --test" >&2
  exit 1
fi

as_owner=()
if [[ $(id -u) -eq 0 ]]; then
  owner=snipwise-pgtest
  if ! id -u "$owner" >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin "$owner"
  fi
  as_owner=(runuser -u "$owner" --)
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

case "$action" in
start)
  rm -rf "$dir"
  mkdir -p "$dir"
  if ((${#as_owner[@]})); then chown "$owner" "$dir"; fi
  "${as_owner[@]}" "$bindir/initdb" -D "$dir/data" -U snipwise --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; exit 1; }
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    if "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
        -o "-c listen_addresses=127.0.0.1 -c port=$port -k $dir -c max_connections=200 -c fsync=on" start >/dev/null; then
      break
    fi
    port=
  done
  if [[ -z "$port" ]]; then cat "$dir/server.log" >&2; exit 1; fi
  "$bindir/createdb" -h 127.0.0.1 -p "$port" -U snipwise snipwise
  echo "postgresql://snipwise@127.0.0.1:$port/snipwise" >"$dir/url"
  echo "PostgreSQL on 127.0.0.1:$port ($dir)"
  ;;
restart)
  # pg_ctl keeps the options the server was started with.
  "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -m fast -w -t 30 restart >/dev/null
  ;;
stop)
  if [[ -d "$dir/data" ]]; then
    "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: pg-cluster.sh start|restart|stop DIR" >&2
  exit 2
  ;;
esac
