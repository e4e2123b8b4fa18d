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


# Markup that libxml2's own reading of a page takes otherwise than a browser: both engines
# read each as the page does (the libxml2 engine reads pages through the html5 tokenizer).
BROWSER_READINGS = [
    ("quote-in-attribute-name", b'<p a"b="1" c="2">x</p>'),
    ("end-tag-attributes", b'<p>a</p title="x>y"><p>b</p>'),
    ("empty-comment", b'<p>a<!-->b</p><p>c</p><!-- d -->'),
    ("cdata-in-svg", b'<svg><![CDATA[a<b]]></svg><p>x</p>'),
    ("processing-instruction", b'<p>a<?php echo 1; ?>b</p>'),
    ("end-tag-with-digit", b'<p>a</3 x>b</p>'),
    ("style-in-svg", b'<svg><style><!--</style><p>y</p>--></style></svg>'),
    ("title-closed-by-body", b'<title>t<body><p>x</p></title><p>y</p>'),
]


@pytest.mark.parametrize("body", [
    b'<p>t</p><a href="x" title="a&quot;b&lt;c">l</a><textarea><b>x</b> &amp;</textarea>',
    b'<table><tr><td>x</td></tr><p>misnested</p></table><a href="x">1<a href="y">2</a>',
    b'<script><!-- document.write("<script>x()</script>"); --></script><p>after</p>',
    # Mended by the filter's decoder: a NUL byte is one U+FFFD, not the end of the value.
    b'<p title="a\x00b" id="c\x00">x</p>',
] + [case[1] for case in BROWSER_READINGS],
   ids=["escaped-values", "misnested", "script-in-comment", "nul-in-value"]
   + [case[0] for case in BROWSER_READINGS])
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
] + [case[1] for case in BROWSER_READINGS],
   ids=["escaped-values", "misnested", "script-in-comment", "nul-in-value"]
   + [case[0] for case in BROWSER_READINGS])
def test_html5_engine_output_reads_as_the_page_does(rob, body):
    # Each page reads the same with the link values rewritten, and its other bytes are kept.
    page = b"<html><body>" + body + b"</body></html>"
    path = rob.gen_file(f"escape/h5whole-{abs(hash(body))}.asis",
                        b"Content-Type: text/html; charset=utf-8\n\n" + page)
    r = stream_get(rob, path.replace("/gen/", "/h5robesc/", 1), keep=1 << 20)
    want = page.replace(b'href="x"', b'href="/p/x"').replace(b'href="y"', b'href="/p/y"')
    assert bytes(r.kept) == want


# Shapes a browser reads otherwise than libxml2 alone would, where the libxml2 engine's
# repairs may change the tree but must add nothing: no element, and no attribute on an
# element, that a browser reading the page does not make. (html5lib reads "</p>" inside svg
# and noscript by older rules than the engine's tokenizer: those shapes are the browser
# stage's.)
ADDS_NOTHING = [
    ("empty-comment", b'<p><!--><img src=x onerror=alert(1)>--></p>'),
    ("empty-comment-dash", b'<p><!---><img src=x onerror=alert(1)>--></p>'),
    ("bang-comment-end", b'<!-- a --!><img src=x onerror=alert(1)> -->'),
    ("cdata-in-html", b'<p><![CDATA[<img src=x onerror=alert(1)>]]></p>'),
    ("cdata-in-math", b'<math><![CDATA[</math><img src=x onerror=alert(1)>]]></math>'),
    ("processing-instruction", b'<? <img src=x onerror=alert(1)> ?>'),
    ("end-tag-with-digit", b'</3 <img src=x onerror=alert(1)>>'),
    ("quote-starts-a-name", b'<p "onclick=alert(1) x="y">t</p>'),
    ("equals-starts-a-name", b'<p =onclick=alert(1)>t</p>'),
    ("end-tag-attributes", b'<p>a</p onclick="<img src=x onerror=alert(1)>">'),
    ("style-in-svg", b'<svg><style><!--</style><img src=x onerror=alert(1)>--></style></svg>'),
    ("head-in-annotation", b'<math><annotation-xml><head><style><img src=x onerror=1></style>'),
    ("title-in-body", b'<title><img src=x onerror=alert(1)></title>'),
    ("script-escape", b'<script><!--<script></script><img src=x onerror=alert(1)>--></script>'),
    ("xmp", b'<xmp><img src=x onerror=alert(1)></xmp>'),
]


def made(document_bytes):
    """Each element a parser makes, by name, with the names of its attributes."""
    tree = html5lib.parse(document_bytes.decode("utf-8", "replace"), namespaceHTMLElements=False)
    return sorted((el.tag if isinstance(el.tag, str) else "#", tuple(sorted(el.attrib)))
                  for el in tree.iter())


@pytest.mark.parametrize("body", [c[1] for c in ADDS_NOTHING], ids=[c[0] for c in ADDS_NOTHING])
def test_libxml2_engine_adds_nothing_a_browser_would_not_read(rob, body):
    page = b"<html><body>" + body + b"</body></html>"
    path = rob.gen_file(f"escape/adds-{abs(hash(body))}.asis",
                        b"Content-Type: text/html; charset=utf-8\n\n" + page)
    r = stream_get(rob, path.replace("/gen/", "/robgen/", 1), keep=1 << 20)
    want, got = made(page), made(bytes(r.kept))
    for element in got:
        if element[0] not in ("html", "head", "body", "p", "#"):   # repairs by design
            assert element in want, (element, bytes(r.kept))
    handlers = [a for _, attrs in got for a in attrs if a.startswith("on")]
    assert sorted(handlers) == sorted(a for _, attrs in want for a in attrs if a.startswith("on"))
