"""The html5lib tokenizer tests through the html5 tokenizer: tokens (names, attributes,
comment and DOCTYPE data, the concatenated character data) must match for every case and
initial state, fed whole, cut in two at every byte and fed a byte at a time; the raw bytes
handed on must be the input. Parse errors are not checked."""

import glob
import json
import os

import pytest

from tokenizer_cases import DATA, STATES, has_surrogate, run_driver, unescape

FILES = sorted(os.path.basename(p) for p in glob.glob(os.path.join(DATA, "tokenizer", "*.test")))

# Cases this runner does not feed, with the reason.
NOT_APPLICABLE = {
    # Its expectations assume the DOM is coerced into an XML infoset afterwards, which a
    # tokenizer does not do.
    "xmlViolation.test": "expects XML infoset coercion, not tokenizer output",
}

# (file, description, initial state) -> why it cannot pass. Empty: every case passes.
EXPECTED_FAILURES = {}


def merge_characters(tokens):
    out = []
    for tok in tokens:
        if tok[0] == "Character" and out and out[-1][0] == "Character":
            out[-1] = ["Character", out[-1][1] + tok[1]]
        else:
            out.append(list(tok))
    return out


def deep_unescape(value):
    if isinstance(value, str):
        return unescape(value)
    if isinstance(value, list):
        return [deep_unescape(v) for v in value]
    if isinstance(value, dict):
        return {unescape(k): deep_unescape(v) for k, v in value.items()}
    return value


def load_cases(name):
    with open(os.path.join(DATA, "tokenizer", name), encoding="utf-8") as f:
        tests = json.load(f).get("tests", [])
    cases, skipped = [], []
    for test in tests:
        text = test["input"]
        expected = test["output"]
        if test.get("doubleEscaped"):
            text = unescape(text)
            expected = deep_unescape(expected)
        if has_surrogate(text):
            # A lone surrogate has no UTF-8 form, and the tokenizer reads UTF-8.
            skipped.append(test["description"])
            continue
        for state in test.get("initialStates", ["Data state"]):
            cases.append({
                "description": test["description"],
                "state": state,
                "last": test.get("lastStartTag"),
                "input": text,
                "expected": merge_characters(expected),
            })
    return cases, skipped


@pytest.mark.parametrize("name", FILES)
def test_tokenizer_file(name):
    if name in NOT_APPLICABLE:
        pytest.skip(NOT_APPLICABLE[name])
    cases, skipped = load_cases(name)
    replies = run_driver([(STATES[c["state"]], c["last"], "-", c["input"].encode("utf-8"))
                          for c in cases])
    failures, unexpected_passes = [], []
    for case, reply in zip(cases, replies):
        key = (name, case["description"], case["state"])
        got = merge_characters(reply["tokens"])
        problems = []
        if got != case["expected"]:
            problems.append("tokens %r, expected %r" % (got, case["expected"]))
        if reply["bad_splits"]:
            problems.append("differs when cut at %r" % reply["bad_splits"])
        if not reply["raw_ok"]:
            problems.append("raw bytes differ from the input")
        if reply["protocol"]:
            problems.append("sink protocol: " + reply["protocol"])
        if key in EXPECTED_FAILURES:
            if not problems:
                unexpected_passes.append(key)
            continue
        if problems:
            failures.append("%s [%s] input %r: %s" % (case["description"], case["state"],
                                                      case["input"], "; ".join(problems)))
    assert not unexpected_passes, "listed as failing but passed: %r" % unexpected_passes
    assert not failures, "%d of %d cases fail:\n%s" % (len(failures), len(cases),
                                                       "\n".join(failures[:40]))
    if skipped:
        # Reported, not hidden: the cases with lone surrogates in their input.
        print("%s: %d cases with lone surrogates not fed: %s" % (name, len(skipped), skipped))
