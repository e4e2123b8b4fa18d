"""Where today's pages put their URLs, through the real httpd: each link place of the element
table (srcset candidates, ping lists, media and form URLs, svg href, a refresh META's URL and
Open Graph URLs, style attributes' url() values), the administrator's own places
(VelmarkLinks, VelmarkEvents) merged across nested sections, the lines the configuration test
refuses, and VelmarkDoctype auto."""

import os
import re

import pytest

from harness.httpd import FIXTURES
from test_directives import DIRECTIVE_LINE, minimal_config

# The rules docs/publishing.md recommends for an application at /app/, with the guard for
# protocol-relative URLs that docs/directives.md gives.
RULES = """
    VelmarkURLMap "http://app.internal:8080/" "/app/"
    VelmarkURLMap "//" "//" ec
    VelmarkURLMap "/" "/app/" ec
    VelmarkURLMap "(['\\"])/(?!app/|/)" "$1/app/" Rh
"""

FRONT_CONFIG = f"""
<Location "/places/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
{RULES}
    VelmarkExtended On
</Location>
<Location "/places-plain/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
{RULES}
</Location>
<Location "/places-css/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
{RULES}
    VelmarkURLMap "url\\(/(?!app/|/)" "url(/app/" Rh
    VelmarkExtended On
</Location>
<Location "/places-added/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
{RULES}
    VelmarkExtended On
    VelmarkLinks * data-src
    VelmarkEvents onload
</Location>
<Location "/places-added/in/">
    ProxyPass "@BACK@/"
    VelmarkLinks DIV Data-Url data-src
    VelmarkLinks img data-full
    VelmarkEvents ONCHANGE
</Location>
<Location "/places-all/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
{RULES}
    VelmarkExtended On
    VelmarkEvents all
</Location>
<Location "/places-dt/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkDoctype auto
</Location>
<Location "/places-dt/fixed/">
    ProxyPass "@BACK@/"
    VelmarkDoctype XHTML
</Location>
<Location "/places-dt/inherits/">
    ProxyPass "@BACK@/"
    VelmarkStripComments On
</Location>
"""

_serial = [0]


def through(httpd, location, body):
    """The page body through a location, as text."""
    _serial[0] += 1
    httpd.gen_file(f"places/{_serial[0]}.html", body.encode())
    r = httpd.get(f"{location}gen/places/{_serial[0]}.html")
    assert r.status == 200
    return r.text


def in_body(markup):
    return markup if markup.startswith("<html") else f"<html><body>{markup}</body></html>"


# (id, markup with {v} where the value stands, value, expected value)
PLACES = [
    ("img-srcset", '<img srcset="{v}">', "/a.png 1x, http://app.internal:8080/b.png 2x",
     "/app/a.png 1x, /app/b.png 2x"),
    ("source-srcset", '<picture><source srcset="{v}"></picture>', "/a.webp 480w,/b.webp 960w",
     "/app/a.webp 480w,/app/b.webp 960w"),
    ("link-imagesrcset", '<link rel="preload" imagesrcset="{v}">', " /h1.png 1x , /h2.png 2x ",
     " /app/h1.png 1x , /app/h2.png 2x "),
    ("video-src", '<video src="{v}"></video>', "/v.mp4", "/app/v.mp4"),
    ("video-poster", '<video poster="{v}"></video>', "/v.jpg", "/app/v.jpg"),
    ("audio-src", '<audio src="{v}"></audio>', "/a.ogg", "/app/a.ogg"),
    ("source-src", '<video><source src="{v}"></video>', "/v.webm", "/app/v.webm"),
    ("track-src", '<video><track src="{v}"></video>', "/v.vtt", "/app/v.vtt"),
    ("embed-src", '<embed src="{v}">', "/e.swf", "/app/e.swf"),
    ("object-data", '<object data="{v}"></object>', "/o.svg", "/app/o.svg"),
    ("button-formaction", '<form><button formaction="{v}">b</button></form>', "/b",
     "/app/b"),
    ("input-formaction", '<form><input type="submit" formaction="{v}"></form>', "/i", "/app/i"),
    ("form-action", '<form action="{v}"></form>', "http://app.internal:8080/login",
     "/app/login"),
    ("q-cite", '<q cite="{v}">q</q>', "/c", "/app/c"),
    ("html-manifest", '<html manifest="{v}"><body></body></html>', "/m.appcache",
     "/app/m.appcache"),
    ("a-ping", '<a href="x" ping="{v}">a</a>', "/p1 /p2", "/app/p1 /app/p2"),
    ("area-ping", '<map><area href="x" ping="{v}"></map>', "\t/p1\n", "\t/app/p1\n"),
    ("svg-a-href", '<svg><a href="{v}">s</a></svg>', "/s", "/app/s"),
    ("svg-use-xlink", '<svg><use xlink:href="{v}"></use></svg>', "/i.svg#a", "/app/i.svg#a"),
    ("svg-image-href", '<svg><image href="{v}"></image></svg>', "/i.png", "/app/i.png"),
    ("a-xlink", '<svg><a xlink:href="{v}">s</a></svg>', "/x", "/app/x"),
    ("meta-refresh", '<meta http-equiv="refresh" content="{v}">', "5; url=/next",
     "5; url=/app/next"),
    ("meta-refresh-quoted", '<meta http-equiv="REFRESH" content="{v}">',
     "0;URL='http://app.internal:8080/n'", "0;URL='/app/n'"),
    ("meta-og-url", '<meta property="og:url" content="{v}">', "http://app.internal:8080/p",
     "/app/p"),
    ("meta-og-image-secure", '<meta property="og:image:secure_url" content="{v}">', "/i.png",
     "/app/i.png"),
    ("meta-name-og-video", '<meta name="og:video" content="{v}">', "/v.mp4", "/app/v.mp4"),
    ("meta-description", '<meta name="description" content="{v}">', "/not/a/url",
     "/not/a/url"),
    ("style-url", '<span style="{v}">s</span>',
     "background:url('/chrome/logo.png') no-repeat",
     "background:url('/app/chrome/logo.png') no-repeat"),
    ("style-url-absolute", '<span style="{v}">s</span>',
     "background:url(http://app.internal:8080/i.png);content:'/x'",
     "background:url(/app/i.png);content:'/x'"),
    # Values the rules must leave alone.
    ("href-protocol-relative", '<a href="{v}">a</a>', "//cdn.example.org/x.js",
     "//cdn.example.org/x.js"),
    ("href-mailto", '<a href="{v}">a</a>', "mailto:a@example.org", "mailto:a@example.org"),
    ("href-fragment", '<a href="{v}">a</a>', "#top", "#top"),
    ("img-data", '<img src="{v}">', "data:image/gif;base64,R0lGOD==", "data:image/gif;base64,R0lGOD=="),
    ("srcset-protocol-relative", '<img srcset="{v}">', "//cdn/a.png 1x, /b.png 2x",
     "//cdn/a.png 1x, /app/b.png 2x"),
    ("style-protocol-relative", '<span style="{v}">s</span>', "background:url('//cdn/i.png')",
     "background:url('//cdn/i.png')"),
    ("style-fragment", '<span style="{v}">s</span>', "filter:url('#f')", "filter:url('#f')"),
    # Attributes that hold no URL in that element.
    ("div-src", '<div src="{v}">d</div>', "/d", "/d"),
    ("span-srcset", '<span srcset="{v}">d</span>', "/d 1x", "/d 1x"),
]


@pytest.mark.parametrize("markup, value, expected", [p[1:] for p in PLACES],
                         ids=[p[0] for p in PLACES])
def test_link_place(httpd, markup, value, expected):
    out = through(httpd, "/places/", in_body(markup.format(v=value)))
    assert out == in_body(markup.format(v=expected))


def test_style_unquoted_url_by_the_documented_rule(httpd):
    page = ('<html><body><span style="a:url(/1.png);b:url( //cdn/2.png );c:url(\'/3\')">s'
            '</span></body></html>')
    assert through(httpd, "/places-css/", page) == page.replace("(/1", "(/app/1").replace(
        "'/3", "'/app/3")


def test_style_attribute_needs_extended(httpd):
    page = "<html><body><span style=\"background:url('/i.png')\">s</span></body></html>"
    assert through(httpd, "/places-plain/", page) == page


URL = re.compile(r'(?:href|src|srcset|imagesrcset|poster|data|action|formaction|cite|'
                 r'manifest|ping|content|xlink:href|data-src|data-url)="([^"]*)"|url\(\'?([^)\']*)')


def escapes(text):
    """URLs in the output that leave /app/: root-relative or naming the back-end."""
    found = []
    for m in URL.finditer(text):
        value = m.group(1) if m.group(1) is not None else m.group(2)
        for part in re.split(r"[\s,]+", value):
            part = re.sub(r"^\d+;\s*url=", "", part, flags=re.I)
            if "app.internal" in part or (part.startswith("/") and not part.startswith("//")
                                          and not part.startswith("/app/")):
                found.append(part)
    return found


def test_a_page_of_today_leaves_no_url_behind(httpd):
    with open(os.path.join(FIXTURES, "places", "app.html")) as f:
        source = f.read()
    assert len(escapes(source)) > 30     # the page does put its URLs in those places
    r = httpd.get("/places-added/in/places/app.html")
    assert r.status == 200
    assert escapes(r.text) == []
    for kept in ('href="mailto:admin@example.org"', 'href="#top"',
                 'href="//cdn.example.org/lib.js"', 'content="600; url=/app/wiki"'):
        assert kept in r.text


# ---- the administrator's places ------------------------------------------------------------

ADDED_PAGE = ('<html><body><div data-src="/1" data-url="/2" onload="go(\'/3\')" '
              'onchange="go(\'/4\')">d</div><span data-url="/5" onchange="go(\'/6\')">s</span>'
              '<img data-full="/7" src="/8"></body></html>')


@pytest.mark.parametrize("location, values", [
    # The enclosing section's additions alone.
    ("/places-added/", ["/app/1", "/2", "'/app/3'", "'/4'", "/5", "'/6'", "/7", "/app/8"]),
    # The enclosed section's and the enclosing section's; names in any letter case.
    ("/places-added/in/", ["/app/1", "/app/2", "'/app/3'", "'/app/4'", "/5", "'/app/6'",
                           "/app/7", "/app/8"]),
    # "all": every attribute whose name starts with "on".
    ("/places-all/", ["/1", "/2", "'/app/3'", "'/app/4'", "/5", "'/app/6'", "/7", "/app/8"]),
])
def test_added_places_merge_across_nested_sections(httpd, location, values):
    v = values
    expected = (f'<html><body><div data-src="{v[0]}" data-url="{v[1]}" onload="go({v[2]})" '
                f'onchange="go({v[3]})">d</div><span data-url="{v[4]}" '
                f'onchange="go({v[5]})">s</span><img data-full="{v[6]}" src="{v[7]}">'
                f'</body></html>')
    assert through(httpd, location, ADDED_PAGE) == expected


@pytest.mark.parametrize("line, message", [
    ("VelmarkLinks div", "VelmarkLinks requires at least two arguments"),
    ("VelmarkLinks", "VelmarkLinks requires at least two arguments"),
    ('VelmarkLinks div "data url"', 'VelmarkLinks: "data url" is no attribute name'),
    ("VelmarkLinks div data=url", 'VelmarkLinks: "data=url" is no attribute name'),
    ("VelmarkLinks 1div data-url", 'VelmarkLinks: "1div" is no element name'),
    ("VelmarkLinks d<iv data-url", 'VelmarkLinks: "d<iv" is no element name'),
    ("VelmarkEvents", "VelmarkEvents requires at least one argument"),
    ("VelmarkEvents on'click", "VelmarkEvents: \"on'click\" is no attribute name"),
    ("VelmarkEvents all onfoo", 'VelmarkEvents: "all" stands alone, but this section also '
                                'names "onfoo"'),
    ("VelmarkEvents onfoo ALL", 'VelmarkEvents: "all" stands alone, but this section also '
                                'names "onfoo"'),
])
def test_configtest_refuses_malformed_place_line(httpd, line, message):
    ok, out = httpd.configtest(minimal_config(httpd, [line]))
    assert not ok
    conf = os.path.join(httpd.dir, "configtest.conf")
    assert f"Syntax error on line {DIRECTIVE_LINE} of {conf}:" in out
    assert message in out


@pytest.mark.parametrize("lines", [
    ["VelmarkLinks * data-src data-href"],
    ["VelmarkLinks div data-url", "VelmarkLinks div data-url"],
    ["VelmarkLinks svg:a xlink:href @click"],
    ["VelmarkEvents all", "VelmarkEvents all"],
    ["VelmarkEvents onload onchange x-on:click"],
    ["VelmarkDoctype auto"],
    ["VelmarkDoctype AUTO x"],
])
def test_configtest_accepts_place_lines(httpd, lines):
    ok, out = httpd.configtest(minimal_config(httpd, lines))
    assert ok, out


# ---- VelmarkDoctype auto ------------------------------------------------------------------

HTML401 = ('<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN" '
           '"http://www.w3.org/TR/html4/strict.dtd">')
XHTML = ('<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" '
         '"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd">')


# (id, the page's declaration as written, the declaration written, the comment ahead kept)
DOCTYPES = [
    ("none", "", ""),
    ("html5", "<!DOCTYPE html>", "<!DOCTYPE html>\n"),
    ("html5-lower", "<!doctype html>", "<!DOCTYPE html>\n"),
    # The name as a browser reads it, in lower case.
    ("html401-public-system", HTML401, HTML401.replace("HTML", "html", 1) + "\n"),
    ("html401-public-only", '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN">',
     '<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN">\n'),
    ("xhtml", XHTML, XHTML + "\n"),
    ("system-only", '<!DOCTYPE html SYSTEM "about:legacy-compat">',
     '<!DOCTYPE html SYSTEM "about:legacy-compat">\n'),
    ("single-quoted-system-id", "<!DOCTYPE html SYSTEM 'a\"b'>",
     "<!DOCTYPE html SYSTEM 'a\"b'>\n"),
]

DT_BODY = "<html><head><title>t</title></head><body><p>x<br>y</p></body></html>"


@pytest.mark.parametrize("declared, written", [d[1:] for d in DOCTYPES],
                         ids=[d[0] for d in DOCTYPES])
def test_doctype_auto_writes_the_pages_own(httpd, declared, written):
    assert through(httpd, "/places-dt/", declared + "\n" + DT_BODY) == written + DT_BODY
    # An enclosed section without VelmarkDoctype inherits auto.
    assert (through(httpd, "/places-dt/inherits/", declared + "<!-- c -->" + DT_BODY)
            == written + DT_BODY)


@pytest.mark.parametrize("page, out", [
    # A second declaration, or one inside the document or after its end, is not the page's.
    ("<!DOCTYPE html><!DOCTYPE other><html><body><p>x</p><!DOCTYPE inner></body></html>",
     "<!DOCTYPE html>\n<html><body><p>x</p></body></html>"),
    ("<!DOCTYPE html><html><body><p>x</p></body></html><!DOCTYPE after><p>y</p>",
     # (what follows the end is read into the body, as a browser reads it)
     "<!DOCTYPE html>\n<html><body><p>x</p><p>y</p></body></html>"),
    # A comment ahead of it stays ahead, as browsers read it.
    ("<!-- c --><!DOCTYPE html><html><body><p>x</p></body></html>",
     "<!-- c --><!DOCTYPE html>\n<html><body><p>x</p></body></html>"),
], ids=["second-and-inside", "after-the-end", "comment-ahead"])
def test_doctype_auto_writes_the_first_declaration_only(httpd, page, out):
    assert through(httpd, "/places-dt/", page) == out


def test_doctype_fixed_in_an_enclosed_section_replaces_auto(httpd):
    out = through(httpd, "/places-dt/fixed/", "<!DOCTYPE html>" + DT_BODY)
    assert out == (XHTML + "\n" + DT_BODY.replace("<br>", "<br />"))
