#!/usr/bin/env bash
# Loads wshost with the certificate plug-in over loopback with wrk: the
# listing of stores of 10 and 1,000 certificates, removals and uploads, and in
# the same run nginx serving the byte-identical listing answers as static
# files with the same wrk settings. Reports requests per second, p50 and
# p99 latency, the host's peak memory, and the ratios to nginx.
#
#   bench/host/run.sh    (DURATION=5s REPEATS=3 CONNECTIONS=64 by default)
#
# BASELINE_WSHOST=/path/to/another/wshost adds the listing of 10 and the
# fixed answer written in pieces of FIXED_ANSWER_PIECE (4) bytes, as the
# certificate plug-in writes, against both host builds, alternating run by
# run, with the ratios of this build to that one.
#
# nginx-light and wrk are installed for this script only.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

. scripts/deps.sh
certmgt_install_packages "${certmgt_packages[@]}" wrk nginx-light time

duration=${DURATION:-5s}
repeats=${REPEATS:-3}
connections=${CONNECTIONS:-64}
cpus=$(nproc)
# The servers and wrk share the machine: half of it each, so wrk is not the
# limit (its CPU use is printed with every run).
server_threads=${SERVER_THREADS:-$(( cpus > 1 ? cpus / 2 : 1 ))}
wrk_threads=${WRK_THREADS:-$(( cpus - server_threads > 0 ? cpus - server_threads : 1 ))}
host_port=${HOST_PORT:-18480}
nginx_port=${NGINX_PORT:-18481}

build=$root/build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCERTMGT_BUILD_TESTS=OFF -DCERTMGT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$cpus" --target wshost wshost-user certmgt zrcertstor \
  zrcertstor-admin wshost_fixed_answer >/dev/null

. bench/host/common.sh
bench_scratch wshost-bench

bench_certificates

make_store() {  # count database
  local i
  for i in $(seq 1 "$1"); do
    ZRCERTSTOR_DATABASE=$2 "$build/platform/certstore/zrcertstor-admin" add \
      "$work/certs/$i.pem" >/dev/null
  done
}
make_store 10 "$work/store10.db"
make_store 1000 "$work/store1000.db"

start_host() {  # database [wshost options]
  local store=$1
  shift
  "${wshost:-$build/platform/host/wshost}" --listen 127.0.0.1 --port "$host_port" \
    --threads "$server_threads" --no-access-log --store "$store" \
    --mount "/certmgt=$build/service/libcertmgt.so:certmgt" \
    --mount "/fixed=$build/bench/host/libwshost_fixed_answer.so:fixed" \
    "${@:---no-auth}" >"$work/host.out" 2>&1 &
  host_pid=$!
  bench_await "http://127.0.0.1:$host_port/certmgt/certificateGetInfo" "$work/host.out" \
    -H "$auth_header"
}

stop_host() {
  kill -TERM "$host_pid"
  wait "$host_pid" || true
  host_pid=
}

peak_rss_kib() {
  awk '/^VmHWM:/ { print $2 }' "/proc/$host_pid/status"
}

# Runs wrk REPEATS times; prints the run with the median requests per second
# as "rps p50 p99 wrk-cpu%" (latencies in ms).
run_wrk() {  # url [lua script]
  local i
  for i in $(seq 1 "$repeats"); do
    run_wrk_once "$@"
  done | median_row
}

median_row() {
  sort -n | awk '{ rows[NR] = $0 } END { print rows[int((NR + 1) / 2)] }'
}

run_wrk_once() {  # url [lua script]
  local script=()
  [ $# -gt 1 ] && script=(-s "$2")
  local out
  out=$( { /usr/bin/time -f 'WRKCPU %P' wrk -t"$wrk_threads" -c"$connections" -d"$duration" \
    --latency -H "$auth_header" ${script[@]+"${script[@]}"} "$1"; } 2>&1)
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "wrk saw non-2xx answers for $1:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
      return v
    }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    /^WRKCPU/ { cpu = $2 }
    END { printf "%.0f %.3f %.3f %s\n", rps, p50, p99, cpu }' <<<"$out"
}

declare -A result
# wrk sends this header on every run; it means nothing to nginx or to a host
# without authentication.
auth_header="X-Bench: 1"
for n in 10 1000; do
  start_host "$work/store$n.db"
  curl -sf -o "$work/listing$n.xml" "http://127.0.0.1:$host_port/certmgt/certificateGetInfo"
  result[list$n]=$(run_wrk "http://127.0.0.1:$host_port/certmgt/certificateGetInfo")
  listing_rss=$(peak_rss_kib)
  stop_host
  # The same bytes from a plug-in that does no work: the host's own share.
  FIXED_ANSWER_FILE=$work/listing$n.xml start_host "$work/store$n.db"
  cmp -s <(curl -sf "http://127.0.0.1:$host_port/fixed/x") "$work/listing$n.xml"
  result[fixed$n]=$(run_wrk "http://127.0.0.1:$host_port/fixed/x")
  result[remove$n]=$(run_wrk "http://127.0.0.1:$host_port/" "$root/bench/host/remove.lua")
  result[upload$n]=$(UPLOAD_CERT=$work/upload.pem run_wrk "http://127.0.0.1:$host_port/" \
    "$root/bench/host/upload.lua")
  result[rss$n]=$(peak_rss_kib)
  [ "$listing_rss" -gt "${result[rss$n]}" ] && result[rss$n]=$listing_rss
  stop_host
done

if [ -n "${BASELINE_WSHOST:-}" ]; then
  # Alternating keeps the drift of a shared machine from favouring either.
  piece=${FIXED_ANSWER_PIECE:-4}
  for i in $(seq 1 "$repeats"); do
    for which in baseline current; do
      wshost=
      [ "$which" = baseline ] && wshost=$BASELINE_WSHOST
      start_host "$work/store10.db"
      run_wrk_once "http://127.0.0.1:$host_port/certmgt/certificateGetInfo" \
        >>"$work/$which-list10"
      stop_host
      FIXED_ANSWER_FILE=$work/listing10.xml FIXED_ANSWER_PIECE=$piece start_host "$work/store10.db"
      cmp -s <(curl -sf "http://127.0.0.1:$host_port/fixed/x") "$work/listing10.xml"
      run_wrk_once "http://127.0.0.1:$host_port/fixed/x" >>"$work/$which-pieces10"
      stop_host
    done
  done
  wshost=
  for which in baseline current; do
    result[$which-list10]=$(median_row <"$work/$which-list10")
    result[$which-pieces10]=$(median_row <"$work/$which-pieces10")
  done
fi

# The listing of 10 behind authentication (the gate remembers a verified
# Authorization value, so this is the steady state of a logged-in client).
printf '%s\n' "bench-password-1" | "$build/platform/host/auth/wshost-user" \
  --file "$work/credentials" bench >/dev/null 2>&1
auth_header="Authorization: Basic $(printf '%s' 'bench:bench-password-1' | base64)"
start_host "$work/store10.db" --credentials "$work/credentials"
result[auth10]=$(run_wrk "http://127.0.0.1:$host_port/certmgt/certificateGetInfo")
stop_host
auth_header="X-Bench: 1"

bench_start_nginx "$work/listing10.xml" "$work/listing1000.xml"
for n in 10 1000; do
  if ! cmp -s <(curl -sf "http://127.0.0.1:$nginx_port/listing$n.xml") "$work/listing$n.xml"; then
    echo "nginx does not answer the same bytes for listing$n.xml" >&2
    exit 1
  fi
  result[nginx$n]=$(run_wrk "http://127.0.0.1:$nginx_port/listing$n.xml")
done
kill -QUIT "$nginx_pid"
wait "$nginx_pid" || true
nginx_pid=

echo
echo "wshost bench: $cpus CPUs, server threads/workers $server_threads, wrk -t$wrk_threads" \
  "-c$connections -d$duration, median of $repeats runs"
printf '%-34s %10s %9s %9s %8s %10s\n' "what" "req/s" "p50 ms" "p99 ms" "wrk cpu" "host peak"
row() {  # label key rss-key
  read -r rps p50 p99 cpu <<<"${result[$2]}"
  local rss=""
  [ -n "${3:-}" ] && rss="$(( result[$3] / 1024 )) MiB"
  printf '%-34s %10s %9s %9s %8s %10s\n' "$1" "$rps" "$p50" "$p99" "$cpu" "$rss"
}
for n in 10 1000; do
  row "wshost listing, $n certificates" "list$n" "rss$n"
  row "wshost fixed answer, same bytes" "fixed$n"
  row "nginx static copy, $n" "nginx$n"
  row "wshost removal (unknown ids), $n" "remove$n"
  row "wshost upload (duplicate), $n" "upload$n"
done
row "wshost listing, 10, authenticated" "auth10"
if [ -n "${BASELINE_WSHOST:-}" ]; then
  row "baseline wshost listing, 10" "baseline-list10"
  row "this wshost listing, 10" "current-list10"
  row "baseline answer in pieces, 10" "baseline-pieces10"
  row "this host answer in pieces, 10" "current-pieces10"
fi
echo
ratio() {  # label key key
  read -r a _ <<<"${result[$2]}"
  read -r b _ <<<"${result[$3]}"
  awk -v a="$a" -v b="$b" -v label="$1" 'BEGIN { printf "%-44s %.2f\n", label, a / b }'
}
for n in 10 1000; do
  ratio "listing of $n: wshost / nginx" "list$n" "nginx$n"
  ratio "same bytes, fixed answer: wshost / nginx" "fixed$n" "nginx$n"
done
ratio "listing of 10: authenticated / open" "auth10" "list10"
if [ -n "${BASELINE_WSHOST:-}" ]; then
  ratio "listing of 10: this host / baseline" "current-list10" "baseline-list10"
  ratio "answer in pieces: this host / baseline" "current-pieces10" "baseline-pieces10"
fi
