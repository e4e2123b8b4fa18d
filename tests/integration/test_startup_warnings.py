"""What start-up says of lines that the module takes otherwise than they plainly read: the
configuration is still accepted, and each such line gets a warning with its file and line,
in the output of the host's configuration test and in the error log of a server that
starts with it. And what such a line does to a page: a group the pattern lacks expands to
nothing, and everything after it stays."""

import os

import pytest

from test_directives import minimal_config, DIRECTIVE_LINE

# Each line, and what its warning says after "FILE:LINE: ".
MISTAKES = [
    ("VelmarkURLMap / /one/ EC",
     'VelmarkURLMap flags "EC": E and C are no flags (h e c ^ $ R L i s x n); this rule '
     "applies to links, events and scripts"),
    ("VelmarkURLMap // // ec",
     'VelmarkURLMap "//" "//": shadowed: the rule at @FILE@:@FIRST@ ("/" -> "/one/") comes '
     "first and takes every link this one matches, so this one can never apply; put it ahead "
     "of that one"),
    ("""VelmarkURLMap "'/(static)/" "'/one/$2'" Rh""",
     """VelmarkURLMap "'/(static)/" "'/one/$2'": $2 names no group (the pattern has 1): it """
     "expands to nothing, and the rest of the replacement stays"),
    (r'VelmarkURLMap "/app\.php" /x/ h',
     r'VelmarkURLMap "/app\.php" reads like a regular expression (\.) but has no R flag: it '
     "is matched as literal text, those characters included"),
    ("VelmarkDoctype html5",
     'VelmarkDoctype "html5" is no document type declaration (<!DOCTYPE ...>) nor auto, html '
     'or xhtml: it is written ahead of the page as it stands, so pages start with the text '
     '"html5"'),
    ("VelmarkFixups Lowercase",
     'VelmarkFixups "Lowercase" is no fixup (lowercase, dospath, reset; letter case counts): '
     "passed over; write lowercase"),
]


def expected(path, first_line):
    """(line, message) of each mistake as the log shows it, the lines standing from
    first_line on: the host writes a backslash of a message doubled."""
    return [(first_line + i,
             text.replace("\\", "\\\\").replace("@FILE@", path)
                 .replace("@FIRST@", str(first_line)))
            for i, (_, text) in enumerate(MISTAKES)]


def test_configtest_accepts_and_names_each_line(httpd):
    ok, out = httpd.configtest(minimal_config(httpd, [line for line, _ in MISTAKES]))
    assert ok, out
    assert "Syntax OK" in out
    conf = os.path.join(httpd.dir, "configtest.conf")
    for number, text in expected(conf, DIRECTIVE_LINE):
        assert f"[velmark:warn] [pid " in out
        assert f"] {conf}:{number}: {text}\n" in out, out


# The session's server starts with the same lines in a section of its own.
FRONT_CONFIG = ('<Location "/startup-warnings/">\n'
                + "".join(f"    {line}\n" for line, _ in MISTAKES)
                + "</Location>\n"
                + "".join(f'<Location "/startup-group{suffix}/">\n'
                          '    ProxyPass "@BACK@/"\n'
                          "    SetOutputFilter velmark\n"
                          f"    VelmarkEngine {engine}\n"
                          "    VelmarkExtended On\n"
                          """    VelmarkURLMap "'/(static)/" "'/one/$2'" Rh\n"""
                          "</Location>\n"
                          for suffix, engine in [("", "libxml2"), ("5", "html5")]))


def test_error_log_at_start_names_each_line(httpd):
    with open(httpd.conf_path) as f:
        lines = f.read().splitlines()
    first = lines.index("    " + MISTAKES[0][0]) + 1
    got = [m for level, m in httpd.error_log.messages(httpd.error_log.since(0)) if level == "warn"]
    for number, text in expected(httpd.conf_path, first):
        assert f"{httpd.conf_path}:{number}: {text}" in got


@pytest.mark.parametrize("engine", ["libxml2", "html5"])
def test_group_the_pattern_lacks_expands_to_nothing_and_the_rest_stays(httpd, engine):
    httpd.gen_file("startup/group.html",
                   b"<html><head><script>var u = '/static/a.js';</script></head>"
                   b"<body><a onclick=\"go('/static/y')\">x</a></body></html>")
    suffix = "5" if engine == "html5" else ""
    r = httpd.get(f"/startup-group{suffix}/gen/startup/group.html")
    assert r.status == 200
    assert "var u = '/one/'a.js';" in r.text
    assert "onclick=\"go('/one/'y')\"" in r.text
