"""Where the front-end's CPU goes under the real host: perf samples the front-end httpd child
while wrk fetches one page through velmark (realistic rules) on one connection, once through
each engine.

    profile_httpd.py MODULE CORPUSDIR RULES_TEMPLATE OUT.json [PAGE]

Writes the share of samples per object file and the top symbols, per engine; without a
usable perf it writes {"available": false} and the report leaves the section out."""

import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402

ROW = re.compile(r"^\s*([\d.]+)%\s+(\S+)\s*(?:\[\.\]|\[k\])?\s*(.*)$")


def perf_table(data, sort):
    out = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", sort,
                          "-g", "none", "--stdio"], capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        m = ROW.match(line)
        if m:
            rows.append({"share": float(m.group(1)), "object": m.group(2),
                         "symbol": m.group(3).strip()})
    return rows


def main():
    module, corpus, rules_template, out_path = sys.argv[1:5]
    page = sys.argv[5] if len(sys.argv) > 5 else "100k"
    result = {"available": False, "page": page}
    if not shutil.which("perf"):
        with open(out_path, "w") as f:
            json.dump(result, f)
        return
    with open(os.path.join(corpus, "origin.txt")) as f:
        origin = f.read().strip()
    back = servers.back_end(corpus, None)
    back.port = int(origin.rsplit(":", 1)[1])
    front = servers.httpd_front("perf", module, origin, servers.fill_rules(rules_template, origin))
    data = os.path.join(front.dir, "perf.data")
    try:
        back.start()
        front.start()
        child = front.child_pids()[0]
        result["engines"] = {}
        for engine, prefix in (("libxml2", "velmark"), ("html5", "velmark-html5")):
            url = f"http://127.0.0.1:{front.port}/{prefix}/{page}.html"
            subprocess.run(["wrk", "-t", "1", "-c", "1", "-d", "1s", url], capture_output=True)
            load = subprocess.Popen(["wrk", "-t", "1", "-c", "1", "-d", "5s", url],
                                    stdout=subprocess.DEVNULL)
            time.sleep(0.5)
            rec = subprocess.run(["perf", "record", "-q", "-F", "2000", "-o", data, "-p",
                                  str(child), "--", "sleep", "3"], capture_output=True, text=True)
            load.wait(timeout=30)
            if rec.returncode == 0 and os.path.exists(data):
                result["available"] = True
                result["engines"][engine] = {"objects": perf_table(data, "dso"),
                                             "symbols": perf_table(data, "dso,sym")[:25]}
            else:
                result["error"] = rec.stderr[-500:]
            if os.path.exists(data):
                os.unlink(data)
    finally:
        front.remove()
        back.remove()
    with open(out_path, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
