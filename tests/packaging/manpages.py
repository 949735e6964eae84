"""Reads the option and command lists of a man(7) page and of --help."""

import gzip
import re

_ESCAPES = [("\\-", "-"), ("\\e", "\\"), ("\\&", ""), ("\\fI", ""), ("\\fB", ""),
            ("\\fR", ""), ("\\fP", "")]


def plain(roff):
    for escape, text in _ESCAPES:
        roff = roff.replace(escape, text)
    return roff


def read_page(path):
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        return f.read()


def _tags(page, section):
    """(first word, tag line) of each .TP of SECTION (.SH SECTION to the next .SH)."""
    tags = []
    in_section = False
    lines = page.split("\n")
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            in_section = plain(line[3:]).strip().strip('"') == section
        elif in_section and line == ".TP" and i + 1 < len(lines):
            tag = re.sub(r"^\.(B|BI|BR|I|IR)\s+", "", lines[i + 1])
            tags.append((plain(tag).split()[0].strip('"'), tag))
    return tags


def tagged_items(page, section):
    return [word for word, _ in _tags(page, section)]


def tag_line(page, section, word):
    return next(tag for first, tag in _tags(page, section) if first == word)


def help_options(text):
    """Options that start a line of a --help text (indented "--name")."""
    return re.findall(r"^\s+(--[a-z][a-z0-9-]*)", text, re.M)


def usage_commands(text, program):
    """(command, its arguments) of each "usage: PROGRAM COMMAND ..." line and
    its continuations."""
    return re.findall(r"^(?:usage:)?\s+%s ([a-z][a-z0-9-]*)(.*)$" % re.escape(program), text,
                      re.M)
