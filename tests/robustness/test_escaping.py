"""Escaping: random attribute values and text (quotes, <, >, &, non-ASCII, invalid UTF-8)
put into a page come out so that an HTML5 parser (html5lib) reads exactly the same
elements, attributes and text from the filter's output as from the page itself, with no
element or attribute added."""

import random
import re

import html5lib
import pytest

from conftest import stream_get

# Characters that escaping must get right, with ordinary ones among them. C0 controls are
# left out: what libxml2 does with them is a parsing matter, not escaping.
POOL = list("abcXYZ019 =/'`\"<>&;#!?-") + ["&amp;", "&lt;", "&quot;", "&#39;", "&#x3C;",
        "é", "ß", "中", "😀", "\u00a0", "\t", "\n", "</p>", "<script>", "-->", "<!--"]
# Bytes that are not UTF-8: a lone lead byte, a stray continuation, an overlong form, a
# surrogate, a cut four-byte sequence, bytes that never occur.
INVALID = [b"\xff", b"\xc3", b"\x80", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf0\x9f\x98", b"\xfe"]


def rand_value(rng, in_attribute):
    """A value as the page's bytes hold it (escaped so that it stays one value) ."""
    out = b""
    for _ in range(rng.randint(0, 24)):
        if rng.random() < 0.1:
            out += rng.choice(INVALID)
            continue
        piece = rng.choice(POOL)
        if piece.startswith("&") and len(piece) > 1:
            out += piece.encode()          # an entity the parser decodes
        elif piece == "&":
            out += b"&amp;"
        elif in_attribute and piece == '"':
            out += b"&quot;"
        elif not in_attribute and piece.startswith("<"):
            out += piece.replace("<", "&lt;").encode()
        else:
            out += piece.encode()
    return out


def make_page(rng, count):
    parts = [b"<html><head><title>t</title></head><body>"]
    for i in range(count):
        parts.append(b'<p id="p%d" title="%s" data-v="%s">%s</p>' % (
            i, rand_value(rng, True), rand_value(rng, True), rand_value(rng, False)))
    parts.append(b"</body></html>")
    return b"".join(parts)


def view(document_text):
    """Every element of the body in order: (tag, attributes, own text)."""
    tree = html5lib.parse(document_text, namespaceHTMLElements=False)
    out = []
    for el in tree.find("body").iter():
        out.append((el.tag, sorted(el.attrib.items()), el.text or "",
                    [c.tail or "" for c in el]))
    return out


@pytest.mark.parametrize("seed", range(20))
def test_reparsed_output_has_the_same_attributes_and_text(rob, seed):
    rng = random.Random(seed)
    body = make_page(rng, 40)
    path = rob.gen_file(f"escape/{seed}.asis",
                        b"Content-Type: text/html; charset=utf-8\n\n" + body)
    r = stream_get(rob, path.replace("/gen/", "/robgen/", 1), keep=1 << 22)
    assert r.status == 200 and r.complete
    out = bytes(r.kept).decode("utf-8")     # the output is always valid UTF-8
    want = view(body.decode("utf-8", "replace"))
    got = view(out)
    assert [w[0] for w in got] == [w[0] for w in want]      # no element added or lost
    for w, g in zip(want, got):
        assert g == w


def make_linked_page(rng, count):
    """The random page with a random link on each paragraph, for the rule that prefixes
    every link value: a changed value must be written back quoted and escaped."""
    parts = [b"<html><head><title>t</title></head><body>"]
    for i in range(count):
        parts.append(b'<p id="p%d" title="%s"><a href="%s" data-v="%s">%s</a></p>' % (
            i, rand_value(rng, True), rand_value(rng, True), rand_value(rng, True),
            rand_value(rng, False)))
    parts.append(b"</body></html>")
    return b"".join(parts)


def view_bytes(data):
    # The html5 engine keeps the page's bytes, invalid UTF-8 included: both sides are read
    # with the same replacement, as a browser reads them.
    return view(data.decode("utf-8", "replace"))


@pytest.mark.parametrize("seed", range(20))
def test_html5_engine_writes_changed_values_back_escaped(rob, seed):
    rng = random.Random(1000 + seed)
    body = make_linked_page(rng, 40)
    path = rob.gen_file(f"escape/h5-{seed}.asis",
                        b"Content-Type: text/html; charset=utf-8\n\n" + body)
    r = stream_get(rob, path.replace("/gen/", "/h5robesc/", 1), keep=1 << 22)
    assert r.status == 200 and r.complete
    want = view_bytes(body)
    for _tag, attrs, _text, _tails in want:
        for k, (name, value) in enumerate(attrs):
            if _tag == "a" and name == "href":
                attrs[k] = (name, "/p/" + value)
    got = view_bytes(bytes(r.kept))
    assert [w[0] for w in got] == [w[0] for w in want]
    for w, g in zip(want, got):
        assert g == w
    # Nothing but the href values changed: with them taken out, the bytes are the page's.
    strip = re.compile(rb' href="[^"]*"')
    assert strip.sub(b"", bytes(r.kept)) == strip.sub(b"", body)


@pytest.mark.parametrize("seed", range(5))
def test_html5_engine_without_rules_writes_the_page_as_it_came(rob, seed):
    rng = random.Random(seed)
    body = make_page(rng, 40)
    path = rob.gen_file(f"escape/h5plain-{seed}.asis",
                        b"Content-Type: text/html; charset=utf-8\n\n" + body)
    r = stream_get(rob, path.replace("/gen/", "/h5robgen/", 1), keep=1 << 22)
    assert r.status == 200 and r.complete
    assert bytes(r.kept) == body


@pytest.mark.parametrize("bad", INVALID + [b"\xf0\x9f\x98Y", b"\xe2\x82(", b"\xe2(\xa1",
                                           b"\xf4\x90\x80\x80", b"\xc3\xc3\xa9"])
def test_invalid_utf8_costs_what_a_browser_replaces(rob, bad):
    # One U+FFFD for each maximal part of a sequence that could have begun a character, as
    # browsers (and Python) decode: a cut four-byte character is one replacement, not three.
    body = b"<html><body><p>a" + bad + b"b</p></body></html>"
    path = rob.gen_file(f"escape/bad-{bad.hex()}.asis",
                        b"Content-Type: text/html; charset=utf-8\n\n" + body)
    r = stream_get(rob, path.replace("/gen/", "/robgen/", 1), keep=1 << 20)
    assert bytes(r.kept) == b"<html><body><p>" + ("a" + bad.decode("utf-8", "replace") + "b"
                                                ).encode() + b"</p></body></html>"


# What libxml2's parser reads differently from a browser, which no serialiser can mend: the
# libxml2 engine's known limits (docs/troubleshooting.md). The html5 engine must read each
# as the page does.
LIBXML2_LIMITS = [
    ("quote-in-attribute-name", b'<p a"b="1" c="2">x</p>',
     "libxml2 ends the attribute name at the quote and drops the rest of the attribute"),
    ("end-tag-attributes", b'<p>a</p title="x>y"><p>b</p>',
     "libxml2 ends an end tag at its first '>', even inside a quoted attribute value, and "
     "writes the rest as text"),
    ("empty-comment", b'<p>a<!-->b</p><p>c</p><!-- d -->',
     "libxml2 does not read <!--> as an empty comment"),
    ("cdata-in-svg", b'<svg><![CDATA[a<b]]></svg><p>x</p>',
     "libxml2 knows no CDATA section in foreign content, and reads the page differently "
     "from there on"),
    ("processing-instruction", b'<p>a<?php echo 1; ?>b</p>',
     "libxml2 drops a processing instruction, where a browser keeps it as a comment"),
    ("end-tag-with-digit", b'<p>a</3 x>b</p>',
     "libxml2 reads </3 x> as the text '3 x>', where a browser reads a comment"),
    ("style-in-svg", b'<svg><style><!--</style><p>y</p>--></style></svg>',
     "libxml2 reads the text of <style> in <svg> as raw text, where a browser reads markup"),
    ("title-closed-by-body", b'<title>t<body><p>x</p></title><p>y</p>',
     "libxml2 ends <title> at the next tag, where a browser reads text up to </title>"),
]


def known_limit(case_id, body, reason):
    return pytest.param(body, id=case_id, marks=pytest.mark.xfail(strict=True, reason=reason))


@pytest.mark.parametrize("body", [
    b'<p>t</p><a href="x" title="a&quot;b&lt;c">l</a><textarea><b>x</b> &amp;</textarea>',
    b'<table><tr><td>x</td></tr><p>misnested</p></table><a href="x">1<a href="y">2</a>',
    pytest.param(
        b'<script><!-- document.write("<script>x()</script>"); --></script><p>after</p>',
        marks=pytest.mark.xfail(strict=True, reason=(
            "libxml2 ends the script at the inner </script>; the rest comes out as text, "
            "and a browser reading the output stays inside the script, which then takes "
            "<p>after</p> and the rest of the page"))),
    # Mended by the filter's decoder: a NUL byte is one U+FFFD, not the end of the value.
    b'<p title="a\x00b" id="c\x00">x</p>',
] + [known_limit(*case) for case in LIBXML2_LIMITS],
   ids=["escaped-values", "misnested", "script-in-comment", "nul-in-value"]
   + [case[0] for case in LIBXML2_LIMITS])
def test_output_reads_as_the_page_does(rob, body):
    # Whatever the parser made of the page, the output must not read differently from the
    # page itself in a browser's parser: an element swallowed by the output is lost content.
    page = b"<html><body>" + body + b"</body></html>"
    path = rob.gen_file(f"escape/whole-{abs(hash(body))}.asis",
                        b"Content-Type: text/html; charset=utf-8\n\n" + page)
    r = stream_get(rob, path.replace("/gen/", "/robgen/", 1), keep=1 << 20)
    assert view(bytes(r.kept).decode("utf-8")) == view(page.decode("utf-8"))


@pytest.mark.parametrize("body", [
    b'<p>t</p><a href="x" title="a&quot;b&lt;c">l</a><textarea><b>x</b> &amp;</textarea>',
    b'<table><tr><td>x</td></tr><p>misnested</p></table><a href="x">1<a href="y">2</a>',
    b'<script><!-- document.write("<script>x()</script>"); --></script><p>after</p>',
    b'<p title="a\x00b" id="c\x00">x</p>',
] + [case[1] for case in LIBXML2_LIMITS],
   ids=["escaped-values", "misnested", "script-in-comment", "nul-in-value"]
   + [case[0] for case in LIBXML2_LIMITS])
def test_html5_engine_output_reads_as_the_page_does(rob, body):
    # What the libxml2 engine cannot read as a browser does, the html5 engine reads so: each
    # page reads the same with the link values rewritten, and its other bytes are kept.
    page = b"<html><body>" + body + b"</body></html>"
    path = rob.gen_file(f"escape/h5whole-{abs(hash(body))}.asis",
                        b"Content-Type: text/html; charset=utf-8\n\n" + page)
    r = stream_get(rob, path.replace("/gen/", "/h5robesc/", 1), keep=1 << 20)
    want = page.replace(b'href="x"', b'href="/p/x"').replace(b'href="y"', b'href="/p/y"')
    assert bytes(r.kept) == want
