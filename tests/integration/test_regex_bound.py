"""A regular-expression rule's work is bounded: a pattern with nested repeats, given text it
must backtrack through without end, leaves that text as it was and the response comes back;
one warning per rule and response names the rule."""

import os

import pytest

FRONT_CONFIG = """
<Location "/rx-nested/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkURLMap "^(a+)+$" "/x/" R
    VelmarkURLMap "/b/" "/c/"
</Location>
<Location "/rx-script/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkExtended On
    VelmarkURLMap "(a+)+b" "Z" R
</Location>
<Location "/rx-each/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkExtended On
    VelmarkURLMap "(?<!a)(a+)+b|c" "Z" R
</Location>
<Location "/rx-page/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkURLMap "^(a+)+$" "/page-libxml2/" R
    VelmarkURLMap "/b/" "/c/"
</Location>
<Location "/rx-page-h5/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkURLMap "^(a+)+$" "/page-html5/" R
    VelmarkURLMap "/b/" "/c/"
</Location>
<Location "/rx-events/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkExtended On
    VelmarkURLMap "^(a+)+$" "E-libxml2-1" R
    VelmarkURLMap "^(?:a+)+$" "E-libxml2-2" R
</Location>
<Location "/rx-events-h5/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkExtended On
    VelmarkURLMap "^(a+)+$" "E-html5-1" R
    VelmarkURLMap "^(?:a+)+$" "E-html5-2" R
</Location>
<Location "/rx-many/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkExtended On
    VelmarkURLMap "^(a+)+$" "M1" R
    VelmarkURLMap "^(?:a+)+$" "M2" R
    VelmarkURLMap "^(a+)+\\z" "M3" R
    VelmarkURLMap "^(?:a+)+\\z" "M4" R
    VelmarkURLMap "^(a+|c)+$" "M5" R
    VelmarkURLMap "^(c|a+)+$" "M6" R
</Location>
"""

EVIL = b"a" * 28 + b"b"


def nested_page(links):
    body = b"".join(b'<a href="%s">l</a>' % EVIL for _ in range(links))
    return (b"<html><body>" + body + b'<a href="aaaa">m</a><img src="/b/i.png"></body></html>')


def stopped(log, page=None):
    return [m for lvl, m in log.messages(page=page)
            if lvl == "warn" and "left a text unchanged" in m]


@pytest.mark.parametrize("links", [50, 100])
def test_nested_repeats_on_links_leave_them_unchanged(httpd, log, links):
    path = httpd.gen_file(f"rx/nested-{links}.html", nested_page(links))
    r = httpd.get("/rx-nested" + path)
    assert r.status == 200
    assert r.body.count(b'href="' + EVIL + b'"') == links
    # What the pattern does match is rewritten, and the rules after it still apply.
    assert b'href="/x/"' in r.body
    assert b'src="/c/i.png"' in r.body
    warnings = stopped(log, page="/rx-nested" + path)
    assert len(warnings) == 1
    assert warnings[0].startswith('Rule for "^(a+)+$" left a text unchanged: it backtracked '
                                  'past the match limit')


def test_budget_over_all_start_positions_leaves_script_text_unchanged(httpd, log):
    # Under the match limit at every start position, seconds over them all.
    script = b"ab " + (b"a" * 15 + b"x") * 200 + b"b"
    page = b"<html><body><script>" + script + b"</script><script>ab aab</script></body></html>"
    path = httpd.gen_file("rx/script.html", page)
    r = httpd.get("/rx-script" + path)
    assert r.status == 200
    # The match at the start of the stopped text is undone with the rest; another text is
    # rewritten.
    assert b"<script>" + script + b"</script>" in r.body
    assert b"<script>Z Z</script>" in r.body
    warnings = stopped(log)
    assert len(warnings) == 1
    assert 'Rule for "(a+)+b"' in warnings[0]
    assert "its search outran its time budget" in warnings[0]


def test_searches_that_each_match_after_one_costly_position_stop(httpd, log):
    # Each search finds a "c" right after one run of letters that costs 2^15 steps where it
    # begins: the searches together outrun the budget however little each is given.
    script = (b"a" * 15 + b"c") * 200
    page = b"<html><body><script>" + script + b"</script><script>acaaca</script></body></html>"
    path = httpd.gen_file("rx/each.html", page)
    r = httpd.get("/rx-each" + path)
    assert r.status == 200
    assert b"<script>" + script + b"</script>" in r.body
    assert b"<script>aZaaZa</script>" in r.body
    warnings = stopped(log)
    assert len(warnings) == 1
    assert 'Rule for "(?<!a)(a+)+b|c"' in warnings[0]
    assert "its search outran its time budget" in warnings[0]


# ---- the time of one response's searches ----------------------------------------------------

def children_cpu(httpd):
    """Processor seconds the server's children have run (user and system)."""
    total = 0
    for pid in httpd.child_pids():
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def used_up(log, page):
    return [m for lvl, m in log.messages(page=page) if lvl == "warn" and "used up the" in m]


def hostile_get(httpd, prefix, name, body, what):
    """GETs the page of that body through prefix, and the processor seconds it took; prints
    them, and checks the page came back."""
    path = httpd.gen_file(f"rx/{name}.html", b"<html><body>" + body + b"</body></html>")
    before = children_cpu(httpd)
    r = httpd.get(prefix + path, timeout=60)
    cpu = children_cpu(httpd) - before
    print(f"{name}: {cpu:.2f} s of processor time for {what}")
    assert r.status == 200
    return r, cpu, prefix + path


# Uncut, each of these pages holds a worker for about ten seconds of processor time (a search
# held to the match limit costs about 0.1 ms, and there are 100,000 of them); the bound is
# five times what a rule's budget lets through, far under that.
CPU_BOUND = 5.0


@pytest.mark.parametrize("prefix, engine", [("/rx-page", "libxml2"), ("/rx-page-h5", "html5")])
def test_a_rule_stops_for_the_rest_of_a_response_once_its_searches_took_their_time(
        httpd, log, prefix, engine):
    # Links the rule matches follow 100,000 that it backtracks through: by the time they come
    # the rule has used up its time, and they pass as they came, as does every link it would
    # have been tried on first, which the literal rule behind it rewrote before.
    body = (b'<img src="/b/i.png">' + b'<a href="%s">l</a>' % EVIL * 100000 +
            b'<a href="aaaa">m</a><img src="/b/j.png">')
    r, cpu, page = hostile_get(httpd, prefix, f"page-{engine}", body, "100,000 links")
    assert r.body.count(b'href="' + EVIL + b'"') == 100000
    assert b'href="aaaa"' in r.body and b"/page-" not in r.body
    assert b'src="/c/i.png"' in r.body and b'src="/b/j.png"' in r.body
    line = httpd.config_line(f'"/page-{engine}/" R')
    warnings = used_up(log, page)
    assert len(warnings) == 1
    assert warnings[0].startswith("A rule's searches stopped for the rest of the response: "
                                  f"the rule at {httpd.conf_path}:{line} used up the 250 ms")
    assert len(stopped(log, page=page)) == 1
    assert cpu < CPU_BOUND


@pytest.mark.parametrize("prefix, engine", [("/rx-events", "libxml2"),
                                            ("/rx-events-h5", "html5")])
def test_each_rule_over_event_values_stops_by_itself(httpd, log, prefix, engine):
    body = b'<i onclick="%s">x</i>' % EVIL * 50000 + b'<i onclick="aaaa">y</i>'
    r, cpu, page = hostile_get(httpd, prefix, f"events-{engine}", body, "50,000 values, two rules")
    assert r.body.count(b'onclick="' + EVIL + b'"') == 50000
    assert b'onclick="aaaa"' in r.body and b"E-" not in r.body
    warnings = used_up(log, page)
    lines = sorted(httpd.config_line(f'"E-{engine}-{n}" R') for n in (1, 2))
    assert sorted(int(w.split(":")[2].split()[0]) for w in warnings) == lines
    assert cpu < CPU_BOUND


def test_all_rules_together_stop_at_the_response_budget(httpd, log):
    # Six rules, each of which would stop by itself after its 250 ms: together they stop at
    # the second the response may take, and so the last ones before their own time is up.
    body = b'<i onclick="%s">x</i>' % EVIL * 50000 + b'<i onclick="aaaa">y</i>'
    r, cpu, page = hostile_get(httpd, "/rx-many", "many", body, "50,000 values, six rules")
    assert b'onclick="aaaa"' in r.body and b'onclick="M' not in r.body
    warnings = used_up(log, page)
    whole = [w for w in warnings if w.startswith("All regular-expression rules' searches stopped")]
    assert len(whole) == 1
    assert len(warnings) - 1 < 6
    assert cpu < CPU_BOUND
