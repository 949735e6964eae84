#!/usr/bin/env bash
# Installs the Debian packages that building, testing or serving needs.
# Sourced by ./test and ./serve; as a normal user it prints the apt-get line
# instead of running it.
set -euo pipefail

certmgt_packages=(
  build-essential cmake ninja-build pkg-config
  libexpat1-dev libmicrohttpd-dev libmimalloc-dev libssl-dev openssl libsqlite3-dev sqlite3 libcrypt-dev
  libsystemd-dev
  libpq-dev postgresql
  libgtest-dev libgmock-dev libbenchmark-dev
  libxml2-dev libpugixml-dev
  clang libclang-rt-14-dev
  python3 python3-pytest python3-prometheus-client curl nodejs chromium
  libgnutls28-dev testssl.sh
  lintian mandoc groff-base man-db systemd systemd-container debootstrap iproute2
  ca-certificates
)

certmgt_missing_packages() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      printf '%s\n' "$p"
    fi
  done
}

certmgt_install_packages() {
  local missing
  mapfile -t missing < <(certmgt_missing_packages "$@")
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Run:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
}
