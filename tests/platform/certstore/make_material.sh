#!/bin/sh
# Generates the certificate and key files the store's tests read, into the
# directory given as $1. Everything comes from the openssl command, so the
# tests compare the store with what OpenSSL itself makes of the same files.
set -eu
OPENSSL=${OPENSSL:-openssl}
cd "$1"
PASS='correct horse'
o() { "$OPENSSL" "$@" 2>/dev/null; }

o genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key
o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key
o genpkey -algorithm ED25519 -out ed.key

o req -x509 -key rsa.key -sha256 -days 365 -set_serial 4660 \
  -subj "/C=DE/ST=Hessen/L=Frankfurt/O=Example Trust/OU=Roots/CN=RSA Test Root" -out rsa.pem
o req -x509 -key ec.key -sha384 -days 30 -set_serial 1 -subj "/CN=EC Test/O=Example" -out ec.pem
o req -x509 -key ed.key -days 30 -subj "/CN=Ed25519 Test" -out ed.pem

# Version 1 (no extensions) with a 20-byte serial whose first bit is set.
o req -new -key ec.key -subj "/CN=Version One/OU=first/OU=second" -out v1.csr
o x509 -req -in v1.csr -signkey ec.key -days 10 \
  -set_serial 0x80112233445566778899AABBCCDDEEFF00112233 -out v1.pem
o req -x509 -key ec.key -days 10 -subj "/CN=Long Serial" \
  -set_serial 0x0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20 -out longserial.pem

o req -x509 -key ec.key -days 10 -utf8 \
  -subj "/C=DE/ST=Baden-Württemberg/L=Köln/O=Bücher & Söhne/OU=Einkauf/CN=Zoë 证书 Ünïcødé" -out utf8.pem
# The same kind of name as BMPString: the "default" mask picks it for
# characters outside Latin-1.
printf '[req]\ndistinguished_name=dn\nstring_mask=default\n[dn]\n' > bmp.cnf
o req -x509 -config bmp.cnf -key ec.key -days 10 -utf8 -subj "/CN=证书 BMP/O=Ünïcødé" -out bmp.pem

# Expired: only `openssl ca` lets the dates be chosen.
mkdir -p ca
: > ca/index.txt
printf '[ca]\ndefault_ca=c\n[c]\ndatabase=ca/index.txt\nnew_certs_dir=ca\nserial=ca/serial\n' > ca.cnf
printf 'default_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n' >> ca.cnf
echo 1000 > ca/serial
o req -new -key ec.key -subj "/CN=Expired" -out expired.csr
o ca -batch -config ca.cnf -selfsign -keyfile ec.key -in expired.csr \
  -startdate 20200101000000Z -enddate 20210101000000Z -notext -out expired.pem

o x509 -in rsa.pem -outform DER -out rsa.der
o x509 -in ed.pem -outform DER -out ed.der

# Tolerated PEM layouts of the RSA certificate.
sed 's/$/\r/' rsa.pem > crlf.pem
printf '\357\273\277' > bom.pem && cat rsa.pem >> bom.pem
awk 'NR == 3 || NR == 7 { print "" } { print }' rsa.pem > blanklines.pem
{ echo "Bag Attributes: the RSA root"; cat ec.key; echo; cat rsa.pem; o pkey -in ec.key -pubout; } > surrounded.pem

# A chain: a leaf signed by a CA, the leaf first.
o req -x509 -key rsa.key -days 30 -subj "/CN=Chain CA" -out chainca.pem
o req -new -key ec.key -subj "/CN=Chain Leaf" -out leaf.csr
o x509 -req -in leaf.csr -CA chainca.pem -CAkey rsa.key -set_serial 77 -days 30 -out leaf.pem
cat leaf.pem chainca.pem > chain.pem

# Keys in every accepted form.
o pkcs8 -topk8 -in ec.key -v2 aes-256-cbc -passout "pass:$PASS" -out ec.p8enc.pem
o pkcs8 -topk8 -in ec.key -nocrypt -outform DER -out ec.p8.der
o pkcs8 -topk8 -in ed.key -v2 aes-128-cbc -passout "pass:$PASS" -outform DER -out ed.p8enc.der
o pkey -in rsa.key -traditional -aes256 -passout "pass:$PASS" -out rsa.trad.pem
o ec -in ec.key -aes128 -passout "pass:$PASS" -out ec.trad.pem
o pkcs12 -export -in ec.pem -inkey ec.key -passout "pass:$PASS" -out ec.p12
o pkcs12 -export -legacy -in ec.pem -inkey ec.key -passout "pass:$PASS" -out ec.legacy.p12
# Key derivations at the store's iteration bound and one past it.
o pkcs12 -export -in ec.pem -inkey ec.key -passout "pass:$PASS" -nomac -certpbe NONE \
  -iter 1000000 -out ec.bound.p12
o pkcs12 -export -in ec.pem -inkey ec.key -passout "pass:$PASS" -nomac -certpbe NONE \
  -iter 1000001 -out ec.costly.p12
o pkey -in ec.key -pubout -out ec.pub.pem

# Files that are not what they claim.
head -c 3000 /dev/urandom > garbage.bin
head -c 400 rsa.der > truncated.der
head -n 8 rsa.pem > truncated.pem
{ cat rsa.der; head -c 16 /dev/urandom; } > trailing.der
: > empty.pem
head -c 1048577 /dev/zero > oversized.pem
# A certificate padded with text outside its block to exactly the size bound.
{ cat rsa.pem; head -c $((1048576 - $(wc -c < rsa.pem))) /dev/zero | tr '\0' ' '; } > atbound.pem
cat rsa.pem ec.pem > two.pem

# Names holding a NUL byte and a control character: the NUL cannot pass the
# command line, so a placeholder is patched in the DER afterwards (the
# signature then fails, which the store does not check).
o req -x509 -key ec.key -days 10 -utf8 -subj "/CN=nulQbyte/O=ctl$(printf '\001')char" -outform DER -out ctl.der
perl -0777 -pe 's/nulQbyte/nul\x00byte/g' ctl.der > nul.der
