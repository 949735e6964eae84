"""The Debian package as built for release: lintian finds no error, the unit
passes systemd-analyze verify and rates 2.0 or lower in its security
analysis, and the configuration and credentials are conffiles."""

import os
import re
import shutil
import subprocess

import pytest

SOURCE = os.environ.get("CERTMGT_SOURCE_DIR", "")

pytestmark = pytest.mark.skipif(not SOURCE, reason="CERTMGT_SOURCE_DIR is set by ctest")

UNIT = "usr/lib/systemd/system/certmgt.service"


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    built = subprocess.run([os.path.join(SOURCE, "packaging", "build-deb.sh"), str(out)],
                           stdout=subprocess.PIPE, text=True, check=True)
    deb = built.stdout.strip().splitlines()[-1]
    # The release build is large and not needed once packed.
    shutil.rmtree(out / "build")
    shutil.rmtree(out / "_CPack_Packages", ignore_errors=True)
    root = out / "root"
    subprocess.run(["dpkg-deb", "-x", deb, str(root)], check=True)
    return deb, root


def test_lintian_reports_no_error(package):
    deb, _ = package
    result = subprocess.run(["lintian", "--tag-display-limit", "0", deb], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EWIXP]: ", line)]
    errors = [line for line in tags if line.startswith("E: ")]
    print("lintian: %d errors, %d warnings" % (len(errors), sum(t.startswith("W: ") for t in tags)))
    print(result.stdout)
    assert errors == []
    assert result.returncode == 0, result.stdout


def test_configuration_and_credentials_are_conffiles(package):
    deb, root = package
    conffiles = subprocess.run(["dpkg-deb", "-I", deb, "conffiles"], stdout=subprocess.PIPE,
                               text=True, check=True).stdout.split()
    assert conffiles == ["/etc/certmgt/wshost.conf", "/etc/certmgt/credentials"]
    assert (os.stat(root / "etc/certmgt/credentials").st_mode & 0o777) == 0o600
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], stdout=subprocess.PIPE,
                            text=True, check=True).stdout
    # Computed from the binaries by dpkg-shlibdeps.
    for library in ["libmicrohttpd12", "libssl3", "libsqlite3-0", "libsystemd0", "libexpat1"]:
        assert library in fields, fields


def test_systemd_analyze_security_rates_the_unit_ok(package):
    _, root = package
    result = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                             str(root / UNIT)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    found = re.search(r"Overall exposure level for certmgt\.service: (\d+\.\d+) (\S+)",
                      result.stdout)
    assert found, result.stdout
    print("systemd-analyze security certmgt.service: %s %s" % found.groups())
    assert float(found.group(1)) <= 2.0, result.stdout


def test_systemd_analyze_verify_passes(package, tmp_path):
    _, installed = package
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
