"""META promotion with back-ends that write as application servers do: the status line and
headers in one send, the body in later ones. mod_proxy flushes whenever a read from the
back-end would block, which then falls before the body's first byte; the filter holds that
FLUSH while the page's META elements may still set headers, so that every response carries
them. Once the page's head has ended, a FLUSH passes again and a slow page still streams."""

import http.server
import socket
import threading
import time

import pytest

from backends import ThreadedBackend, free_port

PORT = free_port()
ORIGIN = f"http://127.0.0.1:{PORT}"

FRONT_CONFIG = "".join(f"""
<Location "/split-{engine}/">
    ProxyPass "{ORIGIN}/"
    SetOutputFilter velmark
    VelmarkEngine {engine}
    VelmarkMeta On
    VelmarkLogVerbose On
    LogLevel velmark:info
</Location>
""" for engine in ("libxml2", "html5"))

HEAD = (b'<!DOCTYPE html><html><head><title>Split</title>'
        b'<meta http-equiv="X-Test-Meta" content="hello">'
        b'<meta http-equiv="Refresh" content="30; url=/next">')
BODY = b'</head><body><p>' + b'x' * 3000 + b'</p></body></html>\n'
# The slow page: its head and the body's start; the rest only once the client has the start
# (or, failing that, after WAIT seconds).
SLOW_FIRST = HEAD + b'</head><body><p>first part</p>'
SLOW_REST = b'<p>rest</p></body></html>\n'
WAIT = 5
client_has_first_part = threading.Event()


class SplitBackend(ThreadedBackend):
    """Paths: /cl/... Content-Length, /chunked/... chunked; /slow/ the slow page. Each send
    is its own write to the socket, with a pause between headers and body."""
    rest_waited_in_vain = None

    def __init__(self, port):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def send(self, data):
                self.wfile.write(data)
                self.wfile.flush()

            def do_GET(self):
                chunked = self.path.startswith("/chunked/")
                slow = self.path.startswith("/slow/")
                pieces = [SLOW_FIRST, SLOW_REST] if slow else [HEAD[:40], HEAD[40:], BODY]
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                if chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.send_header("Content-Length", str(sum(map(len, pieces))))
                self.end_headers()
                self.wfile.flush()
                time.sleep(0.03)
                for i, piece in enumerate(pieces):
                    if i and slow:
                        SplitBackend.rest_waited_in_vain = not client_has_first_part.wait(WAIT)
                    elif i:
                        time.sleep(0.01)
                    self.send(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                if chunked:
                    self.send(b"0\r\n\r\n")

        self.serve(port, Handler)


@pytest.fixture(scope="module", autouse=True)
def backend():
    server = SplitBackend(PORT).start()
    yield server
    server.stop()


@pytest.mark.parametrize("framing", ["cl", "chunked"])
@pytest.mark.parametrize("engine", ["libxml2", "html5"])
def test_every_response_carries_the_promoted_headers(httpd, log, engine, framing):
    for i in range(12):
        r = httpd.get(f"/split-{engine}/{framing}/page{i}.html")
        assert r.status == 200
        assert r.header("X-Test-Meta") == "hello", (i, r.headers)
        assert r.header("Refresh") == "30; url=/next", (i, r.headers)
        assert b"x" * 3000 in r.body
    # Each header the log says was added reached the client, and none was refused as late.
    messages = [m for _, m in log.messages()]
    assert sum("Adding header [X-Test-Meta: hello]" in m for m in messages) == 12
    assert not [m for m in messages if "Not adding header" in m]


@pytest.mark.parametrize("engine", ["libxml2", "html5"])
def test_a_slow_page_streams_once_its_head_has_ended(httpd, engine):
    client_has_first_part.clear()
    with socket.create_connection(("127.0.0.1", httpd.front_port), timeout=3 * WAIT) as s:
        s.sendall(f"GET /split-{engine}/slow/page.html HTTP/1.1\r\nHost: localhost\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            data += b
            if b"first part" in data:
                client_has_first_part.set()
    head, _, _ = data.partition(b"\r\n\r\n")
    assert b"X-Test-Meta: hello" in head
    assert b"rest" in data
    # The body's start reached the client while the back-end still held the rest back.
    assert SplitBackend.rest_waited_in_vain is False
