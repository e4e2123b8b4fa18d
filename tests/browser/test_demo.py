"""The demo through the proxy in a real browser: every link followed, every onclick element
clicked, the form sent; every request the browser makes stays inside /app/ on the proxy."""

import os
import urllib.parse

import pytest

LATIN1_TEXT = "Ouverte été comme hiver : cafés, crêpes et récits à la française."

PAGE_FACTS = """
return {
  links: Array.from(document.querySelectorAll('a[href]'), a => a.href),
  resources: Array.from(document.querySelectorAll('[src], link[href]'),
                        e => e.src || e.href),
  clickable: document.querySelectorAll('[onclick]').length,
  ready: document.readyState,
};
"""


def inside_app(demo, url):
    u = urllib.parse.urlsplit(url)
    return (u.scheme, u.hostname, u.port) == ("http", "127.0.0.1", demo.front_port) and \
        u.path.startswith("/app/")


def page_key(url):
    return urllib.parse.urldefrag(url)[0]


def load(browser, url):
    browser.get(url)
    browser.wait_for(lambda: browser.js("return document.readyState") == "complete")


@pytest.fixture(scope="module")
def crawl(demo, browser):
    """Visits every page reachable from the home page by links and onclick handlers; gives
    what was seen on each page and every DevTools network event of the run."""
    browser.performance_log()                      # start from an empty log
    start = demo.url
    queue, seen, facts, clicks = [start], {start}, {}, []
    while queue:
        url = queue.pop(0)
        load(browser, url)
        info = browser.js(PAGE_FACTS)
        facts[url] = info
        targets = list(info["links"])
        for i in range(info["clickable"]):
            load(browser, url)
            before = browser.url
            browser.js("document.querySelectorAll('[onclick]')[arguments[0]].click()", i)
            after = browser.wait_for(lambda: browser.url != before and browser.url, timeout=5)
            clicks.append((url, i, after))
            if after:
                targets.append(after)
        for t in targets:
            t = page_key(t)
            if t not in seen and inside_app(demo, t):
                seen.add(t)
                queue.append(t)
    return {"facts": facts, "clicks": clicks, "events": browser.performance_log()}


def test_every_link_and_resource_points_into_the_proxy(demo, crawl):
    pages = {urllib.parse.urlsplit(u).path for u in crawl["facts"]}
    # Every page of the site was reached, through links and handlers alike.
    assert {"/app/", "/app/index.html", "/app/about.html", "/app/catalogue.html",
            "/app/book.html", "/app/contact.html", "/app/latin1.html", "/app/news.html",
            "/app/moved.html"} <= pages
    for url, info in crawl["facts"].items():
        outside = [l for l in info["links"] + info["resources"] if not inside_app(demo, l)]
        assert not outside, f"{url} refers outside /app/: {outside}"


def test_every_onclick_element_navigates_inside_the_proxy(demo, crawl):
    home_clicks = [c for c in crawl["clicks"] if c[0] == demo.url]
    assert len(home_clicks) == 3
    for page, index, target in crawl["clicks"]:
        assert target, f"clicking onclick element {index} of {page} went nowhere"
        assert inside_app(demo, target), (page, index, target)
    targets = {urllib.parse.urlsplit(c[2]).path for c in crawl["clicks"]}
    assert {"/app/catalogue.html", "/app/about.html", "/app/contact.html",
            "/app/book.html"} <= targets


def network(events):
    requests = [e["params"] for e in events if e["method"] == "Network.requestWillBeSent"]
    responses = [e["params"]["response"] for e in events
                 if e["method"] == "Network.responseReceived"]
    return requests, responses


def test_every_request_stays_inside_app_and_succeeds(demo, crawl):
    requests, responses = network(crawl["events"])
    urls = [r["request"]["url"] for r in requests
            if urllib.parse.urlsplit(r["request"]["url"]).scheme in ("http", "https")]
    assert len(urls) > 20
    assert [u for u in urls if not inside_app(demo, u)] == []
    http = [r for r in responses if urllib.parse.urlsplit(r["url"]).scheme == "http"]
    # A style sheet or script fetched again is revalidated by its Last-Modified (304).
    assert {r["url"]: r["status"] for r in http if r["status"] not in (200, 304)} == {}
    # Images, stylesheets and scripts came through the proxy as well as the pages.
    paths = {urllib.parse.urlsplit(r["url"]).path for r in http}
    assert {"/app/static/style.css", "/app/static/app.js", "/app/static/img/logo.png",
            "/app/static/img/photo.png", "/app/static/img/banner.png"} <= paths
    # What the style sheets, the SVG sprite and the script load root-relatively came through
    # the proxy too: an imported style sheet, a web font, a background image, the sprite,
    # and the application's API.
    assert {"/app/static/more.css", "/app/static/fonts/harbour.woff2",
            "/app/static/img/basket.png", "/app/static/img/icons.svg",
            "/app/api/status.json"} <= paths


def test_back_end_saw_only_proxied_requests(demo, crawl):
    with open(demo.back_log) as f:
        lines = f.read().splitlines()
    assert lines
    assert [l for l in lines if l.endswith("via=-")] == []
    with open(demo.front_log) as f:
        front = [l.split(" ") for l in f.read().splitlines()]
    assert [l for l in front if not l[1].startswith("/app/")] == []
    # 304 answers the browser's revalidation of a cached copy; the only redirect is the form's.
    form_redirect = ["POST", "/app/feedback", "303"]
    assert [l for l in front if l[2] not in ("200", "304") and l[:3] != form_redirect] == []


def test_latin1_page_renders_its_accented_characters(demo, browser, output_dir):
    load(browser, demo.url + "latin1.html")
    browser.screenshot(os.path.join(output_dir, "latin1.png"))
    assert browser.js("return document.getElementById('accents').textContent") == LATIN1_TEXT
    # The demo's html5 engine keeps the page's own bytes, in the charset it declares.
    assert browser.js("return document.characterSet") == "windows-1252"
    assert browser.js("return document.compatMode") == "CSS1Compat"


def test_refresh_header_arrives_and_is_followed(demo, browser):
    browser.performance_log()
    load(browser, demo.url + "moved.html")
    assert browser.wait_for(lambda: browser.url == demo.url + "index.html", timeout=8)
    _, responses = network(browser.performance_log())
    moved = [r for r in responses if r["url"] == demo.url + "moved.html"]
    assert len(moved) == 1
    headers = {k.lower(): v for k, v in moved[0]["headers"].items()}
    assert headers["refresh"] == "2; url=index.html"


def test_gzipped_page_is_rewritten_and_compressed_again(demo, browser):
    browser.performance_log()
    load(browser, demo.url + "news.html")
    links = browser.js(PAGE_FACTS)["links"]
    assert links and all(inside_app(demo, l) for l in links)
    _, responses = network(browser.performance_log())
    news = [r for r in responses if r["url"] == demo.url + "news.html"]
    headers = {k.lower(): v for k, v in news[0]["headers"].items()}
    assert headers.get("content-encoding") == "gzip"


def test_form_redirect_and_cookie_stay_inside_app(demo, browser):
    browser.performance_log()
    load(browser, demo.url + "contact.html")
    browser.js("document.querySelector('#feedback input[type=submit]').click()")
    assert browser.wait_for(lambda: browser.url == demo.url + "thanks.html", timeout=8)
    assert "visitor=Ada" in browser.js("return document.cookie")
    requests, _ = network(browser.performance_log())
    redirects = [r["redirectResponse"] for r in requests if "redirectResponse" in r]
    assert [r["status"] for r in redirects] == [303]
    location = {k.lower(): v for k, v in redirects[0]["headers"].items()}["location"]
    assert inside_app(demo, urllib.parse.urljoin(demo.url, location))
    # The application set its cookie for "/", the proxy handed it over for "/app/".
    cookies = {c["name"]: c for c in browser.cmd("GET", "cookie")}
    assert cookies["visitor"]["path"] == "/app/"


def test_screenshot_of_the_proxied_home_page(demo, browser, output_dir):
    load(browser, demo.url)
    path = os.path.join(output_dir, "home.png")
    browser.screenshot(path)
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 5000
    # The proxied stylesheet and images took effect.
    assert browser.js("return getComputedStyle(document.querySelector('h1')).color") == \
        "rgb(17, 51, 102)"
    assert browser.js("return Array.from(document.images).every(i => i.naturalWidth > 0)")
    assert browser.js("return document.getElementById('app-js') !== null")
