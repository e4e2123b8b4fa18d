"""Style sheets through the proxy ("VelmarkStylesheets On"): their URLs (url(), @import,
image-set(), @font-face src) rewritten by the link rules, every other byte as it came, under
the back-end's own Content-Type; without the directive, or with a coding nothing undoes, a
style sheet passes untouched."""

import gzip

import pytest

RULES = """
    VelmarkURLMap "@BACK@/" "/@LOC@/"
    VelmarkURLMap "//" "//" ec
    VelmarkURLMap "/" "/@LOC@/" ec
"""

FRONT_CONFIG = "".join(f"""
<Location "/{loc}/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    {extra}
{RULES.replace("@LOC@", loc)}
</Location>
""" for loc, extra in [
    ("sheets", "VelmarkStylesheets On"),
    ("sheets5", "VelmarkStylesheets On\n    VelmarkEngine html5"),
    ("sheets-off", ""),
    ("sheets-gz", "VelmarkStylesheets On\n    SetOutputFilter INFLATE;velmark"),
])

SHEET = (b'@import "/css/base.css";\n@import url(@BACK@/css/print.css) print;\n'
         b'@font-face { font-family: F; src: url("/fonts/f.woff2") format("woff2"); }\n'
         b'body { background: url(/img/bg.png) no-repeat; }\n'
         b'.logo { background-image: image-set("/img/l.png" 1x, "/img/l2.png" 2x); }\n'
         b'.cdn { background: url(//cdn.example.com/x.png); }\n'
         b'.esc { background: url(\\2f img/esc.png); }\n'
         b'/* url(/in/a/comment) */ .s::before { content: "url(/in/a/string)"; }\n'
         b'.caf\xe9 { background: url(img/rel\xe9.png); }\n')


def expected(loc, back):
    return (SHEET.replace(b"@BACK@", back.encode())
            .replace(b'"/css/base.css"', f'"/{loc}/css/base.css"'.encode())
            .replace(back.encode() + b"/css/print.css", f"/{loc}/css/print.css".encode())
            .replace(b'"/fonts/', f'"/{loc}/fonts/'.encode())
            .replace(b"url(/img/bg.png)", f"url(/{loc}/img/bg.png)".encode())
            .replace(b'"/img/l', f'"/{loc}/img/l'.encode())
            .replace(b"url(\\2f img/esc.png)", f"url(/{loc}/img/esc.png)".encode()))


def sheet_path(httpd, name, data):
    return httpd.gen_file(f"sheets/{name}", data.replace(b"@BACK@", f"http://127.0.0.1:{httpd.back_port}".encode()))


@pytest.mark.parametrize("loc", ["sheets", "sheets5"])
def test_a_style_sheet_links_into_the_published_path(httpd, loc):
    path = sheet_path(httpd, "a.css", SHEET)
    r = httpd.get(f"/{loc}{path}")
    assert r.status == 200
    assert r.header("Content-Type") == "text/css"
    assert r.body == expected(loc, f"http://127.0.0.1:{httpd.back_port}")


def test_without_the_directive_a_style_sheet_passes_untouched(httpd):
    path = sheet_path(httpd, "b.css", SHEET)
    r = httpd.get(f"/sheets-off{path}")
    assert r.body == SHEET.replace(b"@BACK@", f"http://127.0.0.1:{httpd.back_port}".encode())
    assert r.header("Content-Length") == str(len(r.body))


def test_a_gzipped_style_sheet_is_read_behind_inflate(httpd):
    data = gzip.compress(SHEET.replace(b"@BACK@", f"http://127.0.0.1:{httpd.back_port}".encode()))
    path = httpd.gen_file("sheets/c.css.asis", b"Status: 200 OK\r\nContent-Type: text/css\r\n"
                          b"Content-Encoding: gzip\r\n\r\n" + data)
    r = httpd.get(f"/sheets-gz{path}", headers={"Accept-Encoding": "identity"})
    assert r.header("Content-Encoding") is None
    assert r.body == expected("sheets-gz", f"http://127.0.0.1:{httpd.back_port}")


def test_a_url_that_never_ends_passes_as_it_came(httpd, log):
    # Past the text limit (16 MiB) the style sheet is written as it came, with one log line.
    data = b"a { background: url(/" + b"x" * (17 * 1024 * 1024) + b"\n"
    path = httpd.gen_file("sheets/open.css", data)
    r = httpd.get(f"/sheets{path}", timeout=120)
    assert r.body == data
    lines = [m for _, m in log.messages() if "runs past" in m]
    assert len(lines) == 1, lines


SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">'
       b'<style>rect{fill:url(/g.svg#g)}</style><use href="/sprite.svg#a"/>'
       b'<a xlink:href="@BACK@/page.html"><image href="/i.png"/></a></svg>')


@pytest.mark.parametrize("loc", ["sheets", "sheets-off"])
def test_an_svg_document_links_into_the_published_path(httpd, loc):
    back = f"http://127.0.0.1:{httpd.back_port}"
    data = SVG.replace(b"@BACK@", back.encode())
    path = httpd.gen_file("sheets/d.svg.asis", b"Status: 200 OK\r\nContent-Type: image/svg+xml\r\n\r\n"
                          + data)
    r = httpd.get(f"/{loc}{path}")
    assert r.header("Content-Type") == "image/svg+xml"
    if loc == "sheets-off":
        assert r.body == data
        return
    assert r.body == (data.replace(b"url(/g.svg", b"url(/sheets/g.svg")
                      .replace(b'"/sprite.svg', b'"/sheets/sprite.svg')
                      .replace(back.encode() + b"/page.html", b"/sheets/page.html")
                      .replace(b'"/i.png', b'"/sheets/i.png'))
