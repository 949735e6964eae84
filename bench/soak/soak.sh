#!/usr/bin/env bash
# Soak of the whole service under wrk and curl loops for a bounded time.
#
#   bench/soak/soak.sh SECONDS [--curl-loops N] [--wrk-connections N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/build.sh"
exec /usr/bin/python3 "$here/soak.py" "$@"
