"""The directives as an administrator meets them: what the configuration test refuses, the
document type and empty-element ending each VelmarkDoctype form gives, comment stripping,
and the order in which rules of nested sections apply."""

import os

import pytest

from backends import free_port
from harness.httpd import apxs

DT_HTML = '<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01//EN">\n'
DT_HTML_LEGACY = '<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN">\n'
DT_XHTML = ('<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" '
            '"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd">\n')
DT_XHTML_LEGACY = ('<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" '
                   '"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">\n')

# (id, directive lines of the section, lines of a section nested in it or None,
#  expected declaration, expected ending of empty elements)
DOCTYPES = [
    ("none", [], None, "", ">"),
    ("html", ["VelmarkDoctype HTML"], None, DT_HTML, ">"),
    ("html-legacy", ["VelmarkDoctype html LEGACY"], None, DT_HTML_LEGACY, ">"),
    ("xhtml", ["VelmarkDoctype XHTML"], None, DT_XHTML, " />"),
    ("xhtml-legacy", ["VelmarkDoctype xhtml Legacy"], None, DT_XHTML_LEGACY, " />"),
    ("html-other-variant", ["VelmarkDoctype html strict"], None, DT_HTML, ">"),
    ("own-text", ['VelmarkDoctype "<!DOCTYPE html>"'], None, "<!DOCTYPE html>", ">"),
    ("own-text-xml", ['VelmarkDoctype "<!DOCTYPE html>" xml'], None, "<!DOCTYPE html>", " />"),
    ("own-text-X", ['VelmarkDoctype "<!doctype html>" X'], None, "<!doctype html>", " />"),
    ("own-text-legacy", ['VelmarkDoctype "<!DOCTYPE html>" legacy'], None, "<!DOCTYPE html>",
     ">"),
    ("last-line-counts", ["VelmarkDoctype XHTML", "VelmarkDoctype HTML"], None, DT_HTML, ">"),
    # Nested sections: an enclosed HTML choice keeps the enclosing XHTML ending.
    ("nested-html-under-xhtml", ["VelmarkDoctype XHTML"], ["VelmarkDoctype HTML"], DT_HTML,
     " />"),
    ("nested-inherits", ["VelmarkDoctype XHTML legacy"], ["VelmarkStripComments Off"],
     DT_XHTML_LEGACY, " />"),
    ("nested-own-text", ["VelmarkDoctype XHTML"], ['VelmarkDoctype "<!DOCTYPE html>"'],
     "<!DOCTYPE html>", " />"),
]

# (id, lines of the section, lines of a nested section or None, comments kept)
COMMENTS = [
    ("default", [], None, True),
    ("strip", ["VelmarkStripComments On"], None, False),
    ("strip-off", ["VelmarkStripComments Off"], None, True),
    ("strip-with-extended", ["VelmarkStripComments On", "VelmarkExtended On"], None, False),
    # A flag turned on outside stays on inside, unless the inner section resets.
    ("nested-off-stays-on", ["VelmarkStripComments On"], ["VelmarkStripComments Off"], False),
    ("nested-reset", ["VelmarkStripComments On"], ["VelmarkFixups reset"], True),
]


def section(path, lines, inner, engine="libxml2"):
    out = [f'<Location "{path}">', '    ProxyPass "@BACK@/"', "    SetOutputFilter velmark"]
    if engine == "html5":
        out.append("    VelmarkEngine html5")
    out += ["    " + line for line in lines] + ["</Location>"]
    if inner is not None:
        out += [f'<Location "{path}in/">', '    ProxyPass "@BACK@/"']
        out += ["    " + line for line in inner] + ["</Location>"]
    return "\n".join(out)


def case_path(kind, case_id, inner, engine="libxml2"):
    prefix = "/directives5-" if engine == "html5" else "/directives-"
    return f"{prefix}{kind}-{case_id}/" + ("in/" if inner is not None else "")


ORDER_PORT = free_port()

# The html5 engine's sections beside them: /directives5-KIND-ID/.
FRONT_CONFIG = "\n".join(
    [section(f"/directives-dt-{c[0]}/", c[1], c[2]) for c in DOCTYPES]
    + [section(f"/directives-cm-{c[0]}/", c[1], c[2]) for c in COMMENTS]
    + [section(f"/directives5-dt-{c[0]}/", c[1], c[2], "html5") for c in DOCTYPES]
    + [section(f"/directives5-cm-{c[0]}/", c[1], c[2], "html5") for c in COMMENTS])

# A virtual host of its own, so that its rules outside any section stay out of every other
# test's way. Sections that apply to one URL merge in the order they stand in the file.
EXTRA_CONFIG = f"""
Listen 127.0.0.1:{ORDER_PORT}
<VirtualHost 127.0.0.1:{ORDER_PORT}>
    ProxyRequests Off
    VelmarkURLMap /o/1 /server-a
    VelmarkURLMap /o /server-b
    VelmarkURLMap /p/q /server-pq
    <Location "/order/">
        ProxyPass "@BACK@/"
        SetOutputFilter velmark
        VelmarkURLMap /o/1/2/3 /outer-a
        VelmarkURLMap /o/1/2 /outer-b
    </Location>
    <Location "/order/inner/">
        ProxyPass "@BACK@/"
        VelmarkURLMap /o/1/2/3/4/5 /inner-a
        VelmarkURLMap /o/1/2/3/4 /inner-b
        VelmarkURLMap /p /inner-p
    </Location>
    <Location "/order-server-only/">
        ProxyPass "@BACK@/"
        SetOutputFilter velmark
    </Location>
    <Location "/order5/">
        ProxyPass "@BACK@/"
        SetOutputFilter velmark
        VelmarkEngine html5
        VelmarkURLMap /o/1/2/3 /outer-a
        VelmarkURLMap /o/1/2 /outer-b
    </Location>
    <Location "/order5/inner/">
        ProxyPass "@BACK@/"
        VelmarkURLMap /o/1/2/3/4/5 /inner-a
        VelmarkURLMap /o/1/2/3/4 /inner-b
        VelmarkURLMap /p /inner-p
    </Location>
    <Location "/order5-server-only/">
        ProxyPass "@BACK@/"
        SetOutputFilter velmark
        VelmarkEngine html5
    </Location>
</VirtualHost>
"""

DOCTYPE_PAGE = (b'<!DOCTYPE html><html><body><p>a<br>b<img src="i.png" alt="">'
                b'</p><hr></body></html>')


@pytest.mark.parametrize("case_id, lines, inner, doctype, ending", DOCTYPES,
                         ids=[c[0] for c in DOCTYPES])
def test_doctype(httpd, case_id, lines, inner, doctype, ending):
    httpd.gen_file("directives/doctype.html", DOCTYPE_PAGE)
    r = httpd.get(case_path("dt", case_id, inner) + "gen/directives/doctype.html")
    assert r.status == 200
    e = ending
    assert r.text == (f'{doctype}<html><body><p>a<br{e}b<img src="i.png" alt=""{e}'
                      f'</p><hr{e}</body></html>')


# The html5 engine keeps the page's own declaration and endings; a fixed declaration goes in
# front of a page that has none, which keeps its endings too.
@pytest.mark.parametrize("case_id, lines, inner, doctype, ending", DOCTYPES,
                         ids=[c[0] for c in DOCTYPES])
def test_html5_engine_doctype(httpd, case_id, lines, inner, doctype, ending):
    httpd.gen_file("directives/doctype.html", DOCTYPE_PAGE)
    bare = DOCTYPE_PAGE.replace(b"<!DOCTYPE html>", b"")
    lead = b"<!-- note -->\n"
    httpd.gen_file("directives/doctype-none.html", lead + bare)
    r = httpd.get(case_path("dt", case_id, inner, "html5") + "gen/directives/doctype.html")
    assert (r.status, r.body) == (200, DOCTYPE_PAGE)
    r = httpd.get(case_path("dt", case_id, inner, "html5") + "gen/directives/doctype-none.html")
    assert (r.status, r.body) == (200, lead + doctype.encode() + bare)


COMMENT_PAGE = (b"<html><head><!-- head note --><style>p{}</style></head>"
                b"<body><!--a--><p>x<!-- in <b> text -->y</p></body></html>")


@pytest.mark.parametrize("case_id, lines, inner, kept", COMMENTS, ids=[c[0] for c in COMMENTS])
@pytest.mark.parametrize("engine", ["libxml2", "html5"])
def test_strip_comments(httpd, case_id, lines, inner, kept, engine):
    httpd.gen_file("directives/comments.html", COMMENT_PAGE)
    r = httpd.get(case_path("cm", case_id, inner, engine) + "gen/directives/comments.html")
    if kept:
        assert r.body == COMMENT_PAGE
    else:
        assert r.body == (b"<html><head><style>p{}</style></head>"
                          b"<body><p>xy</p></body></html>")


ORDER_LINKS = ["/o/1/2/3/4/5/z", "/o/1/2/3/4/z", "/o/1/2/3/z", "/o/1/2/z", "/o/1/z", "/o/z",
               "/p/q/z"]


@pytest.mark.parametrize("location, rewritten", [
    # Innermost section first, each section's rules in the order of their lines; the first
    # rule that matches a link rewrites it.
    ("/order/inner/", ["/inner-a/z", "/inner-b/z", "/outer-a/z", "/outer-b/z", "/server-a/z",
                       "/server-b/z", "/inner-p/q/z"]),
    ("/order/", ["/outer-a/4/5/z", "/outer-a/4/z", "/outer-a/z", "/outer-b/z", "/server-a/z",
                 "/server-b/z", "/server-pq/z"]),
    ("/order-server-only/", ["/server-a/2/3/4/5/z", "/server-a/2/3/4/z", "/server-a/2/3/z",
                             "/server-a/2/z", "/server-a/z", "/server-b/z", "/server-pq/z"]),
])
@pytest.mark.parametrize("engine", ["libxml2", "html5"])
def test_rule_order_across_nested_sections(httpd, location, rewritten, engine):
    links = "".join(f'<a href="{u}">{i}</a>' for i, u in enumerate(ORDER_LINKS))
    httpd.gen_file("directives/order.html", f"<html><body>{links}</body></html>".encode())
    if engine == "html5":
        location = location.replace("/order", "/order5", 1)
    r = httpd.get(location + "gen/directives/order.html", port=ORDER_PORT)
    assert r.status == 200
    expected = "".join(f'<a href="{u}">{i}</a>' for i, u in enumerate(rewritten))
    assert r.text == f"<html><body>{expected}</body></html>"


# ---- what the configuration test refuses --------------------------------------------------

def minimal_config(httpd, lines):
    libexec = apxs("LIBEXECDIR")
    return "\n".join([
        f'ServerRoot "{httpd.dir}"',
        "ServerName 127.0.0.1",
        f"Listen 127.0.0.1:{free_port()}",
        f"LoadModule mpm_event_module {libexec}/mod_mpm_event.so",
        f"LoadModule authz_core_module {libexec}/mod_authz_core.so",
        f"LoadModule velmark_module {httpd.module}",
        f'PidFile "{httpd.dir}/configtest.pid"',
        f'ErrorLog "{httpd.dir}/configtest.log"',
        '<Location "/t/">',
    ] + ["    " + line for line in lines] + ["</Location>", ""])


DIRECTIVE_LINE = 10   # the first line inside the <Location> of minimal_config


@pytest.mark.parametrize("line, message", [
    ('VelmarkURLMap "(unclosed" /x R', 'regular expression "(unclosed" does not compile'),
    ('VelmarkURLMap "a[b-" /x Ri', 'regular expression "a[b-" does not compile'),
    ('VelmarkURLMap "*lead" /x R', 'regular expression "*lead" does not compile'),
    ("VelmarkURLMap /only-one", "Map URL From To"),
    ("VelmarkURLMap a b c d", "Map URL From To"),
    ("VelmarkDoctype", "(HTML|XHTML) [Legacy]"),
    ("VelmarkFixups", "Options are lowercase, dospath"),
    ("VelmarkStripComments maybe", "VelmarkStripComments must be On or Off"),
    ("VelmarkLogVerbose 1", "VelmarkLogVerbose must be On or Off"),
])
def test_configtest_refuses_line_naming_file_and_line(httpd, line, message):
    ok, out = httpd.configtest(minimal_config(httpd, [line]))
    assert not ok
    conf = os.path.join(httpd.dir, "configtest.conf")
    assert f"Syntax error on line {DIRECTIVE_LINE} of {conf}:" in out
    assert message in out


@pytest.mark.parametrize("line", [
    'VelmarkURLMap "(un)closed" /x R',
    "VelmarkURLMap (unclosed /x",          # a literal rule: no pattern to compile
    "VelmarkURLMap ^/a(.*) /b$1 Ris^$L",
    "VelmarkDoctype XHTML legacy",
    "VelmarkFixups lowercase dospath reset",
    "VelmarkExtended On",
])
def test_configtest_accepts(httpd, line):
    ok, out = httpd.configtest(minimal_config(httpd, [line]))
    assert ok, out
