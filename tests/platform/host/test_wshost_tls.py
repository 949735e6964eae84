"""HTTPS as a client meets it: which handshakes the host completes, how it
answers a renegotiation, and Strict-Transport-Security on every answer."""

import base64
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wshost_harness import Host  # noqa: E402

PROBE = os.environ.get("WSHOST_PROBE", "")
WSHOST_USER = os.environ.get("WSHOST_USER", "")

pytestmark = pytest.mark.skipif(not (os.environ.get("WSHOST") and PROBE and WSHOST_USER),
                                reason="WSHOST, WSHOST_PROBE and WSHOST_USER are set by ctest")

HSTS = "max-age=31536000"


def certificate(directory, key_type):
    """A certificate for 127.0.0.1 with an RSA or an EC key, made now."""
    cert = os.path.join(directory, key_type + ".pem")
    key = os.path.join(directory, key_type + ".key")
    key_options = (["rsa:2048"] if key_type == "rsa"
                   else ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"])
    subprocess.run(["openssl", "req", "-x509", "-newkey", *key_options, "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return cert, key


def s_client(port, *args, stdin=b""):
    done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, *args],
                          input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=30)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def negotiated(output):
    """The suite s_client reports, or None when the handshake failed."""
    for line in output.splitlines():
        if ", Cipher is " in line:
            suite = line.split(", Cipher is ", 1)[1].strip()
            return None if suite == "(NONE)" else suite
    raise AssertionError("s_client reported no handshake outcome:\n" + output)


@pytest.fixture(scope="module", params=["rsa", "ec"])
def tls_host(request, tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("tls-" + request.param))
    with Host(["/probe=%s:probe" % PROBE], tls=certificate(directory, request.param)) as h:
        yield request.param, h


def test_only_tls12_and_tls13_with_aead_and_ephemeral_keys(tls_host):
    key_type, host = tls_host
    auth = "RSA" if key_type == "rsa" else "ECDSA"
    # (what, s_client arguments, suite the host must choose, or None: refused)
    cases = [
        # @SECLEVEL=0, or the client itself would refuse the old protocols.
        ("TLS 1.0", ["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"], None),
        ("TLS 1.1", ["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], None),
        ("TLS 1.2, RSA key transport, CBC, SHA-1", ["-tls1_2", "-cipher", "AES256-SHA"], None),
        ("TLS 1.2, RSA key transport, AES-GCM", ["-tls1_2", "-cipher", "AES256-GCM-SHA384"],
         None),
        ("TLS 1.2, finite-field DHE, AES-GCM",
         ["-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"], None),
        ("TLS 1.2, ECDHE, CBC",
         ["-tls1_2", "-cipher", "ECDHE-%s-AES256-SHA:ECDHE-%s-AES128-SHA256" % (auth, auth)],
         None),
        ("TLS 1.2, ECDHE, AES-CCM", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-CCM"], None),
        ("TLS 1.2, ECDHE, AES-GCM", ["-tls1_2", "-cipher", "ECDHE-%s-AES128-GCM-SHA256" % auth],
         "ECDHE-%s-AES128-GCM-SHA256" % auth),
        ("TLS 1.2, ECDHE, ChaCha20-Poly1305",
         ["-tls1_2", "-cipher", "ECDHE-%s-CHACHA20-POLY1305" % auth],
         "ECDHE-%s-CHACHA20-POLY1305" % auth),
        # The client prefers AES-128; the host's order decides.
        ("TLS 1.2, the host's order",
         ["-tls1_2", "-cipher",
          "ECDHE-%s-AES128-GCM-SHA256:ECDHE-%s-AES256-GCM-SHA384" % (auth, auth)],
         "ECDHE-%s-AES256-GCM-SHA384" % auth),
        ("TLS 1.3, AES-GCM", ["-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"],
         "TLS_AES_128_GCM_SHA256"),
        ("TLS 1.3, ChaCha20-Poly1305", ["-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"],
         "TLS_CHACHA20_POLY1305_SHA256"),
        ("TLS 1.3, AES-CCM", ["-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"], None),
        # RFC 7507: a client that says it fell back from TLS 1.3 is stopped.
        ("TLS 1.2 with TLS_FALLBACK_SCSV", ["-tls1_2", "-fallback_scsv"], None),
    ]
    for what, args, suite in cases:
        code, output = s_client(host.port, *args)
        assert negotiated(output) == suite, what
        assert (code == 0) == (suite is not None), what
    # Each refusal was the host's: it still completes a handshake.
    assert negotiated(s_client(host.port)[1]) == "TLS_AES_256_GCM_SHA384"


def test_client_renegotiation_is_refused_with_an_alert(tls_host, tmp_path):
    _, host = tls_host
    out_path, err_path = tmp_path / "out", tmp_path / "err"
    with out_path.open("wb") as out, err_path.open("wb") as err:
        client = subprocess.Popen(["openssl", "s_client", "-tls1_2", "-connect",
                                   "127.0.0.1:%d" % host.port],
                                  stdin=subprocess.PIPE, stdout=out, stderr=err)
        # stdin stays open: s_client must end because the host refused, not
        # because its input ran out before the answer came.
        client.stdin.write(b"R\n")
        client.stdin.flush()
        try:
            client.wait(timeout=15)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
            pytest.fail("the host went along with the renegotiation")
        finally:
            client.stdin.close()
    out = out_path.read_text(errors="replace")
    err = err_path.read_text(errors="replace")
    assert negotiated(out) is not None
    assert "Secure Renegotiation IS supported" in out  # RFC 5746 indication kept
    assert "RENEGOTIATING" in err
    assert client.returncode == 1
    assert "no renegotiation" in err, err


def add_user(path, name, password):
    done = subprocess.run([WSHOST_USER, "--file", path, name],
                          input=(password + "\n").encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=30)
    assert done.returncode == 0, done.stderr


def test_every_https_answer_carries_strict_transport_security(tmp_path):
    web = tmp_path / "web"
    web.mkdir()
    (web / "index.html").write_text("<!doctype html><title>t</title>\n")
    credentials = str(tmp_path / "users")
    add_user(credentials, "alice", "tls suite password")
    token = base64.b64encode(b"alice:tls suite password").decode()
    auth = {"Authorization": "Basic " + token}
    mounts = ["/probe=%s:probe" % PROBE]
    args = ["--web-root", str(web), "--max-body", "1024", "--max-url-bytes", "512"]
    cases = [
        # (what, method, path, headers, body, status)
        ("static file", "GET", "/", auth, None, 200),
        ("missing static file", "GET", "/missing.txt", auth, None, 404),
        ("plug-in answer", "GET", "/probe/vars", auth, None, 200),
        ("plug-in status", "GET", "/probe/code?code=418", auth, None, 418),
        ("plug-in redirect", "GET", "/probe/redirect", auth, None, 302),
        ("plug-in failure", "GET", "/probe/throw", auth, None, 500),
        ("no credentials", "GET", "/probe/vars", {}, None, 401),
        ("cross-origin change", "POST", "/probe/body",
         dict(auth, **{"Origin": "https://attacker.example"}), b"x", 403),
        ("body too large", "POST", "/probe/body", auth, b"x" * 2048, 413),
        ("request target too long", "GET", "/probe/" + "a" * 600, auth, None, 414),
        ("malformed path", "GET", "/probe/caf%E9", auth, None, 400),
    ]
    with Host(mounts, args, credentials=credentials, tls=certificate(str(tmp_path), "ec")) as h:
        for what, method, path, headers, body, status in cases:
            response = h.request(method, path, body=body, headers=headers)
            assert response.status == status, what
            assert response.headers.get("Strict-Transport-Security") == HSTS, what
    # Never over plain HTTP (RFC 6797, 7.2): a client could not trust it.
    with Host(mounts, args, credentials=credentials) as h:
        response = h.get("/", headers=auth)
        assert response.status == 200
        assert "Strict-Transport-Security" not in response.headers
