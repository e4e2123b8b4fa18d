"""Starts the demo: the back-end application and httpd with velmark as a reverse proxy in
front of it, both on loopback. Run through scripts/demo.sh, which sets the machine up and
builds the module first.

    demo/run.py [--check [PATH]] [--port N] [--module SO]

Without --check it prints the URL to open and runs until Ctrl-C (or SIGTERM), then stops
what it started. With --check it fetches PATH (default /app/) through the proxy, prints
the response and stops. DEMO_PORT chooses the proxy's port (default: a free one)."""

import argparse
import http.client
import http.server
import os
import signal
import sys
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import velmark_httpd  # noqa: E402


def make_site(dest, backhost):
    """Copies demo/site with the back-end's origin filled into every page and script. Pages
    are filled as bytes, so the Latin-1 page keeps its encoding."""
    src = os.path.join(HERE, "site")
    for dirpath, _, files in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        os.makedirs(os.path.join(dest, rel), exist_ok=True)
        for name in files:
            with open(os.path.join(dirpath, name), "rb") as f:
                data = f.read()
            if name.endswith((".html", ".css", ".js")):
                data = data.replace(b"@BACKHOST@", backhost.encode())
            out = os.path.join(dest, rel, name)
            with open(out, "wb") as f:
                f.write(data)
            os.chmod(out, 0o644)
        os.chmod(os.path.join(dest, rel), 0o755)


def form_app(backhost):
    """The application's form handlers: they answer a POST with a redirect to the
    application's own origin and set a cookie for its whole site, as applications do."""
    origin = f"http://{backhost}"

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            fields = urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8", "replace"))
            if self.path.startswith("/feedback"):
                name = fields.get("name", ["friend"])[0]
                target = f"{origin}/thanks.html"
                cookie = f"visitor={urllib.parse.quote(name)}; Path=/"
            else:
                target = f"{origin}/catalogue.html"
                cookie = f"basket={urllib.parse.quote(fields.get('book', [''])[0])}; Path=/"
            self.send_response(303)
            self.send_header("Location", target)
            self.send_header("Set-Cookie", cookie)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            self.send_response(303)
            self.send_header("Location", f"{origin}/contact.html")
            self.send_header("Content-Length", "0")
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    return server


class Demo:
    def __init__(self, port=None, module=None):
        self.server = velmark_httpd.Httpd("httpd", prefix="velmark-demo-")
        self.dir = self.server.dir
        self.back_port = velmark_httpd.free_port()
        self.front_port = port or velmark_httpd.free_port()
        while self.back_port == self.front_port:
            self.back_port = velmark_httpd.free_port()
        self.backhost = f"127.0.0.1:{self.back_port}"
        self.module = module or os.path.join(ROOT, "build", "mod_velmark.so")
        self.app = None
        self.site = os.path.join(self.dir, "site")
        self.conf = self.server.conf_path
        self.error_log = self.server.error_log.path
        self.front_log = os.path.join(self.dir, "front-access.log")
        self.back_log = os.path.join(self.dir, "back-access.log")

    @property
    def proc(self):
        return self.server.proc

    @property
    def url(self):
        return f"http://127.0.0.1:{self.front_port}/app/"

    def config_text(self):
        with open(os.path.join(HERE, "httpd.conf.in")) as f:
            text = f.read()
        words = {
            "@DIR@": self.dir, "@SITE@": self.site, "@FRONTPORT@": str(self.front_port),
            "@BACKPORT@": str(self.back_port), "@BACKHOST@": self.backhost,
            "@APPPORT@": str(self.app.server_address[1]),
            "@LIBEXEC@": velmark_httpd.libexec_dir(),
            "@MODULE@": os.path.abspath(self.module), "@USER@": velmark_httpd.user_lines(),
        }
        for k, v in words.items():
            text = text.replace(k, v)
        return text

    def start(self):
        if not os.path.exists(self.module):
            raise SystemExit(f"{self.module} is missing: run scripts/build.sh first")
        make_site(self.site, self.backhost)
        self.app = form_app(self.backhost)
        threading.Thread(target=self.app.serve_forever, daemon=True).start()
        try:
            self.server.start_httpd(self.config_text(), [self.front_port, self.back_port])
        except velmark_httpd.ServerError as e:
            self.stop()
            raise SystemExit(f"the demo's httpd: {e}")
        return self

    def stop(self):
        self.server.stop()
        if self.app:
            self.app.shutdown()
            self.app.server_close()
            self.app = None

    def cleanup(self):
        self.stop()
        if not os.environ.get("DEMO_KEEP_DIR"):
            self.server.remove()

    def get(self, path, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.front_port, timeout=30)
        try:
            conn.request("GET", path, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.getheaders(), r.read()
        finally:
            conn.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", nargs="?", const="/app/", metavar="PATH",
                    help="fetch PATH through the proxy, print it and stop")
    ap.add_argument("--port", type=int, default=int(os.environ.get("DEMO_PORT") or 0) or None)
    ap.add_argument("--module", default=os.environ.get("VELMARK_MODULE"))
    args = ap.parse_args()
    if os.environ.get("DEMO_CHECK") and not args.check:
        args.check = "/app/"

    demo = Demo(args.port, args.module)
    stopping = threading.Event()

    def on_signal(signum, frame):
        stopping.set()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        demo.start()
        if args.check:
            status, headers, body = demo.get(args.check)
            print(f"GET http://127.0.0.1:{demo.front_port}{args.check}")
            print(f"HTTP {status}")
            for k, v in headers:
                print(f"{k}: {v}")
            print()
            sys.stdout.write(body.decode("utf-8", "replace"))
            sys.stdout.flush()
            return 0 if status == 200 else 1
        print(f"Velmark demo: the back-end application at http://{demo.backhost}/ is published by")
        print(f"httpd with velmark at\n\n    {demo.url}\n")
        print(f"Configuration: {demo.conf}")
        print(f"Error log:     {demo.error_log}")
        print(f"Press Ctrl-C to stop it, or from another terminal: kill {os.getpid()}",
              flush=True)
        while not stopping.is_set():
            if demo.proc.poll() is not None and not stopping.wait(0.5):
                # Ctrl-C reaches httpd too, a moment before or after it reaches us.
                print("httpd stopped unexpectedly; see the error log", file=sys.stderr)
                return 1
            stopping.wait(0.5)
        print("\nStopping.")
        return 0
    finally:
        demo.cleanup()


if __name__ == "__main__":
    sys.exit(main())
