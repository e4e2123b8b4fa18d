"""What VelmarkLogVerbose writes per rewritten value, through the real httpd: one line per
replacement naming the page, where the value stood, the rule by the configuration's file and
line, and the value before and after; the same in both engines, and nothing without it."""

import pytest

from backends import asis

FRONT_CONFIG = "".join(f"""
<Location "/{loc}/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine {engine}
    VelmarkExtended On
    {verbose}
    VelmarkURLMap "@BACK@/" "/{loc}/"
    VelmarkURLMap "/old/" "/{loc}/old/" ec
</Location>
""" for loc, engine, verbose in [("log", "libxml2", "VelmarkLogVerbose On"),
                                 ("log5", "html5", "VelmarkLogVerbose On"),
                                 ("log-quiet", "html5", "")])

PAGE = """<html><head><script>var api = "@B@/api/";</script>
<style>p{background:url(@B@/bg.png)}</style></head>
<body><a href="@B@/a.html">a</a><a href="/old/b.html">b</a>
<img srcset="@B@/1.png 1x, /old/2.png 2x">
<button onclick="location='@B@/c.html'">c</button>
<p style="background:url('@B@/d.png')">d</p>
<!-- @B@/e.html -->
</body></html>"""


def serve(httpd):
    back = f"http://127.0.0.1:{httpd.back_port}"
    return back, httpd.gen_file("logging/page.asis", asis(
        PAGE.replace("@B@", back).encode(), "text/html; charset=utf-8",
        [("Link", f"<{back}/s.css>; rel=preload")]))


@pytest.mark.parametrize("loc", ["log", "log5"])
def test_one_line_per_rewritten_value_in_each_place(httpd, log, loc):
    back, path = serve(httpd)
    r = httpd.get(f"/{loc}{path}")
    assert r.status == 200
    conf = httpd.conf_path
    origin_line = httpd.config_line('VelmarkURLMap "%s/" "/%s/"' % (back, loc))
    old_line = httpd.config_line('"/old/" "/%s/old/" ec' % loc)
    origin = f"the rule at {conf}:{origin_line}"
    old = f"the rule at {conf}:{old_line}"
    new = f"/{loc}"
    lines = [m for lv, m in log.messages(page=f"/{loc}{path}")
             if lv == "info" and " rewritten by " in m]
    assert lines == [
        f'Link header rewritten by {origin}: "{back}/s.css" -> "{new}/s.css"',
        f'<script> text rewritten by {origin}: "var api = "{back}/api/";" -> '
        f'"var api = "{new}/api/";"',
        f'<style> text rewritten by {origin}: "p{{background:url({back}/bg.png)}}" -> '
        f'"p{{background:url({new}/bg.png)}}"',
        f'<a href> rewritten by {origin}: "{back}/a.html" -> "{new}/a.html"',
        f'<a href> rewritten by {old}: "/old/b.html" -> "{new}/old/b.html"',
        f'<img srcset> rewritten by {origin}: "{back}/1.png" -> "{new}/1.png"',
        f'<img srcset> rewritten by {old}: "/old/2.png" -> "{new}/old/2.png"',
        f"<button onclick> rewritten by {origin}: \"location='{back}/c.html'\" -> "
        f"\"location='{new}/c.html'\"",
        f"<p style> rewritten by {origin}: \"url('{back}/d.png')\" -> \"url('{new}/d.png')\"",
        f'comment rewritten by {origin}: "<!-- {back}/e.html -->" -> "<!-- {new}/e.html -->"',
    ]
    # Every value the lines name was rewritten so in the page.
    assert back.encode() not in r.body


def test_no_line_per_value_without_verbose(httpd, log):
    back, path = serve(httpd)
    r = httpd.get(f"/log-quiet{path}")
    assert back.encode() not in r.body
    assert [m for _, m in log.messages() if " rewritten by " in m] == []


@pytest.mark.parametrize("loc", ["log", "log5"])
def test_a_climbing_link_has_its_line_too(httpd, log, loc):
    # A relative link that climbs above /LOC/ (the page is /LOC/gen/logging/deep/) is mapped as the back-end meant it: its line
    # names the place and the rule that mapped it, after the line that says why.
    back = f"http://127.0.0.1:{httpd.back_port}"
    path = httpd.gen_file("logging/deep/climb.asis", asis(
        b'<html><body><a href="../../../../up.html">up</a></body></html>',
        "text/html; charset=utf-8"))
    r = httpd.get(f"/{loc}{path}")
    assert b'href="/%s/up.html"' % loc.encode() in r.body
    origin_line = httpd.config_line('VelmarkURLMap "%s/" "/%s/"' % (back, loc))
    lines = [m for lv, m in log.messages(page=f"/{loc}{path}") if lv == "info"]
    why = [m for m in lines if m.startswith("H/UP: ../../../../up.html climbs above")]
    rewritten = [m for m in lines if " rewritten by " in m]
    assert len(why) == 1, lines
    assert rewritten == [f'<a href> rewritten by the rule at {httpd.conf_path}:{origin_line}: '
                         f'"../../../../up.html" -> "/{loc}/up.html"'], lines
