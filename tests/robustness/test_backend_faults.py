"""A back-end that fails or misbehaves: the client sees what it would see without the filter,
the server keeps serving, and the child that handled the request is free again."""

import gzip
import socket
import time

import pytest

from conftest import LONG, rss_of, stream_get
from rob_backend import page

MB = 1024 * 1024


def served(rob):
    """The next request is answered in full."""
    r = stream_get(rob, "/rob/page?size=20000", keep=1 << 20)
    return r.status == 200 and r.complete and r.kept.endswith(b"</body></html>")


@pytest.mark.parametrize("where", ["rob", "h5rob"])
@pytest.mark.parametrize("fault", ["close-mid", "chunked-trunc"])
def test_broken_body_reaches_the_client_as_broken(rob, rlog, fault, where):
    # Without the filter the proxy breaks the client's response off; with it the client must
    # not receive the chunked ending that would pass the truncation off as a whole page
    # (the end tags the parser closes the document with may come before the break).
    direct = stream_get(rob, f"/robdirect/{fault}?at=60000")
    filtered = stream_get(rob, f"/{where}/{fault}?at=60000", keep=1 << 20)
    assert direct.status == filtered.status == 200
    assert not direct.complete
    assert not filtered.complete
    assert filtered.length > 50000
    if where == "h5rob":
        # The html5 engine adds no end tags: what reached the client is the page's start.
        assert bytes(filtered.kept) == b"".join(page(200000))[:filtered.length]
    assert any("error reading response" in text for _, text in rlog.messages("proxy_http"))
    assert served(rob)


def http10_get(rob, path):
    """The whole answer to an HTTP/1.0 request, whose body ends where the server closes."""
    sock = socket.create_connection(("127.0.0.1", rob.front_port), timeout=60)
    sock.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
    raw = b""
    while True:
        try:
            got = sock.recv(65536)
        except ConnectionError:
            break
        if not got:
            break
        raw += got
    sock.close()
    head, _, body = raw.partition(b"\r\n\r\n")
    return head, body


@pytest.mark.parametrize("where", ["rob", "h5rob"])
def test_broken_off_page_ends_broken_off_for_an_http10_client(rob, rlog, where):
    # An HTTP/1.0 client has only the end of the connection to tell a whole page: the page
    # the back-end broke off must not come with the end tags that would make it look whole.
    head, body = http10_get(rob, f"/{where}/close-mid?at=60000")
    assert head.startswith(b"HTTP/1.") and b" 200 " in head.split(b"\r\n")[0]
    assert b"Content-Length" not in head and b"chunked" not in head
    assert len(body) > 50000
    # The page's start, up to where it broke: a tag cut by the break is dropped, as a
    # browser drops it, and what stood before it ends the body.
    sent = b"".join(page(200000))[:60000]
    assert body.startswith(b"<html><head><title>T</title>")
    assert b"</body>" not in body and b"</html>" not in body, body[-200:]
    if where == "h5rob":
        assert body == sent
    else:
        assert body.endswith(sent[:sent.rindex(b"<")].rstrip()[-9:]), body[-200:]
    assert served(rob)


@pytest.mark.parametrize("where", ["rob", "h5rob"])
def test_stalled_back_end_times_out_and_frees_the_child(rob, rlog, where):
    t0 = time.time()
    r = stream_get(rob, f"/{where}/stall?secs=8", timeout=30)
    took = time.time() - t0
    # ProxyTimeout is 2 s in this server: the response is broken off well before the
    # back-end's 8 s stall ends.
    assert r.status == 200 and not r.complete
    assert took < 6, took
    assert any("timeout" in text.lower() or "timed out" in text.lower()
               for _, text in rlog.messages("proxy_http") + rlog.messages("proxy")), rlog.lines()
    assert served(rob)


@pytest.mark.parametrize("where", ["rob", "h5rob", "h5robx"])
def test_trickled_page_comes_out_as_the_whole_page_does(rob, where):
    whole = stream_get(rob, f"/{where}/page?size=3000", keep=1 << 20)
    trickled = stream_get(rob, f"/{where}/trickle?size=3000&delay=0.0005", keep=1 << 20)
    assert whole.complete and trickled.complete
    assert trickled.kept == whole.kept
    assert b"<a href=" in whole.kept
    if where == "h5robx":
        # The page's own bytes, with only the rewritten values changed.
        assert bytes(whole.kept) == b"".join(page(3000)).replace(
            b"http://back.example/", b"/front/")


@pytest.mark.parametrize("where", ["rob", "h5rob"])
def test_compressed_body_passes_unchanged(rob, rlog, where):
    direct = stream_get(rob, "/robdirect/gzip", keep=1 << 20)
    filtered = stream_get(rob, f"/{where}/gzip", keep=1 << 20)
    assert filtered.status == 200 and filtered.complete
    assert filtered.header("Content-Encoding") == "gzip"
    assert bytes(filtered.kept) == bytes(direct.kept)
    assert gzip.decompress(bytes(filtered.kept)) == b"".join(page(50000))
    assert any(level == "warn" and "Content-Encoding gzip" in text
               for level, text in rlog.messages())


SCRIPT_UNITS = {"script": len(b"a = a + 1; "),
                "script-lt": len(b'document.write("<p>http://back.example/x</p>");\n')}


@pytest.mark.parametrize("where", ["robx", "h5robx"])
@pytest.mark.parametrize("kind", [
    "script",
    "script-lt",
])
def test_huge_single_script_with_script_rules(rob, rlog, memory, kind, where):
    """One script element of 1 GB (384 MB in the short run), with VelmarkExtended On and
    rules that rewrite script text: the response completes, the limits are logged, and the
    memory peak is the same as for a script a quarter that size (bounded, not growing with
    the page). "script" holds no "</" at all, which libxml2 holds back until its hold limit;
    "script-lt" holds "</p>" on every line and is handed over as it comes."""
    big = (1024 if LONG else 384) * MB
    peaks = []
    for size in (big // 4, big):
        with memory() as m:
            r = stream_get(rob, f"/{where}/hostile?kind={kind}&n={size // SCRIPT_UNITS[kind]}",
                           timeout=300)
        assert r.status == 200 and r.complete
        # Rewriting makes the text shorter where the rules matched, never by more than a third.
        assert r.length >= size * 0.6, r.length
        assert r.tail.endswith(b"</body></html>") or kind == "script"
        peaks.append(m.growth)
        print(f"{where} {kind}: {size // MB} MB in, {r.length // MB} MB out, peak growth "
              f"{m.growth / MB:.1f} MB")
    errors = [text for level, text in rlog.messages() if level == "error"]
    assert any("longer than" in text for text in errors), errors
    assert peaks[1] < peaks[0] + 48 * MB, peaks
    assert served(rob)


@pytest.mark.parametrize("where", ["robx", "h5robx"])
def test_client_disconnects_mid_response(rob, rlog, where):
    def drop(n):
        for _ in range(n):
            with socket.create_connection(("127.0.0.1", rob.front_port)) as s:
                s.sendall(b"GET /" + where.encode() + b"/page?size=20000000 HTTP/1.1\r\nHost: x\r\n\r\n")
                got = 0
                while got < 200000:
                    d = s.recv(65536)
                    if not d:
                        break
                    got += len(d)
    drop(5)
    time.sleep(1)
    before = sum(rss_of(rob).values())
    mark = rob.error_log.mark()
    drop(30)
    time.sleep(1)
    after = sum(rss_of(rob).values())
    lines = rob.error_log.since(mark)
    velmark_lines = [t for _, t in rob.error_log.messages(lines)]
    # One line per broken-off response at most, and none that repeats per bucket.
    assert len(velmark_lines) <= 30, velmark_lines[:20]
    assert after - before < 8 * MB, (before, after)
    assert served(rob)
