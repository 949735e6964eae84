#!/bin/sh
# Regenerates the seed corpora of the store's readers with the openssl
# command: small EC and Ed25519 material in every form the readers accept,
# encrypted with one iteration so that replaying the seeds stays fast.
# The output is committed; run this only to refresh it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
certs=$here/corpus/certificate_reader
keys=$here/corpus/private_key_reader
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
o() { openssl "$@" 2>/dev/null; }
PASS=pw

o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key
o genpkey -algorithm ED25519 -out ed.key
o req -x509 -key ec.key -sha256 -days 30 -set_serial 4660 \
  -subj "/C=DE/ST=Hessen/L=K\303\266ln/O=A & B/OU=Roots/CN=EC Seed" -utf8 -out ec.pem
o req -x509 -key ed.key -days 30 -subj "/CN=Ed Seed" -out ed.pem
o x509 -in ec.pem -outform DER -out ec.der

mkdir -p "$certs" "$keys"
cp ec.pem "$certs/ec.pem"
cp ec.der "$certs/ec.der"
cat ec.pem ed.pem > "$certs/two.pem"
sed 's/$/\r/' ec.pem > "$certs/crlf.pem"
{ printf '\357\273\277'; echo "text before"; cat ec.pem; } > "$certs/bom_text.pem"
head -c 200 ec.der > "$certs/truncated.der"
head -n 4 ec.pem > "$certs/unterminated.pem"

# Key files: a password length byte, the password, then the file.
key() { { printf "\\$(printf '%03o' "$1")"; printf '%s' "$2"; cat "$3"; } > "$keys/$4"; }
o pkcs8 -topk8 -in ec.key -nocrypt -out ec.p8.pem
o pkcs8 -topk8 -in ec.key -nocrypt -outform DER -out ec.p8.der
o pkcs8 -topk8 -in ec.key -v2 aes-256-cbc -iter 1 -passout "pass:$PASS" -out ec.p8enc.pem
o pkcs8 -topk8 -in ec.key -v2 aes-256-cbc -iter 1 -passout "pass:$PASS" -outform DER -out ec.p8enc.der
o ec -in ec.key -aes128 -passout "pass:$PASS" -out ec.trad.pem
o ec -in ec.key -out ec.sec1.pem
o pkey -in ec.key -pubout -out ec.pub.pem
o pkcs12 -export -in ec.pem -inkey ec.key -passout "pass:$PASS" -iter 1 -maciter -out ec.p12 \
  || o pkcs12 -export -in ec.pem -inkey ec.key -passout "pass:$PASS" -iter 1 -out ec.p12
key 0 "" ec.p8.pem p8_plain.pem
key 0 "" ec.p8.der p8_plain.der
key 2 "$PASS" ec.p8enc.pem p8_encrypted.pem
key 2 "$PASS" ec.p8enc.der p8_encrypted.der
key 5 wrong ec.p8enc.pem p8_wrong_password.pem
key 2 "$PASS" ec.trad.pem traditional_encrypted.pem
key 0 "" ec.sec1.pem sec1.pem
key 0 "" ed.key ed25519.pem
key 0 "" ec.pub.pem public_only.pem
key 2 "$PASS" ec.p12 bundle.p12
key 0 "" ec.pem certificate_not_key.pem
