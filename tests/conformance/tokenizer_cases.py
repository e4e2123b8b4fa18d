"""Shared by the conformance tests: the driver program and the html5lib test data."""

import json
import os
import re
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "html5lib-tests")
ROOT = os.path.dirname(os.path.dirname(HERE))

STATES = {
    "Data state": 0,
    "RCDATA state": 1,
    "RAWTEXT state": 2,
    "Script data state": 3,
    "PLAINTEXT state": 4,
    "CDATA section state": 5,
}


def driver_path():
    build = os.environ.get("VELMARK_BUILD", os.path.join(ROOT, "build"))
    return os.path.join(build, "tests", "html5_tokens")


def run_driver(cases):
    """cases: list of (state, last_start_tag or None, flags, input bytes).
    Returns one decoded reply per case."""
    chunks = []
    for state, last, flags, data in cases:
        chunks.append(b"%d %s %s %d\n" % (state, (last or "-").encode(), (flags or "-").encode(),
                                          len(data)))
        chunks.append(data)
    proc = subprocess.run([driver_path()], input=b"".join(chunks), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False, timeout=600)
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")
    lines = proc.stdout.decode("utf-8").splitlines()
    assert len(lines) == len(cases), (len(lines), len(cases))
    return [json.loads(line) for line in lines]


_ESCAPE = re.compile(r"\\u([0-9a-fA-F]{4})")


def unescape(s):
    return _ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), s)


def has_surrogate(s):
    return any(0xD800 <= ord(ch) <= 0xDFFF for ch in s)
