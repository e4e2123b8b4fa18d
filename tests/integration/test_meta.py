"""META http-equiv elements of a proxied page become response headers ("VelmarkMeta On").

Only the first 8192-byte block of the body is looked at, without that block's last byte;
the page's own Content-Type element is cut out of the output, since the filter labels the
output itself."""

import pytest

from harness.httpd import split_raw_response

FRONT_CONFIG = """
<Location "/meta/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkMeta On
</Location>
<Location "/meta-verbose/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkMeta On
    VelmarkLogVerbose On
</Location>
<Location "/meta-split/">
    ProxyPass "@BACK@/"
    SetOutputFilter BUCKETEER;velmark
    VelmarkMeta On
</Location>
<Location "/meta-off/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkMeta Off
    VelmarkLogVerbose On
</Location>
<Location "/meta5/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkMeta On
</Location>
<Location "/meta5-verbose/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkMeta On
    VelmarkLogVerbose On
</Location>
<Location "/meta5-off/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkMeta Off
    VelmarkLogVerbose On
</Location>
"""

BLOCK = 8192
OURS = "text/html;charset=utf-8"
CT_META = b'<meta http-equiv="Content-Type" content="text/html; charset=utf-8">'


def page(head, body=b"<p>x</p>"):
    return b"<html><head><title>T</title>" + head + b"</head><body>" + body + b"</body></html>\n"


_serial = [0]


def serve(httpd, data):
    """The back-end path of a page written at run time (served as text/html)."""
    _serial[0] += 1
    return httpd.gen_file(f"meta/{_serial[0]}.html", data)


def fetch(httpd, location, path):
    r = httpd.get(f"/{location}{path}")
    assert r.status == 200
    return r


# ---- what becomes a header -------------------------------------------------------------

# (head markup, {header: expected value, or None for "not set"})
HEADER_CASES = {
    "double-quotes": (b'<meta http-equiv="Refresh" content="5; url=/next">',
                      {"Refresh": "5; url=/next"}),
    "single-quotes": (b"<meta http-equiv='Refresh' content='5; url=/next'>",
                      {"Refresh": "5; url=/next"}),
    "unquoted-ends-at-space": (b"<meta http-equiv=Refresh content=5;url=/next title=t>",
                               {"Refresh": "5;url=/next"}),
    "unquoted-ends-at-gt": (b"<meta http-equiv=Refresh content=5;url=/next>",
                            {"Refresh": "5;url=/next"}),
    "xhtml-self-closing": (b'<meta http-equiv="Refresh" content="5" />', {"Refresh": "5"}),
    "spaces-around-equals": (b'<meta http-equiv = "Refresh" content =\t "7">', {"Refresh": "7"}),
    "empty-quoted": (b'<meta http-equiv="X-Empty" content="">', {"X-Empty": ""}),
    "empty-equals-then-gt": (b'<meta http-equiv="X-Empty" content=>', {"X-Empty": ""}),
    "later-of-one-name-wins": (b'<meta http-equiv="Refresh" content="1">'
                               b'<meta http-equiv="refresh" content="2">', {"Refresh": "2"}),
    "http-equiv-in-capitals": (b'<META HTTP-EQUIV="Refresh" content="9">', {"Refresh": "9"}),
    "content-in-capitals-is-content": (b'<meta http-equiv="Refresh" CONTENT="9">',
                                       {"Refresh": "9"}),
    "another-element's-content-is-not-taken": (
        b'<meta http-equiv="Refresh" CONTENT="9"><meta name="description" content="later">',
        {"Refresh": "9"}),
    "no-content-sets-nothing": (
        b'<meta http-equiv="X-A"><meta http-equiv="X-B" content="b">', {"X-A": None, "X-B": "b"}),
    "no-content-anywhere": (b'<meta http-equiv="X-A">', {"X-A": None}),
    "content-without-equals-scans-on": (
        b'<meta http-equiv="X-A" data-content-id="q" content="v">', {"X-A": "v"}),
    "unterminated-quote": (b"<meta http-equiv=\"X-A\" content='v>", {"X-A": None}),
    "other-content-names-set-nothing": (
        b'<meta http-equiv="Content-Language" content="de">'
        b'<meta http-equiv="content-style-type" content="text/css">',
        {"Content-Language": None, "Content-Style-Type": None}),
    "content-type-meta-is-not-a-header": (b'<meta http-equiv="Content-Type" content="text/plain">',
                                          {"Content-Type": OURS}),
    "name-that-is-no-token-sets-nothing": (b'<meta http-equiv="X-Name:evil" content="v">',
                                           {"X-Name": None}),
    "name-with-a-line-break-sets-nothing": (
        b'<meta http-equiv="X-Split\r\nX-Injected: 1" content="v">',
        {"X-Split": None, "X-Injected": None}),
    "text-after-a-nul-is-not-scanned": (b'\x00<meta http-equiv="X-After-Nul" content="v">',
                                        {"X-After-Nul": None}),
    "first-http-equiv-of-a-tag-names-it": (
        b'<meta http-equiv="X-One" http-equiv="X-Two" content="v">', {"X-One": "v", "X-Two": None}),
    "character-references-are-read": (b'<meta http-equiv="Refresh" content="0;url=/a?b=1&amp;c=2">',
                                      {"Refresh": "0;url=/a?b=1&c=2"}),
    "non-meta-http-equiv-is-not-seen": (b'<link http-equiv="X-Link" content="v">',
                                        {"X-Link": None}),
}


# Where the html5 engine, reading the page as a browser's tokenizer does, finds otherwise:
# it keeps the back-end's type (a Content-Type element may name the charset, not another
# type), and a NUL is one more character of the text, not its end.
HTML5_HEADERS = {
    "content-type-meta-is-not-a-header": {"Content-Type": "text/html"},
    "text-after-a-nul-is-not-scanned": {"X-After-Nul": "v"},
}


@pytest.mark.parametrize("head,expected", HEADER_CASES.values(), ids=HEADER_CASES.keys())
def test_meta_elements_become_headers(httpd, head, expected):
    r = fetch(httpd, "meta", serve(httpd, page(head)))
    assert r.header("Content-Type") == OURS
    for name, value in expected.items():
        if value is None:
            assert not r.has(name), (name, r.headers)
        else:
            assert [v for k, v in r.headers if k.lower() == name.lower()] == [value]


@pytest.mark.parametrize("case", HEADER_CASES.keys())
def test_html5_engine_meta_elements_become_headers_and_stay(httpd, case):
    head, expected = HEADER_CASES[case]
    expected = {**expected, **HTML5_HEADERS.get(case, {})}
    data = page(head)
    r = fetch(httpd, "meta5", serve(httpd, data))
    # The page is written as it came, its META elements included.
    assert r.body == data
    if "Content-Type" not in expected:
        assert r.header("Content-Type") == "text/html"
    for name, value in expected.items():
        if value is None:
            assert not r.has(name), (name, r.headers)
        else:
            assert [v for k, v in r.headers if k.lower() == name.lower()] == [value]


# Short bodies are one block, whose last byte the scan never reaches; the text after a tag is
# no attribute of it.
@pytest.mark.parametrize("body,name,value", [
    (b'<meta http-equiv="X-Last" content="v">\n', "X-Last", "v"),
    (b'<meta http-equiv="X-Last" content="v">', "X-Last", None),
    (b'<meta http-equiv="X-Eq">content=\n', "X-Eq", None),
    (b'<meta http-equiv="X-Eq">content= \n', "X-Eq", None),
    (b'<meta http-equiv="X-Word">content\n', "X-Word", None),
    (b'<meta http-equiv="X-Open">content="v\n', "X-Open", None),
    (b'<meta http-equiv="X-Bare">content=v\n', "X-Bare", None),
    (b'<meta http-equiv>X-Tail\n', "X-Tail", None),
    (b'<meta http-equiv="X-Nogt" content="v"\n', "X-Nogt", None),
], ids=["gt-before-last-byte", "gt-is-last-byte", "equals-then-end", "equals-space-then-end",
        "content-then-end", "quote-open-at-end", "unquoted-runs-to-end", "name-runs-to-end",
        "no-gt"])
def test_scans_stop_at_the_scanned_text_end(httpd, body, name, value):
    r = fetch(httpd, "meta", serve(httpd, body))
    assert r.header(name) == value


# A value that could end the header line or smuggle bytes into it sets nothing; a tab is
# allowed in a field value and passes.
@pytest.mark.parametrize("value,promoted", [
    (b"5;\n url=/next", False),                 # a value spanning lines
    (b"5;\r url=/next", False),
    (b"5\r\nX-Injected: 1", False),
    (b"a\x01b", False),
    (b"a\x1bb", False),
    (b"a\x7fb", False),
    (b"a\x0cb", False),
    (b"a\tb", True),
], ids=["lf", "cr", "crlf-injection", "soh", "esc", "del", "form-feed", "tab"])
@pytest.mark.parametrize("location", ["meta", "meta5"])
def test_header_values_are_safe(httpd, value, promoted, location):
    r = fetch(httpd, location, serve(httpd, page(b'<meta http-equiv="X-V" content="' + value + b'">')))
    assert not r.has("X-Injected")
    if promoted:
        assert r.header("X-V") == value.decode()
    else:
        assert not r.has("X-V")
    # The element itself stays in the document whatever its value.
    assert b'http-equiv="X-V"' in r.body


@pytest.mark.parametrize("location", ["meta", "meta5"])
def test_connection_headers_are_not_taken_from_the_page(httpd, location):
    head = (b'<meta http-equiv="Transfer-Encoding" content="chunked">'
            b'<meta http-equiv="Connection" content="upgrade">'
            b'<meta http-equiv="Upgrade" content="h2c">'
            b'<meta http-equiv="Keep-Alive" content="timeout=999">'
            b'<meta http-equiv="Trailer" content="X-T">'
            b'<meta http-equiv="X-Fine" content="yes">')
    path = serve(httpd, page(head))
    # Raw, since a doubled chunked coding would leave a client unable to frame the body.
    raw = httpd.raw(f"GET /{location}{path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode())
    status, lines, _ = split_raw_response(raw)
    assert status == "HTTP/1.1 200 OK"
    fields = {}
    for line in lines:
        k, _, v = line.partition(":")
        fields.setdefault(k.strip().lower(), []).append(v.strip())
    assert fields["transfer-encoding"] == ["chunked"]
    assert fields["connection"] == ["close"]
    assert "upgrade" not in fields and "keep-alive" not in fields and "trailer" not in fields
    assert fields["x-fine"] == ["yes"]


def test_header_from_the_back_end_is_replaced(httpd):
    r = fetch(httpd, "meta", "/meta/backend-refresh.asis")
    assert [v for k, v in r.headers if k.lower() == "refresh"] == ["3"]
    assert r.header("X-Back") == "kept"
    off = fetch(httpd, "plain", "/meta/backend-refresh.asis")
    assert off.header("Refresh") == "99; url=/old"


# ---- what a page may set ----------------------------------------------------------------

# Markup that a page showing its users' text carries as text: none of it is a META element.
USER_TEXT_CASES = {
    "comment": (b'<!-- <meta http-equiv="Set-Cookie" content="admin=1"> -->', b""),
    "img-alt": (b"", b"<img alt='<meta http-equiv=\"Refresh\" "
                     b"content=\"0;url=http://evil.invalid/\">'>"),
    "script-string": (b"<script>var q = '<meta http-equiv=\"Set-Cookie\" content=\"admin=1\">';"
                      b"</script>", b""),
    "style": (b'<style>/* <meta http-equiv="Refresh" content="0"> */</style>', b""),
    "title": (b'<title><meta http-equiv="Refresh" content="0"></title>', b""),
    "textarea": (b"", b'<textarea><meta http-equiv="Refresh" content="0"></textarea>'),
    "data-http-equiv": (b'<meta data-http-equiv="Location" content="http://evil.invalid/">', b""),
    "http-equiv-as-a-value": (b'<meta data-x="http-equiv" content="v">', b""),
}


@pytest.mark.parametrize("head,body", USER_TEXT_CASES.values(), ids=USER_TEXT_CASES.keys())
def test_markup_that_is_no_meta_element_sets_no_header(httpd, head, body):
    data = b"<html><head>" + head + b"</head><body>" + body + b"<p>x</p></body></html>\n"
    path = serve(httpd, data)
    promoted = fetch(httpd, "meta", path)
    plain = fetch(httpd, "plain", path)
    assert sorted(k.lower() for k, _ in promoted.headers) == sorted(k.lower() for k, _ in plain.headers)
    assert promoted.body == plain.body


@pytest.mark.parametrize("head,body", USER_TEXT_CASES.values(), ids=USER_TEXT_CASES.keys())
def test_html5_engine_markup_that_is_no_meta_element_sets_no_header(httpd, head, body):
    data = b"<html><head>" + head + b"</head><body>" + body + b"<p>x</p></body></html>\n"
    path = serve(httpd, data)
    promoted = fetch(httpd, "meta5", path)
    off = fetch(httpd, "meta5-off", path)
    assert sorted(k.lower() for k, _ in promoted.headers) == sorted(
        k.lower() for k, _ in off.headers)
    assert promoted.body == off.body == data


REFUSED = ["Set-Cookie", "Strict-Transport-Security", "Public-Key-Pins", "X-Frame-Options",
           "X-Content-Type-Options", "Access-Control-Allow-Origin", "Cross-Origin-Resource-Policy",
           "WWW-Authenticate", "Proxy-Authenticate", "Location"]


def backend_page(headers, head):
    """An as-is page: the back-end's own header lines, then a page with head markup."""
    return b"Status: 200 OK\nContent-Type: text/html\n" + headers + b"\n" + page(head)


@pytest.mark.parametrize("location", ["meta-verbose", "meta5-verbose"])
def test_a_page_grants_itself_no_more_than_a_browser_would(httpd, log, location):
    head = b"".join(b'<meta http-equiv="%s" content="from-page">' % n.encode() for n in REFUSED)
    head += b'<meta http-equiv="Refresh" content="4">'
    _serial[0] += 1
    path = httpd.gen_file(f"meta/{_serial[0]}.asis", backend_page(
        b"Set-Cookie: session=abc; HttpOnly\nSet-Cookie: prefs=en\n", head))
    r = fetch(httpd, location, path)
    # The back-end's cookies are all there, and nothing of the page's.
    assert [v for k, v in r.headers if k.lower() == "set-cookie"] == ["session=abc; HttpOnly",
                                                                      "prefs=en"]
    for name in REFUSED[1:]:
        assert not r.has(name), name
    assert r.header("Refresh") == "4"
    refused = [m for lvl, m in log.messages(page=f"/{location}{path}")
               if lvl == "info" and m.startswith("Not adding")]
    assert refused == [f"Not adding header {n} from HTML META: a browser takes it from the "
                       f"server only" for n in REFUSED]


@pytest.mark.parametrize("location", ["meta", "meta5"])
def test_caching_headers_of_the_back_end_stand(httpd, location):
    head = (b'<meta http-equiv="Cache-Control" content="public, max-age=9999">'
            b'<meta http-equiv="Vary" content="*"><meta http-equiv="Pragma" content="cache">'
            b'<meta http-equiv="Expires" content="0"><meta http-equiv="Age" content="5">')
    _serial[0] += 1
    path = httpd.gen_file(f"meta/{_serial[0]}.asis", backend_page(
        b"Cache-Control: private, no-store\nVary: Cookie\nPragma: no-cache\n", head))
    r = fetch(httpd, location, path)
    assert [v for k, v in r.headers if k.lower() == "cache-control"] == ["private, no-store"]
    assert [v for k, v in r.headers if k.lower() == "vary"] == ["Cookie"]
    assert [v for k, v in r.headers if k.lower() == "pragma"] == ["no-cache"]
    # What the back-end left unsaid, a META still adds.
    assert r.header("Expires") == "0"
    assert r.header("Age") == "5"


# ---- the page's own Content-Type element ---------------------------------------------------

def test_page_with_refresh_expires_and_content_type(httpd):
    r = fetch(httpd, "meta", "/meta/moved.asis")
    assert r.header("Refresh") == "3; url=/next"
    assert r.header("Expires") == "Thu, 01 Dec 2033 16:00:00 GMT"
    assert [v for k, v in r.headers if k.lower() == "content-type"] == [OURS]
    assert b"Content-Type" not in r.body
    assert r.body == (b'<html><head><title>Moved</title>'
                      b'<meta http-equiv="Refresh" content="3; url=/next">'
                      b'<meta http-equiv="Expires" content="Thu, 01 Dec 2033 16:00:00 GMT">'
                      b'<link rel="stylesheet" href="/s.css">'
                      b'</head><body><p>Gone to <a href="/next">next</a>.</p></body></html>')


@pytest.mark.parametrize("before,after", [
    (b"<title>T</title>", b'<meta name="d" content="y">'),
    (b"<title>T</title>\n", b"\n<script>var a = 1 < 2;</script>"),
    (b"", b"<title>T</title>"),                    # the element opens the head
    (b"<title>A&amp;B</title><!-- c -->", b"<!-- d --><style>p{}</style>"),
], ids=["between-elements", "beside-whitespace-and-script", "first", "beside-comments"])
def test_content_type_element_is_cut_and_all_around_it_stays(httpd, before, after):
    with_meta = b"<html><head>" + before + CT_META + after + b"</head><body><p>a</p></body></html>"
    without = with_meta.replace(CT_META, b"")
    r = fetch(httpd, "meta", serve(httpd, with_meta))
    assert b"Content-Type" not in r.body
    # The rest is exactly what the page without that element gives.
    assert r.body == fetch(httpd, "plain", serve(httpd, without)).body
    assert r.body.startswith(b"<html><head>") and r.body.endswith(b"<p>a</p></body></html>")


def test_of_two_content_type_elements_the_later_is_cut(httpd):
    first = b'<meta http-equiv="Content-Type" content="text/html; charset=utf-8">'
    second = b'<meta http-equiv="content-type" content="text/html">'
    r = fetch(httpd, "meta", serve(httpd, page(first + b"<base href=/b/>" + second)))
    assert r.body == (b'<html><head><title>T</title>'
                      b'<meta http-equiv="Content-Type" content="text/html; charset=utf-8">'
                      b'<base href="/b/"></head><body><p>x</p></body></html>')


def test_other_content_elements_stay_in_the_document(httpd):
    head = b'<meta http-equiv="Content-Language" content="de">'
    r = fetch(httpd, "meta", serve(httpd, page(head)))
    assert head in r.body and not r.has("Content-Language")


def test_latin1_page_declared_by_its_content_type_element(httpd):
    expected = ("<html><head><title>Café</title></head>"
                "<body><p>€ 5 – déjà vu</p></body></html>").encode()
    r = fetch(httpd, "meta", "/meta/latin1.asis")
    assert r.header("Content-Type") == OURS
    assert r.body == expected
    # Without promotion the element stays, and the text is decoded the same way.
    off = fetch(httpd, "plain", "/meta/latin1.asis")
    assert "€ 5 – déjà vu".encode() in off.body
    assert b'charset=iso-8859-1' in off.body


def test_content_type_element_declares_the_charset_before_it_is_cut(httpd):
    data = page(b'<meta http-equiv="Content-Type" content="text/html; charset=windows-1251">'
                b'<meta http-equiv="Refresh" content="1">', body=b"<p>\xc0\xc1 \xe9</p>")
    r = fetch(httpd, "meta", serve(httpd, data))
    assert r.header("Refresh") == "1"
    assert r.body == page(b'<meta http-equiv="Refresh" content="1">',
                          body="<p>АБ й</p>".encode())[:-1]


def test_content_type_element_after_a_byte_order_mark(httpd):
    data = "\ufeff<html><head>".encode() + CT_META + "<title>Café</title></head><body><p>ß</p></body></html>".encode()
    r = fetch(httpd, "meta", serve(httpd, data))
    assert r.body == "<html><head><title>Café</title></head><body><p>ß</p></body></html>".encode()


def test_empty_body(httpd):
    r = fetch(httpd, "meta", "/meta/empty.asis")
    assert r.body == b""


# ---- switched off ----------------------------------------------------------------------

def test_meta_off_adds_nothing_and_keeps_the_element(httpd, log):
    r = fetch(httpd, "meta-off", "/meta/moved.asis")
    assert not r.has("Refresh") and not r.has("Expires")
    assert r.header("Content-Type") == OURS
    assert CT_META in r.body
    assert not [m for _, m in log.messages() if "HTML META" in m and "header" in m]


# ---- logging ---------------------------------------------------------------------------

@pytest.mark.parametrize("location", ["meta-verbose", "meta5-verbose"])
def test_verbose_logs_each_header_added(httpd, log, location):
    fetch(httpd, location, "/meta/moved.asis")
    added = [(lvl, m) for lvl, m in log.messages(page=f"/{location}/meta/moved.asis")
             if m.startswith("Adding header")]
    assert added == [("info", "Adding header [Refresh: 3; url=/next] from HTML META"),
                     ("info", "Adding header [Expires: Thu, 01 Dec 2033 16:00:00 GMT] "
                              "from HTML META")]


@pytest.mark.parametrize("location", ["meta", "meta5"])
def test_quiet_without_verbose(httpd, log, location):
    r = fetch(httpd, location, "/meta/moved.asis")
    assert r.header("Refresh") == "3; url=/next"
    assert not [m for _, m in log.messages() if "HTML META" in m]


# ---- the first block's edge ----------------------------------------------------------------

PREFIX = b"<html><head><title>T</title></head><body><p>"
# Text after the element, so that no "</" follows the first block (which would end it a
# byte early).
SUFFIX = b"xyz</p><p>tail</p></body></html>\n"


def edge_page(meta, gt_at, size=0):
    """A page whose META element's ">" lies at byte gt_at of the body; the bytes after it are
    text, so the first block is a full BLOCK bytes long."""
    pad = gt_at + 1 - len(PREFIX) - len(meta)
    assert pad >= 0
    data = PREFIX + b"a" * pad + meta + SUFFIX
    assert data.index(meta) + len(meta) - 1 == gt_at
    return data + b"<p>" + b"b" * max(0, size - len(data)) + b"</p>"


EDGE_META = b'<meta http-equiv="X-Edge" content="hit">'

EDGE_CASES = {
    "early": (100, True),
    "ends-at-the-scanned-text's-last-byte": (BLOCK - 2, True),
    "ends-at-the-block's-last-byte": (BLOCK - 1, False),
    "crosses-into-the-second-block": (BLOCK + 8, False),
    "in-a-later-block": (3 * BLOCK, False),
}


@pytest.mark.parametrize("gt_at,promoted", EDGE_CASES.values(), ids=EDGE_CASES.keys())
def test_only_the_first_block_is_examined(httpd, gt_at, promoted):
    data = edge_page(EDGE_META, gt_at, size=4 * BLOCK)
    r = fetch(httpd, "meta", serve(httpd, data))
    assert r.header("X-Edge") == ("hit" if promoted else None)
    # Elements other than the Content-Type one stay in the document either way.
    assert r.body == fetch(httpd, "plain", serve(httpd, data)).body
    assert EDGE_META in r.body


# The html5 engine reads the whole first block: a tag that ends on its last byte counts.
HTML5_EDGE_CASES = {**EDGE_CASES, "ends-at-the-block's-last-byte": (BLOCK - 1, True)}


@pytest.mark.parametrize("gt_at,promoted", HTML5_EDGE_CASES.values(), ids=HTML5_EDGE_CASES.keys())
def test_html5_engine_examines_only_the_first_block(httpd, gt_at, promoted):
    data = edge_page(EDGE_META, gt_at, size=4 * BLOCK)
    r = fetch(httpd, "meta5", serve(httpd, data))
    assert r.header("X-Edge") == ("hit" if promoted else None)
    assert r.body == data


def test_html5_engine_meta_off_adds_nothing_and_keeps_the_page(httpd, log):
    data = page(b'<meta http-equiv="Refresh" content="3; url=/next">' + CT_META)
    r = fetch(httpd, "meta5-off", serve(httpd, data))
    assert not r.has("Refresh")
    assert r.header("Content-Type") == "text/html"
    assert r.body == data
    assert not [m for _, m in log.messages() if "HTML META" in m and "header" in m]


@pytest.mark.parametrize("gt_at,cut", [(BLOCK - 2, True), (BLOCK - 1, False), (BLOCK + 8, False)],
                         ids=["last-scanned-byte", "block's-last-byte", "crossing"])
def test_content_type_element_at_the_first_block_edge(httpd, gt_at, cut):
    data = edge_page(CT_META, gt_at, size=2 * BLOCK)
    r = fetch(httpd, "meta", serve(httpd, data))
    expected = data.replace(CT_META, b"") if cut else data
    assert r.body == fetch(httpd, "plain", serve(httpd, expected)).body
    assert (CT_META in r.body) is not cut


# mod_bucketeer ahead of the filter cuts buckets at 0x02, sends a FLUSH at 0x06 and passes
# the brigade at 0x10, dropping those bytes: where the back-end's data happens to be cut
# into buckets and brigades must not change what is promoted or cut out. A FLUSH does: it
# writes out what can be written, and one inside the element ends the first block ahead of
# it, so that the element is not examined.
CUTS = [b"\x02", b"\x06", b"\x10", b"\x06\x10\x02"]


def with_cuts(data, element, cut):
    """data with the cut bytes at its start and inside and right after element."""
    at = data.index(element)
    inner = element.replace(b"http-", b"http-" + cut).replace(b'="', b'="' + cut)
    return cut + data[:at] + inner[:-1] + cut + b">" + cut + data[at + len(element):]


@pytest.mark.parametrize("cut", CUTS, ids=["bucket", "flush", "brigade", "all"])
@pytest.mark.parametrize("element,gt_at", [
    (EDGE_META, 300), (EDGE_META, BLOCK - 2), (EDGE_META, BLOCK - 1), (EDGE_META, BLOCK + 8),
    (CT_META, 300), (CT_META, BLOCK - 2), (CT_META, BLOCK + 8),
], ids=["edge-early", "edge-last-scanned", "edge-block-last", "edge-crossing",
        "ct-early", "ct-last-scanned", "ct-crossing"])
def test_bucket_cuts_do_not_change_the_result(httpd, cut, element, gt_at):
    clean = edge_page(element, gt_at, size=2 * BLOCK)
    whole = fetch(httpd, "meta", serve(httpd, clean))
    split = fetch(httpd, "meta-split", serve(httpd, with_cuts(clean, element, cut)))
    if b"\x06" in cut:
        assert split.header("X-Edge") is None
        assert split.body == fetch(httpd, "plain", serve(httpd, clean)).body
        assert split.header("Content-Type") == OURS
        return
    assert split.body == whole.body
    assert split.header("X-Edge") == whole.header("X-Edge")
    assert split.header("Content-Type") == OURS
    # The cases on both sides of the edge really differ.
    promoted = gt_at <= BLOCK - 2
    if element is EDGE_META:
        assert whole.header("X-Edge") == ("hit" if promoted else None)
    else:
        assert (CT_META in whole.body) is not promoted
