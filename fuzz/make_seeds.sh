#!/bin/sh
# Regenerates seed corpora with the openssl command: those of the store's
# readers (small EC and Ed25519 material in every form the readers accept,
# encrypted with one iteration so that replaying the seeds stays fast), and
# the details plug-in's requests around a certificate of that material.
# The output is committed; run this only to refresh it, naming the corpora
# to write (certificate_reader private_key_reader certinfo_request; all when
# none is named).
set -eu
targets=${*:-certificate_reader private_key_reader certinfo_request}
want() { case " $targets " in *" $1 "*) return 0 ;; esac; return 1; }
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

if want certificate_reader; then
mkdir -p "$certs"
cp ec.pem "$certs/ec.pem"
cp ec.der "$certs/ec.der"
cat ec.pem ed.pem > "$certs/two.pem"
sed 's/$/\r/' ec.pem > "$certs/crlf.pem"
{ printf '\357\273\277'; echo "text before"; cat ec.pem; } > "$certs/bom_text.pem"
head -c 200 ec.der > "$certs/truncated.der"
head -n 4 ec.pem > "$certs/unterminated.pem"
fi

if want private_key_reader; then
mkdir -p "$keys"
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
fi

if want certinfo_request; then
# Requests of the details plug-in (fuzz/certinfo_request.cpp): four flag
# bytes as octal escapes, then the segments, each ended by a zero byte: the
# handler name (flags0 & 7 >= 4), the certID text (flags3 bits 4-5 = 3),
# since, body, REMOTE_ADDR, the PEM, per certificate (flags3 & 3 of them)
# its common name, organisation and alternative name, then three "who".
requests=$here/corpus/certinfo_request
mkdir -p "$requests"
pem=$(cat ec.pem)
seed() {
  name=$1 flags=$2
  shift 2
  { printf "$flags"; for segment in "$@"; do printf '%s\000' "$segment"; done; } > "$requests/$name"
}
# The store of every seed: two certificates, then the changes' "who".
two() {
  name=$1 flags=$2
  shift 2
  seed "$name" "$flags" "$@" "$pem" 'Root & <CA>' 'A & B "Trust"' ca.example.net \
    "$(printf 'Zo\303\253 \350\257\201\344\271\246')" '' '' admin root ops
}
# The fixed parts before the PEM: since, body, address.
two all_details '\000\000\004\002' '' '' ''
two all_details_partial '\000\000\204\002' '' '' ''
two all_details_raises '\000\000\001\002' '' '' ''
two all_details_no_repository '\200\000\004\002' '' '' ''
two details '\011\000\004\002' '' '' ''
two details_unknown_id '\011\000\004\042' '' '' ''
two details_malformed_id '\011\000\004\062' '{not-a-guid}' '' '' ''
two details_store_fails '\011\000\024\002' '' '' ''
two pem '\012\000\004\022' '' '' ''
two pem_raises '\012\000\012\002' '' '' ''
two pem_upper_case_name '\014\000\004\002' CERTIFICATEGETPEM '' '' ''
two history '\003\000\004\002' '' '' ''
two history_since_day '\023\000\004\002' 2026-06-30 '' ''
two history_since_instant '\023\000\004\002' 2026-12-24T03:10:00Z '' ''
two history_since_malformed '\023\000\004\002' yesterday '' ''
two history_since_unread '\023\002\004\002' 2026-06-30 '' ''
two history_no_repository '\003\100\004\002' '' '' ''
two unknown_handler '\044\000\004\002' certificateGetDetailsX '' '<details certID="x"/>' ''
two bad_address '\100\000\004\002' '' '' 'not-an-address'
two write_fails '\000\010\004\002' '' '' ''
fi
