"""Style sheets through the reverse proxy: the front-end's CPU per request for a style sheet
read by velmark (VelmarkStylesheets On, the realistic rules) beside the plain proxy's, and the
reader's rate in-process on the same sheets.

    stylesheets.py MODULE INPROC [CONNS] [ROUNDS]

The sheets are the ones Debian's documentation packages and JavaScript libraries on this
machine ship (/usr/share/doc, /usr/share/javascript), served as they are by a back-end on
loopback: each one of at least 2 KB, and all of them in one file. Rounds alternate between the
plain proxy and velmark, so that the machine's load falls on both alike."""

import glob
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxy  # noqa: E402
import servers  # noqa: E402


def sheets():
    found = sorted(p for d in ("/usr/share/doc", "/usr/share/javascript")
                   for p in glob.glob(os.path.join(d, "**", "*.css"), recursive=True)
                   if os.path.isfile(p) and os.path.getsize(p) >= 2048)
    if not found:
        sys.exit("no style sheets under /usr/share/doc or /usr/share/javascript")
    return found


def main():
    module, inproc = sys.argv[1:3]
    conns = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    files = sheets()
    work = tempfile.mkdtemp(prefix="velmark-sheets-")
    os.chmod(work, 0o755)
    data = b"".join(open(p, "rb").read() for p in files)
    with open(os.path.join(work, "all.css"), "wb") as f:
        f.write(data)
    os.chmod(os.path.join(work, "all.css"), 0o644)
    print(f"{len(files)} style sheets, {len(data)} bytes in all.css")

    rules_path = os.path.join(work, "rules.conf")
    back = servers.back_end(work, None)
    back.start()
    origin = f"http://127.0.0.1:{back.port}"
    rules = servers.fill_rules(os.path.join(servers.HERE, "rules.conf"), origin)
    with open(rules_path, "w") as f:
        f.write(rules)
    env = dict(os.environ, VELMARK_RULES=rules_path)
    out = subprocess.run([inproc, "cssrules", os.path.join(work, "all.css"), "9"], env=env,
                         capture_output=True, text=True, check=True).stdout.split()
    median = float(out[4])
    print(f"in-process, realistic rules: {len(data) / median / 1e6:.0f} MB/s per core "
          f"(median of 9 runs, {median * 1e3:.3f} ms)")

    front = servers.httpd_front("F", module, origin, rules)
    seen = {"plain": [], "velmark-css": []}
    try:
        front.start()
        for _ in range(rounds):
            for loc in seen:
                url = f"http://127.0.0.1:{front.port}/{loc}/all.css"
                before = front.cpu_seconds()
                r = proxy.run_wrk(url, conns, 3)
                seen[loc].append((front.cpu_seconds() - before) / r["requests"])
        for loc, cpu in seen.items():
            print(f"{loc}: {statistics.median(cpu) * 1e3:.3f} ms CPU/request "
                  f"(rounds {', '.join(f'{c * 1e3:.3f}' for c in cpu)})")
        ratio = statistics.median(seen["velmark-css"]) / statistics.median(seen["plain"])
        print(f"velmark over the plain proxy: {ratio:.2f}x ({conns} connections)")
    finally:
        front.remove()
        back.remove()


if __name__ == "__main__":
    main()
