"""Small back-ends and page builders for the integration tests.

`asis()` builds the bytes of a mod_asis file: the back-end sends its status line, headers
and body exactly as given. `TruncatingBackend` is a back-end of its own on a loopback port
that promises a body and breaks the connection off part-way through it."""

import http.server
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
import velmark_httpd  # noqa: E402


def asis(body, content_type="text/html", headers=(), status="200 OK"):
    """The bytes of an .asis file; content_type None sends no Content-Type at all."""
    head = [f"Status: {status}"]
    if content_type is not None:
        head.append(f"Content-Type: {content_type}")
    head += [f"{k}: {v}" for k, v in headers]
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


class ThreadedBackend:
    """An http.server back-end on a loopback port, a thread per request: the subclass
    makes its handler class and calls serve(port, handler)."""

    def serve(self, port, handler):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)


def free_port():
    """A loopback port no other server of this test process has been given."""
    return velmark_httpd.free_port()


class TruncatingBackend:
    """Answers a request for PATH with a 200 whose Content-Length promises three times the
    bytes of bodies[PATH], sends those bytes and closes the connection."""

    def __init__(self, port, bodies, content_type="text/html"):
        self.port = port
        self.bodies = bodies
        self.content_type = content_type
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.requests = 0

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.sock.close()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    data = b""
                    while b"\r\n\r\n" not in data:
                        got = conn.recv(4096)
                        if not got:
                            break
                        data += got
                    self.requests += 1
                    path = data.split(b" ", 2)[1].decode("latin-1")
                    body = self.bodies.get(path, b"")
                    head = (f"HTTP/1.1 200 OK\r\nContent-Type: {self.content_type}\r\n"
                            f"Content-Length: {len(body) * 3}\r\nConnection: close\r\n\r\n")
                    conn.sendall(head.encode("latin-1") + body)
                except OSError:
                    pass
