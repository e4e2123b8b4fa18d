"""A real httpd for the tests: a back-end virtual host that serves fixtures (mod_asis for
exact status lines and headers, static files otherwise) and a front-end virtual host that
proxies to it with the velmark filter in each <Location> of the cases.

The server starts through tools/velmark_httpd.py, as the demo, the benchmarks and the rule
tester do, and serves a copy of tests/fixtures from its own folder (@FIXTURES@), so that
its unprivileged user can read them wherever the checkout is. The host is found through
apxs; the module under test is build/mod_velmark.so unless VELMARK_MODULE names another
build (a sanitizer build, say)."""

import os
import socket
import sys
import http.client

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")     # the checkout's; the server serves a copy

sys.path.insert(0, os.path.join(ROOT, "tools"))
import velmark_httpd  # noqa: E402
# The tests and the robustness conftest import these from here.
from velmark_httpd import ErrorLog, apxs, free_port  # noqa: E402,F401

# Host modules the test servers load; scripts/setup.sh keeps exactly these installed.
HOST_MODULES = [
    "mpm_event", "authz_core", "authz_host", "proxy", "proxy_http", "mime", "dir", "alias",
    "headers", "asis", "filter", "deflate", "substitute", "setenvif", "bucketeer", "ratelimit",
    "status",
]


def module_path():
    path = os.environ.get("VELMARK_MODULE") or os.path.join(ROOT, "build", "mod_velmark.so")
    if not os.path.exists(path):
        raise RuntimeError(f"{path} is missing: build the module first (scripts/build.sh)")
    return path


class Response:
    def __init__(self, status, headers, body, version):
        self.status = status
        self.headers = headers          # list of (name, value) as received
        self.body = body
        self.version = version

    def header(self, name):
        """The last value of a header, or None."""
        found = None
        for k, v in self.headers:
            if k.lower() == name.lower():
                found = v
        return found

    def has(self, name):
        return any(k.lower() == name.lower() for k, _ in self.headers)

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")


class Httpd(velmark_httpd.Httpd):
    """One server for a whole test session: start(), then requests, then stop()."""

    def __init__(self, front_config="", back_config="", extra_config="", log_level="info",
                 mpm_args=None, module=None, extra_modules=()):
        super().__init__("httpd", prefix="velmark-httpd-")
        self.back_port, self.front_port = velmark_httpd.free_ports(2)
        self.fixtures = velmark_httpd.readable_copy(FIXTURES, os.path.join(self.dir, "fixtures"))
        self.gen_dir = os.path.join(self.dir, "gen")      # files tests write at run time
        os.makedirs(self.gen_dir)
        os.chmod(self.gen_dir, 0o777)
        self.front_config = front_config
        self.back_config = back_config
        self.extra_config = extra_config
        self.log_level = log_level
        self.module = module or module_path()
        self.extra_modules = list(extra_modules)

    # ---- configuration ---------------------------------------------------------------

    def fill(self, text):
        return (text.replace("@BACK@", f"http://127.0.0.1:{self.back_port}")
                    .replace("@BACKPORT@", str(self.back_port))
                    .replace("@FRONTPORT@", str(self.front_port))
                    .replace("@FIXTURES@", self.fixtures)
                    .replace("@GEN@", self.gen_dir)
                    .replace("@DIR@", self.dir))

    def config_text(self):
        head = self.head([self.back_port, self.front_port], HOST_MODULES, self.module,
                         self.log_level, self.extra_modules)
        return self.fill(f"""
{head}
TypesConfig /dev/null
AddType text/html .html
AddType text/css .css
AddType application/javascript .js
AddType image/png .png
AddHandler send-as-is asis
DirectoryIndex index.html
StartServers 1
ServerLimit 2
ThreadsPerChild 16
MaxRequestWorkers 32
MinSpareThreads 1
MaxSpareThreads 32
KeepAlive On
Timeout 30
ProxyTimeout 5
{self.extra_config}

<VirtualHost 127.0.0.1:{self.back_port}>
    DocumentRoot "@FIXTURES@"
    <Directory "@FIXTURES@">
        Require all granted
        Options None
    </Directory>
    Alias /gen/ "@GEN@/"
    <Directory "@GEN@">
        Require all granted
    </Directory>
{self.back_config}
</VirtualHost>

<VirtualHost 127.0.0.1:{self.front_port}>
    ProxyRequests Off
    <Location "/plain/">
        ProxyPass "@BACK@/"
        SetOutputFilter velmark
    </Location>
    <Location "/verbose/">
        ProxyPass "@BACK@/"
        SetOutputFilter velmark
        VelmarkLogVerbose On
    </Location>
    <Location "/split/">
        ProxyPass "@BACK@/"
        SetOutputFilter BUCKETEER;velmark
    </Location>
    <Location "/direct/">
        ProxyPass "@BACK@/"
    </Location>
{self.front_config}
</VirtualHost>
""")

    # ---- life ----------------------------------------------------------------------------

    def start(self):
        return self.start_httpd(self.config_text(), [self.front_port, self.back_port])

    def cleanup(self):
        self.stop()
        if not os.environ.get("VELMARK_KEEP_SERVER_DIR"):
            self.remove()

    # ---- requests ------------------------------------------------------------------------

    def get(self, path, headers=None, port=None, method="GET", body=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", port or self.front_port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            data = r.read()
            return Response(r.status, r.getheaders(), data, r.version)
        finally:
            conn.close()

    def raw(self, request_bytes, port=None, timeout=30):
        """Sends the bytes of a request as they stand and returns everything the server
        sent until it closed the connection."""
        with socket.create_connection(("127.0.0.1", port or self.front_port), timeout=timeout) as s:
            s.sendall(request_bytes)
            chunks = []
            while True:
                try:
                    b = s.recv(65536)
                except socket.timeout:
                    break
                if not b:
                    break
                chunks.append(b)
            return b"".join(chunks)

    def config_line(self, text):
        """The number of the one line of the server's configuration that holds text, as the
        module's messages name a rule's line."""
        with open(self.conf_path, encoding="utf-8") as f:
            found = [n for n, line in enumerate(f, 1) if text in line]
        assert len(found) == 1, (text, found)
        return found[0]

    def gen_file(self, name, data):
        """Writes a file that the back-end serves under /gen/NAME."""
        path = os.path.join(self.gen_dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return "/gen/" + name


def split_raw_response(raw):
    """Status line, header lines and body of a raw HTTP response."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body


def dechunk(body):
    """Decodes a chunked body; returns (data, complete) where complete tells whether the
    last-chunk marker arrived."""
    out = bytearray()
    pos = 0
    while True:
        nl = body.find(b"\r\n", pos)
        if nl < 0:
            return bytes(out), False
        size = int(body[pos:nl].split(b";")[0] or b"0", 16)
        if size == 0:
            return bytes(out), True
        start = nl + 2
        if start + size > len(body):
            out += body[start:]
            return bytes(out), False
        out += body[start:start + size]
        pos = start + size + 2
