"""The Debian packages as built for release: lintian finds no error, the store
library is a package of its own named after its soname whose symbols file
gives dependants their dependency, the unit passes systemd-analyze verify
and rates 2.0 or lower in its security analysis, and the configuration and
credentials are conffiles."""

import os
import re
import shutil
import subprocess

import pytest

SOURCE = os.environ.get("CERTMGT_SOURCE_DIR", "")

pytestmark = pytest.mark.skipif(not SOURCE, reason="CERTMGT_SOURCE_DIR is set by ctest")

UNIT = "usr/lib/systemd/system/certmgt.service"
LIBDIR = "usr/lib/x86_64-linux-gnu"
# The last version that shipped the library inside certmgt.
LAST_SINGLE_PACKAGE = "1.0.0-1"


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """Each package's file and the tree it unpacks to, under debian/NAME as
    the packaging tools expect it, by package name."""
    out = tmp_path_factory.mktemp("deb")
    built = subprocess.run([os.path.join(SOURCE, "packaging", "build-deb.sh"), str(out)],
                           stdout=subprocess.PIPE, text=True, check=True)
    debs = built.stdout.strip().splitlines()[-2:]
    # The release build is large and not needed once packed.
    shutil.rmtree(out / "build")
    shutil.rmtree(out / "stage")
    unpacked = {}
    (out / "debian").mkdir()
    for deb in debs:
        name = field(deb, "Package")
        root = out / "debian" / name
        subprocess.run(["dpkg-deb", "-R", deb, str(root)], check=True)
        unpacked[name] = (deb, root)
    assert sorted(unpacked) == ["certmgt", "libzrcertstor1"], debs
    return unpacked


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip()


def files_of(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root)
                  for f in files if not os.path.relpath(d, root).startswith("DEBIAN"))


def test_lintian_reports_no_error(packages):
    debs = [deb for deb, _ in packages.values()]
    result = subprocess.run(["lintian", "--tag-display-limit", "0"] + debs, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EWIXP]: ", line)]
    errors = [line for line in tags if line.startswith("E: ")]
    print("lintian: %d errors, %d warnings" % (len(errors), sum(t.startswith("W: ") for t in tags)))
    print(result.stdout)
    assert errors == []
    assert not any("package-name-doesnt-match-sonames" in line for line in tags), result.stdout
    assert result.returncode == 0, result.stdout


def test_the_store_library_is_a_package_named_after_its_soname(packages):
    deb, root = packages["libzrcertstor1"]
    library = os.path.join(LIBDIR, "libzrcertstor.so.1.0.0")
    dynamic = subprocess.run(["readelf", "-d", str(root / library)], stdout=subprocess.PIPE,
                             text=True, check=True).stdout
    assert "Library soname: [libzrcertstor.so.1]" in dynamic, dynamic
    # Loaded when a PostgreSQL location is used, so a dependency of the package only.
    assert "libpq" not in dynamic, dynamic
    assert files_of(root) == [os.path.join(LIBDIR, "libzrcertstor.so.1"), library,
                              "usr/share/doc/libzrcertstor1/changelog.Debian.gz",
                              "usr/share/doc/libzrcertstor1/copyright"]
    assert os.readlink(root / LIBDIR / "libzrcertstor.so.1") == "libzrcertstor.so.1.0.0"
    assert (field(deb, "Section"), field(deb, "Multi-Arch")) == ("libs", "same")
    for library_dependency in ["libssl3", "libsqlite3-0", "libpq5"]:
        assert library_dependency in field(deb, "Depends")
    assert (root / "DEBIAN" / "triggers").read_text() == "activate-noawait ldconfig\n"

    service_deb, service_root = packages["certmgt"]
    assert not [f for f in files_of(service_root) if "libzrcertstor" in f]
    version = field(deb, "Version")
    assert field(service_deb, "Version") == version
    assert "libzrcertstor1 (= %s)" % version in field(service_deb, "Depends")
    # The library takes over files of the single package that came before.
    for relation in ["Breaks", "Replaces"]:
        bound = re.fullmatch(r"certmgt \(<< (\S+)\)", field(deb, relation))
        assert bound, field(deb, relation)
        for low, high in [(LAST_SINGLE_PACKAGE, bound.group(1)), (bound.group(1), version)]:
            assert subprocess.run(["dpkg", "--compare-versions", low, "lt", high]).returncode == 0, \
                (relation, low, high)


def test_dependants_get_the_library_from_its_symbols_file(packages, tmp_path):
    _, root = packages["libzrcertstor1"]
    library = root / LIBDIR / "libzrcertstor.so.1"
    exported = subprocess.run(["nm", "-D", "--defined-only", "--format=posix", str(library)],
                              stdout=subprocess.PIPE, text=True, check=True).stdout
    exported = sorted(line.split()[0] for line in exported.splitlines())
    symbols = (root / "DEBIAN" / "symbols").read_text().splitlines()
    assert symbols[0] == "libzrcertstor.so.1 libzrcertstor1 #MINVER#"
    assert sorted(line.split()[0].split("@")[0] for line in symbols[1:]) == exported

    # A program linking the library, analysed as a package build would: its
    # dependency comes from the library package's symbols file.
    _, service_root = packages["certmgt"]
    (service_root.parent / "control").write_text("")
    plugin = service_root / LIBDIR / "certmgt" / "libcertmgt.so"
    result = subprocess.run(["dpkg-shlibdeps", "-O", "--warnings=0", "-l%s" % library.parent,
                             str(plugin)], cwd=service_root.parent.parent, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    assert result.returncode == 0, result.stderr
    assert "libzrcertstor1 (>= 1.0.0)" in result.stdout, result.stdout


def test_configuration_and_credentials_are_conffiles(packages):
    deb, root = packages["certmgt"]
    conffiles = subprocess.run(["dpkg-deb", "-I", deb, "conffiles"], stdout=subprocess.PIPE,
                               text=True, check=True).stdout.split()
    assert conffiles == ["/etc/certmgt/wshost.conf", "/etc/certmgt/credentials"]
    assert (os.stat(root / "etc/certmgt/credentials").st_mode & 0o777) == 0o600
    fields = field(deb, "Depends")
    # Computed from the binaries by dpkg-shlibdeps.
    for library in ["libmicrohttpd12", "libssl3", "libsqlite3-0", "libexpat1"]:
        assert library in fields, fields
    # Loaded only under a service manager, so declared rather than computed.
    assert "libsystemd0" in fields, fields


def test_systemd_analyze_security_rates_the_unit_ok(packages):
    _, root = packages["certmgt"]
    result = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                             str(root / UNIT)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    found = re.search(r"Overall exposure level for certmgt\.service: (\d+\.\d+) (\S+)",
                      result.stdout)
    assert found, result.stdout
    print("systemd-analyze security certmgt.service: %s %s" % found.groups())
    assert float(found.group(1)) <= 2.0, result.stdout


def test_systemd_analyze_verify_passes(packages, tmp_path):
    _, installed = packages["certmgt"]
    # The unit's dependencies (sysinit.target, ...) come from this machine's
    # systemd; ExecStart and the man pages of Documentation= from the package.
    root = tmp_path / "root"
    shutil.copytree(installed, root, symlinks=True)
    shutil.copytree("/usr/lib/systemd/system", root / "usr/lib/systemd/system", symlinks=True,
                    dirs_exist_ok=True)
    env = dict(os.environ, MANPATH=str(installed / "usr/share/man"))
    result = subprocess.run(["systemd-analyze", "verify", "--root=%s" % root, str(root / UNIT)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    print("systemd-analyze verify: exit %d, %d messages" % (result.returncode,
                                                           len(result.stdout.splitlines())))
    assert result.returncode == 0 and result.stdout == "", result.stdout
