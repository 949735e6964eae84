#!/usr/bin/env bash
# Compares whole service builds side by side: for each round, each build in
# turn serves the listing of 10 and of 1,000 certificates, removals and
# uploads to wrk over loopback, so the drift of a shared machine reaches every
# build alike. nginx serves the byte-identical listings in the same run for
# the ratios. Prints the median of the rounds per build: requests per second,
# p50 and p99 latency, the host's processor time per request (user and
# system; on a busy machine it tells builds apart where the rates only show
# how much of the machine each got) and its peak resident memory.
#
#   bench/host/compare.sh LABEL=BUILD_DIR[,NAME=VALUE...] ...
#
# The first build's admin tool fills the stores, so name the oldest build first.
# BUILD_DIR is a release build tree (platform/host/wshost, service/
# libcertmgt.so, platform/certstore/zrcertstor-admin); NAME=VALUE pairs go into
# that host's environment only (LD_PRELOAD=..., GLIBC_TUNABLES=...).
# DURATION=5s ROUNDS=3 CONNECTIONS=64 by default; SERVER_THREADS and
# WRK_THREADS split the machine as bench/host/run.sh does.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
[ $# -gt 0 ] || { sed -n '2,/^set -e/p' "$0" | sed '$d'; exit 2; }

. scripts/deps.sh
certmgt_install_packages wrk nginx-light

duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-64}
cpus=$(nproc)
server_threads=${SERVER_THREADS:-$(( cpus > 1 ? cpus / 2 : 1 ))}
wrk_threads=${WRK_THREADS:-$(( cpus - server_threads > 0 ? cpus - server_threads : 1 ))}
port=${HOST_PORT:-18490}
nginx_port=${NGINX_PORT:-18491}

labels=()
declare -A build_of env_of
for spec in "$@"; do
  label=${spec%%=*}
  rest=${spec#*=}
  build_of[$label]=${rest%%,*}
  env_of[$label]=
  [ "$rest" != "${rest#*,}" ] && env_of[$label]=${rest#*,}
  [ -x "${build_of[$label]}/platform/host/wshost" ] || { echo "no wshost in ${build_of[$label]}" >&2; exit 2; }
  labels+=("$label")
done
admin=${build_of[${labels[0]}]}/platform/certstore/zrcertstor-admin

. bench/host/common.sh
bench_scratch wshost-compare

bench_certificates
add() {  # database files...
  local db=$1 file
  shift
  for file in "$@"; do
    ZRCERTSTOR_DATABASE=$db "$admin" add "$file" >/dev/null
  done
}
add "$work/store10.db" $(seq -f "$work/certs/%g.pem" 1 10)
add "$work/store1000.db" $(seq -f "$work/certs/%g.pem" 1 1000)
# Uploads of a certificate the store holds already leave it as it is.
add "$work/storeup.db" $(seq -f "$work/certs/%g.pem" 1 10) "$work/upload.pem"

# Each build gets copies of its own: a newer store upgrades a database's
# schema, which an older one then refuses.
for label in "${labels[@]}"; do
  for store in store10 store1000 storeup; do
    cp "$work/$store.db" "$work/$label.$store.db"
  done
done

start_host() {  # label store
  local build=${build_of[$1]} assignments=()
  [ -n "${env_of[$1]}" ] && IFS=, read -r -a assignments <<<"${env_of[$1]}"
  env ${assignments[@]+"${assignments[@]}"} "$build/platform/host/wshost" --listen 127.0.0.1 \
    --port "$port" --threads "$server_threads" --no-access-log --store "$work/$1.$2.db" --no-auth \
    --mount "/certmgt=$build/service/libcertmgt.so:certmgt" >"$work/host.out" 2>&1 &
  host_pid=$!
  bench_await "http://127.0.0.1:$port/certmgt/certificateGetInfo" "$work/host.out"
}

stop_host() {  # prints the host's peak resident memory in KiB
  awk '/^VmHWM:/ { print $2 }' "/proc/$host_pid/status"
  kill -TERM "$host_pid"
  wait "$host_pid" || true
  host_pid=
}

host_ticks() {
  if [ -n "$host_pid" ]; then
    awk '{ print $14 + $15 }' "/proc/$host_pid/stat"
  else
    echo 0
  fi
}

wrk_once() {  # url [lua script]: "rps p50 p99 cpu" (ms; host processor µs per request)
  local script=()
  [ $# -gt 1 ] && script=(-s "$2")
  local out before after
  before=$(host_ticks)
  out=$(wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency \
    ${script[@]+"${script[@]}"} "$1" 2>&1)
  after=$(host_ticks)
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "wrk saw non-2xx answers for $1:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
      return v
    }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    / requests in / { requests = $1 }
    END { printf "%.0f %.3f %.3f %.1f\n", rps, p50, p99, requests ? ticks / hz * 1e6 / requests : 0 }' <<<"$out"
}

base=http://127.0.0.1:$port
for round in $(seq 1 "$rounds"); do
  for label in "${labels[@]}"; do
    start_host "$label" store10
    curl -sf -o "$work/$label.listing10.xml" "$base/certmgt/certificateGetInfo"
    wrk_once "$base/certmgt/certificateGetInfo" >>"$work/$label.list10"
    wrk_once "$base/" "$root/bench/host/remove.lua" >>"$work/$label.remove"
    stop_host >>"$work/$label.rss10"
    start_host "$label" storeup
    UPLOAD_CERT=$work/upload.pem wrk_once "$base/" "$root/bench/host/upload.lua" >>"$work/$label.upload"
    stop_host >>"$work/$label.rssup"
    start_host "$label" store1000
    curl -sf -o "$work/$label.listing1000.xml" "$base/certmgt/certificateGetInfo"
    wrk_once "$base/certmgt/certificateGetInfo" >>"$work/$label.list1000"
    stop_host >>"$work/$label.rss1000"
  done
  echo "round $round of $rounds done" >&2
done

# Every build must have answered the same bytes.
for n in 10 1000; do
  for label in "${labels[@]}"; do
    cmp -s "$work/${labels[0]}.listing$n.xml" "$work/$label.listing$n.xml" ||
      { echo "$label answers another listing of $n than ${labels[0]}" >&2; exit 1; }
  done
done

bench_start_nginx "$work/${labels[0]}.listing10.xml" "$work/${labels[0]}.listing1000.xml"
for n in 10 1000; do
  for round in $(seq 1 "$rounds"); do
    wrk_once "http://127.0.0.1:$nginx_port/listing$n.xml" >>"$work/nginx.list$n"
  done
done
kill -QUIT "$nginx_pid"
wait "$nginx_pid" || true
nginx_pid=

median() {  # file: the row with the median first column
  sort -n "$1" | awk '{ rows[NR] = $0 } END { print rows[int((NR + 1) / 2)] }'
}

echo
echo "compare: $cpus CPUs (shared), host threads/nginx workers $server_threads, wrk -t$wrk_threads" \
  "-c$connections -d$duration, median of $rounds alternating rounds"
printf '%-14s %-10s %10s %9s %9s %11s %10s %8s\n' build what req/s "p50 ms" "p99 ms" "cpu µs/req" "peak RSS" "/nginx"
read -r nginx10 _ <<<"$(median "$work/nginx.list10")"
read -r nginx1000 _ <<<"$(median "$work/nginx.list1000")"
for label in "${labels[@]}"; do
  for what in list10 list1000 remove upload; do
    read -r rps p50 p99 _ <<<"$(median "$work/$label.$what")"
    cpu=$(sort -n -k4 "$work/$label.$what" | awk '{ rows[NR] = $4 } END { print rows[int((NR + 1) / 2)] }')
    case $what in
      list10) rss=rss10 versus=$nginx10 ;;
      list1000) rss=rss1000 versus=$nginx1000 ;;
      remove) rss=rss10 versus= ;;
      upload) rss=rssup versus= ;;
    esac
    peak=$(sort -n "$work/$label.$rss" | awk '{ rows[NR] = $1 } END { print rows[int((NR + 1) / 2)] }')
    ratio=
    [ -n "$versus" ] && ratio=$(awk -v a="$rps" -v b="$versus" 'BEGIN { printf "%.3f", a / b }')
    printf '%-14s %-10s %10s %9s %9s %11s %6s MiB %8s\n' "$label" "$what" "$rps" "$p50" "$p99" \
      "$cpu" "$(awk -v kib="$peak" 'BEGIN { printf "%.1f", kib / 1024 }')" "$ratio"
  done
done
for n in 10 1000; do
  read -r rps p50 p99 _ <<<"$(median "$work/nginx.list$n")"
  printf '%-14s %-10s %10s %9s %9s\n' nginx "list$n" "$rps" "$p50" "$p99"
done
