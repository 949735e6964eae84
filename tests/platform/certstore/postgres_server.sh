#!/bin/sh
# A private PostgreSQL server for the tests, stopped again by the same script:
#   postgres_server.sh start STATE-DIR   initdb into a new temporary directory,
#                                        start on a socket directory of its own
#                                        (no TCP), write STATE-DIR/conninfo
#   postgres_server.sh start-tcp STATE-DIR  the same, and on loopback TCP
#                                        with TLS: a private CA, a server
#                                        certificate for localhost only, and
#                                        STATE-DIR/tcp_conninfo, tls_ca,
#                                        tls_other_ca, and a client certificate
#                                        for the role zrtest_cert (tls_client,
#                                        its key's tls_key_passphrase)
#   postgres_server.sh tls-on|tls-off STATE-DIR  turn the TCP server's TLS
#                                        on or off, keeping its data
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
# A role that logs in over TLS with a client certificate, whose key is
# encrypted under this passphrase.
cert_role=zrtest_cert
key_passphrase=zrtest-key-passphrase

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
  listen="-c listen_addresses=''"
  if [ -f "$root/tcp_port" ]; then
    port=$(cat "$root/tcp_port")
    # Connections are logged with their encryption, which the TLS tests read.
    listen="-c listen_addresses=127.0.0.1 -c log_connections=on"
  fi
  as_server_user "$1/pg_ctl" -D "$root/data" -l "$root/server.log" -w -t 60 \
    -o "$listen -c unix_socket_directories='$root/socket' -p $port $speed -c max_connections=400 -c shared_buffers=32MB" \
    start > /dev/null
}

# A port the kernel has just found free on loopback; the socket's fixed port
# may be taken there by another run's server.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The CA, a second CA that signed nothing of this server's, and a server
# certificate naming localhost only (so 127.0.0.1 is a name it does not hold).
make_tls_material() {
  tls=$root/tls
  mkdir "$tls"
  for ca in ca other-ca; do
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj "/O=Store tests/CN=$ca" -keyout "$tls/$ca.key" -out "$tls/$ca.pem" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
      > /dev/null 2>&1
  done
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' > "$tls/server.ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$tls/server.key" -out "$tls/server.csr" > /dev/null 2>&1
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 2 -extfile "$tls/server.ext" -out "$tls/server.pem" > /dev/null 2>&1
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj "/CN=$cert_role" \
    -passout "pass:$key_passphrase" -keyout "$tls/client.key" -out "$tls/client.csr" > /dev/null 2>&1
  openssl x509 -req -in "$tls/client.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 2 -out "$tls/client.pem" > /dev/null 2>&1
  chmod 0600 "$tls/server.key" "$tls/client.key"
  if [ "$(id -u)" -eq 0 ]; then
    chown "$server_user" "$tls/server.key"
  fi
  chmod 0755 "$tls"
}

# Written as the server's own configuration, so a reload applies it.
write_tls_conf() {
  as_server_user sh -c "cat > '$root/data/tls.conf'" <<CONF
ssl = $1
ssl_cert_file = '$root/tls/server.pem'
ssl_key_file = '$root/tls/server.key'
ssl_ca_file = '$root/tls/ca.pem'
CONF
}

case $action in
start|start-tcp)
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
hostssl all $login_role 127.0.0.1/32 scram-sha-256
hostssl all $cert_role 127.0.0.1/32 cert
hostssl all all 127.0.0.1/32 trust
hostnossl all $login_role 127.0.0.1/32 scram-sha-256
hostnossl all all 127.0.0.1/32 trust
HBA
  if [ "$action" = start-tcp ]; then
    make_tls_material
    write_tls_conf on
    as_server_user sh -c "echo \"include_if_exists = 'tls.conf'\" >> '$root/data/postgresql.conf'"
    # Another process may take the port between its choice and the start.
    for attempt in 1 2 3; do
      free_port > "$root/tcp_port"
      if start_server "$bindir"; then
        break
      fi
      [ "$attempt" -lt 3 ] || { cat "$root/server.log" >&2; exit 1; }
    done
  else
    start_server "$bindir" || { cat "$root/server.log" >&2; exit 1; }
  fi
  "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$root/socket" -p $port -U $superuser -d postgres \
    -c "CREATE ROLE $login_role LOGIN PASSWORD '$login_password' CREATEDB" \
    -c "CREATE ROLE $cert_role LOGIN" > /dev/null
  echo "host=$root/socket port=$port user=$superuser" > "$state/conninfo"
  echo "host=$root/socket port=$port user=$login_role" > "$state/login_conninfo"
  echo "$login_password" > "$state/login_password"
  if [ "$action" = start-tcp ]; then
    echo "host=localhost hostaddr=127.0.0.1 port=$port" > "$state/tcp_conninfo"
    echo "$root/tls/ca.pem" > "$state/tls_ca"
    echo "$root/tls/other-ca.pem" > "$state/tls_other_ca"
    echo "$root/server.log" > "$state/server_log"
    echo "sslcert=$root/tls/client.pem sslkey=$root/tls/client.key" > "$state/tls_client"
    echo "$key_passphrase" > "$state/tls_key_passphrase"
  fi
  ;;
tls-on|tls-off)
  # Read on reload; every session started after the server took it sees it.
  want=${action#tls-}
  root=$(cat "$state/root")
  bindir=$(cat "$state/bindir")
  port=$(cat "$root/tcp_port")
  write_tls_conf "$want"
  as_server_user "$bindir/pg_ctl" -D "$root/data" reload > /dev/null
  for _ in $(seq 100); do
    now=$("$bindir/psql" -X -A -t -h "$root/socket" -p "$port" -U $superuser -d postgres -c "SHOW ssl")
    [ "$now" = "$want" ] && exit 0
    sleep 0.05
  done
  echo "the server did not take ssl=$want" >&2
  exit 1
  ;;
stop)
  [ -f "$state/root" ] || exit 0
  root=$(cat "$state/root")
  bindir=$(cat "$state/bindir")
  if [ -d "$root/data" ]; then
    as_server_user "$bindir/pg_ctl" -D "$root/data" -m fast -w -t 60 stop > /dev/null 2>&1 || true
  fi
  rm -rf "$root"
  rm -f "$state/root" "$state/conninfo" "$state/login_conninfo" "$state/tcp_conninfo"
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
  echo "usage: $0 start|start-tcp|tls-on|tls-off|stop|restart-stop|restart-start STATE-DIR" >&2
  exit 2
  ;;
esac
