"""Two hosts on one PostgreSQL store: the real host, plug-in and store,
a private PostgreSQL server that the suite starts and stops itself, and
certificates that openssl makes for the run."""

import concurrent.futures
import os
import signal
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pg_server import SERVER_SCRIPT, Server  # noqa: E402
from wshost_harness import Host  # noqa: E402

PLUGIN = os.environ.get("CERTMGT_PLUGIN", "")

pytestmark = pytest.mark.skipif(not (os.environ.get("WSHOST") and PLUGIN and SERVER_SCRIPT),
                                reason="WSHOST, CERTMGT_PLUGIN and CERTSTORE_POSTGRES_SERVER "
                                       "are set by ctest")

LIST = "/certmgt/certificateGetInfo"
REMOVE = "/certmgt/certificatePostRemove"
UPLOAD = "/certmgt/certificateUploadCertificate"
PASSWORD = "fleet pass"
# The store's documented statuses for a database that is gone: no
# repository (-375200), or a connection lost midway (-390112).
OUTAGE_STATUSES = {"-375200", "-390112"}


@pytest.fixture(scope="module")
def server():
    s = Server("fleet")
    yield s
    s.close()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE)


@pytest.fixture(scope="module")
def material(tmp_path_factory):
    """Forty self-signed certificates under one key, encrypted and clear."""
    directory = tmp_path_factory.mktemp("fleet-material")
    key = str(directory / "key.pem")
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
    openssl("pkey", "-in", key, "-aes256", "-passout", "pass:" + PASSWORD, "-out",
            str(directory / "key.enc.pem"))
    certificates = []
    for i in range(40):
        path = str(directory / ("c%02d.pem" % i))
        openssl("req", "-x509", "-key", key, "-out", path, "-days", "30", "-subj",
                "/O=Fleet/CN=fleet %02d" % i)
        with open(path, "rb") as f:
            certificates.append(f.read())
    with open(str(directory / "key.enc.pem"), "rb") as f:
        encrypted_key = f.read()
    return certificates, encrypted_key


@pytest.fixture()
def fleet(server):
    """Two hosts on one new database."""
    store = server.new_database()
    hosts = [Host(["/certmgt=%s:certmgt" % PLUGIN], store=store) for _ in range(2)]
    for h in hosts:
        h.start()
    yield hosts, store
    for h in hosts:
        h.stop()
        h.tmp.cleanup()


def reply(response):
    assert response.status == 200
    assert response.headers["Content-Type"] == "text/xml"
    return ET.fromstring(response.body)


def listed_ids(host):
    root = reply(host.get(LIST))
    assert (root.tag, root.get("status")) == ("certificates", "0")
    ids = [c.get("certID") for c in root.findall("certificate")]
    assert len(ids) == len(set(ids)), ids
    return ids


def upload(host, pem, key=None, timeout=60):
    if key is None:
        fields = [("request", '<upload certfile="c.pem"/>')]
        files = [("certfile", "c.pem", pem)]
    else:
        fields = [("request", '<upload certfile="c.pem"><private keyfile="k.pem" password="%s"/>'
                              '</upload>' % PASSWORD)]
        files = [("certfile", "c.pem", pem), ("keyfile", "k.pem", key)]
    return reply(host.post_form(UPLOAD, fields, files, timeout=timeout))


def remove(host, certificate_id):
    return reply(host.post(REMOVE, '<remove certID="%s"/>' % certificate_id))


def test_an_upload_through_one_host_is_listed_by_the_other(fleet, material):
    (a, b), _ = fleet
    certificates, key = material
    first = upload(a, certificates[0])
    second = upload(b, certificates[1], key)
    assert first.get("status") == second.get("status") == "0"
    # Both hosts answer the same bytes, in the order of addition.
    assert a.get(LIST).body == b.get(LIST).body
    assert listed_ids(b) == [first.get("certID"), second.get("certID")]
    kinds = [c.get("type") for c in reply(a.get(LIST)).findall("certificate")]
    assert kinds == ["trusted", "client"]
    assert remove(b, first.get("certID")).get("status") == "0"
    assert listed_ids(a) == [second.get("certID")]
    assert remove(a, first.get("certID")).get("status") == "-390111"


def test_twenty_concurrent_adds_through_both_hosts_give_one_success(fleet, material):
    (a, b), _ = fleet
    certificates, _ = material
    barrier = threading.Barrier(20)

    def add(i):
        barrier.wait()
        root = upload((a, b)[i % 2], certificates[2])
        assert root.tag == "uploadResponse"
        return root.get("status")

    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        statuses = list(pool.map(add, range(20)))
    assert sorted(statuses) == ["-390105"] * 19 + ["0"], statuses
    assert len(listed_ids(a)) == len(listed_ids(b)) == 1


def test_removals_racing_listings_leave_every_listing_well_formed(fleet, material):
    (a, b), _ = fleet
    certificates, _ = material
    uploaded = []
    for pem in certificates[:30]:
        root = upload(a, pem)
        assert root.get("status") == "0"
        uploaded.append(root.get("certID"))
    done = threading.Event()
    seen = []

    def lister(host):
        count = 0
        while not done.is_set():
            ids = listed_ids(host)
            assert set(ids) <= set(uploaded)
            # What is left is still in the order of addition.
            assert ids == [i for i in uploaded if i in ids]
            count += 1
        return count

    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        listers = [pool.submit(lister, h) for h in (a, b, a, b)]
        removers = [pool.submit(lambda part, h: [remove(h, i).get("status") for i in part],
                                uploaded[k::2], (b, a)[k]) for k in range(2)]
        statuses = [s for r in removers for s in r.result()]
        done.set()
        seen = [f.result() for f in listers]
    assert statuses == ["0"] * 30
    assert all(count > 0 for count in seen)
    assert listed_ids(a) == listed_ids(b) == []


def test_killing_a_host_mid_upload_loses_nothing_committed(fleet, server, material):
    (a, b), store = fleet
    certificates, key = material
    acknowledged = []
    stop = threading.Event()
    killed = threading.Event()
    lost = []

    def uploader():
        # Keys make each add last about a derivation, so the kill lands
        # inside the store's work more often than between requests.
        for i, pem in enumerate(certificates[:20]):
            if stop.is_set():
                return
            try:
                root = upload(a, pem, key if i % 2 else None, timeout=30)
            except ConnectionError as error:
                # Only the request the kill cut short may go unanswered, and
                # only by the connection closing: a timeout would be a hang.
                if not killed.is_set():
                    raise
                lost.append(error)
                return
            assert root.get("status") == "0"
            acknowledged.append(root.get("certID"))

    thread = threading.Thread(target=uploader)
    thread.start()
    deadline = time.monotonic() + 60
    while len(acknowledged) < 4 and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.05)
    killed.set()
    a.process.send_signal(signal.SIGKILL)
    stop.set()
    thread.join()
    a.stop(expect_clean=False)
    assert len(acknowledged) >= 4
    ids = listed_ids(b)
    assert set(acknowledged) <= set(ids)
    # At most the one upload in flight was committed without its answer.
    assert len(ids) <= len(acknowledged) + 1
    # Every client certificate came with its key: none is half there.
    unpaired = server.sql(store.split("dbname=")[1],
                          "SELECT count(*) FROM certificate c WHERE (c.type = 2) <> "
                          "EXISTS (SELECT 1 FROM private_key k WHERE k.certificate_seq = c.seq)")
    assert unpaired == "0"
    assert upload(b, certificates[30]).get("status") == "0"


def test_the_database_stopped_and_restarted_under_load(fleet, server, material):
    (a, b), _ = fleet
    certificates, _ = material
    assert upload(a, certificates[31]).get("status") == "0"
    phase = {"name": "up"}
    stop = threading.Event()
    lock = threading.Lock()
    outcomes = {}

    def note(began, kind, outcome):
        # A request that straddles a change of phase tells nothing of either.
        with lock:
            if began == phase["name"]:
                outcomes.setdefault((began, kind), set()).add(outcome)

    def load(host, k):
        n = 0
        while not stop.is_set():
            started = time.monotonic()
            began = phase["name"]
            root = reply(host.get(LIST, timeout=60))
            if root.tag == "info":
                note(began, "list", "info")  # no repository: the documented empty answer
            else:
                assert (root.tag, root.get("status")) == ("certificates", "0")
                note(began, "list", "listed" if root.findall("certificate") else "empty")
            began = phase["name"]
            answer = upload(host, certificates[32 + (k * 97 + n) % 8], timeout=60)
            note(began, "upload", (answer.tag, answer.get("status")))
            # Nothing waits past the store's documented bounds.
            assert time.monotonic() - started < 40
            n += 1

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        workers = [pool.submit(load, h, k) for k, h in enumerate((a, b, a, b))]
        time.sleep(1)
        server.action("restart-stop")
        phase["name"] = "down"
        time.sleep(2)
        phase["name"] = "restarting"
        server.action("restart-start")
        phase["name"] = "back"
        # The first requests after the restart succeed: no host restart.
        assert listed_ids(a)
        assert listed_ids(b)
        assert upload(b, certificates[31]).get("status") == "-390105"
        time.sleep(1)
        stop.set()
        for w in workers:
            w.result()
    down_uploads = {status for tag, status in outcomes.get(("down", "upload"), set())}
    assert down_uploads and down_uploads <= OUTAGE_STATUSES, outcomes
    assert outcomes.get(("down", "list"), set()) <= {"info", "empty"}, outcomes
    back_uploads = {status for tag, status in outcomes.get(("back", "upload"), set())}
    assert back_uploads and back_uploads <= {"0", "-390105"}, outcomes
    assert outcomes.get(("back", "list")) == {"listed"}, outcomes
