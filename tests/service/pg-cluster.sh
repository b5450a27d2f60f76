#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests.
#   pg-cluster.sh start DIR   initdb into DIR, start a server on a free loopback port, create the
#                             database "snipwise" and write its connection URL to DIR/url
#   pg-cluster.sh restart DIR stop that server and start it again on the same port
#   pg-cluster.sh stop DIR    stop that server and remove DIR
#   pg-cluster.sh standby DIR PRIMARY_DIR
#                             a base backup of the cluster in PRIMARY_DIR (pg_basebackup -R) into
#                             DIR, started on a free port as its synchronous standby; its URL goes
#                             to DIR/url. The primary is told to wait for it only afterwards, in
#                             its own settings, so that the standby holds no such setting and, once
#                             promoted, waits for no standby it does not have.
#   pg-cluster.sh kill DIR    SIGKILL that server's postmaster; its backends end when they notice
#   pg-cluster.sh promote DIR promote that standby and wait until it takes writes
# PostgreSQL refuses to run as root, so under root (as in CI) the cluster belongs to an
# unprivileged system user made for it.
set -euo pipefail

usage="usage: pg-cluster.sh start|restart|stop|kill|promote DIR, or standby DIR PRIMARY_DIR"
action=${1:?$usage}
dir=${2:?$usage}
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

# Starts the server in DIR/data on a free loopback port; the port goes to $port.
start_on_free_port() {
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    if "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
        -o "-c listen_addresses=127.0.0.1 -c port=$port -k $dir -c max_connections=200 -c fsync=on" start >/dev/null; then
      break
    fi
    port=
  done
  if [[ -z "$port" ]]; then cat "$dir/server.log" >&2; exit 1; fi
}

# The postmaster's process id, or nothing when none runs.
postmaster_pid() {
  [[ -f "$dir/data/postmaster.pid" ]] || return 0
  local pid
  pid=$(head -n 1 "$dir/data/postmaster.pid")
  local state
  state=$(ps -o stat= -p "$pid" 2>/dev/null || true)
  if [[ -n "$state" && "$state" != Z* ]]; then echo "$pid"; fi # a killed one may linger unreaped
}

case "$action" in
start)
  rm -rf "$dir"
  mkdir -p "$dir"
  if ((${#as_owner[@]})); then chown "$owner" "$dir"; fi
  "${as_owner[@]}" "$bindir/initdb" -D "$dir/data" -U snipwise --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; exit 1; }
  start_on_free_port
  "$bindir/createdb" -h 127.0.0.1 -p "$port" -U snipwise snipwise
  echo "postgresql://snipwise@127.0.0.1:$port/snipwise" >"$dir/url"
  echo "PostgreSQL on 127.0.0.1:$port ($dir)"
  ;;
restart)
  # pg_ctl keeps the options the server was started with.
  "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -m fast -w -t 30 restart >/dev/null
  ;;
stop)
  # A killed postmaster's children end on their own; a stop that failed leaves none running.
  if [[ -n "$(postmaster_pid)" ]]; then
    "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null 2>&1 || true
    pid=$(postmaster_pid)
    if [[ -n "$pid" ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -rf "$dir"
  ;;
standby)
  primary=${3:?$usage}
  primary_port=$(sed -E 's|.*:([0-9]+)/.*|\1|' "$primary/url")
  rm -rf "$dir"
  mkdir -p "$dir"
  if ((${#as_owner[@]})); then chown "$owner" "$dir"; fi
  # -R writes primary_conninfo into the copy's postgresql.auto.conf and makes it a standby;
  # everything else in that file is the primary's, copied as it was.
  "${as_owner[@]}" "$bindir/pg_basebackup" -h 127.0.0.1 -p "$primary_port" -U snipwise \
    -D "$dir/data" -R -X stream -c fast --no-sync >"$dir/basebackup.log" 2>&1 \
    || { cat "$dir/basebackup.log" >&2; exit 1; }
  start_on_free_port
  primary_url=$(cat "$primary/url")
  psql "$primary_url" -qtA -v ON_ERROR_STOP=1 \
    -c "ALTER SYSTEM SET synchronous_standby_names = '*'" -c "SELECT pg_reload_conf()" >/dev/null
  for _ in $(seq 300); do
    state=$(psql "$primary_url" -qtA -c "SELECT sync_state FROM pg_stat_replication" 2>/dev/null || true)
    [[ "$state" == sync ]] && break
    sleep 0.05
  done
  if [[ "$state" != sync ]]; then
    echo "the standby did not become synchronous (state '$state')" >&2
    exit 1
  fi
  echo "postgresql://snipwise@127.0.0.1:$port/snipwise" >"$dir/url"
  echo "PostgreSQL standby on 127.0.0.1:$port ($dir)"
  ;;
kill)
  pid=$(postmaster_pid)
  [[ -n "$pid" ]] || { echo "no server runs in $dir" >&2; exit 1; }
  kill -KILL "$pid"
  ;;
promote)
  "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -w -t 30 promote >/dev/null
  ;;
*)
  echo "$usage" >&2
  exit 2
  ;;
esac
