"""In-process cost per byte: instructions per input byte from callgrind (deterministic on a
busy machine) and MB/s of one core's CPU time (median of several timed runs) for the filter
with no rules and with the realistic rule set, through either engine, the bare libxml2 push
parse and that parse with a minimal serialiser, and the physical floor (a memchr scan to
each '<', a memcpy of the page), the modes taking turns; the top functions of each engine
by instructions.

Then the costs that grow with what is configured and what a page holds (WORK): the html5
engine with the realistic rules beside the same with 1,000 literal or 1,000 regular-expression
rules for other back-ends in front of them, on the page full of character references, on the
script-heavy page with VelmarkExtended On (the realistic rules have it) alone and with 100
literal rules more, each page's memchr scan beside them; the cells take turns in each round.

    inproc_run.py INPROC CORPUSDIR RULES OUT.json WORKDIR

The many-rule sets are made from RULES by many_rules.py, into WORKDIR."""

import json
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from many_rules import many_rules  # noqa: E402

PAGES = ["10k", "100k", "1m", "20m"]
CALLGRIND_PAGES = ["10k", "100k", "1m"]
MODES = ["none", "rules", "h5none", "h5rules", "sax", "serial", "memchr", "memcpy"]
TOP_MODES = ["none", "rules", "h5none", "h5rules"]
TOP_PAGE = "1m"
REPS = 9
# (name, mode, page, rule set): the rule sets by name, made in main
WORK = [
    ("1m realistic", "h5rules", "1m", "realistic"),
    ("1m +1000 literal", "h5rules", "1m", "lit1000"),
    ("1m +1000 regex", "h5rules", "1m", "rx1000"),
    ("1m memchr", "memchr", "1m", "realistic"),
    ("1m-amp realistic", "h5rules", "1m-amp", "realistic"),
    ("1m-amp memchr", "memchr", "1m-amp", "realistic"),
    ("2m-script realistic", "h5rules", "2m-script", "realistic"),
    ("2m-script +100 literal", "h5rules", "2m-script", "lit100"),
    ("2m-script memchr", "memchr", "2m-script", "realistic"),
]
WORK_REPS = 9
# The many-rule sets: (name, rules ahead of the realistic ones, regular expressions)
RULE_SETS = [("lit1000", 1000, False), ("rx1000", 1000, True), ("lit100", 100, False)]


def timed_once(inproc, mode, page, env):
    out = subprocess.run([inproc, mode, page, "1"], env=env, check=True,
                         capture_output=True, text=True, timeout=600).stdout.split()
    return int(out[2]), int(out[3]), float(out[4]), out[6] == "1"


def timed(inproc, page, env):
    """Every mode once per round, the rounds one after another: a change in the machine's
    load then falls on all the modes alike instead of on whichever ran at that moment."""
    times = {mode: [] for mode in MODES}
    sizes = {}
    for _ in range(REPS):
        for mode in MODES:
            n, out, t, same = timed_once(inproc, mode, page, env)
            sizes[mode] = (n, out, same)
            times[mode].append(t)
    return {mode: {"bytes": sizes[mode][0], "out_bytes": sizes[mode][1],
                   "output_is_input": sizes[mode][2],
                   "median_s": statistics.median(times[mode]), "min_s": min(times[mode]),
                   "all_s": times[mode]}
            for mode in MODES}


def timed_work(inproc, corpus, envs):
    """The WORK cells in turns, WORK_REPS rounds; each cell's median and every round's time."""
    times = {name: [] for name, _, _, _ in WORK}
    sizes = {}
    for _ in range(WORK_REPS):
        for name, mode, page, rules in WORK:
            n, out, t, _ = timed_once(inproc, mode, os.path.join(corpus, f"{page}.html"),
                                      envs[rules])
            sizes[name] = (n, out)
            times[name].append(t)
    return {name: {"mode": mode, "page": page, "rules": rules, "bytes": sizes[name][0],
                   "out_bytes": sizes[name][1], "median_s": statistics.median(times[name]),
                   "all_s": times[name]}
            for name, mode, page, rules in WORK}


def callgrind(inproc, mode, page, env, workdir):
    base = os.path.join(workdir, f"cg.{mode}.{os.path.basename(page)}")
    for f in os.listdir(workdir):
        if f.startswith(os.path.basename(base)):
            os.unlink(os.path.join(workdir, f))
    subprocess.run(["valgrind", "--tool=callgrind", "--instr-atstart=no",
                    f"--callgrind-out-file={base}", inproc, "callgrind", mode, page],
                   env=env, check=True, capture_output=True, timeout=900)
    dump = base + ".1"   # the dump the run itself asks for: the page alone
    with open(dump) as f:
        text = f.read()
    m = re.search(r"^totals:\s*(\d+)", text, re.M)
    return int(m.group(1)), dump


# "IR (SHARE%)  FILE:FUNCTION [OBJECT]"; the object is left out for code inlined from a
# header, and a function may carry a "[clone .part.0]" of its own before it.
LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*?):(.*?)(?: \[([^\[\]]*)\])?\s*$")


def source_of(path):
    """A source file by its folder and name: html5/tokenizer.cpp, multiarch/strcmp-avx2.S."""
    return "/".join(os.path.normpath(path).split("/")[-2:])


def annotate(dump):
    """Self cost per function, per object file and per source file."""
    out = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=no", "--auto=no", dump],
                         check=True, capture_output=True, text=True).stdout
    funcs, objects, files = [], {}, {}
    for line in out.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        ir = int(m.group(1).replace(",", ""))
        named = m.group(5) and not m.group(5).startswith("clone ")
        obj = os.path.basename(m.group(5)) if named else "(inlined, object not named)"
        funcs.append({"ir": ir, "share": float(m.group(2)), "file": m.group(3),
                      "function": m.group(4), "object": obj})
        objects[obj] = objects.get(obj, 0) + ir
        src = source_of(m.group(3))
        files[src] = files.get(src, 0) + ir
    return funcs, objects, files


CALL = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+([<*])\s+(.*?):(.*?)"
                  r"(?: \(([\d,]+)x\))?(?: \[([^\[\]]*)\])?\s*$")


def callers(dump, functions):
    """For each of the functions (callgrind's full names), who calls it and how many of its
    instructions each caller's calls cost: which code the library's time is spent for."""
    out = subprocess.run(["callgrind_annotate", "--tree=caller", "--inclusive=no", "--auto=no",
                          "--threshold=100", dump],
                         check=True, capture_output=True, text=True).stdout
    found, block = {}, []
    for line in out.splitlines():
        m = CALL.match(line)
        if not m:
            block = []
            continue
        if m.group(2) == "<":
            block.append({"ir": int(m.group(1).replace(",", "")), "function": m.group(4),
                          "file": source_of(m.group(3)),
                          "calls": int(m.group(5).replace(",", "")) if m.group(5) else 0})
        else:
            if m.group(4) in functions:
                found[m.group(4)] = sorted(block, key=lambda c: -c["ir"])[:5]
            block = []
    return found


def main():
    inproc, corpus, rules, out_path, workdir = sys.argv[1:6]
    os.makedirs(workdir, exist_ok=True)
    env = dict(os.environ, VELMARK_RULES=rules)
    envs = {"realistic": env}
    with open(rules) as f:
        realistic = f.read()
    for name, n, regex in RULE_SETS:
        path = os.path.join(workdir, f"rules_{name}.conf")
        with open(path, "w") as f:
            f.write(many_rules(realistic, n, regex))
        envs[name] = dict(os.environ, VELMARK_RULES=path)
    engines = subprocess.run([inproc, "engines"], check=True, capture_output=True,
                             text=True).stdout.split()
    results = {"timing": {}, "callgrind": {}, "top": {}, "objects": {}, "files": {}, "callers": {},
               "html5_engine": engines[1]}
    print(f"  html5 engine: {engines[1]}", flush=True)
    for page in PAGES:
        path = os.path.join(corpus, f"{page}.html")
        for mode, r in timed(inproc, path, env).items():
            results["timing"][f"{mode}/{page}"] = r
            print(f"  {page:5} {mode:7} {r['bytes'] / r['median_s'] / 1e6:8.1f} MB/s", flush=True)
    for page in CALLGRIND_PAGES:
        path = os.path.join(corpus, f"{page}.html")
        for mode in MODES:
            ir, dump = callgrind(inproc, mode, path, env, workdir)
            size = os.path.getsize(path)
            results["callgrind"][f"{mode}/{page}"] = {"ir": ir, "bytes": size,
                                                      "ir_per_byte": ir / size}
            funcs, objects, files = annotate(dump)
            results["objects"][f"{mode}/{page}"] = objects
            if page == TOP_PAGE and mode in TOP_MODES:
                results["top"][mode] = funcs[:25]
                libc = [f["function"] for f in funcs[:12] if f["object"].startswith("libc")]
                results["callers"][mode] = callers(dump, set(libc))
                results["files"][mode] = sorted(files.items(), key=lambda x: -x[1])[:20]
            print(f"  {page:5} {mode:7} {ir / size:8.1f} instructions/byte", flush=True)
    results["work"] = timed_work(inproc, corpus, envs)
    for name, r in results["work"].items():
        print(f"  {name:24} {r['bytes'] / r['median_s'] / 1e6:8.1f} MB/s", flush=True)
    results["work_callgrind"] = {}
    for name, mode, page, rules in WORK:
        if mode == "memchr":
            continue
        path = os.path.join(corpus, f"{page}.html")
        ir, _ = callgrind(inproc, mode, path, envs[rules], workdir)
        results["work_callgrind"][name] = {"ir": ir, "bytes": os.path.getsize(path),
                                           "ir_per_byte": ir / os.path.getsize(path)}
        print(f"  {name:24} {ir / os.path.getsize(path):8.1f} instructions/byte", flush=True)
    with open(out_path, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
