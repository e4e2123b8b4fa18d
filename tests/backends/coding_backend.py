"""A back-end that compresses as the request's Accept-Encoding lets it, preferring brotli,
then gzip, then deflate, and tells in X-Seen-Accept-Encoding what it was offered. Paths:

  /page.html        an HTML page that links to the back-end's own origin
  /app.js           a script (not HTML: the filter leaves it alone)
  /always-br.html   the page in brotli whatever was offered (a back-end that ignores the
                    header), and /always-deflate.html the same in zlib's deflate
"""

import gzip
import http.server
import zlib

import brotli

from . import ThreadedBackend


def offered(header):
    """The codings an Accept-Encoding value accepts (q above zero), lower-case."""
    found = set()
    for entry in (header or "").split(","):
        name, *params = [p.strip() for p in entry.split(";")]
        q = 1.0
        for p in params:
            key, _, value = p.partition("=")
            if key.strip().lower() == "q":
                try:
                    q = float(value)
                except ValueError:
                    q = 0.0
        if name and q > 0:
            found.add(name.lower())
    return found


def encode(data, coding):
    if coding == "br":
        return brotli.compress(data)
    if coding in ("gzip", "x-gzip"):
        return gzip.compress(data)
    if coding == "deflate":
        return zlib.compress(data)
    return data


def page(origin):
    return (f'<html><head><title>Coded</title><link rel="stylesheet" href="{origin}/s.css">'
            f'</head><body><p><a href="{origin}/next.html">next</a> '
            f'<img src="/img/logo.png" alt="logo"></p>'
            f'<form action="{origin}/login" method="post"><input name="u"></form>'
            f'</body></html>\n').encode() * 4


SCRIPT = b'var next = "/next.html"; function go() { location.href = next; }\n' * 40


class CodingBackend(ThreadedBackend):
    def __init__(self, port):
        self.port = port
        self.origin = f"http://127.0.0.1:{port}"
        backend = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                seen = self.headers.get("Accept-Encoding")
                path = self.path.split("?")[0]
                if path.endswith("/app.js"):
                    body, ctype = SCRIPT, "application/javascript"
                else:
                    body, ctype = page(backend.origin), "text/html; charset=utf-8"
                if path.endswith("/always-br.html"):
                    coding = "br"
                elif path.endswith("/always-deflate.html"):
                    coding = "deflate"
                else:
                    accepted = offered(seen)
                    coding = next((c for c in ("br", "gzip", "x-gzip", "deflate")
                                   if c in accepted), None)
                data = encode(body, coding)
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Vary", "Accept-Encoding")
                self.send_header("X-Seen-Accept-Encoding", seen if seen is not None else "(none)")
                if coding:
                    self.send_header("Content-Encoding", coding)
                self.end_headers()
                self.wfile.write(data)

        self.serve(port, Handler)
