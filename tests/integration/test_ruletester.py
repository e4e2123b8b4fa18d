"""tools/velmark-try: a page and a rules file through the real module in a throwaway httpd."""

import collections
import json
import os
import shutil
import subprocess
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "velmark-try")
ORIGIN = "http://127.0.0.1:8000"

RULES = f"""# the demo's rules, for an application at {ORIGIN}
VelmarkURLMap "{ORIGIN}/" "/app/"
VelmarkURLMap "/" "/app/" ec
VelmarkURLMap "(['\\"])/(?!app/)" "$1/app/" Rh
VelmarkExtended On
"""


def demo_page(name, tmp_path):
    with open(os.path.join(ROOT, "demo", "site", name), "rb") as f:
        data = f.read().replace(b"@BACKHOST@", ORIGIN[len("http://"):].encode())
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def run(*args, timeout=60, env=None):
    return subprocess.run(["/usr/bin/python3", TOOL, *args], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, **(env or {})})


@pytest.fixture
def rules(tmp_path):
    path = tmp_path / "rules.conf"
    path.write_text(RULES)
    return str(path)


def split_explained(stdout):
    page, sep, rest = stdout.partition("\n==== ")
    assert sep, stdout
    header, *lines = rest.splitlines()
    return page, header, [l for l in lines if not l.startswith("# ")], \
        [l for l in lines if l.startswith("# ")]


ORIGIN_RULE = f'rules.conf:2 VelmarkURLMap "{ORIGIN}/" "/app/"'
ROOT_RULE = 'rules.conf:3 VelmarkURLMap "/" "/app/" ec'
QUOTED_RULE = 'rules.conf:4 VelmarkURLMap "([\'\\"])/(?!app/)" "$1/app/" Rh'


def test_explains_each_substitution_of_a_demo_page(tmp_path, rules):
    p = run(demo_page("index.html", tmp_path), rules, "--explain")
    assert p.returncode == 0, p.stderr
    page, header, subs, notes = split_explained(p.stdout)

    # Only the text of the page still names the origin: text is never rewritten.
    assert page.count(ORIGIN) == 1 and f"<code>{ORIGIN}/</code>" in page
    assert '<a href="/app/contact.html">' in page
    assert "onclick=\"window.location='/app/about.html'\"" in page
    assert "onclick=\"location.href='/app/contact.html?from=home'\"" in page
    assert "url('/app/static/img/banner.png')" in page
    assert "<!-- The old catalogue lived at /app/catalogue/old.html" in page

    assert header == f"{len(subs)} substitutions"
    # One line per rewritten value: where it stood, the rule's file, line and text, and the
    # value before and after; the page has 4 links to the origin and 9 root-relative ones
    # (an svg <use href> among them), one of each kind in its two handlers, the origin in its script and in its comment,
    # and a quoted root-relative path in its style element.
    where_and_rule = collections.Counter(" by ".join(line.split(": ", 2)[:2]) for line in subs)
    assert where_and_rule == {
        f"<a href> by {ORIGIN_RULE}": 2, f"<img src> by {ORIGIN_RULE}": 1,
        f"<link href> by {ORIGIN_RULE}": 1,
        f"<a href> by {ROOT_RULE}": 5, f"<img src> by {ROOT_RULE}": 1,
        f"<link href> by {ROOT_RULE}": 1, f"<script src> by {ROOT_RULE}": 1,
        f"<use href> by {ROOT_RULE}": 1,
        f"<button onclick> by {ORIGIN_RULE}": 1, f"<span onclick> by {QUOTED_RULE}": 1,
        f"<script> text by {ORIGIN_RULE}": 1, f"comment by {ORIGIN_RULE}": 1,
        f"<style> text by {QUOTED_RULE}": 1,
    }
    # Attribute values whole; of text, the neighbourhood of the change.
    for line in [
        f"<a href>: {ROOT_RULE}: '/contact.html' -> '/app/contact.html'",
        f"<link href>: {ORIGIN_RULE}: '{ORIGIN}/static/style.css' -> '/app/static/style.css'",
        f"<button onclick>: {ORIGIN_RULE}: \"window.location='{ORIGIN}/about.html'\" -> "
        "\"window.location='/app/about.html'\"",
        f"<span onclick>: {QUOTED_RULE}: \"location.href='/contact.html?from=home'\" -> "
        "\"location.href='/app/contact.html?from=home'\"",
        f"comment: {ORIGIN_RULE}: '<!-- The old catalogue lived at {ORIGIN}/catalogue/old.html "
        "until 2025. -->' -> '<!-- The old catalogue lived at /app/catalogue/old.html until "
        "2025. -->'",
    ]:
        assert line in subs
    script = next(line for line in subs if line.startswith("<script> text"))
    assert f"var siteBase = '{ORIGIN}/';" in script.split(" -> ")[0]
    assert "var siteBase = '/app/';" in script.split(" -> ")[1]
    assert "# info: Got charset utf-8 from HTML META" in notes


# A value with what a log line escapes (a quote, a backslash, a line break, a non-ASCII
# character), and longer than the log shows of one.
ODD = "/shop/?q=&quot;a\\b&#10;caf\u00e9&amp;" + "x" * 3000
ODD_READ = "/shop/?q=\"a\\b\ncaf\u00e9&" + "x" * 3000


@pytest.mark.parametrize("engine", ["libxml2", "html5"])
def test_json_gives_whole_values(tmp_path, rules, engine):
    with open(rules) as f:
        text = f.read()
    path = tmp_path / "rules-engine.conf"
    path.write_text(text + f"VelmarkEngine {engine}\n")
    page = tmp_path / "odd.html"
    page.write_text('<html><head><meta charset="utf-8"></head><body>'
                    f'<a class="k" href="{ODD}">o</a><p onclick="go(\'/x\')">p</p></body></html>',
                    encoding="utf-8")
    p = run(str(page), str(path), "--json")
    assert p.returncode == 0, p.stderr
    doc = json.loads(p.stdout)
    assert doc["status"] == 200
    assert 'href="/app/shop/?q=' in doc["page"]
    link, event = doc["substitutions"]
    assert link == {
        "place": "attribute", "element": "a", "attribute": "href", "where": "<a href>",
        "rule": {"file": str(path), "line": 3, "directive": 'VelmarkURLMap "/" "/app/" ec'},
        "old": ODD_READ, "new": "/app" + ODD_READ, "old_cut": False, "new_cut": False}
    assert (event["element"], event["attribute"], event["old"], event["new"]) == \
        ("p", "onclick", "go('/x')", "go('/app/x')")
    assert event["rule"]["line"] == 4
    # The filter's other lines, without the page's name in front; only info ones here.
    assert {m["level"] for m in doc["messages"]} <= {"info"}
    if engine == "libxml2":
        assert {"level": "info", "text": "Got charset utf-8 from HTML META"} in doc["messages"]


def test_page_by_url_on_loopback(httpd, rules):
    url = f"http://127.0.0.1:{httpd.back_port}" + httpd.gen_file(
        "try/latin1.html",
        b'<html><head><meta http-equiv="Content-Type" content="text/html; charset=iso-8859-1">'
        b"</head><body><p>caf\xe9</p><a href='/shop/'>x</a></body></html>")
    p = run(url, rules, "--explain")
    assert p.returncode == 0, p.stderr
    page, header, subs, notes = split_explained(p.stdout)
    assert "<p>café</p>" in page and '<a href="/app/shop/">' in page
    assert subs == [f"<a href>: {ROOT_RULE}: '/shop/' -> '/app/shop/'"]
    assert "# info: Got charset iso-8859-1 from HTML META" in notes



def test_without_explain_prints_only_the_page(tmp_path, rules):
    p = run(demo_page("about.html", tmp_path), rules)
    assert p.returncode == 0, p.stderr
    assert "====" not in p.stdout
    assert p.stdout.rstrip().endswith("</body></html>")
    assert '<a href="/app/index.html">' in p.stdout


@pytest.mark.parametrize("lines, line_no, words", [
    (['VelmarkURLMap "/" "/app/"', 'VelmarkURLMap "([a-z" "/x/" R'], 2,
     'regular expression "([a-z" does not compile'),
    (["VelmarkURLMap onlyone"], 1, "VelmarkURLMap takes two or three arguments"),
    (["VelmarkExtended maybe"], 1, "VelmarkExtended must be On or Off"),
    (["", "VelmarkURLMap / /app/", "VelmarkDoctyp html"], 3, "Invalid command 'VelmarkDoctyp'"),
])
def test_refused_directives_are_reported_with_their_line(tmp_path, lines, line_no, words):
    path = tmp_path / "bad.conf"
    path.write_text("\n".join(lines) + "\n")
    p = run(demo_page("about.html", tmp_path), str(path))
    assert p.returncode == 2
    assert p.stdout == ""
    assert f"Syntax error on line {line_no} of {path}:" in p.stderr
    assert words in p.stderr


def test_refuses_pages_off_loopback(rules):
    p = run("http://192.0.2.1/index.html", rules)
    assert p.returncode != 0
    assert "only pages on loopback" in p.stderr


def page_and_rules(tmp_path, name, page_text, rules_text):
    """A page NAME.html and a rules file NAME.conf, as paths."""
    page, rules = tmp_path / f"{name}.html", tmp_path / f"{name}.conf"
    page.write_text(page_text)
    rules.write_text(rules_text)
    return str(page), str(rules)


def test_names_a_regular_expression_rule_in_the_server_dialect(tmp_path):
    # A pattern Python's re cannot read: the explanation names the rule by its line.
    page, path = page_and_rules(tmp_path, "dialect",
                                '<html><body><a href="/shop/a.html">a</a></body></html>',
                                'VelmarkURLMap "^(?<shop>/shop/)" "/app$1" Rec\n')
    p = run(page, path, "--explain")
    assert p.returncode == 0, p.stderr
    page_out, header, subs, _ = split_explained(p.stdout)
    assert '<a href="/app/shop/a.html">' in page_out
    assert subs == ["<a href>: dialect.conf:1 VelmarkURLMap \"^(?<shop>/shop/)\" "
                    "\"/app$1\" Rec: '/shop/a.html' -> '/app/shop/a.html'"]


def test_declared_charset_and_no_server_folder_left(tmp_path, rules):
    # The server's folder goes where TMPDIR says, and is gone when the tool exits.
    tmpdir = tempfile.mkdtemp(prefix="velmark-try-test-", dir="/tmp")
    os.chmod(tmpdir, 0o755)
    try:
        page = tmp_path / "latin1.html"
        page.write_bytes(b"<html><body><p>caf\xe9</p><a href='/shop/'>x</a></body></html>")
        p = run(str(page), rules, "--content-type", "text/html; charset=iso-8859-1",
                env={"TMPDIR": tmpdir})
        assert p.returncode == 0, p.stderr
        assert "<p>café</p>" in p.stdout and '<a href="/app/shop/">' in p.stdout
        assert os.listdir(tmpdir) == []
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="only root's servers drop to another user")
def test_temporary_folder_that_the_server_user_cannot_enter(tmp_path, rules):
    # As root the children run as nobody: a TMPDIR inside a private folder would leave them
    # unable to read the page, so the server's folder goes to /tmp instead.
    private = tmp_path / "private"
    (private / "tmp").mkdir(parents=True)
    os.chmod(private, 0o700)
    p = run(demo_page("about.html", tmp_path), rules, env={"TMPDIR": str(private / "tmp")})
    assert p.returncode == 0, p.stderr
    assert '<a href="/app/index.html">' in p.stdout


# The application's wiki alone is published: the rest of its origin is not.
WIKI_RULES = f'VelmarkURLMap "{ORIGIN}/wiki/" "/app/"\nVelmarkExtended On\n'
WIKI_PAGE = f"""<html><head><link rel="stylesheet" href="/chrome/c.css"></head><body>
<a href="{ORIGIN}/wiki/Start">mapped</a> <a href="{ORIGIN}/chrome/b.png">origin</a>
<a href="TracGuide">inside</a> <a href="../d.png">up</a>
<p style="background:url(&quot;../e.png&quot;)">s</p></body></html>"""


@pytest.mark.parametrize("args, page_at, climbing", [
    # Published at /app/wiki/TracRss, "../d.png" is /app/d.png: inside.
    (("--path", "/wiki/TracRss"), "/app/wiki/TracRss", []),
    # At the top of the prefix the same links climb above it.
    ((), "/app/wiki.html", ["'../d.png': climbs above the prefix",
                            "'../e.png': climbs above the prefix"]),
])
def test_escapes_lists_the_links_left_outside_the_prefix(tmp_path, args, page_at, climbing):
    page, rules = page_and_rules(tmp_path, "wiki", WIKI_PAGE, WIKI_RULES)
    p = run(page, rules, "--escapes", *args)
    assert p.returncode == 0, p.stderr
    page_out, sep, listing = p.stdout.partition("\n==== ")
    assert sep, p.stdout
    assert '<a href="/app/Start">' in page_out
    header, *lines = listing.splitlines()
    # The prefix is the one the rules map to; the page is published below it.
    assert header == f"{2 + len(climbing)} links leave /app/ (the page at {page_at})"
    assert lines == ["'/chrome/c.css': outside the prefix",
                     f"'{ORIGIN}/chrome/b.png': a rule's origin", *climbing]


def test_escapes_needs_a_prefix_the_rules_do_not_give(tmp_path):
    page, rules = page_and_rules(tmp_path, "p", '<html><body><a href="/x">x</a></body></html>',
                                 'VelmarkURLMap "^/shop/" "/app/shop/" R\n')
    p = run(page, rules, "--escapes")
    assert p.returncode != 0 and "--prefix" in p.stderr
    p = run(page, rules, "--escapes", "--prefix", "/app/")
    assert p.returncode == 0, p.stderr
    assert p.stdout.endswith("==== 1 link leaves /app/ (the page at /app/p.html)\n"
                             "'/x': outside the prefix\n")
