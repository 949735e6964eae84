"""./serve as a new user meets it: the block it prints once the host
listens, every printed curl line run exactly as printed on a terminal where
only the password is typed, the README's copies of those lines, the second
run, a busy port and a host that cannot start. Runs the binaries of this
build (CERTMGT_SERVE_BUILD) with the state in a temporary directory."""

import base64
import os
import pty
import re
import select
import signal
import subprocess
import time
import urllib.request

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("CERTMGT_SERVE_BUILD", "")

pytestmark = pytest.mark.skipif(not BUILD, reason="CERTMGT_SERVE_BUILD is set by ctest")

END_OF_BLOCK = "Ctrl-C stops the service."
PROMPT = b"Enter host password for user 'admin':"


class Serve:
    """One ./serve in a session of its own, so that a signal to its process
    group reaches it the way the terminal's Ctrl-C does."""

    def __init__(self, state, *args):
        env = dict(os.environ, CERTMGT_SERVE_BUILD=BUILD, CERTMGT_SERVE_VAR=str(state))
        self.process = subprocess.Popen([os.path.join(ROOT, "serve"), *args], cwd=ROOT, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)

    def read_block(self, timeout=60):
        """Standard output up to the end of the block."""
        deadline = time.monotonic() + timeout
        fd = self.process.stdout.fileno()
        out = b""
        while END_OF_BLOCK.encode() + b"\n" not in out:
            remaining = deadline - time.monotonic()
            assert remaining > 0, "no block within %ss: %r" % (timeout, out)
            ready, _, _ = select.select([fd], [], [], remaining)
            if ready:
                chunk = os.read(fd, 4096)
                assert chunk, "./serve ended before its block: %r %r" % (
                    out, self.process.stderr.read())
                out += chunk
        return out.decode().split("\n")[:-1]

    def interrupt(self, timeout=30):
        os.killpg(self.process.pid, signal.SIGINT)
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            raise
        return code, self.process.stderr.read().decode()

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def on_terminal(line, password, cwd):
    """Runs a printed line with bash on a terminal of its own and types the
    password at each of curl's prompts; returns exit code, output, prompts."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execvp("bash", ["bash", "-c", line])
    out, prompts = b"", 0
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: the line has ended and closed the terminal
            break
        if not chunk:
            break
        out += chunk
        while out.count(PROMPT) > prompts:
            os.write(fd, password.encode() + b"\n")
            prompts += 1
    else:
        os.kill(pid, signal.SIGKILL)
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out.decode(errors="replace"), prompts


def listing(url, password):
    request = urllib.request.Request(url + "certmgt/certificateGetInfo", headers={
        "Authorization": "Basic " + base64.b64encode(("admin:" + password).encode()).decode()})
    with urllib.request.urlopen(request, timeout=30) as response:
        return response.read().decode()


def parse_block(lines):
    text = "\n".join(lines)
    url = re.search(r"^Certificate service at (http://127\.0\.0\.1:(\d+)/) ", text, re.M)
    assert url, text
    where = re.search(r"^Try it in (\S+) ", text, re.M)
    assert where, text
    commands = [line[2:] for line in lines if line.startswith(("  curl ", "  id="))]
    return url.group(1), int(url.group(2)), where.group(1), commands


def readme_lines():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    section = text[text.index("## Running the service"):text.index("### wshost")]
    block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    return block.strip().split("\n")


def test_first_run_block_and_every_printed_line_works(tmp_path):
    state = tmp_path / "var"
    serve = Serve(state, "--port", "0")
    try:
        lines = serve.read_block()
        # Nothing of the build or the host's start before the block.
        assert lines[0] == "" and lines[1].startswith("Certificate service at "), lines
        url, port, cwd, commands = parse_block(lines)
        assert port != 0
        password = re.search(r'First run: user "admin", password: (\S+)$', "\n".join(lines),
                             re.M).group(1)
        assert len(password) == 24
        assert len(commands) == 3, lines

        # Run as printed, in order: list, upload, remove the first listed.
        code, out, prompts = on_terminal(commands[0], password, cwd)
        assert (code, prompts) == (0, 1), out
        assert '<certificates status="0"/>' in out
        code, out, prompts = on_terminal(commands[1], password, cwd)
        assert (code, prompts) == (0, 1), out
        uploaded = re.search(r'<uploadResponse certID="(\{[-0-9A-F]{36}\})" status="0"/>', out)
        assert uploaded, out
        assert uploaded.group(1) in listing(url, password)
        code, out, prompts = on_terminal(commands[2], password, cwd)
        assert (code, prompts) == (0, 2), out
        assert '<remove status="0"/>' in out
        assert '<certificates status="0"/>' in listing(url, password)

        # The README shows the same lines for the default port, run in the
        # repository with the state in ./var/.
        assert cwd == ROOT
        printed = [c.replace(url[:-1], "http://127.0.0.1:8080").replace(str(state), "var")
                   for c in commands]
        assert readme_lines() == printed

        code, err = serve.interrupt()
        assert code == 0, err
        assert "wshost: SIGINT, stopping" in err
        assert password not in err
    finally:
        serve.kill()

    # The second run shows no password, says how to set one, and the first
    # one still works.
    again = Serve(state, "--port", "0")
    try:
        lines = again.read_block()
        text = "\n".join(lines)
        assert "password:" not in text and password not in text
        assert 'Log in as "admin" with the password shown at the first run.' in text
        assert re.search(r"run: \S+/wshost-user --file \S+/credentials admin$", text, re.M), text
        url, port, _, _ = parse_block(lines)
        assert '<certificates status="0"/>' in listing(url, password)

        # A port in use is said first, before anything is built or printed.
        busy = Serve(tmp_path / "other", "--port", str(port))
        out, err = busy.process.communicate(timeout=30)
        assert busy.process.returncode == 1
        assert out == b""
        assert err.decode().startswith("serve: port %d on 127.0.0.1 is already in use" % port), err
        assert not (tmp_path / "other").exists()
        assert again.interrupt()[0] == 0
    finally:
        again.kill()


def test_a_host_that_cannot_start_shows_no_password_and_keeps_none(tmp_path):
    state = tmp_path / "var"
    serve = Serve(state, "--port", "0", "--threads", "0")
    try:
        out, err = serve.process.communicate(timeout=60)
    finally:
        serve.kill()
    assert serve.process.returncode != 0
    assert out == b""
    err = err.decode()
    assert "--threads" in err and "serve: the host did not start" in err, err
    # A password nobody saw is of no use; the next run makes another.
    assert not (state / "credentials").exists()

