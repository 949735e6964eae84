"""The details plug-in and the real store behind wshost: every detail compared
field by field with what openssl says, for Debian's roots and for
certificates made for the run; the stored issuer and verification compared
with `openssl verify`; the PEM download; bad requests."""

import concurrent.futures
import glob
import itertools
import os
import re
import sqlite3
import subprocess
import sys
import urllib.parse
import xml.etree.ElementTree as ET

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pg_server import SERVER_SCRIPT, Server  # noqa: E402
from wshost_harness import Host, multipart  # noqa: E402,F401

PLUGIN = os.environ.get("CERTMGT_PLUGIN", "")
INFO = os.environ.get("CERTINFO_PLUGIN", "")
ROOTS = sorted(glob.glob("/usr/share/ca-certificates/mozilla/*.crt"))

pytestmark = pytest.mark.skipif(not (os.environ.get("WSHOST") and PLUGIN and INFO),
                                reason="WSHOST, CERTMGT_PLUGIN and CERTINFO_PLUGIN are set by ctest")

ALL = "/certinfo/certificateGetAllDetails"
UPLOAD = "/certmgt/certificateUploadCertificate"
PASSWORD = "pass word"


def run(*args, check=True):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)


def openssl(*args):
    return run("openssl", *args).stdout.decode()


class Maker:
    """Certificates made with openssl for the run, in one directory."""

    def __init__(self, directory):
        self.dir = directory
        self.serial = 1000

    def path(self, name):
        return os.path.join(self.dir, name)

    def key(self, name, kind):
        spec = {"rsa": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
                "rsa1024": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"],
                "ec": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"],
                "ed25519": ["-algorithm", "ED25519"]}[kind]
        openssl("genpkey", *spec, "-out", self.path(name + ".key"))
        return self.path(name + ".key")

    def make(self, name, subject, kind="ec", issuer=None, extensions=(), days=30,
             dates=None, digest="sha256"):
        """A certificate signed by `issuer` (a name made before) or itself;
        `dates` (start, end) as YYYYMMDDHHMMSSZ makes it with those dates."""
        key = self.key(name, kind)
        config = self.path(name + ".cnf")
        with open(config, "w") as f:
            f.write("[req]\ndistinguished_name=dn\nprompt=no\n[dn]\n[ext]\n")
            f.write("".join(line + "\n" for line in extensions) or "basicConstraints=CA:FALSE\n")
            f.write("[ca]\ndefault_ca=own\n[own]\ndatabase=%s\nnew_certs_dir=%s\nserial=%s\n"
                    "policy=any\nunique_subject=no\n[any]\n" % (self.path(name + ".idx"), self.dir,
                                                                self.path(name + ".srl")))
        open(self.path(name + ".idx"), "w").close()
        csr = self.path(name + ".csr")
        subj = ["-subj", subject] if subject != "" else ["-subj", "/"]
        openssl("req", "-new", "-utf8", "-key", key, "-out", csr, "-config", config, *subj)
        signer_cert = self.path((issuer or name) + ".pem")
        signer_key = self.path((issuer or name) + ".key")
        self.serial += 1
        if dates is not None:
            with open(self.path(name + ".srl"), "w") as f:
                f.write("%04X\n" % self.serial)
            args = ["ca", "-batch", "-config", config, "-extensions", "ext", "-in", csr,
                    "-out", self.path(name + ".pem"), "-keyfile", signer_key, "-md", digest,
                    "-startdate", dates[0], "-enddate", dates[1], "-notext",
                    "-preserveDN", "-create_serial"]
            args += ["-selfsign"] if issuer is None else ["-cert", signer_cert]
            openssl(*args)
        elif issuer is None:
            openssl("x509", "-req", "-in", csr, "-signkey", key, "-out", self.path(name + ".pem"),
                    "-days", str(days), "-extfile", config, "-extensions", "ext",
                    "-set_serial", str(self.serial), *([] if kind == "ed25519" else ["-" + digest]))
        else:
            openssl("x509", "-req", "-in", csr, "-CA", signer_cert, "-CAkey", signer_key,
                    "-out", self.path(name + ".pem"), "-days", str(days), "-extfile", config,
                    "-extensions", "ext", "-set_serial", str(self.serial),
                    *([] if kind == "ed25519" else ["-" + digest]))
        return self.path(name + ".pem")

    def bundle(self, name, *parts):
        """One PEM file of the made certificates `parts`, in their order."""
        with open(self.path(name + ".pem"), "wb") as out:
            for part in parts:
                with open(self.path(part + ".pem"), "rb") as f:
                    out.write(f.read())
        return self.path(name + ".pem")

    def encrypted_key(self, name):
        out = self.path(name + ".enc.key")
        openssl("pkey", "-in", self.path(name + ".key"), "-aes256", "-passout",
                "pass:" + PASSWORD, "-out", out)
        return out


def xml_reply(response):
    assert response.status == 200
    assert response.headers["Content-Type"] == "text/xml"
    return ET.fromstring(response.body)


def upload(host, certificate, key=None):
    with open(certificate, "rb") as f:
        files = [("certfile", "cert.pem", f.read())]
    request = '<upload certfile="cert.pem"/>'
    if key is not None:
        with open(key, "rb") as f:
            files.append(("keyfile", "key.pem", f.read()))
        request = ('<upload certfile="cert.pem"><private keyfile="key.pem" password="%s"/>'
                   "</upload>" % PASSWORD)
    root = xml_reply(host.post_form(UPLOAD, [("request", request)], files))
    assert (root.tag, root.get("status")) == ("uploadResponse", "0"), certificate
    return root.get("certID")


def all_details(host):
    root = xml_reply(host.get(ALL))
    assert (root.tag, root.get("status")) == ("certificateDetails", "0")
    return {c.get("certID"): c for c in root.findall("certificate")}


def one(host, cert_id):
    return xml_reply(host.get("/certinfo/certificateGetDetails?certID=" +
                              urllib.parse.quote(cert_id)))


def extension(text, name):
    """(critical, value) of the named extension in `openssl x509 -text`, or None."""
    match = re.search(r"^ +%s: ?(critical)?\n +(.*)$" % re.escape(name), text, re.M)
    return None if match is None else (match.group(1) == "critical", match.group(2).strip())


def split_items(value):
    return [item for item in value.split(", ")] if value else []


def expected_details(path):
    """What openssl says of the certificate in `path`, in the answer's terms."""
    text = openssl("x509", "-in", path, "-noout", "-text")
    sha256 = openssl("x509", "-in", path, "-noout", "-fingerprint", "-sha256").strip().split("=", 1)[1]
    sha1 = openssl("x509", "-in", path, "-noout", "-fingerprint", "-sha1").strip().split("=", 1)[1]

    def dn(which):
        line = openssl("x509", "-in", path, "-noout", "-" + which, "-nameopt", "RFC2253,-esc_msb")
        return line.rstrip("\n").split("=", 1)[1]

    def attributes(which):
        out = openssl("x509", "-in", path, "-noout", "-" + which, "-nameopt",
                      "sep_multiline,utf8,sname")
        return [tuple(line.strip().split("=", 1)) for line in out.splitlines()[1:] if line.strip()]

    expected = {
        "sha256": sha256, "sha1": sha1,
        "subject": dn("subject"), "issuer": dn("issuer"),
        "subject_attributes": attributes("subject"), "issuer_attributes": attributes("issuer"),
        "version": re.search(r"Version: (\d+)", text).group(1),
        "signatureType": re.search(r"Signature Algorithm: (\S+)", text).group(1),
        "algorithm": re.search(r"Public Key Algorithm: (\S+)", text).group(1),
    }
    bits = re.search(r"Public-Key: \((\d+) bit\)", text)
    expected["bits"] = bits.group(1) if bits else None
    curve = re.search(r"ASN1 OID: (\S+)", text)
    expected["curve"] = curve.group(1) if curve else None
    san = extension(text, "X509v3 Subject Alternative Name")
    names = []
    if san:
        for item in split_items(san[1]):
            kind, value = item.split(":", 1)
            names.append(({"IP Address": "IP"}.get(kind, kind), value))
    expected["san"] = (san[0] if san else None, names)
    for key, label in (("ku", "X509v3 Key Usage"), ("eku", "X509v3 Extended Key Usage")):
        found = extension(text, label)
        expected[key] = None if found is None else (found[0], split_items(found[1]))
    bc = extension(text, "X509v3 Basic Constraints")
    if bc is None:
        expected["bc"] = None
    else:
        pathlen = re.search(r"pathlen:(\d+)", bc[1])
        expected["bc"] = (bc[0], "CA:TRUE" in bc[1], pathlen.group(1) if pathlen else None)
    ski = extension(text, "X509v3 Subject Key Identifier")
    expected["ski"] = ski[1] if ski else None
    aki = extension(text, "X509v3 Authority Key Identifier")
    expected["aki"] = re.sub(r"^keyid:", "", aki[1]) if aki and re.match(r"(keyid:)?[0-9A-F]{2}:", aki[1]) else None
    return expected


def yes(flag):
    return "yes" if flag else "no"


def check_against_openssl(element, path, expected=None):
    e = expected or expected_details(path)
    where = os.path.basename(path)
    assert element.get("sha256") == e["sha256"], where
    assert element.get("sha1") == e["sha1"], where
    assert element.get("version") == e["version"], where
    assert element.get("signatureType") == e["signatureType"], where
    for which in ("subject", "issuer"):
        name = element.find(which)
        assert name.get("dn") == e[which], (where, which)
        assert [(a.get("name"), a.text or "") for a in name.findall("attribute")] == \
            e[which + "_attributes"], (where, which)
    names = element.find("alternativeNames")
    if e["san"][0] is None:
        assert names is None, where
    else:
        assert names.get("critical") == yes(e["san"][0]), where
        assert [(n.get("type"), n.text or "") for n in names.findall("name")] == e["san"][1], where
    key = element.find("key")
    assert key.get("algorithm") == e["algorithm"], where
    assert key.get("bits") == e["bits"], where
    assert key.get("curve") == e["curve"], where
    for tag, field in (("keyUsage", "ku"), ("extendedKeyUsage", "eku")):
        found = element.find(tag)
        if e[field] is None:
            assert found is None, (where, tag)
        else:
            assert found.get("critical") == yes(e[field][0]), (where, tag)
            assert [u.text for u in found.findall("usage")] == e[field][1], (where, tag)
    bc = element.find("basicConstraints")
    if e["bc"] is None:
        assert bc is None, where
    else:
        assert (bc.get("critical"), bc.get("ca"), bc.get("pathLength")) == \
            (yes(e["bc"][0]), yes(e["bc"][1]), e["bc"][2]), where
    ids = element.find("keyIdentifiers")
    assert (ids.get("subject") if ids is not None else None) == e["ski"], where
    assert (ids.get("authority") if ids is not None else None) == e["aki"], where


@pytest.fixture(scope="module")
def maker(tmp_path_factory):
    return Maker(str(tmp_path_factory.mktemp("made")))


def start_host(tmp_path, store=None):
    return Host(["/certmgt=%s:certmgt" % PLUGIN, "/certinfo=%s:certinfo" % INFO],
                store=store or str(tmp_path / "store.db"))


@pytest.fixture(scope="module")
def pg():
    if not SERVER_SCRIPT:
        pytest.skip("CERTSTORE_POSTGRES_SERVER is set by ctest")
    server = Server("certinfo")
    yield server
    server.close()


@pytest.fixture(params=["sqlite", "postgresql"])
def new_store(request, tmp_path):
    """Makes a new, empty store of each back end: a file, or a database of
    the module's PostgreSQL server."""
    if request.param == "sqlite":
        numbers = itertools.count()
        return lambda: str(tmp_path / ("store%d.db" % next(numbers)))
    return request.getfixturevalue("pg").new_database


@pytest.mark.skipif(len(ROOTS) == 0, reason="Debian's ca-certificates is not installed")
def test_every_detail_of_debians_roots_matches_openssl(tmp_path, new_store):
    with start_host(tmp_path, new_store()) as host:
        ids = {upload(host, path): path for path in ROOTS}
        details = all_details(host)
        assert list(details) == list(ids)
        # openssl runs several times per root: in parallel, for the sake of time.
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            expected = dict(zip(ROOTS, pool.map(expected_details, ROOTS)))
        for cert_id, path in ids.items():
            check_against_openssl(details[cert_id], path, expected[path])
            # Trusted, self-signed roots are their own anchors.
            assert details[cert_id].get("selfSigned") == "yes", path
            assert details[cert_id].get("type") == "trusted", path


MADE = [
    # name, subject, key, extensions
    ("sans", "/C=DE/O=Org/CN=all kinds", "rsa",
     ["subjectAltName=critical,DNS:a.example,DNS:*.b.example,IP:192.0.2.7,IP:2001:db8::1,"
      "email:ops@example.org,URI:https://c.example/path?q=1"]),
    ("names", "/C=DE/O=Org/OU=Unit One/OU=Unit Two/CN=First/CN=Second/emailAddress=x@example.org",
     "ec", ["keyUsage=digitalSignature,keyEncipherment",
            "extendedKeyUsage=critical,serverAuth,clientAuth,1.3.6.1.4.1.99999.1"]),
    ("empty", "", "ed25519", ["subjectAltName=DNS:nameless.example", "basicConstraints=critical,CA:FALSE"]),
    ("unicode", "/O=Zürich \u00e9t\u00e9 \u2603/CN=  two  spaces", "ec",
     ["basicConstraints=critical,CA:TRUE,pathlen:2", "keyUsage=critical,keyCertSign,cRLSign",
      "subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid"]),
]


def test_every_detail_of_made_certificates_matches_openssl(tmp_path, maker, new_store):
    paths = {name: maker.make(name, subject, kind, extensions=ext) for name, subject, kind, ext in MADE}
    with start_host(tmp_path, new_store()) as host:
        ids = {upload(host, path): name for name, path in paths.items()}
        details = all_details(host)
        for cert_id, name in ids.items():
            check_against_openssl(details[cert_id], paths[name])
        by_name = {name: details[cert_id] for cert_id, name in ids.items()}
        assert by_name["empty"].find("subject").get("dn") == ""
        assert by_name["empty"].find("subject").findall("attribute") == []
        assert by_name["names"].find("key").get("curve") == "secp384r1"
        assert by_name["empty"].find("key").get("algorithm") == "ED25519"


def test_findings(tmp_path, maker, new_store):
    made = {
        "old": maker.make("old", "/CN=expired one", "rsa", dates=("20200101000000Z", "20210101000000Z")),
        "early": maker.make("early", "/CN=not yet", "ec", dates=("20400101000000Z", "20410101000000Z")),
        "weak": maker.make("weak", "/CN=weak key", "rsa1024", digest="sha1"),
        "fine": maker.make("fine", "/CN=fine", "ec"),
    }
    with start_host(tmp_path, new_store()) as host:
        ids = {name: upload(host, path) for name, path in made.items()}
        details = all_details(host)

        def findings(name):
            element = details[ids[name]].find("findings")
            return [] if element is None else [f.text for f in element.findall("finding")]

        assert findings("old") == ["expired"]
        assert findings("early") == ["not-yet-valid"]
        assert findings("weak") == ["weak-rsa-key", "sha1-signature"]
        assert findings("fine") == []


def openssl_verify(anchors, leaf, chain=()):
    """(verified, error text) as `openssl verify` with the anchors as trusted."""
    args = ["openssl", "verify", "-partial_chain", "-no-CApath", "-no-CAstore"]
    for anchor in anchors:
        args += ["-trusted", anchor]
    for link in chain:
        args += ["-untrusted", link]
    out = run(*args, leaf, check=False)
    text = (out.stdout + out.stderr).decode()
    if out.returncode == 0:
        return True, None
    return False, re.search(r"error \d+ at \d+ depth lookup: (.*)", text).group(1)


def test_stored_issuer_and_verification(tmp_path, maker, new_store):
    ca = ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign",
          "subjectKeyIdentifier=hash"]
    leaf = ["basicConstraints=CA:FALSE", "subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid"]
    m = maker
    m.make("root", "/O=Chain Test/CN=Chain Root", "ec", extensions=ca)
    m.make("client", "/CN=client of stored root", "ec", issuer="root", extensions=leaf)
    m.make("stranger_root", "/CN=Unstored Root", "ec", extensions=ca)
    m.make("stranger", "/CN=client of unstored root", "ec", issuer="stranger_root", extensions=leaf)
    m.make("root2", "/CN=Second Root", "ec", extensions=ca)
    m.make("old_intermediate", "/CN=Expired Intermediate", "ec", issuer="root2",
           extensions=ca + ["authorityKeyIdentifier=keyid"], dates=("20200101000000Z", "20210101000000Z"))
    m.make("under_old", "/CN=below the expired one", "ec", issuer="old_intermediate", extensions=leaf)
    m.make("twin_name", "/O=Chain Test/CN=Chain Root", "ec", extensions=ca)  # same name, other key
    m.make("forged", "/CN=signed by the twin", "ec", issuer="twin_name",
           extensions=["basicConstraints=CA:FALSE"])
    m.bundle("under_old_chain", "under_old", "old_intermediate")

    with start_host(tmp_path, new_store()) as host:
        ids = {
            "root": upload(host, m.path("root.pem")),
            "root2": upload(host, m.path("root2.pem")),
            "client": upload(host, m.path("client.pem"), m.encrypted_key("client")),
            "stranger": upload(host, m.path("stranger.pem"), m.encrypted_key("stranger")),
            "under_old": upload(host, m.path("under_old_chain.pem"), m.encrypted_key("under_old")),
            "forged": upload(host, m.path("forged.pem")),
        }
        details = all_details(host)
        anchors = [m.path("root.pem"), m.path("root2.pem"), m.path("forged.pem")]
        cases = [
            ("client", "root", True, []),
            ("stranger", None, False, []),
            ("under_old", None, False, [m.path("old_intermediate.pem")]),
            ("forged", None, True, []),  # trusted itself: its own anchor
            ("root", None, True, []),
        ]
        for name, issuer, verified, chain in cases:
            element = details[ids[name]]
            assert element.get("issuerID") == (ids[issuer] if issuer else None), name
            assert element.get("verified") == yes(verified), name
            expected = openssl_verify(anchors, m.path(name + ".pem"), chain)
            assert expected[0] == verified, name
            assert element.get("verifyError") == expected[1], name
        assert details[ids["under_old"]].get("verifyError") == "certificate has expired"
        assert details[ids["under_old"]].get("verifyErrorDepth") == "1"
        chain = details[ids["under_old"]].find("chain").findall("certificate")
        assert [c.get("subject") for c in chain] == ["CN=Expired Intermediate"]
        assert details[ids["client"]].get("privateKey") == "yes"
        assert details[ids["root"]].get("privateKey") == "no"

        # The twin's key does not verify the signature of "forged" as the
        # stored root's would; stored as a client it verifies against no anchor.
        client_forged = maker.make("forged2", "/CN=client signed by the twin", "ec",
                                   issuer="twin_name", extensions=leaf)
        forged_id = upload(host, client_forged, m.encrypted_key("forged2"))
        element = all_details(host)[forged_id]
        assert element.get("issuerID") is None
        assert element.get("verified") == "no"
        assert element.get("verifyError") == openssl_verify(anchors[:2], client_forged)[1]

        # A removal is seen at once: the client's issuer is gone.
        assert xml_reply(host.post("/certmgt/certificatePostRemove",
                                   ('<remove certID="%s"/>' % ids["root"]).encode())).get("status") == "0"
        element = all_details(host)[ids["client"]]
        assert element.get("issuerID") is None
        assert element.get("verifyError") == "unable to get local issuer certificate"


def test_pem_download_round_trips(tmp_path, maker, new_store):
    maker.make("dl_root", "/CN=Download Root", "ec", extensions=["basicConstraints=critical,CA:TRUE"])
    maker.make("dl_leaf", '/O=x/CN=<b>"Q\\/..\\/evil"<\\/b> Zürich', "ec", issuer="dl_root")
    maker.bundle("dl_bundle", "dl_leaf", "dl_root")
    with start_host(tmp_path, new_store()) as host:
        root_id = upload(host, maker.path("dl_root.pem"))
        leaf_id = upload(host, maker.path("dl_bundle.pem"), maker.encrypted_key("dl_leaf"))
        for cert_id, path, blocks in ((root_id, "dl_root.pem", 1), (leaf_id, "dl_leaf.pem", 2)):
            response = host.get("/certinfo/certificateGetPEM?certID=" + urllib.parse.quote(cert_id))
            assert response.status == 200
            assert response.headers["Content-Type"] == "application/x-pem-file"
            assert response.body.count(b"-----BEGIN CERTIFICATE-----") == blocks
            assert b"PRIVATE" not in response.body
            downloaded = tmp_path / "downloaded.pem"
            downloaded.write_bytes(response.body)
            assert openssl("x509", "-in", str(downloaded), "-noout", "-fingerprint", "-sha256") == \
                openssl("x509", "-in", maker.path(path), "-noout", "-fingerprint", "-sha256")
            disposition = response.headers["Content-Disposition"]
            match = re.fullmatch(r'attachment; filename="([A-Za-z0-9._-]+)"; '
                                 r"filename\*=UTF-8''([A-Za-z0-9._%-]+)", disposition)
            assert match, disposition
            if cert_id == root_id:
                assert match.group(1) == "Download_Root.pem"
            else:
                assert match.group(1) == "b_Q_.._evil_b_Z_rich.pem"
                assert urllib.parse.unquote(match.group(2)) == "b_Q_.._evil_b_Zürich.pem"


def test_the_plugin_exports_its_five_entry_points_only():
    symbols = run("nm", "-D", "--defined-only", INFO).stdout.decode().split()
    defined = sorted(s for s in symbols if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", s) and len(s) > 1)
    assert defined == ["certinfoFinalize", "certinfoInit", "certinfoPause", "certinfoResume", "certinfoRun"]
    undefined = run("nm", "-D", "--undefined-only", INFO).stdout.decode().split()
    assert "GetCertificateDetailsRepo" in undefined and "GetCertificateRepo" not in undefined


def test_bad_requests_get_a_status(tmp_path, new_store):
    with start_host(tmp_path, new_store()) as host:
        cases = [
            ("/certinfo/certificateGetDetails", "certificateDetails", "-201039"),
            ("/certinfo/certificateGetDetails?certID=", "certificateDetails", "-201039"),
            ("/certinfo/certificateGetDetails?certID=nonsense", "certificateDetails", "-1967361998"),
            ("/certinfo/certificateGetDetails?certID=%7B5C1B3B01-ABEB-4555-95A4-94EC97F4EB2%7D",
             "certificateDetails", "-1967361998"),
            ("/certinfo/certificateGetDetails?certID=%7B5C1B3B01-ABEB-4555-95A4-94EC97F4EB24%7D",
             "certificateDetails", "-390111"),
            ("/certinfo/certificateGetPEM?certID=%7B5C1B3B01-ABEB-4555-95A4-94EC97F4EB24%7D",
             "certificatePEM", "-390111"),
            ("/certinfo/certificateGetPEM?certID=%7Bx%7D", "certificatePEM", "-1967361998"),
            ("/certinfo/noSuchHandler", "status", "-201380"),
        ]
        for path, root_name, status in cases:
            root = xml_reply(host.get(path))
            assert (root.tag, root.get("status"), list(root)) == (root_name, status, []), path
        assert list(all_details(host)) == []
    # A store that cannot be opened: no repository, for every handler.
    with start_host(tmp_path, store=str(tmp_path / "missing" / "deeper" / "store.db")) as host:
        for path, root_name in ((ALL, "certificateDetails"),
                                ("/certinfo/certificateGetDetails?certID=%7B5C1B3B01-ABEB-4555-95A4-94EC97F4EB24%7D",
                                 "certificateDetails"),
                                ("/certinfo/certificateGetPEM?certID=%7B5C1B3B01-ABEB-4555-95A4-94EC97F4EB24%7D",
                                 "certificatePEM")):
            root = xml_reply(host.get(path))
            assert (root.tag, root.get("status")) == (root_name, "-375200"), path


SCHEMA_V1 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "certstore", "schema-v1.sql")


def stored_der_files(store, directory):
    """Each stored certificate's DER, as a file, by identifier."""
    db = sqlite3.connect(store)
    files = {}
    for blob_id, der in db.execute("SELECT id, der FROM certificate ORDER BY seq"):
        b = bytes(blob_id)
        cert_id = "{%s-%s-%s-%s-%s}" % (b[3::-1].hex(), b[5:3:-1].hex(), b[7:5:-1].hex(), b[8:10].hex(),
                                        b[10:].hex())
        path = os.path.join(directory, "stored-%d.der" % len(files))
        with open(path, "wb") as f:
            f.write(der)
        pem = path + ".pem"
        openssl("x509", "-inform", "DER", "-in", path, "-out", pem)
        files[cert_id.upper()] = pem
    db.close()
    return files


def test_details_of_certificates_stored_before_details_were_kept(tmp_path, maker):
    """Stores made before details were kept are brought to the present schema
    at their first open, every certificate with its details: one of schema 1
    (the store's first code made it) and one of schema 2 (history, no details)."""
    v1 = str(tmp_path / "v1.db")
    with open(SCHEMA_V1, "rb") as script:
        subprocess.run(["sqlite3", v1], stdin=script, check=True)
    v2 = str(tmp_path / "v2.db")
    paths = [maker.make("before1", "/CN=stored before", "rsa"),
             maker.make("before2", "/O=Org/OU=only unit", "ed25519")]
    with start_host(tmp_path, store=v2) as host:
        ids = [upload(host, path) for path in paths]
        fresh = all_details(host)
    db = sqlite3.connect(v2)
    db.executescript("DROP INDEX history_event; ALTER TABLE history DROP COLUMN event_id; "
                     "DROP TABLE certificate_details; PRAGMA user_version = 2;")
    db.close()
    for store in (v1, v2):
        with start_host(tmp_path, store=store) as host:
            migrated = all_details(host)
        files = stored_der_files(store, str(tmp_path))
        assert list(migrated) == list(files), store
        for cert_id, path in files.items():
            check_against_openssl(migrated[cert_id], path)
        db = sqlite3.connect(store)
        assert db.execute("PRAGMA user_version").fetchone()[0] == 4
        assert db.execute("SELECT count(*) FROM certificate_details").fetchone()[0] == len(files)
        db.close()
    for cert_id in ids:
        assert ET.tostring(migrated[cert_id]) == ET.tostring(fresh[cert_id])
    v1_details = all_details_of(v1, tmp_path)
    client = [c for c in v1_details.values() if c.get("type") == "client"]
    assert len(client) == 1 and client[0].get("privateKey") == "yes"
    assert len(client[0].find("chain").findall("certificate")) == 1


def test_details_of_certificates_stored_before_postgresql_kept_them(tmp_path, maker, pg):
    """A PostgreSQL store of schema 2 (history, no details) gets the details
    of every certificate it holds when a host first opens it."""
    store = pg.new_database()
    database = store.split("dbname=")[1]
    ca = ["basicConstraints=critical,CA:TRUE", "subjectKeyIdentifier=hash"]
    maker.make("pg_root", "/CN=before on postgresql", "ec", extensions=ca)
    maker.make("pg_leaf", "/O=Org/CN=leaf before", "rsa", issuer="pg_root",
               extensions=["authorityKeyIdentifier=keyid"])
    maker.bundle("pg_bundle", "pg_leaf", "pg_root")
    with start_host(tmp_path, store) as host:
        ids = [upload(host, maker.path("pg_root.pem")),
               upload(host, maker.path("pg_bundle.pem"), maker.encrypted_key("pg_leaf")),
               upload(host, maker.make("pg_plain", "", "ed25519"))]
        fresh = all_details(host)
    pg.sql(database, "DROP TABLE certificate_details; UPDATE zrcertstor_schema SET version = 2")
    with start_host(tmp_path, store) as host:
        migrated = all_details(host)
    assert pg.sql(database, "SELECT version FROM zrcertstor_schema") == "3"
    assert pg.sql(database, "SELECT count(*) FROM certificate_details") == str(len(ids))
    assert list(migrated) == ids
    for cert_id in ids:
        assert ET.tostring(migrated[cert_id]) == ET.tostring(fresh[cert_id])
    assert migrated[ids[1]].get("issuerID") == ids[0]
    assert len(migrated[ids[1]].find("chain").findall("certificate")) == 1


def all_details_of(store, tmp_path):
    with start_host(tmp_path, store=store) as host:
        return all_details(host)

ADMIN = os.environ.get("ZRCERTSTOR_ADMIN", "")


@pytest.mark.skipif(not ADMIN, reason="ZRCERTSTOR_ADMIN is set by ctest")
def test_admin_show_and_export(tmp_path, maker, new_store):
    maker.make("adm_root", "/CN=Admin Root", "ec", extensions=["basicConstraints=critical,CA:TRUE"])
    maker.make("adm_leaf", "/O=Line\\nBreak/CN=admin leaf", "rsa", issuer="adm_root",
               extensions=["subjectAltName=DNS:adm.example"])
    maker.bundle("adm_bundle", "adm_leaf", "adm_root")
    store = new_store()
    with start_host(tmp_path, store=store) as host:
        root_id = upload(host, maker.path("adm_root.pem"))
        leaf_id = upload(host, maker.path("adm_bundle.pem"), maker.encrypted_key("adm_leaf"))
    env = dict(os.environ, ZRCERTSTOR_DATABASE=store)

    def admin(*args):
        return subprocess.run([ADMIN, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    shown = admin("show", leaf_id)
    assert shown.returncode == 0, shown.stderr
    lines = dict(re.split(r":\s+", line.strip(), maxsplit=1) for line in shown.stdout.decode().splitlines()
                 if re.match(r"\S.*?:\s+\S", line))
    expected = expected_details(maker.path("adm_leaf.pem"))
    assert lines["SHA-256 fingerprint"] == expected["sha256"]
    assert lines["SHA-1 fingerprint"] == expected["sha1"]
    assert lines["Subject"] == expected["subject"]
    assert lines["Private key stored"] == "yes"
    assert lines["Issuer in the store"] == root_id
    assert lines["Verifies"] == "yes"
    assert lines["Public key"] == "rsaEncryption, 2048 bits"

    exported = tmp_path / "exported.pem"
    result = admin("export", leaf_id, str(exported))
    assert result.returncode == 0, result.stderr
    body = exported.read_bytes()
    assert body.count(b"-----BEGIN CERTIFICATE-----") == 2 and b"PRIVATE" not in body
    assert openssl("x509", "-in", str(exported), "-noout", "-fingerprint", "-sha256") == \
        openssl("x509", "-in", maker.path("adm_leaf.pem"), "-noout", "-fingerprint", "-sha256")
    assert admin("export", root_id).stdout == open(maker.path("adm_root.pem"), "rb").read()

    for args, status in ((("show", "not-an-id"), 2), (("export", "{x}"), 2),
                         (("show", "{5C1B3B01-ABEB-4555-95A4-94EC97F4EB24}"), 1),
                         (("export", "{5C1B3B01-ABEB-4555-95A4-94EC97F4EB24}"), 1), (("show",), 2)):
        result = admin(*args)
        assert result.returncode == status, args
        assert result.stdout == b"", args
