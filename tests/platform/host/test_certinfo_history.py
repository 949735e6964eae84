"""The details plug-in's history handler behind wshost: the store's changes
with the user the host let in, as the page's History view reads them."""

import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wshost_harness import WSHOST, Host  # noqa: E402
from test_wshost_security import (MOUNT, PASSWORD, PLUGIN, WSHOST_USER, add_user,  # noqa: E402
                                  basic, remove, reply, self_signed, upload)

INFO = os.environ.get("CERTINFO_PLUGIN", "")
HISTORY = "/certinfo/certificateGetHistory"
ALICE = basic("alice", PASSWORD)

pytestmark = pytest.mark.skipif(not (WSHOST and PLUGIN and WSHOST_USER and INFO), reason="set by ctest")


def fingerprint(pem_path):
    out = subprocess.run(["openssl", "x509", "-in", pem_path, "-noout", "-fingerprint", "-sha256"],
                         check=True, stdout=subprocess.PIPE).stdout.decode()
    return out.strip().split("=", 1)[1]


def history(host, query=""):
    root = reply(host.get(HISTORY + query, headers=ALICE))
    assert root.tag == "history"
    return root


def test_history_names_each_change_and_its_user(tmp_path):
    credentials = str(tmp_path / "users")
    add_user(credentials, "alice", PASSWORD)
    made = [self_signed(str(tmp_path), "h%d" % i, "/O=History/CN=History %d" % i)[0] for i in range(2)]
    with Host([MOUNT, "/certinfo=%s:certinfo" % INFO], store=str(tmp_path / "store.db"),
              credentials=credentials) as h:
        root = history(h)
        assert (root.get("status"), list(root)) == ("0", [])
        ids = []
        for path in made:
            with open(path, "rb") as f:
                answer = reply(upload(h, ALICE, f.read()))
            assert answer.get("status") == "0"
            ids.append(answer.get("certID"))
        assert reply(remove(h, ALICE, ids[0])).get("status") == "0"

        root = history(h)
        assert root.get("status") == "0"
        changes = [c.attrib for c in root]
        assert [(c["action"], c["certID"]) for c in changes] == [
            ("add", ids[0]), ("add", ids[1]), ("remove", ids[0])]
        for change, path in zip(changes, [made[0], made[1], made[0]]):
            assert change["who"] == "alice"
            assert change["type"] == "trusted"
            assert change["sha256"] == fingerprint(path)
            assert change["subjectCN"] == change["issuerCN"]
            assert change["subjectCN"].startswith("History ")
        assert [int(c["sequence"]) for c in changes] == sorted(int(c["sequence"]) for c in changes)
        day = changes[0]["time"][:10]
        assert len(history(h, "?since=" + day)) == 3
        assert len(history(h, "?since=" + changes[0]["time"])) == 3
        root = history(h, "?since=9999-01-01")
        assert (root.get("status"), list(root)) == ("0", [])
        for bad in ("yesterday", "2026-1-01", "2026-12-24T00:00:00", "%3Cx%3E"):
            root = history(h, "?since=" + bad)
            assert (root.get("status"), list(root)) == ("-1967362033", []), bad


def test_a_store_that_cannot_be_opened_is_reported(tmp_path):
    credentials = str(tmp_path / "users")
    add_user(credentials, "alice", PASSWORD)
    blocker = tmp_path / "not-a-directory"
    blocker.write_text("x")
    with Host([MOUNT, "/certinfo=%s:certinfo" % INFO], store=str(blocker / "store.db"),
              credentials=credentials) as h:
        root = history(h)
        assert (root.get("status"), list(root)) == ("-375200", [])
