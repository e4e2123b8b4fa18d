"""Builds the benchmark corpus from HTML that Debian ships in documentation packages.

Pages of about 10 KB, 100 KB and 1 MB are real documents whose relative links are made
absolute against the back-end's origin, so that the rewriting rules have real work; the
20 MB and 200 MB pages repeat the body of real documents inside one html element.

    corpus.py ORIGIN OUTDIR [--big]

writes OUTDIR/{10k,100k,1m}.html (and 20m.html, 200m.html with --big), two pages made from
them for the costs that grow with what a page holds (1m-amp.html: every link of the 1 MB page
with an "&amp;" in its query and every a element with a title that holds character
references; 2m-script.html: the 100 KB page with 1.9 MB of real JavaScript inline, links to
the back-end in its strings) and OUTDIR/corpus.json describing where each page came from."""

import json
import os
import re
import sys
import urllib.parse

DOC_ROOTS = {
    "postgresql": "/usr/share/doc/postgresql-doc-15/html",
    "python": "/usr/share/doc/python3.11/html",
}

PAGES = [
    # (name, package, path inside the package, bytes wanted in the end or None)
    ("10k", "postgresql", "textsearch-psql.html", None),
    ("100k", "python", "library/logging.config.html", None),
    # No shipped page is near 1 MB: the largest ordinary page, continued with the sections of
    # another until it reaches 1 MiB.
    ("1m", "python", "library/os.html", 1 << 20),
]
FILLER = ("python", "library/stdtypes.html")
# The script-heavy page: the JavaScript that python3-doc's pages load (its dependencies
# libjs-jquery and libjs-underscore), repeated inline up to SCRIPT_BYTES.
SCRIPTS = ("/usr/share/javascript/jquery/jquery.js",
           "/usr/share/javascript/underscore/underscore.js")
SCRIPT_BYTES = 1900 * 1000
# One statement with a link to the back-end after the first line ending in ';' past every
# SCRIPT_LINK_EVERY bytes of script: what the script rules find there.
SCRIPT_LINK_EVERY = 4096
AMP_TITLE = "Caf&eacute; &amp; os &#8212; &lt;stdtypes&gt; &#x2192; &quot;x&quot;"

LINK = re.compile(r'(\s(?:href|src|action)=")([^"]*)(")', re.I)
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def absolutise(html, origin, path):
    base = f"{origin}/{path}"

    def one(m):
        url = m.group(2)
        if not url or url.startswith("#") or SCHEME.match(url) or url.startswith("//"):
            return m.group(0)
        return m.group(1) + urllib.parse.urljoin(base, url) + m.group(3)

    return LINK.sub(one, html)


def read(package, path):
    with open(os.path.join(DOC_ROOTS[package], path), encoding="utf-8") as f:
        return f.read()


def sections(html):
    """The body's content cut at section starts, so that pieces can be appended whole."""
    body = html[html.index("<body"):html.rindex("</body>")]
    body = body[body.index(">") + 1:]
    cuts = [m.start() for m in re.finditer(r"<section ", body)] + [len(body)]
    return [body[a:b] for a, b in zip(cuts, cuts[1:])]


def grow(html, extra_html, extra_path, origin, want):
    """Inserts whole sections of another page ahead of </body> until the page reaches want
    bytes (UTF-8)."""
    pieces = [absolutise(s, origin, extra_path) for s in sections(extra_html)]
    end = html.rindex("</body>")
    head, tail = html[:end], html[end:]
    size = len((head + tail).encode())
    added = []
    i = 0
    while size < want and pieces:
        p = pieces[i % len(pieces)]
        added.append(p)
        size += len(p.encode())
        i += 1
    return head + "".join(added) + tail


def big_page(template, origin, path, want, out_path):
    """A page of want bytes: the template's head, its body repeated, one closing."""
    start = template.index("<body")
    start = template.index(">", start) + 1
    end = template.rindex("</body>")
    head, body, tail = template[:start], template[start:end], template[end:]
    head_b, body_b, tail_b = head.encode(), body.encode(), tail.encode()
    with open(out_path, "wb") as f:
        f.write(head_b)
        size = len(head_b) + len(tail_b)
        while size + len(body_b) <= want:
            f.write(body_b)
            size += len(body_b)
        f.write(tail_b)
    return os.path.getsize(out_path)


def amp_page(html):
    """Every link with "&amp;" in its query (ahead of its fragment), every a element that has
    no title with one full of references."""
    def link(m):
        url = m.group(2)
        path, hash_, frag = url.partition("#")
        path += ("&amp;" if "?" in path else "?lang=en&amp;") + "v=3.11"
        return m.group(1) + path + hash_ + frag + m.group(3)

    html = re.sub(r'(\shref=")([^"]*)(")', link, html)
    return re.sub(r"<a (?![^>]*\btitle=)", f'<a title="{AMP_TITLE}" ', html)


def script_page(html, origin):
    """html with SCRIPT_BYTES of real JavaScript in one script element ahead of </body>."""
    code = "".join(open(p, encoding="utf-8").read() for p in SCRIPTS)
    lines, out, size, since, n = code.splitlines(keepends=True), [], 0, 0, 0
    while size < SCRIPT_BYTES:
        for line in lines:
            out.append(line)
            size += len(line)
            since += len(line)
            if since >= SCRIPT_LINK_EVERY and line.rstrip().endswith(";"):
                extra = f'var velmarkBenchLink{n} = "{origin}/python/library/os.html#l{n}";\n'
                out.append(extra)
                size += len(extra)
                since, n = 0, n + 1
            if size >= SCRIPT_BYTES:
                break
    end = html.rindex("</body>")
    return html[:end] + "<script>\n" + "".join(out) + "</script>\n" + html[end:], n


def main():
    origin, out = sys.argv[1].rstrip("/"), sys.argv[2]
    big = "--big" in sys.argv[3:]
    os.makedirs(out, exist_ok=True)
    described = {}
    for name, package, path, want in PAGES:
        site_path = f"{package}/{path}"
        html = absolutise(read(package, path), origin, site_path)
        note = f"{package}: {path}"
        if want:
            html = grow(html, read(*FILLER), f"{FILLER[0]}/{FILLER[1]}", origin, want)
            note += f", continued with sections of {FILLER[0]}: {FILLER[1]}"
        data = html.encode()
        with open(os.path.join(out, f"{name}.html"), "wb") as f:
            f.write(data)
        described[name] = {"bytes": len(data), "source": note,
                           "origin_links": data.count(origin.encode())}
    with open(os.path.join(out, "1m.html"), encoding="utf-8") as f:
        amp = amp_page(f.read()).encode()
    with open(os.path.join(out, "1m-amp.html"), "wb") as f:
        f.write(amp)
    described["1m-amp"] = {"bytes": len(amp), "source": "the 1m page, every href with "
                           "'&amp;' in its query, every a element with a title of references"}
    with open(os.path.join(out, "100k.html"), encoding="utf-8") as f:
        script, links = script_page(f.read(), origin)
    script = script.encode()
    with open(os.path.join(out, "2m-script.html"), "wb") as f:
        f.write(script)
    described["2m-script"] = {"bytes": len(script),
                              "source": f"the 100k page with {SCRIPT_BYTES / 1e6:.1f} MB of "
                                        f"jquery.js and underscore.js in one script element, "
                                        f"{links} links to the back-end in its strings"}
    if big:
        template = absolutise(read(*FILLER), origin, f"{FILLER[0]}/{FILLER[1]}")
        for name, want in (("20m", 20 << 20), ("200m", 200 << 20)):
            size = big_page(template, origin, FILLER[1], want, os.path.join(out, f"{name}.html"))
            described[name] = {"bytes": size,
                               "source": f"generated: the body of {FILLER[0]}: {FILLER[1]} "
                                         f"repeated in one document"}
    with open(os.path.join(out, "corpus.json"), "w") as f:
        json.dump(described, f, indent=1)


if __name__ == "__main__":
    main()
