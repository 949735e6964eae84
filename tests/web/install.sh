#!/usr/bin/env bash
# Installs the browser test's npm packages, exactly as package-lock.json pins
# them, into DIR: a build directory, so the source tree never holds
# node_modules. Skips the work when DIR already holds this lock's packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=${1:?usage: install.sh DIR}

# Node from Debian comes without npm; some other Node builds bring their own,
# which Debian's npm package would conflict with.
if ! command -v npm >/dev/null 2>&1; then
  . "$here/../../scripts/deps.sh"
  certmgt_install_packages npm
fi

stamp=$dest/node_modules/.certmgt-package-lock.json
if [ -f "$stamp" ] && cmp -s "$here/package-lock.json" "$stamp"; then
  exit 0
fi
mkdir -p "$dest"
cp "$here/package.json" "$here/package-lock.json" "$dest/"
# A cache of its own: CI may run without a usable home directory.
(cd "$dest" && npm ci --cache "$dest/.npm-cache" --ignore-scripts --no-audit --no-fund --loglevel=error)
cp "$here/package-lock.json" "$stamp"
