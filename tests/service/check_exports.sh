#!/bin/sh
# The plug-in's dynamic symbol table: the five entry points are all it
# defines, the host's functions and classes stay undefined for the loading
# process to provide, and the libraries named after it are dependencies of
# its own.
# Usage: check_exports.sh LIBRARY NEEDED...
set -eu
lib=$1
shift
status=0

defined=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort | tr '\n' ' ')
expected="certmgtFinalize certmgtInit certmgtPause certmgtResume certmgtRun "
if [ "$defined" != "$expected" ]; then
  echo "defined dynamic symbols: $defined"
  echo "expected:                $expected"
  status=1
fi

undefined=$(nm -D --undefined-only "$lib" | awk '{print $NF}')
for symbol in \
  ReadRequestVariable_C_REST_ZR_KOBA_ ReadPostData_C_REST_ZR_KOBA_ \
  ReadFormData_C_REST_ZR_KOBA_ ReadUploadedFilesList_C_REST_ZR_KOBA_ \
  WriteOutput_C_REST_ZR_KOBA_ FlushOutput_ZR_KOBA_ \
  SetHTTPResponseMimeType_C_REST_ZR_KOBA_ \
  _ZN17UploadedFilesList8GetFirstEv _ZN17UploadedFilesList7ReleaseEv \
  _ZNK14RequestContext14GetHandlerNameEv GetCertificateRepo; do
  if ! printf '%s\n' "$undefined" | grep -qx "$symbol"; then
    echo "not left undefined: $symbol"
    status=1
  fi
done

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for library in "$@"; do
  if ! printf '%s\n' "$needed" | grep -qx "$library"; then
    echo "not needed: $library (needed: $(echo $needed))"
    status=1
  fi
done
exit $status
