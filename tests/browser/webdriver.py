"""A very small WebDriver client over http.client, for Debian's chromium and chromedriver on
loopback: just the commands the browser test needs."""

import base64
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Chromium:
    """chromedriver started on a free loopback port with one headless browser session."""

    ARGS = ["--headless", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run",
            "--disable-default-apps", "--disable-extensions", "--window-size=1000,800"]
    # Chromium's sandbox cannot start as root; as any other user it stays on.
    if os.geteuid() == 0:
        ARGS.append("--no-sandbox")

    def __init__(self, binary="/usr/bin/chromium", driver="/usr/bin/chromedriver", extra_args=()):
        self.port = free_port()
        self.profile = tempfile.mkdtemp(prefix="velmark-chromium-")
        self.log_path = os.path.join(self.profile, "chromedriver.log")
        self.proc = subprocess.Popen([driver, f"--port={self.port}", f"--log-path={self.log_path}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if time.time() > deadline or self.proc.poll() is not None:
                    self.close()
                    raise WebDriverError("chromedriver did not start")
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {
                "binary": binary,
                "args": self.ARGS + list(extra_args) + [f"--user-data-dir={os.path.join(self.profile, 'profile')}"],
            },
            "goog:loggingPrefs": {"performance": "ALL"},
            "timeouts": {"pageLoad": 20000, "script": 10000, "implicit": 0},
        }}}
        try:
            self.session = self._call("POST", "/session", caps, timeout=60)["sessionId"]
        except Exception:
            self.close()
            raise

    def _call(self, method, path, body=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = json.dumps(body).encode() if body is not None else None
            conn.request(method, path, body=data,
                         headers={"Content-Type": "application/json"} if data else {})
            r = conn.getresponse()
            answer = json.loads(r.read() or b"{}")
        finally:
            conn.close()
        value = answer.get("value")
        if r.status != 200:
            raise WebDriverError(f"{method} {path}: {r.status} {value}")
        return value

    def cmd(self, method, what, body=None):
        return self._call(method, f"/session/{self.session}/{what}", body)

    # ---- commands ----------------------------------------------------------------------

    def get(self, url):
        self.cmd("POST", "url", {"url": url})

    @property
    def url(self):
        return self.cmd("GET", "url")

    def js(self, script, *args):
        return self.cmd("POST", "execute/sync", {"script": script, "args": list(args)})

    def wait_for(self, predicate, timeout=10, step=0.1):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(step)
        return predicate()

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.cmd("GET", "screenshot")))

    def performance_log(self):
        """The DevTools events the browser reported since the last call."""
        entries = self.cmd("POST", "se/log", {"type": "performance"})
        return [json.loads(e["message"])["message"] for e in entries]

    def close(self):
        try:
            if getattr(self, "session", None):
                self._call("DELETE", f"/session/{self.session}", timeout=20)
        except Exception:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)
