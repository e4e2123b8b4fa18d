"""The servers of the benchmarks, each its own process on a loopback port: a back-end httpd
serving the corpus, front-end httpds proxying to it (plain, with velmark, with
mod_substitute) and nginx (plain, sub_filter, the substitutions filter module).

Every server runs in the foreground as a child of this process and is stopped by its PID,
through tools/velmark_httpd.py as the tests' and the demo's servers are."""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import velmark_httpd  # noqa: E402
HOST_MODULES = ["mpm_event", "authz_core", "authz_host", "proxy", "proxy_http", "mime", "dir",
                "alias", "filter", "substitute"]
NGINX_SUBS = "/usr/lib/nginx/modules/ngx_http_subs_filter_module.so"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def fill_rules(template_path, origin):
    hostport = origin.split("//", 1)[1]
    port = hostport.rsplit(":", 1)[1]
    with open(template_path) as f:
        text = f.read()
    return (text.replace("@ORIGIN@", origin).replace("@HOSTPORT@", hostport)
                .replace("@PORT@", port).replace("@RXHOSTPORT@", re.escape(hostport)))


class Server(velmark_httpd.Server):
    """A server on one port: its main PID and the children it forks."""

    def __init__(self, name):
        super().__init__(name, prefix=f"velmark-bench-{name}-")
        self.port = velmark_httpd.free_port()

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


class Httpd(Server, velmark_httpd.Httpd):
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
        head = self.head([self.port], HOST_MODULES, self.module)
        return f"""{head}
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
        return self.start_httpd(self.config(), [self.port])

    def error_lines(self):
        return self.error_log.since(0, settle=0)


def back_end(docroot, module):
    """Serves a copy of docroot (hard links where it can) from the server's own folder, which
    its unprivileged user can read wherever the corpus was made."""
    server = Httpd("back", module, "", mpm=("StartServers 2\nServerLimit 4\nThreadsPerChild 64\n"
                                          "ThreadLimit 64\nMaxRequestWorkers 256\n"
                                          "MinSpareThreads 1\nMaxSpareThreads 256\n"))
    docroot = velmark_httpd.readable_copy(docroot, os.path.join(server.dir, "docroot"), link=True)
    server.body = f"""DocumentRoot "{docroot}"
<Directory "{docroot}">
    Require all granted
    Options None
</Directory>
"""
    return server


def httpd_front(name, module, origin, rules, mpm=None, more_rules=()):
    """Locations /plain/ (no rewriting), /velmark/ (the libxml2 engine, the default),
    /velmark-html5/ (VelmarkEngine html5, the same rules), /velmark-css/ (the same with
    VelmarkStylesheets On, for style sheets), /subst-lit/, /subst-rx/, each
    proxying to the back-end; the rewriting ones publish its origin under /app/. more_rules:
    (NAME, RULES) pairs, each a location /velmark-html5-NAME/ with those rules instead."""
    rx = re.escape(origin + "/")
    rule_lines = "\n        ".join(rules.strip().splitlines())
    more = ""
    for n, text in more_rules:
        lines = "\n        ".join(text.strip().splitlines())
        more += f"""<Location "/velmark-html5-{n}/">
    ProxyPass "{origin}/"
    SetOutputFilter velmark
    VelmarkEngine html5
        {lines}
</Location>
"""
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
<Location "/velmark-css/">
    ProxyPass "{origin}/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkStylesheets On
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
{more}"""
    return Httpd(name, module, body, mpm)


class Nginx(Server):
    def __init__(self, origin, workers):
        super().__init__("nginx")
        self.origin = origin
        self.workers = workers

    def config(self):
        back = self.origin.split("//", 1)[1]
        port = back.rsplit(":", 1)[1]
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
        location /sub4/ {{ {proxy}
            sub_filter '{self.origin}/' '/app/'; sub_filter 'https://{back}/' '/app/';
            sub_filter '//{back}/' '/app/'; sub_filter 'http://localhost:{port}/' '/app/';
            sub_filter_once off; }}
        location /subs/ {{ {proxy}
            subs_filter 'http://{rx}/' '/app/' gr; }}
    }}
}}
"""

    def start(self):
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(self.config())
        return self.launch(["/usr/sbin/nginx", "-p", self.dir, "-c", path], [self.port])
