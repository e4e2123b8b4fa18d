"""Writes REPORT.md, FIDELITY.md and the plots from the JSON files of one run.

    report.py WORKDIR RESULTSDIR"""

import datetime
import json
import os
import platform
import re
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MODE_NAMES = {
    "none": "(a) libxml2 engine, no rules",
    "rules": "(b) libxml2 engine, realistic rules",
    "sax": "(c) bare libxml2 parse, empty handlers",
    "serial": "(d) bare parse + minimal serialiser",
    "h5none": "(e) html5 engine, no rules",
    "h5rules": "(f) html5 engine, realistic rules",
    "memchr": "(g) memchr to each '<'",
    "memcpy": "(h) memcpy of the page",
}
ENGINE_MODES = ("none", "rules", "h5none", "h5rules")
FLOOR_MODES = ("memchr", "memcpy")
# The front-ends of the proxy runs that the targets compare.
PLAIN = "httpd plain proxy"
LIBXML2 = "httpd + velmark libxml2"
HTML5 = "httpd + velmark html5"
NGINX_PLAIN = "nginx plain proxy"
SUB_FILTER = "nginx sub_filter"
# sub_filter given every literal mapping of the realistic rule set (the back-end's origin in
# its four spellings), where SUB_FILTER makes the first alone.
SUB_FILTER_4 = "nginx sub_filter, 4 strings"
# The pages of the html5 engine's targets.
HTML5_TARGET_PAGES = ("100k", "1m", "20m")
# The pages of the html5 engine's CPU target through the proxy.
HTML5_CPU_PAGES = ("10k", "100k", "1m", "20m")
# The libxml2 engine's instructions per page (callgrind, one run of the page, the same
# corpus) at 4860458, before it read pages through the html5 tokenizer: what its in-process
# cost is compared with.
LIBXML2_BASELINE = {"commit": "4860458",
                    "none": {"10k": 1564114, "100k": 19489177, "1m": 214874460},
                    "rules": {"10k": 1564229, "100k": 19570353, "1m": 215297459}}
# Streaming: (path prefix, label)
STREAMS = (("plain", "plain httpd proxy"), ("velmark", "httpd + velmark libxml2"),
           ("velmark-html5", "httpd + velmark html5"))
XML_DECL = "XML declaration dropped (HTML5 reads it as a comment)"


def load(workdir, name):
    with open(os.path.join(workdir, name)) as f:
        return json.load(f)


def cmd(args):
    try:
        p = subprocess.run(args, capture_output=True, text=True)
        return p.stdout + p.stderr
    except OSError:
        return ""


def machine():
    cpu = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    httpd = re.search(r"Server version: (\S+)", cmd(["/usr/sbin/apache2", "-v"]))
    nginx = re.search(r"nginx version: (\S+)", cmd(["/usr/sbin/nginx", "-v"]))
    xml = re.search(r"(\d+\.\d+\.\d+)", cmd(["dpkg-query", "-W", "-f=${Version}", "libxml2"]))
    return {"cores": os.cpu_count(), "cpu": cpu, "memory_gib": mem_kib / 2 ** 20,
            "kernel": platform.release(), "httpd": httpd.group(1) if httpd else "?",
            "nginx": nginx.group(1) if nginx else "?", "libxml2": xml.group(1) if xml else "?"}


def short_function(name):
    """A function's name without its namespace of one file, arguments and clone suffix."""
    name = name.replace("(anonymous namespace)::", "").replace(
        "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
        "std::string")
    return name.split("(")[0].split(" [")[0]


def fmt_ratio(x):
    return f"{x:.2f}x"


def verdict(ok):
    return "met" if ok else "**missed**"


def plot_inproc(inproc, res, pages):
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.5))
    width = 0.8 / len(MODE_NAMES)
    for i, mode in enumerate(MODE_NAMES):
        xs = [p + (i - len(MODE_NAMES) / 2 + 0.5) * width for p in range(len(pages))]
        ipb = [inproc["callgrind"].get(f"{mode}/{pg}", {}).get("ir_per_byte", float("nan"))
               for pg in pages]
        mbps = [inproc["timing"][f"{mode}/{pg}"]["bytes"] / inproc["timing"][f"{mode}/{pg}"]["median_s"]
                / 1e6 for pg in pages]
        axes[0].bar(xs, ipb, width, label=MODE_NAMES[mode])
        axes[1].bar(xs, mbps, width, label=MODE_NAMES[mode])
    cg_pages = [pg for pg in pages if f"none/{pg}" in inproc["callgrind"]]
    axes[0].set_xlim(-0.5, len(cg_pages) - 0.5)
    for ax, title in ((axes[0], "instructions per input byte (callgrind)"),
                      (axes[1], "MB/s per core (CPU time), median of runs")):
        ax.set_yscale("log")
        ax.set_xticks(range(len(pages)))
        ax.set_xticklabels(pages)
        ax.set_title(title)
        ax.grid(axis="y", alpha=0.3)
    axes[0].legend(fontsize=6)
    fig.tight_layout()
    fig.savefig(os.path.join(res, "inproc.png"), dpi=110)
    plt.close(fig)


def plot_proxy(proxy, res, targets, pages, conns):
    fig, axes = plt.subplots(2, len(pages), figsize=(4.2 * len(pages), 7), squeeze=False)
    base = {(r["page"], r["conns"]): r for r in proxy["runs"] if r["target"] == targets[0]}
    width = 0.8 / len(targets)
    for col, page in enumerate(pages):
        for i, t in enumerate(targets):
            runs = {r["conns"]: r for r in proxy["runs"] if r["target"] == t and r["page"] == page}
            xs = [c + (i - len(targets) / 2 + 0.5) * width for c in range(len(conns))]
            axes[0][col].bar(xs, [runs[c]["rps"] / base[(page, c)]["rps"] for c in conns], width,
                             label=t)
            axes[1][col].bar(xs, [runs[c]["cpu_per_request"] / base[(page, c)]["cpu_per_request"]
                                  for c in conns], width, label=t)
        for row, title in ((0, "requests/s vs plain httpd proxy"),
                           (1, "front-end CPU per request vs plain httpd proxy")):
            ax = axes[row][col]
            ax.set_xticks(range(len(conns)))
            ax.set_xticklabels([f"{c} conn" for c in conns])
            ax.set_title(f"{page}: {title}", fontsize=9)
            ax.axhline(1, color="black", lw=0.6)
            ax.grid(axis="y", alpha=0.3)
    axes[1][0].set_yscale("log")
    for ax in axes[1]:
        ax.set_yscale("log")
    axes[0][0].legend(fontsize=6)
    fig.tight_layout()
    fig.savefig(os.path.join(res, "proxy.png"), dpi=110)
    plt.close(fig)


def plot_rss(streaming, res):
    fig, ax = plt.subplots(figsize=(7, 3.5))
    for prefix, label in STREAMS:
        s = streaming["rss"][prefix]["samples"]
        ax.plot([t for t, _ in s], [r / 1024 for _, r in s], label=label)
    ax.set_xlabel("seconds into the 200 MB response")
    ax.set_ylabel("front-end child RSS, MiB")
    peak = max(r for prefix, _ in STREAMS for _, r in streaming["rss"][prefix]["samples"])
    ax.set_ylim(0, peak / 1024 * 1.3)
    ax.grid(alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(res, "streaming_rss.png"), dpi=110)
    plt.close(fig)


def mbps(inproc, mode, page):
    t = inproc["timing"][f"{mode}/{page}"]
    return t["bytes"] / t["median_s"] / 1e6


def round_ratios(proxy, page, conns, target, base):
    """The lowest and highest of target's CPU per request over base's, round by round (the
    two ran one after the other in each round)."""
    t, b = run_of(proxy, page, conns, target), run_of(proxy, page, conns, base)
    ratios = [x["cpu_per_request"] / y["cpu_per_request"]
              for x, y in zip(t.get("rounds", []), b.get("rounds", []))
              if y["cpu_per_request"] > 0]
    return f"{min(ratios):.2f}-{max(ratios):.2f}" if ratios else "-"


def rounds_text(proxy):
    """'3 rounds', or '3 rounds (7 at 1 connection)' where some loads take more."""
    more = {int(c): n for c, n in proxy.get("rounds_by_conns", {}).items()
            if n != proxy["rounds"]}
    text = f"{proxy['rounds']} rounds"
    if more:
        text += " (" + ", ".join(f"{n} at {c} connection{'s' if c > 1 else ''}"
                                 for c, n in sorted(more.items())) + ")"
    return text


def run_of(proxy, page, conns, target):
    return next(r for r in proxy["runs"] if r["page"] == page and r["conns"] == conns
                and r["target"] == target)


def rate_range(bytes_, times):
    """The lowest and highest MB/s of the rounds."""
    return f"{bytes_ / max(times) / 1e6:,.0f}-{bytes_ / min(times) / 1e6:,.0f}"


def work_ratio(proxy, page, target, base):
    """target's CPU per request over base's in the cells of many rules, references and script
    text: the ratio of the medians and the lowest and highest round by round."""
    runs = {(r["page"], r["target"]): r for r in proxy.get("work", [])}
    t, b = runs[(page, target)], runs[(page, base)]
    per_round = [x["cpu_per_request"] / y["cpu_per_request"]
                 for x, y in zip(t["rounds"], b["rounds"]) if y["cpu_per_request"] > 0]
    return t["cpu_per_request"] / b["cpu_per_request"], min(per_round), max(per_round)


# The rows of the table of growing costs: (label, in-process cell, page, proxy front-end,
# what its ratio is taken against, target limit or None)
WORK_ROWS = [
    ("1 MB page, realistic rules", "1m realistic", "1m", HTML5, PLAIN, None),
    ("1 MB page, realistic + 1,000 literal rules", "1m +1000 literal", "1m",
     "html5, + 1,000 literal rules", HTML5, 1.3),
    ("1 MB page, realistic + 1,000 regular-expression rules", "1m +1000 regex", "1m",
     "html5, + 1,000 regular expressions", HTML5, 2.0),
    ("`&` in every tag (every href with `&amp;`, a title with references), realistic rules",
     "1m-amp realistic", "1m-amp", HTML5, PLAIN, 1.5),
    ("1.9 MB of inline script, `VelmarkExtended On`: the realistic rules (its script rules)",
     "2m-script realistic", "2m-script", HTML5, PLAIN, None),
    ("the same + 100 literal rules", "2m-script +100 literal", "2m-script",
     "html5, + 100 literal rules", HTML5, 1.5),
]


def work_section(w, summary, inproc, proxy, corpus):
    """Many rules, character references and script text: the html5 engine's rate in-process
    beside memchr and its CPU per request through the proxy beside what it is compared with."""
    work = inproc.get("work")
    if not work or not proxy.get("work"):
        w("### Many rules, references in tags, script text\n")
        w("**Not measured in this run.**\n")
        return
    cg = inproc.get("work_callgrind", {})
    w("### Many rules, references in tags, script text\n")
    w("What grows with what administrators configure and what pages hold, through the html5 "
      "engine. The rule sets put 1,000 (or 100) rules for other back-ends, one origin each, "
      "ahead of the realistic rules (`bench/many_rules.py`: literal, or anchored regular "
      "expressions that keep the path; none of them matches, so every link and every script "
      "text is tried against them all). `1m-amp` is the 1 MB page with `&amp;` in every "
      "link's query and a title full of character references on every `a`; `2m-script` is "
      "the 100 KB page with 1.9 MB of JavaScript in one script element "
      "(see the corpus), read with `VelmarkExtended On` (the realistic rules have it), so "
      "that its text goes through every script rule. In-process: MB/s per core, the median "
      f"and the range of {len(next(iter(work.values()))['all_s'])} rounds in which the cells "
      "take turns, beside a `memchr` to each `<` of the same page in the same rounds; "
      "instructions per byte from callgrind. Through httpd: the front-end's CPU per request "
      f"at {proxy['work_conns']} connections, {proxy['work_rounds']} rounds in which the "
      "front-ends take turns; each ratio is the medians' and, in brackets, its lowest and "
      "highest round by round. \"x reference\" is against the plain proxy for a page alone and "
      "against the same page with the realistic rules alone for the rule sets that add to "
      "them. wrk's requests still under way when a round ends count CPU without a request: "
      "at most one per connection, "
      "so the error of a cell is at most the connections over its requests (given).\n")
    w("| work | MB/s per core (range) | memchr MB/s | vs memchr | instructions/byte | "
      "CPU ms/request | requests | x plain proxy (range) | x reference (range) | target |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    runs = {(r["page"], r["target"]): r for r in proxy["work"]}
    for label, cell, page, target, base, limit in WORK_ROWS:
        c = work[cell]
        mem = work[f"{page} memchr"]
        rate = c["bytes"] / c["median_s"] / 1e6
        mrate = mem["bytes"] / mem["median_s"] / 1e6
        ipb = f"{cg[cell]['ir_per_byte']:.2f}" if cell in cg else "n/a"
        r = runs[(page, target)]
        xp, xp_lo, xp_hi = work_ratio(proxy, page, target, PLAIN)
        text_plain = f"{xp:.2f}x ({xp_lo:.2f}-{xp_hi:.2f})"
        if base != PLAIN:
            xr, lo, hi = work_ratio(proxy, page, target, base)
            text_ref = f"{xr:.2f}x ({lo:.2f}-{hi:.2f})"
        else:
            xr, lo, hi, text_ref = xp, xp_lo, xp_hi, "-"
        goal = ""
        if limit:
            goal = f"<= {limit}x: {verdict(xr <= limit)}"
            what = ("the plain proxy" if base == PLAIN else
                    "the realistic rules alone" if page == "1m" else "the script rules alone")
            summary.append((f"html5 engine through httpd, {label}: CPU/request <= {limit}x "
                            f"{what} ({proxy['work_conns']} connections)",
                            f"{xr:.2f}x (rounds {lo:.2f}-{hi:.2f}); "
                            f"{r['cpu_per_request'] * 1e3:.3f} ms per request, "
                            f"{rate:,.0f} MB/s per core in-process", verdict(xr <= limit)))
        w(f"| {label} | {rate:,.0f} ({rate_range(c['bytes'], c['all_s'])}) | {mrate:,.0f} | "
          f"{rate / mrate:.2f}x | {ipb} | {r['cpu_per_request'] * 1e3:.3f} | {r['requests']} | "
          f"{text_plain} | {text_ref} | {goal} |")
    w("")
    w("What each front-end sent (bytes, origin links left, `/app/` links):\n")
    w("| page and front-end | sent |\n|---|---|")
    for name, ch in proxy.get("work_checks", {}).items():
        w(f"| {name} | {ch['bytes']:,} / {ch['origin_left']} / {ch['app_links']} |")
    w("")


def memchr_target(summary, inproc):
    """In-process, the html5 engine with the realistic rules at least 0.6x memchr's rate on the
    same page, round by round."""
    cells = []
    for p in HTML5_TARGET_PAGES:
        h5, mc = inproc["timing"].get(f"h5rules/{p}"), inproc["timing"].get(f"memchr/{p}")
        if not h5 or not mc:
            continue
        ratio = mc["median_s"] / h5["median_s"]
        per = [m / h for m, h in zip(mc.get("all_s", []), h5.get("all_s", []))]
        rng = f"{min(per):.2f}-{max(per):.2f}" if per else "-"
        cells.append((p, ratio, rng, h5["bytes"] / h5["median_s"] / 1e6,
                      mc["bytes"] / mc["median_s"] / 1e6))
    summary.append(("html5 engine, in-process: MB/s per core >= 0.6x memchr's on the same page, "
                    "realistic rules, 100 KB / 1 MB / 20 MB",
                    "; ".join(f"{p}: {x:.2f}x (rounds {rng}; {a:,.0f} against {b:,.0f} MB/s)"
                              for p, x, rng, a, b in cells),
                    verdict(cells and all(x >= 0.6 for _, x, _, _, _ in cells))))


def libxml2_growth(summary, inproc):
    """The libxml2 engine's instructions per page against LIBXML2_BASELINE's."""
    cells = []
    for mode in ("none", "rules"):
        for p, base in LIBXML2_BASELINE[mode].items():
            now = inproc["callgrind"].get(f"{mode}/{p}")
            if now:
                cells.append((mode, p, now["ir"] / base - 1))
    summary.append((f"libxml2 engine, in-process: instructions per page at most 10% above "
                    f"{LIBXML2_BASELINE['commit']}'s (callgrind; no rules, realistic rules)",
                    "; ".join(f"{'no rules' if m == 'none' else 'rules'} {p}: {g * 100:+.1f}%"
                              for m, p, g in cells),
                    verdict(cells and all(g <= 0.10 for _, _, g in cells))))


def report(workdir, res):
    m = machine()
    corpus = load(os.path.join(workdir, "corpus"), "corpus.json")
    inproc = load(workdir, "inproc.json")
    proxy = load(workdir, "proxy.json")
    streaming = load(workdir, "streaming.json")
    fidelity = load(workdir, "fidelity.json")
    own_html5 = inproc.get("html5_engine") == "own"

    pages = [p for p in ("10k", "100k", "1m") if f"none/{p}" in inproc["callgrind"]]
    timing_pages = sorted({k.split("/")[1] for k in inproc["timing"]},
                          key=lambda p: corpus[p]["bytes"])
    targets = []
    for r in proxy["runs"]:
        if r["target"] not in targets:
            targets.append(r["target"])
    conns = sorted({r["conns"] for r in proxy["runs"]})
    proxy_pages = [p for p in ("10k", "100k", "1m", "20m")
                   if any(r["page"] == p for r in proxy["runs"])]

    plot_inproc(inproc, res, timing_pages)
    plot_proxy(proxy, res, targets, proxy_pages, conns)
    plot_rss(streaming, res)

    L = []
    w = L.append
    summary = []   # (target, figure, ratio/threshold, verdict)
    w("# Benchmarks\n")
    started = datetime.datetime.utcfromtimestamp(
        os.path.getmtime(os.path.join(workdir, "corpus", "corpus.json")))
    ended = datetime.datetime.utcfromtimestamp(
        os.path.getmtime(os.path.join(workdir, "fidelity.json")))
    w(f"Measured {started:%Y-%m-%d %H:%M}-{ended:%H:%M} UTC in one run of `bash bench/run.sh`.\n")
    w(f"Machine: **{m['cores']} cores** ({m['cpu']}), {m['memory_gib']:.0f} GiB, Linux "
      f"{m['kernel']}; httpd {m['httpd']}, nginx {m['nginx']}, libxml2 {m['libxml2']}. "
      "Other work may have run on the machine at the same time: the instruction counts are "
      "deterministic, the times and rates are not.\n")
    w("The module has two engines, chosen per section by `VelmarkEngine`: libxml2 (the "
      "default: it parses the page and writes it anew) and html5 (it tokenizes as browsers "
      "do and copies every byte it does not rewrite). Both are measured here side by side, "
      "with the same rules, in the same run.\n")
    if not own_html5:
        w("**In this run the module was built without its html5 engine: a section that asks "
          "for it is read by the libxml2 engine, so every html5 figure below measures the "
          "libxml2 engine under another name.**\n")
    load_path = os.path.join(workdir, "load.txt")
    if os.path.exists(load_path):
        with open(load_path) as f:
            rows = [line.split(None, 4) for line in f if line.strip()]
        w("The machine's load average (1, 5, 15 minutes) as each step began:\n")
        w("| UTC | load | step |\n|---|---|---|")
        for t, one, five, fifteen, what in rows:
            w(f"| {t} | {one} {five} {fifteen} | {what.strip()} |")
        w("")
    w("Targets are reported here, not asserted by any test.\n")

    w("## Corpus\n")
    w("| page | bytes | from |\n|---|---:|---|")
    for name, c in corpus.items():
        w(f"| {name} | {c['bytes']:,} | {c['source']} |")
    w(f"\nRelative links were made absolute against the back-end's origin `{proxy['origin']}`, "
      "which every rewriting front-end publishes under `/app/`.\n")

    # ---- 1 ----
    w("## 1. In-process cost per byte\n")
    w("Through the in-process test host (`tests/host`): one request per page, the body as one "
      "bucket that points at the page (no copy) and end of stream, the output counted at the "
      "end of the chain and not kept, as httpd makes no copies of its own (a separate run "
      "checks the output). (a), (b): the libxml2 engine, feeding libxml2 in its 8 KB "
      "blocks; (e), (f): the same configuration with `VelmarkEngine html5`. (c) and (d) are "
      "the libxml2 engine's push parse, options 2401 and the same block cuts, without the "
      "filter. (g) and (h) are the physical floor of any filter that reads every byte: "
      "`memchr` from each `<` of the page to the next, and one `memcpy` of the page into a "
      "buffer made beforehand. Instructions are counted by callgrind for the page alone "
      "(after one warm-up run); MB/s is input bytes over the median CPU time of one thread "
      "(so: per core) in several rounds in which the eight modes take turns (CPU time rather "
      "than wall-clock time, so that other work on the machine does not count; it still slows "
      "the caches down, and the rates move between runs while the instruction counts do not). "
      "Small pages are repeated within a timed run (the floors a hundred times as often), so "
      "that they run from the caches; the 20 MB page does not fit in them. callgrind counts "
      "each byte that glibc's `memcpy` moves with `rep movsb` as an instruction, so (h)'s "
      "instruction count says little; its rate is the floor.\n")
    w("| page | mode | instructions/byte | vs (c) | MB/s per core | vs (c) |\n"
      "|---|---|---:|---:|---:|---:|")
    for page in timing_pages:
        c_ir = inproc["callgrind"].get(f"sax/{page}", {}).get("ir_per_byte")
        c_t = inproc["timing"][f"sax/{page}"]["median_s"]
        for mode in MODE_NAMES:
            t = inproc["timing"][f"{mode}/{page}"]
            cg = inproc["callgrind"].get(f"{mode}/{page}")
            ipb = f"{cg['ir_per_byte']:.2f}" if cg else "n/a"
            ratio = fmt_ratio(cg["ir_per_byte"] / c_ir) if cg and c_ir else "n/a"
            w(f"| {page} | {MODE_NAMES[mode]} | {ipb} | {ratio} | "
              f"{mbps(inproc, mode, page):,.1f} | {fmt_ratio(c_t / t['median_s'])} |")
    w("\n![in-process](inproc.png)\n")

    w("### The html5 engine beside the libxml2 engine and the floor\n")
    w("MB/s per core from the table above; the ratios are of rates (higher is faster). "
      "\"(e) = input\": whether the html5 engine's output without rules was the page byte "
      "for byte, as that engine promises (the libxml2 engine writes the page anew and never "
      "gives back these pages unchanged), so that the html5 rows are seen to measure the "
      "html5 engine.\n")
    w("| page | (f) html5, rules | (b) libxml2, rules | (f)/(b) | (e) html5, no rules | "
      "(a) libxml2, no rules | (e)/(a) | (g) memchr | (h) memcpy | (f)/(h) | (e) = input |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for page in timing_pages:
        r = {mo: mbps(inproc, mo, page) for mo in MODE_NAMES}
        w(f"| {page} | {r['h5rules']:,.1f} | {r['rules']:,.1f} | "
          f"{fmt_ratio(r['h5rules'] / r['rules'])} | {r['h5none']:,.1f} | {r['none']:,.1f} | "
          f"{fmt_ratio(r['h5none'] / r['none'])} | {r['memchr']:,.0f} | {r['memcpy']:,.0f} | "
          f"{r['h5rules'] / r['memcpy']:.3f}x | "
          f"{'yes' if inproc['timing'][f'h5none/{page}'].get('output_is_input') else 'no'} |")
    w("")
    tp = [p for p in HTML5_TARGET_PAGES if f"h5rules/{p}" in inproc["timing"]]
    speed = [(p, mbps(inproc, "h5rules", p) / mbps(inproc, "rules", p)) for p in tp]
    summary.append(("html5 engine, in-process: MB/s >= 10x the libxml2 engine's, realistic rules",
                    ", ".join(f"{p}: {x:.2f}x" for p, x in speed),
                    verdict(all(x >= 10 for _, x in speed))))
    summary.append(("html5 engine, in-process MB/s per core beside the floor (reported)",
                    "; ".join(f"{p}: {mbps(inproc, 'h5rules', p):,.0f} MB/s, memchr "
                              f"{mbps(inproc, 'memchr', p):,.0f}, memcpy "
                              f"{mbps(inproc, 'memcpy', p):,.0f}" for p in tp), ""))
    for mode, limit in (("none", 1.25), ("rules", 1.5)):
        ratios = [inproc["callgrind"][f"{mode}/{p}"]["ir_per_byte"] /
                  inproc["callgrind"][f"sax/{p}"]["ir_per_byte"] for p in pages]
        summary.append((f"{MODE_NAMES[mode]}: instructions/byte <= {limit}x (c)",
                        ", ".join(f"{p}: {r:.2f}x" for p, r in zip(pages, ratios)),
                        verdict(all(r <= limit for r in ratios))))

    w("### Where the instructions go\n")
    w("Self cost by object file, for the largest page (millions of instructions; "
      "`velmark_inproc` holds our code, both engines, and the test host):\n")
    top_page = pages[-1]
    objs = sorted({o for mode in MODE_NAMES for o in inproc["objects"][f"{mode}/{top_page}"]},
                  key=lambda o: (-inproc["objects"][f"none/{top_page}"].get(o, 0),
                                 -inproc["objects"][f"h5none/{top_page}"].get(o, 0)))
    objs = [o for o in objs if max(inproc["objects"][f"{mode}/{top_page}"].get(o, 0)
                                  for mode in MODE_NAMES) > 10000]
    w("| object | " + " | ".join(MODE_NAMES[mo] for mo in MODE_NAMES) + " |")
    w("|---|" + "---:|" * len(MODE_NAMES))
    for o in objs:
        w(f"| {o} | " + " | ".join(f"{inproc['objects'][f'{mo}/{top_page}'].get(o, 0) / 1e6:.2f}"
                                   for mo in MODE_NAMES) + " |")
    w("")
    w("libxml2's internal functions have no symbols in Debian's library (no debug package is "
      "installed), so callgrind names them by address; every row of libxml2.so is libxml2's "
      "own work.\n")
    size = inproc["callgrind"][f"none/{top_page}"]["bytes"]
    if inproc.get("files", {}).get("h5rules"):
        by_file = {mo: dict(inproc["files"].get(mo, [])) for mo in ("h5none", "h5rules")}
        names = [f for f, _ in inproc["files"]["h5rules"]]
        names += [f for f, _ in inproc["files"].get("h5none", []) if f not in names]
        floor = {mo: inproc["callgrind"][f"{mo}/{top_page}"]["ir_per_byte"]
                 for mo in FLOOR_MODES}
        w(f"Where the html5 engine's instructions go, page {top_page}, by source file "
          f"(instructions per input byte, self cost; `???` is code without symbols, PCRE2's "
          f"for the most part). For comparison, (g) costs {floor['memchr']:.2f} and (h) "
          f"{floor['memcpy']:.2f} instructions per byte:\n")
        w("| source file | (e) html5, no rules | (f) html5, realistic rules |\n"
          "|---|---:|---:|")
        for name in names[:14]:
            w(f"| {name} | {by_file['h5none'].get(name, 0) / size:.2f} | "
              f"{by_file['h5rules'].get(name, 0) / size:.2f} |")
        w(f"| all | {inproc['callgrind'][f'h5none/{top_page}']['ir_per_byte']:.2f} | "
          f"{inproc['callgrind'][f'h5rules/{top_page}']['ir_per_byte']:.2f} |\n")
    for mode in ("h5rules", "h5none", "rules", "none"):
        if mode not in inproc["top"]:
            continue
        n = 15 if mode.startswith("h5") else 10
        w(f"Top {n} functions by instructions (self), {MODE_NAMES[mode]}, page {top_page} "
          f"({inproc['callgrind'][f'{mode}/{top_page}']['ir_per_byte']:.2f} instructions per "
          "byte in all):\n")
        w("| instructions | per byte | share | function | object |\n|---:|---:|---:|---|---|")
        for f in inproc["top"][mode][:n]:
            fn = short_function(f["function"])
            w(f"| {f['ir']:,} | {f['ir'] / size:.2f} | {f['share']:.1f}% | `{fn}` | "
              f"{f['object']} |")
        w("")
        called = inproc.get("callers", {}).get(mode, {})
        if called and mode.startswith("h5"):
            w(f"Who calls the C library's functions among those, {MODE_NAMES[mode]} "
              "(the timed runs hand the filter the page without a copy and only count the "
              "output; callers named `vtest::`, `std::` or APR's bucket functions are the test "
              "host's, not the engine's):\n")
            w("| function | called from | file | calls | instructions per byte |\n"
              "|---|---|---|---:|---:|")
            for fn, calls in called.items():
                for c in calls:
                    if c["ir"] / size >= 0.05:
                        w(f"| `{short_function(fn)}` | `{short_function(c['function'])}` | "
                          f"{c['file']} | {c['calls']:,} | {c['ir'] / size:.2f} |")
            w("")

    # ---- 2 ----
    w("## 2. Through a real reverse proxy\n")
    w(f"Loopback only. A back-end httpd serves the corpus; the front-ends proxy to it: one httpd "
      f"(event MPM, one child of 80 threads) with locations for the plain proxy, velmark with "
      f"the realistic rule set through each engine (the libxml2 engine, the default, and "
      f"`VelmarkEngine html5`), and mod_substitute (literal `n` flag and regex), and one nginx "
      f"({proxy['cores']} workers) plain, with sub_filter (the origin alone, and the four "
      f"literal mappings of the rule set) and with the substitutions filter module's regex. Each cell is measured in {rounds_text(proxy)} of "
      f"{proxy['duration']} s, every round running all the front-ends one after another, and "
      "its figures are the medians of its rounds (errors: the sum). wrk makes the load for "
      "the pages up to 1 MB. The "
      "20 MB page is fetched instead by as many clients as connections, each fetching it "
      f"again and again, one connection per request, until the round's time has passed, "
      "and the requests under way then are finished: a request there takes up to a second, "
      "and wrk's last unfinished requests would count as CPU without a request. CPU per "
      "request is the CPU time of all the front-end server's threads over the run (the "
      "scheduler's count in nanoseconds, `/proc/PID/task/TID/schedstat`), divided by the "
      "requests completed; ratios are to the plain httpd proxy in the same run.\n")
    w("What each front-end sent for each page (bytes, origin links left, `/app/` links):\n")
    w("| front-end | " + " | ".join(proxy_pages) + " |\n|---|" + "---|" * len(proxy_pages))
    for t in targets:
        ch = proxy["checks"][t]
        w(f"| {t} | " + " | ".join(f"{ch[p]['bytes']:,} / {ch[p]['origin_left']} / "
                                   f"{ch[p]['app_links']}" for p in proxy_pages) + " |")
    w("")
    for page in proxy_pages:
        w(f"### {page}\n")
        w("| conns | front-end | req/s | vs plain | p50 ms | p99 ms | CPU ms/req | vs plain | errors |")
        w("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
        for c in conns:
            base = run_of(proxy, page, c, targets[0])
            for t in targets:
                r = run_of(proxy, page, c, t)
                errs = r["non2xx"] + r["socket_errors"]
                w(f"| {c} | {t} | {r['rps']:.1f} | {fmt_ratio(r['rps'] / base['rps'])} | "
                  f"{r['p50'] * 1e3:.2f} | {r['p99'] * 1e3:.2f} | {r['cpu_per_request'] * 1e3:.3f} | "
                  f"{fmt_ratio(r['cpu_per_request'] / base['cpu_per_request'])} | {errs} |")
        w("")
    w("![proxy](proxy.png)\n")

    w("### html5 engine: CPU per request against nginx sub_filter's\n")
    have4 = SUB_FILTER_4 in targets
    w("The target: the html5 engine's front-end CPU per request over the plain httpd proxy's "
      "at or below nginx sub_filter's over nginx's plain proxy, page by page and load by load "
      "in the same run (the libxml2 engine's ratio for comparison). sub_filter makes one "
      "literal replacement, the back-end's origin"
      + (" in its one spelling; \"4 strings\" gives it every literal mapping of the realistic "
         "rule set (the origin in its four spellings), the part of the rule set's work that "
         "sub_filter can do at all" if have4 else "") + ". \"rounds\" gives the lowest and "
      "highest of each ratio round by round (the two front-ends of a ratio run one after the "
      "other in every round): how far one round can be from the median.\n")
    w("| page | conns | httpd plain ms | html5 ms | html5 / plain | libxml2 / plain | "
      "nginx plain ms | sub_filter ms | sub_filter / plain | |"
      + (" 4 strings ms | 4 strings / plain | |" if have4 else "")
      + " rounds: html5 / plain, sub_filter / plain |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|" + ("---:|---:|---|" if have4 else "")
      + "---|")
    h5_cpu = []
    for page in [p for p in HTML5_CPU_PAGES if p in proxy_pages]:
        for c in conns:
            plain = run_of(proxy, page, c, PLAIN)["cpu_per_request"]
            h5 = run_of(proxy, page, c, HTML5)["cpu_per_request"]
            lx = run_of(proxy, page, c, LIBXML2)["cpu_per_request"]
            np_ = run_of(proxy, page, c, NGINX_PLAIN)["cpu_per_request"]
            sf = run_of(proxy, page, c, SUB_FILTER)["cpu_per_request"]
            ok = h5 / plain <= sf / np_
            row = (f"| {page} | {c} | {plain * 1e3:.3f} | {h5 * 1e3:.3f} | {fmt_ratio(h5 / plain)} | "
                   f"{fmt_ratio(lx / plain)} | {np_ * 1e3:.3f} | {sf * 1e3:.3f} | "
                   f"{fmt_ratio(sf / np_)} | {verdict(ok)} |")
            sf4 = ok4 = None
            if have4:
                sf4 = run_of(proxy, page, c, SUB_FILTER_4)["cpu_per_request"]
                ok4 = h5 / plain <= sf4 / np_
                row += f" {sf4 * 1e3:.3f} | {fmt_ratio(sf4 / np_)} | {verdict(ok4)} |"
            row += (f" {round_ratios(proxy, page, c, HTML5, PLAIN)}, "
                    f"{round_ratios(proxy, page, c, SUB_FILTER, NGINX_PLAIN)} |")
            h5_cpu.append({"cell": f"{page}@{c}", "html5": h5 / plain, "sub": sf / np_, "ok": ok,
                           "sub4": sf4 / np_ if have4 else None, "ok4": ok4,
                           "range": round_ratios(proxy, page, c, HTML5, PLAIN)})
            w(row)
    w("")
    summary.append(("html5 engine: CPU/request over plain httpd <= sub_filter's over plain nginx, "
                    "every cell, 10 KB to 20 MB at 1/8/64 connections",
                    "; ".join(f"{r['cell']}: {r['html5']:.2f}x vs {r['sub']:.2f}x" for r in h5_cpu),
                    verdict(all(r["ok"] for r in h5_cpu))))
    summary.append(("html5 engine: CPU/request within 1.2x of the plain httpd proxy's in every "
                    "cell, 10 KB to 20 MB at 1/8/64 connections (rounds' range in brackets)",
                    "; ".join(f"{r['cell']}: {r['html5']:.2f}x ({r['range']})" for r in h5_cpu),
                    verdict(all(r["html5"] <= 1.2 for r in h5_cpu))))
    if have4:
        summary.append(("html5 engine: CPU/request over plain httpd <= over plain nginx of "
                        "sub_filter with the rule set's 4 literal mappings, every cell",
                        "; ".join(f"{r['cell']}: {r['html5']:.2f}x vs {r['sub4']:.2f}x"
                                  for r in h5_cpu),
                        verdict(all(r["ok4"] for r in h5_cpu))))

    w("### libxml2 engine: CPU per request against the parse floor\n")
    w("The target: the libxml2 engine's front-end CPU per request <= the plain proxy's plus "
      "1.3x the bare parse of the page: mode (c), median CPU time, timed right before that "
      "page's proxy runs (the machine is shared: the same parse timed at another moment can "
      "take twice as long).\n")
    w("| page | conns | plain ms | bare parse ms | limit ms | libxml2 engine ms | |\n"
      "|---|---:|---:|---:|---:|---:|---|")
    cpu_ok = []
    for page in proxy_pages:
        parse_s = proxy.get("bare_parse_s", {}).get(page) or \
            inproc["timing"][f"sax/{page}"]["median_s"]
        for c in conns:
            plain = run_of(proxy, page, c, PLAIN)["cpu_per_request"]
            v = run_of(proxy, page, c, LIBXML2)["cpu_per_request"]
            limit = plain + 1.3 * parse_s
            cpu_ok.append((page, c, v / limit))
            w(f"| {page} | {c} | {plain * 1e3:.3f} | {parse_s * 1e3:.3f} | {limit * 1e3:.3f} | "
              f"{v * 1e3:.3f} | {verdict(v <= limit)} |")
    summary.append(("libxml2 engine: front-end CPU/request <= plain + 1.3x bare parse",
                    ", ".join(f"{p}@{c}: {x:.2f}x of limit" for p, c, x in cpu_ok),
                    verdict(all(x <= 1 for _, _, x in cpu_ok))))
    w("")
    prof_path = os.path.join(workdir, "profile.json")
    prof = load(workdir, "profile.json") if os.path.exists(prof_path) else {}
    if prof.get("available"):
        w(f"### Where the front-end's CPU goes under the real host\n")
        w(f"perf samples of the front-end child while wrk fetched the {prof['page']} page "
          "through velmark with the realistic rules on one connection, once per engine "
          "(mod_velmark.so is our code, both engines):\n")
        for engine, pr in prof["engines"].items():
            w(f"{engine} engine, by object:\n")
            w("| object | share of samples |\n|---|---:|")
            for o in pr["objects"][:8]:
                w(f"| {o['object']} | {o['share']:.1f}% |")
            w(f"\n{engine} engine, top symbols:\n")
            w("| symbol | object | share |\n|---|---|---:|")
            for s_ in pr["symbols"][:12]:
                w(f"| `{s_['symbol']}` | {s_['object']} | {s_['share']:.1f}% |")
            w("")
    w("### Scaling\n")
    usable = min(max(conns), m["cores"])
    w(f"Target: requests/s at {max(conns)} connections >= 0.7 x {usable} (connections, up to "
      f"the cores) x the 1-connection figure.\n")
    w("The client (wrk, 4 threads at 64 connections; for the 20 MB page a Python client "
      "with a thread per connection) and the back-end share the machine's cores with the "
      "front-end; \"cores busy\" is the front-end's CPU seconds per second of the "
      f"{max(conns)}-connection run.\n")
    w("| page | front-end | 1 conn req/s | 64 conn req/s | speed-up | needed | cores busy | |\n"
      "|---|---|---:|---:|---:|---:|---:|---|")
    scale = {LIBXML2: [], HTML5: []}
    for page in proxy_pages:
        for t in targets:
            one = run_of(proxy, page, min(conns), t)["rps"]
            many_run = run_of(proxy, page, max(conns), t)
            many = many_run["rps"]
            busy = many_run["cores_busy"]
            need = 0.7 * usable
            if t in scale:
                scale[t].append((page, many / one))
            w(f"| {page} | {t} | {one:.1f} | {many:.1f} | {many / one:.1f}x | {need:.1f}x | "
              f"{busy:.1f} | {verdict(many / one >= need)} |")
    for t, sc in scale.items():
        summary.append((f"{t}: 64-connection req/s >= 0.7 x {usable} x 1-connection",
                        ", ".join(f"{p}: {x:.1f}x" for p, x in sc),
                        verdict(all(x >= 0.7 * usable for _, x in sc))))
    w("")

    work_section(w, summary, inproc, proxy, corpus)
    memchr_target(summary, inproc)
    libxml2_growth(summary, inproc)

    # ---- 3 ----
    w("## 3. Memory and latency of streaming\n")
    w("A front-end httpd with one child (4 threads), no rules; one client reads the 200 MB page "
      "as fast as it comes while the child's VmRSS is sampled every 10 ms; then the time from "
      "sending the request to the first byte of body data of the 20 MB page, median of "
      f"{len(streaming['ttfb']['plain']['all'])} fetches.\n")
    w("| front-end | RSS before KiB | peak KiB | growth KiB | bytes received | seconds | "
      "TTFB 20 MB, median (min) ms |")
    w("|---|---:|---:|---:|---:|---:|---:|")
    for prefix, label in STREAMS:
        r = streaming["rss"][prefix]
        w(f"| {label} | {r['base_kib']:,} | {r['peak_kib']:,} | {r['growth_kib']:,} | "
          f"{r['bytes']:,} | {r['seconds']:.2f} | {streaming['ttfb'][prefix]['median'] * 1e3:.3f} "
          f"({min(streaming['ttfb'][prefix]['all']) * 1e3:.3f}) |")
    w("\n![rss](streaming_rss.png)\n")
    for prefix, label in STREAMS[2:0:-1]:
        engine = label.rsplit(" ", 1)[1]
        growth = streaming["rss"][prefix]["growth_kib"]
        summary.append((f"{engine} engine, streaming: RSS growth < 10 MB on the 200 MB page",
                        f"{growth / 1024:.2f} MiB", verdict(growth < 10 * 1024)))
        dt = streaming["ttfb"][prefix]["median"] - streaming["ttfb"]["plain"]["median"]
        summary.append((f"{engine} engine, streaming: TTFB within 2 ms of the plain proxy "
                        "(20 MB page)", f"{dt * 1e3:+.3f} ms (medians)", verdict(dt <= 0.002)))

    # ---- 4 ----
    w("## 4. Fidelity\n")
    v = fidelity["variants"]["header"]
    n = fidelity["documents"]
    xml = v["equal"] + v.get("combinations", {}).get(XML_DECL, 0)
    w(f"The libxml2 engine (the default), {n} documents; with the charset in the header: "
      f"{v['equal']} ({100 * v['equal'] / n:.1f}%) "
      f"have the same DOM before and after the filter once whitespace-only text and the DOCTYPE "
      f"are set aside, {xml} ({100 * xml / n:.1f}%) once the XML declaration is set aside too, "
      f"{v['exact']} are identical with all of them. The classes of difference, the "
      "variant without the charset and minimal examples are on [FIDELITY.md](FIDELITY.md).\n")
    summary.append(("libxml2 engine, fidelity (reported, no target)",
                    f"{100 * v['equal'] / n:.1f}% identical DOM (blank text and DOCTYPE aside)", ""))

    # ---- notes ----
    notes = os.path.join(HERE, "NOTES.md")
    w("## Targets\n")
    if not own_html5:
        w("The html5 rows measure the libxml2 engine: the module of this run had no html5 "
          "engine.\n")
    w("| target | figure | |\n|---|---|---|")
    for t, fig, ok in summary:
        w(f"| {t} | {fig} | {ok} |")
    w("")
    if os.path.exists(notes):
        with open(notes) as f:
            w(f.read())
    with open(os.path.join(res, "REPORT.md"), "w") as f:
        f.write("\n".join(L) + "\n")
    fidelity_page(fidelity, res)


def fidelity_page(fid, res):
    L = []
    w = L.append
    n = fid["documents"]
    w("# How faithful is the output\n")
    w("The filter's libxml2 engine, the default, parses each page with libxml2's HTML parser "
      "and writes out what the parser reports, in UTF-8 (the html5 engine copies every byte "
      "it does not rewrite, and gives a page back byte for byte when it has no rules: see "
      "REPORT.md). A browser builds its tree with the HTML5 rules, which differ from "
      "libxml2's in places, so the page a browser shows after the filter can differ from the "
      "one it showed before. This page measures how often and how.\n")
    w("## Method\n")
    w(f"Every HTML document of Debian's `postgresql-doc-15` and `python3-doc` packages, {n} "
      f"documents ({fid['bytes'] / 2 ** 20:.1f} MiB), went through the filter with no rules "
      "(the in-process test host), once with `text/html; charset=utf-8` and once with "
      "`text/html` alone as the response's content type. html5lib, an HTML5 parser, read the "
      "input (with the header's charset where there was one) and the output (as UTF-8, as the "
      "filter labels it); the two trees were compared node by node: elements with their "
      "attributes, text, comments, the DOCTYPE.\n")
    w("Two differences are counted apart, because they are the filter's design rather than "
      "a fault: text nodes of white space only (the parser drops some blank text between "
      "elements, between those of the head for instance) "
      "and the DOCTYPE (the filter writes the configured document type declaration, by default "
      "none, never the document's own).\n")
    w("## Results\n")
    w("| content type | identical | identical without blank text | identical without blank "
      "text and DOCTYPE | ... and without the XML declaration | DOCTYPE differs | blank text "
      "differs |")
    w("|---|---:|---:|---:|---:|---:|---:|")
    for variant, label in (("header", "with charset"), ("no-header", "without charset")):
        v = fid["variants"][variant]
        xml = v["equal"] + v.get("combinations", {}).get(XML_DECL, 0)
        w(f"| {label} | {v['exact']} ({100 * v['exact'] / n:.1f}%) | "
          f"{v['no_blank']} ({100 * v['no_blank'] / n:.1f}%) | "
          f"{v['equal']} ({100 * v['equal'] / n:.1f}%) | {xml} ({100 * xml / n:.1f}%) | "
          f"{v['doctype_differs']} | {v['blank_differs']} |")
    w("\nAn XML declaration ahead of an HTML document is not markup to a browser: HTML5 reads it "
      "as a comment (a \"bogus comment\"), libxml2 as a processing instruction that the filter "
      "does not write. The fourth column sets that aside too.\n")
    for variant, label in (("header", "with the charset in the header"),
                           ("no-header", "without the charset in the header")):
        v = fid["variants"][variant]
        w(f"### Classes of difference, {label}\n")
        if v["errors"]:
            w(f"{len(v['errors'])} documents could not be compared: " +
              ", ".join(e[0] for e in v["errors"][:5]) + "\n")
        w("| class | documents | first example: input's DOM | output's DOM | document |")
        w("|---|---:|---|---|---|")
        for c, e in sorted(v["classes"].items(), key=lambda x: -x[1]["documents"]):
            ex = e["example"]
            w(f"| {c} | {e['documents']} | `{ex['before']}` | `{ex['after'] or '(nothing)'}` | "
              f"{ex['document'].replace('/usr/share/doc/', '')} |")
        w("\nDocuments by the set of classes they show:\n")
        w("| classes | documents |\n|---|---:|")
        for combo, count in sorted(v.get("combinations", {}).items(), key=lambda x: -x[1]):
            w(f"| {combo} | {count} |")
        w("")
    w("## Minimal examples\n")
    w("Each page below went through the same filter in this run; the DOM columns are what "
      "html5lib reads from the input and from the output.\n")
    for p in fid["probes"]:
        state = ("identical" if p["identical"] else
                 "identical once blank text and DOCTYPE are set aside"
                 if p["identical_ignoring_blank_and_doctype"] else
                 "differs: " + ", ".join(p["classes"]))
        w(f"### {p['name']}: {state}\n")
        w("```html\n" + p["input"] + "\n```\nbecomes\n```html\n" + p["output"] + "\n```")
        w(f"DOM before: `{p['dom_in']}`\n\nDOM after: `{p['dom_out']}`\n")
    w("## Reading the figures\n")
    w("The corpus is generated documentation, well-formed and in UTF-8 throughout, so the "
      "charset in the header changes nothing here; pages in a legacy charset without a header "
      "label, hand-written markup and pages with content after `</html>` are not represented "
      "and fare worse (see the minimal examples).\n")
    with open(os.path.join(res, "FIDELITY.md"), "w") as f:
        f.write("\n".join(L) + "\n")


if __name__ == "__main__":
    report(sys.argv[1], sys.argv[2])
