"""wshost driven over HTTP with the probe plug-in, which calls every host
function and reports what it got."""

import http.client
import os
import re
import signal
import socket
import stat
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wshost_harness import Host, raw_answers  # noqa: E402

PROBE = os.environ.get("WSHOST_PROBE", "")

pytestmark = pytest.mark.skipif(not (os.environ.get("WSHOST") and PROBE),
                                reason="WSHOST and WSHOST_PROBE are set by ctest")


@pytest.fixture(scope="module")
def host():
    with Host(["/probe=%s:probe" % PROBE], ["--max-body", "65536"]) as h:
        yield h


def files_of(response):
    return [line[len("file="):].split("|") for line in response.text().split("\n")
            if line.startswith("file=")]


def test_routing(host):
    cases = [
        ("/nowhere", 404, None),
        ("/probe", 404, None),
        ("/probex/vars", 404, None),
        ("/probe/", 200, ""),  # routed with an empty handler name
        ("/probe/na%C3%AFve", 200, "na\u00efve"),
        ("/probe/a%2Fb", 200, "a/b"),
        ("/probe/a+b", 200, "a+b"),
        ("/probe/caf%E9", 400, None),
        ("/probe/x%00y", 400, None),
    ]
    for path, status, handler in cases:
        response = host.get(path)
        assert response.status == status, path
        if handler is not None:
            assert response.fields()["handler"] == handler, path


def test_request_variables(host):
    response = host.post("/probe/vars?x=1&y=%41", b"abc", "text/plain",
                         headers={"X-Custom-Thing": "v1"})
    assert response.status == 200
    text = response.fields()["all.data"]
    variables = dict(line.split("=", 1) for line in text.split("\n") if line)
    assert variables["REMOTE_ADDR"] == "127.0.0.1"
    assert variables["REQUEST_METHOD"] == "POST"
    assert variables["REQUEST_URI"] == "/probe/vars?x=1&y=%41"
    assert variables["QUERY_STRING"] == "x=1&y=%41"
    assert variables["SCRIPT_NAME"] == "/probe"
    assert variables["PATH_INFO"] == "/vars"
    assert variables["CONTENT_TYPE"] == "text/plain"
    assert variables["CONTENT_LENGTH"] == "3"
    assert variables["HTTP_X_CUSTOM_THING"] == "v1"
    assert "HTTP_CONTENT_TYPE" not in variables
    assert int(response.fields()["all.size"]) == len(text.encode()) + 1


def test_one_variable_reads(host):
    cases = [
        # (query, read result, delivered, data)
        ("name=REQUEST_METHOD", "0", "4", "GET"),
        ("name=REQUEST_METHOD&capacity=3", "67201", "3", "GE"),
        ("name=REQUEST_METHOD&capacity=1", "67201", "1", ""),
        ("name=CONTENT_TYPE", None, None, None),
    ]
    for query, result, delivered, data in cases:
        fields = host.get("/probe/var?" + query).fields()
        if result is None:
            assert fields["var.query"] == "-67303", query
            assert fields["var.size"] == "0", query
            continue
        assert fields["var.query"] == "0", query
        assert fields["var.size"] == "4", query
        assert (fields["var.read"], fields["var.delivered"], fields["var.data"]) == \
            (result, delivered, data), query


def test_body(host):
    payload = b"<a>\x00\xff</a>"
    fields = host.post("/probe/body", payload, "application/octet-stream").fields()
    assert fields["body.size"] == str(len(payload) + 1)
    assert fields["body.read"] == "0"
    assert fields["body.data"].encode("utf-8", "surrogateescape") == payload
    for method, body in (("POST", b""), ("GET", None)):
        absent = host.request(method, "/probe/body", body=body).fields()
        assert (absent["body.query"], absent["body.size"]) == ("-67303", "0"), method


def test_form_fields_from_every_source(host):
    urlencoded = host.post("/probe/form?field=request&extra=q",
                           b"request=%3Cx+a%3D%221%22%2F%3E&request=second",
                           "application/x-www-form-urlencoded").fields()
    assert urlencoded["form.data"] == '<x a="1"/>'
    assert urlencoded["allform.data"] == \
        "request=%3Cx+a%3D%221%22%2F%3E&request=second&field=request&extra=q"

    multipart = host.post_form("/probe/form?field=request",
                               [("request", "<upload certfile=\"c\"/>")],
                               [("certfile", "c.pem", b"not a form field")]).fields()
    assert multipart["form.data"] == '<upload certfile="c"/>'
    assert "not a form field" not in multipart["allform.data"]

    missing = host.get("/probe/form?field=nothing").fields()
    assert (missing["form.query"], missing["form.size"]) == ("-67303", "0")


def test_uploaded_files_are_private_and_removed(host):
    response = host.post_form("/probe/files", [("request", "<upload/>")],
                              [("certfile", "../../etc/passwd", b"A" * 1000),
                               ("keyfile", "cl\u00e9.key", b""),
                               ("other", "x", bytes(range(256)) * 40)])
    assert response.status == 200
    fields = response.fields()
    assert fields["count"] == "3"
    entries = files_of(response)
    assert [(e[1], e[2], e[3]) for e in entries] == [
        ("../../etc/passwd", "certfile", "1000"), ("cl\u00e9.key", "keyfile", "0"),
        ("x", "other", "10240")]
    for path, _, _, _, mode, directory_mode in entries:
        assert os.path.basename(path).startswith("upload-")
        assert os.path.dirname(path).startswith(host.upload_parent)
        assert (mode, directory_mode) == ("600", "700")
        assert not os.path.exists(path)
    assert host.upload_files() == []


def test_uploaded_files_removed_after_failures(host):
    raised = host.post_form("/probe/files?fail=yes", [], [("certfile", "c.pem", b"x" * 100)])
    assert raised.status == 500  # the probe raises before it writes anything
    assert host.upload_files() == []

    too_large = host.post_form("/probe/files", [], [("certfile", "c.pem", b"x" * 70000)])
    assert too_large.status == 413
    assert host.upload_files() == []

    # The client goes away in the middle of its upload.
    body, content_type = __import__("wshost_harness").multipart(
        [], [("certfile", "c.pem", b"y" * 50000)])
    sock = socket.create_connection(("127.0.0.1", host.port))
    sock.sendall(("POST /probe/files HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: %s\r\n"
                  "Content-Length: %d\r\n\r\n" % (host.port, content_type, len(body))).encode()
                 + body[:30000])
    time.sleep(0.3)
    sock.close()
    deadline = time.monotonic() + 10
    while host.upload_files() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert host.upload_files() == []

    broken = host.post("/probe/files", b"--nothing here", "multipart/form-data")
    assert broken.status == 400


def test_response_settings(host):
    nothing = host.get("/probe/nothing")
    assert nothing.status == 500 and b"wrote no response" in nothing.body
    raised = host.get("/probe/throw")
    assert raised.status == 500

    redirect = host.get("/probe/redirect")
    assert redirect.status == 302
    assert redirect.headers["Location"] == "/elsewhere"
    assert redirect.fields()["bad"] == "-67302"
    assert host.get("/probe/redirect?body=no").status == 302

    code = host.get("/probe/code?code=418")
    assert code.status == 418 and code.fields()["set"] == "0"
    assert host.get("/probe/code?code=204&body=no").status == 204
    refused = host.get("/probe/code?code=99")
    assert refused.status == 200 and refused.fields()["set"] == "-67302"

    header = host.get("/probe/header")
    fields = header.fields()
    assert (fields["set"], fields["again"], fields["crlf"], fields["badname"],
            fields["framing"], fields["type"]) == ("0", "0", "-67302", "-67302", "-67302", "0")
    assert header.headers["X-Probe"] == "yes, twice" or header.headers["X-Probe"] in ("yes",
                                                                                      "twice")
    assert "X-Injected" not in header.headers and "X-Evil" not in header.headers
    assert header.headers["Content-Type"] == "application/x-probe"

    mime = host.get("/probe/mime?type=text/xml")
    assert mime.headers["Content-Type"] == "text/xml"
    flush = host.get("/probe/flush")
    assert flush.text().startswith("first\nhandler=flush\nflush=0\n")

    stale = host.get("/probe/stale").fields()
    assert (stale["other"], stale["zero"]) == ("-67301", "-67301")

    # Whatever the plug-in answers, no cache keeps it and no browser reads it
    # as another type.
    for answer in (mime, header, code, redirect):
        assert answer.headers["X-Content-Type-Options"] == "nosniff"
        assert answer.headers["Cache-Control"] == "no-store"


def test_body_limit(host):
    announced = host.post("/probe/body", b"x" * 65537, "text/plain")
    assert announced.status == 413
    assert host.post("/probe/body", b"x" * 65536, "text/plain").status == 200

    def chunks():
        for _ in range(20):
            yield b"z" * 4096
    connection = http.client.HTTPConnection("127.0.0.1", host.port, timeout=30)
    try:
        # The host reads a body that is merely too large to its end, so the
        # client, still sending, gets the answer rather than a reset.
        connection.request("POST", "/probe/body", body=chunks(),
                           headers={"Content-Type": "text/plain"}, encode_chunked=True)
        refused = connection.getresponse()
        assert (refused.status, refused.read()) == (413, b"413 Content Too Large\n")
        assert refused.getheader("Connection") == "close"
    finally:
        connection.close()


def test_keep_alive_reuses_the_connection(host):
    connection = http.client.HTTPConnection("127.0.0.1", host.port, timeout=30)
    try:
        ports = set()
        for _ in range(3):
            connection.request("GET", "/probe/var?name=REMOTE_PORT")
            response = connection.getresponse()
            assert response.status == 200
            assert response.getheader("Connection", "").lower() != "close"
            ports.add(response.read())
        assert len(ports) == 1
    finally:
        connection.close()


def test_access_log_has_no_query_or_body(host):
    host.post("/probe/body?password=hunter2", b"secret-body", "text/plain")
    host.log_when("POST /probe/body 200 ")
    # Earlier tests' refused requests may complete (and log) later still.
    lines = [l for l in host.log().splitlines() if l.startswith("POST /probe/body 200 ")]
    assert lines
    method, path, status, size, ms = lines[-1].split(" ")
    assert (method, path, status) == ("POST", "/probe/body", "200")
    assert int(size) > 0 and ms.endswith("ms")
    assert "hunter2" not in host.log() and "secret-body" not in host.log()


def test_graceful_stop_finishes_requests_in_flight(tmp_path):
    marker = tmp_path / "finalized"
    h = Host(["/probe=%s:probe" % PROBE], env={"PROBE_FINALIZE_MARKER": str(marker)})
    with h:
        results = []

        def slow():
            results.append(h.get("/probe/slow?ms=1500", timeout=30).status)
        threads = [threading.Thread(target=slow) for _ in range(3)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        assert not marker.exists()
        h.process.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", h.port), timeout=2).close()
        for t in threads:
            t.join()
        assert results == [200, 200, 200]
        assert h.process.wait(timeout=30) == 0
        h.returncode = 0
        h.process.stdout.close()
        assert marker.read_text() == "finalized\n"
        assert "stopped" in h.log()


def test_framing_that_could_be_read_two_ways_is_refused_or_closed(host):
    port = host.port
    here = "Host: 127.0.0.1:%d\r\n" % port
    # One chunk whose data, read as no body, is a request of its own.
    smuggled = "GET /probe/smuggled HTTP/1.1\r\n" + here + "X: "
    smuggling_chunk = "%x\r\n%s\r\n0\r\n\r\n" % (len(smuggled), smuggled)
    cases = [
        # (what, request, status, body when the host wrote it)
        ("two different lengths",
         "POST /probe/body HTTP/1.1\r\n" + here + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
         400),
        ("HTTP/1.1 without Host", "GET /probe/x HTTP/1.1\r\n\r\n", 400),
        # A later minor version is HTTP/1.1 to the host as to libmicrohttpd.
        ("HTTP/1.2 without Host", "GET /probe/x HTTP/1.2\r\n\r\n", 400),
        ("two Host headers", "GET /probe/x HTTP/1.1\r\n" + here + here + "\r\n", 400),
        ("a coding libmicrohttpd cannot decode",
         "POST /probe/body HTTP/1.1\r\n" + here + "Transfer-Encoding: gzip\r\n\r\nxyz", 400),
        ("two codings",
         "POST /probe/body HTTP/1.1\r\n" + here +
         "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
        # libmicrohttpd reads neither as a coding and would take the chunks
        # for the next request; a proxy may read both as chunked.
        ("a blank before the colon",
         "POST /probe/body HTTP/1.1\r\n" + here + "Transfer-Encoding : chunked\r\n"
         "Content-Length: 0\r\n\r\n" + smuggling_chunk, 400),
        ("a folded coding",
         "POST /probe/body HTTP/1.1\r\n" + here + "Transfer-Encoding:\r\n chunked\r\n\r\n" +
         smuggling_chunk, 400),
        ("a name that is no token", "GET /probe/x HTTP/1.1\r\n" + here + "X Y: z\r\n\r\n", 400),
        ("a CR without an LF, which libmicrohttpd keeps in the value",
         "POST /probe/body HTTP/1.1\r\n" + here + "X-A: a\rTransfer-Encoding: chunked\r\n\r\n" +
         smuggling_chunk, 400),
        # libmicrohttpd glues the second line onto the name.
        ("a folded ordinary field",
         "GET /probe/x HTTP/1.1\r\n" + here + "X-A: a\r\n b\r\n\r\n", 400),
        # Read as chunked; a proxy that went by the length would see another
        # request in the rest, so none may follow on this connection.
        ("length and chunked",
         "POST /probe/body HTTP/1.1\r\n" + here + "Content-Length: 3\r\n"
         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
         "GET /probe/smuggled HTTP/1.1\r\n" + here + "\r\n", 200),
        ("chunked in HTTP/1.0, which has no chunks",
         "POST /probe/body HTTP/1.0\r\n" + here + "Connection: keep-alive\r\n"
         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
         "GET /probe/smuggled HTTP/1.1\r\n" + here + "\r\n", 200),
    ]
    for what, request, status in cases:
        answers, closed = raw_answers(host, request.encode())
        assert len(answers) == 1, (what, answers)
        got, headers, body = answers[0]
        assert got == status, (what, answers)
        if status == 400:
            assert body == b"400 Bad Request\n", what
            assert headers["content-type"] == "text/plain; charset=utf-8", what
        assert headers.get("connection") == "close", what
        assert closed, what
    assert "/probe/smuggled" not in host.log()
    # A Cache-Control the plug-in set itself stands, alone.
    answers, _ = raw_answers(host, ("GET /probe/cache HTTP/1.1\r\n" + here +
                                    "Connection: close\r\n\r\n").encode())
    assert answers[0][1]["cache-control"] == "max-age=60"
    assert answers[0][1]["x-content-type-options"] == "nosniff"
    # HTTP/1.0 has no Host to require, and the same identical length twice is
    # one length.
    answers, _ = raw_answers(host, b"GET /probe/x HTTP/1.0\r\n\r\n")
    assert [a[0] for a in answers] == [200]
    same = ("POST /probe/body HTTP/1.1\r\n" + here + "Content-Length: 3\r\n"
            "Content-Length: 3\r\nConnection: close\r\n\r\nabc")
    answers, _ = raw_answers(host, same.encode())
    assert [a[0] for a in answers] == [200]


def test_libmicrohttpd_speaks_only_in_the_hosts_own_diagnostics(host):
    """Every line on standard error is an access-log line or one of the
    host's own diagnostics, and a storm of client errors stays a few lines."""
    for _ in range(60):
        with socket.create_connection(("127.0.0.1", host.port), timeout=5) as sock:
            # Reset in the middle of a request: libmicrohttpd reports each.
            sock.sendall(b"POST /probe/body HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                         b"Content-Length: 100\r\n\r\nabc" % host.port)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    host.get("/probe/marker")
    log = host.log_when("GET /probe/marker 200 ")
    access = re.compile(r"^\S+ \S+ \d+ \d+ \d+\.\d{3}ms( user=\S+)?( aborted)?$")
    diagnostics = [line for line in log.splitlines() if not access.match(line)]
    assert all(line.startswith("wshost: ") for line in diagnostics), diagnostics
    library = [line for line in diagnostics if line.startswith("wshost: libmicrohttpd: ")]
    assert 1 <= len(library) <= 15, library
