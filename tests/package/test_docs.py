"""The troubleshooting page the package ships lists every message the module writes."""

import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCES = ["mod_velmark.cpp", "config", "encoding", "rewrite", "libxml2", "html5"]


def source_files():
    for entry in SOURCES:
        path = os.path.join(ROOT, entry)
        if os.path.isfile(path):
            yield path
        else:
            for name in sorted(os.listdir(path)):
                if name.endswith(".cpp"):
                    yield os.path.join(path, name)


LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')


def log_formats():
    """(file, format) of every ap_log_rerror call: its adjacent string literals joined, or
    the named constant it passes."""
    found = []
    for path in source_files():
        with open(path) as f:
            text = f.read()
        constants = {m.group(1): "".join(LITERAL.findall(m.group(2))) for m in re.finditer(
            r"static const char (\w+)\[\]\s*=\s*((?:\s*\"(?:[^\"\\]|\\.)*\")+)\s*;", text)}
        for m in re.finditer(r"ap_log_rerror\(APLOG_MARK,\s*APLOG_\w+,\s*\w+,\s*[\w>.-]+,\s*"
                             r"((?:\s*\"(?:[^\"\\]|\\.)*\")+|\w+)", text):
            arg = m.group(1).strip()
            fmt = constants[arg] if arg in constants else "".join(LITERAL.findall(arg))
            found.append((os.path.relpath(path, ROOT), fmt.replace('\\"', '"')))
    return found


FORMATS = log_formats()


def test_found_the_module_messages():
    # The scan itself must see the module's messages, or the check below proves nothing.
    assert len(FORMATS) >= 20
    assert any("Error in bucket read" in f for _, f in FORMATS)


@pytest.mark.parametrize("where, fmt", FORMATS, ids=[f[:40] for _, f in FORMATS])
def test_troubleshooting_lists_the_message(where, fmt):
    with open(os.path.join(ROOT, "docs", "troubleshooting.md")) as f:
        doc = f.read().replace("\\|", "|")
    # The words between the format's conversions appear in the page in their order.
    fragments = [p for p in re.split(r"%(?:l?[sudx])", fmt) if p.strip(" :")]
    pattern = ".{0,40}?".join(re.escape(p) for p in fragments)
    assert re.search(pattern, doc), f"{where}: {fmt!r} is not in docs/troubleshooting.md"
