"""A/B of two builds of the module through the same reverse proxy: for trying a change on the
hot path before it is applied. Each build runs in its own front-end httpd in front of one
back-end; wrk runs alternate between them so that the machine's load falls on both alike.

    compare_modules.py CORPUSDIR MODULE_A MODULE_B [PAGE] [CONNS] [ROUNDS] [LOCATION]

LOCATION is the front-end's location to load: velmark (the default: the libxml2 engine) or
velmark-html5. Prints requests/s and front-end CPU per request of each round and their
medians."""

import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxy  # noqa: E402
import servers  # noqa: E402


def main():
    corpus, mod_a, mod_b = sys.argv[1:4]
    page = sys.argv[4] if len(sys.argv) > 4 else "100k"
    conns = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 5
    location = sys.argv[7] if len(sys.argv) > 7 else "velmark"
    with open(os.path.join(corpus, "origin.txt")) as f:
        origin = f.read().strip()
    rules = servers.fill_rules(os.path.join(servers.HERE, "rules.conf"), origin)
    back = servers.back_end(corpus, None)
    back.port = int(origin.rsplit(":", 1)[1])
    fronts = {"A": servers.httpd_front("A", mod_a, origin, rules),
              "B": servers.httpd_front("B", mod_b, origin, rules)}
    seen = {"A": [], "B": []}
    try:
        back.start()
        for f in fronts.values():
            f.start()
        for _ in range(rounds):
            for name, f in fronts.items():
                url = f"http://127.0.0.1:{f.port}/{location}/{page}.html"
                before = f.cpu_seconds()
                r = proxy.run_wrk(url, conns, 3)
                cpu = (f.cpu_seconds() - before) / r["requests"]
                seen[name].append((r["rps"], cpu))
                print(f"  {name}: {r['rps']:8.1f} req/s  {cpu * 1e3:.3f} ms CPU/request", flush=True)
    finally:
        for f in fronts.values():
            f.remove()
        back.remove()
    for name in seen:
        rps = statistics.median(x for x, _ in seen[name])
        cpu = statistics.median(c for _, c in seen[name])
        print(f"{name} median: {rps:.1f} req/s, {cpu * 1e3:.3f} ms CPU/request")


if __name__ == "__main__":
    main()
