"""The configuration docs/publishing.md recommends, word for word, on real applications:
Mercurial's hgweb (`hg serve` on a throwaway repository) published under /hg/ (and under
/hg-libxml2/ with the other engine), hgweb served
below its origin's root (/demo/) published under /hg-sub/ with the block for that case, and
the demo site under /demo-app/. Every page reachable is crawled, every URL a browser would
fetch or follow is resolved against its page, and none may leave the published path."""

import html.parser
import os
import re
import shutil
import subprocess
import tempfile
import time
import urllib.parse
import socket

import pytest

from backends import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOC = os.path.join(ROOT, "docs", "publishing.md")
DOC_ORIGIN = "http://app.internal:8080/"
MAX_PAGES = 300
QUERIES_PER_PATH = 2
CRAWL_SECONDS = 120

HG_PORT = free_port()
HG_SUB_PORT = free_port()
DEMO_PORT = free_port()


def doc_blocks():
    """The apache blocks of publishing.md that a comment naming this file introduces."""
    with open(DOC) as f:
        text = f.read()
    found = re.findall(r"<!--[^>]*test_crawl\.py[^>]*-->\s*```apache\n(.*?)```", text, re.S)
    assert len(found) == 2, "publishing.md: the two tested blocks are not where expected"
    return found


def publish(block, origin, path):
    """The block with the application's origin and the published path put in."""
    assert DOC_ORIGIN in block and '<Location "/app/">' in block
    return block.replace(DOC_ORIGIN, origin + "/").replace("app/", path.strip("/") + "/")


RECOMMENDED, BELOW_ROOT = doc_blocks()


def with_libxml2(block):
    """The block with the other engine: its rules must serve both."""
    assert "VelmarkEngine   html5\n" in block
    return block.replace("VelmarkEngine   html5\n", "VelmarkEngine   libxml2\n")


FRONT_CONFIG = "\n".join([
    publish(RECOMMENDED, f"http://127.0.0.1:{HG_PORT}", "/hg/"),
    publish(with_libxml2(RECOMMENDED), f"http://127.0.0.1:{HG_PORT}", "/hg-libxml2/"),
    publish(BELOW_ROOT, f"http://127.0.0.1:{HG_SUB_PORT}", "/hg-sub/"),
    publish(RECOMMENDED, f"http://127.0.0.1:{DEMO_PORT}", "/demo-app/"),
    # The control: hgweb behind the proxy alone, without velmark.
    f'''<Location "/hg-bare/">
    ProxyPass "http://127.0.0.1:{HG_PORT}/"
    ProxyPassReverse "http://127.0.0.1:{HG_PORT}/"
</Location>''',
])

# The demo site as scripts/demo.sh serves it, one page always gzipped, at its own origin.
EXTRA_CONFIG = f"""
Listen 127.0.0.1:{DEMO_PORT}
<VirtualHost 127.0.0.1:{DEMO_PORT}>
    AliasMatch "^/(.*)$" "@GEN@/crawl-demo/$1"
    <Directory "@GEN@/crawl-demo">
        Require all granted
        Options None
    </Directory>
    SetEnvIf Request_URI "^/news\\.html$" force-gzip
    <Location "/news.html">
        SetOutputFilter DEFLATE
    </Location>
</VirtualHost>
"""


# ---- the applications -------------------------------------------------------------------

def hg(repo, *args, env):
    subprocess.run(["hg", "--cwd", repo, *args], check=True, env=env, capture_output=True)


def make_repository(top, env):
    repo = os.path.join(top, "repo")
    os.makedirs(repo)
    hg(repo, "init", env=env)
    files = {
        "README.txt": "A small repository for the crawl.\n",
        "src/main.py": "print('hello <world> & \"friends\"')\n",
        "docs/notes and spaces.txt": "one\ntwo\n",
        "img/dot.png": None,
    }
    for name, text in files.items():
        path = os.path.join(repo, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode() if text else b"\x89PNG\r\n\x1a\n" + bytes(range(64)))
    hg(repo, "add", env=env)
    hg(repo, "commit", "-m", "first: the files", env=env)
    with open(os.path.join(repo, "src/main.py"), "a") as f:
        f.write("print('more')\n")
    hg(repo, "commit", "-m", "second: more output", env=env)
    hg(repo, "tag", "v1.0", env=env)
    hg(repo, "bookmark", "feature", env=env)
    hg(repo, "branch", "stable", env=env)
    with open(os.path.join(repo, "README.txt"), "a") as f:
        f.write("On the stable branch.\n")
    hg(repo, "commit", "-m", "third: a branch", env=env)
    return repo


def wait_listening(port, proc, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("hg serve exited: " + proc.stderr.read().decode())
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"hg serve did not listen on {port}")


@pytest.fixture(scope="module")
def applications(httpd):
    if not shutil.which("hg"):
        pytest.fail("Mercurial is missing: run scripts/setup.sh (scripts/packages.d/crawl.txt)")
    top = tempfile.mkdtemp(prefix="velmark-crawl-")
    hgrc = os.path.join(top, "hgrc")
    with open(hgrc, "w") as f:
        f.write("[ui]\nusername = Crawl Test <crawl@example.invalid>\n")
    env = dict(os.environ, HGRCPATH=hgrc)
    repo = make_repository(top, env)
    procs = []
    try:
        for port, prefix in ((HG_PORT, None), (HG_SUB_PORT, "demo")):
            cmd = ["hg", "serve", "-R", repo, "-a", "127.0.0.1", "-p", str(port),
                   "--config", "web.allow-archive="]
            if prefix:
                cmd += ["--prefix", prefix]
            procs.append(subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE))
            wait_listening(port, procs[-1])
        site = os.path.join(ROOT, "demo", "site")
        for base, _, names in os.walk(site):
            for name in names:
                with open(os.path.join(base, name), "rb") as f:
                    data = f.read()
                rel = os.path.relpath(os.path.join(base, name), site)
                httpd.gen_file("crawl-demo/" + rel,
                               data.replace(b"@BACKHOST@", f"127.0.0.1:{DEMO_PORT}".encode()))
        yield
    finally:
        for proc in procs:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(top, ignore_errors=True)


# ---- what a browser fetches or follows ------------------------------------------------------

URL_ATTRIBUTES = {"href", "src", "action", "formaction", "poster", "data", "background",
                  "cite", "longdesc", "usemap", "codebase", "classid", "profile"}
NAVIGATE = {("a", "href"), ("area", "href"), ("iframe", "src"), ("frame", "src")}
STYLE_URL = re.compile(r"""url\(\s*(['"]?)([^'")]+)\1\s*\)""")
# A string in script text that names a path or an http URL: what scripts fetch or load.
SCRIPT_URL = re.compile(r"""(['"])((?:https?:)?/[^'"\s<>]*)\1""")


def srcset_urls(value):
    return [c.strip().split()[0] for c in value.split(",") if c.strip()]


def refresh_url(content):
    m = re.match(r"""\s*[\d.]+\s*[;,]?\s*(?:url\s*=\s*)?(['"]?)([^'"]*)\1""", content, re.I)
    return m.group(2).strip() if m and m.group(2).strip() else None


def header_urls(response):
    urls = []
    for name, value in response.headers:
        lname = name.lower()
        if lname == "link":
            urls += [("header Link", u) for u in re.findall(r"<([^>]*)>", value)]
        elif lname == "refresh" and refresh_url(value):
            urls.append(("header Refresh", refresh_url(value)))
        elif lname == "content-location":
            urls.append(("header Content-Location", value.strip()))
    return urls


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.found = []       # (where, url, navigates)
        self.base = None
        self.in_text = None   # "script" or "style" while inside one

    def handle_starttag(self, tag, attrs):
        attrs = dict((k, v) for k, v in attrs if v is not None)
        if tag == "base" and "href" in attrs and self.base is None:
            self.base = attrs["href"]
        for name, value in attrs.items():
            if name in URL_ATTRIBUTES:
                self.found.append((f"{tag} {name}", value.strip(), (tag, name) in NAVIGATE))
            elif name in ("srcset", "imagesrcset"):
                self.found += [(f"{tag} {name}", u, False) for u in srcset_urls(value)]
            elif name == "style":
                self.found += [(f"{tag} style", m.group(2), False)
                               for m in STYLE_URL.finditer(value)]
            elif name.startswith("on"):
                self.found += [(f"{tag} {name}", m.group(2), False)
                               for m in SCRIPT_URL.finditer(value)]
        if tag == "meta" and attrs.get("http-equiv", "").lower() == "refresh":
            url = refresh_url(attrs.get("content", ""))
            if url:
                self.found.append(("meta refresh", url, True))
        if tag in ("script", "style"):
            self.in_text = tag

    def handle_endtag(self, tag):
        if tag == self.in_text:
            self.in_text = None

    def handle_data(self, data):
        if self.in_text == "style":
            self.found += [("style element", m.group(2), False) for m in STYLE_URL.finditer(data)]
        elif self.in_text == "script":
            self.found += [("script text", m.group(2), False) for m in SCRIPT_URL.finditer(data)]

    def handle_comment(self, data):
        pass


class Crawl:
    def __init__(self, httpd, path, back_port):
        self.httpd = httpd
        self.path = path
        self.front = f"127.0.0.1:{httpd.front_port}"
        self.back = f"127.0.0.1:{back_port}"
        self.pages = 0
        self.links = 0
        self.escapes = []     # (page, where, value, resolved)
        self.external = set()
        self.broken = []
        self.seen_urls = set()

    def classify(self, page, where, value):
        """None for a URL that stays inside, else why it is an escape."""
        resolved = urllib.parse.urljoin(page, value)
        parts = urllib.parse.urlsplit(resolved)
        if self.back in value or f"localhost:{self.back.split(':')[1]}" in value:
            return resolved, "names the back-end"
        if parts.scheme not in ("http", "https"):
            return resolved, None   # data:, mailto:, javascript:
        if parts.netloc == self.front:
            if parts.path == self.path.rstrip("/") or parts.path.startswith(self.path):
                return resolved, None
            return resolved, "front-end outside the published path"
        if parts.hostname in ("127.0.0.1", "localhost", "::1"):
            return resolved, "another loopback origin"
        self.external.add(parts.netloc)
        return resolved, None

    def run(self, max_pages=MAX_PAGES):
        start = f"http://{self.front}{self.path}"
        queue, queued = [start], {start}
        queries = {}   # path -> how many of its query variants are queued
        deadline = time.time() + CRAWL_SECONDS
        while queue and self.pages < max_pages and time.time() < deadline:
            url = queue.pop(0)
            parts = urllib.parse.urlsplit(url)
            target = parts.path + (("?" + parts.query) if parts.query else "")
            r = self.httpd.get(target)
            if r.status >= 400:
                self.broken.append((url, r.status))
                continue
            found = [(w, u, False) for w, u in header_urls(r)]
            if (r.header("Content-Type") or "").startswith("text/html"):
                self.pages += 1
                parser = Links()
                parser.feed(r.text)
                parser.close()
                found += parser.found
                page = urllib.parse.urljoin(url, parser.base) if parser.base else url
            else:
                page = url
            for where, value, navigates in found:
                self.links += 1
                resolved, why = self.classify(page, where, value)
                if why:
                    self.escapes.append((url, where, value, why))
                    continue
                resolved = urllib.parse.urldefrag(resolved)[0]
                if urllib.parse.urlsplit(resolved).netloc != self.front:
                    continue
                if where in ("script text",) or "%" in resolved:
                    continue   # a template a script fills in, not a URL of its own
                if navigates:
                    # Listings repeat under many ?revcount= variants: a few of each are
                    # enough to see their links.
                    split = urllib.parse.urlsplit(resolved)
                    if resolved not in queued and (
                            not split.query or queries.get(split.path, 0) < QUERIES_PER_PATH):
                        if split.query:
                            queries[split.path] = queries.get(split.path, 0) + 1
                        queued.add(resolved)
                        queue.append(resolved)
                elif not where.endswith("action"):
                    self.seen_urls.add(resolved)   # loaded by the page: fetched once below
        return self

    def fetch_resources(self):
        """Each stylesheet, script and image the pages load, once."""
        for url in sorted(self.seen_urls)[:MAX_PAGES]:
            parts = urllib.parse.urlsplit(url)
            r = self.httpd.get(parts.path + (("?" + parts.query) if parts.query else ""))
            if r.status >= 400:
                self.broken.append((url, r.status))

    def report(self):
        return (f"{self.path}: {self.pages} pages, {self.links} URLs, "
                f"{len(self.escapes)} escapes, {len(self.broken)} broken, "
                f"external: {sorted(self.external)}")


# (published path, back-end port, the other sites the application links on purpose)
APPLICATIONS = {
    "hgweb": ("/hg/", HG_PORT, {"mercurial-scm.org", "www.mercurial-scm.org"}),
    "hgweb-libxml2": ("/hg-libxml2/", HG_PORT, {"mercurial-scm.org", "www.mercurial-scm.org"}),
    "hgweb-below-root": ("/hg-sub/", HG_SUB_PORT, {"mercurial-scm.org",
                                                   "www.mercurial-scm.org"}),
    "demo": ("/demo-app/", DEMO_PORT, set()),
}


def test_crawl_finds_the_escapes_without_velmark(httpd, applications):
    # The same application behind the proxy alone: its root-relative links leave /hg-bare/
    # (so the crawl has nowhere to go beyond the first page).
    crawl = Crawl(httpd, "/hg-bare/", HG_PORT).run()
    print(crawl.report())
    assert crawl.pages == 1
    assert len(crawl.escapes) >= 20
    assert {why for *_, why in crawl.escapes} == {"front-end outside the published path"}


@pytest.mark.parametrize("app", APPLICATIONS)
def test_crawl_stays_inside_the_published_path(httpd, applications, app):
    path, port, external = APPLICATIONS[app]
    crawl = Crawl(httpd, path, port).run()
    crawl.fetch_resources()
    print(crawl.report())
    assert crawl.pages >= (40 if app.startswith("hgweb") else 8), crawl.report()
    assert crawl.escapes == [], crawl.report() + "".join(
        f"\n  {page}: {where} {value!r} ({why})" for page, where, value, why in crawl.escapes[:40])
    assert crawl.external <= external, crawl.report()
    assert crawl.broken == [], crawl.report() + f"\n  {crawl.broken[:20]}"


# ---- what the rules leave alone -------------------------------------------------------

# (markup, what the output holds): values the recommended rules must not touch, each
# beside a root-relative link that they must map.
LEFT_ALONE = [
    ('<a href="//cdn.example.com/x">p</a>', 'href="//cdn.example.com/x"'),
    ('<img src="data:image/png;base64,iVBORw0KGgo=">', 'src="data:image/png;base64,iVBORw0KGgo="'),
    ('<a href="mailto:someone@example.org">m</a>', 'href="mailto:someone@example.org"'),
    ('<a href="#fragment">f</a>', 'href="#fragment"'),
    ('<a href="https://other.example/y">o</a>', 'href="https://other.example/y"'),
    ('<a href="relative/page.html">r</a>', 'href="relative/page.html"'),
    ("<script>var cdn = '//cdn.example.com/lib.js';</script>", "'//cdn.example.com/lib.js'"),
    ('<script>var u = "data:text/plain,x";</script>', '"data:text/plain,x"'),
    ("<p onclick=\"load('//cdn.example.com/a')\">c</p>", "load('//cdn.example.com/a')"),
]


@pytest.mark.parametrize("markup, kept", LEFT_ALONE)
def test_recommended_rules_leave_these_alone(httpd, applications, markup, kept):
    page = (f'<html><head><title>t</title></head><body><a href="/mapped">m</a>{markup}'
            f'</body></html>').encode()
    name = f"left-alone-{[m for m, _ in LEFT_ALONE].index(markup)}.html"
    httpd.gen_file("crawl-demo/" + name, page)
    r = httpd.get("/demo-app/" + name)
    assert r.status == 200
    assert 'href="/demo-app/mapped"' in r.text
    assert kept in r.text.replace("&#39;", "'").replace("&quot;", '"'), r.text
