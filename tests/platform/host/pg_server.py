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

    def __init__(self, name):
        self.name = name
        self.state = tempfile.mkdtemp(prefix="certmgt-%s-pg-" % name)
        result = subprocess.run([SERVER_SCRIPT, "start", self.state], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        if result.returncode == 77:
            reason = open(os.path.join(self.state, "unavailable")).read().strip()
            shutil.rmtree(self.state, ignore_errors=True)
            pytest.skip("PostgreSQL unavailable: " + reason)
        assert result.returncode == 0, result.stdout.decode(errors="replace")
        self.conninfo = self._read("conninfo")
        self.psql = os.path.join(self._read("bindir"), "psql")
        self.databases = 0

    def _read(self, name):
        with open(os.path.join(self.state, name)) as f:
            return f.read().strip()

    def new_database(self):
        self.databases += 1
        name = "%s%d_%d" % (self.name, os.getpid(), self.databases)
        self.sql("postgres", "CREATE DATABASE " + name)
        return "%s dbname=%s" % (self.conninfo, name)

    def sql(self, database, statement):
        return subprocess.run([self.psql, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                               "%s dbname=%s" % (self.conninfo, database), "-c", statement],
                              check=True, stdout=subprocess.PIPE).stdout.decode().strip()

    def action(self, action):
        subprocess.run([SERVER_SCRIPT, action, self.state], check=True)

    def close(self):
        subprocess.run([SERVER_SCRIPT, "stop", self.state])
        shutil.rmtree(self.state, ignore_errors=True)
