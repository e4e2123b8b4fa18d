"""Through a real reverse proxy on loopback: wrk against every front-end for every page and
concurrency, with the front-end's CPU time per request from /proc (the scheduler's count of
every thread, see cpu_seconds). The 20 MB page is
fetched by whole requests instead (see run_whole): a request there takes up to a second,
and wrk's last, unfinished requests would otherwise count as CPU without a request.

    proxy.py MODULE CORPUSDIR RULES_TEMPLATE OUT.json [SECONDS] [INPROC]

SECONDS is the length of one round of one cell (default 2); every cell has ROUNDS rounds, or
those of ROUNDS_BY_CONNS for its number of connections; the cells of WORK_CELLS (many rules,
character references, script text) WORK_ROUNDS at WORK_CONNS connections, after the others
(alone with VELMARK_BENCH_WORK_ONLY=1 in the environment).

With INPROC (the in-process benchmark binary) the bare libxml2 parse of each page is timed
right before that page's runs, so that the CPU target compares figures taken under the same
load of the machine.

The back-end serves CORPUSDIR, whose links point at the origin in CORPUSDIR/origin.txt,
on the port that origin names."""

import json
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402
from many_rules import many_rules  # noqa: E402

PAGES = ["10k", "100k", "1m", "20m"]
# Every cell is measured in this many rounds, each round running all the front-ends one
# after another; a cell's figures are the medians of its rounds, so that a moment when the
# shared machine was busy falls on one round of a few front-ends and not on the ratio
# between two of them.
ROUNDS = 3
# At one connection a front-end's CPU per request moves by a fifth from one round to the next
# (the plain httpd proxy's on the 1 MB page: from 1.3 to 2.1 ms in one run), where at 8 and
# 64 it moves by a few percent: those cells take more rounds for their medians.
ROUNDS_BY_CONNS = {1: 7}
WHOLE_PAGES = {"20m"}
CONNECTIONS = [1, 8, 64]
# (label, server, path prefix)
TARGETS = [
    ("httpd plain proxy", "httpd", "plain"),
    ("httpd + velmark libxml2", "httpd", "velmark"),
    ("httpd + velmark html5", "httpd", "velmark-html5"),
    ("httpd + mod_substitute literal", "httpd", "subst-lit"),
    ("httpd + mod_substitute regex", "httpd", "subst-rx"),
    ("nginx plain proxy", "nginx", "plain"),
    ("nginx sub_filter", "nginx", "sub"),
    ("nginx sub_filter, 4 strings", "nginx", "sub4"),
    ("nginx subs_filter regex", "nginx", "subs"),
]

# The costs that grow with what is configured and what a page holds, at WORK_CONNS
# connections in WORK_ROUNDS rounds, the cells taking turns in each: (page, label, prefix).
# The rule sets of the locations velmark-html5-NAME: the realistic rules behind N rules for
# other back-ends (MORE_RULES: name, N, regular expressions).
MORE_RULES = [("lit1000", 1000, False), ("rx1000", 1000, True), ("lit100", 100, False)]
WORK_CONNS = 8
WORK_ROUNDS = 5
WORK_CELLS = [
    ("1m", "httpd plain proxy", "plain"),
    ("1m", "httpd + velmark html5", "velmark-html5"),
    ("1m", "html5, + 1,000 literal rules", "velmark-html5-lit1000"),
    ("1m", "html5, + 1,000 regular expressions", "velmark-html5-rx1000"),
    ("1m-amp", "httpd plain proxy", "plain"),
    ("1m-amp", "httpd + velmark html5", "velmark-html5"),
    ("2m-script", "httpd plain proxy", "plain"),
    ("2m-script", "httpd + velmark html5", "velmark-html5"),
    ("2m-script", "html5, + 100 literal rules", "velmark-html5-lit100"),
]

UNIT = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}


def seconds(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    return float(m.group(1)) * UNIT[m.group(2)]


def parse_wrk(out):
    r = {}
    m = re.search(r"(\d+) requests in ([\d.]+)(\w+),", out)
    r["requests"] = int(m.group(1))
    r["rps"] = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M)
        r[f"p{pct}"] = seconds(m.group(1))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    r["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    r["socket_errors"] = sum(int(x) for x in m.groups()) if m else 0
    return r


def run_wrk(url, conns, duration):
    threads = min(conns, 4)
    p = subprocess.run(["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{int(duration)}s",
                        "--timeout", "10s", "--latency", url],
                       capture_output=True, text=True, timeout=duration + 30)
    if p.returncode != 0:
        raise RuntimeError(f"wrk failed on {url}: {p.stderr}")
    return parse_wrk(p.stdout)


def fetch_whole(port, path, buf):
    """One request on a connection of its own, read to the end; returns (seconds, status)."""
    t0 = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                  .encode())
        n = s.recv_into(buf)
        status = int(bytes(buf[:n]).split(b" ", 2)[1]) if n else 0
        while n:
            n = s.recv_into(buf)
    return time.perf_counter() - t0, status


def run_whole(port, path, conns, duration):
    """conns clients, each fetching the page again and again until duration has passed; the
    requests under way then are finished, not cut off, so that the server's CPU time between
    start and end belongs to the requests counted. Bounded: at most 2000 requests in all."""
    deadline = time.perf_counter() + duration
    times, statuses, errors = [], [], []
    lock = threading.Lock()

    def client():
        buf = bytearray(1 << 20)
        while time.perf_counter() < deadline:
            with lock:
                if len(times) + len(errors) >= 2000:
                    return
            try:
                t, status = fetch_whole(port, path, buf)
            except OSError as e:
                with lock:
                    errors.append(str(e))
                continue
            with lock:
                times.append(t)
                statuses.append(status)

    t0 = time.perf_counter()
    threads = [threading.Thread(target=client) for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - t0
    times.sort()
    return {"requests": len(times), "rps": len(times) / wall,
            "p50": statistics.median(times) if times else 0.0,
            "p99": times[min(len(times) - 1, int(len(times) * 0.99))] if times else 0.0,
            "non2xx": sum(1 for s_ in statuses if not 200 <= s_ < 400),
            "socket_errors": len(errors), "whole_requests": True}


def cpu_seconds(srv):
    """CPU time of all the server's threads, to the nanosecond, from the scheduler's own
    count (/proc/PID/task/TID/schedstat). /proc/PID/stat counts in clock ticks, 10 ms per
    process and reading: with nginx's sixteen processes that is up to a tenth of a second
    of a run that costs a second in all. The servers keep their threads for the whole run,
    so no thread's time is lost by its ending."""
    total = 0
    for pid in srv.pids():
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return total / 1e9


def check_rewriting(url, origin):
    """What one response holds: its size and how many origin links are left."""
    body = urllib.request.urlopen(url, timeout=30).read()
    return {"bytes": len(body), "origin_left": body.count(origin.encode()),
            "app_links": body.count(b"/app/")}


def measure(srv, prefix, page, conns, duration):
    """One round of one cell: the load and the server's CPU time over it."""
    path = f"/{prefix}/{page}.html"
    before, ticks_before = cpu_seconds(srv), srv.cpu_seconds()
    t0 = time.perf_counter()
    if page in WHOLE_PAGES:
        r = run_whole(srv.port, path, conns, duration)
    else:
        r = run_wrk(f"http://127.0.0.1:{srv.port}{path}", conns, duration)
    wall = time.perf_counter() - t0
    after, ticks_after = cpu_seconds(srv), srv.cpu_seconds()
    r.update(cpu_per_request=(after - before) / max(r["requests"], 1),
             cpu_seconds=after - before, cpu_seconds_ticks=ticks_after - ticks_before,
             cores_busy=(after - before) / wall)
    return r


def rounds_for(conns):
    return ROUNDS_BY_CONNS.get(conns, ROUNDS)


def median_of(rounds):
    """A cell's figures: the median of its rounds for each rate, time and CPU figure, the
    sums for the counts; the rounds themselves are kept."""
    r = {k: statistics.median(x[k] for x in rounds)
         for k in ("rps", "p50", "p99", "cpu_per_request", "cpu_seconds", "cores_busy")}
    r.update(requests=sum(x["requests"] for x in rounds),
             non2xx=sum(x["non2xx"] for x in rounds),
             socket_errors=sum(x["socket_errors"] for x in rounds),
             rounds=rounds)
    return r


def main():
    module, corpus, rules_template, out_path = sys.argv[1:5]
    duration = int(sys.argv[5]) if len(sys.argv) > 5 else 2
    inproc = sys.argv[6] if len(sys.argv) > 6 else None
    with open(os.path.join(corpus, "origin.txt")) as f:
        origin = f.read().strip()
    port = int(origin.rsplit(":", 1)[1])

    back = servers.back_end(corpus, None)
    back.port = port
    realistic = servers.fill_rules(rules_template, origin)
    front = servers.httpd_front("front", module, origin, realistic,
                                more_rules=[(name, many_rules(realistic, n, regex))
                                            for name, n, regex in MORE_RULES])
    ngx = servers.Nginx(origin, os.cpu_count())
    results = {"origin": origin, "duration": duration, "rounds": ROUNDS,
               "rounds_by_conns": {str(c): rounds_for(c) for c in CONNECTIONS},
               "cores": os.cpu_count(), "runs": [], "checks": {}}
    try:
        back.start()
        front.start()
        ngx.start()
        by_server = {"httpd": front, "nginx": ngx}
        for label, server, prefix in TARGETS:
            base = f"http://127.0.0.1:{by_server[server].port}/{prefix}/"
            results["checks"][label] = {page: check_rewriting(base + page + ".html", origin)
                                        for page in PAGES}
            run_wrk(base + "100k.html", 8, 1)   # warm: threads, back-end connections
        results["bare_parse_s"] = {}
        # VELMARK_BENCH_WORK_ONLY=1: the WORK cells alone, to try a change on them
        for page in [] if os.environ.get("VELMARK_BENCH_WORK_ONLY") else PAGES:
            if inproc:
                reps = "5" if page in WHOLE_PAGES else "9"
                out = subprocess.run([inproc, "sax", os.path.join(corpus, page + ".html"), reps],
                                     check=True, capture_output=True, text=True).stdout.split()
                results["bare_parse_s"][page] = float(out[4])
            for conns in CONNECTIONS:
                rounds = {label: [] for label, _, _ in TARGETS}
                for _ in range(rounds_for(conns)):
                    for label, server, prefix in TARGETS:
                        rounds[label].append(measure(by_server[server], prefix, page, conns,
                                                     duration))
                for label, _, _ in TARGETS:
                    r = median_of(rounds[label])
                    r.update(page=page, conns=conns, target=label)
                    results["runs"].append(r)
                    print(f"  {page:5} c={conns:<3} {label:32} {r['rps']:10.1f} req/s "
                          f"p50 {r['p50'] * 1e3:7.2f} ms  cpu/req {r['cpu_per_request'] * 1e3:7.3f} ms",
                          flush=True)
        results["work"] = []
        results["work_rounds"] = WORK_ROUNDS
        results["work_conns"] = WORK_CONNS
        results["work_checks"] = {}
        for page, label, prefix in WORK_CELLS:
            url = f"http://127.0.0.1:{front.port}/{prefix}/{page}.html"
            results["work_checks"][f"{page} {label}"] = check_rewriting(url, origin)
            run_wrk(url, WORK_CONNS, 1)
        rounds = {(page, label): [] for page, label, _ in WORK_CELLS}
        for _ in range(WORK_ROUNDS):
            for page, label, prefix in WORK_CELLS:
                rounds[(page, label)].append(measure(front, prefix, page, WORK_CONNS, duration))
        for page, label, prefix in WORK_CELLS:
            r = median_of(rounds[(page, label)])
            r.update(page=page, conns=WORK_CONNS, target=label, prefix=prefix)
            results["work"].append(r)
            print(f"  {page:9} c={WORK_CONNS:<3} {label:36} {r['rps']:10.1f} req/s "
                  f"cpu/req {r['cpu_per_request'] * 1e3:8.3f} ms", flush=True)
        results["front_errors"] = [l for l in front.error_lines()
                                   if ":error]" in l or ":crit]" in l or "exit signal" in l]
    finally:
        ngx.remove()
        front.remove()
        back.remove()
    with open(out_path, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
