"""The module loads, filters a proxied page and labels it UTF-8."""


def test_page_goes_through_the_filter(httpd):
    r = httpd.get("/plain/frame/basic.asis")
    assert r.status == 200
    assert r.header("Content-Type") == "text/html;charset=utf-8"
    assert not r.has("Content-Length") and not r.has("ETag")
    assert r.header("Transfer-Encoding") == "chunked"
    assert r.body == b"<html><head><title>T</title></head><body><p>a &amp; b</p><br></body></html>"
