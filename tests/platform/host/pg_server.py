"""A private PostgreSQL server for a suite (postgres_server.sh), with a
database of its own for each store a test makes."""

import os
import shutil
import subprocess
import tempfile

import pytest

SERVER_SCRIPT = os.environ.get("CERTSTORE_POSTGRES_SERVER", "")


class Server:
    """The private server of postgres_server.sh, started by the suite that uses it."""

    def __init__(self, name, tcp=False):
        """tcp: also on loopback TCP with TLS (tcp_conninfo, tls_ca, tls_other_ca)."""
        self.name = name
        self.state = tempfile.mkdtemp(prefix="certmgt-%s-pg-" % name)
        result = subprocess.run([SERVER_SCRIPT, "start-tcp" if tcp else "start", self.state],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode == 77:
            reason = open(os.path.join(self.state, "unavailable")).read().strip()
            shutil.rmtree(self.state, ignore_errors=True)
            pytest.skip("PostgreSQL unavailable: " + reason)
        assert result.returncode == 0, result.stdout.decode(errors="replace")
        self.conninfo = self._read("conninfo")
        self.psql = os.path.join(self._read("bindir"), "psql")
        self.databases = 0
        if tcp:
            self.tcp_conninfo = self._read("tcp_conninfo")
            self.tls_ca = self._read("tls_ca")
            self.tls_other_ca = self._read("tls_other_ca")
            self.server_log = self._read("server_log")
            self.login_password = self._read("login_password")
            self.tls_client = self._read("tls_client")
            self.key_passphrase = self._read("tls_key_passphrase")

    def _read(self, name):
        with open(os.path.join(self.state, name)) as f:
            return f.read().strip()

    def new_database(self, owner=None):
        self.databases += 1
        name = "%s%d_%d" % (self.name, os.getpid(), self.databases)
        self.sql("postgres", "CREATE DATABASE " + name + (" OWNER " + owner if owner else ""))
        return "%s dbname=%s" % (self.conninfo, name)

    def new_database_name(self, owner=None):
        return self.new_database(owner).rsplit("dbname=", 1)[1]

    def sql(self, database, statement):
        return subprocess.run([self.psql, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                               "%s dbname=%s" % (self.conninfo, database), "-c", statement],
                              check=True, stdout=subprocess.PIPE).stdout.decode().strip()

    def action(self, action):
        subprocess.run([SERVER_SCRIPT, action, self.state], check=True)

    def close(self):
        subprocess.run([SERVER_SCRIPT, "stop", self.state])
        shutil.rmtree(self.state, ignore_errors=True)
