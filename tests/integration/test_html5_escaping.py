"""Inputs that a parser which reads markup differently from browsers turns into an element
with an event handler that the page never had. Through the html5 engine, with link and
script rules on, the output must read in a browser's parser (html5lib) as the page does,
apart from the rewritten link values: no event handler, no element the input lacked."""

import html5lib
import pytest

from backends import asis

FRONT_CONFIG = """
<Location "/h5esc/">
    ProxyPass "@BACK@/"
    SetOutputFilter velmark
    VelmarkEngine html5
    VelmarkExtended On
    VelmarkURLMap "^(.*)$" "/p/$1" Rc
    VelmarkURLMap x y hR
</Location>
"""

HANDLER = b"<img src=x onerror=alert(1)>"

INPUTS = {
    "end-tag-attributes": b'<p>a</p title="' + HANDLER + b'">b',
    "abrupt-comment": b'<!--><p title="-->' + HANDLER + b'">',
    "cdata-in-svg": b"<svg><![CDATA[" + HANDLER + b"]]></svg><p>after</p>",
    "processing-instruction": b'<?a><p title="?>' + HANDLER + b'">',
    "bogus-end-tag": b"</3 <p title='>'>" + b"<p title='" + HANDLER + b"'>",
    "quote-in-attribute-name": b'<p a"b="' + HANDLER + b'">',
    "attribute-name-starts-with-equals": b'<p =a="' + HANDLER + b'">',
    "style-in-svg": b'<svg><style><a title="</style>' + HANDLER + b'"></a></style></svg>',
    "nul-in-attribute-value": b'<p title="a\x00b' + HANDLER + b'">',
    "title-closed-by-body": b"<title><body>" + HANDLER + b"</title><a href=l>x</a>",
}


def elements(data):
    tree = html5lib.parse(data.decode("utf-8", "replace"), namespaceHTMLElements=False)
    return [(el.tag, dict(el.attrib)) for el in tree.iter() if isinstance(el.tag, str)]


def handlers(view):
    return [(tag, name) for tag, attrs in view for name in attrs if name.startswith("on")]


@pytest.mark.parametrize("name", sorted(INPUTS))
def test_output_has_no_handler_the_input_lacked(httpd, name):
    page = b"<html><body>" + INPUTS[name] + b"</body></html>"
    path = httpd.gen_file(f"h5esc/{name}.asis", asis(page, "text/html; charset=utf-8"))
    r = httpd.get(f"/h5esc{path}")
    assert r.status == 200
    want, got = elements(page), elements(r.body)
    assert handlers(got) == handlers(want)
    assert [tag for tag, _ in got] == [tag for tag, _ in want]
    for (tag, w), (_, g) in zip(want, got):
        if tag == "a" and "href" in w:
            w = dict(w, href="/p/" + w["href"])
        assert g == w, tag
