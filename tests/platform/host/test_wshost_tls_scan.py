"""The host's HTTPS judged by an independent scanner, testssl: the real host
with the plug-in, the store and the web page, as `./serve --tls` runs it,
with a certificate made for this run."""

import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wshost_harness import Host  # noqa: E402

TESTSSL = os.environ.get("TESTSSL", "")
PLUGIN = os.environ.get("CERTMGT_PLUGIN", "")
WEB_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "web")

pytestmark = pytest.mark.skipif(not (os.environ.get("WSHOST") and PLUGIN and TESTSSL),
                                reason="WSHOST, CERTMGT_PLUGIN and TESTSSL are set by ctest")

FAILING = {"MEDIUM", "HIGH", "CRITICAL"}

# Findings that follow from the certificate made for this test, not from the
# host: it is self-signed and names no CA, and 127.0.0.1 has no DNS name.
CERTIFICATE_EXCEPTIONS = {
    "cert_chain_of_trust": "self-signed: no CA vouches for it",
    "cert_revocation": "a self-signed certificate has no CRL or OCSP URI to name",
    "OCSP_stapling": "without an OCSP responder there is nothing to staple",
    "DNS_CAArecord": "an IP address has no DNS zone to hold a CAA record",
}

# The scan must have reached these; a run that silently skipped them proves
# nothing.
EXPECTED = {"SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3", "cipher_order",
            "secure_renego", "secure_client_renego", "fallback_SCSV", "HSTS_time",
            "LUCKY13", "BEAST"}

# Default checks without the two slow, informational ones: one handshake per
# cipher of OpenSSL's list (-e) and the simulated browsers (-c). Neither rates
# anything; the categories of -s, -f and -U rate what -e would list.
CHECKS = ["--protocols", "--std", "--fs", "--server-preference", "--server-defaults",
          "--headers", "--vulnerable"]


def test_scanner_finds_nothing_at_medium_or_above(tmp_path):
    cert, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
    # A year, as ./serve makes it: a shorter one is itself a finding.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "365", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    report = tmp_path / "testssl.json"
    with Host(["/certmgt=%s:certmgt" % PLUGIN], ["--web-root", WEB_ROOT],
              store=str(tmp_path / "store.db"), tls=(cert, key)) as host:
        done = subprocess.run(
            [TESTSSL, "--quiet", "--warnings", "off", "--color", "0", "--nodns", "min",
             "--connect-timeout", "10", "--openssl-timeout", "10",
             "--jsonfile", str(report), *CHECKS, host.url("/")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
    output = done.stdout.decode("utf-8", "replace")
    assert report.exists(), output
    findings = json.loads(report.read_text())
    ids = {f["id"] for f in findings}
    assert EXPECTED <= ids, ("checks missing from the scan", EXPECTED - ids, output)
    assert not [f for f in findings if f["severity"] == "FATAL"], output
    failing = [(f["id"], f["severity"], f["finding"]) for f in findings
               if f["severity"] in FAILING and f["id"] not in CERTIFICATE_EXCEPTIONS]
    assert failing == [], output
