#!/bin/sh
# The certificates of the details plug-in's fault sweep, made by the openssl
# command into the directory $1: a root whose names hold markup, a leaf it
# issued with alternative names and usages, a client certificate with its
# key (password "sweep") and the root as its chain, and a spare one that is added and removed.
set -eu
OPENSSL=${OPENSSL:-openssl}
cd "$1"
o() { "$OPENSSL" "$@" 2>/dev/null; }

locality=$(printf 'K\303\266ln')
o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out root.key
o req -x509 -key root.key -sha256 -days 365 -set_serial 4660 -utf8 \
  -subj "/C=DE/L=$locality/O=A & B <Trust>/CN=Sweep Root" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:1" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -out root.pem

o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key
o req -new -key leaf.key -subj "/O=A & B/CN=leaf.example.net" -out leaf.csr
printf '%s\n' "subjectAltName=DNS:leaf.example.net,IP:192.0.2.7,email:ops@example.net" \
  "extendedKeyUsage=serverAuth,clientAuth" "keyUsage=critical,digitalSignature" > leaf.ext
o x509 -req -in leaf.csr -CA root.pem -CAkey root.key -set_serial 7 -days 30 \
  -extfile leaf.ext -out leaf.pem

o genpkey -algorithm ED25519 -out client.key
o req -new -key client.key -subj "/CN=Sweep Client" -out client.csr
o x509 -req -in client.csr -CA root.pem -CAkey root.key -set_serial 8 -days 30 \
  -out client-only.pem
cat client-only.pem root.pem > client.pem
# The store wants a key with a password; one iteration keeps it quick.
o pkcs8 -topk8 -in client.key -v2 aes-256-cbc -iter 1 -passout pass:sweep -out client.p8

o req -x509 -newkey ED25519 -nodes -keyout spare.key -days 30 -subj "/CN=Spare" -out spare.pem
