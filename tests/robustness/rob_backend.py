"""A back-end of our own for the robustness tests: a threaded loopback HTTP server whose
answers are generated on the fly (so that a gigabyte never touches the disk) or misbehave
on purpose (close mid-body, stall, trickle, truncate a chunked body).

A path is /NAME?key=value&...; NAME picks a behaviour from BEHAVIOURS."""

import gzip
import socket
import socketserver
import threading
import time
import urllib.parse

MB = 1024 * 1024


def repeat(unit, total, piece=MB):
    """`total` bytes made of `unit` repeated, in pieces of about `piece` bytes."""
    block = unit * max(1, piece // len(unit))
    sent = 0
    while sent < total:
        part = block[:total - sent]
        sent += len(part)
        yield part


def times(unit, n):
    """unit repeated n times, in pieces."""
    return repeat(unit, len(unit) * n)


def page(size, links=True):
    """An ordinary page of about `size` bytes: paragraphs, links, an image, a script."""
    unit = (b'<p class="c">Some text &amp; more, <a href="http://back.example/a/b?x=1&amp;y=2">'
            b'link</a> <img src="http://back.example/i.png" alt="i"></p>\n') if links else \
        b"<p>Some text &amp; more text here, plain.</p>\n"
    head = (b'<html><head><title>T</title><script>var u = "http://back.example/s.js";'
            b'</script></head><body>\n')
    tail = b"</body></html>\n"
    yield head
    yield from repeat(unit, max(0, size - len(head) - len(tail)))
    yield tail


def hostile(kind, n):
    """Markup meant to hurt a parser; n scales it."""
    if kind == "nested":
        yield b"<html><body>"
        yield from times(b"<div>", n)
        yield b"deep"
        yield from times(b"</div>", n)
        yield b"</body></html>"
    elif kind == "attrs":
        yield b"<html><body><p"
        for start in range(0, n, 10000):
            yield b"".join(b" a%d=%d" % (i, i) for i in range(start, min(n, start + 10000)))
        yield b">x</p></body></html>"
    elif kind == "bigattr":
        yield b'<html><body><a href="http://back.example/'
        yield from times(b"x", n)
        yield b'">y</a></body></html>'
    elif kind == "comment":
        yield b"<html><body><p>before</p><!-- never closed "
        yield from times(b"- > x ", n)
    elif kind == "script":
        yield b"<html><body><script>var a = 1;"
        yield from times(b"a = a + 1; ", n)
    elif kind == "script-lt":
        # Script text that holds "</" now and then, as document.write calls do.
        yield b"<html><body><script>"
        yield from times(b'document.write("<p>http://back.example/x</p>");\n', n)
        yield b"</script><p>after</p></body></html>"
    elif kind == "nul":
        yield b"<html><body><p>a\x00b</p><p t=\"\x00\">\x00</p>"
        yield from times(b"\x00<b>\x00</b>", n)
        yield b"</body></html>"
    elif kind == "bytes":
        yield b"<html><body><p>"
        yield from times(bytes(range(256)), n)
        yield b"</p></body></html>"
    elif kind in ("utf16meta", "utf32meta", "iso2022meta", "utf16xml"):
        if kind == "utf16xml":
            yield b'<?xml version="1.0" encoding="UTF-16"?>'
        else:
            cs = {"utf16meta": b"UTF-16", "utf32meta": b"UTF-32", "iso2022meta": b"ISO-2022-JP"}[kind]
            yield b'<html><head><meta http-equiv="Content-Type" content="text/html; charset=' + cs + b'">'
        yield b"</head><body>"
        yield from times(b"<p>plain ascii text</p>", n)
        yield b"</body></html>"
    else:
        raise KeyError(kind)


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            got = self.request.recv(65536)
            if not got:
                return
            data += got
        line = data.split(b"\r\n", 1)[0].decode("latin-1")
        target = line.split(" ")[1]
        url = urllib.parse.urlsplit(target)
        name = url.path.strip("/").split("/")[-1]
        args = dict(urllib.parse.parse_qsl(url.query))
        self.server.seen.append(target)
        try:
            BEHAVIOURS[name](self, args)
        except (BrokenPipeError, ConnectionResetError):
            pass

    # ---- helpers -----------------------------------------------------------------------
    def head(self, extra=b"", ctype=b"text/html"):
        self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: " + ctype +
                             b"\r\nConnection: close\r\n" + extra + b"\r\n")

    def stream(self, pieces, ctype=b"text/html"):
        """A close-delimited body."""
        self.head(ctype=ctype)
        for p in pieces:
            self.request.sendall(p)


def b_page(h, a):
    h.stream(page(int(a.get("size", 100000))))


def b_hostile(h, a):
    ctype = a.get("ctype", "text/html").encode()
    h.stream(hostile(a["kind"], int(a.get("n", 1000))), ctype=ctype)


def b_close_mid(h, a):
    body = b"".join(page(200000))
    h.head(b"Content-Length: %d\r\n" % len(body))
    h.request.sendall(body[:int(a.get("at", 60000))])
    h.request.shutdown(socket.SHUT_RDWR)


def b_chunked_trunc(h, a):
    h.head(b"Transfer-Encoding: chunked\r\n")
    body = b"".join(page(200000))
    at = int(a.get("at", 60000))
    for i in range(0, at, 4096):
        c = body[i:min(at, i + 4096)]
        h.request.sendall(b"%x\r\n%s\r\n" % (len(c), c))
    h.request.shutdown(socket.SHUT_RDWR)


def b_stall(h, a):
    h.head()
    h.request.sendall(b"<html><body><p>first part</p>" + b"<p>x</p>" * 2000)
    time.sleep(float(a.get("secs", 8)))


def b_trickle(h, a):
    """The page of /page?size=N, one byte per send."""
    h.head()
    delay = float(a.get("delay", 0.0005))
    for b in b"".join(page(int(a.get("size", 3000)))):
        h.request.sendall(bytes([b]))
        if delay:
            time.sleep(delay)


def b_gzip(h, a):
    body = gzip.compress(b"".join(page(50000)), mtime=0)
    h.head(b"Content-Encoding: gzip\r\nContent-Length: %d\r\n" % len(body))
    h.request.sendall(body)


BEHAVIOURS = {
    "page": b_page, "hostile": b_hostile, "close-mid": b_close_mid,
    "chunked-trunc": b_chunked_trunc, "stall": b_stall, "trickle": b_trickle, "gzip": b_gzip,
}


class Backend(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.port = self.server_address[1]
        self.seen = []
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.shutdown()
        self.server_close()
