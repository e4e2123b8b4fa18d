"""Where the html5 engine's CPU per request under httpd goes beyond its in-process cost: the
front-end's CPU per request (user and system apart), minor page faults and context switches
per request, for the plain proxy and the html5 engine, under front-ends that differ only in
one setting of the host (ProxyIOBufferSize: the size of the pieces mod_proxy reads from the
back-end and passes down, 8 KB by default) or in the module's build, wrk rounds taking turns.

    gap.py MODULE[,MODULE...] CORPUSDIR [PAGE] [CONNS] [ROUNDS] [SECONDS] [IOBUF,IOBUF...]

CORPUSDIR holds the pages and origin.txt, as bench/proxy.py takes them."""

import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxy  # noqa: E402
import servers  # noqa: E402

TARGETS = [("plain", "plain"), ("html5", "velmark-html5")]
CLK_TCK = os.sysconf("SC_CLK_TCK")


def counters(srv):
    """utime, stime (s), minor faults, voluntary and involuntary context switches of all the
    server's processes."""
    ut = st = flt = vol = invol = 0
    for pid in srv.pids():
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            flt += int(fields[7])
            ut += int(fields[11])
            st += int(fields[12])
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches"):
                            vol += int(line.split()[1])
                        elif line.startswith("nonvoluntary_ctxt_switches"):
                            invol += int(line.split()[1])
        except OSError:
            pass
    return ut / CLK_TCK, st / CLK_TCK, flt, vol, invol


def main():
    module, corpus = sys.argv[1:3]
    page = sys.argv[3] if len(sys.argv) > 3 else "1m"
    conns = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    seconds = int(sys.argv[6]) if len(sys.argv) > 6 else 3
    iobufs = [int(x) for x in (sys.argv[7] if len(sys.argv) > 7 else "8192").split(",")]
    with open(os.path.join(corpus, "origin.txt")) as f:
        origin = f.read().strip()
    rules = servers.fill_rules(os.path.join(servers.HERE, "rules.conf"), origin)
    back = servers.back_end(corpus, None)
    back.port = int(origin.rsplit(":", 1)[1])
    fronts = []
    for m, path in enumerate(module.split(",")):
        for size in iobufs:
            front = servers.httpd_front(f"gap{m}-{size}", path, origin, rules)
            front.body = f"ProxyIOBufferSize {size}\n" + front.body
            fronts.append((f"{m}:{size}", front))
    got = {(size, name): [] for size, _ in fronts for name, _ in TARGETS}
    try:
        back.start()
        for _, front in fronts:
            front.start()
        for _, front in fronts:
            for _, prefix in TARGETS:
                proxy.run_wrk(f"http://127.0.0.1:{front.port}/{prefix}/{page}.html", conns, 1)
        for _ in range(rounds):
            for size, front in fronts:
                for name, prefix in TARGETS:
                    a = counters(front)
                    r = proxy.measure(front, prefix, page, conns, seconds)
                    b = counters(front)
                    n = max(r["requests"], 1)
                    got[(size, name)].append({
                        "cpu": r["cpu_per_request"], "user": (b[0] - a[0]) / n,
                        "sys": (b[1] - a[1]) / n, "faults": (b[2] - a[2]) / n,
                        "vol": (b[3] - a[3]) / n, "invol": (b[4] - a[4]) / n})
    finally:
        for _, front in fronts:
            front.remove()
        back.remove()
    print(f"page {page}, {conns} connections, {rounds} rounds of {seconds} s; per request, "
          "medians of the rounds")
    print(f"{'module:iobuf':>12} {'target':6} {'cpu ms':>8} {'user ms':>8} {'sys ms':>8} "
          f"{'faults':>7} {'vol cs':>7} {'invol cs':>8}  cpu ms by round")
    for size, _ in fronts:
        for name, _ in TARGETS:
            rs = got[(size, name)]
            med = {k: statistics.median(x[k] for x in rs) for k in rs[0]}
            print(f"{size:>12} {name:6} {med['cpu'] * 1e3:8.3f} {med['user'] * 1e3:8.3f} "
                  f"{med['sys'] * 1e3:8.3f} {med['faults']:7.2f} {med['vol']:7.2f} "
                  f"{med['invol']:8.2f}  " + " ".join(f"{x['cpu'] * 1e3:.3f}" for x in rs))


if __name__ == "__main__":
    main()
