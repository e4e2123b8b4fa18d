"""The servers of the benchmarks, each its own process on a loopback port: a back-end httpd
serving the corpus, front-end httpds proxying to it (plain, with velmark, with
mod_substitute) and nginx (plain, sub_filter, the substitutions filter module).

Every server runs in the foreground as a child of this process and is stopped by its PID."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HOST_MODULES = ["mpm_event", "authz_core", "authz_host", "proxy", "proxy_http", "mime", "dir",
                "alias", "filter", "substitute"]
NGINX_SUBS = "/usr/lib/nginx/modules/ngx_http_subs_filter_module.so"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def apxs(var):
    return subprocess.run(["apxs", "-q", var], check=True, capture_output=True,
                          text=True).stdout.strip()


def wait_listening(proc, port, what, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited: " + (proc.stderr.read().decode()
                                                     if proc.stderr else ""))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not start listening on {port}")


def fill_rules(template_path, origin):
    hostport = origin.split("//", 1)[1]
    port = hostport.rsplit(":", 1)[1]
    with open(template_path) as f:
        text = f.read()
    return (text.replace("@ORIGIN@", origin).replace("@HOSTPORT@", hostport)
                .replace("@PORT@", port).replace("@RXHOSTPORT@", re.escape(hostport)))


class Server:
    """A process group of one server: its main PID and the children it forks."""

    def __init__(self, name):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"velmark-bench-{name}-")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.proc = None

    def pids(self):
        if not self.proc:
            return []
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True)
        return [self.proc.pid] + [int(p) for p in out.stdout.split()]

    def child_pids(self):
        return self.pids()[1:]

    def cpu_seconds(self):
        """utime + stime of the main process and its children, as the kernel counts them."""
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except OSError:
                pass
        return total / CLK_TCK

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


class Httpd(Server):
    def __init__(self, name, module, body, mpm=None):
        super().__init__(name)
        self.module = module
        self.body = body
        # One child with enough threads for the largest load keeps the process set fixed
        # while the CPU counters are read.
        self.mpm = mpm or ("StartServers 1\nServerLimit 1\nThreadsPerChild 80\n"
                           "MaxRequestWorkers 80\nMinSpareThreads 1\nMaxSpareThreads 80\n"
                           "ThreadLimit 80\n")

    def config(self):
        libexec = apxs("LIBEXECDIR")
        loads = "\n".join(f"LoadModule {m}_module {libexec}/mod_{m}.so" for m in HOST_MODULES)
        if self.module:
            loads += f"\nLoadModule velmark_module {self.module}"
        user = "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""
        return f"""ServerRoot "{self.dir}"
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
{loads}
{user}
PidFile "{self.dir}/httpd.pid"
DefaultRuntimeDir "{self.dir}"
ErrorLog "{self.dir}/error.log"
LogLevel warn
TypesConfig /dev/null
AddType text/html .html
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 30
Timeout 60
EnableSendfile On
{self.mpm}
{self.body}
"""

    def start(self):
        path = os.path.join(self.dir, "httpd.conf")
        with open(path, "w") as f:
            f.write(self.config())
        self.proc = subprocess.Popen(["/usr/sbin/apache2", "-f", path, "-DFOREGROUND"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_listening(self.proc, self.port, self.name)
        return self

    def error_lines(self):
        try:
            with open(os.path.join(self.dir, "error.log"), errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []


def back_end(docroot, module):
    docroot = os.path.abspath(docroot)
    body = f"""DocumentRoot "{docroot}"
<Directory "{docroot}">
    Require all granted
    Options None
</Directory>
"""
    return Httpd("back", module, body, mpm=("StartServers 2\nServerLimit 4\nThreadsPerChild 64\n"
                                            "ThreadLimit 64\nMaxRequestWorkers 256\n"
                                            "MinSpareThreads 1\nMaxSpareThreads 256\n"))


def httpd_front(name, module, origin, rules, mpm=None):
    """Locations /plain/ (no rewriting), /velmark/ (the libxml2 engine, the default),
    /velmark-html5/ (VelmarkEngine html5, the same rules), /subst-lit/, /subst-rx/, each
    proxying to the back-end; the rewriting ones publish its origin under /app/."""
    rx = re.escape(origin + "/")
    rule_lines = "\n        ".join(rules.strip().splitlines())
    body = f"""ProxyRequests Off
<Location "/plain/">
    ProxyPass "{origin}/"
</Location>
<Location "/velmark/">
    ProxyPass "{origin}/"
    SetOutputFilter velmark
        {rule_lines}
</Location>
<Location "/velmark-html5/">
    ProxyPass "{origin}/"
    SetOutputFilter velmark
    VelmarkEngine html5
        {rule_lines}
</Location>
<Location "/subst-lit/">
    ProxyPass "{origin}/"
    SetOutputFilter SUBSTITUTE
    SubstituteMaxLineLength 32m
    Substitute "s|{origin}/|/app/|nq"
</Location>
<Location "/subst-rx/">
    ProxyPass "{origin}/"
    SetOutputFilter SUBSTITUTE
    SubstituteMaxLineLength 32m
    Substitute "s|{rx}|/app/|q"
</Location>
"""
    return Httpd(name, module, body, mpm)


class Nginx(Server):
    def __init__(self, origin, workers):
        super().__init__("nginx")
        self.origin = origin
        self.workers = workers

    def config(self):
        back = self.origin.split("//", 1)[1]
        rx = re.escape(back)
        proxy = ("proxy_pass http://back/; proxy_http_version 1.1; "
                 "proxy_set_header Connection \"\"; proxy_set_header Accept-Encoding \"\";")
        d = self.dir
        return f"""load_module {NGINX_SUBS};
daemon off;
master_process on;
worker_processes {self.workers};
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    proxy_max_temp_file_size 0;
    keepalive_requests 1000000;
    upstream back {{ server {back}; keepalive 128; }}
    server {{
        listen 127.0.0.1:{self.port};
        location /plain/ {{ {proxy} }}
        location /sub/ {{ {proxy}
            sub_filter '{self.origin}/' '/app/'; sub_filter_once off; }}
        location /subs/ {{ {proxy}
            subs_filter 'http://{rx}/' '/app/' gr; }}
    }}
}}
"""

    def start(self):
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(self.config())
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-p", self.dir, "-c", path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_listening(self.proc, self.port, "nginx")
        return self
