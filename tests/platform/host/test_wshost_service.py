"""wshost under a service manager: readiness and stopping told over the
notification socket, as systemd's Type=notify expects them."""

import os
import socket
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wshost_harness import WSHOST, Host  # noqa: E402

PROBE = os.environ.get("WSHOST_PROBE", "")

pytestmark = pytest.mark.skipif(not (WSHOST and PROBE), reason="WSHOST and WSHOST_PROBE are set by ctest")


def messages(sock):
    """The datagrams waiting on the socket, each as a dict of its fields."""
    found = []
    while True:
        try:
            data = sock.recv(4096)
        except socket.timeout:
            return found
        found.append(dict(line.split("=", 1) for line in data.decode().split("\n") if line))
        sock.settimeout(0.5)


@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_ready_once_listening_and_stopping_at_sigterm(tmp_path, abstract):
    # NOTIFY_SOCKET names a file, or after "@" a name in the abstract
    # namespace, which the socket binds with a leading zero byte.
    if abstract:
        name = "@wshost-notify-%d-%s" % (os.getpid(), tmp_path.name)
        bound = "\0" + name[1:]
    else:
        name = bound = str(tmp_path / "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(bound)
    sock.settimeout(10)
    try:
        with Host(["/probe=%s:probe" % PROBE], env={"NOTIFY_SOCKET": name}) as h:
            ready = messages(sock)
            assert [m.get("READY") for m in ready] == ["1"], ready
            assert ready[0]["STATUS"] == "listening on port %d" % h.port
            # Ready means ready: the host answers at once.
            assert h.get("/probe/x").status == 200
            sock.settimeout(10)
            h.stop()
        stopping = messages(sock)
        assert [m.get("STOPPING") for m in stopping] == ["1"], stopping
    finally:
        sock.close()
