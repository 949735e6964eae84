"""The tree `cmake --install` makes: no path of the build tree, libraries found
from where they are installed, man pages that render cleanly and list what
--help lists, and --version in every tool."""

import os
import re
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import manpages  # noqa: E402

BUILD = os.environ.get("CERTMGT_BINARY_DIR", "")
VERSION = os.environ.get("CERTMGT_VERSION", "")

pytestmark = pytest.mark.skipif(not BUILD, reason="CERTMGT_BINARY_DIR is set by ctest")

TOOLS = ["wshost", "wshost-user", "zrcertstor-admin"]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("installed") / "usr"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    return prefix


def elf_files(prefix):
    for directory, _, files in os.walk(prefix):
        for name in files:
            path = os.path.join(directory, name)
            if not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        yield path


def dynamic_section(path):
    return subprocess.run(["readelf", "-d", path], check=True, stdout=subprocess.PIPE,
                          text=True).stdout


def test_search_paths_are_origin_relative_and_name_no_build_tree(prefix):
    files = list(elf_files(prefix))
    assert len(files) >= 5, files
    report = []
    for path in files:
        paths = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]",
                           dynamic_section(path))
        entries = [entry for value in paths for entry in value.split(":")]
        report.append("%s: %s" % (os.path.relpath(path, prefix), entries or "none"))
        for entry in entries:
            assert entry.startswith("$ORIGIN"), (path, entry)
            assert BUILD not in entry, (path, entry)
    print("\n".join(report))


def test_the_installed_plugin_finds_the_installed_store(prefix):
    libdir = next(d for d, _, files in os.walk(prefix) if "libzrcertstor.so.1" in files)
    link = os.path.join(libdir, "libzrcertstor.so.1")
    assert os.readlink(link) == "libzrcertstor.so.1.0.0"
    assert not os.path.exists(os.path.join(libdir, "libzrcertstor.so"))
    plugin = os.path.join(libdir, "certmgt", "libcertmgt.so")
    resolved = subprocess.run(["ldd", plugin], check=False, stdout=subprocess.PIPE,
                              text=True).stdout
    found = re.search(r"libzrcertstor\.so\.1 => (\S+)", resolved)
    assert found, resolved
    assert os.path.realpath(found.group(1)) == os.path.realpath(link)


def installed_tool(prefix, name):
    return str(prefix / "sbin" / name)


def man_page(prefix, name):
    return prefix / "share" / "man" / "man8" / (name + ".8.gz")


def test_man_pages_lint_clean(prefix):
    for name in TOOLS:
        page = man_page(prefix, name)
        result = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", str(page)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print("mandoc -T lint %s: %d messages" % (name, len(result.stdout.splitlines())))
        assert result.returncode == 0 and result.stdout == "", result.stdout
        rendered = subprocess.run(["groff", "-ww", "-man", "-Tutf8", "-z"],
                                  input=manpages.read_page(page), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        assert rendered.returncode == 0 and rendered.stderr == "", rendered.stderr


def help_text(prefix, name):
    result = subprocess.run([installed_tool(prefix, name), "--help"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_man_pages_list_what_help_lists(prefix):
    for name in ["wshost", "wshost-user"]:
        page = manpages.read_page(man_page(prefix, name))
        assert manpages.tagged_items(page, "OPTIONS") == manpages.help_options(help_text(prefix, name)), name

    help = help_text(prefix, "zrcertstor-admin")
    page = manpages.read_page(man_page(prefix, "zrcertstor-admin"))
    commands = manpages.usage_commands(help, "zrcertstor-admin")
    assert manpages.tagged_items(page, "COMMANDS") == [name for name, _ in commands]
    for name, arguments in commands:
        # A command's options are named in its tag.
        tag = manpages.plain(manpages.tag_line(page, "COMMANDS", name))
        for option in re.findall(r"--[a-z][a-z0-9-]*", arguments):
            assert option in tag, (name, option, tag)
    global_options = re.search(r"zrcertstor-admin (--.*)", help).group(1)
    assert manpages.tagged_items(page, "OPTIONS") == re.findall(r"--[a-z]+", global_options)


def test_every_tool_prints_the_version(prefix):
    assert re.fullmatch(r"\d+\.\d+\.\d+\S*", VERSION), VERSION
    for name in TOOLS:
        result = subprocess.run([installed_tool(prefix, name), "--version"],
                                stdout=subprocess.PIPE, text=True, timeout=30, check=True)
        assert result.stdout == "%s %s\n" % (name, VERSION)
