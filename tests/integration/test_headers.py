"""Response headers that carry URLs into the page's world: each <URL> of Link, the URL of
Refresh, Content-Location, by the link rules (the first that matches), parameters byte for
byte; Location stays the proxy's reverse mapping's. Both engines get it from the frame."""

import hashlib

import pytest

from backends import asis

ENGINES = ["libxml2", "html5"]

FRONT_CONFIG = "".join(f"""
<Location "/headers-meta-{engine}/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine {engine}
    VelmarkMeta On
    VelmarkURLMap "//" "//" ec
    VelmarkURLMap "/" "/headers-meta-{engine}/" ec
</Location>
<Location "/headers-{engine}/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine {engine}
    VelmarkURLMap "@BACK@/" "/headers-{engine}/"
    VelmarkURLMap "//" "//" ec
    VelmarkURLMap "/" "/headers-{engine}/" ec
    VelmarkLogVerbose On
    LogLevel velmark:info
</Location>
""" for engine in ENGINES) + """
<Location "/headers-reverse/">
    ProxyPass "@BACK@/"
    ProxyPassReverse "@BACK@/"
    SetOutputFilter velmark
    VelmarkURLMap "@BACK@/" "/headers-reverse/"
    VelmarkURLMap "//" "//" ec
    VelmarkURLMap "/" "/headers-reverse/" ec
</Location>
<Location "/headers-norules/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkLogVerbose On
    LogLevel velmark:info
</Location>
"""

PAGE = b"<html><body><p>headers</p></body></html>"

# (header, the back-end's value, what the client gets; @P@ is the published path, @B@ the
# back-end's origin)
CASES = {
    "link-preload-absolute": ("Link", "<@B@/static/app.js>; rel=preload; as=script",
                              "<@P@/static/app.js>; rel=preload; as=script"),
    "link-list": ("Link", "</m.js>; rel=modulepreload, </s.css>;rel=preload;as=style",
                  "<@P@/m.js>; rel=modulepreload, <@P@/s.css>;rel=preload;as=style"),
    "link-quoted-params": ("Link", '</a>; title="one, <two>", </b>; title="q\\"x,y"; rel=next',
                           '<@P@/a>; title="one, <two>", <@P@/b>; title="q\\"x,y"; rel=next'),
    "link-left-alone": ("Link", "<//cdn.example.com/x.js>; rel=preload, <data:text/css,p{}>; "
                                "rel=preload, <#top>; rel=bookmark, <mailto:a@b.example>; "
                                "rel=author, <next.html>; rel=next",
                        "<//cdn.example.com/x.js>; rel=preload, <data:text/css,p{}>; "
                        "rel=preload, <#top>; rel=bookmark, <mailto:a@b.example>; "
                        "rel=author, <next.html>; rel=next"),
    "link-broken-entry-skipped": ("Link", "nonsense; rel=x, </ok>; rel=next",
                                  "nonsense; rel=x, <@P@/ok>; rel=next"),
    "link-unclosed": ("Link", "</a>; rel=next, </b", "<@P@/a>; rel=next, </b"),
    "refresh-url": ("Refresh", "5; url=/next.html", "5; url=@P@/next.html"),
    "refresh-quoted-origin": ("Refresh", "0;URL='@B@/x?a=1'", "0;URL='@P@/x?a=1'"),
    "refresh-comma-no-url-word": ("Refresh", "3, /y", "3, @P@/y"),
    "refresh-spaces": ("Refresh", "1 ;  url =  \"/z\"", "1 ;  url =  \"@P@/z\""),
    "refresh-delay-only": ("Refresh", "10", "10"),
    "refresh-protocol-relative": ("Refresh", "2; url=//cdn.example.com/z",
                                  "2; url=//cdn.example.com/z"),
    "refresh-not-a-delay": ("Refresh", "soon; url=/x", "soon; url=/x"),
    "content-location": ("Content-Location", "/page.en.html", "@P@/page.en.html"),
    "content-location-fragment": ("Content-Location", "#x", "#x"),
}


def serve(httpd, headers, status="200 OK"):
    key = hashlib.md5(repr((headers, status)).encode()).hexdigest()[:10]
    return httpd.gen_file(f"headers/{key}.asis", asis(PAGE, headers=headers, status=status))


def published(engine):
    return f"/headers-{engine}"


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("case", CASES)
def test_header_urls_follow_the_link_rules(httpd, log, engine, case):
    name, value, want = CASES[case]
    back = f"http://127.0.0.1:{httpd.back_port}"
    path = serve(httpd, [(name, value.replace("@B@", back))])
    r = httpd.get(published(engine) + path)
    assert r.status == 200
    assert r.header(name) == want.replace("@P@", published(engine))
    assert r.body == PAGE
    # The error log writes a backslash as two.
    rewrote = [m.replace("\\\\", "\\")
               for _, m in log.messages(page=published(engine) + path)
               if m.startswith("Rewrote the ")]
    if want != value:
        assert rewrote == [f"Rewrote the {name} header: {r.header(name)}"]
    else:
        assert rewrote == []


def test_every_link_header_line_is_rewritten(httpd):
    path = serve(httpd, [("Link", "</a.css>; rel=preload; as=style"),
                         ("Link", "</b.js>; rel=modulepreload")])
    r = httpd.get("/headers-libxml2" + path)
    links = [v for k, v in r.headers if k.lower() == "link"]
    # The server may fold the lines into one; either way both URLs are mapped.
    assert ", ".join(links) == ("</headers-libxml2/a.css>; rel=preload; as=style, "
                                "</headers-libxml2/b.js>; rel=modulepreload")


def test_location_is_left_to_proxy_pass_reverse(httpd):
    back = f"http://127.0.0.1:{httpd.back_port}"
    path = serve(httpd, [("Location", f"{back}/moved.html"),
                         ("Content-Location", f"{back}/c.html")], status="302 Found")
    plain = httpd.get("/headers-libxml2" + path)
    # The filter never touches Location, even where a rule would match it.
    assert plain.status == 302
    assert plain.header("Location") == f"{back}/moved.html"
    assert plain.header("Content-Location") == "/headers-libxml2/c.html"

    reverse = httpd.get("/headers-reverse" + path)
    assert reverse.header("Location") == \
        f"http://127.0.0.1:{httpd.front_port}/headers-reverse/moved.html"
    # ProxyPassReverse maps Content-Location first (to an absolute URL on the front-end),
    # which no rule matches again: the header is mapped once.
    assert reverse.header("Content-Location") == \
        f"http://127.0.0.1:{httpd.front_port}/headers-reverse/c.html"


def test_without_link_rules_headers_stay(httpd, log):
    path = serve(httpd, [("Link", "</a.css>; rel=preload"), ("Refresh", "1; url=/x")])
    r = httpd.get("/headers-norules" + path)
    assert r.header("Link") == "</a.css>; rel=preload"
    assert r.header("Refresh") == "1; url=/x"
    assert not [m for _, m in log.messages() if m.startswith("Rewrote")]


@pytest.mark.parametrize("engine", ENGINES)
def test_headers_a_meta_sets_are_rewritten_once(httpd, engine):
    # A refresh or Link that a META promotes is rewritten as the back-end's own would be; a
    # header the back-end sent, already rewritten, is not rewritten again.
    page = (b'<html><head><meta http-equiv="Refresh" content="0; url=/next.html">'
            b'<meta http-equiv="Link" content="</m.js>; rel=modulepreload"></head>'
            b'<body><p>x</p></body></html>')
    path = httpd.gen_file(f"headers/meta-{engine}.asis",
                          asis(page, headers=[("Content-Location", "/c.html")]))
    r = httpd.get(f"/headers-meta-{engine}" + path)
    assert r.status == 200
    p = f"/headers-meta-{engine}"
    assert r.header("Refresh") == f"0; url={p}/next.html"
    assert r.header("Link") == f"<{p}/m.js>; rel=modulepreload"
    assert r.header("Content-Location") == f"{p}/c.html"
