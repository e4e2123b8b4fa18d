"""Compressed back-ends: on a request whose response velmark may rewrite, the back-end is
offered only the codings the chain ahead of velmark undoes (gzip where INFLATE runs ahead,
identity otherwise), keeping the q-values of what stays; what the client accepts still
decides what the front-end sends. A back-end that answers brotli whenever it is offered
brotli shows it; one that compresses whatever it is offered shows the warning."""

import gzip
import zlib

import brotli
import pytest

from backends import free_port
from backends.coding_backend import CodingBackend

PORT = free_port()
ORIGIN = f"http://127.0.0.1:{PORT}"

FRONT_CONFIG = "".join(f"""
<Location "/codings-{name}/">
    ProxyPass "{ORIGIN}/"
    {filters}
    VelmarkURLMap "{ORIGIN}/" "/codings-{name}/"
    VelmarkURLMap "//" "//" ec
    VelmarkURLMap "/" "/codings-{name}/" ec
    VelmarkLogVerbose On
    LogLevel velmark:info
</Location>
""" for name, filters in [
    ("inflate", "SetOutputFilter INFLATE;velmark;DEFLATE"),
    ("plain", "SetOutputFilter velmark"),
    ("deflate", "SetOutputFilter velmark;DEFLATE"),
    ("chain", 'FilterProvider velmark velmark "%{CONTENT_TYPE} =~ m#^text/html#"\n'
              "    FilterChain velmark"),
    ("bytype", "AddOutputFilterByType velmark text/html"),
]) + f"""
<Location "/codings-direct/">
    ProxyPass "{ORIGIN}/"
</Location>
<Location "/codings-inflate/static/">
    SetOutputFilter DEFLATE
</Location>
"""


@pytest.fixture(scope="module", autouse=True)
def backend():
    server = CodingBackend(PORT).start()
    yield server
    server.stop()


def decoded(response):
    coding = response.header("Content-Encoding")
    if coding is None:
        return response.body
    return {"gzip": gzip.decompress, "br": brotli.decompress,
            "deflate": zlib.decompress}[coding](response.body)


BROWSER = "gzip, deflate, br, zstd"

# (location, what the client accepts, what the back-end is offered, the coding the client
# gets, whether the page is rewritten)
CASES = [
    ("inflate", BROWSER, "gzip", "gzip", True),
    ("inflate", "br;q=1.0, GZIP;q=0.5, identity;q=0.1", "GZIP;q=0.5, identity;q=0.1", "gzip",
     True),
    ("inflate", "br, x-gzip", "x-gzip", None, True),
    ("inflate", "gzip;q=0, br, identity;q=0", "identity", None, True),
    ("inflate", "br", "identity", None, True),
    ("plain", BROWSER, "identity", None, True),
    # The front-end still compresses for the client by the client's own value.
    ("deflate", BROWSER, "identity", "gzip", True),
    ("deflate", "br", "identity", None, True),
    # mod_filter's harness declared under velmark's name is velmark for the trimming too.
    ("chain", BROWSER, "identity", None, True),
    # Without velmark in the section nothing changes.
    ("direct", BROWSER, BROWSER, "br", False),
]


@pytest.mark.parametrize("location, client, offered, coding, rewritten", CASES)
def test_backend_is_offered_what_the_chain_undoes(httpd, log, location, client, offered,
                                                  coding, rewritten):
    r = httpd.get(f"/codings-{location}/page.html", headers={"Accept-Encoding": client})
    assert r.status == 200
    assert r.header("X-Seen-Accept-Encoding") == offered
    assert r.header("Content-Encoding") == coding
    body = decoded(r).decode()
    if rewritten:
        assert f'href="/codings-{location}/next.html"' in body
        assert 'src="/codings-' + location + '/img/logo.png"' in body
        assert ORIGIN not in body
    else:
        assert f'href="{ORIGIN}/next.html"' in body
    assert not [m for m in log.messages() if m[0] in ("warn", "error")]
    trims = [m for _, m in log.messages(page=f"/codings-{location}/page.html")
             if m.startswith("Accept-Encoding to the back-end")]
    if location != "direct" and offered != client:
        assert trims == [f"Accept-Encoding to the back-end: {offered} "
                         f"(the client sent {client})"]
    else:
        assert trims == []


def test_velmark_added_by_content_type_comes_too_late_to_trim(httpd, log):
    # The content type is known only once the back-end answered: the back-end was offered
    # what the client accepts, answered brotli, and the warning names both remedies.
    r = httpd.get("/codings-bytype/page.html", headers={"Accept-Encoding": BROWSER})
    assert r.header("X-Seen-Accept-Encoding") == BROWSER
    assert r.header("Content-Encoding") == "br"
    assert ORIGIN in decoded(r).decode()
    warnings = [m for lvl, m in log.messages(page="/codings-bytype/page.html") if lvl == "warn"]
    assert len(warnings) == 1 and warnings[0].startswith("Response has Content-Encoding br,")
    assert "SetOutputFilter INFLATE;velmark;DEFLATE" in warnings[0]
    assert "turn the back-end's compression off" in warnings[0]


@pytest.mark.parametrize("path, coding", [
    # A back-end that compresses whatever it was offered: the body passes as it came.
    ("always-br.html", "br"),
    # INFLATE undoes gzip only, which is why deflate is never offered.
    ("always-deflate.html", "deflate"),
])
def test_coding_the_chain_cannot_undo_passes_unchanged(httpd, log, path, coding):
    direct = httpd.get(f"/codings-direct/{path}", headers={"Accept-Encoding": BROWSER})
    r = httpd.get(f"/codings-inflate/{path}", headers={"Accept-Encoding": BROWSER})
    assert r.status == 200
    assert r.header("Content-Encoding") == coding
    assert r.body == direct.body
    warnings = [m for lvl, m in log.messages(page=f"/codings-inflate/{path}") if lvl == "warn"]
    assert len(warnings) == 1
    assert warnings[0].startswith(f"Response has Content-Encoding {coding}, which nothing ahead")


@pytest.mark.parametrize("location, offered, coding", [
    ("inflate", "gzip", "gzip"),
    # A section for static files without velmark keeps the back-end's own choice.
    ("inflate/static", BROWSER, "br"),
    ("plain", "identity", None),
    ("deflate", "identity", "gzip"),
])
def test_script_keeps_a_coding_as_far_as_the_trimming_allows(httpd, location, offered, coding):
    direct = httpd.get("/codings-direct/app.js")
    r = httpd.get(f"/codings-{location}/app.js", headers={"Accept-Encoding": BROWSER})
    assert r.status == 200
    assert r.header("X-Seen-Accept-Encoding") == offered
    assert r.header("Content-Encoding") == coding
    # Not HTML: not rewritten, byte for byte what the back-end sent once decoded.
    assert decoded(r) == direct.body
