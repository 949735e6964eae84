# Sourced by soak.sh and crash.sh: builds the release host, plug-in and store
# in build/rel-soak unless WSHOST and CERTMGT_PLUGIN name built files already.
if [ -z "${WSHOST:-}" ] || [ -z "${CERTMGT_PLUGIN:-}" ]; then
  soak_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  soak_build=$soak_root/build/rel-soak
  cmake -S "$soak_root" -B "$soak_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCERTMGT_BUILD_TESTS=OFF -DCERTMGT_BUILD_BENCH=OFF >/dev/null
  cmake --build "$soak_build" -j "$(nproc)" --target wshost certmgt zrcertstor >/dev/null
  export WSHOST=$soak_build/platform/host/wshost
  export CERTMGT_PLUGIN=$soak_build/service/libcertmgt.so
fi
