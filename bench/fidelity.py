"""How faithful the output is: every HTML document of the documentation packages through the
filter with no rules, once with the charset in the content type and once without it, and
the DOM that html5lib (an HTML5 parser, as a browser builds its tree) reads from the input
and from the output compared.

    fidelity.py INPROC WORKDIR OUT.json

Whitespace-only text nodes and the DOCTYPE are counted apart: the filter drops blank text
(the parser's NOBLANKS option) and writes no document type declaration of its own unless
one is configured. Every remaining difference is put into a class, with its count and an
excerpt of the first document that shows it; small probes show each class on a page of a
few bytes, run through the same filter."""

import difflib
import glob
import json
import multiprocessing
import os
import subprocess
import sys

import html5lib
from html5lib import treebuilders

DOC_ROOTS = ["/usr/share/doc/postgresql-doc-15/html", "/usr/share/doc/python3.11/html"]
VARIANTS = {"header": "text/html; charset=utf-8", "no-header": "-"}

# Pages of a few bytes, each meant to show one class of difference; the report shows what
# the filter really makes of them.
PROBES = [
    ("content after </html>", b"<html><body><p>a</p></body></html><p>after</p>"),
    ("stray </p>", b"<html><body><div>a</p>b</div></body></html>"),
    ("<p> inside <p> kept open", b"<html><body><p>a<table><tr><td>x</td></tr></table></body></html>"),
    ("formatting element across blocks", b"<html><body><b><p>a</b>b</p></body></html>"),
    ("whitespace-only text", b"<html><body><ul>\n  <li>a</li>\n  <li>b</li>\n</ul></body></html>"),
    ("DOCTYPE", b"<!DOCTYPE html><html><body><p>a</p></body></html>"),
    ("XML declaration", b'<?xml version="1.0" encoding="UTF-8"?><html><body><p>a</p></body></html>'),
    ("comment before <html>", b"<!-- c --><html><body><p>a</p></body></html>"),
    ("entity in attribute", b'<html><body><a href="?a=1&amp;b=2&copy=3">x</a></body></html>'),
    ("unknown element", b"<html><body><custom-el>a</custom-el><svg><path d='M0'/></svg></body></html>"),
    ("<noscript> in head", b"<html><head><noscript><link rel=x href=y></noscript></head><body>a</body></html>"),
]


def parse(data, transport):
    p = html5lib.HTMLParser(tree=treebuilders.getTreeBuilder("etree"),
                            namespaceHTMLElements=False)
    if transport:
        p.parse(data, transport_encoding=transport)
    else:
        p.parse(data)
    return p.tree.document._element


def events(root):
    """The document as a flat list of (kind, ...) tuples; text is marked blank or not."""
    out = []

    def text(t):
        if t:
            out.append(("blank" if not t.strip() else "text", t))

    def walk(el):
        tag = el.tag
        if tag == "<!DOCTYPE>":
            out.append(("doctype", el.text or "", el.get("publicId") or "",
                        el.get("systemId") or ""))
        elif callable(tag):  # comment
            out.append(("comment", el.text or ""))
        else:
            out.append(("start", tag, tuple(sorted(el.attrib.items()))))
            text(el.text)
            for child in el:
                walk(child)
                text(child.tail)
            out.append(("end", tag))

    for child in root:
        walk(child)
        text(child.tail)
    return out


def strip(evs, blank=True, doctype=True):
    return [e for e in evs if not ((blank and e[0] == "blank") or (doctype and e[0] == "doctype"))]


def show(evs, limit=6):
    parts = []
    for e in evs[:limit]:
        if e[0] == "start":
            attrs = "".join(f' {k}="{v}"' for k, v in e[2])
            parts.append(f"<{e[1]}{attrs}>")
        elif e[0] == "end":
            parts.append(f"</{e[1]}>")
        elif e[0] == "comment":
            parts.append(f"<!--{e[1]}-->")
        elif e[0] == "doctype":
            parts.append(f"<!DOCTYPE {e[1]}>")
        else:
            parts.append(repr(e[1]))
    text = " ".join(parts)
    if len(evs) > limit:
        text += f" ... (+{len(evs) - limit})"
    return text[:300]


def classify(a, b, at_end):
    """The class of one difference: a are the input's events, b the output's."""
    kinds_a = {e[0] for e in a}
    kinds_b = {e[0] for e in b}
    if (any(e[0] == "comment" and e[1].startswith("?xml") for e in a) and
            not any(e[0] == "comment" and e[1].startswith("?xml") for e in b)):
        return "XML declaration dropped (HTML5 reads it as a comment)"
    empty_p = [("start", "p", ()), ("end", "p")]
    if (any(a[i:i + 2] == empty_p for i in range(len(a))) and
            not any(b[i:i + 2] == empty_p for i in range(len(b)))) or \
            (a and not b and all(e in empty_p for e in a)):
        return "stray </p> dropped (HTML5 makes it an empty paragraph)"
    if at_end and not b:
        return "content at the end dropped"
    if kinds_a | kinds_b <= {"text"}:
        ta = "".join(e[1] for e in a)
        tb = "".join(e[1] for e in b)
        if "\ufffd" in tb and "\ufffd" not in ta:
            return "text: characters replaced by U+FFFD"
        if "".join(ta.split()) == "".join(tb.split()):
            return "text: whitespace inside text changed"
        return "text: characters changed"
    if kinds_a | kinds_b <= {"comment"}:
        return "comment changed"
    if (len(a) == len(b) and all(x[0] == "start" and y[0] == "start" and x[1] == y[1]
                                 for x, y in zip(a, b))):
        return "attribute values changed"
    if "comment" in kinds_a and "comment" not in kinds_b and kinds_a <= {"comment", "text"}:
        return "comment dropped"
    if kinds_a <= {"start", "end"} and kinds_b <= {"start", "end"}:
        return "elements nested differently (tree building)"
    if not b:
        return "content dropped"
    if not a:
        return "content added"
    return "elements and text moved (tree building)"


def compare(evs_in, evs_out):
    """(exact, equal without blank text, equal without blank text and DOCTYPE, classes)"""
    exact = evs_in == evs_out
    no_blank = strip(evs_in, doctype=False) == strip(evs_out, doctype=False)
    a, b = strip(evs_in), strip(evs_out)
    classes = {}
    if a != b:
        sm = difflib.SequenceMatcher(None, a, b, autojunk=False)
        for op, i1, i2, j1, j2 in sm.get_opcodes():
            if op == "equal":
                continue
            c = classify(a[i1:i2], b[j1:j2], i2 == len(a))
            if c not in classes:
                ctx = a[max(0, i1 - 2):i1]
                classes[c] = {"before": show(ctx + a[i1:i2]), "after": show(ctx + b[j1:j2])}
    doctype_differs = [e for e in evs_in if e[0] == "doctype"] != \
                      [e for e in evs_out if e[0] == "doctype"]
    blank_differs = [e for e in evs_in if e[0] == "blank"] != [e for e in evs_out if e[0] == "blank"]
    return exact, no_blank, a == b, classes, doctype_differs, blank_differs


def one(job):
    src, out, transport = job
    with open(src, "rb") as f:
        data_in = f.read()
    with open(out, "rb") as f:
        data_out = f.read()
    try:
        ev_in = events(parse(data_in, transport))
        ev_out = events(parse(data_out, "utf-8"))
    except Exception as e:  # a document html5lib cannot read is reported, not hidden
        return src, None, str(e)
    return src, compare(ev_in, ev_out), None


def run_filter(inproc, ctype, outdir, files):
    os.makedirs(outdir, exist_ok=True)
    batch = 60
    procs = []
    for i in range(0, len(files), batch):
        procs.append(subprocess.Popen([inproc, "filter", ctype, outdir] + files[i:i + batch]))
        if len(procs) >= os.cpu_count():
            if procs.pop(0).wait() != 0:
                raise RuntimeError("the filter run failed")
    for p in procs:
        if p.wait() != 0:
            raise RuntimeError("the filter run failed")


def out_path(outdir, src):
    return os.path.join(outdir, src.replace("/", "%"))


def probe(inproc, workdir):
    results = []
    pdir = os.path.join(workdir, "probes")
    os.makedirs(pdir, exist_ok=True)
    files = []
    for i, (name, data) in enumerate(PROBES):
        path = os.path.join(pdir, f"probe{i}.html")
        with open(path, "wb") as f:
            f.write(data)
        files.append(path)
    odir = os.path.join(pdir, "out")
    run_filter(inproc, VARIANTS["header"], odir, files)
    for (name, data), path in zip(PROBES, files):
        with open(out_path(odir, path), "rb") as f:
            out = f.read()
        ev_in = events(parse(data, "utf-8"))
        ev_out = events(parse(out, "utf-8"))
        exact, no_blank, equal, classes, _, _ = compare(ev_in, ev_out)
        results.append({"name": name, "input": data.decode(), "output": out.decode(),
                        "dom_in": show(strip(ev_in, False, False), 40),
                        "dom_out": show(strip(ev_out, False, False), 40),
                        "identical": exact, "identical_ignoring_blank_and_doctype": equal,
                        "classes": sorted(classes)})
    return results


def main():
    inproc, workdir, out_json = sys.argv[1:4]
    files = sorted(f for root in DOC_ROOTS for f in glob.glob(os.path.join(root, "**", "*.html"),
                                                              recursive=True))
    report = {"documents": len(files), "bytes": sum(os.path.getsize(f) for f in files),
              "variants": {}}
    with multiprocessing.Pool(os.cpu_count()) as pool:
        for variant, ctype in VARIANTS.items():
            outdir = os.path.join(workdir, "fidelity", variant)
            run_filter(inproc, ctype, outdir, files)
            transport = "utf-8" if ctype != "-" else None
            jobs = [(f, out_path(outdir, f), transport) for f in files]
            v = {"exact": 0, "no_blank": 0, "equal": 0, "doctype_differs": 0,
                 "blank_differs": 0, "errors": [], "classes": {}}
            for src, res, err in pool.imap_unordered(one, jobs, chunksize=4):
                if err:
                    v["errors"].append([src, err])
                    continue
                exact, no_blank, equal, classes, doctype_differs, blank_differs = res
                v["exact"] += exact
                v["no_blank"] += no_blank
                v["equal"] += equal
                v["doctype_differs"] += doctype_differs
                v["blank_differs"] += blank_differs
                combo = " + ".join(sorted(classes)) or "none"
                v.setdefault("combinations", {})
                v["combinations"][combo] = v["combinations"].get(combo, 0) + 1
                for c, ex in classes.items():
                    entry = v["classes"].setdefault(c, {"documents": 0, "example": None})
                    entry["documents"] += 1
                    if entry["example"] is None or src < entry["example"]["document"]:
                        entry["example"] = dict(ex, document=src)
            report["variants"][variant] = v
            print(f"  {variant}: {v['exact']} identical, {v['equal']} identical without blank "
                  f"text and DOCTYPE, of {len(files)}", flush=True)
    report["probes"] = probe(inproc, workdir)
    with open(out_json, "w") as f:
        json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
