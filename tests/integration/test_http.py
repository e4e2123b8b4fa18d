"""What a reverse proxy owes its clients, through the real server: a HEAD carries what the GET
would, slices of a page pass as they are, flushes reach the client, no-transform is obeyed,
only HTML is parsed, a byte-order mark decides the charset, and what the serialiser mends."""

import hashlib
import re
import socket
import threading

import pytest

from backends import asis, free_port
from harness.httpd import dechunk, split_raw_response

STREAM_PORT = free_port()

FRONT_CONFIG = f"""
<Location "/http-stream/">
    ProxyPass "http://127.0.0.1:{STREAM_PORT}/"
    SetOutputFilter velmark
</Location>
Alias "/http-local/" "@GEN@/http-local/"
<Location "/http-local/">
    Require all granted
    SetOutputFilter velmark
    VelmarkURLMap "http://backend.invalid/" "/local/"
</Location>
"""

BACK_CONFIG = """
<Location "/gen/http/whole/">
    MaxRanges none
</Location>
"""

OURS = "text/html;charset=utf-8"
PAGE = (b"<html><head><title>T</title></head><body><p>caf\xe9 <a href=\"/ap\">a</a></p>"
        + b"<p>filler text</p>" * 20 + b"</body></html>")
PAGE_OUT = PAGE.replace(b"\xe9", "\u00e9".encode())


def served(httpd, name, body, content_type="text/html", headers=(), status="200 OK"):
    tag = hashlib.md5(repr((body, content_type, headers, status)).encode()).hexdigest()[:8]
    return httpd.gen_file(f"http/{name}-{tag}.asis", asis(body, content_type, headers, status))


def velmark_errors(log):
    return [m for m in log.messages() if m[0] == "error"]


# ---- HEAD ---------------------------------------------------------------------------------

@pytest.mark.parametrize("content_type", [
    "text/html; charset=iso-8859-1", "text/html", "application/xhtml+xml; charset=utf-8",
    "text/html; charset=koi8-r",
])
def test_head_carries_the_header_fields_of_the_get(httpd, content_type):
    path = httpd.gen_file("http/head-%s.html" % hashlib.md5(content_type.encode()).hexdigest()[:6],
                          PAGE)
    # A static file, so that the back-end answers the HEAD as it answers the GET.
    extra = served(httpd, "head", PAGE, content_type,
                   [("Content-Length", str(len(PAGE))), ("ETag", '"h1"')])
    for p in (path, extra):
        get = httpd.get("/plain" + p)
        head = httpd.get("/plain" + p, method="HEAD")
        assert (get.status, head.status) == (200, 200)
        assert head.body == b""
        for name in ("Content-Type", "Content-Length", "ETag", "Accept-Ranges",
                     "Transfer-Encoding"):
            assert head.header(name) == get.header(name), name
    # XHTML is the html5 engine's, which keeps the back-end's type.
    want = content_type if content_type.startswith("application/xhtml+xml") else OURS
    assert httpd.get("/plain" + extra, method="HEAD").header("Content-Type") == want


@pytest.mark.parametrize("status", ["204 No Content", "304 Not Modified"])
def test_bodiless_statuses_stay_bodiless(httpd, status):
    path = served(httpd, "bodiless", b"", "text/html", status=status)
    for method in ("GET", "HEAD"):
        r = httpd.get("/plain" + path, method=method)
        assert r.status == int(status.split()[0]) and r.body == b""


def test_not_modified_from_a_conditional_request_is_bodiless(httpd):
    path = httpd.gen_file("http/conditional.html", PAGE)
    etag = httpd.get("/direct" + path).header("ETag")
    r = httpd.get("/plain" + path, headers={"If-None-Match": etag})
    assert (r.status, r.body) == (304, b"")


# ---- ranges ---------------------------------------------------------------------------------

@pytest.mark.parametrize("ranges", ["bytes=0-99", "bytes=10-19,40-59"], ids=["single", "multipart"])
def test_partial_content_passes_unchanged(httpd, ranges):
    path = httpd.gen_file("http/ranged.html", PAGE)
    direct = httpd.get("/direct" + path, headers={"Range": ranges})
    r = httpd.get("/plain" + path, headers={"Range": ranges})
    assert direct.status == r.status == 206
    assert r.header("Content-Type") == direct.header("Content-Type")
    assert r.header("Content-Range") == direct.header("Content-Range")
    assert r.header("Content-Length") == direct.header("Content-Length")
    if "," in ranges:
        assert r.header("Content-Type").startswith("multipart/byteranges")
        # The boundary is drawn anew for each response.
        strip = lambda resp: resp.body.replace(
            resp.header("Content-Type").split("boundary=")[1].encode(), b"B")
        assert strip(r) == strip(direct)
    else:
        assert r.body == direct.body == PAGE[:100]


@pytest.mark.parametrize("where", ["back-end-ignores-range", "local-file"])
def test_whole_page_for_a_range_request_is_whole_and_offers_no_ranges(httpd, where):
    if where == "local-file":
        httpd.gen_file("http-local/ranged.html", PAGE)
        path = "/http-local/ranged.html"
    else:
        path = "/plain" + httpd.gen_file("http/whole/ranged.html", PAGE)
    plain = httpd.get(path)
    assert plain.status == 200 and not plain.has("Accept-Ranges")
    r = httpd.get(path, headers={"Range": "bytes=0-99"})
    assert r.status == 200
    assert not r.has("Accept-Ranges") and not r.has("Content-Range")
    assert r.header("Content-Type") == OURS
    assert r.body == plain.body == PAGE_OUT


# ---- progressive delivery ------------------------------------------------------------------

class StagedBackend:
    """A back-end that sends a response in stages: each stage waits until the test lets it
    go (`release()`), so a test can check what reached the client before the next stage was
    even sent (`sent` lists the stages let go). No stage waits longer than `limit` seconds."""

    def __init__(self, port, limit=20):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.limit = limit
        self.stages = {}
        self.gates = []
        self.sent = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        for gate in self.gates:
            gate.set()
        self.thread.join(timeout=5)
        self.sock.close()

    def prepare(self, path, head, stages):
        self.stages[path] = (head, stages)
        self.gates = [threading.Event() for _ in stages]
        self.sent = []

    def release(self, i):
        self.gates[i].set()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(self.limit)
                try:
                    data = b""
                    while b"\r\n\r\n" not in data:
                        got = conn.recv(4096)
                        if not got:
                            break
                        data += got
                    path = data.split(b" ", 2)[1].decode("latin-1")
                    head, stages = self.stages[path]
                    conn.sendall(head)
                    for i, stage in enumerate(stages):
                        if not self.gates[i].wait(self.limit):
                            break
                        self.sent.append(i)
                        conn.sendall(stage)
                except (OSError, KeyError):
                    pass


@pytest.fixture(scope="module")
def staged():
    backend = StagedBackend(STREAM_PORT).start()
    yield backend
    backend.stop()


class Reader:
    """A client that reads a chunked response as it comes."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                          .encode())
        self.raw = b""

    def until(self, marker):
        """Reads until the dechunked body holds marker; a socket timeout fails the test."""
        while True:
            head, sep, body = self.raw.partition(b"\r\n\r\n")
            if sep and marker in dechunk(body)[0]:
                return dechunk(body)[0]
            got = self.sock.recv(65536)
            assert got, f"connection closed before {marker!r} arrived"
            self.raw += got

    def rest(self):
        while True:
            got = self.sock.recv(65536)
            if not got:
                break
            self.raw += got
        self.sock.close()
        return split_raw_response(self.raw)


HEAD_PART = (b"<html><head><title>Staged</title><link rel=\"stylesheet\" href=\"/s.css\">"
             b"</head>\n")


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_head_reaches_the_client_while_the_back_end_works_on_the_body(httpd, staged, framing):
    body = b"<body><p>the slow part</p></body></html>\n"
    if framing == "length":
        head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n"
                % (len(HEAD_PART) + len(body)))
        stages = [body]
    else:
        head = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
        head += b"%x\r\n%s\r\n" % (len(HEAD_PART), HEAD_PART)
        stages = [b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)]
    staged.prepare("/early-" + framing, head + (HEAD_PART if framing == "length" else b""),
                   stages)
    client = Reader(httpd.front_port, "/http-stream/early-" + framing)
    # The status line, the headers and the head arrive while the back-end still holds back
    # the body: it sends it only once the client has them.
    got = client.until(b"<title>Staged</title>")
    assert staged.sent == []
    assert b"the slow part" not in got
    assert client.raw.startswith(b"HTTP/1.1 200 ")
    staged.release(0)
    status, headers, raw_body = client.rest()
    data, complete = dechunk(raw_body)
    assert complete
    assert f"Content-Type: {OURS}" in headers
    assert data == (b"<html><head><title>Staged</title><link rel=\"stylesheet\" href=\"/s.css\">"
                    b"</head><body><p>the slow part</p></body></html>")


def test_log_lines_arrive_one_by_one(httpd, staged):
    lines = [b"<p>line %d &amp; more</p>\n" % i for i in range(5)]
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
            b"Connection: close\r\n\r\n<html><body>\n")
    staged.prepare("/log", head, lines + [b"</body></html>\n"])
    client = Reader(httpd.front_port, "/http-stream/log")
    staged.release(0)
    for i in range(5):
        got = client.until(b"<p>line %d &amp; more</p>" % i)
        # Each line is out before the back-end has been let to send the next.
        assert staged.sent == list(range(i + 1))
        assert b"line %d" % (i + 1) not in got
        staged.release(i + 1)
    status, headers, raw_body = client.rest()
    data, complete = dechunk(raw_body)
    assert complete
    # Where a flush falls right after the line feed between two elements, libxml2 cannot
    # tell that it is blank text and keeps it.
    assert data.replace(b"\n", b"") == (b"<html><body>" + b"".join(l[:-1] for l in lines)
                                        + b"</body></html>")


# ---- Cache-Control: no-transform -----------------------------------------------------------

@pytest.mark.parametrize("cache_control, transformed", [
    (["no-transform"], False),
    (["max-age=60, No-Transform"], False),
    (["private=\"a, b\"", "no-transform, public"], False),
    (["no-transformx"], True),
    (["private=\"no-transform\""], True),
    (["max-age=60"], True),
])
def test_no_transform_passes_the_response_unchanged(httpd, log, cache_control, transformed):
    headers = [("Cache-Control", v) for v in cache_control]
    headers += [("Content-Length", str(len(PAGE))), ("ETag", '"nt"')]
    path = served(httpd, "no-transform", PAGE, "text/html; charset=iso-8859-1", headers)
    r = httpd.get("/verbose" + path)
    info = ("info", f"/verbose{path}: Response has Cache-Control: no-transform: passing it "
                    "unchanged")
    if transformed:
        assert r.body == PAGE_OUT and r.header("Content-Type") == OURS
        assert info not in log.messages()
    else:
        assert r.body == PAGE
        assert r.header("Content-Type") == "text/html; charset=iso-8859-1"
        assert r.header("Content-Length") == str(len(PAGE)) and r.header("ETag") == '"nt"'
        assert log.messages().count(info) == 1


# ---- what gets parsed ------------------------------------------------------------------------

JSON = b'{"note": "<img src=x onerror=alert(1)>"}'

# (id, body without a Content-Type, parsed?)
SNIFF_CASES = [
    ("json", JSON, False),
    ("text", b"plain words <b>bold</b>", False),
    ("utf8-bom", b"\xef\xbb\xbf<html><body>x</body></html>", False),
    ("pre-element", b"<pre>x</pre>", False),
    ("doctype", b"<!DOCTYPE html><html><body><p>x</p></body></html>", True),
    ("whitespace-then-p", b"\r\n\t <P>x</P>", True),
    ("comment", b"<!-- c --><p>x</p>", True),
    ("anchor", b"<a href=\"/y\">y</a>", True),
]


@pytest.mark.parametrize("case_id, body, parsed", SNIFF_CASES, ids=[c[0] for c in SNIFF_CASES])
@pytest.mark.parametrize("location", ["/plain", "/split"])
def test_body_without_content_type_is_parsed_only_when_it_sniffs_as_html(
        httpd, log, case_id, body, parsed, location):
    path = served(httpd, "sniff", body, None, [("Content-Length", str(len(body)))])
    direct = httpd.get("/direct" + path)
    assert not direct.has("Content-Type")
    r = httpd.get(location + path)
    assert r.status == 200
    if parsed:
        assert r.header("Content-Type") == OURS
        assert r.body != body and r.body.endswith(b"</body></html>")
        assert not r.has("Content-Length")
    else:
        assert r.body == body
        assert not r.has("Content-Type")
        assert r.header("Content-Length") == str(len(body))
    assert velmark_errors(log) == []


@pytest.mark.parametrize("name, body, content_type", [
    ("style.css", b"a { background: url(http://backend.invalid/i.png) }", "text/css"),
    # No type is configured for .txt: the file comes without a Content-Type and does not sniff
    # as HTML.
    ("notes.txt", b"see <a href=\"http://backend.invalid/\">here</a>", None),
    ("page.html", PAGE, OURS),
])
def test_local_files_pass_the_content_type_gate(httpd, name, body, content_type):
    httpd.gen_file("http-local/" + name, body)
    r = httpd.get("/http-local/" + name)
    assert r.status == 200
    assert r.header("Content-Type") == content_type
    if content_type == OURS:
        assert r.body == PAGE_OUT
    else:
        assert r.body == body


# ---- byte-order marks ------------------------------------------------------------------------

BOM_PAGE = '<title>t</title><p id="t">caf\u00e9</p>'
BOM_OUT = '<html><head><title>t</title></head><body><p id="t">caf\u00e9</p></body></html>'


@pytest.mark.parametrize("bom, codec", [
    (b"\xef\xbb\xbf", "utf-8"), (b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be"),
], ids=["utf-8", "utf-16le", "utf-16be"])
@pytest.mark.parametrize("label", ["iso-8859-1", "utf-8", "windows-1251"])
def test_byte_order_mark_outranks_the_header_charset(httpd, bom, codec, label):
    body = bom + BOM_PAGE.encode(codec)
    r = httpd.get("/plain" + served(httpd, "bom", body, f"text/html; charset={label}"))
    assert r.header("Content-Type") == OURS
    assert r.body.decode("utf-8") == BOM_OUT


# ---- what the serialiser mends ----------------------------------------------------------------

@pytest.mark.parametrize("page, out", [
    # A NUL byte is one U+FFFD, as a browser's tokenizer reads it: the value is not cut.
    (b'<p title="a\x00b" class="c">x\x00y</p>',
     '<p title="a\ufffdb" class="c">x\ufffdy</p>'),
    (b'<p id="a\x00" class="\x00\x00">\x00</p>', '<p id="a\ufffd" class="\ufffd\ufffd">\ufffd</p>'),
], ids=["nul-in-value", "nul-at-the-ends"])
def test_what_the_serialiser_mends(httpd, page, out):
    r = httpd.get("/plain" + served(httpd, "mend", page, "text/html; charset=utf-8"))
    assert r.body.decode("utf-8") == "<html><body>" + out + "</body></html>"
