"""wshost's bounds, slow clients, HTTPS and its start-up refusals, over real
sockets on loopback. The probe plug-in answers at /probe, the real plug-in
and store at /certmgt, so a refused request can be shown to leave the store
as it was."""

import http.client
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wshost_harness import WSHOST, Host, Response, multipart  # noqa: E402

PROBE = os.environ.get("WSHOST_PROBE", "")
PLUGIN = os.environ.get("CERTMGT_PLUGIN", "")

pytestmark = pytest.mark.skipif(not (WSHOST and PROBE and PLUGIN),
                                reason="WSHOST, WSHOST_PROBE and CERTMGT_PLUGIN are set by ctest")

MOUNTS = ["/probe=%s:probe" % PROBE, "/certmgt=%s:certmgt" % PLUGIN]
UPLOAD = "/certmgt/certificateUploadCertificate"
REFUSALS = {
    413: b"413 Content Too Large\n",
    414: b"414 URI Too Long\n",
    431: b"431 Request Header Fields Too Large\n",
}
LIMITS = ["--max-body", "8192", "--max-upload-bytes", "3000", "--max-upload-files", "2",
          "--max-header-bytes", "1024", "--max-url-bytes", "256", "--max-connections", "4"]


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    directory = tmp_path_factory.mktemp("tls")
    cert, key = str(directory / "cert.pem"), str(directory / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return cert, key


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    store = str(tmp_path_factory.mktemp("store") / "store.db")
    with Host(MOUNTS, LIMITS, store=store) as h:
        yield h


def store_size(host):
    root = ET.fromstring(host.get("/certmgt/certificateGetInfo").body)
    return len(root.findall("certificate"))


def raw_exchange(host, data, timeout=10):
    """Sends bytes as they are and reads until the host closes."""
    with socket.create_connection(("127.0.0.1", host.port), timeout=timeout) as sock:
        sock.sendall(data)
        received = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return received
            received += chunk


def chunked_post(host, path, pieces, content_type="text/xml"):
    connection = host.connection()
    try:
        connection.request("POST", path, body=iter(pieces), headers={"Content-Type": content_type},
                           encode_chunked=True)
        response = connection.getresponse()
        return Response(response.status, dict(response.getheaders()), response.read())
    finally:
        connection.close()


def test_each_limit_answers_its_status_and_leaves_the_store_alone(host, certificate):
    pem = open(certificate[0], "rb").read()
    request = '<u certfile="c"/>'

    def upload(files):
        return host.post_form(UPLOAD, [("request", request)], files)
    cases = [
        # (what, send, status)
        ("files at the size limit", lambda: upload([("f", "c", pem), ("g", "x", b"x" * (3000 - len(pem)))]), 200),
        ("files one byte over", lambda: upload([("f", "c", pem), ("g", "x", b"x" * (3001 - len(pem)))]), 413),
        ("one file too many", lambda: upload([("f", "c", pem), ("g", "x", b""), ("h", "y", b"")]), 413),
        ("body over its limit", lambda: host.post(UPLOAD, b"x" * 8193, "text/xml"), 413),
        ("chunked body at its limit", lambda: chunked_post(host, "/probe/x", [b"x" * 4096] * 2), 200),
        ("chunked body over its limit", lambda: chunked_post(host, UPLOAD, [b"x" * 4096] * 2 + [b"x"]), 413),
        ("chunked upload over its limit", lambda: chunked_post(
            host, UPLOAD, [multipart([("request", request)], [("f", "c", b"x" * 9000)])[0]],
            multipart([])[1]), 413),
        ("target at its limit", lambda: host.get("/probe/x?" + "a" * (256 - len("/probe/x?"))), 200),
        ("target one byte longer", lambda: host.get("/probe/x?" + "a" * (257 - len("/probe/x?"))), 414),
        # Longer than a connection's memory: libmicrohttpd answers this one
        # itself, before the host sees the request, with a page of its own.
        ("far longer target", lambda: host.get("/probe/x?" + "a" * 100000), 414),
        ("headers over their limit", lambda: host.get("/probe/x", headers={"X-Big": "a" * 1024}), 431),
        # Each line costs room in the connection's memory beyond its bytes.
        ("a hundred header lines within their limit",
         lambda: host.get("/probe/x", headers={"X-%d" % i: "v" for i in range(100)}), 200),
    ]
    for what, send, status in cases:
        # Every refusal is a whole answer the client reads: a reset or an
        # empty reply here is the fault this table exists for.
        response = send()
        assert response.status == status, (what, response.body)
        if status != 200 and what != "far longer target":
            assert response.body == REFUSALS[status], what
            assert response.headers["Content-Type"] == "text/plain; charset=utf-8", what
        if status == 413:
            # The body's end was not waited for by the client's own framing
            # alone, so the connection is not reused.
            assert response.headers.get("Connection") == "close", what
        assert host.upload_files() == [], what
    # Only the upload at the limit (two files, one of them unrelated) reached the
    # plug-in, which refused it for the unrelated file.
    assert store_size(host) == 0


def test_connections_beyond_the_limit_get_503(host):
    idle = [socket.create_connection(("127.0.0.1", host.port)) for _ in range(4)]
    try:
        # The idle connections count once the host has accepted them all.
        deadline = time.monotonic() + 10
        refused = host.get("/probe/x")
        while refused.status == 200 and time.monotonic() < deadline:
            time.sleep(0.05)
            refused = host.get("/probe/x")
        assert refused.status == 503 and refused.body == b"503 Service Unavailable\n"
    finally:
        for sock in idle:
            sock.close()
    deadline = time.monotonic() + 10
    while host.get("/probe/x").status != 200:
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_slow_clients_are_closed_while_others_are_served(tmp_path):
    with Host(MOUNTS, ["--request-timeout", "2"], store=str(tmp_path / "s.db")) as h:
        head = b"GET /probe/x HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % h.port + b"a" * 30
        body, content_type = multipart([("request", "<u/>")], [("f", "c", b"z" * 20000)])
        stalled_upload = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: %s\r\n"
                          "Content-Length: %d\r\n\r\n" % (UPLOAD, h.port, content_type, len(body))
                          ).encode() + body[:10000]
        closed_after = []

        def slow_header():
            start = time.monotonic()
            with socket.create_connection(("127.0.0.1", h.port), timeout=10) as sock:
                try:
                    for byte in head:
                        sock.sendall(bytes([byte]))
                        time.sleep(0.5)
                    closed_after.append(None)  # never closed
                except OSError:
                    closed_after.append(time.monotonic() - start)

        def stalled():
            start = time.monotonic()
            with socket.create_connection(("127.0.0.1", h.port), timeout=10) as sock:
                sock.sendall(stalled_upload)
                assert sock.recv(100) == b""
                closed_after.append(time.monotonic() - start)

        threads = [threading.Thread(target=slow_header) for _ in range(3)]
        threads.append(threading.Thread(target=stalled))
        for t in threads:
            t.start()
        time.sleep(0.5)
        for _ in range(5):
            assert h.get("/probe/x", timeout=5).status == 200
        # Time the plug-in takes once the request is in is not the client's.
        assert h.get("/probe/slow?ms=2500", timeout=10).status == 200
        for t in threads:
            t.join()
        assert len(closed_after) == 4
        assert all(seconds is not None and 1.5 < seconds < 6 for seconds in closed_after), \
            closed_after
        # The stalled upload's file goes when libmicrohttpd reports the
        # request ended, a moment after the socket was shut down.
        deadline = time.monotonic() + 10
        while h.upload_files() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert h.upload_files() == []


def test_https_only_when_given_a_certificate(tmp_path, certificate):
    with Host(MOUNTS, store=str(tmp_path / "s.db"), tls=certificate) as h:
        assert h.url("/").startswith("https://")
        assert h.get("/probe/x").status == 200
        with pytest.raises((http.client.HTTPException, OSError)):
            plain = http.client.HTTPConnection("127.0.0.1", h.port, timeout=5)
            plain.request("GET", "/probe/x")
            plain.getresponse()
        untrusted = http.client.HTTPSConnection("127.0.0.1", h.port, timeout=5,
                                                context=ssl.create_default_context())
        with pytest.raises(ssl.SSLError):
            untrusted.request("GET", "/probe/x")


def test_start_up_refusals(tmp_path, certificate):
    credentials = tmp_path / "users"
    credentials.write_text("")
    cases = [
        # (arguments, what the refusal names)
        (["--credentials", str(credentials), "--listen", "192.0.2.1"], "TLS"),
        (["--no-auth", "--listen", "0.0.0.0", "--tls-cert", certificate[0], "--tls-key",
          certificate[1]], "auth"),
        ([], "--credentials"),
        (["--no-auth", "--tls-cert", certificate[0]], "--tls-key"),
        (["--no-auth", "--tls-cert", certificate[0], "--tls-key", certificate[0]], "TLS"),
        (["--no-auth", "--web-root", str(tmp_path / "missing")], "web-root"),
        (["--no-auth", "--max-upload-files"], "needs a value"),
    ]
    for arguments, reason in cases:
        result = subprocess.run([WSHOST, "--port", "0", "--mount", MOUNTS[0], *arguments],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        assert result.returncode != 0, arguments
        assert b"listening" not in result.stdout, arguments
        assert reason.lower().encode() in result.stderr.lower(), (arguments, result.stderr)


def test_the_upload_limit_is_reached_before_the_body_limit_by_default(tmp_path):
    """With the default limits the body may hold the uploads' limit (8 MiB)
    and a form beside it, so the upload limit is the one an upload meets.
    The host listens on "localhost", which names 127.0.0.1."""
    limit = 8 * 1024 * 1024
    with Host(MOUNTS, ["--listen", "localhost"], store=str(tmp_path / "s.db")) as h:
        fields = [("request", "x" * 2000)]
        half = limit // 2
        at_limit = h.post_form("/probe/files", fields,
                               [("f", "a", b"a" * half), ("g", "b", b"b" * (limit - half))])
        assert at_limit.status == 200, at_limit.body
        over = h.post_form("/probe/files", fields,
                           [("f", "a", b"a" * half), ("g", "b", b"b" * (limit - half + 1))])
        assert (over.status, over.body) == (413, b"413 Content Too Large\n")
        assert h.upload_files() == []


def test_a_client_waiting_to_continue_is_refused_before_it_sends(host):
    """One that asks for "100 Continue" has sent no body yet; it gets the
    413 at once instead of an invitation to send what would be dropped."""
    with socket.create_connection(("127.0.0.1", host.port), timeout=10) as sock:
        sock.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: text/xml\r\n"
                      "Content-Length: 8193\r\nExpect: 100-continue\r\n\r\n"
                      % (UPLOAD, host.port)).encode())
        answer = b""
        while b"\r\n\r\n" not in answer or not answer.endswith(b"413 Content Too Large\n"):
            chunk = sock.recv(65536)
            assert chunk, answer
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 413 ")
    assert b"100 Continue" not in answer
