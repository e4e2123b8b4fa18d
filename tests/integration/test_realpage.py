"""A small shop application on the back-end, proxied under /app/ with the rules an
administrator writes for it: every URL in the pages that come out (link attributes, event
handlers, script and style text, comments) points into /app/, and every one of them can be
followed through the proxy.

The site lives in tests/fixtures/site; its pages name the back-end's own origin as
@ORIGIN@, filled in when the session's port is known, and the back-end serves the result
under /shop/."""

import os
import re
from html.parser import HTMLParser
from urllib.parse import urldefrag

import pytest

from harness.httpd import FIXTURES

SITE = os.path.join(FIXTURES, "site")

BACK_CONFIG = 'Alias "/shop/" "@GEN@/site/"'

# The back-end's URLs come in three shapes: absolute to its own origin, root-relative, and
# protocol-relative ("//host/...", another site, left alone). The rules are tried in this
# order, which matters for script text, where every rule runs over the result of the last:
# quoted root-relative URLs are moved under /app/ before the absolute ones become
# root-relative, so that nothing is moved twice. Link attributes take the first rule that
# matches, and the quoted-URL rules do not apply to them ("h").
FRONT_CONFIG = r"""
<Location "/app/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkExtended On
    VelmarkURLMap "([\x22\x27])/(?!/)" "$1/app/" hR
    VelmarkURLMap "url\(/(?!/)" "url(/app/" hR
    VelmarkURLMap @BACK@/ /app/
    VelmarkURLMap "^/(?!/)" /app/ ecR
</Location>
"""

EXTERNAL = "//fonts.example.invalid/face.css"

URL_ATTRIBUTES = {"href", "src", "action", "background", "longdesc", "usemap", "cite",
                  "codebase", "data", "classid", "profile"}

# URLs in text: quoted, inside url(...), or standing alone after a space (as in a comment).
QUOTED = re.compile(r"""["']((?:https?:)?/[^"'\s]*)["']""")
CSS_URL = re.compile(r"""url\(\s*["']?([^)"'\s]+)""")
BARE = re.compile(r"""(?:(?<=\s)|^)((?:https?:)?/[^\s"'()<>;]+)""")


def urls_in_text(text):
    found = QUOTED.findall(text) + CSS_URL.findall(text)
    found += [u for u in BARE.findall(text) if u not in found]
    return found


class Links(HTMLParser):
    """Every URL of a page, each with where it was found."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.found = []          # (where, url)
        self._in = None

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if value is None:
                continue
            if name in URL_ATTRIBUTES:
                self.found.append((f"{tag}@{name}", value))
            elif name.startswith("on"):
                self.found += [(f"{tag}@{name}", u) for u in urls_in_text(value)]
        self._in = tag if tag in ("script", "style") else None

    def handle_endtag(self, tag):
        self._in = None

    def handle_data(self, data):
        if self._in:
            self.found += [(self._in, u) for u in urls_in_text(data)]

    def handle_comment(self, data):
        self.found += [("comment", u) for u in urls_in_text(data)]


def links_of(html):
    p = Links()
    p.feed(html)
    p.close()
    return p.found


@pytest.fixture(scope="module")
def site(httpd):
    origin = f"http://127.0.0.1:{httpd.back_port}"
    for folder, _, files in os.walk(SITE):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                data = f.read()
            if name.endswith(".html"):
                data = data.replace(b"@ORIGIN@", origin.encode())
            httpd.gen_file(os.path.join("site", os.path.relpath(path, SITE)), data)
    return origin


def test_front_page_links_all_point_into_the_proxy(httpd, site):
    # Straight from the back-end the page is full of the back-end's own addresses.
    direct = httpd.get("/direct/shop/index.html")
    assert direct.status == 200 and site.encode() in direct.body

    r = httpd.get("/app/shop/index.html")
    assert r.status == 200
    assert r.header("Content-Type") == "text/html;charset=utf-8"
    html = r.text
    assert site not in html and f"127.0.0.1:{httpd.back_port}" not in html

    assert sorted(links_of(html)) == sorted([
        ("link@href", "/app/shop/style.css"),
        ("style", "/app/shop/img/bg.png"),
        ("script@src", "/app/shop/data.js"),
        ("body@background", "/app/shop/img/bg.png"),
        ("comment", "/app/shop/old.html"),
        ("comment", "/app/shop/about.html"),
        ("img@src", "/app/shop/img/logo.png"),
        ("a@href", "/app/shop/index.html"),
        ("a@href", "/app/shop/about.html"),
        ("a@href", "/app/shop/contact.html?from=nav#map"),
        ("img@src", "/app/shop/img/banner.png"),
        ("form@action", "/app/shop/search.html"),
        ("input@src", "/app/shop/img/button.png"),
        ("a@href", EXTERNAL),
        ("button@onclick", "/app/shop/contact.html"),
        ("span@onmouseover", "/app/shop/page2.html"),
        ("script", "/app/shop/data.js"),
        ("script", "/app/shop/page2.html"),
        ("script", EXTERNAL),
    ])
    # the markup around the URLs is the back-end's
    assert "window.location='/app/shop/contact.html'; return false" in html
    assert "function preview(u) { document.title = u; }" in html


def test_every_link_of_every_page_is_followed_through_the_proxy(httpd, site):
    pages, seen, followed = ["/app/shop/index.html"], set(), {}
    while pages and len(seen) < 20:
        page = pages.pop()
        if page in seen:
            continue
        seen.add(page)
        r = httpd.get(page)
        assert r.status == 200, page
        if not r.header("Content-Type").startswith("text/html"):
            continue
        assert site not in r.text, page
        for where, url in links_of(r.text):
            if url == EXTERNAL:
                continue
            assert url.startswith("/app/"), (page, where, url)
            target, _ = urldefrag(url)
            if target not in followed:
                followed[target] = httpd.get(target).status
            if target.split("?")[0].endswith(".html"):
                pages.append(target)
    assert followed and set(followed.values()) == {200}, followed
    # the whole site was reached through its links
    assert {"/app/shop/about.html", "/app/shop/contact.html", "/app/shop/page2.html",
            "/app/shop/search.html", "/app/shop/old.html"} <= seen
    assert {"/app/shop/img/logo.png", "/app/shop/img/banner.png", "/app/shop/img/bg.png",
            "/app/shop/img/button.png", "/app/shop/style.css", "/app/shop/data.js"} <= set(followed)


def test_images_and_stylesheets_come_through_unchanged(httpd, site):
    for name in ("img/logo.png", "style.css", "data.js"):
        with open(os.path.join(SITE, name), "rb") as f:
            assert httpd.get(f"/app/shop/{name}").body == f.read()
