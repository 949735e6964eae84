#!/bin/sh
# A private PostgreSQL server for the tests, stopped again by the same script:
#   postgres_server.sh start STATE-DIR   initdb into a new temporary directory,
#                                        start on a socket directory of its own
#                                        (no TCP), write STATE-DIR/conninfo
#   postgres_server.sh stop STATE-DIR    stop it and remove its directory
# As root the server runs as the postgres user (or nobody): PostgreSQL
# refuses to run as root. Exits 77 when PostgreSQL's server programs are not
# installed, so ctest reports the tests as skipped rather than passed.
set -eu

action=${1:?start or stop}
state=${2:?state directory}
port=54329
superuser=zrtest
# A role that must log in with a password, for the tests of libpq's own
# ways of providing one.
login_role=zrtest_login
login_password=zrtest-login-secret

find_bindir() {
  if [ -n "${PG_BINDIR:-}" ]; then
    echo "$PG_BINDIR"
    return
  fi
  ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k5 -n -r | while read -r dir; do
    if [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ]; then
      echo "$dir"
      break
    fi
  done
}

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$server_user" -- "$@"
  else
    "$@"
  fi
}

mkdir -p "$state"
state=$(cd "$state" && pwd)
# The server's user may not reach the caller's directory.
cd /

server_user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  server_user=nobody
  if id postgres >/dev/null 2>&1; then
    server_user=postgres
  fi
fi

# Durability is not under test; the server's speed is what every test pays.
# PG_DURABLE=1 keeps PostgreSQL's defaults, for benchmarks that compare
# commits with SQLite's.
start_server() {
  speed="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  if [ "${PG_DURABLE:-0}" = 1 ]; then
    speed=""
  fi
  as_server_user "$1/pg_ctl" -D "$root/data" -l "$root/server.log" -w -t 60 \
    -o "-c listen_addresses='' -c unix_socket_directories='$root/socket' -p $port $speed -c max_connections=400 -c shared_buffers=32MB" \
    start > /dev/null
}

case $action in
start)
  bindir=$(find_bindir)
  mkdir -p "$state"
  if [ -z "$bindir" ]; then
    echo "PostgreSQL's server programs (initdb, pg_ctl) are not installed: install the postgresql package" \
      > "$state/unavailable"
    cat "$state/unavailable" >&2
    exit 77
  fi
  rm -f "$state/unavailable" "$state/conninfo"
  # Under /tmp, not the build tree or root's own TMPDIR: the server's user
  # must reach it.
  tmp=${TMPDIR:-/tmp}
  if [ "$(id -u)" -eq 0 ]; then
    tmp=/tmp
  fi
  root=$(mktemp -d "$tmp/certstore-pg-XXXXXX")
  echo "$root" > "$state/root"
  echo "$bindir" > "$state/bindir"
  mkdir "$root/socket"
  chmod 0755 "$root"
  if [ "$(id -u)" -eq 0 ]; then
    chown "$server_user" "$root" "$root/socket"
  fi
  as_server_user "$bindir/initdb" -D "$root/data" -U "$superuser" -A trust -E UTF8 --no-locale \
    --no-sync > "$root/initdb.log" 2>&1 || { cat "$root/initdb.log" >&2; exit 1; }
  as_server_user sh -c "cat > '$root/data/pg_hba.conf'" <<HBA
local all $login_role scram-sha-256
local all all trust
HBA
  start_server "$bindir" || { cat "$root/server.log" >&2; exit 1; }
  "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$root/socket" -p $port -U $superuser -d postgres \
    -c "CREATE ROLE $login_role LOGIN PASSWORD '$login_password' CREATEDB" > /dev/null
  echo "host=$root/socket port=$port user=$superuser" > "$state/conninfo"
  echo "host=$root/socket port=$port user=$login_role" > "$state/login_conninfo"
  echo "$login_password" > "$state/login_password"
  ;;
stop)
  [ -f "$state/root" ] || exit 0
  root=$(cat "$state/root")
  bindir=$(cat "$state/bindir")
  if [ -d "$root/data" ]; then
    as_server_user "$bindir/pg_ctl" -D "$root/data" -m fast -w -t 60 stop > /dev/null 2>&1 || true
  fi
  rm -rf "$root"
  rm -f "$state/root" "$state/conninfo" "$state/login_conninfo"
  ;;
restart-stop)
  # The server stopped but kept, for tests of a database that goes away.
  root=$(cat "$state/root")
  as_server_user "$(cat "$state/bindir")/pg_ctl" -D "$root/data" -m fast -w -t 60 stop > /dev/null
  ;;
restart-start)
  root=$(cat "$state/root")
  start_server "$(cat "$state/bindir")"
  ;;
*)
  echo "usage: $0 start|stop|restart-stop|restart-start STATE-DIR" >&2
  exit 2
  ;;
esac
