"""Relative URLs that climb out of the published prefix, through the real httpd: a
Trac-shaped application at the root of its own back-end (a real httpd virtual host),
published under /trac/ with docs/publishing.md's recommended block, word for word, by both
engines. Trac's pages reach their own files with "../../chrome/..." from /wiki/TracRss: on
the back-end that is /chrome/..., behind the proxy it would be the front-end's /chrome/."""

import os
import re

import pytest

from backends import free_port
from test_crawl import RECOMMENDED, Crawl, publish

TRAC_PORT = free_port()
TRAC = f"http://127.0.0.1:{TRAC_PORT}"
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d4944415478da63f8ffff3f0005fe02fea7d6a4c60000"
                    "000049454e44ae426082")

# Trac's TracRss page as its templates write it: root-relative links to its own paths, an
# origin link, wiki links relative to the page, and the feed icon reached by climbing.
TRAC_RSS = """<!DOCTYPE html>
<html><head>
<title>TracRss - Trac</title>
<link rel="search" href="/search">
<link rel="stylesheet" href="/chrome/common/css/trac.css" type="text/css">
<link rel="icon" href="../chrome/common/trac.ico" type="image/x-icon">
</head><body>
<p>@FILLER@</p>
<div id="mainnav"><ul><li><a href="/wiki">Wiki</a></li>
<li><a href="@TRAC@/timeline">Timeline</a></li></ul></div>
<div class="wikipage">
<h1>Using RSS with Trac</h1>
<p>Look for the <span class="icon" style="background:url(../../chrome/common/feed.png) no-repeat">RSS</span>
icon, or the one in quotes: <span style='background-image: url("../../chrome/common/feed.png")'>x</span>.</p>
<p>See <a class="wiki" href="TracGuide">TracGuide</a>, <a href="../wiki/TracTimeline">the timeline's page</a>
and <a href="./TracGuide#Syndication">its section</a>.</p>
<img alt="feed" src="../../chrome/common/feed.png"
     srcset="../../chrome/common/feed.png 1x, ../../../chrome/common/feed.png 2x">
<a class="ext-link" href="https://www.rssboard.org/">RSS Board</a>
</div></body></html>
"""
OTHER_PAGE = """<html><head><title>{name}</title>
<link rel="stylesheet" href="../chrome/common/css/trac.css"></head>
<body><a href="{rss}">TracRss</a> <img src="../../chrome/common/feed.png"></body></html>"""

BACK_FILES = {
    "index.html": b'<html><body><a href="wiki/TracRss">TracRss</a></body></html>',
    # Past the META window (8 KiB), where the html5 engine reads only the tags that hold a
    # rule's text.
    "wiki/TracRss": TRAC_RSS.replace("@TRAC@", TRAC).replace("@FILLER@", "Feeds. " * 1400)
                            .encode(),
    "wiki/TracGuide": OTHER_PAGE.format(name="TracGuide", rss="TracRss").encode(),
    "wiki/TracTimeline": OTHER_PAGE.format(name="TracTimeline", rss="TracRss").encode(),
    "wiki/index.html": OTHER_PAGE.format(name="Wiki", rss="TracRss").encode(),
    "timeline": OTHER_PAGE.format(name="Timeline", rss="wiki/TracRss").encode(),
    "search": OTHER_PAGE.format(name="Search", rss="wiki/TracRss").encode(),
    "chrome/common/feed.png": PNG,
    "chrome/common/trac.ico": PNG,
    "chrome/common/css/trac.css": b"body { color: black }\n",
}

EXTRA_CONFIG = f"""
Listen 127.0.0.1:{TRAC_PORT}
<VirtualHost 127.0.0.1:{TRAC_PORT}>
    AliasMatch "^/(.*)$" "@GEN@/trac-app/$1"
    <Directory "@GEN@/trac-app">
        Require all granted
        Options None
        DirectoryIndex index.html
    </Directory>
    <LocationMatch "^/(wiki/Trac|timeline|search|base/)">
        ForceType text/html
    </LocationMatch>
</VirtualHost>
"""


def engine(block, name):
    """The block with its engine set (the last VelmarkEngine line of a section holds)."""
    return block.replace("</Location>", f"    VelmarkEngine {name}\n</Location>")


FRONT_CONFIG = "\n".join([
    engine(publish(RECOMMENDED, TRAC, "/trac/"), "libxml2"),
    engine(publish(RECOMMENDED, TRAC, "/trac5/"), "html5"),
    # Another application's path shares the back-end's first segment: only the section's
    # own prefix is inside.
    publish(RECOMMENDED, TRAC, "/trac-bare/").replace("SetOutputFilter INFLATE;velmark;DEFLATE",
                                                      ""),
])

PUBLISHED = {"libxml2": "/trac/", "html5": "/trac5/"}

# The audit: the wiki alone published, so that the rest of the back-end's origin is not.
AUDITED = {"libxml2": "/audit/", "html5": "/audit5/"}
FRONT_CONFIG += "".join(f"""
<Location "{path}">
    ProxyPass "{TRAC}/wiki/"
    SetOutputFilter velmark
    VelmarkURLMap "{TRAC}/wiki/" "{path}"
    VelmarkExtended On
    VelmarkAudit On
    VelmarkEngine {name}
</Location>""" for name, path in AUDITED.items())
AUDIT_PAGE = f"""<html><head><link rel="stylesheet" href="/chrome/y.css"></head><body>
<a href="{TRAC}/wiki/TracGuide">mapped</a> <a href="{TRAC}/chrome/z.png">origin</a>
<img src="//127.0.0.1:{TRAC_PORT}/q.png"> <a href="TracGuide">inside</a>
<a href="../chrome/x.png">climbs</a> <a href="@PATH@ok">inside</a>
<a href="../wiki/TracGuide">inside</a> <a href="https://www.rssboard.org/">elsewhere</a>
<p style="background:url('../chrome/s.png')">s</p></body></html>"""


@pytest.fixture(scope="module")
def trac(httpd):
    for name, data in BACK_FILES.items():
        httpd.gen_file("trac-app/" + name, data)
    yield


def test_without_the_filter_the_page_climbs_out(httpd, trac):
    # The control: behind the proxy alone, the feed icon leaves /trac-bare/.
    crawl = Crawl(httpd, "/trac-bare/wiki/TracRss", TRAC_PORT).run(max_pages=1)
    climbing = {value for _, _, value, _ in crawl.escapes if value.startswith("..")}
    assert "../../chrome/common/feed.png" in climbing, crawl.report()


@pytest.mark.parametrize("engine", PUBLISHED)
def test_trac_page_shows_no_escape(httpd, trac, engine):
    path = PUBLISHED[engine]
    crawl = Crawl(httpd, path, TRAC_PORT).run(max_pages=20)
    crawl.fetch_resources()
    print(crawl.report())
    assert crawl.pages >= 4, crawl.report()
    assert crawl.escapes == [], crawl.report() + "".join(
        f"\n  {page}: {where} {value!r} ({why})" for page, where, value, why in crawl.escapes)
    assert crawl.broken == [], crawl.broken
    assert f"http://{crawl.front}{path}chrome/common/feed.png" in crawl.seen_urls


@pytest.mark.parametrize("engine", PUBLISHED)
def test_climbing_urls_are_mapped_and_the_rest_keep_their_bytes(httpd, trac, engine):
    path = PUBLISHED[engine]
    r = httpd.get(path + "wiki/TracRss")
    assert r.status == 200
    page = r.text.replace("&quot;", '"')
    feed = f"{path}chrome/common/feed.png"
    assert f"url({feed}) no-repeat" in page
    assert f'url("{feed}")' in page
    assert f'src="{feed}"' in page
    assert f"{feed} 1x, {feed} 2x" in page
    # Relative links that stay inside the published path are not touched, also where they
    # climb to its top.
    kept = ['href="TracGuide"', 'href="../wiki/TracTimeline"', 'href="./TracGuide#Syndication"',
            'href="../chrome/common/trac.ico"']
    for value in kept:
        assert value in page
    for value in kept:
        page = page.replace(value, "")
    assert "../" not in page


# (id, back-end page, its <base href> or None, link, what the link becomes): the base is
# the back-end's, rewritten by the rules like any link; "=" keeps the link's bytes.
BASES = [
    ("no-base-inside", "base/a/b/page", None, "../x.png", "="),
    ("no-base-to-root", "base/a/b/page", None, "../../../../x.png?v=1#top", "/x.png?v=1#top"),
    ("past-the-root", "base/a/page", None, "../../../../../x.png", "/x.png"),
    ("percent-dots", "base/a/page", None, "%2e%2E/.%2e/%2E./x.png", "/x.png"),
    ("backslashes", "base/a/page", None, "..\\..\\..\\x.png", "/x.png"),
    ("dots-mid-path", "base/a/page", None, "b/../../../../x.png", "/x.png"),
    ("not-dot-segments", "base/a/page", None, "..x/...y/../z.png", "="),
    ("base-absolute", "base/p", f"{TRAC}/base/deep/er/", "../../../../x.png", "/x.png"),
    ("base-root-relative", "base/p", "/base/deep/", "../../../x.png", "/x.png"),
    ("base-keeps-inside", "base/deep/er/p", "/base/", "../x.png", "="),
    ("base-other-site", "base/p", "https://cdn.example.org/a/b/", "../../x.png", "="),
]


@pytest.mark.parametrize("engine", PUBLISHED)
def test_relative_urls_resolve_against_the_base(httpd, trac, engine):
    path = PUBLISHED[engine]
    for case, page, base, link, want in BASES:
        head = f'<base href="{base}">' if base else ""
        body = (f'<html><head>{head}<title>t</title></head>'
                f'<body><a id="l" href="{link}">l</a></body></html>').encode()
        httpd.gen_file(f"trac-app/{page}", body)
        r = httpd.get(path + page)
        assert r.status == 200, case
        got = re.search(r'id="l" href="([^"]*)"', r.text).group(1)
        want = link if want == "=" else path + want[1:]
        assert got == want, (case, r.text)


@pytest.mark.parametrize("engine", AUDITED)
def test_audit_names_the_links_that_still_leave(httpd, trac, log, engine):
    path = AUDITED[engine]
    for name in ("TracAudit", "TracAudit2"):
        httpd.gen_file(f"trac-app/wiki/{name}-{engine}", AUDIT_PAGE.replace("@PATH@", path).encode())
    origin = f"127.0.0.1:{TRAC_PORT}"
    want = (f'{path}TracAudit-{engine} still leave the published path {path}: '
            f'"/chrome/y.css" (outside the prefix), "http://{origin}/chrome/z.png" '
            f'(a rule\'s origin), "//{origin}/q.png" (a rule\'s origin), "../chrome/x.png" '
            f'(climbs above the prefix), "../chrome/s.png" (climbs above the prefix)')
    # The same page again within the minute: no second line; another page has its own.
    for name in ("TracAudit", "TracAudit", "TracAudit2"):
        r = httpd.get(f"{path}{name}-{engine}")
        assert r.status == 200
        assert f'href="{path}TracGuide"' in r.text
    audits = [text for level, text in log.messages() if text.startswith("Audit:")]
    assert audits == [f"Audit: 5 links on GET {want}",
                      f"Audit: 5 links on GET {want.replace('TracAudit', 'TracAudit2', 1)}"]
    assert all(level == "warn" for level, text in log.messages() if text.startswith("Audit:"))
