"""The html5 engine in the real httpd ("VelmarkEngine html5"): the output is the page's own
bytes except the values the rules change, under the back-end's Content-Type; META
promotion from real META start tags; XHTML read by XML's rules (whatever the section's
engine); pages in charsets whose bytes are not ASCII's handed to the libxml2 engine."""

import glob
import os
import socket

import pytest

from backends import TruncatingBackend, asis, free_port
from harness.httpd import FIXTURES, dechunk, split_raw_response

CUT_PORT = free_port()

FRONT_CONFIG = f"""
<Location "/h5cut/">
    ProxyPass "http://127.0.0.1:{CUT_PORT}/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkURLMap http://back.example/ /front/
</Location>
<Location "/h5plain/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine html5
</Location>
<Location "/h5/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkURLMap http://back.example/ /front/
    VelmarkURLMap "^/img/(.*)$" "/static/$1" R
</Location>
<Location "/h5x/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkExtended On
    VelmarkStripComments Off
    VelmarkURLMap http://back.example/ /front/
</Location>
<Location "/h5strip/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkStripComments On
    VelmarkDoctype HTML
</Location>
<Location "/h5meta/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkMeta On
    VelmarkURLMap http://back.example/ /front/
</Location>
<Location "/h5lib/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine libxml2
    VelmarkURLMap http://back.example/ /front/
</Location>
"""

_serial = [0]


def serve(httpd, body, content_type="text/html; charset=utf-8", headers=()):
    _serial[0] += 1
    return httpd.gen_file(f"h5/{_serial[0]}.asis", asis(body, content_type, headers))


def fetch(httpd, location, path):
    r = httpd.get(f"/{location}{path}")
    assert r.status == 200
    return r


# ---- the page's bytes ----------------------------------------------------------------------

SITE = sorted(os.path.relpath(p, FIXTURES) for p in glob.glob(os.path.join(FIXTURES, "site",
                                                                             "*.html")))


@pytest.mark.parametrize("page", SITE)
def test_without_matching_rules_the_page_comes_back_as_sent(httpd, page):
    direct = httpd.get(f"/direct/{page}")
    for location in ("h5plain", "h5"):
        r = fetch(httpd, location, "/" + page)
        assert r.body == direct.body
        assert r.header("Content-Type") == direct.header("Content-Type")
        assert not r.has("Content-Length") and not r.has("ETag")
        assert r.header("Transfer-Encoding") == "chunked"


REWRITES = [
    # (id, location, page, expected output)
    ("link-values", "h5",
     b'<!DOCTYPE html>\n<A HREF="http://back.example/a?x=1&amp;y=2" title="http://back.example/">'
     b"t</A><IMG SRC=/img/logo.png ALT='/img/'>",
     b'<!DOCTYPE html>\n<A HREF="/front/a?x=1&amp;y=2" title="http://back.example/">'
     b"t</A><IMG SRC=\"/static/logo.png\" ALT='/img/'>"),
    ("read-as-a-browser-reads", "h5",
     b"<a href='&#104;ttp://back.example/it&apos;s'>x</a></a href=http://back.example/>",
     b"<a href='/front/it&#39;s'>x</a></a href=http://back.example/>"),
    ("raw-text-is-not-markup", "h5",
     b"<script>d.write('<a href=\"http://back.example/\">')</script>"
     b"<textarea><a href=http://back.example/></textarea><!-- <a href=http://back.example/> -->",
     b"<script>d.write('<a href=\"http://back.example/\">')</script>"
     b"<textarea><a href=http://back.example/></textarea><!-- <a href=http://back.example/> -->"),
    ("extended-script-style-events-comments", "h5x",
     b"<script>u='http://back.example/s'</script><style>p{b:url(http://back.example/c)}</style>"
     b"<p onclick=\"go('http://back.example/e')\"><!-- http://back.example/m -->",
     b"<script>u='/front/s'</script><style>p{b:url(/front/c)}</style>"
     b"<p onclick=\"go('/front/e')\"><!-- /front/m -->"),
    ("strip-comments-and-doctype", "h5strip",
     b"<!-- a -->\n<html><!-- b --><p>x</p></html>",
     b"\n<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n<html><p>x</p></html>"),
]


@pytest.mark.parametrize("location, page, out", [c[1:] for c in REWRITES],
                         ids=[c[0] for c in REWRITES])
def test_rewriting_changes_only_the_values(httpd, location, page, out):
    r = fetch(httpd, location, serve(httpd, page))
    assert r.body == out
    assert r.header("Content-Type") == "text/html; charset=utf-8"


def test_a_large_page_streams_through_whole(httpd):
    item = (b'<li><a href="http://back.example/p">x</a><script>if(a<b)c("</p>")</script>'
            b"<!-- c --> &amp; \xc3\xa9</li>\n")
    page = item * (3 * 1024 * 1024 // len(item))
    r = fetch(httpd, "h5", serve(httpd, page))
    assert r.body == page.replace(b"http://back.example/", b"/front/")


# ---- META --------------------------------------------------------------------------------

def test_meta_promotion_takes_real_meta_tags_and_keeps_the_page(httpd):
    page = (b'<html><head><meta http-equiv="Content-Type" content="text/html; charset=utf-8">'
            b'<meta http-equiv="Refresh" content="5; url=/next">'
            b"<!-- <meta http-equiv=X-Comment content=1> -->"
            b"<script>'<meta http-equiv=X-Script content=1>'</script>"
            b"<title><meta http-equiv=X-Title content=1></title>"
            b"<meta http-equiv=\"X-Break\" content=\"a\r\nSet-Cookie: x=1\">"
            b'</head><body><a href="http://back.example/">x</a></body></html>')
    r = fetch(httpd, "h5meta", serve(httpd, page))
    assert r.header("Refresh") == "5; url=/next"
    for name in ("X-Comment", "X-Script", "X-Title", "X-Break", "Set-Cookie"):
        assert not r.has(name), name
    assert r.header("Content-Type") == "text/html; charset=utf-8"
    assert r.body == page.replace(b"http://back.example/", b"/front/")


def test_meta_beyond_the_first_8192_bytes_sets_nothing(httpd):
    page = b"<html><body>" + b"x" * 9000 + b'<meta http-equiv="Refresh" content="1"></body></html>'
    r = fetch(httpd, "h5meta", serve(httpd, page))
    assert not r.has("Refresh")
    assert r.body == page


# ---- charsets --------------------------------------------------------------------------------

@pytest.mark.parametrize("ctype, page", [
    ("text/html; charset=Shift_JIS",
     "<p title='\u8868'>\u8868\u793a</p><a href=\"http://back.example/\u8868\">".encode("shift_jis")),
    ("text/html; charset=ISO-8859-1", b"<p>caf\xe9</p><a href=\"http://back.example/\xe9\">"),
    ("text/html", b'<meta charset="koi8-r"><p>\xc1\xc2</p><a href="http://back.example/">'),
])
def test_ascii_compatible_charsets_keep_their_bytes(httpd, log, ctype, page):
    r = fetch(httpd, "h5", serve(httpd, page, ctype))
    assert r.header("Content-Type") == ctype
    assert r.body == page.replace(b"http://back.example/", b"/front/")
    assert not [m for m in log.messages() if "libxml2 engine" in m[1]]


def test_a_utf16_page_goes_to_the_libxml2_engine_with_one_info_line(httpd, log):
    page = "\ufeff<html><body><p>caf\u00e9</p><a href=\"http://back.example/x\">l</a></body></html>"
    r = fetch(httpd, "h5", serve(httpd, page.encode("utf-16-le"), "text/html"))
    assert r.header("Content-Type") == "text/html;charset=utf-8"
    assert "caf\u00e9" in r.body.decode("utf-8")
    assert b'<a href="/front/x">' in r.body
    lines = [m for m in log.messages() if "the libxml2 engine reads it" in m[1]]
    assert len(lines) == 1 and lines[0][0] == "info"
    assert "UTF-16" in lines[0][1]


# ---- XHTML ---------------------------------------------------------------------------------

XHTML = (b'<?xml version="1.0" encoding="utf-8"?>\n'
         b'<html xmlns="http://www.w3.org/1999/xhtml"><body>'
         b'<p><![CDATA[<img src="http://back.example/x" onerror="alert(1)">]]></p>'
         b'<a href="http://back.example/y"/><!-- --!> <p>still a comment</p> -->'
         b"<?pi <a href='http://back.example/z'> ?></body></html>")


@pytest.mark.parametrize("location", ["h5", "h5lib"])
def test_xhtml_is_read_by_xml_rules_whatever_the_engine(httpd, location):
    r = fetch(httpd, location, serve(httpd, XHTML, "application/xhtml+xml"))
    assert r.header("Content-Type") == "application/xhtml+xml"
    assert r.body == XHTML.replace(b"http://back.example/y", b"/front/y")


# ---- a back-end that breaks off -----------------------------------------------------------

CUT_PAGE = b"<html><body>" + b'<p><a href="http://back.example/r">row</a></p>\n' * 3000


def test_a_page_broken_off_comes_out_as_far_as_it_came_and_stays_broken(httpd):
    backend = TruncatingBackend(CUT_PORT, {"/page": CUT_PAGE}).start()
    try:
        with socket.create_connection(("127.0.0.1", httpd.front_port), timeout=30) as s:
            s.sendall(b"GET /h5cut/page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            raw = b""
            while True:
                try:
                    got = s.recv(65536)
                except (socket.timeout, ConnectionResetError):
                    break
                if not got:
                    break
                raw += got
    finally:
        backend.stop()
    status, headers, body = split_raw_response(raw)
    assert status.split()[1] == "200"
    data, complete = dechunk(body)
    assert not complete, "a truncated page was closed off as if it were complete"
    # Everything the back-end sent, rewritten, up to the construct it broke off in.
    assert data == CUT_PAGE.replace(b"http://back.example/", b"/front/")
