#!/usr/bin/env bash
# Builds the Debian packages of the service into DIR and prints their paths
# on the last two lines: the store library libzrcertstor1, then certmgt.
#
#   packaging/build-deb.sh DIR [VERSION-SUFFIX]
#
# A release build for /usr with Debian's hardening flags, without tests or
# benchmarks. VERSION-SUFFIX (for example +rebuild1) makes packages that
# upgrade ones built without it. Each install component of the build is
# installed into the package of its name; dpkg-shlibdeps computes the
# dependencies, dpkg-gencontrol writes the control files from the generated
# debian/control and debian/changelog, and dpkg-deb packs them.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: build-deb.sh DIR [VERSION-SUFFIX]}
suffix=${2:-}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
packages=(libzrcertstor1 certmgt)
umask 022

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

# The packages' trees side by side, as dpkg-shlibdeps and dpkg-gencontrol
# expect them: debian/PACKAGE with its DEBIAN control folder.
generated=$dir/build/packaging/debian
stage=$dir/stage
rm -rf "$stage"
mkdir -p "$stage/debian"
cp "$generated/control" "$generated/changelog" "$stage/debian/"
cd "$stage"
for package in "${packages[@]}"; do
  DESTDIR=$stage/debian/$package cmake --install "$dir/build" --component "$package" >/dev/null
  install -d "debian/$package/DEBIAN"
  for file in "$generated/$package"/*; do
    if [ -x "$file" ]; then mode=0755; else mode=0644; fi
    install -m "$mode" "$file" "debian/$package/DEBIAN/"
  done
done

# A file installed outside both components would silently be in neither.
DESTDIR=$stage/all cmake --install "$dir/build" >/dev/null
listing() { (cd "$1" && find . ! -type d ! -path './DEBIAN/*' | sort); }
missing=$(comm -23 <(listing all) <(for p in "${packages[@]}"; do listing "debian/$p"; done | sort))
if [ -n "$missing" ]; then
  echo "build-deb.sh: installed but in no package:" >&2
  echo "$missing" >&2
  exit 1
fi
rm -rf "$stage/all"

elf_files() {
  find "$1" -type f ! -path '*/DEBIAN/*' | while read -r file; do
    if [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then echo "$file"; fi
  done
}
# Stripped as dh_strip does it: the debugging symbols and the compiler's notes
# go, the dynamic symbols stay.
for package in "${packages[@]}"; do
  elf_files "debian/$package" | while read -r file; do
    if [[ $file == *.so* ]]; then
      strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file"
    else
      strip --remove-section=.comment --remove-section=.note "$file"
    fi
  done
done
# The plug-ins find the library in the other package's tree, whose symbols
# file turns it into a dependency like that of any other program.
library_dir=$(dirname "$(find debian/libzrcertstor1 -name 'libzrcertstor.so.1' | head -n 1)")
for package in "${packages[@]}"; do
  mapfile -t binaries < <(elf_files "debian/$package")
  dpkg-shlibdeps --warnings=6 -T"debian/$package.substvars" -l"$library_dir" "${binaries[@]}"
  dpkg-gencontrol -p"$package" -T"debian/$package.substvars" -P"debian/$package"
  (cd "debian/$package" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z |
    xargs -0 md5sum) >"debian/$package/DEBIAN/md5sums"
  chmod 0644 "debian/$package/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "debian/$package" "$dir" >/dev/null
done
version=$(dpkg-parsechangelog -S Version)
architecture=$(dpkg-architecture -qDEB_HOST_ARCH)
for package in "${packages[@]}"; do
  echo "$dir/${package}_${version}_${architecture}.deb"
done
