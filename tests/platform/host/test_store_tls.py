"""The store on PostgreSQL over loopback TCP, with and without TLS: the real
admin tool and host, a private server whose CA and certificate openssl makes
for the run, and a table of locations with the promised outcome of each."""

import fcntl
import os
import subprocess
import sys
import termios
import xml.etree.ElementTree as ET

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pg_server import SERVER_SCRIPT, Server  # noqa: E402
from wshost_harness import Host  # noqa: E402

ADMIN = os.environ.get("ZRCERTSTOR_ADMIN", "")
PLUGIN = os.environ.get("CERTMGT_PLUGIN", "")

pytestmark = pytest.mark.skipif(not (ADMIN and PLUGIN and SERVER_SCRIPT),
                                reason="ZRCERTSTOR_ADMIN, CERTMGT_PLUGIN and "
                                       "CERTSTORE_POSTGRES_SERVER are set by ctest")

LOGIN_ROLE = "zrtest_login"
CERT_ROLE = "zrtest_cert"
KEY_PASSPHRASE = "key-passphrase-secret"
URI_PASSWORD = "uri-password-secret"
NO_TLS = "server does not support SSL, but SSL was required"


@pytest.fixture(scope="module")
def server():
    s = Server("tls", tcp=True)
    yield s
    s.close()


@pytest.fixture(scope="module")
def passfile(server, tmp_path_factory):
    """The login role's password where libpq looks for it, never in a location."""
    path = str(tmp_path_factory.mktemp("pgpass") / "pgpass")
    with open(path, "w") as f:
        f.write("*:*:*:%s:%s\n" % (LOGIN_ROLE, server.login_password))
    os.chmod(path, 0o600)
    return path


@pytest.fixture(scope="module")
def services(server, tmp_path_factory):
    """A service file: the TCP server without an sslmode and with sslmode=disable,
    and the local socket without an sslmode."""
    path = str(tmp_path_factory.mktemp("services") / "pg_service.conf")
    settings = "\n".join(server.tcp_conninfo.split()) + "\nuser=zrtest\n"
    socket = "\n".join(server.conninfo.split()) + "\n"
    with open(path, "w") as f:
        f.write("[tcp]\n%s[tcp_clear]\n%ssslmode=disable\n[socket]\n%s" % (settings, settings,
                                                                          socket))
    return path


def secrets(server):
    return [server.login_password, server.key_passphrase, KEY_PASSPHRASE, URI_PASSWORD]


def admin_list(location, env):
    full = dict(os.environ, ZRCERTSTOR_DATABASE=location, **env)
    for name in ("PGSSLMODE", "PGSERVICE", "PGSERVICEFILE", "PGPASSFILE"):
        if name not in env:
            full.pop(name, None)
    # At a terminal, as an administrator runs it: a passphrase prompt there
    # would wait (and time out) rather than fail.
    controller, terminal = os.openpty()

    def controlling_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    try:
        result = subprocess.run([ADMIN, "list"], env=full, stdin=terminal,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=controlling_terminal, timeout=30)
    finally:
        os.close(terminal)
        os.close(controller)
    return result.returncode, result.stdout.decode(errors="replace"), \
        result.stderr.decode(errors="replace")


def sessions_logged(server, database):
    """Whether each session the server authorised on `database` was encrypted."""
    with open(server.server_log, errors="replace") as f:
        return ["SSL enabled" in line for line in f
                if "connection authorized:" in line and "database=%s " % database in line]


def check(server, location, env, outcome, database):
    """outcome: "tls" or "clear" for a store that opens, with the sessions
    the server saw encrypted or not; else the texts the refusal names."""
    status, out, err = admin_list(location, env)
    for secret in secrets(server):
        assert secret not in out + err, (secret, out, err)
    if outcome in ("tls", "clear"):
        assert (status, out, err) == (0, "", ""), (out, err)
        assert sessions_logged(server, database) != []
        assert set(sessions_logged(server, database)) == {outcome == "tls"}
        return
    assert status == 1, (out, err)
    assert out == ""
    # One line naming the cause, never a crash or a bare failure.
    assert err.startswith("zrcertstor-admin: cannot open ") and err.count("\n") == 1, err
    for text in outcome:
        assert text in err, err
    # No silent fallback: the store never got as far as its schema.
    assert server.sql(database, "SELECT to_regclass('zrcertstor_schema') IS NULL") == "t"


def location_fields(server, database, passfile, services):
    tcp = server.tcp_conninfo
    return {
        "tcp": tcp,
        "port": tcp.rsplit("port=", 1)[1],
        "socket": server.conninfo.split()[0].split("=", 1)[1],
        "ca": server.tls_ca,
        "other_ca": server.tls_other_ca,
        "db": database,
        "login": LOGIN_ROLE,
        "cert_login": "user=%s %s" % (CERT_ROLE, server.tls_client),
        "client_key_passphrase": server.key_passphrase,
        "key_passphrase": KEY_PASSPHRASE,
        "uri_password": URI_PASSWORD,
        "passfile": passfile,
        "services": services,
    }


def run_row(server, passfile, services, row):
    location, env, outcome = row
    owner = LOGIN_ROLE if "{login}" in location else CERT_ROLE if "{cert_login}" in location else None
    database = server.new_database_name(owner=owner)
    fields = location_fields(server, database, passfile, services)
    env = {k: v.format(**fields) for k, v in env.items()}
    if owner == LOGIN_ROLE:
        env["PGPASSFILE"] = passfile
    check(server, location.format(**fields), env, outcome, database)


VERIFY = "{tcp} user=zrtest dbname={db} sslmode=verify-full sslrootcert={ca}"

# The server with TLS; its certificate names localhost only.
WITH_TLS = {
    "verify-full, right CA and name": (VERIFY, {}, "tls"),
    "verify-full as a URI": (
        "postgresql://zrtest@localhost:{port}/{db}?hostaddr=127.0.0.1&sslmode=verify-full"
        "&sslrootcert={ca}", {}, "tls"),
    "verify-full, password from PGPASSFILE": (
        "{tcp} user={login} dbname={db} sslmode=verify-full sslrootcert={ca}", {}, "tls"),
    "no sslmode: encrypted by the store's default": ("{tcp} user=zrtest dbname={db}", {}, "tls"),
    "wrong CA": (
        "{tcp} user=zrtest dbname={db} sslmode=verify-full sslrootcert={other_ca}", {},
        ["certificate verify failed", "sslrootcert='"]),
    "wrong CA, key passphrase not shown": (
        "{tcp} user=zrtest dbname={db} sslmode=verify-full sslrootcert={other_ca} "
        "sslpassword={key_passphrase}", {}, ["certificate verify failed"]),
    "wrong CA, password from PGPASSFILE not shown": (
        "{tcp} user={login} dbname={db} sslmode=verify-full sslrootcert={other_ca}", {},
        ["certificate verify failed"]),
    "client certificate, its key's passphrase given": (
        "{tcp} {cert_login} dbname={db} sslmode=verify-full sslrootcert={ca} "
        "sslpassword={client_key_passphrase}", {}, "tls"),
    "client certificate, a wrong passphrase not shown": (
        "{tcp} {cert_login} dbname={db} sslmode=verify-full sslrootcert={ca} "
        "sslpassword={key_passphrase}", {}, ["could not load private key file"]),
    "client certificate, no passphrase: refused, not prompted for": (
        "{tcp} {cert_login} dbname={db} sslmode=verify-full sslrootcert={ca}", {},
        ["could not load private key file"]),
    "name not in the certificate": (
        "host=127.0.0.1 port={port} user=zrtest dbname={db} sslmode=verify-full sslrootcert={ca}",
        {}, ['does not match host name "127.0.0.1"']),
    # verify-ca checks the signature only, as libpq documents.
    "verify-ca, name not in the certificate": (
        "host=127.0.0.1 port={port} user=zrtest dbname={db} sslmode=verify-ca sslrootcert={ca}",
        {}, "tls"),
    "CA file missing": (
        "{tcp} user=zrtest dbname={db} sslmode=verify-full sslrootcert={ca}.missing", {},
        ['root certificate file "', "does not exist"]),
    "password in the URI": (
        "postgresql://zrtest:{uri_password}@localhost:{port}/{db}?hostaddr=127.0.0.1", {},
        ["holds a password", "postgresql://zrtest@localhost:"]),
    "password as an encoded URI parameter": (
        "postgresql://zrtest@localhost:{port}/{db}?hostaddr=127.0.0.1&pass%77ord={uri_password}",
        {}, ["holds a password"]),
}


@pytest.mark.parametrize("name", list(WITH_TLS))
def test_with_tls(server, passfile, services, name):
    run_row(server, passfile, services, WITH_TLS[name])


# The same server with TLS turned off, as one that never had it (or a
# network that strips it) looks to a client.
WITHOUT_TLS = {
    "require": ("{tcp} user=zrtest dbname={db} sslmode=require", {}, [NO_TLS]),
    "verify-full": (VERIFY, {}, [NO_TLS]),
    "no sslmode: refused, not clear text": (
        "{tcp} user=zrtest dbname={db}", {}, [NO_TLS, "sslmode=disable allows clear text"]),
    "no sslmode, password from PGPASSFILE": (
        "{tcp} user={login} dbname={db}", {}, [NO_TLS]),
    "sslmode=disable chosen": ("{tcp} user=zrtest dbname={db} sslmode=disable", {}, "clear"),
    "sslmode=prefer chosen": ("{tcp} user=zrtest dbname={db} sslmode=prefer", {}, "clear"),
    "PGSSLMODE=disable chosen": ("{tcp} user=zrtest dbname={db}", {"PGSSLMODE": "disable"},
                                 "clear"),
    "service without sslmode": (
        "service=tcp dbname={db}", {"PGSERVICEFILE": "{services}"},
        ["offered no TLS", "an sslmode says so"]),
    "service with sslmode=disable": (
        "service=tcp_clear dbname={db}", {"PGSERVICEFILE": "{services}"}, "clear"),
    "service on a local socket": (
        "service=socket dbname={db}", {"PGSERVICEFILE": "{services}"}, "clear"),
    "local socket, no sslmode": ("host={socket} port={port} user=zrtest dbname={db}", {}, "clear"),
    "local socket, sslmode=require": (
        "host={socket} port={port} user=zrtest dbname={db} sslmode=require", {}, "clear"),
}


class TestWithoutTls:
    @pytest.fixture(scope="class", autouse=True)
    def tls_off(self, server):
        server.action("tls-off")
        yield
        server.action("tls-on")

    @pytest.mark.parametrize("name", list(WITHOUT_TLS))
    def test_without_tls(self, server, passfile, services, name):
        run_row(server, passfile, services, WITHOUT_TLS[name])


def reply(response):
    assert response.status == 200
    assert response.headers["Content-Type"] == "text/xml"
    return ET.fromstring(response.body)


def upload(host, certificate):
    return reply(host.post_form("/certmgt/certificateUploadCertificate",
                                [("request", '<upload certfile="c.pem"/>')],
                                [("certfile", "c.pem", certificate)]))


def test_the_host_keeps_its_store_over_verified_tls(server, passfile, tmp_path):
    """The plug-in through the host: an upload and a listing over TLS, its
    pooled sessions encrypted; with the wrong CA no repository, and the host's
    log holds no secret either way."""
    pem = str(tmp_path / "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(tmp_path / "k.pem"),
                    "-out", pem, "-days", "30", "-subj", "/CN=over tls"],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(pem, "rb") as f:
        certificate = f.read()
    database = server.new_database_name(owner=LOGIN_ROLE)
    fields = location_fields(server, database, passfile, "")
    location = "{tcp} user={login} dbname={db} sslmode=verify-full sslrootcert={ca}"
    env = {"PGPASSFILE": passfile}
    with Host(["/certmgt=%s:certmgt" % PLUGIN], store=location.format(**fields), env=env) as host:
        added = upload(host, certificate)
        assert added.get("status") == "0"
        listing = reply(host.get("/certmgt/certificateGetInfo"))
        assert [c.get("certID") for c in listing.findall("certificate")] == [added.get("certID")]
        encrypted = server.sql(
            "postgres", "SELECT count(*) FILTER (WHERE s.ssl) || '/' || count(*) "
                        "FROM pg_stat_activity a JOIN pg_stat_ssl s USING (pid) "
                        "WHERE a.datname = '%s' AND a.application_name = 'zrcertstor'" % database)
        count = encrypted.split("/")[1]
        assert int(count) >= 1 and encrypted == count + "/" + count, encrypted
        log = host.log()
    wrong = location.replace("{ca}", "{other_ca}").format(**fields)
    with Host(["/certmgt=%s:certmgt" % PLUGIN], store=wrong, env=env) as host:
        refused = upload(host, certificate)
        assert (refused.tag, refused.attrib) == ("upload", {"status": "-375200"})
        log += host.log()
    for secret in secrets(server):
        assert secret not in log
