"""Charset detection through the proxy: which source decides, what lands in the error log
(with and without verbose logging), and what the page's text becomes in UTF-8."""

import hashlib

import pytest

from backends import asis

FRONT_CONFIG = """
<Location "/charset-verbose/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkLogVerbose On
</Location>
<Location "/charset-quiet/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
</Location>
<Location "/charset5/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkLogVerbose On
</Location>
"""

DEFAULT = ("warn", "No usable charset information: using old HTTP default LATIN1")
BOM = ("info", "Got charset from XML BOM.")


def header(name):
    return ("info", f"Got charset {name} from HTTP headers")


def meta(name):
    return ("info", f"Got charset {name} from HTML META")


def page(head, text):
    return f"<html><head>{head}<title>t</title></head><body><p>{text}</p></body></html>"


TEXT = "caf\u00e9 \u20ac \u201cq\u201d"   # café € “q”

# (id, content type, body bytes, expected body as text, expected log lines in order)
# A browser reads an XML declaration as a comment, and so does the output.
CASES = [
    ("header-decides-over-meta", "text/html; charset=UTF-8",
     page('<meta http-equiv="Content-Type" content="text/html; charset=koi8-r">', TEXT)
     .encode("utf-8"),
     page('<meta http-equiv="Content-Type" content="text/html; charset=koi8-r">', TEXT),
     [header("UTF-8")]),
    # The quotes stay part of the value; the C library's lookup still knows the name.
    ("header-quoted-value-is-kept", 'text/html; charset="utf-8"',
     page('<meta charset="koi8-r">', TEXT).encode("utf-8"),
     page('<meta charset="koi8-r">', TEXT),
     [header('"utf-8"')]),
    ("header-unknown-falls-to-default", "text/html; charset=x-no-such-set",
     page("", "caf\xe9 \x80").encode("latin-1"),
     page("", "caf\u00e9 \u20ac"),
     [("error", "Unsupported charset x-no-such-set in HTTP headers"), DEFAULT]),
    ("header-latin1-as-windows-1252", "text/html; charset=ISO-8859-1",
     page("", "caf\xe9 \x80 \x93q\x94 \x96").encode("latin-1"),
     page("", TEXT + " \u2013"),
     [header("ISO-8859-1")]),
    ("header-us-ascii-as-windows-1252", "text/html;charset=us-ascii",
     b"<html><head><title>t</title></head><body><p>\x93q\x94 \x85</p></body></html>",
     page("", "\u201cq\u201d \u2026"),
     [header("us-ascii")]),
    # Without a Content-Type, a body that opens with a byte-order mark sniffs as text, not
    # HTML, and passes unparsed (test_http.py): the page here comes as text/html.
    ("utf8-bom", "text/html",
     b"\xef\xbb\xbf" + page("", TEXT).encode("utf-8"),
     page("", TEXT),
     [BOM]),
    ("utf16le-bom", "text/html",
     ("\ufeff" + page("", TEXT)).encode("utf-16-le"),
     page("", TEXT),
     [BOM]),
    ("utf16be-bom", "text/html",
     ("\ufeff" + page("", TEXT)).encode("utf-16-be"),
     page("", TEXT),
     [BOM]),
    ("utf16le-declaration-without-bom", "text/html",
     ('<?xml version="1.0" encoding="UTF-16"?>' + page("", TEXT)).encode("utf-16-le"),
     '<!--?xml version="1.0" encoding="UTF-16"?-->' + page("", TEXT),
     [BOM]),
    # An empty value is no charset libxml2 rejects, so the header decides; it says nothing,
    # and the parser follows the page's META element itself.
    ("header-empty-value", "text/html; charset=;x=y",
     page('<meta charset="utf-8">', TEXT).encode(),
     page('<meta charset="utf-8">', TEXT),
     [header("")]),
    # libxml2 takes the opening bytes of an XML declaration for a UTF-8 signature, so the
    # declaration's own encoding name, known or not, never decides: the page is read as
    # UTF-8 and comes out whole.
    ("xml-declaration-unknown-encoding", "text/html",
     ('<?xml version="1.0" encoding="x-unheard-of"?>' + page("", TEXT)).encode("utf-8"),
     '<!--?xml version="1.0" encoding="x-unheard-of"?-->' + page("", TEXT),
     [BOM]),
    ("xml-declaration-without-encoding", "text/html",
     ('<?xml version="1.0"?>' + page("", TEXT)).encode("utf-8"),
     '<!--?xml version="1.0"?-->' + page("", TEXT),
     [BOM]),
    # What the declaration names libxml2 reads itself.
    ("xml-declaration-latin1", "text/html",
     ('<?xml version="1.0" encoding="ISO-8859-1"?>' + page("", "caf\xe9")).encode("latin-1"),
     '<!--?xml version="1.0" encoding="ISO-8859-1"?-->' + page("", "caf\u00e9"),
     [BOM]),
    # Upper case is no XML declaration: the META element decides.
    ("xml-declaration-upper-case-goes-to-meta", "text/html",
     ('<?XML version="1.0"?>' + page('<meta charset="utf-8">', TEXT)).encode("utf-8"),
     '<!--?XML version="1.0"?-->' + page('<meta charset="utf-8">', TEXT),
     [meta("utf-8")]),
    ("meta-http-equiv", "text/html",
     page('<META CONTENT="text/html; CHARSET=utf-8" HTTP-EQUIV="content-type">', TEXT)
     .encode("utf-8"),
     page('<meta content="text/html; CHARSET=utf-8" http-equiv="content-type">', TEXT),
     [meta("utf-8")]),
    ("meta-html5-charset", "text/html",
     page('<meta charset="utf-8">', TEXT).encode("utf-8"),
     page('<meta charset="utf-8">', TEXT),
     [meta("utf-8")]),
    ("meta-first-declaring-element-counts", "text/html",
     page('<meta name="viewport" content="width=device-width"><meta charset=UTF-8>'
          '<meta http-equiv="Content-Type" content="text/html; charset=koi8-r">', TEXT)
     .encode("utf-8"),
     page('<meta name="viewport" content="width=device-width"><meta charset="UTF-8">'
          '<meta http-equiv="Content-Type" content="text/html; charset=koi8-r">', TEXT),
     [meta("UTF-8")]),
    # The label runs to a space or ';' and names no charset: browsers read the page as
    # windows-1252, not as the UTF-8 its first letters spell.
    ("meta-label-with-a-dot-is-no-charset", "text/html",
     page('<meta http-equiv="Content-Type" content="text/html; charset=utf-8.x">', "caf\xe9")
     .encode("latin-1"),
     page('<meta http-equiv="Content-Type" content="text/html; charset=utf-8.x">', "caf\u00e9"),
     [("error", "Unsupported charset utf-8.x in HTML META"), DEFAULT]),
    # A META in a comment declares nothing; the first one outside comments decides.
    ("meta-in-a-comment-is-no-information", "text/html",
     page('<!--<meta charset="utf-8">-->', "caf\xe9 \x80").encode("latin-1"),
     page('<!--<meta charset="utf-8">-->', "caf\u00e9 \u20ac"),
     [DEFAULT]),
    ("meta-after-a-comment-decides", "text/html",
     page('<!--<meta charset="koi8-r">--><meta charset="utf-8">', TEXT).encode("utf-8"),
     page('<!--<meta charset="koi8-r">--><meta charset="utf-8">', TEXT),
     [meta("utf-8")]),
    # A label the filter cannot decode by is passed over, as browsers pass it over.
    ("meta-unknown-then-known", "text/html",
     page('<meta charset="x-klingon"><meta charset="utf-8">', TEXT).encode("utf-8"),
     page('<meta charset="x-klingon"><meta charset="utf-8">', TEXT),
     [meta("utf-8")]),
    ("meta-unknown-charset", "text/html",
     page('<meta charset="x-klingon">', "caf\xe9").encode("latin-1"),
     page('<meta charset="x-klingon">', "caf\u00e9"),
     [("error", "Unsupported charset x-klingon in HTML META"), DEFAULT]),
    ("no-information-is-windows-1252", "text/html",
     page("", "caf\xe9 \x80 \x93q\x94").encode("latin-1"),
     page("", TEXT),
     [DEFAULT]),
    ("meta-without-charset-is-no-information", None,
     page('<meta name="a">', "caf\xe9 \x99").encode("latin-1"),
     page('<meta name="a">', "caf\u00e9 \u2122"),
     [DEFAULT]),
]

# Charsets outside libxml2's own list, which the C library converts.
FOREIGN = "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440"   # Привет, мир
JAPANESE = "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8"          # 日本語のテキスト
CHINESE = "\u4e2d\u6587\u6587\u672c"                                   # 中文文本
CASES += [
    ("iconv-windows-1251-header", "text/html; charset=windows-1251",
     page("", FOREIGN).encode("cp1251"), page("", FOREIGN), [header("windows-1251")]),
    ("iconv-koi8-r-meta", "text/html",
     page('<meta http-equiv="Content-Type" content="text/html; charset=KOI8-R">', FOREIGN)
     .encode("koi8-r"),
     page('<meta http-equiv="Content-Type" content="text/html; charset=KOI8-R">', FOREIGN),
     [meta("KOI8-R")]),
    ("iconv-koi8-r-meta-quoted-label", "text/html",
     page('<meta http-equiv="Content-Type" content="text/html; charset=\'KOI8-R\'">', FOREIGN)
     .encode("koi8-r"),
     page('<meta http-equiv="Content-Type" content="text/html; charset=\'KOI8-R\'">', FOREIGN),
     [meta("KOI8-R")]),
    ("iconv-shift-jis-html5-meta", "text/html",
     page('<meta charset="Shift_JIS">', JAPANESE).encode("shift_jis"),
     page('<meta charset="Shift_JIS">', JAPANESE), [meta("Shift_JIS")]),
    ("iconv-gbk-header", "text/html; charset=GBK",
     page("", CHINESE).encode("gbk"), page("", CHINESE), [header("GBK")]),
]


def serve(httpd, case_id, content_type, body):
    name = "charset/%s-%s.asis" % (case_id, hashlib.md5(body).hexdigest()[:6])
    return httpd.gen_file(name, asis(body, content_type))


@pytest.mark.parametrize("verbose", [True, False], ids=["verbose", "quiet"])
@pytest.mark.parametrize("case_id, content_type, body, expected, messages", CASES,
                         ids=[c[0] for c in CASES])
def test_detection(httpd, log, case_id, content_type, body, expected, messages, verbose):
    path = serve(httpd, case_id, content_type, body)
    uri = ("/charset-verbose" if verbose else "/charset-quiet") + path
    r = httpd.get(uri)
    assert r.status == 200
    assert r.header("Content-Type") == "text/html;charset=utf-8"
    assert r.body.decode("utf-8") == expected
    want = messages if verbose else [m for m in messages if m[0] != "info"]
    assert log.messages(page=uri) == want


# Pages whose bytes are not ASCII's: the html5 engine hands them to the libxml2 engine.
NOT_ASCII_COMPATIBLE = {"utf16le-bom", "utf16be-bom", "utf16le-declaration-without-bom"}
HANDED_OVER = "the libxml2 engine reads it"


@pytest.mark.parametrize("case_id, content_type, body, expected, messages", CASES,
                         ids=[c[0] for c in CASES])
def test_html5_engine_keeps_the_charset_and_the_bytes(httpd, log, case_id, content_type, body,
                                                      expected, messages):
    path = serve(httpd, case_id, content_type, body)
    r = httpd.get("/charset5" + path)
    assert r.status == 200
    handed = [m for lv, m in log.messages() if HANDED_OVER in m]
    if case_id in NOT_ASCII_COMPATIBLE:
        # Read as the libxml2 engine reads it, with one line that says so.
        assert r.header("Content-Type") == "text/html;charset=utf-8"
        assert r.body.decode("utf-8") == expected
        assert len(handed) == 1
        return
    # No conversion: the back-end's label and the page's own bytes.
    assert r.header("Content-Type") == content_type
    assert r.body == body
    assert handed == []


def test_utf8_page_with_one_invalid_byte_keeps_the_rest(httpd):
    body = ("<html><head><title>\u00e9t\u00e9</title></head><body><p>before \u20ac ".encode()
            + b"\xff" + " after \u00fc\u00e9</p><p>next \u201cpara\u201d</p></body></html>"
            .encode())
    path = serve(httpd, "invalid-utf8", "text/html; charset=utf-8", body)
    r = httpd.get("/charset-quiet" + path)
    assert r.body.decode("utf-8") == (
        "<html><head><title>\u00e9t\u00e9</title></head><body><p>before \u20ac \ufffd after "
        "\u00fc\u00e9</p><p>next \u201cpara\u201d</p></body></html>")


@pytest.mark.parametrize("content_type", ["text/html", "text/html; charset=utf-8",
                                          "text/html; charset=iso-8859-1"])
def test_utf8_bom_keeps_title_in_head(httpd, content_type):
    body = b"\xef\xbb\xbf<html><head><title>Caf\xc3\xa9</title></head><body>x</body></html>"
    path = serve(httpd, "bom-title", content_type, body)
    r = httpd.get("/charset-quiet" + path)
    assert r.body == b"<html><head><title>Caf\xc3\xa9</title></head><body>x</body></html>"


def test_detection_reads_only_the_first_block(httpd, log):
    # A META element beyond the first 8192 bytes is never seen: the default applies, and a
    # later UTF-8 sequence is read as windows-1252.
    filler = "x" * 9000
    body = page("", filler + '<meta charset="utf-8">\u00e9').encode()
    path = serve(httpd, "late-meta", "text/html", body)
    r = httpd.get("/charset-verbose" + path)
    assert r.body.decode("utf-8") == page("", filler + '<meta charset="utf-8">\u00c3\u00a9')
    assert log.messages(page="/charset-verbose" + path) == [DEFAULT]
