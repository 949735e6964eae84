"""The files of --web-root served at '/', next to a mounted plug-in."""

import base64
import os
import socket
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wshost_harness import Host  # noqa: E402

PROBE = os.environ.get("WSHOST_PROBE", "")
USER_TOOL = os.environ.get("WSHOST_USER", "")

pytestmark = pytest.mark.skipif(not (os.environ.get("WSHOST") and PROBE and USER_TOOL),
                                reason="WSHOST, WSHOST_PROBE and WSHOST_USER are set by ctest")

PAGE_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; "
                               "img-src 'self'; connect-src 'self'; form-action 'self'; "
                               "frame-ancestors 'none'; base-uri 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-cache",
}


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    base = tmp_path_factory.mktemp("site")
    (base / "secret.txt").write_text("outside\n")
    web = base / "web"
    (web / "js").mkdir(parents=True)
    (web / "empty").mkdir()
    (web / "index.html").write_text("<!doctype html><p>certificates</p>\n")
    (web / "js" / "app.js").write_text("'use strict';\n")
    (web / "js" / "index.html").write_text("js index\n")
    (web / "style.css").write_text("p{}\n")
    (web / "data.bin").write_bytes(bytes(range(256)))
    (web / ".hidden").write_text("a dot-file\n")
    (web / ".git").mkdir()
    (web / ".git" / "config").write_text("[core]\n")
    (web / "js" / ".app.js.swp").write_text("swap\n")
    os.symlink(str(base / "secret.txt"), str(web / "leak.txt"))
    os.symlink(str(base), str(web / "up"))
    os.symlink("index.html", str(web / "alias.html"))
    return web


@pytest.fixture(scope="module")
def host(site):
    with Host(["/probe=%s:probe" % PROBE], ["--web-root", str(site)]) as h:
        yield h


def raw_get(host, target):
    """A request target exactly as given, which http.client would not send."""
    with socket.create_connection(("127.0.0.1", host.port), timeout=10) as sock:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                      % (target, host.port)).encode())
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    return int(data.split(b" ", 2)[1])


def test_files_and_their_types(host, site):
    cases = [
        # (path, status, content type, file)
        ("/", 200, "text/html; charset=utf-8", "index.html"),
        ("/index.html", 200, "text/html; charset=utf-8", "index.html"),
        ("/js/app.js", 200, "text/javascript; charset=utf-8", "js/app.js"),
        ("/js/", 200, "text/html; charset=utf-8", "js/index.html"),
        ("/style.css", 200, "text/css; charset=utf-8", "style.css"),
        ("/data.bin", 200, "application/octet-stream", "data.bin"),
        ("/alias.html", 200, "text/html; charset=utf-8", "index.html"),
        ("/%69ndex.html", 200, "text/html; charset=utf-8", "index.html"),
        ("/js", 404, None, None),
        ("/empty/", 404, None, None),
        ("/missing.html", 404, None, None),
        ("/leak.txt", 404, None, None),
        ("/up/secret.txt", 404, None, None),
    ]
    for path, status, content_type, name in cases:
        response = host.get(path)
        assert response.status == status, path
        if name is None:
            continue
        assert response.headers["Content-Type"] == content_type, path
        assert response.body == (site / name).read_bytes(), path
        for header, value in PAGE_HEADERS.items():
            assert response.headers[header] == value, (path, header)
    assert host.get("/probe/x").fields()["handler"] == "x"


def test_no_way_out_of_the_directory(host):
    for target in ("/../secret.txt", "/js/../../secret.txt", "/%2e%2e/secret.txt",
                   "/js/%2E%2E/%2e%2e/secret.txt", "/..%2fsecret.txt", "/index.html%00.js",
                   # Hidden files and directories are no part of the page either.
                   "/.hidden", "/%2ehidden", "/.git/config", "/js/.app.js.swp", "/./index.html"):
        assert raw_get(host, target) == 404, target


def test_methods(host, site):
    head = host.request("HEAD", "/")
    assert (head.status, head.body) == (200, b"")
    assert head.headers["Content-Length"] == str(len((site / "index.html").read_bytes()))
    for method in ("POST", "PUT", "DELETE"):
        refused = host.request(method, "/index.html", body=b"x")
        assert refused.status == 405, method
        assert refused.headers["Allow"] == "GET, HEAD", method


def test_pages_sit_behind_the_same_authentication(tmp_path, site):
    credentials = str(tmp_path / "users")
    password = subprocess.run([USER_TOOL, "--file", credentials, "--random", "admin"], check=True,
                              stdout=subprocess.PIPE).stdout.decode().strip().split()[-1]
    with Host(["/probe=%s:probe" % PROBE], ["--web-root", str(site)],
              credentials=credentials) as h:
        for path in ("/", "/missing.html", "/probe/x"):
            refused = h.get(path)
            assert refused.status == 401, path
            assert "WWW-Authenticate" in refused.headers, path
        token = base64.b64encode(("admin:" + password).encode()).decode()
        allowed = h.get("/", headers={"Authorization": "Basic " + token})
        assert allowed.status == 200
        log = h.log_when("user=admin")
        assert "GET / 200 " in log and "user=admin" in log
        assert password not in log and token not in log
