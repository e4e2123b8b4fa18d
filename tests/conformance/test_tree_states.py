"""The state the tokenizer reads in after each start tag, with its tree knowledge on, set
against a browser-model parser on the html5lib tree-construction inputs: Debian's html5lib
(python3-html5lib) parses each input with scripting on, and the tokenizer state its tree
builder chose after each start tag is recorded. Tags, their order and comments must agree
too: a wrong state shows as a different token stream.

Fragment cases (parsed in a context element) and scripting-off cases are not fed: the
tokenizer always reads a whole document with scripting on."""

import glob
import os

import pytest

from tokenizer_cases import DATA, run_driver

html5lib = pytest.importorskip("html5lib")
from html5lib import _tokenizer as h5tok  # noqa: E402
from html5lib import html5parser  # noqa: E402
from html5lib.constants import tokenTypes  # noqa: E402

FILES = sorted(os.path.basename(p)
               for p in glob.glob(os.path.join(DATA, "tree-construction", "*.dat")))

STATE_CODES = {"dataState": 0, "rcdataState": 1, "rawtextState": 2, "scriptDataState": 3,
               "plaintextState": 4}

# (file, case number) -> why the tokenizer's state knowledge differs there.
_FRAMESET = ("frameset documents are not modelled: a browser ignores a plaintext start tag "
             "in or after a frameset, the tokenizer switches to PLAINTEXT")
# html5lib follows the select parsing of before customizable select, where a browser
# ignored <plaintext> inside a select; current browsers read it (the browser stage,
# tests/dom, holds Chromium's reading as the oracle).
_SELECT = ("html5lib ignores plaintext inside select, as browsers did before customizable "
           "select; current browsers and the tokenizer read it")
EXPECTED_FAILURES = {
    ("tests18.dat", 13): _SELECT,
    ("tests18.dat", 14): _SELECT,
    ("tests18.dat", 17): _FRAMESET,
    ("tests18.dat", 18): _FRAMESET,
    ("tests18.dat", 20): _FRAMESET,
}


def read_cases(name):
    with open(os.path.join(DATA, "tree-construction", name), "rb") as f:
        text = f.read().decode("utf-8", "surrogateescape")
    cases = []
    for number, block in enumerate(text.split("\n#data\n")):
        if number == 0:
            block = block[len("#data\n"):] if block.startswith("#data\n") else block
        lines = block.split("\n")
        sections, current = {}, None
        for line in lines:
            if line.startswith("#") and line[1:].replace("-", "").isalpha():
                current = line[1:]
                sections[current] = []
            elif current is None:
                sections.setdefault("data", []).append(line)
            else:
                sections[current].append(line)
        data = "\n".join(sections.get("data", []))
        if "document-fragment" in sections or "script-off" in sections:
            continue
        cases.append((number, data))
    return cases


_plain_iter = h5tok.HTMLTokenizer.__iter__


def _recording_iter(self):
    """Notes each token with the state the tree builder left the tokenizer in."""
    self.record = []
    for token in _plain_iter(self):
        yield token
        self.record.append((token, self.state.__name__))


def browser_model(data):
    parser = html5parser.HTMLParser(tree=html5lib.getTreeBuilder("etree"))
    h5tok.HTMLTokenizer.__iter__ = _recording_iter
    try:
        parser.parse(data, scripting=True)
    finally:
        h5tok.HTMLTokenizer.__iter__ = _plain_iter
    tokens, starts = [], []
    for token, state in parser.tokenizer.record:
        kind = token["type"]
        # the tree builder gives SVG names their mixed case in the token itself
        if kind in (tokenTypes["StartTag"], tokenTypes["EmptyTag"]):
            tokens.append(["StartTag", token["name"].lower()])
            starts.append([token["name"].lower(), STATE_CODES.get(state, state)])
        elif kind == tokenTypes["EndTag"]:
            tokens.append(["EndTag", token["name"].lower()])
        elif kind == tokenTypes["Comment"]:
            tokens.append(["Comment", token["data"]])
    return tokens, starts


def ours(reply):
    tokens = [[t[0], t[1]] for t in reply["tokens"] if t[0] in ("StartTag", "EndTag", "Comment")]
    return tokens, [list(s) for s in reply["starts"]]


@pytest.mark.parametrize("name", FILES)
def test_states_after_start_tags(name):
    cases = read_cases(name)
    fed = cases
    replies = run_driver([(0, None, "t", data.encode("utf-8", "surrogateescape"))
                          for _, data in fed])
    failures, unexpected_passes = [], []
    for (number, data), reply in zip(fed, replies):
        expected = browser_model(data)
        got = ours(reply)
        problems = []
        if got != expected:
            problems.append("got %r, expected %r" % (got, expected))
        if reply["bad_splits"]:
            problems.append("differs when cut at %r" % reply["bad_splits"])
        if not reply["raw_ok"] or reply["protocol"]:
            problems.append("raw bytes or sink protocol: %r" % reply["protocol"])
        key = (name, number)
        if key in EXPECTED_FAILURES:
            if not problems:
                unexpected_passes.append(key)
            continue
        if problems:
            failures.append("case %d %r: %s" % (number, data, "; ".join(problems)))
    assert not unexpected_passes, "listed as failing but passed: %r" % unexpected_passes
    assert not failures, "%d of %d cases differ:\n%s" % (len(failures), len(fed),
                                                         "\n".join(failures[:30]))
