"""What the filter's frame costs under the real host beyond the engine's own work: the
front-end's CPU per request through the plain proxy and through each engine, back to back in
the same rounds, and optionally the system calls per request of each.

    profile_frame.py MODULE[,MODULE...] CORPUSDIR RULES_TEMPLATE [SECONDS] [--strace]
                     [--pages 100k,1m] [--conns 1,8] [--rounds 3] [--targets plain,html5]

CORPUSDIR holds the pages and origin.txt, as bench/proxy.py takes them. With several module
builds (a change and the build before it) each gets a front-end of its own and the rounds
run them all one after another, so that they meet the same load of the shared machine.
Prints one line per cell (the median of its rounds); with --strace, one more load per
target on one connection under `strace -c -f` of the front-end's child, and the calls per
request of each kind."""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxy  # noqa: E402
import servers  # noqa: E402

TARGETS = [("plain", "plain"), ("libxml2", "velmark"), ("html5", "velmark-html5")]
STRACE_ROW = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$")


def syscalls(front, url, seconds):
    """Calls per kind during a bounded one-connection load, and the requests it made."""
    child = front.child_pids()[0]
    out = os.path.join(front.dir, "strace.txt")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(child)],
                              stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        r = proxy.run_wrk(url, 1, seconds)
    finally:
        tracer.terminate()
        tracer.wait(timeout=30)
    calls = {}
    with open(out) as f:
        for line in f:
            m = STRACE_ROW.match(line)
            if m:
                calls[m.group(2)] = int(m.group(1))
    return calls, r["requests"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("module")
    ap.add_argument("corpus")
    ap.add_argument("rules")
    ap.add_argument("seconds", nargs="?", type=int, default=3)
    ap.add_argument("--strace", action="store_true")
    ap.add_argument("--pages", default="100k,1m")
    ap.add_argument("--conns", default="1,8")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--targets", default=",".join(t for t, _ in TARGETS))
    a = ap.parse_args()
    targets = [t for t in TARGETS if t[0] in a.targets.split(",")]

    with open(os.path.join(a.corpus, "origin.txt")) as f:
        origin = f.read().strip()
    modules = a.module.split(",")
    back = servers.back_end(a.corpus, None)
    back.port = int(origin.rsplit(":", 1)[1])
    rules = servers.fill_rules(a.rules, origin)
    fronts = [servers.httpd_front(f"frame{i}", m, origin, rules) for i, m in enumerate(modules)]
    # (label, front-end, path prefix): the plain proxy once, each engine through each build.
    cells = []
    for label, prefix in targets:
        for i, front in enumerate(fronts):
            if label == "plain" and i:
                continue
            tag = f"{label}/{i}" if len(fronts) > 1 and label != "plain" else label
            cells.append((tag, front, prefix))
    try:
        back.start()
        for front in fronts:
            front.start()
        for _, front, prefix in cells:
            proxy.run_wrk(f"http://127.0.0.1:{front.port}/{prefix}/100k.html", 8, 1)
        for page in a.pages.split(","):
            for conns in [int(c) for c in a.conns.split(",")]:
                rounds = {tag: [] for tag, _, _ in cells}
                for _ in range(a.rounds):
                    for tag, front, prefix in cells:
                        rounds[tag].append(proxy.measure(front, prefix, page, conns, a.seconds))
                plain = None
                for tag, _, _ in cells:
                    cpu = statistics.median(x["cpu_per_request"] for x in rounds[tag])
                    rps = statistics.median(x["rps"] for x in rounds[tag])
                    plain = cpu if tag == "plain" else plain
                    ratio = f"  x{cpu / plain:4.2f}" if plain and tag != "plain" else ""
                    print(f"{page:5} c={conns:<2} {tag:10} {rps:9.1f} req/s  "
                          f"cpu/req {cpu * 1e3:7.3f} ms{ratio}", flush=True)
        if a.strace:
            for page in a.pages.split(","):
                for tag, front, prefix in cells:
                    calls, n = syscalls(front, f"http://127.0.0.1:{front.port}/{prefix}/{page}.html",
                                        2)
                    top = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
                    print(f"{page:5} {tag:10} {n} requests, per request: " +
                          ", ".join(f"{k} {v / max(n, 1):.1f}" for k, v in top), flush=True)
        for i, front in enumerate(fronts):
            errors = [l for l in front.error_lines() if ":error]" in l or ":crit]" in l]
            if errors:
                print(f"front-end {i} errors:", *errors[:5], sep="\n  ")
    finally:
        for front in fronts:
            front.remove()
        back.remove()


if __name__ == "__main__":
    main()
