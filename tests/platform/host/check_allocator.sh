#!/bin/sh
# Whose malloc and free the host process runs on: the C library's own calls
# must bind to the allocator the build chose (libc itself for glibc), or the
# plug-in and the store it loads would not allocate through it either.
# Usage: check_allocator.sh WSHOST LIBRARY-NAME
set -eu
wshost=$1
expected=$2
bindings=$(LD_DEBUG=bindings "$wshost" --version 2>&1 >/dev/null |
  grep "binding file [^ ]*/libc\.so\.6 .*normal symbol \`\(malloc\|free\)'" || true)
if [ -z "$bindings" ]; then
  echo "no binding of malloc or free from libc.so.6 was reported"
  exit 1
fi
if echo "$bindings" | grep -v "to [^ ]*/$expected " >/dev/null; then
  echo "malloc or free of libc.so.6 bind elsewhere than $expected:"
  echo "$bindings"
  exit 1
fi
