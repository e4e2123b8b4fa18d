"""The troubleshooting page the package ships lists every message the module writes."""

import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Every folder of the module's code; tests, benchmarks, fuzzers and tools write no log lines
# of the module's own.
NOT_MODULE = {"tests", "bench", "fuzz", "tools", "scripts", "demo", "docs", "debian", "conf"}


def source_files():
    for entry in sorted(os.listdir(ROOT)):
        path = os.path.join(ROOT, entry)
        if entry.endswith(".cpp") and os.path.isfile(path):
            yield path
        elif (os.path.isdir(path) and entry not in NOT_MODULE and not entry.startswith(".")
              and not entry.startswith("build")):
            for base, _, names in os.walk(path):
                for name in sorted(names):
                    if name.endswith((".cpp", ".h")):
                        yield os.path.join(base, name)


LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')


def log_formats():
    """(file, format) of every call of the host's log functions (for a request, a
    connection, a server or a pool) and of the module's own printf-like ones that hand their
    format on to them: its adjacent string literals joined, or the named constant it passes."""
    texts = {}
    for path in source_files():
        with open(path) as f:
            texts[os.path.relpath(path, ROOT)] = f.read()
    calls = [r"ap_log_[rcp]?error\(APLOG_MARK,\s*[^,]+,\s*\w+,\s*[\w>.()-]+,\s*"]
    for text in texts.values():
        # Declared format(printf, N, M): the format is the N-th argument.
        for w in re.finditer(r"(\w+)\([^;{]*\)\s*__attribute__\(\(format\(printf,\s*(\d+)",
                             text):
            calls.append(rf"\b{w.group(1)}\((?:(?:[^,()\"]|\([^()]*\))+,\s*){{{int(w.group(2)) - 1}}}")
    found = []
    for where, text in texts.items():
        constants = {m.group(1): "".join(LITERAL.findall(m.group(2))) for m in re.finditer(
            r"static const char (\w+)\[\]\s*=\s*((?:\s*\"(?:[^\"\\]|\\.)*\")+)\s*;", text)}
        for call in calls:
            for m in re.finditer(call + r"((?:\s*\"(?:[^\"\\]|\\.)*\")+|\w+)([^;]*)", text):
                arg = m.group(1).strip()
                fmt = constants[arg] if arg in constants else "".join(LITERAL.findall(arg))
                if re.fullmatch(r"(?:%[a-z]|[\s:])*", fmt):
                    # Only conversions ("%s: %s"): the message is a named text among the
                    # arguments, or, in a log function of the module's, its callers' formats.
                    fmts = [constants[a] for a in re.findall(r"\w+", m.group(2)) if a in constants]
                else:
                    fmts = [fmt]
                found += [(where, f.replace('\\"', '"')) for f in fmts]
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
    # The page names the request in front of every line ("%s: "), which the page's tables
    # leave out; the words between the format's conversions appear in it in their order.
    if fmt.startswith("%s: "):
        fmt = fmt[len("%s: "):]
    fragments = [p for p in re.split(r"%(?:\.\d+)?(?:l?[sudx])", fmt) if p.strip(" :")]
    pattern = ".{0,40}?".join(re.escape(p) for p in fragments)
    assert re.search(pattern, doc), f"{where}: {fmt!r} is not in docs/troubleshooting.md"


def recommended_block():
    with open(os.path.join(ROOT, "docs", "publishing.md")) as f:
        blocks = re.findall(r"<!--[^>]*test_crawl\.py[^>]*-->\s*```apache\n(.*?)```", f.read(),
                            re.S)
    return blocks[0]


def test_shipped_example_is_the_recommended_block():
    # conf/velmark.conf becomes /etc/apache2/mods-available/velmark.conf: its example,
    # with the comment marks taken off, is the block publishing.md explains.
    with open(os.path.join(ROOT, "conf", "velmark.conf")) as f:
        lines = f.read().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("#   <Location"))
    # Comments only: loaded with the module, the file must change nothing by itself.
    assert all(line.startswith("#") for line in lines)
    example = [line[4:] if line.startswith("#   ") else line[1:] for line in lines[start:]]
    assert "\n".join(example) + "\n" == recommended_block()
    assert "VelmarkEngine" in recommended_block()
