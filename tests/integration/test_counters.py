"""The counters on server-status: through a server of its own with two child processes,
responses of known bytes are sent through sections with a few rules, and
server-status?auto must give exactly what was sent: responses filtered and passed by
reason, values per rule, bytes in and out, warnings. A graceful restart starts every count
again from zero."""

import concurrent.futures
import http.server
import re
import signal
import time

import pytest

from backends import ThreadedBackend, free_port
from harness.httpd import Httpd

PORT = free_port()
ORIGIN = f"http://127.0.0.1:{PORT}"

# Two links to the back-end and a relative one that climbs above the section's path, which
# the first rule of each section maps as the back-end's own; a root-relative image (the
# second rule); a link that no rule takes.
PAGE = (f'<html><head><meta charset="utf-8"><title>t</title></head><body><p><a href="{ORIGIN}/a.html">a</a> '
        f'<a href="{ORIGIN}/b/">b</a> <a href="../up.html">u</a> <img src="/img/x.png" alt=""> '
        '<a href="https://elsewhere.example/">e</a></p></body></html>').encode()
SNIFFED = b"  <html><head><meta charset=utf-8></head><body><a href=\"" + ORIGIN.encode() + b"/s\">s</a></body></html>"
PLAIN_TEXT = b"just text, no markup\n" * 3

# path: (status, headers, body, why it passes or None when filtered, values per rule)
PAGES = {
    "/page.html": ("200 OK", [("Content-Type", "text/html")], PAGE, None, (3, 1)),
    "/style.css": ("200 OK", [("Content-Type", "text/css")], b"a { color: red }", "Type",
                   (0, 0)),
    "/packed.html": ("200 OK", [("Content-Type", "text/html"), ("Content-Encoding", "gzip")],
                     b"\x1f\x8b not really", "Encoding", (0, 0)),
    "/kept.html": ("200 OK", [("Content-Type", "text/html"),
                              ("Cache-Control", "max-age=60, no-transform")], PAGE,
                   "NoTransform", (0, 0)),
    "/slice.html": ("206 Partial Content", [("Content-Type", "text/html"),
                                            ("Content-Range", f"bytes 0-9/{len(PAGE)}")],
                    PAGE[:10], "Partial", (0, 0)),
    "/notes": ("200 OK", [], PLAIN_TEXT, "NotHTML", (0, 0)),
    "/sniffed": ("200 OK", [], SNIFFED, None, (1, 0)),
}
REASONS = ["Partial", "NoTransform", "Type", "Encoding", "NotHTML"]

# For this module's own server: not named FRONT_CONFIG and EXTRA_CONFIG, which the session's
# shared server would take in (its workers would be these few).
STATUS_FRONT = f"""
<Location "/server-status">
    SetHandler server-status
</Location>
<Location "/cnt-one/">
    ProxyPass "{ORIGIN}/"
    SetOutputFilter velmark
    VelmarkURLMap "{ORIGIN}/" "/cnt-one/"
    VelmarkURLMap "/img/" "/cnt-one/img/"
    VelmarkLogVerbose On
</Location>
<Location "/cnt-two/">
    ProxyPass "{ORIGIN}/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkURLMap "{ORIGIN}/" "/cnt-two/"
</Location>
<Location "/cnt-two/inner/">
    ProxyPass "{ORIGIN}/"
    VelmarkURLMap "/img/" "/cnt-two/inner/img/"
</Location>
"""

# Four workers a child, two children, and a back-end that answers after a pause: eight
# requests at once take both children.
STATUS_EXTRA = """
StartServers 2
ServerLimit 2
ThreadsPerChild 4
MaxRequestWorkers 8
MinSpareThreads 8
MaxSpareThreads 8
"""


class PausingBackend(ThreadedBackend):
    """Answers each path of PAGES with its status, headers and body, after a pause."""

    def __init__(self, port, pause):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                status, headers, body, _, _ = PAGES[self.path]
                time.sleep(pause)
                self.send_response_only(int(status.split()[0]), status.split(" ", 1)[1])
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.serve(port, Handler)


@pytest.fixture(scope="module")
def server():
    backend = PausingBackend(PORT, pause=0.2).start()
    httpd = Httpd(front_config=STATUS_FRONT, extra_config=STATUS_EXTRA)
    httpd.start()
    yield httpd
    httpd.cleanup()
    backend.stop()


def status(httpd):
    """server-status?auto as a dict."""
    r = httpd.get("/server-status?auto")
    assert r.status == 200
    return dict(line.split(": ", 1) for line in r.text.splitlines() if ": " in line)


def section_of(auto, name):
    found = [k[len("VelmarkSection"):] for k, v in auto.items()
             if v == name and re.fullmatch(r"VelmarkSection\d+", k)]
    assert len(found) == 1, (name, found)
    return "VelmarkSection" + found[0]


class Expected:
    """What a list of requests must add to each section's counts, and to its rules'."""

    def __init__(self):
        self.counts = {}
        self.rules = {}     # (section, rule number in it): values

    def section(self, name):
        return self.counts.setdefault(name, {
            "Filtered": 0, "Values": 0, "BytesIn": 0, "BytesOut": 0, "Warnings": 0,
            "Errors": 0, **{"Passed" + r: 0 for r in REASONS}})

    def add(self, name, path, response, rules):
        """A response through the section `name`; `rules`: the rule that rewrites the
        page's links to the back-end and the one that rewrites its image, as (section,
        number), or None where none does."""
        _, _, body, passes, values = PAGES[path]
        c = self.section(name)
        if passes:
            c["Passed" + passes] += 1
            c["Warnings"] += passes == "Encoding"
            assert response.body == body
            return
        c["Filtered"] += 1
        c["BytesIn"] += len(body)
        c["BytesOut"] += len(response.body)
        for rule, n in zip(rules, values):
            if rule:
                c["Values"] += n
                self.rules[rule] = self.rules.get(rule, 0) + n

    def check(self, auto):
        """Every count of the sections the requests went through, exactly."""
        for name, want in self.counts.items():
            key = section_of(auto, name)
            assert {k: int(auto[key + k]) for k in want} == want, name
        for (name, number), want in self.rules.items():
            assert int(auto[f"{section_of(auto, name)}Rule{number}Values"]) == want


ONE = '<Location "/cnt-one/">'
TWO = '<Location "/cnt-two/">'
INNER = '<Location "/cnt-two/inner/">'

# (section, front path, page path, the rules of the links and of the image)
REQUESTS = [(ONE, "/cnt-one" + p, p, ((ONE, 1), (ONE, 2))) for p in PAGES] + [
    (TWO, "/cnt-two/page.html", "/page.html", ((TWO, 1), None)),
    # The inner section's rule first, then the enclosing section's.
    (INNER, "/cnt-two/inner/page.html", "/page.html", ((TWO, 1), (INNER, 1))),
]


def run(httpd, requests, workers=1):
    expected = Expected()
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        responses = list(pool.map(lambda q: httpd.get(q[1]), requests))
    for (name, _, page, rules), response in zip(requests, responses):
        assert response.status == int(PAGES[page][0].split()[0])
        expected.add(name, page, response, rules)
    return expected, responses


def test_counts_are_what_was_sent_across_children(server):
    mark = server.error_log.mark()
    expected, responses = run(server, REQUESTS * 4, workers=12)
    assert b'href="/cnt-one/a.html"' in responses[0].body
    assert b'href="/cnt-one/up.html"' in responses[0].body
    assert b'src="/cnt-two/inner/img/x.png"' in responses[-1].body

    auto = status(server)
    expected.check(auto)
    # Both children filtered some of them.
    pids = {m.group(1) for line in server.error_log.since(mark)
            for m in [re.search(r"\[velmark:info\] \[pid (\d+)", line)] if m}
    assert len(pids) >= 2, pids
    for name in (ONE, TWO, INNER):
        assert int(auto[section_of(auto, name) + "Microseconds"]) > 0
    # Each section's rules, by their lines; the inner section holds only its own.
    one, inner = section_of(auto, ONE), section_of(auto, INNER)
    assert (auto[one + "Rule1"], auto[one + "Rule2"]) == (f"{ORIGIN}/ -> /cnt-one/",
                                                          "/img/ -> /cnt-one/img/")
    assert one + "Rule3" not in auto and inner + "Rule2" not in auto
    where = [auto[one + k] for k in ("Where", "Rule1Where", "Rule2Where")]
    assert all(re.fullmatch(r".*/httpd\.conf:\d+", w) for w in where)
    # The <Location> line, then its two rules, three and four lines below it.
    lines = [int(w.rsplit(":", 1)[1]) for w in where]
    assert lines[1:] == [lines[0] + 3, lines[0] + 4]


def test_html_page_shows_each_section_and_rule(server):
    server.get("/cnt-one/page.html")
    page = server.get("/server-status").text
    part = page[page.index("<h2>velmark</h2>"):]
    assert "&lt;Location &quot;/cnt-one/&quot;&gt;" in part
    assert f"<code>{ORIGIN}/ -&gt; /cnt-one/</code>" in part
    # The filtered count is the first of the section's numbers.
    auto = status(server)
    filtered = auto[section_of(auto, ONE) + "Filtered"]
    assert re.search(r"cnt-one/&quot;&gt;</h3>.*?<tr><td>" + filtered + "</td>", part,
                     re.S)


def generation(httpd):
    return int(status(httpd)["ParentServerConfigGeneration"])


def test_graceful_restart_starts_the_counts_again(server):
    run(server, REQUESTS)
    before = status(server)
    assert int(before[section_of(before, ONE) + "Filtered"]) > 0
    old = generation(server)

    server.proc.send_signal(signal.SIGUSR1)
    deadline = time.time() + 20
    while generation(server) == old:
        assert time.time() < deadline, "no graceful restart within 20 s"
        time.sleep(0.1)

    after = status(server)
    for name in (ONE, TWO, INNER):
        key = section_of(after, name)
        counts = {k: v for k, v in after.items() if k.startswith(key) and v.isdigit()}
        assert counts and set(counts.values()) == {"0"}, (name, counts)
    # And count again from there, in the new children.
    expected, _ = run(server, REQUESTS, workers=4)
    expected.check(status(server))
