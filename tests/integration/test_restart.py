"""What a graceful restart (httpd -k graceful) does to the filter, as docs/publishing.md
tells it: the configuration is read again, new children filter with the new rules, and a
response that an old child was streaming ends with the rules it began with. A configuration
that does not load is refused by -k graceful, and the running server keeps its own."""

import http.server
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import velmark_httpd  # noqa: E402
from harness.httpd import module_path  # noqa: E402


class Backend:
    """A back-end whose /slow page stops after its first link until release is set."""

    def __init__(self):
        self.release = threading.Event()
        backend = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(f'<html><body><a href="{backend.origin}a">a</a>'.encode()
                                 + b" " * 9000)
                self.wfile.flush()
                if self.path == "/slow":
                    backend.release.wait(30)
                self.wfile.write(f'<a href="{backend.origin}b">b</a></body></html>'.encode())

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def restartable():
    backend = Backend()
    server = velmark_httpd.Httpd("restart", prefix="velmark-test-restart-")
    port = velmark_httpd.free_port()

    def config(to, extra=""):
        return server.head([port], ["mpm_event", "authz_core", "proxy", "proxy_http"],
                           velmark=module_path()) + f"""
StartServers 1
<Location "/p/">
    ProxyPass "{backend.origin}"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkURLMap "{backend.origin}" "{to}"
    {extra}
</Location>
"""

    server.start_httpd(config("/old/"), [port])
    try:
        yield server, port, backend, config
    finally:
        server.remove()
        backend.close()


def request(port, path):
    conn = socket.create_connection(("127.0.0.1", port), timeout=30)
    conn.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
    return conn


def read_until(conn, data, wanted=None):
    """Reads until wanted is in data, or without wanted to the end of the response."""
    while wanted is None or wanted not in data:
        more = conn.recv(65536)
        if not more:
            break
        data += more
    return data


def graceful(server):
    return subprocess.run([velmark_httpd.httpd_binary(), "-f", server.conf_path, "-k",
                           "graceful"], capture_output=True, text=True, timeout=30)


def body_when(port, wanted, seconds=10):
    """The body of /p/fast once it holds wanted, or the last one after seconds."""
    deadline = time.time() + seconds
    while True:
        with request(port, "/p/fast") as conn:
            body = read_until(conn, b"")
        if wanted in body or time.time() > deadline:
            return body
        time.sleep(0.1)


def test_graceful_restart_new_rules_for_new_requests_old_ones_end_with_theirs(restartable):
    server, port, backend, config = restartable
    parent = server.proc.pid
    [old_child] = server.child_pids()
    with request(port, "/p/slow") as slow:
        head = read_until(slow, b"", b'href="/old/a"')
        assert b'href="/old/a"' in head

        server.write_config(config("/new/"))
        p = graceful(server)
        assert p.returncode == 0, p.stderr
        assert b'href="/new/a"' in body_when(port, b'href="/new/a"')

        # The response the old child was writing ends with the rules it began with.
        backend.release.set()
        whole = read_until(slow, head)
    assert whole.startswith(b"HTTP/1.1 200 ")
    assert whole.endswith(b'<a href="/old/b">b</a></body></html>')
    assert b"/new/" not in whole

    # The parent stays; the old child leaves once its response is done.
    assert server.proc.pid == parent and server.running()
    deadline = time.time() + 10
    while old_child in server.child_pids() and time.time() < deadline:
        time.sleep(0.1)
    assert old_child not in server.child_pids()


def test_graceful_restart_refuses_a_configuration_that_does_not_load(restartable):
    server, port, _, config = restartable
    text = config("/new/", "VelmarkExtended perhaps")
    line = text.splitlines().index("    VelmarkExtended perhaps") + 1
    server.write_config(text)
    p = graceful(server)
    assert p.returncode != 0
    assert f"Syntax error on line {line} of {server.conf_path}" in p.stderr
    assert "VelmarkExtended must be On or Off" in p.stderr
    # The running server keeps the configuration it had.
    time.sleep(1)
    assert server.running()
    body = body_when(port, b"", seconds=0)
    assert body.endswith(b'<a href="/old/b">b</a></body></html>')
