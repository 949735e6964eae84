"""The real host with the real store and the plug-in, for the soak and crash
runs: starting and killing the host, the three requests over loopback, the
checks of the answers and of the store's database."""

import http.client
import os
import re
import select
import signal
import sqlite3
import subprocess
import tempfile
import time
import uuid
import xml.etree.ElementTree as ElementTree

LIST = "/certmgt/certificateGetInfo"
REMOVE = "/certmgt/certificatePostRemove"
UPLOAD = "/certmgt/certificateUploadCertificate"
KEY_PASSWORD = "soak"


def require(name):
    value = os.environ.get(name, "")
    if not value or not os.path.exists(value):
        raise SystemExit("set %s to the built file (now %r)" % (name, value))
    return value


class Host:
    """One wshost process on a free loopback port, with the plug-in mounted at
    /certmgt and the store at `store`."""

    def __init__(self, store, upload_parent, extra_args=(), preexec=None):
        self.wshost = require("WSHOST")
        self.plugin = require("CERTMGT_PLUGIN")
        self.store = store
        self.upload_parent = upload_parent
        self.extra_args = list(extra_args)
        self.preexec = preexec
        self.process = None
        self.port = None
        self.log_path = os.path.join(upload_parent, "..", "wshost-%d.log" % os.getpid())

    def start(self):
        args = [self.wshost, "--listen", "127.0.0.1", "--port", "0", "--no-auth",
                "--store", self.store, "--upload-dir", self.upload_parent,
                "--no-access-log", "--mount", "/certmgt=%s:certmgt" % self.plugin]
        args += self.extra_args
        log = open(self.log_path, "ab")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=log,
                                        preexec_fn=self.preexec)
        log.close()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.5)
            if ready:
                line = self.process.stdout.readline()
                match = re.search(rb"listening on http://127\.0\.0\.1:(\d+)/", line)
                if match:
                    self.port = int(match.group(1))
                    return self
                if not line:
                    break
            if self.process.poll() is not None:
                break
        raise RuntimeError("wshost did not start:\n" + self.log())

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")[-4000:]
        except OSError:
            return ""

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.process.stdout.close()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=120)
        self.process.stdout.close()
        return code

    def rss_kib(self):
        """Resident and peak resident set of the host, in KiB."""
        values = {}
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0])
        return values.get("VmRSS", 0), values.get("VmHWM", 0)

    def spooled_files(self):
        found = []
        for root, _, files in os.walk(self.upload_parent):
            found += [os.path.join(root, name) for name in files]
        return found

    # Requests. Each returns (HTTP status, body bytes); a connection that the
    # host drops raises OSError or http.client.HTTPException.
    def request(self, method, path, body=None, headers=None, timeout=60):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def list(self):
        return self.request("GET", LIST)

    def remove(self, cert_id):
        body = ('<remove certID="%s"/>' % cert_id).encode()
        return self.request("POST", REMOVE, body, {"Content-Type": "text/xml"})

    def upload(self, cert, key=None):
        """cert, key: (file name, bytes)."""
        if key is None:
            document = '<upload certfile="%s"/>' % cert[0]
            files = [("certfile", cert)]
        else:
            document = ('<upload certfile="%s"><private keyfile="%s" password="%s"/></upload>'
                        % (cert[0], key[0], KEY_PASSWORD))
            files = [("certfile", cert), ("keyfile", key)]
        body, content_type = multipart([("request", document)], files)
        return self.request("POST", UPLOAD, body, {"Content-Type": content_type})


def multipart(fields, files):
    boundary = "----soak" + uuid.uuid4().hex
    parts = []
    for name, value in fields:
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n"
                      % (boundary, name)).encode() + value.encode() + b"\r\n")
    for field, (filename, content) in files:
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n"
                      % (boundary, field, filename)).encode() + content + b"\r\n")
    parts.append(("--%s--\r\n" % boundary).encode())
    return b"".join(parts), "multipart/form-data; boundary=%s" % boundary


class Answer:
    """A reply as the client judges it."""

    def __init__(self, http_status, body):
        self.http_status = http_status
        self.body = body
        self.root = None
        self.status = None
        self.problem = None
        if http_status != 200:
            self.problem = "HTTP %d" % http_status
            return
        try:
            self.root = ElementTree.fromstring(body)
        except ElementTree.ParseError as error:
            self.problem = "not XML (%s): %r" % (error, body[:200])
            return
        if not body.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n'):
            self.problem = "no XML declaration: %r" % body[:80]
            return
        text = self.root.get("status")
        if text is None or not re.fullmatch(r"-?\d+", text):
            self.problem = "no status: %r" % body[:200]
            return
        self.status = int(text)

    def ids(self):
        return [c.get("certID") for c in self.root.iter("certificate")]

    def subjects(self):
        result = {}
        for certificate in self.root.iter("certificate"):
            subject = certificate.find("subject")
            cn = subject.find("cn") if subject is not None else None
            result[certificate.get("certID")] = cn.text if cn is not None else None
        return result


def integrity(store):
    """SQLite's own check, and the rows that hang from certificates."""
    db = sqlite3.connect(store)
    try:
        check = db.execute("PRAGMA integrity_check").fetchall()
        orphans = db.execute("PRAGMA foreign_key_check").fetchall()
        keyed = {row[0] for row in db.execute(
            "SELECT c.subject_cn FROM certificate c JOIN private_key k ON k.certificate_seq = c.seq")}
        subjects = [row[0] for row in db.execute("SELECT subject_cn FROM certificate")]
    finally:
        db.close()
    problems = []
    if check != [("ok",)]:
        problems.append("integrity_check: %r" % check)
    if orphans:
        problems.append("rows without their certificate: %r" % orphans[:5])
    return problems, subjects, keyed


def make_material(directory, count, keyed_every=3):
    """`count` distinct self-signed certificates; every `keyed_every`-th one
    with an encrypted private key. Returns [(name, cert bytes, key bytes or None)]."""
    material = []
    for i in range(count):
        stem = os.path.join(directory, "soak%03d" % i)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", stem + ".clear",
                        "-out", stem + ".pem", "-days", "30", "-subj",
                        "/CN=soak %03d/O=Reliability" % i],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        key = None
        if i % keyed_every == 0:
            subprocess.run(["openssl", "pkey", "-in", stem + ".clear", "-aes256", "-passout",
                            "pass:" + KEY_PASSWORD, "-out", stem + ".key"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(stem + ".key", "rb") as f:
                key = f.read()
        with open(stem + ".pem", "rb") as f:
            material.append(("soak %03d" % i, f.read(), key))
    return material


def workspace(prefix):
    directory = tempfile.mkdtemp(prefix=prefix)
    uploads = os.path.join(directory, "spool")
    os.mkdir(uploads)
    return directory, uploads, os.path.join(directory, "store.db")


def remove_everything(host, problems):
    """Removes every listed certificate; returns how many there were."""
    listing = Answer(*host.list())
    if listing.problem is not None:
        problems.append("final listing: " + listing.problem)
        return 0
    for cert_id in listing.ids():
        removal = Answer(*host.remove(cert_id))
        if removal.problem is not None or removal.status != 0:
            problems.append("cannot remove %s: %r" % (cert_id, removal.body[:200]))
    after = Answer(*host.list())
    if after.problem is not None or after.ids():
        problems.append("store not empty after removing everything: %r" % after.body[:200])
    return len(listing.ids())


def report(name, problems):
    """Prints the verdict; the exit status for it."""
    for problem in problems[:20]:
        print("%s: PROBLEM: %s" % (name, problem))
    print("%s: %s" % (name, "ok" if not problems else "%d problems" % len(problems)))
    return 1 if problems else 0
