"""A regular-expression rule's work is bounded: a pattern with nested repeats, given text it
must backtrack through without end, leaves that text as it was and the response comes back;
one warning per rule and response names the rule."""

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
