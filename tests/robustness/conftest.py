"""The robustness tests' own server: a real httpd whose front-end proxies both to its own
back-end virtual host (static files under /gen/) and to a Python back-end that generates
pages and misbehaves on purpose (rob_backend.py). One of each per session."""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

from harness.httpd import Httpd, ErrorLog  # noqa: E402
from rob_backend import Backend  # noqa: E402

# Long variants (full sizes and durations) run with VELMARK_LONG=1.
LONG = os.environ.get("VELMARK_LONG") == "1"

FRONT = """
    <Location "/rob/">
        ProxyPass "http://127.0.0.1:@PYPORT@/"
        SetOutputFilter velmark
    </Location>
    <Location "/robx/">
        ProxyPass "http://127.0.0.1:@PYPORT@/"
        SetOutputFilter velmark
        VelmarkExtended On
        VelmarkURLMap http://back.example/ /front/
        VelmarkURLMap "back\\.example/([a-z])" "front.example/$1" R
    </Location>
    <Location "/h5rob/">
        ProxyPass "http://127.0.0.1:@PYPORT@/"
        SetOutputFilter velmark
        VelmarkEngine html5
    </Location>
    <Location "/h5robx/">
        ProxyPass "http://127.0.0.1:@PYPORT@/"
        SetOutputFilter velmark
        VelmarkEngine html5
        VelmarkExtended On
        VelmarkURLMap http://back.example/ /front/
        VelmarkURLMap "back\\.example/([a-z])" "front.example/$1" R
    </Location>
    <Location "/h5robgen/">
        ProxyPass "@BACK@/gen/"
        SetOutputFilter velmark
        VelmarkEngine html5
    </Location>
    <Location "/h5robesc/">
        ProxyPass "@BACK@/gen/"
        SetOutputFilter velmark
        VelmarkEngine html5
        VelmarkURLMap "^" "/p/" R
    </Location>
    <Location "/h5load/">
        ProxyPass "@BACK@/gen/"
        SetOutputFilter velmark
        VelmarkEngine html5
        VelmarkExtended On
        VelmarkURLMap http://back.example/ /front/
        VelmarkURLMap "back\\.example/([a-z])" "front.example/$1" R
    </Location>
    <Location "/robdirect/">
        ProxyPass "http://127.0.0.1:@PYPORT@/"
    </Location>
    <Location "/robgen/">
        ProxyPass "@BACK@/gen/"
        SetOutputFilter velmark
    </Location>
    <Location "/load/">
        ProxyPass "@BACK@/gen/"
        SetOutputFilter velmark
        VelmarkExtended On
        VelmarkURLMap http://back.example/ /front/
        VelmarkURLMap "back\\.example/([a-z])" "front.example/$1" R
    </Location>
"""

# Enough workers for 64 client connections, each of which also holds a back-end request on
# the same server: in each child, not only in both together. A child whose workers are all
# busy closes its idle keep-alive connections, and a client whose next request is already on
# its way then reads a reset (wrk counts a read error); the children share the connections
# unevenly. No child is retired during a run, so that its memory can be followed.
EXTRA = """
ProxyTimeout 2
StartServers 2
ServerLimit 2
ThreadsPerChild 160
ThreadLimit 160
MaxRequestWorkers 320
MinSpareThreads 1
MaxSpareThreads 320
MaxConnectionsPerChild 0
ListenBacklog 1024
"""


def _crash_lines(path):
    with open(path, "rb") as f:
        log = f.read().decode("utf-8", "replace")
    return [line for line in log.splitlines()
            if "exit signal" in line or "AddressSanitizer" in line or "runtime error" in line]


@pytest.fixture(scope="session")
def backend():
    b = Backend().start()
    yield b
    b.stop()


@pytest.fixture(scope="session")
def rob(backend):
    server = Httpd(front_config=FRONT.replace("@PYPORT@", str(backend.port)), extra_config=EXTRA)
    server.start()
    yield server
    server.stop()
    crashes = _crash_lines(server.error_log.path)
    server.cleanup()
    assert not crashes, "httpd children crashed:\n" + "\n".join(crashes)


@pytest.fixture
def rlog(rob):
    class View:
        def __init__(self):
            self.start = rob.error_log.mark()

        def lines(self):
            return rob.error_log.since(self.start)

        def messages(self, module="velmark"):
            return ErrorLog.messages(self.lines(), module)

    return View()


# ---- memory of the server's children -------------------------------------------------

def _status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


class Memory:
    """Peak resident memory of the children over a stretch of work, against where each stood
    when it began: the kernel's high-water mark is reset at the start (clear_refs 5)."""

    def __init__(self, server):
        self.server = server

    def __enter__(self):
        self.pids = self.server.child_pids()
        self.before = {}
        for pid in self.pids:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            self.before[pid] = _status(pid, "VmRSS")
        return self

    def __exit__(self, *exc):
        self.growth = 0
        for pid in self.pids:
            try:
                peak = _status(pid, "VmHWM")
            except OSError:
                continue
            self.growth = max(self.growth, peak - self.before[pid])
        return False


def rss_of(server):
    return {pid: _status(pid, "VmRSS") for pid in server.child_pids()}


@pytest.fixture
def memory(rob):
    return lambda: Memory(rob)


# ---- a client that streams ---------------------------------------------------------------

class Streamed:
    def __init__(self):
        self.status = None
        self.headers = []
        self.length = 0
        self.complete = False
        self.head = b""
        self.tail = b""
        self.kept = bytearray()

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def stream_get(server, path, keep=0, timeout=60, port=None):
    """GETs path and reads the body as it comes without holding it: its length, its first
    and last KB, the whole of it if keep is larger than it, and whether it ended properly
    (a chunked body's last chunk, or all of a declared length)."""
    import http.client
    out = Streamed()
    conn = http.client.HTTPConnection("127.0.0.1", port or server.front_port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        out.status, out.headers = r.status, r.getheaders()
        while True:
            broken = False
            try:
                data = r.read(1 << 20)
            except http.client.IncompleteRead as e:
                # What came before the break is kept as the rest is.
                data, broken = e.partial, True
            except (ConnectionError, OSError):
                break
            if not data and not broken:
                # http.client reads a short body of declared length without complaint.
                declared = r.getheader("Content-Length")
                out.complete = declared is None or int(declared) == out.length
                break
            if len(out.head) < 1024:
                out.head = (out.head + data)[:1024]
            out.tail = (out.tail + data)[-1024:]
            if len(out.kept) < keep:
                out.kept += data
            out.length += len(data)
            if broken:
                break
    finally:
        conn.close()
    return out
