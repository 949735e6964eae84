"""The store's history names the user the host let in: wshost hands the
authenticated user to the store for the duration of each plug-in call."""

import os
import subprocess
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wshost_harness import WSHOST, Host  # noqa: E402
from test_wshost_security import (MOUNT, PASSWORD, PLUGIN, WSHOST_USER, add_user,  # noqa: E402
                                  basic, remove, reply, self_signed, upload)

ADMIN = os.environ.get("ZRCERTSTOR_ADMIN", "")

pytestmark = pytest.mark.skipif(not (WSHOST and PLUGIN and WSHOST_USER and ADMIN),
                                reason="set by ctest")


def history(store):
    done = subprocess.run([ADMIN, "history"], env=dict(os.environ, ZRCERTSTOR_DATABASE=store),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert done.returncode == 0, done.stderr
    rows = []
    for line in done.stdout.decode("utf-8").splitlines():
        words = line.split()
        rows.append({"action": words[1], "id": words[2], "who": line.rsplit("  by ", 1)[1]})
    return rows


def test_each_change_names_the_user_of_its_request(tmp_path):
    credentials = str(tmp_path / "users")
    add_user(credentials, "alice", PASSWORD)
    add_user(credentials, "bob", PASSWORD)
    roots = []
    for i in range(16):
        cert, _ = self_signed(str(tmp_path), "root%d" % i, "/CN=History %d" % i)
        with open(cert, "rb") as f:
            roots.append(f.read())
    store = str(tmp_path / "store.db")
    owner = {}
    with Host([MOUNT], store=store, credentials=credentials,
              extra_args=["--max-body", "65536"]) as h:
        # Two users at once on the host's threads: each row names its own.
        def work(user, pems):
            for pem in pems:
                root = reply(upload(h, basic(user, PASSWORD), pem))
                assert root.get("status") == "0", root.attrib
                owner[root.get("certID")] = user
        workers = [threading.Thread(target=work, args=(u, roots[i::2]))
                   for i, u in enumerate(["alice", "bob"])]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        assert len(owner) == 16
        # Refused: already there (the store), and too large (the host).
        assert reply(upload(h, basic("bob", PASSWORD), roots[0])).get("status") == "-390105"
        assert upload(h, basic("bob", PASSWORD), b"x" * 70000).status == 413
        removed = sorted(owner)[0]
        assert reply(remove(h, basic("bob", PASSWORD), removed)).get("status") == "0"
    rows = history(store)
    assert [r["action"] for r in rows] == ["add"] * 16 + ["remove"]
    for row in rows[:16]:
        assert row["who"] == owner[row["id"]], row
    assert rows[16] == {"action": "remove", "id": removed, "who": "bob"}
