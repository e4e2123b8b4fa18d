"""URL rules through the real httpd: link attributes (first rule wins), event attributes and
script, style and comment text (every rule, every occurrence), value fixups, the verbose
messages, and the cases a rule must survive: empty matches, replacements too long to expand,
groups that took no part in the match, text cut between buckets and between parser feeds.

Each rule set is one <Location "/rw/NAME/"> proxying the back-end; a case writes its page
under /gen/ and reads it back through that location."""

import hashlib
import os
import random
import re

import pytest

from harness.httpd import FIXTURES, ROOT

# name -> directive lines; every location proxies the back-end's root.
RULESETS = {
    # links
    "first": ["VelmarkURLMap / /x/", "VelmarkURLMap /a /y/a"],
    "case": ["VelmarkURLMap /Internal/ /ext/"],
    "rx": ["VelmarkURLMap x(y) [$1] R", "VelmarkURLMap a o R"],
    "rx-icase": ["VelmarkURLMap ^/OLD/ /new/ Ri", "VelmarkURLMap ^/Keep/ /k/ R"],
    "link-flags": ["VelmarkURLMap /a /b ^$L", "VelmarkURLMap /b /c"],
    "no-links": ["VelmarkURLMap /a /b h", "VelmarkExtended On"],
    "table": ["VelmarkURLMap / /p/"],
    # events
    "ev-lit": ["VelmarkExtended On", "VelmarkURLMap /a /bb hc", "VelmarkURLMap /ccc /d hc"],
    "ev-start": ["VelmarkExtended On", "VelmarkURLMap /a X hc^"],
    "ev-end": ["VelmarkExtended On", "VelmarkURLMap /a X hc$"],
    "ev-both": ["VelmarkExtended On", "VelmarkURLMap /a X hc^$"],
    "ev-rx": ["VelmarkExtended On", "VelmarkURLMap /a /a/a hcR", "VelmarkURLMap ^x y hcR"],
    "ev-rx-anchors": ["VelmarkExtended On", "VelmarkURLMap /a X hcR^$"],
    "ev-last": ["VelmarkExtended On", "VelmarkURLMap /a /b hcL", "VelmarkURLMap /b /c hc"],
    "ev-chain": ["VelmarkExtended On", "VelmarkURLMap /a /b hc", "VelmarkURLMap /b /c hc"],
    "ev-off": ["VelmarkURLMap /a /b hc"],
    "no-events": ["VelmarkExtended On", "VelmarkURLMap /a /b e"],
    # script, style and comment text
    "sc-chain": ["VelmarkExtended On", "VelmarkURLMap /a/ /b/ he", "VelmarkURLMap /b/ /c/ he"],
    "sc-chain-rev": ["VelmarkExtended On", "VelmarkURLMap /b/ /c/ he", "VelmarkURLMap /a/ /b/ he"],
    "sc-len": ["VelmarkExtended On", "VelmarkURLMap /app/ /gw/app/ he",
               "VelmarkURLMap /long/path/ /s/ he", "VelmarkURLMap /same/ /SAME/ he"],
    "sc-start": ["VelmarkExtended On", "VelmarkURLMap ab Z he^"],
    "sc-end": ["VelmarkExtended On", "VelmarkURLMap /a X he$"],
    "sc-both": ["VelmarkExtended On", "VelmarkURLMap ab Z he^$"],
    "sc-rx": ["VelmarkExtended On", "VelmarkURLMap x(y) [$1] heR", "VelmarkURLMap /a /a/a heR"],
    "sc-rx-anchor": ["VelmarkExtended On", "VelmarkURLMap ^x y heR"],
    "sc-rx-anchors": ["VelmarkExtended On", "VelmarkURLMap /a X heR^$"],
    "sc-last": ["VelmarkExtended On", "VelmarkURLMap /a /b heL", "VelmarkURLMap /b /c he"],
    "sc-none": ["VelmarkExtended On", "VelmarkURLMap /a /b ec"],
    "sc-off": ["VelmarkURLMap /a /b he"],
    # mends
    "empty-rx": ["VelmarkExtended On", "VelmarkURLMap x* - R"],
    "groups": ["VelmarkExtended On", "VelmarkURLMap a(x)?b [$1] R", "VelmarkURLMap (q)(z)? {$1$2$9} R"],
    "huge": ["VelmarkExtended On", "VelmarkURLMap (.*) $1$1$1$1$1 R", "VelmarkURLMap zz ok"],
    # growth
    "grow": ["VelmarkExtended On", "VelmarkURLMap /a/ /gateway/app/"],
    # a mixture for the reference comparison: longer, shorter, regex, empty matches, anchors
    "mix": ["VelmarkExtended On", "VelmarkURLMap /a/ /gateway/app/ h",
            "VelmarkURLMap /long/path/ /s/ h", "VelmarkURLMap (b+) [$1$1] hR",
            "VelmarkURLMap q* . hR", "VelmarkURLMap /ab /AB h^", "VelmarkURLMap ;x Y h$"],
    # messages
    "talk": ["VelmarkExtended On", "VelmarkLogVerbose On", "VelmarkURLMap /lit/ /L/",
             "VelmarkURLMap r(e)x /$1/ R"],
    "quiet": ["VelmarkExtended On", "VelmarkURLMap /lit/ /L/", "VelmarkURLMap r(e)x /$1/ R"],
}


# The html5 engine reads the same rules under /rw5/NAME/.
ENGINES = ["libxml2", "html5"]
PREFIX = {"libxml2": "/rw", "html5": "/rw5"}


def _location(name, lines, filters="velmark", engine="libxml2"):
    body = "".join(f"    {line}\n" for line in lines)
    if engine == "html5":
        body = "    VelmarkEngine html5\n" + body
    return (f'<Location "{PREFIX[engine]}/{name}/">\n    ProxyPass "@BACK@/"\n'
            f"    SetOutputFilter {filters}\n{body}</Location>\n")


# Fixups nest: /fx/ lower-cases, /fx/dos/ adds the backslash fixup, /fx/reset/ starts over
# with the backslash fixup alone and so drops the inherited VelmarkExtended. The proxy
# mappings stand outside the sections, most specific first, so that the sections themselves
# only merge.
FIXUP_CONFIG = """
ProxyPass "/fx/dos/" "@BACK@/"
ProxyPass "/fx/reset/" "@BACK@/"
ProxyPass "/fx/" "@BACK@/"
<Location "/fx/">
    SetOutputFilter velmark
    VelmarkExtended On
    VelmarkFixups lowercase
    VelmarkURLMap /Ab/ /Cd/
</Location>
<Location "/fx/dos/">
    VelmarkFixups dospath
</Location>
<Location "/fx/reset/">
    VelmarkFixups reset dospath
</Location>
"""

FRONT_CONFIG = ("".join(_location(n, l, engine=e) for e in ENGINES for n, l in RULESETS.items())
                + "".join(_location("split", ["VelmarkExtended On", "VelmarkURLMap /app/ /gw/app/"],
                                    filters="BUCKETEER;velmark", engine=e) for e in ENGINES)
                + FIXUP_CONFIG
                + FIXUP_CONFIG.replace("/fx", "/fx5").replace(
                    "    SetOutputFilter velmark\n", "    SetOutputFilter velmark\n"
                    "    VelmarkEngine html5\n"))


@pytest.fixture(params=ENGINES)
def engine(request):
    return request.param


def fetch(httpd, where, doc):
    """The whole filtered page for the document doc (str or bytes) under the location."""
    data = doc.encode() if isinstance(doc, str) else doc
    name = hashlib.sha1(data).hexdigest()[:20] + ".html"
    path = httpd.gen_file(name, data)
    r = httpd.get(f"{where}{path}")
    assert r.status == 200
    assert r.body.endswith(b"</html>"), r.body[-200:]
    return r.text


def body_of(httpd, where, fragment):
    """What the filter makes of fragment placed in a page's body."""
    out = fetch(httpd, where, f'<html><head><meta charset="utf-8"></head><body>{fragment}'
                              "</body></html>")
    m = re.search(r"<body[^>]*>(.*)</body>", out, re.S)
    assert m, out
    return m.group(1)


def rw(name, engine="libxml2"):
    return f"{PREFIX[engine]}/{name}"


# ---- link attributes ------------------------------------------------------------------

LINK_CASES = [
    # first rule in chain order wins, and only one rule applies
    ("first", "/a/b", "/x/a/b"),
    ("first", "/", "/x/"),
    # ASCII case-insensitive, only at the start, never on a shorter value
    ("case", "/INTERNAL/x", "/ext/x"),
    ("case", "/internal/y", "/ext/y"),
    ("case", "x/internal/", "x/internal/"),
    ("case", "/Internal", "/Internal"),
    # regex: first match only, $1 from the value; a rule that matched stops the chain
    ("rx", "axyb", "a[y]b"),
    ("rx", "axyxyb", "a[y]xyb"),
    ("rx", "banana", "bonana"),
    ("rx-icase", "/old/x", "/new/x"),
    ("rx-icase", "/keep/x", "/keep/x"),
    # anchors and L mean nothing on a link rule: still a prefix rule, still first-wins
    ("link-flags", "/a/x", "/b/x"),
    ("link-flags", "x/a", "x/a"),
    ("link-flags", "/b", "/c"),
    # a rule without RULE_LINKS
    ("no-links", "/a/x", "/a/x"),
]


@pytest.mark.parametrize("where,value,expected", LINK_CASES)
def test_link_rules(httpd, where, value, expected, engine):
    assert body_of(httpd, rw(where, engine), f'<a href="{value}">t</a>') == f'<a href="{expected}">t</a>'


# Every (element, attribute) of the link table; "head" and "body" need a page of their own.
LINK_TABLE = [
    ("a", "href"), ("img", "src"), ("img", "longdesc"), ("img", "usemap"), ("form", "action"),
    ("link", "href"), ("script", "src"), ("script", "for"), ("base", "href"), ("area", "href"),
    ("input", "src"), ("input", "usemap"), ("frame", "src"), ("frame", "longdesc"),
    ("iframe", "src"), ("iframe", "longdesc"), ("object", "classid"), ("object", "codebase"),
    ("object", "data"), ("object", "usemap"), ("q", "cite"), ("blockquote", "cite"),
    ("ins", "cite"), ("del", "cite"), ("head", "profile"), ("body", "background"),
    ("applet", "codebase"),
]


@pytest.mark.parametrize("element,attribute", LINK_TABLE)
def test_every_link_attribute_of_the_table(httpd, element, attribute, engine):
    if element == "head":
        doc = f'<html><head {attribute}="/v"></head><body></body></html>'
    elif element == "body":
        doc = f'<html><body {attribute}="/v"></body></html>'
    else:
        doc = f'<html><body><{element} {attribute}="/v" title="/v"></{element}></body></html>'
    out = fetch(httpd, rw("table", engine), doc)
    assert f'<{element} {attribute}="/p/v"' in out, out
    # the same value in an attribute outside the table stays
    if element not in ("head", "body"):
        assert 'title="/v"' in out


@pytest.mark.parametrize("fragment", [
    '<div href="/v">t</div>',          # href on an element outside the table
    '<a src="/v">t</a>',               # a name the element's row lacks
    '<img href="/v">',
    '<form src="/v"></form>',
    '<p cite="/v">t</p>',
])
def test_link_names_outside_the_elements_row_stay(httpd, fragment, engine):
    assert body_of(httpd, rw("table", engine), fragment) == fragment


def test_names_written_in_upper_case_are_matched(httpd, engine):
    out = body_of(httpd, rw("table", engine), '<A HREF="/Z">t</A><IMG SRC="/i">')
    if engine == "html5":
        # The page's own spelling stays; only the values change.
        assert out == '<A HREF="/p/Z">t</A><IMG SRC="/p/i">'
    else:
        assert out == '<a href="/p/Z">t</a><img src="/p/i">'


# ---- event attributes -------------------------------------------------------------------

EVENT_CASES = [
    # every occurrence, longer and shorter replacements
    ("ev-lit", "g('/a');g('/a')", "g('/bb');g('/bb')"),
    ("ev-lit", "x=/ccc;y=/ccc", "x=/d;y=/d"),
    ("ev-lit", "/A", "/A"),                          # case-sensitive
    # RULE_AT_START tests the first occurrence only; once it passes, all are replaced
    ("ev-start", "/a;/a", "X;X"),
    ("ev-start", "x;/a", "x;/a"),
    # RULE_AT_END: only an occurrence that ends the value
    ("ev-end", "/a;/a", "/a;X"),
    ("ev-end", "/a;x", "/a;x"),
    ("ev-end", "/a", "X"),
    # both: a value that begins with from, and only the occurrence at its end
    ("ev-both", "/a;/a", "/a;X"),
    ("ev-both", "x;/a", "x;/a"),
    ("ev-both", "/a;x", "/a;x"),
    # regex: every match, inserted text never searched again; ^ matches at each new start
    ("ev-rx", "/a;/a", "/a/a;/a/a"),
    ("ev-rx", "xxx", "yyy"),
    ("ev-rx-anchors", "/a;/a", "X;X"),             # anchors mean nothing on a regex
    # RULE_LAST stops the chain only after a replacement
    ("ev-last", "/a", "/b"),
    ("ev-last", "/b", "/c"),
    ("ev-chain", "/a", "/c"),
    # VelmarkExtended off, and a rule without RULE_EVENTS
    ("ev-off", "/a", "/a"),
    ("no-events", "/a", "/a"),
]


@pytest.mark.parametrize("where,value,expected", EVENT_CASES)
def test_event_rules(httpd, where, value, expected, engine):
    got = body_of(httpd, rw(where, engine), f'<span onclick="{value}">t</span>')
    assert got == f'<span onclick="{expected}">t</span>'


EVENT_NAMES = ["onclick", "ondblclick", "onmousedown", "onmouseup", "onmouseover",
               "onmousemove", "onmouseout", "onkeypress", "onkeydown", "onkeyup"]


def test_every_event_attribute_and_no_other(httpd, engine):
    attrs = "".join(f' {n}="/a"' for n in EVENT_NAMES)
    out = body_of(httpd, rw("ev-lit", engine), f'<b{attrs} onload="/a" onchange="/a" onclickx="/a">t</b>')
    expected_attrs = "".join(f' {n}="/bb"' for n in EVENT_NAMES)
    assert out == f'<b{expected_attrs} onload="/a" onchange="/a" onclickx="/a">t</b>'


def test_rule_without_links_or_events_excluded_by_letter(httpd, engine):
    # "no-events" is /a -> /b with "e": links yes, events no
    out = body_of(httpd, rw("no-events", engine), '<a href="/a" onclick="/a">t</a>')
    assert out == '<a href="/b" onclick="/a">t</a>'


# ---- script, style and comment text -----------------------------------------------------

def wrap(kind, text):
    if kind == "script":
        return f"<script>{text}</script>"
    if kind == "style":
        return f"<style>{text}</style>"
    return f"<!--{text}-->"


SCRIPT_CASES = [
    # rules work on each other's results, in chain order
    ("sc-chain", "/a/x", "/c/x"),
    ("sc-chain-rev", "/a/x", "/b/x"),
    # longer, shorter and equal replacements; inserted text is not searched again
    ("sc-len", "x=/app/a;y=/app/b", "x=/gw/app/a;y=/gw/app/b"),
    ("sc-len", "a=/long/path/q;b=/long/path/", "a=/s/q;b=/s/"),
    ("sc-len", "/same/1 /same/2", "/SAME/1 /SAME/2"),
    # regex: every match; anchors mean nothing on a regex
    ("sc-rx", "axyxyb", "a[y][y]b"),
    ("sc-rx", "/a;/a", "/a/a;/a/a"),
    ("sc-rx-anchors", "/a;/a", "X;X"),
    # RULE_LAST is not consulted in this text
    ("sc-last", "/a", "/c"),
    # no rule for this text, or VelmarkExtended off
    ("sc-none", "/a", "/a"),
    ("sc-off", "/a", "/a"),
]


@pytest.mark.parametrize("kind", ["script", "style", "comment"])
@pytest.mark.parametrize("where,text,expected", SCRIPT_CASES)
def test_script_style_and_comment_rules(httpd, kind, where, text, expected, engine):
    assert body_of(httpd, rw(where, engine), wrap(kind, text)) == wrap(kind, expected)


# Anchors see the whole gathered text, which for a comment includes "<!--" and "-->".
ANCHOR_CASES = [
    ("sc-start", "script", "ababx", "Zabx"),         # the next occurrence is not at the start
    ("sc-start", "style", "ab", "Z"),
    ("sc-start", "script", "xab", "xab"),
    ("sc-start", "comment", "ab", "ab"),             # the text begins with "<!--"
    ("sc-rx-anchor", "script", "xxx", "yyy"),       # ^ again at each new start
    ("sc-rx-anchor", "comment", "xxx", "xxx"),
    ("sc-end", "script", "/a;/a", "/a;X"),
    ("sc-end", "script", "/a;/a\n", "/a;/a\n"),
    ("sc-end", "comment", "/a", "/a"),               # the text ends with "-->"
    ("sc-both", "script", "abab", "abab"),
    ("sc-both", "script", "ab", "Z"),
]


@pytest.mark.parametrize("where,kind,text,expected", ANCHOR_CASES)
def test_script_anchors(httpd, where, kind, text, expected, engine):
    assert body_of(httpd, rw(where, engine), wrap(kind, text)) == wrap(kind, expected)


def test_comment_is_written_in_its_place(httpd, engine):
    out = body_of(httpd, rw("sc-chain", engine), "<p>1</p><!--/a/--><p>2</p><script>s='/a/'</script>t")
    assert out == "<p>1</p><!--/c/--><p>2</p><script>s='/c/'</script>t"


# ---- growing the buffer ---------------------------------------------------------------

def test_many_lengthening_replacements_in_script_text(httpd, engine):
    script = "".join(f'u("/a/{i}");' for i in range(9000))   # about 110 KB, 9000 hits
    assert len(script) > 100_000
    out = body_of(httpd, rw("grow", engine), f"<script>{script}</script>")
    assert out == "<script>" + script.replace("/a/", "/gateway/app/") + "</script>"


def test_many_lengthening_replacements_in_an_event_attribute(httpd, engine):
    value = "".join(f"g('/a/{i}');" for i in range(6000))     # about 70 KB
    out = body_of(httpd, rw("grow", engine), f'<i onclick="{value}">t</i>')
    assert out == f'<i onclick="{value.replace("/a/", "/gateway/app/")}">t</i>'


# ---- against a reference ----------------------------------------------------------------

def _char_length(text, at):
    c = text[at]
    n = 1 if c < 0xC0 else 2 if c < 0xE0 else 3 if c < 0xF0 else 4
    for i in range(1, n):
        if at + i >= len(text) or text[at + i] & 0xC0 != 0x80:
            return i
    return n


def reference_literal(text, frm, to, at_start, at_end, script):
    """A literal rule as the documented algorithm states it, one replacement at a time."""
    p = text.find(frm)
    if p < 0 or (at_start and p != 0):
        return text
    while True:
        if at_end and len(frm) < len(text) - p:
            nxt = p + len(frm)
        else:
            text = text[:p] + to + text[p + len(frm):]
            nxt = p + len(to)
        p = text.find(frm, nxt)
        if p < 0 or (script and at_start and p != 0):
            return text


def reference_regex(text, pattern, to):
    """A regex rule: every match, each search over the rest as a string of its own, one
    character skipped after an empty match; $N of a group that took no part is empty."""
    pos = 0
    while True:
        m = re.search(pattern, text[pos:])
        if not m:
            return text
        p, n = pos + m.start(), m.end() - m.start()
        rep = re.sub(rb"\$(\d)", lambda d: m.group(int(d.group(1))) or b"", to)
        text = text[:p] + rep + text[p + n:]
        pos = p + len(rep)
        if n == 0:
            if pos >= len(text):
                return text
            pos += _char_length(text, pos)


def reference_mix(text, script):
    text = reference_literal(text, b"/a/", b"/gateway/app/", False, False, script)
    text = reference_literal(text, b"/long/path/", b"/s/", False, False, script)
    text = reference_regex(text, rb"(b+)", b"[$1$1]")
    text = reference_regex(text, rb"q*", b".")
    text = reference_literal(text, b"/ab", b"/AB", True, False, script)
    return reference_literal(text, b";x", b"Y", False, True, script)


TOKENS = ["/a/", "/long/path/", "b", "bb", "q", "qq", "x", ";x", ";", "/ab", "/a", " ", "z",
          "\u00e9", "\u20ac"]


def random_texts():
    rnd = random.Random(20261220)
    texts = ["", "q", "/ab/a/", ";x", "bbbb"]
    texts += ["".join(rnd.choice(TOKENS) for _ in range(rnd.randrange(1, 60))) for _ in range(40)]
    texts += ["/ab" + "".join(rnd.choice(TOKENS) for _ in range(4000)) + ";x" for _ in range(3)]
    return texts


def test_script_and_event_text_match_the_reference(httpd, engine):
    texts = random_texts()
    frags = [f'<b onclick="{t}">t</b><script>{t}</script>' for t in texts]
    out = body_of(httpd, rw("mix", engine), "<hr>".join(frags))
    got = out.split("<hr>")
    assert len(got) == len(texts)
    for text, piece in zip(texts, got):
        raw = text.encode()
        ev = reference_mix(raw, script=False).decode()
        # an empty script element gathers nothing, so no rule runs over it
        sc = reference_mix(raw, script=True).decode() if raw else ""
        assert piece == f'<b onclick="{ev}">t</b><script>{sc}</script>', text


# ---- limits ------------------------------------------------------------------------------

def header_limit(name):
    """A size limit as the module's headers define it, in bytes."""
    for header in ("velmark.h", "libxml2/libxml2.h"):
        with open(os.path.join(ROOT, header)) as f:
            m = re.search(rf"#define {name}\s+\((\d+)u \* 1024u \* 1024u\)", f.read())
        if m:
            return int(m.group(1)) << 20
    raise LookupError(name)


def test_rule_stops_where_the_rewritten_text_would_pass_the_limit(httpd, log):
    limit = header_limit("TEXT_LIMIT")
    unit = "g('/a/');"
    script = unit * ((limit * 6 // 10) // len(unit))       # grows past the limit when rewritten
    out = body_of(httpd, rw("grow"), f"<script>{script}</script><p>end</p>")
    assert out.startswith("<script>g('/gateway/app/');") and out.endswith("</script><p>end</p>")
    text = out[len("<script>"):-len("</script><p>end</p>")]
    # replaced from the start for as long as the next replacement fitted, the rest as it was
    assert text.replace("/gateway/app/", "/a/") == script
    grow = len("/gateway/app/") - len("/a/")
    assert limit - (grow + 1) < len(text) + 1 <= limit
    assert text.endswith(unit * 1000)
    assert [re.sub(r"^/rw/grow/gen/\S+: ", "", t) for lv, t in log.messages()
            if lv == "error"] == [
        f'Rule for "/a/" stopped: the rewritten text would exceed {limit} bytes']


def test_script_longer_than_the_text_limit_comes_out_in_order(httpd):
    # Script text streams: the libxml2 engine holds none of it, whatever its length.
    size = header_limit("TEXT_LIMIT") + (1 << 20)
    doc = (b"<html><body><p>t</p><script>" + b"x" * size +
           b"</script><p>end</p></body></html>")
    path = httpd.gen_file("held.html", doc)
    r = httpd.get(f"/plain{path}", timeout=60)
    assert r.status == 200
    assert r.body == doc


@pytest.mark.parametrize("opening,closing,message", [
    (b"<!-- ", b" -->", "Comment longer than"),
    (b'<p title="', b'">x</p>', "A <p> tag of"),
])
def test_construct_longer_than_the_text_limit_loses_nothing(httpd, log, opening, closing,
                                                            message):
    # Past the text limit a comment or tag is written as it came, every byte in its place,
    # with one error line; the page goes on being parsed after it.
    size = header_limit("TEXT_LIMIT") + (1 << 20)
    doc = b"<html><body><p>start</p>" + opening + b"y" * size + closing + b"<p>end</p></body></html>"
    path = httpd.gen_file("held-construct.html", doc)
    r = httpd.get(f"/plain{path}", timeout=60)
    assert r.status == 200
    assert r.body == doc
    errors = [m for lv, m in log.messages(page=f"/plain{path}") if lv == "error"]
    assert len(errors) == 1 and errors[0].startswith(message), errors


@pytest.mark.parametrize("opening,closing,message,rewritten", [
    (b'<p title="', b'">x</p>', "A <p> tag of", False),
    # script text: what was gathered up to the limit is rewritten, the rest is not
    (b"<script>", b"</script>", "Script or style text longer than", True),
    (b"<!--", b"-->", "Comment longer than", False),
])
def test_html5_construct_past_the_text_limit_comes_out_as_it_came(httpd, log, opening,
                                                                   closing, message, rewritten):
    # The html5 engine holds no more than the text limit of one construct: past it the
    # construct is written as it came, with one error line, and rewriting goes on after it.
    size = header_limit("TEXT_LIMIT") + (1 << 20)
    doc = (b'<html><body><a href="/a/1">1</a>' + opening + b"/a/" + b"y" * size + closing
           + b'<a href="/a/2">2</a></body></html>')
    path = httpd.gen_file("h5-held-construct.html", doc)
    r = httpd.get(f"{rw('grow', 'html5')}{path}", timeout=60)
    assert r.status == 200
    want = doc.replace(b'href="/a/', b'href="/gateway/app/')
    if rewritten:
        want = want.replace(opening + b"/a/", opening + b"/gateway/app/")
    assert r.body == want
    errors = [m for lv, m in log.messages(page=f"{rw('grow', 'html5')}{path}") if lv == "error"]
    assert len(errors) == 1 and errors[0].startswith(message), errors


# ---- text cut between buckets and between parser feeds ---------------------------------

def test_occurrence_cut_between_buckets(httpd, engine, request):
    # 0x02 cuts a bucket and 0x06 adds a FLUSH inside each URL; both bytes are removed
    with open(f"{FIXTURES}/rewrite/split.html", "rb") as f:
        raw = f.read()
    assert b"\x02" in raw and b"\x06" in raw
    r = httpd.get(rw("split", engine) + "/rewrite/split.html")
    assert r.status == 200
    out = r.text
    assert "\x02" not in out and "\x06" not in out
    assert out.count("/gw/app/") == 5, out
    assert "/app/" not in out.replace("/gw/app/", "")


def test_occurrences_at_every_alignment_in_long_script_text(httpd, engine):
    # The parser hands long script text over in pieces, and the filter feeds it in blocks;
    # with a 7-byte unit and a bucket cut (0x02) at a different place in each URL, the
    # occurrences fall across piece, block and bucket boundaries at every offset.
    units = [b"/app/" + b"x;"] * 3000
    clean = b"".join(units)
    cut = b"".join(u[: i % 5] + b"\x02" + u[i % 5:] for i, u in enumerate(units))
    path = httpd.gen_file("aligned.html", b"<html><body><script>" + cut + b"</script></body></html>")
    r = httpd.get(f"{rw('split', engine)}{path}")
    assert r.status == 200
    assert r.body == (b"<html><body><script>" + clean.replace(b"/app/", b"/gw/app/")
                      + b"</script></body></html>")


SPLIT_PAGE = (b'<html><head><meta charset="utf-8"><style>p{background:url(/app/s.png)}</style>'
              b'</head><body><a href="/app/l" onclick="go(\'/app/e\')">t</a>'
              b'<script>u="/app/s";v=\'/app/t\'</script><!--/app/c--></body></html>')


def test_same_result_wherever_the_buckets_are_cut(httpd, engine):
    whole = httpd.get(f"{rw('split', engine)}{httpd.gen_file('cut-none.html', SPLIT_PAGE)}")
    assert whole.status == 200 and whole.body.count(b"/gw/app/") == 6
    for i in range(1, len(SPLIT_PAGE)):
        path = httpd.gen_file(f"cut-{i}.html", SPLIT_PAGE[:i] + b"\x02" + SPLIT_PAGE[i:])
        r = httpd.get(f"{rw('split', engine)}{path}")
        assert (r.status, r.body) == (200, whole.body), i


# ---- fixups -----------------------------------------------------------------------------

FIXUP_PAGE = ('<a href="/AB/X\\Y" title="T\\U \u00c4B" onclick="/Ab/Q" onload="/Ab/Q" '
              'hidden>t</a>')

FIXUP_CASES = [
    # lower-case fixup after the rules, on every valued attribute; other bytes stay
    ("/fx", '<a href="/cd/x\\y" title="t\\u \u00c4b" onclick="/cd/q" onload="/ab/q" hidden>t</a>'),
    # the enclosed section adds the backslash fixup to the enclosing one's
    ("/fx/dos", '<a href="/cd/x/y" title="t/u \u00c4b" onclick="/cd/q" onload="/ab/q" hidden>t</a>'),
    # reset: only the enclosed section's fixups and flags; the rules are still inherited
    ("/fx/reset", '<a href="/Cd/X/Y" title="T/U \u00c4B" onclick="/Ab/Q" onload="/Ab/Q" hidden>t</a>'),
]


@pytest.mark.parametrize("where,expected", FIXUP_CASES)
def test_fixups_nest(httpd, where, expected, engine):
    if engine == "html5":
        where = where.replace("/fx", "/fx5", 1)
    assert body_of(httpd, where, FIXUP_PAGE) == expected


# ---- empty matches, failed expansions, unmatched groups ---------------------------------

EMPTY_MATCH_CASES = [
    # a regex that can match nothing: each position once, as a global substitution does
    ("empty-rx", '<a href="axxb">t</a>', '<a href="-axxb">t</a>'),
    ("empty-rx", '<b onclick="abc">t</b>', '<b onclick="-a-b-c-">t</b>'),
    ("empty-rx", '<b onclick="axxb">t</b>', '<b onclick="-a--b-">t</b>'),
    ("empty-rx", '<b onclick="\u00e9">t</b>', '<b onclick="-\u00e9-">t</b>'),
    # after a non-empty match the end of the text is a position of its own, as in Perl
    ("empty-rx", "<style>xx</style>", "<style>--</style>"),
    # groups that took no part in the match expand to nothing
    ("groups", '<a href="ab">t</a>', '<a href="[]">t</a>'),
    ("groups", '<a href="axb">t</a>', '<a href="[x]">t</a>'),
    ("groups", '<a href="q">t</a>', '<a href="{q}">t</a>'),
    ("groups", '<b onclick="ab;q;axb">t</b>', '<b onclick="[];{q};[x]">t</b>'),
]


@pytest.mark.parametrize("where,fragment,expected", EMPTY_MATCH_CASES)
def test_empty_matches_end_and_unmatched_groups_are_empty(httpd, where, fragment, expected, engine):
    assert body_of(httpd, rw(where, engine), fragment) == expected


HUGE = "a" * 20000    # five copies exceed what the host expands (64 KiB)


@pytest.mark.parametrize("fragment", [
    f'<a href="{HUGE}">t</a>',
    f'<b onclick="{HUGE}">t</b>',
    f"<script>{HUGE}</script>",
], ids=["link", "event", "script"])
def test_replacement_too_long_to_expand_leaves_the_match(httpd, log, fragment, engine):
    assert body_of(httpd, rw("huge", engine), fragment + "<p>after</p>") == fragment + "<p>after</p>"
    errors = [text for level, text in log.messages() if level == "error"]
    assert len(errors) == 1, errors
    assert '"(.*)"' in errors[0] and "unchanged" in errors[0]


def test_failed_expansion_does_not_stop_later_event_rules(httpd, log, engine):
    value = HUGE + "zz"
    out = body_of(httpd, rw("huge", engine), f'<b onclick="{value}">t</b>')
    assert out == f'<b onclick="{HUGE}ok">t</b>'
    assert [lv for lv, _ in log.messages()].count("error") == 1


# ---- verbose messages -----------------------------------------------------------------

TALK_PAGE = ('<a href="/lit/a">1</a><a href="rex">2</a><b onclick="/lit/;rex">3</b>'
             "<script>f('/lit/');rex</script><!--rex-->")

# (where, rule, value before, value after): one line per replacement, each on the value as
# the replacements before it left it.
TALK_MESSAGES = [
    ("<a href>", "lit", '"/lit/a"', '"/L/a"'),
    ("<a href>", "rex", '"rex"', '"/e/"'),
    ("<b onclick>", "lit", '"/lit/;rex"', '"/L/;rex"'),
    ("<b onclick>", "rex", '"/L/;rex"', '"/L/;/e/"'),
    ("<script> text", "lit", "\"f('/lit/');rex\"", "\"f('/L/');rex\""),
    ("<script> text", "rex", "\"f('/L/');rex\"", "\"f('/L/');/e/\""),
    ("comment", "rex", '"<!--rex-->"', '"<!--/e/-->"'),
]

RULE_MESSAGE = re.compile(r"^/rw5?/talk/\S+: (.+) rewritten by the rule at (\S+):(\d+): (.+) -> (.+)$")


def rule_messages(log):
    return [RULE_MESSAGE.match(text).groups() for level, text in log.messages()
            if level == "info" and " rewritten by " in text]


def test_verbose_messages(httpd, log, engine):
    out = body_of(httpd, rw("talk", engine), TALK_PAGE)
    assert out == ('<a href="/L/a">1</a><a href="/e/">2</a><b onclick="/L/;/e/">3</b>'
                   "<script>f('/L/');/e/</script><!--/e/-->")
    found = rule_messages(log)
    assert {conf for _, conf, _, _, _ in found} == {httpd.conf_path}
    with open(httpd.conf_path) as f:
        conf_lines = f.read().splitlines()

    def rule_at(line):
        """Which rule the line holds, and the section it stands in."""
        text = conf_lines[line - 1].strip()
        section = next(l for l in reversed(conf_lines[:line]) if l.startswith("<Location"))
        assert section == f'<Location "{rw("talk", engine)}/">', section
        return {"VelmarkURLMap /lit/ /L/": "lit", "VelmarkURLMap r(e)x /$1/ R": "rex"}[text]

    assert [(where, rule_at(int(line)), before, after)
            for where, _, line, before, after in found] == TALK_MESSAGES


def test_no_messages_without_verbose(httpd, log, engine):
    out = body_of(httpd, rw("quiet", engine), TALK_PAGE)
    assert "/L/a" in out and "<!--/e/-->" in out
    assert rule_messages(log) == []
