#!/usr/bin/env bash
# Crash test of the whole service: SIGKILLs the host at random moments during
# uploads and removals and checks the store after each restart.
#
#   bench/soak/crash.sh [--kills N] [--seed S] [--workers N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/build.sh"
exec /usr/bin/python3 "$here/crash.py" "$@"
