"""The html5 engine against a browser-grade parser (Debian's python3-html5lib).

Over the inputs of html5lib's tree-construction tests, the project's fixture pages, a
sample of real documentation pages and seeded random documents, the pages go through the
filter in-process (tests/driver/velmark_drive) with "VelmarkEngine html5":
  - with no rules, the output is the input, byte for byte;
  - with one rule that changes every link value ("^(.*)$" -> "/p/$1"), or every one that
    holds an "a", html5lib reads from the output exactly the tree it reads from the input,
    except that every attribute the rules rewrite holds what the shared rewriting routines
    make of its value (asked through the driver's --values mode, so that the element tables
    stay the module's): no element, attribute, comment or text differs.

VELMARK_DRIVE names the driver (default: build/tests/velmark_drive); VELMARK_LONG=1 reads
every documentation page and more random documents."""

import glob
import os
import random
import re
import subprocess
import tempfile

import html5lib
import pytest

from harness import cases as shared

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
DRIVE = os.environ.get("VELMARK_DRIVE", os.path.join(TOP, "build", "tests", "velmark_drive"))
LONG = os.environ.get("VELMARK_LONG") == "1"
DOC_DIRS = ["/usr/share/doc/postgresql-doc-15/html", "/usr/share/doc/python3.11/html"]

RULE = 'VelmarkURLMap "^(.*)$" "/p/$1" R'
# The same for the links that hold an "a": every other link tag may pass as text, unread.
KEYED_RULE = 'VelmarkURLMap "^(.*)a(.*)$" "/p/$1A$2" R'

if not os.access(DRIVE, os.X_OK):
    pytest.skip(f"no driver at {DRIVE} (bash scripts/build.sh build)", allow_module_level=True)


# ---- inputs -------------------------------------------------------------------------------

def tree_construction_inputs():
    return [(name, data) for _, name, data in shared.tree_construction_inputs()]


def fixture_inputs():
    out = []
    for path in sorted(glob.glob(os.path.join(TOP, "tests", "fixtures", "**", "*"),
                                 recursive=True)):
        if path.endswith((".html", ".htm", ".asis")) and os.path.isfile(path):
            with open(path, "rb") as f:
                data = f.read()
            if path.endswith(".asis"):
                data = data.split(b"\n\n", 1)[-1]
            out.append((os.path.relpath(path, TOP).replace("/", "_"), data))
    return out


def document_inputs():
    out = []
    for d in DOC_DIRS:
        files = sorted(glob.glob(os.path.join(d, "*.html")))
        if not LONG:
            files = files[::max(1, len(files) // 60)]
        for path in files:
            with open(path, "rb") as f:
                # Named by package: both packages have an html/index.html.
                out.append((os.path.basename(os.path.dirname(d)) + "_" + os.path.basename(path),
                            f.read()))
    return out


# Pieces that put the tokenizer into every state and out of it, mixed at random. No "</p>"
# or "</br>": inside svg or math browsers now end the foreign content there, and html5lib,
# older than that rule, does not.
PIECES = [
    "<a href=/x>", "<a href='y' HREF=z>", "<a href=\"q&amp;r&quot;\">", "</a>", "<img src>",
    "<img src=a.png alt='<b>'>", "<form action=/f>", "<link href=s.css>", "<base href=/>",
    "<object data=d codebase=c>", "<q cite=c>", "<body background=b.png>", "<head profile=p>",
    "<script>", "</script>", "<script src=j.js>", "<!--", "-->", "<!-->", "--!>", "<style>",
    "</style>", "<title>", "</title>", "<textarea>", "</textarea>", "<xmp>", "</xmp>",
    "<noscript>", "</noscript>", "<iframe src=i>", "</iframe>", "<noembed>", "</noembed>",
    "<![CDATA[", "]]>", "<p>", "</b title=\">\">", "<?x y>", "</3 x>", "<!x>",
    "<!DOCTYPE html>", "<plaintext>", "&amp;", "&lt;", "&#x3C;", "&copy", "&", "<", ">", "\"",
    "'", "=", "/", " ", "\n", "\0", "text", "é", "<b>", "</b>", "<br/>", "<p =a=\"b\">",
    "<p a\"b=c>", "<input src=\"in\" onclick=x()>", "<area href=h>", "<del cite=d>",
    "<applet codebase=a>", "<!--<script>", "</scr", "ipt>", "<scrip", "t>", "<embed src=e>",
]

# What goes inside svg and math: their own elements, integration points holding HTML,
# CDATA sections, HTML's raw-text elements (foreign there, raw text once a start tag such
# as <b> has ended the foreign content), links. Each piece is whole: an HTML end tag left
# open inside foreign content would depend on the elements open outside it (TREE_PIECES).
FOREIGN = [
    "<mi>x</mi>", "<foreignObject><a href=/f>x</a><style>s</style></foreignObject>",
    "<desc><b>d</b><textarea><a href=/t></textarea></desc>",
    "<title><iframe src=i><a href=/i></iframe></title>",
    "<annotation-xml encoding=text/html><xmp><a href=/x></xmp></annotation-xml>",
    "<![CDATA[]]>", "<![CDATA[<a href=/c>]]>", "<style><a href=/s></style>",
    "<script><a href=/s></script>", "<textarea><a href=/t></textarea>",
    "<noembed><a href=/n></noembed>", "<xmp><a href=/x></xmp>",
    "<iframe src=i><a href=/i></iframe>", "<a href=/x>", "<a href='y' HREF=z>",
    "<img src=a.png>", "<b>", "<p>", "<font color=r>", "<font x=y>", "text", "&amp;",
    "\"", "<!-- c -->", "<g/>", "<g>",
]

# Tree construction that decides the tokenizer's state and that the engine's tokenizer does
# not model, or models only in part (see tokenizer/tokenizer.h): frameset mode, template
# contents and tables beyond the elements they hold open; and select, which html5lib still
# reads by the rules of before customizable select.
TREE_PIECES = PIECES + FOREIGN + [
    "<svg>", "</svg>", "<math>", "</math>", "<template>", "</template>", "<frameset>",
    "<frame src=f>", "<select>", "</select>", "<table>", "<td>"]


def random_inputs(count):
    rng = random.Random(20261221)
    out = []
    for i in range(count):
        parts = []
        for _ in range(rng.randint(1, 40)):
            if rng.random() < 0.1:
                root = rng.choice(["svg", "math"])
                inner = [rng.choice(FOREIGN) for _ in range(rng.randint(0, 12))]
                parts.append(f"<{root}>" + "".join(inner) + f"</{root}>")
            else:
                parts.append(rng.choice(PIECES))
        out.append((f"random-{i}", "".join(parts).encode()))
    return out


def random_tree_inputs(count):
    rng = random.Random(20261222)
    return [(f"tree-{i}", "".join(rng.choice(TREE_PIECES) for _ in range(rng.randint(1, 60)))
             .encode()) for i in range(count)]


# ---- reading trees ----------------------------------------------------------------------

def read_tree(data):
    """html5lib's tree of the bytes (read as UTF-8, as the fixture pages are written)."""
    parser = html5lib.HTMLParser(tree=html5lib.getTreeBuilder("etree"),
                                 namespaceHTMLElements=False)
    # Scripting enabled, as in a browser: noscript holds raw text.
    return parser.parse(data.decode("utf-8", "replace"), scripting=True)


def local(tag):
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else tag


XML_PREFIXES = {"http://www.w3.org/1999/xlink": "xlink:",
                "http://www.w3.org/XML/1998/namespace": "xml:",
                "http://www.w3.org/2000/xmlns/": "xmlns:"}


def token_name(key):
    """An attribute's name as the tokenizer hands it to the tables: html5lib puts foreign
    attributes into namespaces and gives SVG's their camel case."""
    if key.startswith("{"):
        ns, name = key[1:].split("}", 1)
        return (XML_PREFIXES.get(ns, "") + name).replace("xmlns:xmlns", "xmlns")
    return key.lower()


def is_element(el):
    return isinstance(el.tag, str) and not el.tag.startswith("<") and el.tag != "DOCUMENT_ROOT"


# The links of svg elements (href, xlink:href); math elements have none, and on HTML
# elements the rows of these svg elements' names are no links.
SVG_NS = "{http://www.w3.org/2000/svg}"
SVG_LINKING = {"a", "animate", "animatemotion", "animatetransform", "cursor", "feimage",
               "filter", "image", "lineargradient", "mpath", "pattern", "radialgradient",
               "script", "set", "textpath", "tref", "use"}
SVG_ONLY = {("image", "href"), ("image", "xlink:href"), ("use", "href"),
            ("use", "xlink:href"), ("a", "xlink:href")}


def link_query(el):
    """The element and attributes to ask the driver about, as the html5 engine reads them by
    namespace: foreign elements' links as an HTML a's href, their other attributes as no
    element's."""
    name = local(el.tag).lower()
    out = []
    for key, value in el.attrib.items():
        attr = token_name(key)
        if el.tag.startswith("{"):
            linking = el.tag.startswith(SVG_NS) and name in SVG_LINKING and \
                attr in ("href", "xlink:href")
            out.append(("href" if linking else "-", value))
        elif (name, attr) in SVG_ONLY:
            out.append(("-", value))
        else:
            out.append((attr, value))
    return ("a" if el.tag.startswith("{") else name), out


def expected_values(trees, config_lines):
    """For every element of the trees, its attributes as the rules leave them:
    {id(element): {key: value}}."""
    elements = [el for tree in trees for el in tree.iter() if is_element(el) and el.attrib]
    answers = shared.rewritten_values(DRIVE, config_lines, [link_query(el) for el in elements])
    out = {}
    for el, values in zip(elements, answers):
        out[id(el)] = dict(zip(el.attrib, values))
    return out



def differences(want, got, expect, path="", out=None):
    """Where the output's tree differs from the input's with the rewritten values."""
    if out is None:
        out = []
    if want.tag != got.tag:
        out.append(f"{path}: element {got.tag!r} where {want.tag!r}")
        return out
    name = local(want.tag)
    here = f"{path}/{name}" if isinstance(name, str) else f"{path}/#comment"
    if set(want.attrib) != set(got.attrib):
        out.append(f"{here}: attributes {sorted(got.attrib)} where {sorted(want.attrib)}")
    rewritten = expect.get(id(want), {})
    for key, value in want.attrib.items():
        value = rewritten.get(key, value)
        if got.attrib.get(key) != value:
            out.append(f"{here}@{key}: {got.attrib.get(key)!r} where {value!r}")
    if (want.text or "") != (got.text or ""):
        out.append(f"{here}: text {got.text!r} where {want.text!r}")
    if (want.tail or "") != (got.tail or ""):
        out.append(f"{here}: tail {got.tail!r} where {want.tail!r}")
    if len(want) != len(got):
        out.append(f"{here}: {len(got)} children where {len(want)}")
    for i, (w, g) in enumerate(zip(want, got)):
        differences(w, g, expect, f"{here}[{i}]", out)
    return out


# ---- running ----------------------------------------------------------------------------

def drive(config_lines, cases, ctype="text/html; charset=utf-8"):
    """The outputs of the cases through the driver, in one run: {name: (bytes, log)}."""
    with tempfile.TemporaryDirectory() as tmp:
        indir, outdir = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        os.mkdir(indir)
        os.mkdir(outdir)
        conf = os.path.join(tmp, "conf")
        with open(conf, "w") as f:
            f.write("\n".join(["VelmarkEngine html5"] + config_lines) + "\n")
        paths = []
        for name, data in cases:
            p = os.path.join(indir, name)
            with open(p, "wb") as f:
                f.write(data)
            paths.append(p)
        for at in range(0, len(paths), 500):
            subprocess.run([DRIVE, conf, ctype, outdir] + paths[at:at + 500], check=True)
        result = {}
        for name, _ in cases:
            with open(os.path.join(outdir, name), "rb") as f:
                out = f.read()
            log = os.path.join(outdir, name + ".log")
            result[name] = (out, open(log).read() if os.path.exists(log) else "")
        return result


SETS = {
    "tree-construction": tree_construction_inputs,
    "fixtures": fixture_inputs,
    "documents": document_inputs,
    "random": lambda: random_inputs(20000 if LONG else 3000),
    "random-tree": lambda: random_tree_inputs(20000 if LONG else 3000),
}

# Sets whose rewriting may differ where the tokenizer's tree knowledge stops.
UNMODELLED = {"random-tree"}


@pytest.fixture(scope="module", params=sorted(SETS))
def corpus(request):
    cases = SETS[request.param]()
    assert cases, f"no inputs in {request.param}"
    return cases


def test_without_rules_output_is_input(corpus):
    outputs = drive([], corpus)
    wrong = [name for name, data in corpus if outputs[name][0] != data]
    assert not wrong, f"{len(wrong)} of {len(corpus)} differ, first: {wrong[:5]}"


@pytest.mark.parametrize("rule", [RULE, KEYED_RULE], ids=["every-link", "links-with-a"])
def test_with_a_rule_only_link_values_change(corpus, rule, request):
    if request.node.callspec.params["corpus"] in UNMODELLED:
        request.applymarker(pytest.mark.xfail(reason=(
            "frameset mode, template contents and tables change the tokenizer's state "
            "in a browser in ways the engine's tokenizer follows only in part, and "
            "html5lib reads select by older rules")))
    outputs = drive([rule], corpus)
    # html5lib still turns the long-retired isindex into a form, and ends a comment at the
    # ">" of "<!--\0>" (it stays in the comment's start state after the NUL); browsers do
    # neither.
    cases = [(name, data) for name, data in corpus
             if b"<isindex" not in data.lower() and not re.search(rb"<!---?\x00", data)]
    trees = {name: read_tree(data) for name, data in cases}
    expect = expected_values(trees.values(), [rule])
    # The rule changes link values, so that the check cannot pass by rewriting none.
    assert any(v.startswith("/p/") for e in expect.values() for v in e.values())
    failures = []
    for name, data in cases:
        out, log = outputs[name]
        assert not log, f"{name}: {log}"
        diff = differences(trees[name], read_tree(out), expect)
        if diff:
            failures.append(f"{name}: {diff[:3]}")
    assert not failures, f"{len(failures)} of {len(corpus)} differ:\n" + "\n".join(failures[:20])
