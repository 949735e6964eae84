# Sourced by run.sh and compare.sh: their scratch folder, the certificates
# their stores are filled with, and nginx serving the listings' bytes.
# Expects $cpus, $server_threads and $nginx_port to be set.

# $work, removed at exit together with the host and nginx still running.
bench_scratch() {  # name
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  host_pid=
  nginx_pid=
  trap bench_cleanup EXIT
}

bench_cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}

# Waits up to 5 s for URL to answer; otherwise shows LOG and ends the run.
bench_await() {  # url log [curl options]
  local url=$1 log=$2 tries=0
  shift 2
  until curl -sf -o /dev/null "$@" "$url"; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { cat "$log"; exit 1; }
    sleep 0.05
  done
}

# 1,000 distinct certificates in $work/certs/N.pem, and $work/upload.pem.
bench_certificates() {
  mkdir -p "$work/certs"
  seq 1 1000 | xargs -P "$cpus" -I{} openssl req -x509 -newkey ec \
    -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null -out "$work/certs/{}.pem" \
    -days 30 -subj "/C=DE/O=Bench Org/OU=Unit {}/CN=bench-{}.example" 2>/dev/null
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null \
    -out "$work/upload.pem" -days 30 -subj "/CN=bench-upload.example" 2>/dev/null
}

# nginx with as many workers as the host has threads, answering the two
# listings' bytes as listing10.xml and listing1000.xml with the same content
# type; returns once it answers, with $nginx_pid set.
bench_start_nginx() {  # listing-of-10 listing-of-1000
  mkdir -p "$work/nginx/html" "$work/nginx/logs"
  cp "$1" "$work/nginx/html/listing10.xml"
  cp "$2" "$work/nginx/html/listing1000.xml"
  # nginx's workers drop root; they must be able to read the copies.
  chmod 755 "$work" "$work/nginx" "$work/nginx/html"
  chmod 644 "$work/nginx/html/"*
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $server_threads;
daemon off;
error_log $work/nginx/logs/error.log;
pid $work/nginx/logs/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  types { text/xml xml; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  bench_await "http://127.0.0.1:$nginx_port/listing10.xml" "$work/nginx/logs/error.log"
}
