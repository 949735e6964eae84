"""Starts wshost on a free loopback port and drives it over real HTTP."""

import http.client
import os
import re
import select
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import uuid

WSHOST = os.environ.get("WSHOST", "")


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def text(self):
        # Probe answers echo client bytes that need not be UTF-8.
        return self.body.decode("utf-8", "surrogateescape")

    def fields(self):
        """The probe plug-in's key=value lines; values are unescaped."""
        result = {}
        for line in self.text().split("\n"):
            key, sep, value = line.partition("=")
            if sep:
                value = value.replace("\\n", "\n").replace("\\0", "\0")
                result[key] = value.replace("\\\\", "\\")
        return result


class Host:
    """One wshost process; use as a context manager."""

    def __init__(self, mounts, extra_args=(), env=None, store=None, credentials=None,
                 tls=None):
        """credentials: a credentials file, else the host runs with --no-auth;
        tls: (certificate, key) PEM paths for HTTPS."""
        self.mounts = mounts
        self.extra_args = list(extra_args)
        self.credentials = credentials
        self.tls = tls
        self.env = dict(os.environ)
        if env:
            self.env.update(env)
        self.store = store
        self.tmp = tempfile.TemporaryDirectory(prefix="wshost-test-")
        self.upload_parent = os.path.join(self.tmp.name, "uploads")
        os.mkdir(self.upload_parent)
        self.stderr_path = os.path.join(self.tmp.name, "stderr.txt")
        self.process = None
        self.port = None
        self.returncode = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        self.tmp.cleanup()

    def start(self):
        args = [WSHOST, "--port", "0", "--upload-dir", self.upload_parent]
        for mount in self.mounts:
            args += ["--mount", mount]
        if self.store:
            args += ["--store", self.store]
        args += ["--credentials", self.credentials] if self.credentials else ["--no-auth"]
        if self.tls:
            args += ["--tls-cert", self.tls[0], "--tls-key", self.tls[1]]
        args += self.extra_args
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self._stderr,
                                        env=self.env)
        deadline = time.monotonic() + 60
        line = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.5)
            if ready:
                line = self.process.stdout.readline()
                match = re.search(rb"listening on https?://127\.0\.0\.1:(\d+)/", line)
                if match:
                    self.port = int(match.group(1))
                    return
                if not line:
                    break
            if self.process.poll() is not None:
                break
        raise RuntimeError("wshost did not start: %r %s" % (line, self.log()))

    def stop(self, expect_clean=True):
        if self.process is None or self.returncode is not None:
            return self.returncode
        self.process.send_signal(signal.SIGTERM)
        try:
            self.returncode = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.returncode = self.process.wait()
        self.process.stdout.close()
        self._stderr.close()
        if expect_clean:
            assert self.returncode == 0, "wshost exited with %s:\n%s" % (self.returncode,
                                                                        self.log())
        return self.returncode

    def log(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def log_when(self, text, timeout=10):
        """The log once it holds `text`: a line is written when its request
        completes, which can be just after the client has read the answer."""
        deadline = time.monotonic() + timeout
        while text not in self.log() and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.log()

    def upload_files(self):
        """Files left in the host's private upload directories."""
        found = []
        for root, _, files in os.walk(self.upload_parent):
            found += [os.path.join(root, f) for f in files]
        return found

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % ("https" if self.tls else "http", self.port, path)

    def connection(self, timeout=30):
        if self.tls:
            context = ssl.create_default_context(cafile=self.tls[0])
            context.check_hostname = False
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               context=context)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=30):
        connection = self.connection(timeout)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return Response(response.status, dict(response.getheaders()), response.read())
        finally:
            connection.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body, content_type="text/xml", **kw):
        headers = {"Content-Type": content_type}
        headers.update(kw.pop("headers", {}))
        return self.request("POST", path, body=body, headers=headers, **kw)

    def post_form(self, path, fields, files=(), **kw):
        body, content_type = multipart(fields, files)
        return self.post(path, body, content_type, **kw)


def multipart(fields, files=()):
    """fields: [(name, text)]; files: [(field, file name, bytes)]."""
    boundary = "----wshost" + uuid.uuid4().hex
    parts = []
    for name, value in fields:
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n"
                      % (boundary, name)).encode() + value.encode("utf-8") + b"\r\n")
    for field, filename, content in files:
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n"
                      % (boundary, field, filename)).encode("utf-8") + content + b"\r\n")
    parts.append(("--%s--\r\n" % boundary).encode())
    return b"".join(parts), "multipart/form-data; boundary=%s" % boundary


def raw_answers(host, data, timeout=10):
    """Sends bytes as they are; returns the answers read until the host
    closes, each as (status, headers, body), and whether it closed."""
    received = b""
    closed = False
    with socket.create_connection(("127.0.0.1", host.port), timeout=timeout) as sock:
        sock.sendall(data)
        sock.settimeout(2)
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    closed = True
                    break
                received += chunk
        except socket.timeout:
            pass
    answers = []
    while received:
        head, separator, rest = received.partition(b"\r\n\r\n")
        assert separator, received
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            assert name.lower() not in headers, lines
            headers[name.lower()] = value.strip()
        length = int(headers["content-length"])
        answers.append((int(lines[0].split(" ")[1]), headers, rest[:length]))
        received = rest[length:]
    return answers, closed
