"""A real httpd for the tests: a back-end virtual host that serves fixtures (mod_asis for
exact status lines and headers, static files otherwise) and a front-end virtual host that
proxies to it with the velmark filter in each <Location> of the cases.

The host is found through apxs; the module under test is build/mod_velmark.so unless
VELMARK_MODULE names another build (a sanitizer build, say)."""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import http.client

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")

# Host modules the test servers load; scripts/setup.sh keeps exactly these installed.
HOST_MODULES = [
    "mpm_event", "authz_core", "authz_host", "proxy", "proxy_http", "mime", "dir", "alias",
    "headers", "asis", "filter", "deflate", "substitute", "setenvif", "bucketeer", "ratelimit",
    "status",
]


def apxs(var):
    return subprocess.run(["apxs", "-q", var], check=True, capture_output=True,
                          text=True).stdout.strip()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


class ErrorLog:
    def __init__(self, path):
        self.path = path

    def mark(self):
        try:
            return os.path.getsize(self.path)
        except OSError:
            return 0

    def since(self, mark, settle=0.05):
        """Lines written after mark (a value of mark())."""
        time.sleep(settle)
        with open(self.path, "rb") as f:
            f.seek(mark)
            return f.read().decode("utf-8", "replace").splitlines()

    @staticmethod
    def messages(lines, module="velmark"):
        """(level, message) pairs of a module's lines, without the log's prefix."""
        out = []
        pat = re.compile(r"^\[[^\]]*\] \[" + module + r":(\w+)\] \[pid [^\]]*\](?: \[client [^\]]*\])? (.*)$")
        for line in lines:
            m = pat.match(line)
            if m:
                out.append((m.group(1), m.group(2)))
        return out


class Httpd:
    """One server for a whole test session: start(), then requests, then stop()."""

    def __init__(self, front_config="", back_config="", extra_config="", log_level="info",
                 mpm_args=None, module=None, extra_modules=()):
        self.dir = tempfile.mkdtemp(prefix="velmark-httpd-")
        os.chmod(self.dir, 0o755)
        self.back_port = free_port()
        self.front_port = free_port()
        self.gen_dir = os.path.join(self.dir, "gen")      # files tests write at run time
        os.makedirs(self.gen_dir)
        os.chmod(self.gen_dir, 0o777)
        self.front_config = front_config
        self.back_config = back_config
        self.extra_config = extra_config
        self.log_level = log_level
        self.module = module or module_path()
        self.extra_modules = list(extra_modules)
        self.proc = None
        self.error_log = ErrorLog(os.path.join(self.dir, "error.log"))
        self.conf_path = os.path.join(self.dir, "httpd.conf")

    # ---- configuration ---------------------------------------------------------------

    def fill(self, text):
        return (text.replace("@BACK@", f"http://127.0.0.1:{self.back_port}")
                    .replace("@BACKPORT@", str(self.back_port))
                    .replace("@FRONTPORT@", str(self.front_port))
                    .replace("@FIXTURES@", FIXTURES)
                    .replace("@GEN@", self.gen_dir)
                    .replace("@DIR@", self.dir))

    def config_text(self):
        libexec = apxs("LIBEXECDIR")
        loads = "\n".join(f"LoadModule {m}_module {libexec}/mod_{m}.so" for m in HOST_MODULES)
        loads += "".join(f"\nLoadModule {name} {path}" for name, path in self.extra_modules)
        user = ""
        if os.geteuid() == 0:
            # As root the children drop to an unprivileged user, as a real server does.
            user = "User nobody\nGroup nogroup\n"
        return self.fill(f"""
ServerRoot "{self.dir}"
ServerName 127.0.0.1
Listen 127.0.0.1:{self.back_port}
Listen 127.0.0.1:{self.front_port}
{loads}
LoadModule velmark_module {self.module}
{user}
PidFile "{self.dir}/httpd.pid"
DefaultRuntimeDir "{self.dir}"
ScoreBoardFile "{self.dir}/scoreboard"
ErrorLog "{self.dir}/error.log"
LogLevel {self.log_level}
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

    def configtest(self, text=None):
        """Runs the host's configuration test over this configuration (or the given text);
        returns (ok, output)."""
        path = self.conf_path
        if text is not None:
            path = os.path.join(self.dir, "configtest.conf")
            with open(path, "w") as f:
                f.write(text)
        p = subprocess.run(["/usr/sbin/apache2", "-t", "-f", path], capture_output=True,
                           text=True)
        return p.returncode == 0, p.stdout + p.stderr

    def start(self):
        with open(self.conf_path, "w") as f:
            f.write(self.config_text())
        ok, out = self.configtest()
        if not ok:
            raise RuntimeError("configuration refused:\n" + out)
        env = dict(os.environ)
        self.proc = subprocess.Popen(["/usr/sbin/apache2", "-f", self.conf_path, "-DFOREGROUND"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("httpd exited: " + self.proc.stderr.read().decode())
            try:
                with socket.create_connection(("127.0.0.1", self.front_port), timeout=0.2):
                    with socket.create_connection(("127.0.0.1", self.back_port), timeout=0.2):
                        return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("httpd did not start listening")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def cleanup(self):
        self.stop()
        if not os.environ.get("VELMARK_KEEP_SERVER_DIR"):
            shutil.rmtree(self.dir, ignore_errors=True)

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

    def gen_file(self, name, data):
        """Writes a file that the back-end serves under /gen/NAME."""
        path = os.path.join(self.gen_dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return "/gen/" + name

    def child_pids(self):
        if not self.proc:
            return []
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True)
        return [int(p) for p in out.stdout.split()]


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
