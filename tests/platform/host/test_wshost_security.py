"""Who may reach the real plug-in and store behind wshost: authentication
over HTTP and HTTPS, the listen-address rule, cross-origin refusals, back-off,
and a store that stays consistent under a burst of authenticated changes."""

import base64
import os
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wshost_harness import WSHOST, Host  # noqa: E402

PLUGIN = os.environ.get("CERTMGT_PLUGIN", "")
WSHOST_USER = os.environ.get("WSHOST_USER", "")

pytestmark = pytest.mark.skipif(not (WSHOST and PLUGIN and WSHOST_USER),
                                reason="WSHOST, CERTMGT_PLUGIN and WSHOST_USER are set by ctest")

MOUNT = "/certmgt=%s:certmgt" % PLUGIN
LIST = "/certmgt/certificateGetInfo"
REMOVE = "/certmgt/certificatePostRemove"
UPLOAD = "/certmgt/certificateUploadCertificate"
CHALLENGE = 'Basic realm="certmgt", charset="UTF-8"'
PASSWORD = "correct horse \u00e9t\u00e9"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE)


def self_signed(directory, name, subject, *extra):
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", cert, "-days", "2", "-subj", subject, *extra)
    return cert, key


def add_user(credentials, name, password):
    done = subprocess.run([WSHOST_USER, "--file", credentials, name],
                          input=(password + "\n").encode("utf-8"), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b""


def basic(name, password):
    token = base64.b64encode(("%s:%s" % (name, password)).encode("utf-8")).decode()
    return {"Authorization": "Basic " + token}


def reply(response):
    assert response.status == 200, (response.status, response.body)
    assert response.headers["Content-Type"] == "text/xml"
    return ET.fromstring(response.body)


def listing(host, auth):
    root = reply(host.get(LIST, headers=auth))
    assert (root.tag, root.get("status")) == ("certificates", "0")
    return sorted(c.get("certID") for c in root.findall("certificate"))


def upload(host, auth, pem, headers=None):
    fields = [("request", '<upload certfile="c.pem"/>')]
    return host.post_form(UPLOAD, fields, [("certfile", "c.pem", pem)],
                          headers=dict(auth, **(headers or {})))


def remove(host, auth, cert_id, headers=None):
    return host.post(REMOVE, ('<remove certID="%s"/>' % cert_id).encode(),
                     headers=dict(auth, **(headers or {})))


@pytest.fixture(scope="module")
def material(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("material"))
    tls = self_signed(directory, "server", "/CN=127.0.0.1",
                      "-addext", "subjectAltName=IP:127.0.0.1")
    roots = []
    for i in range(6):
        cert, _ = self_signed(directory, "root%d" % i, "/O=Security Suite/CN=Root %d" % i)
        with open(cert, "rb") as f:
            roots.append(f.read())
    return {"tls": tls, "roots": roots}


@pytest.fixture()
def credentials(tmp_path):
    path = str(tmp_path / "users")
    add_user(path, "alice", PASSWORD)
    return path


@pytest.fixture()
def host(tmp_path, credentials):
    with Host([MOUNT], store=str(tmp_path / "store.db"), credentials=credentials) as h:
        yield h


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_only_valid_credentials_reach_the_plug_in(tmp_path, credentials, material, scheme):
    tls = material["tls"] if scheme == "https" else None
    with Host([MOUNT], store=str(tmp_path / "store.db"), credentials=credentials,
              tls=tls) as h:
        assert h.url("/").startswith(scheme + "://")
        token = base64.b64encode(("alice:" + PASSWORD).encode("utf-8")).decode()
        refused = [
            ("no credentials", {}),
            ("wrong password", basic("alice", PASSWORD + "x")),
            ("unknown user", basic("mallory", PASSWORD)),
            ("another scheme", {"Authorization": "Bearer " + token}),
            ("not base64", {"Authorization": "Basic " + token[:-1] + "!"}),
        ]
        for what, headers in refused:
            response = h.get(LIST, headers=headers)
            assert response.status == 401, what
            assert response.headers.get("WWW-Authenticate") == CHALLENGE, what
            assert b"certificates" not in response.body, what
        assert listing(h, basic("alice", PASSWORD)) == []
        assert listing(h, {"Authorization": "basic " + token}) == []

        # A user added and a password changed while the host runs.
        # Bob last: once he gets in, the file holds both changes.
        add_user(credentials, "alice", "changed at run time")
        add_user(credentials, "bob", "added later")
        deadline = time.monotonic() + 10
        while h.get(LIST, headers=basic("bob", "added later")).status != 200:
            assert time.monotonic() < deadline, "the new user was not picked up"
            time.sleep(0.5)
        assert h.get(LIST, headers=basic("alice", PASSWORD)).status == 401
        assert listing(h, basic("alice", "changed at run time")) == []
        log = h.log()
        for secret in (PASSWORD, "added later", "changed at run time", token):
            assert secret not in log


def test_repeated_failures_are_answered_429_until_the_lockout_ends(host):
    wrong = basic("alice", "guess")
    statuses = [host.get(LIST, headers=wrong).status for _ in range(5)]
    assert statuses == [401] * 5
    locked = host.get(LIST, headers=basic("alice", PASSWORD))
    assert locked.status == 429
    retry_after = int(locked.headers["Retry-After"])
    assert 1 <= retry_after <= 2
    time.sleep(retry_after)
    assert listing(host, basic("alice", PASSWORD)) == []
    assert host.get(LIST, headers=wrong).status == 401, "a success starts afresh"


@pytest.mark.parametrize("address, extra, refusal", [
    ("0.0.0.0", [], b"TLS"),
    ("::", [], b"TLS"),
    ("0.0.0.0", ["--no-auth"], b"loopback"),
])
def test_non_loopback_address_needs_tls_and_authentication(tmp_path, credentials, material,
                                                           address, extra, refusal):
    args = [WSHOST, "--listen", address, "--port", "0", "--mount", MOUNT,
            "--store", str(tmp_path / "store.db"), "--upload-dir", str(tmp_path)]
    args += extra if extra else ["--credentials", credentials]
    if extra:
        args += ["--tls-cert", material["tls"][0], "--tls-key", material["tls"][1]]
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail("wshost started on %s" % address)
    assert process.returncode not in (0, None)
    assert b"listening" not in out
    assert refusal in err, err


def test_cross_origin_changes_are_refused_and_the_store_is_unchanged(host, material):
    auth = basic("alice", PASSWORD)
    first = reply(upload(host, auth, material["roots"][0]))
    assert first.get("status") == "0"
    kept = first.get("certID")
    here = "http://127.0.0.1:%d" % host.port
    foreign = [
        {"Sec-Fetch-Site": "cross-site"},
        {"Sec-Fetch-Site": "same-site"},
        {"Origin": "http://attacker.example"},
        {"Origin": "http://127.0.0.1:%d" % (host.port + 1)},
        {"Origin": "https://127.0.0.1:%d" % host.port},
        {"Origin": "null"},
    ]
    for headers in foreign:
        for response in (remove(host, auth, kept, headers),
                         upload(host, auth, material["roots"][1], headers)):
            assert response.status == 403, headers
            assert len(response.body) < 200 and b"status" not in response.body, headers
        # Without credentials the answer is still 403: the origin is judged first.
        assert remove(host, {}, kept, headers).status == 403, headers
    assert listing(host, auth) == [kept]
    assert host.upload_files() == []

    # Reading is not refused, and the browser's own origin may change the store.
    assert host.get(LIST, headers=dict(auth, **{"Sec-Fetch-Site": "cross-site"})).status == 200
    same = {"Origin": here, "Sec-Fetch-Site": "same-origin"}
    assert reply(remove(host, auth, kept, same)).get("status") == "0"
    assert listing(host, auth) == []


def test_burst_of_uploads_and_removals_leaves_a_consistent_store(tmp_path, credentials,
                                                                 material):
    roots = material["roots"]
    errors = []
    final = {}  # certificate index -> its identifier when the thread left it in the store

    with Host([MOUNT], store=str(tmp_path / "store.db"), credentials=credentials,
              extra_args=["--threads", "4"]) as h:
        auth = basic("alice", PASSWORD)

        def worker(index):
            try:
                for round_number in range(4):
                    answer = reply(upload(h, auth, roots[index]))
                    assert (answer.tag, answer.get("status")) == ("uploadResponse", "0")
                    cert_id = answer.get("certID")
                    # The shared certificate is contended: exactly one upload of it
                    # can hold at a time, the others meet the store's duplicate.
                    shared = reply(upload(h, auth, roots[-1]))
                    assert shared.get("status") in ("0", "-390105"), shared.attrib
                    if round_number < 3 or index % 2:
                        removed = reply(remove(h, auth, cert_id))
                        assert removed.get("status") == "0"
                    else:
                        final[index] = cert_id
            except Exception as error:  # reported below, with the thread's index
                errors.append((index, error))

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(roots) - 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        listed = listing(h, auth)
        assert len(listed) == len(final) + 1  # and one copy of the shared certificate
        assert set(final.values()) <= set(listed)
        assert h.upload_files() == []


@pytest.mark.parametrize("authenticated", [False, True])
def test_requests_for_another_host_name_are_refused_before_anything_sees_them(
        tmp_path, credentials, material, authenticated):
    """A page on a name that resolves to 127.0.0.1 (DNS rebinding) sends its
    own name in Host and a matching Origin: the cross-origin check cannot
    tell, the Host rule does."""
    with Host([MOUNT], store=str(tmp_path / "store.db"),
              credentials=credentials if authenticated else None) as h:
        auth = basic("alice", PASSWORD) if authenticated else {}
        kept = reply(upload(h, auth, material["roots"][0])).get("certID")
        evil = "evil.example:%d" % h.port
        refused = [
            # (what, method, path, headers, body)
            ("rebound removal", "POST", REMOVE,
             {"Host": evil, "Origin": "http://" + evil}, ('<remove certID="%s"/>' % kept).encode()),
            ("rebound listing", "GET", LIST, {"Host": evil}, None),
            ("rebound page", "GET", "/", {"Host": evil}, None),
            ("another port", "GET", LIST, {"Host": "127.0.0.1:%d" % (h.port + 1)}, None),
            ("a loopback-looking name", "GET", LIST, {"Host": "127.0.0.1.evil.example:%d" % h.port},
             None),
        ]
        for what, method, path, headers, body in refused:
            response = h.request(method, path, body=body, headers=dict(auth, **headers))
            assert response.status == 421, what
            assert response.body == b"421 Misdirected Request\n", what
        for name in ("127.0.0.1", "localhost", "[::1]", "LOCALHOST"):
            headers = dict(auth, Host="%s:%d" % (name, h.port))
            assert h.get(LIST, headers=headers).status == 200, name
        # Another host named in the query is no other target.
        assert h.get(LIST + "?next=http://evil.example/", headers=auth).status == 200
        assert h.get("http://127.0.0.1:%d%s" % (h.port, LIST), headers=auth).status == 200
        absolute = h.get("http://evil.example:%d%s" % (h.port, LIST), headers=auth)
        assert absolute.status == 421
        assert listing(h, auth) == [kept]


def test_host_names_option_admits_the_names_it_lists(tmp_path, credentials):
    with Host([MOUNT], ["--host-name", "certs.example.test"], store=str(tmp_path / "store.db"),
              credentials=credentials) as h:
        auth = basic("alice", PASSWORD)
        named = h.get(LIST, headers=dict(auth, Host="certs.example.test:%d" % h.port))
        assert named.status == 200
        other = h.get(LIST, headers=dict(auth, Host="other.example.test:%d" % h.port))
        assert other.status == 421


def test_a_body_on_a_safe_method_is_checked_for_its_origin(host, material):
    """The plug-in dispatches by name, not by method: a GET that carries a
    removal removes, so its origin is judged like a POST's."""
    auth = basic("alice", PASSWORD)
    kept = reply(upload(host, auth, material["roots"][0])).get("certID")
    body = ('<remove certID="%s"/>' % kept).encode()
    hostile = [
        ("GET, cross-site", "GET", {"Sec-Fetch-Site": "cross-site", "Origin": "http://evil.example"}),
        ("HEAD, cross-site", "HEAD", {"Sec-Fetch-Site": "cross-site"}),
        ("OPTIONS, foreign Origin", "OPTIONS", {"Origin": "http://evil.example"}),
        ("POST, empty Sec-Fetch-Site", "POST", {"Sec-Fetch-Site": ""}),
        ("GET, empty Sec-Fetch-Site", "GET", {"Sec-Fetch-Site": ""}),
    ]
    for what, method, headers in hostile:
        response = host.request(method, REMOVE, body=body,
                                headers=dict(auth, **dict(headers, **{"Content-Type": "text/xml"})))
        assert response.status == 403, what
    assert listing(host, auth) == [kept]
    # The same body from the page's own origin still works.
    here = {"Origin": "http://127.0.0.1:%d" % host.port, "Sec-Fetch-Site": "same-origin",
            "Content-Type": "text/xml"}
    done = host.request("GET", REMOVE, body=body, headers=dict(auth, **here))
    assert reply(done).get("status") == "0"
    assert listing(host, auth) == []


def test_a_guesser_on_the_same_address_does_not_lock_out_the_administrator(host):
    for _ in range(8):
        assert host.get(LIST, headers=basic("mallory", "guess")).status in (401, 429)
    assert host.get(LIST, headers=basic("mallory", "guess")).status == 429
    assert listing(host, basic("alice", PASSWORD)) == []
