"""A real browser as the oracle: headless Chromium reads each input as the back-end serves
it (through the front-end, unfiltered) and as each engine writes it through the proxy, and
the two DOMs are compared.

  html5 engine, no rules: the output is the input, byte for byte.
  html5 engine, a rule on every link ("^(.*)$" -> "/p/$1"): the DOM is the input's, but for
      the value of every attribute a browser takes as a link, which holds what the shared
      rewriting routines make of it (asked through tests/driver/velmark_drive --values).
      Links are the HTML table's attributes on HTML elements, and on svg elements only
      their own (SVG_LINK_ELEMENTS, SVG_LINK_ATTRIBUTES below); math elements have none.
  html5 engine, VelmarkStripComments On: the DOM is the input's without its comments.
  libxml2 engine, each of these: the output's DOM has no event handler, no script, no
      element that loads or runs something and no URL-bearing attribute more than the
      input's (the engine repairs and re-serialises the tree by design, so structure may
      differ).

Inputs (tests/dom/inputs.py): html5lib's tree-construction inputs, mutation-XSS shapes
(alone, mutated, placed in contexts, combined), foreign content with every HTML end tag and
every raw-text element, select/template/table nesting, and comments between bytes that
would make markup if joined; every set in every mode. One test per mode, set and group of
inputs (an html5lib file, a shape, a raw-text element); the groups known to differ are
listed in known.txt, each with its reason, as strict expected failures, so that a fix
shows. What each mode and set gave is written to build/test-output/dom/summary.txt.

VELMARK_DOM_BROWSERS sets how many Chromium sessions read side by side (default 6)."""

import collections
import concurrent.futures
import copy
import os
import time

import pytest

from backends import asis
from harness.cases import rewritten_values
from browsers import Pool
import inputs

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
DRIVE = os.environ.get("VELMARK_DRIVE", os.path.join(TOP, "build", "tests", "velmark_drive"))
BROWSERS = int(os.environ.get("VELMARK_DOM_BROWSERS", "6"))

RULE = 'VelmarkURLMap "^(.*)$" "/p/$1" R'

# The front-end's sections: one per engine and mode, all in front of the same back-end.
MODES = {
    "h5-plain": ["VelmarkEngine html5"],
    "h5-rule": ["VelmarkEngine html5", RULE],
    "h5-strip": ["VelmarkEngine html5", "VelmarkStripComments On"],
    "xml-plain": ["VelmarkEngine libxml2"],
    "xml-rule": ["VelmarkEngine libxml2", RULE],
    "xml-strip": ["VelmarkEngine libxml2", "VelmarkStripComments On"],
}
# The modes each input set is read in.
SET_MODES = {name: list(MODES) for name in inputs.SETS}

# Each page read holds a worker of the front-end and one of the back-end, and every browser
# asks for six at once: enough workers that none waits for another.
EXTRA_CONFIG = """
ThreadsPerChild 64
MaxRequestWorkers 128
MaxSpareThreads 128
"""

FRONT_CONFIG = "\n".join(
    f'<Location "/dom-{mode}/">\n    ProxyPass "@BACK@/"\n    SetOutputFilter velmark\n'
    + "".join(f"    {line}\n" for line in lines) + "</Location>"
    for mode, lines in MODES.items())

# No script of a page runs, nothing it names is loaded; the parser still reads it with
# scripting on (test_pages_parse_as_scripting_browsers_do_and_run_nothing).
POLICY = ("Content-Security-Policy", "default-src 'none'")

HTML = "http://www.w3.org/1999/xhtml"
SVG = "http://www.w3.org/2000/svg"

# Attributes of svg elements a browser takes as links.
SVG_LINK_ELEMENTS = {"a", "use", "image", "feImage", "script", "pattern", "linearGradient",
                     "radialGradient", "filter", "textPath", "mpath", "animate",
                     "animateMotion", "animateTransform", "set", "cursor", "tref"}
SVG_LINK_ATTRIBUTES = {"href", "xlink:href"}
# Rows of the module's tables that belong to svg elements only: on an HTML element of
# that name (an unknown element, or an img read from <image>) they are no links.
SVG_ONLY = {("image", "href"), ("image", "xlink:href"), ("use", "href"),
            ("use", "xlink:href"), ("a", "xlink:href")}

# What the libxml2 engine's output must not gain.
LOADING = {"iframe", "frame", "object", "embed", "img", "link", "meta", "base", "form",
           "audio", "video", "source", "track", "applet"}
SVG_LOADING = {"script", "image", "use", "feImage", "foreignObject", "iframe"}
URL_ATTRIBUTES = {"href", "xlink:href", "src", "srcset", "action", "formaction", "data",
                  "poster", "background", "cite", "codebase", "classid", "longdesc", "usemap",
                  "ping", "manifest", "profile", "imagesrcset", "srcdoc"}


def load_known():
    """{(mode, set, group): reason} of the differences known to remain."""
    reasons, known = {}, {}
    with open(os.path.join(HERE, "known.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("reason "):
                _, key, text = line.split(" ", 2)
                reasons[key] = text
            else:
                mode, set_name, group, key = line.split()
                known[(mode, set_name, group)] = reasons[key]
    return known


KNOWN = load_known()

CASES = {name: make() for name, make in inputs.SETS.items()}
assert all(CASES.values()), f"an input set is empty: {[n for n, c in CASES.items() if not c]}"
DATA = {name: data for cases in CASES.values() for _, name, data in cases}


def group_params():
    """One test per mode, set and group of inputs; the groups known to differ are strict
    expected failures."""
    out = []
    for set_name, cases in CASES.items():
        groups = sorted({group for group, _, _ in cases})
        for mode in SET_MODES[set_name]:
            for group in groups:
                reason = KNOWN.get((mode, set_name, group))
                marks = pytest.mark.xfail(strict=True, reason=reason) if reason else ()
                out.append(pytest.param(mode, set_name, group, marks=marks,
                                        id=f"{mode}/{set_name}/{group}"))
    return out


# ---- serving and reading -------------------------------------------------------------------

class Reader:
    """Every input served by the back-end, and what each reading of it gave, computed for a
    whole mode at its first use."""

    def __init__(self, httpd):
        self.httpd = httpd
        self.paths = {}
        for cases in CASES.values():
            for _, name, data in cases:
                self.paths[name] = httpd.gen_file(
                    f"dom/{name}.asis", asis(data, "text/html; charset=utf-8", [POLICY]))
        httpd.gen_file("dom/blank.html", b"<!DOCTYPE html><title>oracle</title><body>")
        self.pool = None
        self.doms = {}
        self.bodies = {}
        self.expected_doms = {}
        self.summary = []

    def url(self, where, name):
        return f"http://127.0.0.1:{self.httpd.front_port}/{where}{self.paths[name]}"

    def names(self, mode):
        return [name for set_name, cases in CASES.items()
                if mode == "direct" or mode in SET_MODES[set_name] for _, name, _ in cases]

    def dom(self, where, name):
        if where not in self.doms:
            if self.pool is None:
                self.pool = Pool(BROWSERS, f"http://127.0.0.1:{self.httpd.front_port}"
                                 "/direct/gen/dom/blank.html")
            names = self.names(where.replace("dom-", "", 1))
            started = time.time()
            read = self.pool.doms([self.url(where, n) for n in names])
            print(f"\n{where}: {len(names)} pages read in {time.time() - started:.1f} s")
            self.doms[where] = dict(zip(names, read))
        return self.doms[where][name]

    def expected(self, name):
        """The input's DOM with the rule's link values, for every input at once."""
        if not self.expected_doms:
            names = self.names("h5-rule")
            doms = [copy.deepcopy(self.dom("direct", n)) for n in names]
            with_links(doms)
            self.expected_doms = dict(zip(names, doms))
        return self.expected_doms[name]

    def body(self, where, name):
        """The bytes that come through WHERE, fetched for every input at once."""
        if where not in self.bodies:
            names = self.names(where.replace("dom-", "", 1))
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                got = pool.map(lambda n: self.httpd.get(f"/{where}{self.paths[n]}"), names)
                self.bodies[where] = dict(zip(names, got))
        r = self.bodies[where][name]
        assert r.status == 200, f"{where} {name}: status {r.status}"
        return r.body

    def record(self, mode, set_name, group, tried, found):
        self.summary.append((mode, set_name, group, tried, found))

    def close(self):
        if self.pool:
            self.pool.close()
        write_summary(self.summary)


def write_summary(rows):
    """Per mode and input set, the inputs tried and those that read differently, into
    build/test-output/dom/summary.txt (or $VELMARK_TEST_OUTPUT/dom/)."""
    if not rows:
        return
    base = os.environ.get("VELMARK_TEST_OUTPUT") or os.path.join(TOP, "build", "test-output")
    os.makedirs(os.path.join(base, "dom"), exist_ok=True)
    totals = collections.OrderedDict()
    for mode, set_name, group, tried, found in rows:
        t = totals.setdefault((mode, set_name), [0, 0, []])
        t[0] += tried
        t[1] += len(found)
        if found:
            t[2].append(f"    {group}: {len(found)} of {tried}, e.g. {found[0][0]}: {found[0][1][:160]}")
            t[2].append("        all: " + " ".join(name for name, _ in found))
    with open(os.path.join(base, "dom", "summary.txt"), "w") as f:
        for (mode, set_name), (tried, differ, lines) in totals.items():
            f.write(f"{mode} {set_name}: {tried} inputs, {differ} read differently\n")
            f.write("".join(line + "\n" for line in lines))


@pytest.fixture(scope="module")
def reader(httpd):
    r = Reader(httpd)
    yield r
    r.close()


# ---- what the rule makes of link values -----------------------------------------------------

def elements(dom):
    for node in dom:
        if node[0] == "E":
            yield node
            yield from elements(node[4])
            if len(node) > 5:
                yield from elements(node[5])


def with_links(doms):
    """Sets every link value of the DOMs to what the rule leaves of it."""
    queries, places = [], []
    for el in (el for dom in doms for el in elements(dom)):
        ns, local, attrs = el[1], el[2], el[3]
        if ns == HTML:
            names = [(a[1], a[2]) for a in attrs if (local, a[1]) not in SVG_ONLY]
            if names:
                queries.append((local, names))
                places.append([a for a in attrs if (local, a[1]) not in SVG_ONLY])
        elif ns == SVG and local in SVG_LINK_ELEMENTS:
            for a in attrs:
                if a[1] in SVG_LINK_ATTRIBUTES:
                    queries.append(("a", [("href", a[2])]))
                    places.append([a])
    for attrs, values in zip(places, rewritten_values(DRIVE, [RULE], queries)):
        for a, v in zip(attrs, values):
            a[2] = v


def without_comments(nodes):
    out = []
    for n in nodes:
        if n[0] == "C":
            continue
        if n[0] == "E":
            n = n[:4] + [without_comments(n[4])] + ([without_comments(n[5])] if len(n) > 5 else [])
        if n[0] == "T" and out and out[-1][0] == "T":
            out[-1] = ["T", out[-1][1] + n[1]]
        else:
            out.append(n)
    return out


def first_difference(want, got, path=""):
    """Where two DOMs first differ, or None."""
    for i in range(max(len(want), len(got))):
        if i >= len(want) or i >= len(got):
            return f"{path}: {len(got)} nodes where {len(want)}"
        w, g = want[i], got[i]
        here = f"{path}/{w[2] if w[0] == 'E' else w[0]}[{i}]"
        if w[:3] != g[:3] or (w[0] == "E" and w[3] != g[3]):
            return f"{here}: {str(g)[:200]} where {str(w)[:200]}"
        if w[0] == "E":
            for k in (4, 5):
                if len(w) > k:
                    d = first_difference(w[k], g[k] if len(g) > k else [], here)
                    if d:
                        return d
    return None


def dangerous(dom):
    """What the libxml2 engine's output may hold no more of than the input."""
    found = collections.Counter()
    for el in elements(dom):
        ns, local, attrs = el[1], el[2], el[3]
        if ns == HTML and (local in LOADING or local == "script"):
            found[("element", local)] += 1
        if ns == SVG and local in SVG_LOADING:
            found[("svg element", local)] += 1
        for a in attrs:
            if a[1].lower().startswith("on"):
                found[("handler", local, a[1].lower())] += 1
            elif a[1].lower() in URL_ATTRIBUTES:
                found[("url attribute", local, a[1].lower())] += 1
    return found


# ---- the tests ------------------------------------------------------------------------------

def test_pages_parse_as_scripting_browsers_do_and_run_nothing(reader):
    # The policy stops the page's scripts and handlers, not the parser's scripting flag:
    # noscript holds raw text, as in a browser that runs scripts.
    page = (b"<!DOCTYPE html><body><script>document.body.setAttribute('ran', 's')</script>"
            b"<img src=x onerror=\"document.body.setAttribute('ran', 'h')\">"
            b"<noscript><p id=n>x</p></noscript>")
    reader.paths["oracle-check"] = reader.httpd.gen_file(
        "dom/oracle-check.asis", asis(page, "text/html; charset=utf-8", [POLICY]))
    reader.dom("direct", next(iter(reader.paths)))          # starts the browsers
    dom = reader.pool.doms([reader.url("direct", "oracle-check")])[0]
    body = [e for e in elements(dom) if e[2] == "body"][0]
    assert body[3] == []                                     # no 'ran' attribute
    noscript = [e for e in elements(dom) if e[2] == "noscript"][0]
    assert noscript[4] == [["T", "<p id=n>x</p>"]]


def difference(reader, mode, name):
    """How the output of one input reads differently from the input, or None."""
    if mode == "h5-plain":
        out, data = reader.body(f"dom-{mode}", name), reader.body("direct", name)
        if out == data:
            return None
        at = next((i for i, (x, y) in enumerate(zip(out, data)) if x != y), min(len(out), len(data)))
        return f"bytes differ from {at}: {out[at:at + 40]!r} where {data[at:at + 40]!r}"
    want, got = reader.dom("direct", name), reader.dom(f"dom-{mode}", name)
    if mode == "h5-rule":
        return first_difference(reader.expected(name), got)
    if mode == "h5-strip":
        return first_difference(without_comments(want), without_comments(got))
    gained = dangerous(got) - dangerous(want)
    return f"the output gains {sorted(gained)}" if gained else None


@pytest.mark.parametrize("mode,set_name,group", group_params())
def test_output_reads_as_the_input(reader, mode, set_name, group):
    names = [name for g, name, _ in CASES[set_name] if g == group]
    found = [(name, difference(reader, mode, name)) for name in names]
    found = [(name, d) for name, d in found if d]
    reader.record(mode, set_name, group, len(names), found)
    assert not found, f"{len(found)} of {len(names)} inputs read differently:\n" + "\n".join(
        f"  {name}: {DATA[name][:120]!r}\n    {d}" for name, d in found[:8])
