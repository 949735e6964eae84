"""wshost started from a configuration file, with the command line on top."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wshost_harness import WSHOST, Host  # noqa: E402

PROBE = os.environ.get("WSHOST_PROBE", "")

pytestmark = pytest.mark.skipif(not (WSHOST and PROBE), reason="WSHOST and WSHOST_PROBE are set by ctest")


def test_the_file_configures_and_the_command_line_wins(tmp_path):
    config = tmp_path / "wshost.conf"
    # The harness adds --port 0: were the file's port used, a second run of
    # this suite (or anything on 8080) would collide.
    config.write_text("# made by the test\n"
                      "mount = /probe=%s:probe\n"
                      "port = 8080\n"
                      "max-body = 100\n" % PROBE)
    with Host([], extra_args=["--config", str(config)]) as h:
        assert h.port != 8080
        assert h.get("/probe/x").status == 200
        assert h.post("/probe/x", b"x" * 101).status == 413
        assert h.post("/probe/x", b"x" * 100).status == 200


def test_a_wrong_line_stops_the_start_naming_file_and_line(tmp_path):
    config = tmp_path / "wshost.conf"
    config.write_text("mount = /probe=%s:probe\nno-auth = yes\nmax-body = 1k\n" % PROBE)
    result = subprocess.run([WSHOST, "--config", str(config), "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    assert result.returncode == 2
    assert b"listening" not in result.stdout
    assert ("%s:3: max-body = 1k: needs 0 to" % config).encode() in result.stderr


def test_version():
    result = subprocess.run([WSHOST, "--version"], stdout=subprocess.PIPE, timeout=30, check=True)
    assert result.stdout.startswith(b"wshost ")
    assert result.stdout.split()[1][0:1].isdigit()
