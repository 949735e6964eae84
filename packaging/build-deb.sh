#!/usr/bin/env bash
# Builds the Debian package of the service into DIR and prints its path on
# the last line.
#
#   packaging/build-deb.sh DIR [VERSION-SUFFIX]
#
# A release build for /usr with Debian's hardening flags, without tests or
# benchmarks. VERSION-SUFFIX (for example +rebuild1) makes a package that
# upgrades one built without it.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: build-deb.sh DIR [VERSION-SUFFIX]}
suffix=${2:-}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# The flags a Debian package build would use, with every hardening feature.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $CPPFLAGS"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS CFLAGS LDFLAGS

cmake -S "$source_dir" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DCERTMGT_BUILD_TESTS=OFF -DCERTMGT_BUILD_BENCH=OFF \
  -DCERTMGT_VERSION_SUFFIX="$suffix" >/dev/null
cmake --build "$dir/build" -j "$(nproc)" >/dev/null
# CPack warns that the plug-in has no soname, which a plug-in needs not.
if ! (cd "$dir/build" && cpack -G DEB -B "$dir" >"$dir/cpack.log" 2>&1); then
  cat "$dir/cpack.log" >&2
  exit 1
fi
ls -t "$dir"/certmgt_*.deb | head -n 1
