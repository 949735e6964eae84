"""Requests holding a zero byte where the host or a plug-in reads text: each
is refused with one 400 and the connection closed, since whatever reads
text would see it cut there, and a proxy in front may have read more."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wshost_harness import Host, multipart, raw_answers  # noqa: E402

PROBE = os.environ.get("WSHOST_PROBE", "")

pytestmark = pytest.mark.skipif(not (os.environ.get("WSHOST") and PROBE),
                                reason="WSHOST and WSHOST_PROBE are set by ctest")

PAGE = b"<!doctype html><p>certificates</p>\n"


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    web = tmp_path_factory.mktemp("web")
    (web / "index.html").write_bytes(PAGE)
    with Host(["/probe=%s:probe" % PROBE], ["--web-root", str(web)]) as h:
        yield h


def exchange(host, head, body=b""):
    """The request, then one that closes the connection: a request answered
    whole and kept alive gets two answers, a refused one only its own."""
    here = b"127.0.0.1:%d" % host.port
    head = head.replace(b"{here}", here)
    if body:
        head += b"Content-Length: %d\r\n" % len(body)
    tail = b"GET /probe/after HTTP/1.1\r\nHost: " + here + b"\r\nConnection: close\r\n\r\n"
    return raw_answers(host, head + b"\r\n" + body + tail)


def get(target=b"/probe/x", fields=b"", method=b"GET", version=b"HTTP/1.1"):
    return method + b" " + target + b" " + version + b"\r\nHost: {here}\r\n" + fields


def form_post(body):
    return (get(b"/probe/form?field=a", b"Content-Type: application/x-www-form-urlencoded\r\n",
                b"POST"), body)


def multipart_post(value):
    body, content_type = multipart([("a", value.decode("latin-1"))])
    return get(b"/probe/form?field=a", b"Content-Type: %s\r\n" % content_type.encode(),
               b"POST"), body


# (what, request made from the zero byte's text, the text, who refuses it)
CASES = [
    ("target of a file", lambda z: (get(b"/index.html" + z),), b"\0junk", "host"),
    ("target of a plug-in", lambda z: (get(b"/probe/x" + z),), b"\0/../y", "host"),
    ("query", lambda z: (get(b"/probe/form?field=a" + z + b"&a=1"),), b"\0", "host"),
    ("query field, encoded", lambda z: (get(b"/probe/form?field=a&a=1" + z),), b"%00b", "host"),
    ("method", lambda z: (get(method=b"GE" + z + b"T"),), b"\0", "host"),
    # libmicrohttpd takes the line for the empty one that ends the head.
    ("first byte of a field line", lambda z: (get(fields=z + b"X-Probe: v\r\n"),), b"\0",
     "host"),
    ("Host", lambda z: (b"GET /probe/x HTTP/1.1\r\nHost: {here}" + z + b"\r\n",), b"\0.example",
     "host"),
    ("Origin, not the last line",
     lambda z: (get(fields=b"Origin: http://{here}" + z + b"\r\nX-Probe: v\r\n"),),
     b"\0.example", "host"),
    ("Authorization", lambda z: (get(fields=b"Authorization: Basic dXNlcjpwdw==" + z + b"\r\n"),),
     b"\0junk", "host"),
    ("an ordinary field", lambda z: (get(fields=b"X-Probe: a" + z + b"\r\n"),), b"\0b", "host"),
    ("an ordinary field, ending in it", lambda z: (get(fields=b"X-Probe: a" + z + b"\r\n"),),
     b"\0", "host"),
    ("form field value", lambda z: form_post(b"a=1" + z), b"\0", "host"),
    ("form field value, encoded", lambda z: form_post(b"a=1" + z), b"%00", "host"),
    ("form field name, encoded", lambda z: form_post(b"b" + z + b"=1&a=2"), b"%00", "host"),
    ("multipart field value", lambda z: multipart_post(b"1" + z + b"2"), b"\0", "host"),
    # libmicrohttpd 0.9.75 answers these itself, before the host sees the
    # request: its field names and versions end at the zero byte.
    ("field name", lambda z: (get(fields=b"X-Pro" + z + b"be: v\r\n"),), b"\0", "library"),
    ("version", lambda z: (get(version=b"HTTP/1.1" + z),), b"\0", "library"),
]


def test_a_zero_byte_in_the_head_or_a_form_field_is_refused_and_closes(host):
    for what, build, zero, refuser in CASES:
        answers, closed = exchange(host, *build(zero))
        assert len(answers) == 1, (what, answers)
        status, headers, body = answers[0]
        assert status == 400, (what, answers)
        assert headers.get("connection") == "close", (what, headers)
        assert closed, what
        if refuser == "host":
            assert body == b"400 Bad Request\n", what
            assert headers["content-type"] == "text/plain; charset=utf-8", what
        else:
            assert body.startswith(b"<html>"), (what, body)
        # Without the zero byte the same request is served and the
        # connection stays open for the next one.
        answers, closed = exchange(host, *build(b""))
        assert [a[0] for a in answers] == [200, 200], (what, answers)
        assert closed, what
    assert "/probe/after" in host.log()


def test_separators_libmicrohttpd_drops_are_no_zero_byte(host):
    big = b"".join(b"X-Fill-%d: %s\r\n" % (i, b"v" * 200) for i in range(70))
    cases = [
        ("bare line feeds",
         b"GET /probe/form?field=a&a=1 HTTP/1.1\nHost: {here}\nX-Probe: v\n", b"form.data=1\n"),
        ("blanks after the method and in the target",
         b"GET   /probe/form?field=a&a=1  HTTP/1.1\r\nHost: {here}\r\n", b"form.data=1 \n"),
        ("blanks and tabs around a value",
         get(b"/probe/form?field=a&a=1", b"X-Probe: \t  v \t\r\nX-Empty:\r\n"), b"form.data=1\n"),
        ("a head near its limit", get(b"/probe/form?field=a&a=1", big), b"form.data=1\n"),
        ("HTTP/1.0 without fields", b"GET /probe/form?field=a&a=1 HTTP/1.0\r\n"
                                    b"Connection: keep-alive\r\n", b"form.data=1\n"),
        # Chunks are no news to a later minor version: nothing to close for.
        ("chunks in HTTP/1.2",
         get(b"/probe/body", b"Transfer-Encoding: chunked\r\n", b"POST", b"HTTP/1.2") +
         b"\r\n3\r\nabc\r\n0\r\n", b"body.data=abc"),
    ]
    for what, head, shown in cases:
        answers, closed = exchange(host, head)
        assert [a[0] for a in answers] == [200, 200], (what, answers)
        assert shown in answers[0][2], (what, answers[0][2])
        assert closed, what
