#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (in build/fuzz) and runs each of them for a given
# time, all in parallel. New crash reproducers land in fuzz/regressions/<target>/
# and are then replayed by every ordinary test build. Prints per target the
# executions per second and libFuzzer's coverage figures.
#
#   scripts/fuzz.sh [-t SECONDS] [-j PARALLEL] [-b BUILD_DIR] [-k] [-n] [-x FLAG]... [TARGET...]
#
# Defaults: 60 seconds per target, every target, all at once. -k restarts a
# target after a finding until its time is used up, for long runs while a
# known finding is still open; the figures then add up over the restarts.
# -n runs the targets as last built, without building; -x passes a flag to
# libFuzzer (e.g. -x -detect_leaks=0).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=60
parallel=0
build=build/fuzz
keep_going=0
build_first=1
extra=()
while getopts "t:j:b:knx:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    b) build=$OPTARG ;;
    k) keep_going=1 ;;
    n) build_first=0 ;;
    x) extra+=("$OPTARG") ;;
    *) sed -n '2,15p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

all_targets=(xml_reader ip_address guid integer request certinfo_request certificate_reader private_key_reader text_sanitizer host_http)
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=("${all_targets[@]}")
fi
if [ "$parallel" -eq 0 ]; then
  parallel=${#targets[@]}
fi

if [ "$build_first" -eq 1 ]; then
  sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCERTMGT_LIBFUZZER=ON -DCERTMGT_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
fi

declare -A max_len=([certificate_reader]=16384 [private_key_reader]=16384 [request]=8192
                    [certinfo_request]=8192 [host_http]=8192)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
  local target=$1
  local work=$build/work/$target
  local regressions=$root/fuzz/regressions/$target
  mkdir -p "$work" "$regressions"
  cp -n "$root/fuzz/corpus/$target"/* "$work"/ 2>/dev/null || true
  # Slow but legitimate inputs (key derivations up to the store's cost bound)
  # must not count as hangs.
  local args=(-timeout=30 -print_final_stats=1
              -max_len="${max_len[$target]:-4096}" -artifact_prefix="$regressions/"
              ${extra[@]+"${extra[@]}"})
  if [ -f "$root/fuzz/dict/$target.dict" ]; then
    args+=(-dict="$root/fuzz/dict/$target.dict")
  fi
  local log=$build/$target.log
  : >"$log"
  local started=$SECONDS
  while :; do
    local left=$((seconds - (SECONDS - started)))
    "$build/fuzz/fuzz_$target" "${args[@]}" -max_total_time="$left" "$work" >>"$log" 2>&1 || true
    if [ "$keep_going" -eq 0 ] || [ $((seconds - (SECONDS - started))) -le 1 ]; then
      break
    fi
  done
  echo "elapsed: $((SECONDS - started))" >>"$log"
}

stamp=$build/run-started
touch "$stamp"
running=0
for target in "${targets[@]}"; do
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-20s %12s %10s %8s %8s %8s  %s\n' target execs exec/s cov ft new-files first-finding
for target in "${targets[@]}"; do
  log=$build/$target.log
  # Summed over the restarts of -k; coverage as of the last status line.
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' |
          awk '{ s += $1 } END { print s + 0 }')
  elapsed=$(grep -oE '^elapsed: [0-9]+' "$log" | grep -oE '[0-9]+$')
  rate=$((execs / (elapsed > 0 ? elapsed : 1)))
  cov=$(grep -oE 'cov: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || echo '?')
  ft=$(grep -oE 'ft: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || echo '?')
  found=$(find "$root/fuzz/regressions/$target" -type f -newer "$stamp" | wc -l)
  first=$(grep -m1 -E '==[0-9]+==ERROR|runtime error|invariant broken' "$log" | cut -c1-120 || true)
  if [ "$found" -ne 0 ] || [ -n "$first" ]; then
    status=1
  fi
  printf '%-20s %12s %10s %8s %8s %8s  %s\n' "$target" "$execs" "$rate" "$cov" "$ft" "$found" "${first:-none}"
done
exit $status
