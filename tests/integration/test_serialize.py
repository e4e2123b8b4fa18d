"""How pages come out again: escaping, empty elements, attributes, comments, script and
style text, pages that are broken or not HTML at all, and pages cut into many buckets."""

import random
import re

import pytest

from backends import asis
from harness.httpd import dechunk, split_raw_response

FRONT_CONFIG = """
<Location "/serialize-html/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
</Location>
<Location "/serialize-xhtml/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkDoctype "<!DOCTYPE html>" xhtml
</Location>
<Location "/serialize-strip/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkStripComments On
</Location>
<Location "/serialize-split-xhtml/">
    ProxyPass "@BACK@/"
    SetOutputFilter BUCKETEER;velmark
    VelmarkDoctype "<!DOCTYPE html>" xhtml
</Location>
<Location "/serialize-rules/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkURLMap "http://backend.invalid/" "/serialize-rules/"
</Location>
<Location "/serialize-extended/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkExtended On
</Location>
"""

SCRIPT = "if (a < b && c > \"d\") { x = '<p>&amp;</p>'; }"
STYLE = 'a > b { content: "&"; }'

# (id, location, body as received from the back-end, body as the client gets it)
CASES = [
    ("text-escaping", "html",
     "<p>a & b < c > d \" e ' f</p>",
     "<p>a &amp; b &lt; c &gt; d &quot; e ' f</p>"),
    ("entities-back-to-back", "html",
     "<p>&lt;&lt;&amp;&gt;&quot;&#39;&#x27;&eacute;&nbsp;</p>",
     "<p>&lt;&lt;&amp;&gt;&quot;''\u00e9\u00a0</p>"),
    ("attribute-escaping", "html",
     "<p><a title='say \"hi\" & <go>' href=\"x?a=1&amp;b=2\" data-q=\"it's\">l</a></p>",
     "<p><a title=\"say &quot;hi&quot; &amp; &lt;go&gt;\" href=\"x?a=1&amp;b=2\" "
     "data-q=\"it's\">l</a></p>"),
    ("minimised-and-empty-attributes", "html",
     '<p><input type="checkbox" checked disabled><img alt="" src=i.png></p>',
     '<p><input type="checkbox" checked disabled><img alt="" src="i.png"></p>'),
    ("empty-elements-html", "html",
     '<p>a<br>b<br/>c<img src="i"></p><hr><p><input name=n></p>',
     '<p>a<br>b<br>c<img src="i"></p><hr><p><input name="n"></p>'),
    ("empty-elements-xhtml", "xhtml",
     '<p>a<br>b<br/>c<img src="i"></p><hr><p><input name=n></p>',
     '<p>a<br />b<br />c<img src="i" /></p><hr /><p><input name="n" /></p>'),
    ("newer-void-elements-have-no-end-tag", "html",
     '<video><source src="a"><track src="t"></video><p>x<wbr>y</p>'
     '<picture><source srcset="s"><img src="i"></picture><embed src="e">',
     '<video><source src="a"><track src="t"></video><p>x<wbr>y</p>'
     '<picture><source srcset="s"><img src="i"></picture><embed src="e">'),
    # "/>" closes no HTML element: the div holds what follows, as in a browser.
    ("other-elements-keep-end-tags", "xhtml",
     "<p></p><div/><span></span><textarea></textarea>",
     "<p></p><div><span></span><textarea></textarea></div>"),
    ("names-come-out-lower-case", "html",
     '<P CLASS="Big" onClick="Go()">T<BR></P>',
     '<p class="Big" onclick="Go()">T<br></p>'),
    ("comments-kept", "html",
     "<p>x<!-- a & <b> -->y</p><!--z-->",
     "<p>x<!-- a & <b> -->y</p><!--z-->"),
    ("comments-stripped", "strip",
     "<p>x<!-- a & <b> -->y</p><!--z-->",
     "<p>xy</p>"),
    ("comments-in-place-when-gathered", "extended",
     "<p>x<!-- a & <b> -->y<b>z</b><!--w--></p>",
     "<p>x<!-- a & <b> -->y<b>z</b><!--w--></p>"),
    ("script-and-style-raw", "html",
     f"<script>{SCRIPT}</script><style>{STYLE}</style><p>t</p>",
     f"<script>{SCRIPT}</script><style>{STYLE}</style><p>t</p>"),
    ("script-and-style-raw-when-gathered", "extended",
     f"<script>{SCRIPT}</script><style>{STYLE}</style><script></script><p>t</p>",
     f"<script>{SCRIPT}</script><style>{STYLE}</style><script></script><p>t</p>"),
    ("unclosed-tags", "html",
     "<div><p>one<b>two<i>three",
     "<div><p>one<b>two<i>three</i></b></p></div>"),
]

HEAD = "<html><head><title>s</title></head><body>"
TAIL = "</body></html>"


def serve(httpd, name, body, content_type="text/html; charset=utf-8"):
    return httpd.gen_file(f"serialize/{name}.asis", asis(body, content_type))


@pytest.mark.parametrize("case_id, location, body, expected", CASES, ids=[c[0] for c in CASES])
def test_round_trip(httpd, case_id, location, body, expected):
    path = serve(httpd, case_id, (HEAD + body + TAIL).encode())
    r = httpd.get(f"/serialize-{location}" + path)
    assert r.status == 200
    prefix = "<!DOCTYPE html>" if location == "xhtml" else ""
    assert r.body.decode("utf-8") == prefix + HEAD + expected + TAIL


DOC = "<html><body><p>a</p></body></html>"


@pytest.mark.parametrize("late, expected", [
    ("<p>late</p>", "<p>late</p>"),
    ("\n<script>late()</script>", "\n<script>late()</script>"),
    ("late text", "late text"),
    ("<!-- c --><p>late</p>", "<!-- c --><p>late</p>"),
    ("</html></html><p>x</p></html>y", "<p>x</p>y"),
    ('<a href="http://backend.invalid/x">l</a>', '<a href="/serialize-rules/x">l</a>'),
])
def test_content_after_the_html_end_tag_is_kept(httpd, late, expected):
    # Browsers read what follows "</html>" into the body, and so does the output: the end
    # tags of body and html close nothing.
    path = serve(httpd, f"after-html-end-{len(late)}", (DOC + late).encode())
    r = httpd.get("/serialize-rules" + path)
    assert r.body.decode("utf-8") == "<html><body><p>a</p>" + expected + "</body></html>"


# ---- pages that are not well-formed or not HTML at all ----------------------------------

TAG = re.compile(rb"<(/?[A-Za-z_:][A-Za-z0-9_:.-]*|!--)")


def assert_sane(r):
    assert r.status == 200
    assert r.header("Content-Type") == "text/html;charset=utf-8"
    text = r.body.decode("utf-8")          # valid UTF-8, whatever came in
    assert "\x00" not in text
    # Every '<' written opens a tag or a comment, or stands inside one (a comment's data, an
    # attribute name as a browser reads it); text '<' came out as an entity.
    body, at = r.body, 0
    while (at := body.find(b"<", at)) >= 0:
        assert TAG.match(body, at), body[at:at + 20]
        if body.startswith(b"<!--", at):
            at = body.index(b"-->", at) + 3
            continue
        quoted, at = False, at + 1
        while quoted or body[at:at + 1] != b">":
            quoted ^= body[at:at + 1] == b'"'
            at += 1
    return text


def garbage(seed, n):
    return random.Random(seed).randbytes(n)


@pytest.mark.parametrize("name, body, content_type", [
    ("nul-bytes", b"<html><body><p>a\x00b\x00\x00c</p><p>after</p></body></html>",
     "text/html; charset=utf-8"),
    ("binary-labelled-utf8", garbage(1, 40000), "text/html; charset=utf-8"),
    ("binary-unlabelled", garbage(2, 40000), "text/html"),
    ("binary-with-tags", b"<html><body>".join(garbage(s, 3000) for s in range(3, 12)),
     "text/html"),
    ("cut-inside-a-tag", b'<html><body><p>text<a href="http://x/', "text/html"),
    ("cut-inside-a-comment", b"<html><body><p>text</p><!-- never closed", "text/html"),
    ("lone-angle-brackets", b"<<<>>><</<>/>< p><p>ok</p>", "text/html"),
])
def test_bad_input_gives_a_sane_page(httpd, name, body, content_type):
    r = httpd.get("/serialize-html" + serve(httpd, name, body, content_type))
    assert_sane(r)
    # The server is still there for the next request.
    assert httpd.get("/serialize-html" + serve(httpd, "after-" + name, b"<p>ok</p>")).body == \
        b"<html><body><p>ok</p></body></html>"


def test_text_of_a_nul_page_survives(httpd):
    r = httpd.get("/serialize-html" + serve(
        httpd, "nul-text", b"<html><body><p>before\x00after</p><p>next</p></body></html>"))
    text = assert_sane(r)
    assert "before" in text and "next" in text


# ---- split into buckets, brigades and flushes ------------------------------------------

def mixed_page():
    rows = []
    for i in range(600):
        rows.append(f'<p id="r{i}" class="c">row {i} caf\u00e9 \u20ac &amp; &lt;x&gt; '
                    f'<a href="/p/{i}?a=1&amp;b=2">l\u00efnk</a><br><!-- c{i} --></p>\n')
        if i % 97 == 0:
            rows.append(f"<script>var s{i} = '<b>' + \"&\";</script><style>p > a {{}}</style>\n")
    return ('<html><head><meta charset="utf-8"><title>split</title></head><body>'
            + "".join(rows) + "</body></html>\n<p>after the end \u00e9</p>\n"
            + "<script>var late = 1;</script>").encode()


def cut(data, every, marker):
    return marker.join(data[i:i + every] for i in range(0, len(data), every))


@pytest.mark.parametrize("lead, cuts", [
    (b"", [(1, b"\x02")]),                                  # one bucket per byte
    (b"", [(7, b"\x02"), (1000, b"\x06")]),                 # small buckets and flushes
    (b"", [(13, b"\x06"), (4099, b"\x10")]),                # flushes and brigades
    (b"", [(8191, b"\x10"), (8192, b"\x02"), (3, b"\x06")]),  # around the feed block
    (b"\x06\x10\x02\x06", [(5000, b"\x10")]),               # flushes ahead of any byte
], ids=["bytes", "buckets-flushes", "flushes-brigades", "feed-block", "leading-flushes"])
@pytest.mark.parametrize("split_at, whole_at", [
    ("/split", "/serialize-html"),
    ("/serialize-split-xhtml", "/serialize-xhtml"),
])
def test_split_page_comes_out_as_whole(httpd, lead, cuts, split_at, whole_at):
    page = mixed_page()
    assert not set(page) & {2, 6, 16}
    # A FLUSH writes out what can be written so far, and one ahead of the page's META ends
    # the first block, which charset detection reads, before it: such pages name their
    # charset in the header too.
    early_flush = any(marker == b"\x06" and every < page.index(b"<title>") for every, marker in cuts)
    ctype = "text/html; charset=utf-8" if early_flush else "text/html"
    whole_path = whole_at + serve(httpd, "whole-" + ctype[-5:], page, ctype)
    split = page
    for every, marker in cuts:
        split = cut(split, every, marker)
    name = "split-%d-" % len(lead) + "-".join(f"{e}" for e, _ in cuts)
    split_path = split_at + serve(httpd, name, lead + split, ctype)
    whole = raw_body(httpd, whole_path)
    data, complete = dechunk(whole)
    assert complete and len(data) > len(page) // 2
    assert "<p>after the end \u00e9</p>".encode() in data
    # Byte for byte; the chunks differ where flushes passed on.
    split_data, split_complete = dechunk(raw_body(httpd, split_path))
    assert split_complete and split_data == data


def raw_body(httpd, path):
    status, _, body = split_raw_response(httpd.raw(
        f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()))
    assert status.split()[1] == "200"
    return body
