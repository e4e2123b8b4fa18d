"""The filter as the host drives it: which responses it takes, what it changes in the
response, streaming a large page, compressed back-end bodies and back-ends that break off."""

import gzip
import hashlib
import http.client
import socket
import threading
import time

import pytest

from backends import TruncatingBackend, asis, free_port
from harness.httpd import dechunk, split_raw_response

CUT_PORT = free_port()

FRONT_CONFIG = f"""
<Location "/frame-inflate/">
    ProxyPass "@BACK@/"
    SetOutputFilter INFLATE;velmark;DEFLATE
    VelmarkURLMap "http://backend.invalid/" "/frame-inflate/"
</Location>
<Location "/frame-cut/">
    ProxyPass "http://127.0.0.1:{CUT_PORT}/"
    SetOutputFilter velmark
</Location>
<Location "/frame-cut-direct/">
    ProxyPass "http://127.0.0.1:{CUT_PORT}/"
</Location>
Alias "/frame-local/" "@GEN@/frame/"
<Location "/frame-local/">
    Require all granted
    SetOutputFilter velmark
</Location>
Alias "/frame-local-html5/" "@GEN@/frame/"
<Location "/frame-local-html5/">
    Require all granted
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkURLMap "/x" "/y"
</Location>
"""

BACK_CONFIG = """
<Location "/frame/deflated/">
    SetOutputFilter DEFLATE
</Location>
"""

PAGE = (b"<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n"
        b"<HTML><HEAD><TITLE>Gate</TITLE></HEAD><BODY><P>x &amp; y<BR></P></BODY></HTML>\n")
PAGE_OUT = b"<html><head><title>Gate</title></head><body><p>x &amp; y<br></p></body></html>"


def test_page_goes_through_the_filter(httpd):
    r = httpd.get("/plain/frame/basic.asis")
    assert r.status == 200
    assert r.header("Content-Type") == "text/html;charset=utf-8"
    assert not r.has("Content-Length") and not r.has("ETag")
    assert r.header("Transfer-Encoding") == "chunked"
    assert r.body == b"<html><head><title>T</title></head><body><p>a &amp; b</p><br></body></html>"


@pytest.mark.parametrize("content_type, filtered", [
    ("image/png", False),
    ("text/plain; charset=utf-8", False),
    ("TEXT/HTML;charset=ISO-8859-1", True),
    ("Text/Html", True),
    ("application/xhtml+xml", True),
    ("application/XHTML+XML; charset=utf-8", True),
    (None, True),
])
def test_content_type_gate(httpd, log, content_type, filtered):
    name = "frame/gate-%s.asis" % hashlib.md5(repr(content_type).encode()).hexdigest()[:8]
    path = httpd.gen_file(name, asis(PAGE, content_type, [
        ("Content-Length", str(len(PAGE))), ("ETag", '"gate-1"')]))
    direct = httpd.get("/direct" + path)
    r = httpd.get("/plain" + path)
    assert r.status == 200
    if filtered and content_type and content_type.lower().startswith("application/xhtml+xml"):
        # XHTML is read by the html5 engine, which copies the page and keeps its type.
        assert r.body == PAGE
        assert r.header("Content-Type") == direct.header("Content-Type")
        assert not r.has("Content-Length") and not r.has("ETag")
        assert r.header("Transfer-Encoding") == "chunked"
    elif filtered:
        assert r.body == PAGE_OUT
        assert r.header("Content-Type") == "text/html;charset=utf-8"
        assert not r.has("Content-Length") and not r.has("ETag")
        assert r.header("Transfer-Encoding") == "chunked"
    else:
        assert r.body == direct.body == PAGE
        assert r.header("Content-Type") == direct.header("Content-Type")
        assert r.header("Content-Length") == str(len(PAGE))
        assert r.header("ETag") == '"gate-1"'
        assert not r.has("Transfer-Encoding")
    assert not [m for m in log.messages() if m[0] == "error"]


def raw_get(httpd, path, version):
    req = (f"GET {path} HTTP/{version}\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    return split_raw_response(httpd.raw(req.encode()))


def test_http10_client_gets_whole_body_without_chunking(httpd):
    path = httpd.gen_file("frame/http10.asis", asis(PAGE, "text/html", [
        ("Content-Length", str(len(PAGE))), ("ETag", '"v"')]))
    status, headers, body = raw_get(httpd, "/plain" + path, "1.0")
    names = {h.split(":", 1)[0].lower(): h.split(":", 1)[1].strip() for h in headers}
    assert status.split()[1] == "200"
    assert "transfer-encoding" not in names
    assert "etag" not in names
    assert names["content-type"] == "text/html;charset=utf-8"
    assert body == PAGE_OUT


def test_http11_raw_response_is_chunked_and_terminated(httpd):
    path = httpd.gen_file("frame/http11.asis", asis(PAGE, "text/html"))
    status, headers, body = raw_get(httpd, "/plain" + path, "1.1")
    assert status.split()[1] == "200"
    assert "Transfer-Encoding: chunked" in headers
    data, complete = dechunk(body)
    assert complete and data == PAGE_OUT


@pytest.mark.parametrize("name, filtered", [("local.html", True), ("local.png", False),
                                            ("local.css", False)])
def test_response_served_locally_passes_the_same_gate(httpd, name, filtered):
    # What the server serves itself passes the content-type gate as a back-end's response
    # does: a style sheet under the filter must not come out wrapped in a document.
    httpd.gen_file("frame/" + name, PAGE)
    r = httpd.get("/frame-local/" + name)
    assert r.status == 200
    if filtered:
        assert r.header("Content-Type") == "text/html;charset=utf-8"
        assert r.body == PAGE_OUT
    else:
        assert r.header("Content-Type") == {"png": "image/png", "css": "text/css"}[name[-3:]]
        assert r.body == PAGE


def chunk_sizes(body):
    """The sizes of a chunked body's chunks, up to the last-chunk marker (which must come)."""
    sizes, pos = [], 0
    while True:
        nl = body.index(b"\r\n", pos)
        size = int(body[pos:nl].split(b";")[0], 16)
        if size == 0:
            return sizes
        sizes.append(size)
        pos = nl + 2 + size + 2


@pytest.mark.parametrize("location, link", [("/frame-local/", b"/x"),
                                            ("/frame-local-html5/", b"/y")])
def test_large_page_reaches_the_client_in_socket_writes_not_in_reads(httpd, location, link):
    # Each brigade the filter passes on becomes a chunk and a write to the client: one per
    # 8 KB of the page would cost a system call and a wake-up of the client each. A file
    # served here comes in one brigade, with no FLUSH that would cut it; the html5 engine
    # writes it in pieces between the links it rewrites.
    row = b"<p class=\"r\">row &amp; <a href=\"/x\">link</a> text</p>\n"
    page = b"<html><head><title>w</title></head><body>\n" + row * 20000 + b"</body></html>"
    httpd.gen_file("frame/writes.html", page)
    status, headers, body = raw_get(httpd, location + "writes.html", "1.1")
    assert status.split()[1] == "200"
    sizes = chunk_sizes(body)
    data, complete = dechunk(body)
    assert complete and data == page.replace(b"\"/x\"", b"\"" + link + b"\"")
    assert len(sizes) <= len(page) // (32 * 1024) + 3, sizes


@pytest.mark.parametrize("page", [
    b"<!DOCTYPE html>\n<html><body>d</body></html>",
    b"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
    b" \"http://www.w3.org/TR/html4/loose.dtd\"><html><body>d</body></html>",
    b"<html><body>d</body></html>",
])
def test_page_doctype_is_never_written(httpd, page):
    name = "frame/doctype-%s.asis" % hashlib.md5(page).hexdigest()[:8]
    r = httpd.get("/plain" + httpd.gen_file(name, asis(page)))
    assert r.body == b"<html><body>d</body></html>"


def test_empty_body_writes_nothing_under_the_written_content_type(httpd):
    path = httpd.gen_file("frame/empty.asis", asis(b"", "text/html; charset=koi8-r", [
        ("Content-Length", "0"), ("ETag", '"e"')]))
    r = httpd.get("/plain" + path)
    assert (r.status, r.body) == (200, b"")
    # Labelled as a page with bytes would be, and as the HEAD for it is, which cannot know
    # that no byte will come.
    assert r.header("Content-Type") == "text/html;charset=utf-8"
    assert not r.has("ETag")
    head = httpd.get("/plain" + path, method="HEAD")
    assert head.header("Content-Type") == r.header("Content-Type")


def test_pages_on_one_kept_alive_connection(httpd):
    paths = [httpd.gen_file(f"frame/keepalive-{i}.asis",
                            asis(f"<p>page {i} &amp; more</p>".encode() * (i * 500 + 1)))
             for i in range(4)]
    conn = http.client.HTTPConnection("127.0.0.1", httpd.front_port, timeout=30)
    try:
        for i, path in enumerate(paths):
            conn.request("GET", "/plain" + path)
            r = conn.getresponse()
            body = r.read()
            assert r.status == 200
            assert r.getheader("Connection") != "close"
            assert body == (b"<html><body>" + f"<p>page {i} &amp; more</p>".encode()
                            * (i * 500 + 1) + b"</body></html>")
    finally:
        conn.close()


def test_concurrent_responses_keep_their_own_state(httpd):
    # Pages in different charsets and sizes at once: each response's decoder, parser and
    # buffer belong to it alone.
    texts = ["\u041f\u0440\u0438\u0432\u0435\u0442", "caf\u00e9 \u20ac", "\u65e5\u672c\u8a9e"]
    charsets = ["koi8-r", "windows-1252", "shift_jis"]
    cases = []
    for i in range(12):
        text, cs = texts[i % 3], charsets[i % 3]
        body = f"<p>{i} {text}</p>" * (50 * (i + 1))
        path = httpd.gen_file(f"frame/concurrent-{i}.asis", asis(
            body.encode(cs), f"text/html; charset={cs}"))
        cases.append((path, f"<html><body>{body}</body></html>"))

    failures = []

    def worker(k):
        for j in range(4):
            path, expected = cases[(k + j * 5) % len(cases)]
            r = httpd.get("/plain" + path)
            if r.status != 200 or r.body.decode("utf-8", "replace") != expected:
                failures.append(path)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert failures == []


# ---- streaming --------------------------------------------------------------------------

def status_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class MemoryWatch:
    """Samples the anonymous resident memory of the server's children in a thread of its
    own while a request is in flight, and keeps each child's peak."""

    def __init__(self, pids, interval=0.005):
        self.pids = pids
        self.interval = interval
        self.before = {pid: status_kb(pid, "RssAnon") for pid in pids}
        self.hwm_before = {pid: status_kb(pid, "VmHWM") for pid in pids}
        self.peak = dict(self.before)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stopping.is_set():
            for pid in self.pids:
                self.peak[pid] = max(self.peak[pid], status_kb(pid, "RssAnon"))
            time.sleep(self.interval)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()

    def growth_mb(self):
        return max(self.peak[p] - self.before[p] for p in self.pids) / 1024

    def hwm_growth_mb(self):
        return max(status_kb(p, "VmHWM") - self.hwm_before[p] for p in self.pids) / 1024


def test_fifty_megabyte_page_streams_with_flat_memory(httpd):
    row = b"<p class=\"r\">row &amp; <b>bold</b> text</p>\n"
    count = 50 * 1024 * 1024 // len(row) + 1
    page = b"<html><head><title>big</title></head><body>\n" + row * count + b"</body></html>\n"
    httpd.gen_file("frame/big.html", page)
    # The page is already in the form the filter writes, but for the final line feed.
    expected = page[:-1]

    children = httpd.child_pids()
    assert children
    raw = bytearray()
    with MemoryWatch(children) as watch:
        sock = socket.create_connection(("127.0.0.1", httpd.front_port), timeout=30)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        sock.sendall(b"GET /plain/gen/frame/big.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Connection: close\r\n\r\n")
        deadline = time.time() + 120
        while time.time() < deadline:
            got = sock.recv(65536)
            if not got:
                break
            raw += got
            # A slow reader keeps the server waiting on the client with the page in flight.
            if len(raw) % (4 * 1024 * 1024) < len(got):
                time.sleep(0.02)
        sock.close()

    status, headers, body = split_raw_response(bytes(raw))
    assert status.split()[1] == "200"
    data, complete = dechunk(body)
    assert complete
    assert len(data) == len(expected)
    assert hashlib.sha256(data).digest() == hashlib.sha256(expected).digest()
    print(f"anonymous memory growth {watch.growth_mb():.1f} MB, "
          f"peak RSS growth {watch.hwm_growth_mb():.1f} MB")
    assert watch.growth_mb() < 30, f"a child grew by {watch.growth_mb():.1f} MB"
    assert watch.hwm_growth_mb() < 30, f"a child's peak grew by {watch.hwm_growth_mb():.1f} MB"


# ---- compressed back-end bodies ---------------------------------------------------------

def test_gzipped_body_passes_unchanged_with_one_warning(httpd, log):
    page = b"<html><body><p>compressed &amp; opaque</p></body></html>"
    packed = gzip.compress(page, mtime=0)
    path = httpd.gen_file("frame/gzipped.asis", asis(packed, "text/html", [
        ("Content-Encoding", "gzip"), ("Content-Length", str(len(packed))), ("ETag", '"gz"')]))
    r = httpd.get("/plain" + path)
    assert r.status == 200 and r.body == packed
    assert r.header("Content-Encoding") == "gzip"
    assert r.header("Content-Length") == str(len(packed))
    warnings = [m for m in log.messages(page="/plain" + path) if m[0] == "warn"]
    assert warnings == [("warn", "Response has Content-Encoding gzip, which nothing ahead of "
                                 "velmark undoes: passing it unchanged. For gzip put INFLATE "
                                 "ahead of velmark (SetOutputFilter INFLATE;velmark;DEFLATE); "
                                 "for another coding turn the back-end's compression off (it "
                                 "ignored the Accept-Encoding it was sent, or velmark was added "
                                 "by content type, too late to trim it)")]


DEFLATED_OUT = (b"<html><head><title>Deflated</title></head><body><p>Links back to "
                b"<a href=\"/frame-inflate/frame/deflated/other.html\">another page</a> "
                b"&amp; more.</p></body></html>")


@pytest.mark.parametrize("backend", ["deflate-filter", "precompressed"])
def test_inflate_velmark_deflate_rewrites_a_gzipping_backend(httpd, log, backend):
    if backend == "deflate-filter":
        path = "/frame/deflated/page.html"
        direct = httpd.get("/direct" + path, headers={"Accept-Encoding": "gzip"})
        assert direct.header("Content-Encoding") == "gzip"   # the back-end really gzips
    else:
        with open(httpd.fill("@FIXTURES@/frame/deflated/page.html"), "rb") as f:
            packed = gzip.compress(f.read(), mtime=0)
        path = httpd.gen_file("frame/precompressed.asis", asis(
            packed, "text/html", [("Content-Encoding", "gzip"),
                                  ("Content-Length", str(len(packed)))]))
    r = httpd.get("/frame-inflate" + path, headers={"Accept-Encoding": "gzip"})
    assert r.status == 200
    assert r.header("Content-Encoding") == "gzip"
    assert gzip.decompress(r.body) == DEFLATED_OUT
    assert not [m for m in log.messages() if "Content-Encoding" in m[1]]


# ---- back-ends that break off -----------------------------------------------------------

CUT_LONG = b"<html><body>" + b"<p>partial page row</p>\n" * 2000
CUT_SHORT = b"<html><body><p>short partial page</p>\n"


@pytest.fixture(scope="module")
def cutting_backend():
    backend = TruncatingBackend(CUT_PORT, {"/long": CUT_LONG, "/short": CUT_SHORT}).start()
    yield backend
    backend.stop()


def read_response(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                  .encode())
        chunks = []
        while True:
            try:
                got = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not got:
                break
            chunks.append(got)
    return split_raw_response(b"".join(chunks))


@pytest.mark.parametrize("which", ["long", "short"])
def test_backend_that_breaks_off_leaves_the_response_aborted(httpd, cutting_backend, which):
    sent = {"long": CUT_LONG, "short": CUT_SHORT}[which]
    # Without the filter the promised length stands and fewer bytes arrive.
    status, headers, body = read_response(httpd.front_port, f"/frame-cut-direct/{which}")
    assert status.split()[1] == "200"
    assert f"Content-Length: {len(sent) * 3}" in headers
    assert body == sent

    # Through the filter the page is chunked, and the last chunk never comes.
    status, headers, body = read_response(httpd.front_port, f"/frame-cut/{which}")
    assert status.split()[1] == "200"
    assert "Transfer-Encoding: chunked" in headers
    data, complete = dechunk(body)
    assert not complete, "a truncated page was closed off as if it were complete"
    assert data.startswith(sent[:20])
