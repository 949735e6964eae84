"""The real plug-in and the real store behind wshost, driven over HTTP with
certificates and keys that openssl makes for the run."""

import datetime
import os
import re
import signal
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wshost_harness import Host  # noqa: E402

PLUGIN = os.environ.get("CERTMGT_PLUGIN", "")

pytestmark = pytest.mark.skipif(not (os.environ.get("WSHOST") and PLUGIN),
                                reason="WSHOST and CERTMGT_PLUGIN are set by ctest")

LIST = "/certmgt/certificateGetInfo"
REMOVE = "/certmgt/certificatePostRemove"
UPLOAD = "/certmgt/certificateUploadCertificate"
PASSWORD = "s3cret pass"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE)


class Material:
    """A root, a leaf signed by it with a clear and an encrypted key, and a
    second, unrelated key."""

    def __init__(self, directory):
        self.dir = directory
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", self.path("root.key"), "-out",
                self.path("root.pem"), "-days", "30", "-subj",
                "/C=DE/ST=Bavaria/L=Munich/O=Test Roots/OU=CA/CN=Test Root")
        openssl("req", *ec, "-keyout", self.path("leaf.key"), "-out", self.path("leaf.csr"),
                "-subj", "/C=FR/O=Leaf Org/CN=leaf.example")
        openssl("x509", "-req", "-in", self.path("leaf.csr"), "-CA", self.path("root.pem"),
                "-CAkey", self.path("root.key"), "-CAcreateserial", "-days", "10", "-out",
                self.path("leaf.pem"))
        openssl("pkey", "-in", self.path("leaf.key"), "-aes256", "-passout",
                "pass:" + PASSWORD, "-out", self.path("leaf.enc.key"))
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", self.path("other.key"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


@pytest.fixture(scope="module")
def material(tmp_path_factory):
    return Material(str(tmp_path_factory.mktemp("material")))


@pytest.fixture()
def host(tmp_path):
    with Host(["/certmgt=%s:certmgt" % PLUGIN], store=str(tmp_path / "store.db")) as h:
        yield h


def reply(response):
    assert response.status == 200
    assert response.headers["Content-Type"] == "text/xml"
    assert response.body.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n')
    return ET.fromstring(response.body)


def listing(host):
    root = reply(host.get(LIST))
    assert (root.tag, root.get("status")) == ("certificates", "0")
    return root.findall("certificate")


def upload(host, request, files):
    return reply(host.post_form(UPLOAD, [("request", request)] if request is not None else [],
                                files))


def upload_certificate(host, material, name="root.pem"):
    root = upload(host, '<upload certfile="%s"/>' % name, [("certfile", name,
                                                              material.read(name))])
    assert (root.tag, root.get("status")) == ("uploadResponse", "0")
    return root.get("certID")


def x509_fields(path):
    """What openssl says of a certificate, in the listing's terms."""
    text = subprocess.run(["openssl", "x509", "-in", path, "-noout", "-text", "-serial",
                           "-dates", "-nameopt", "sep_multiline,utf8,sname", "-subject",
                           "-issuer"], check=True, stdout=subprocess.PIPE).stdout.decode()

    def iso(label):
        value = re.search(r"^%s=(.*)$" % label, text, re.M).group(1)
        moment = datetime.datetime.strptime(value, "%b %d %H:%M:%S %Y GMT")
        return moment.strftime("%Y-%m-%dT%H:%M:%SZ")

    def name(label):
        block = re.search(r"^%s=\n((?:    .*\n)+)" % label, text, re.M).group(1)
        parts = dict(line.strip().split("=", 1) for line in block.splitlines())
        return [parts.get(key, "") for key in ("CN", "C", "ST", "L", "O", "OU")]

    serial = re.search(r"^serial=([0-9A-F]+)$", text, re.M).group(1)
    if len(serial) % 2:
        serial = "0" + serial
    return {
        "version": re.search(r"Version: (\d+)", text).group(1),
        "serialNumber": ":".join(serial[i:i + 2] for i in range(0, len(serial), 2)),
        "signatureType": re.search(r"Signature Algorithm: (\S+)", text).group(1),
        "notBefore": iso("notBefore"),
        "notAfter": iso("notAfter"),
        "issuer": name("issuer"),
        "subject": name("subject"),
    }


def name_texts(element):
    assert [child.tag for child in element] == ["cn", "c", "st", "l", "o", "ou"]
    return [child.text or "" for child in element]


def test_listing_matches_openssl_after_uploads(host, material):
    assert listing(host) == []
    root_id = upload_certificate(host, material)
    answer = upload(host, '<upload certfile="leaf.pem"><private keyfile="leaf.key" '
                          'password="%s"/></upload>' % PASSWORD,
                    [("certfile", "leaf.pem", material.read("leaf.pem")),
                     ("keyfile", "leaf.key", material.read("leaf.enc.key"))])
    assert (answer.tag, answer.get("status")) == ("uploadResponse", "0")
    leaf_id = answer.get("certID")
    assert re.fullmatch(r"\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}", leaf_id)

    by_id = {c.get("certID"): c for c in listing(host)}
    assert set(by_id) == {root_id, leaf_id}
    for cert_id, file_name, kind in ((root_id, "root.pem", "trusted"),
                                     (leaf_id, "leaf.pem", "client")):
        element = by_id[cert_id]
        expected = x509_fields(material.path(file_name))
        assert list(element.attrib) == ["builtIn", "certID", "notAfter", "notBefore",
                                        "serialNumber", "signatureType", "type", "version"]
        assert (element.get("type"), element.get("builtIn")) == (kind, "no"), file_name
        for key in ("version", "serialNumber", "signatureType", "notBefore", "notAfter"):
            assert element.get(key) == expected[key], (file_name, key)
        assert [child.tag for child in element] == ["issuer", "subject"]
        assert name_texts(element.find("issuer")) == expected["issuer"], file_name
        assert name_texts(element.find("subject")) == expected["subject"], file_name
    assert host.upload_files() == []

    removed = reply(host.post(REMOVE, ('<remove certID="%s"/>' % root_id.lower()).encode()))
    assert (removed.tag, removed.attrib) == ("remove", {"status": "0"})
    assert [c.get("certID") for c in listing(host)] == [leaf_id]
    again = reply(host.post(REMOVE, ('<remove certID="%s"/>' % root_id).encode()))
    assert again.get("status") != "0"


def test_upload_failures(host, material):
    root_pem = material.read("root.pem")
    leaf_pem = material.read("leaf.pem")
    clear_key = material.read("leaf.key")
    encrypted_key = material.read("leaf.enc.key")
    with_key = '<u certfile="c"><private keyfile="k" password="%s"/></u>'
    cases = [
        # (request field, files, answer root, status)
        (None, [("certfile", "c", root_pem)], "upload", "-201039"),
        ('<u certfile="c"><public keyfile="k" password="p"/></u>', [("f", "c", root_pem)],
         "upload", "-201039"),
        ('<u certfile="c"><private keyfile="k"/></u>', [("f", "c", root_pem)], "upload",
         "-201039"),
        ('<u certfile="c"><private keyfile="k" password="p"/><x/></u>', [("f", "c", root_pem)],
         "upload", "-2147467259"),
        ('<u certfile="c"/>', [], "upload", "-375201"),
        ('<u certfile="c"/>', [("f", "c", root_pem), ("g", "stray", root_pem)], "upload",
         "-375201"),
        ('<u certfile="c"/>', [("f", "c", root_pem), ("g", "c", root_pem)], "upload",
         "-375201"),
        (with_key % "p", [("f", "c", leaf_pem)], "upload", "-375201"),
        (with_key % "p", [("g", "k", encrypted_key)], "upload", "-375201"),
        (with_key % "p", [("f", "c", leaf_pem), ("g", "k", encrypted_key),
                          ("h", "k", encrypted_key)], "upload", "-375201"),
        ('<u certfile="c"', [("f", "c", root_pem)], "upload", "-1967362027"),
        # The store's own refusals come back unchanged under the store's root.
        ('<u certfile="c"/>', [("f", "c", b"not a certificate\n")], "uploadResponse",
         "-390103"),
        (with_key % "wrong", [("f", "c", leaf_pem), ("g", "k", encrypted_key)],
         "uploadResponse", "-390107"),
        (with_key % "p", [("f", "c", root_pem), ("g", "k", clear_key)], "uploadResponse",
         "-390109"),
    ]
    for request, files, tag, status in cases:
        answer = upload(host, request, files)
        assert (answer.tag, answer.attrib) == (tag, {"status": status}), (request, files)
        assert host.upload_files() == [], request
    upload_certificate(host, material)
    duplicate = upload(host, '<u certfile="c"/>', [("f", "c", root_pem)])
    assert (duplicate.tag, duplicate.get("status")) == ("uploadResponse", "-390105")
    assert len(listing(host)) == 1
    assert host.upload_files() == []


def test_requests_that_reach_no_certificate_handler(host):
    cases = [
        # (path, body, answer root, status)
        ("/certmgt/certificateDoSomething", b'<foo a="1"><bar/></foo>', "foo", "-201380"),
        ("/certmgt/CERTIFICATEGETINFOX", None, "status", "-201380"),
        (REMOVE, b"this is not XML", "status", "-1967362027"),
        (REMOVE, b"", "status", "-200467"),
    ]
    for path, body, tag, status in cases:
        response = host.get(path) if body is None else host.post(path, body)
        answer = reply(response)
        assert (answer.tag, answer.attrib) == (tag, {"status": status}), path
    assert host.get("/elsewhere/certificateGetInfo").status == 404
    assert listing(host) == []


def test_store_that_hands_out_no_repository(tmp_path, material):
    blocker = tmp_path / "a file"
    blocker.write_text("")
    with Host(["/certmgt=%s:certmgt" % PLUGIN], store=str(blocker / "store.db")) as h:
        assert reply(h.get(LIST)).tag == "info"
        answer = upload(h, '<u certfile="c"/>', [("f", "c", material.read("root.pem"))])
        assert (answer.tag, answer.attrib) == ("upload", {"status": "-375200"})
        assert h.upload_files() == []


def test_graceful_stop_under_load_keeps_answers_whole(tmp_path, material):
    store = str(tmp_path / "store.db")
    h = Host(["/certmgt=%s:certmgt" % PLUGIN], store=store)
    answers = []
    failures = []
    stop = threading.Event()

    def client(index):
        while not stop.is_set():
            try:
                if index % 2:
                    response = h.get(LIST, timeout=10)
                else:
                    response = h.post_form(UPLOAD, [("request", '<u certfile="c"/>')],
                                           [("f", "c", material.read("root.pem"))], timeout=10)
            except OSError:
                return  # refused or closed once the host has stopped accepting
            except Exception as error:  # noqa: BLE001 - a cut answer, reported below
                failures.append(error)
                return
            answers.append(response)

    with h:
        threads = [threading.Thread(target=client, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 30
        while len(answers) < 30 and time.monotonic() < deadline:
            time.sleep(0.01)
        h.process.send_signal(signal.SIGTERM)
        assert h.process.wait(timeout=30) == 0
        stop.set()
        for t in threads:
            t.join()
        h.returncode = 0
        h.process.stdout.close()
        assert h.upload_files() == []
    assert failures == [] and len(answers) >= 30
    for response in answers:
        reply(response)  # every answer that arrived is a whole document
    with Host(["/certmgt=%s:certmgt" % PLUGIN], store=store) as again:
        assert len(listing(again)) == 1


def test_concurrent_uploads_and_removals_keep_the_store_consistent(host, tmp_path):
    names = ["burst-%d" % i for i in range(12)]
    for name in names:
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", os.devnull, "-out", str(tmp_path / (name + ".pem")),
                "-days", "2", "-subj", "/CN=" + name)
    kept = {}
    failures = []

    def worker(index):
        try:
            for round_ in range(3):
                name = names[index]
                pem = (tmp_path / (name + ".pem")).read_bytes()
                answer = upload(host, '<u certfile="c"/>', [("f", "c", pem)])
                assert answer.get("status") == "0", answer.attrib
                if round_ < 2 or index % 2:
                    removed = reply(host.post(REMOVE, ('<r certID="%s"/>' % answer.get("certID"))
                                              .encode()))
                    assert removed.get("status") == "0", removed.attrib
                else:
                    kept[name] = answer.get("certID")
        except Exception as error:  # noqa: BLE001 - reported below with its worker
            failures.append((index, error))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(names))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    listed = {c.find("subject").find("cn").text: c.get("certID") for c in listing(host)}
    assert listed == kept
    assert host.upload_files() == []


def test_listings_follow_every_change_while_the_host_lists(host, material, tmp_path):
    """The host's connections keep the listing they read last. While other
    clients keep them listing, every change made by the admin tool in another
    process, or through the service, shows in every listing begun after it;
    several listings in a row reach several of the host's connections."""
    admin = os.environ.get("ZRCERTSTOR_ADMIN")
    assert admin, "ZRCERTSTOR_ADMIN is set by ctest"
    admin_env = dict(os.environ, ZRCERTSTOR_DATABASE=host.store)
    stop = threading.Event()
    failures = []

    def keep_listing():
        try:
            while not stop.is_set():
                ids = [c.get("certID") for c in listing(host)]
                assert len(ids) == len(set(ids)), ids
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    def listed_ids():
        return [[c.get("certID") for c in listing(host)] for _ in range(8)]

    def admin_tool(*args):
        return subprocess.run([admin, *args], env=admin_env, check=True, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE).stdout.decode().strip()

    listers = [threading.Thread(target=keep_listing) for _ in range(4)]
    for t in listers:
        t.start()
    try:
        for i in range(4):
            pem = str(tmp_path / ("admin-%d.pem" % i))
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", os.devnull, "-out", pem, "-days", "2", "-subj",
                    "/CN=admin-%d" % i)
            added = admin_tool("add", pem)
            assert all(ids == [added] for ids in listed_ids()), added
            admin_tool("remove", added)
            assert all(ids == [] for ids in listed_ids()), added
        uploaded = upload_certificate(host, material)
        assert all(ids == [uploaded] for ids in listed_ids())
        removed = reply(host.post(REMOVE, ('<remove certID="%s"/>' % uploaded).encode()))
        assert removed.get("status") == "0"
        assert all(ids == [] for ids in listed_ids())
    finally:
        stop.set()
        for t in listers:
            t.join()
    assert failures == []
