#!/usr/bin/env bash
# Runs the in-process benchmarks of several builds round by round, so that a
# shared machine's drift falls on all of them alike, and prints the median
# CPU time of each benchmark per build and its ratio to the first build, and
# the same for the fastest round: other load on the machine only ever adds
# time, so on a busy machine the minimum is the steadier figure.
#
#   bench/plugin/compare.sh [-r ROUNDS] [-f FILTER] [-b BENCH] BUILD_DIR...
#
# BENCH is the executable under BUILD_DIR/bench/plugin/ (plugin_host_bench by
# default); FILTER is a --benchmark_filter expression. A build dir may carry a
# preloaded allocator as DIR:LIB (e.g. build/release:/usr/lib/.../libmimalloc.so.2).
set -euo pipefail
rounds=5
filter='.'
bench=plugin_host_bench
while getopts 'r:f:b:' option; do
  case $option in
    r) rounds=$OPTARG ;;
    f) filter=$OPTARG ;;
    b) bench=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { echo "usage: $0 [-r ROUNDS] [-f FILTER] [-b BENCH] BUILD_DIR..." >&2; exit 2; }

out=$(mktemp -d /tmp/plugin-compare-XXXXXX)
trap 'rm -rf "$out"' EXIT
for round in $(seq 1 "$rounds"); do
  index=0
  for build in "$@"; do
    dir=${build%%:*}
    preload=
    [ "$dir" != "$build" ] && preload=${build#*:}
    LD_PRELOAD=$preload "$dir/bench/plugin/$bench" --benchmark_filter="$filter" \
      --benchmark_format=json >"$out/$index.$round.json" 2>/dev/null
    index=$((index + 1))
  done
done

python3 - "$out" "$rounds" "$@" <<'PY'
import json, statistics, sys
out, rounds, builds = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
times = []
for index in range(len(builds)):
    per = {}
    for round in range(1, rounds + 1):
        with open(f"{out}/{index}.{round}.json") as f:
            for b in json.load(f)["benchmarks"]:
                per.setdefault(b["name"], []).append(b["cpu_time"])
    times.append(per)
names = list(times[0])
for label, pick in (("median", statistics.median), ("minimum", min)):
    print(f"{label} of {rounds} rounds, CPU time in the benchmark's unit")
    print("benchmark".ljust(34) + "".join(f"build {i}".rjust(12) for i in range(len(builds))) + "   ratios to build 0")
    for name in names:
        row = [pick(t[name]) if name in t else None for t in times]
        cells = "".join((f"{v:.1f}" if v is not None else "-").rjust(12) for v in row)
        ratios = " ".join(f"{v / row[0]:.2f}" if v and row[0] else "-" for v in row[1:])
        print(name.ljust(34) + cells + "   " + ratios)
for i, build in enumerate(builds):
    print(f"build {i}: {build}")
PY
