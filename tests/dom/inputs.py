"""The pages the browser stage reads, by set: each a list of (group, name, bytes), where
the group is what the inputs have in common (an html5lib file, a shape, a raw-text
element), by which the stage reports and lists what is known to differ."""

import random

from harness.cases import tree_construction_inputs


def tree_construction():
    """The #data section of every html5lib tree-construction case, by file."""
    return tree_construction_inputs()


# ---- mutation XSS -----------------------------------------------------------------------

# What an attacker hides: markup with a handler, a script, an element that loads.
PAYLOADS = ["<img src=x onerror=alert(1)>", "<script>alert(1)</script>",
            "<iframe src=/evil></iframe>", "<a href=/l onclick=alert(1)>l</a>",
            "<svg onload=alert(1)>", "<form action=/f><button>b</button></form>"]

# Shapes that parsers other than a browser's read differently. Each holds P where the
# payload goes, where a browser reads it as text, a comment or an attribute value.
SHAPES = [
    "<!-->P-->", "<!--->P-->", "<!---->P", "<p title='<!-->'>P</p>", "<!--P--!>x",
    "<!--x--!>P", "<!-- --!><p title='P'>", "<svg><![CDATA[P]]></svg>",
    "<math><![CDATA[P]]></math>", "<p><![CDATA[P]]></p>", "<![CDATA[><p title=']]>P'>",
    "<svg><![CDATA[</svg>P]]></svg>", "<?x P?>", "<?x <p title='?>P'>", "<? P >",
    "</3 P>", "</3 <p title='>P'>", "</ P>", "<p a\"b=\"P\">", "<p a'b='P'>",
    "<p =a=\"P\">", "<p =\"P\">", "<p \"=\"P\">", "<svg><style>P</style></svg>",
    "<svg><style><a title=\"</style>P\"></a></style></svg>", "<svg></p><style>P</style>",
    "<svg></p><style><a title=\"</style>P\">", "<math><style>P</style></math>",
    "<p>a</p title=\"P\">", "<p>a</p title=\"x>P\">", "</p title='>P'>",
    "<title>P</title>", "<textarea>P</textarea>", "<noscript>P</noscript>",
    "<noscript><p title=\"</noscript>P\"></noscript>", "<xmp>P</xmp>", "<noembed>P</noembed>",
    "<noframes>P</noframes>", "<style>P</style>", "<iframe>P</iframe>",
    "<title><body>P</title>", "<p title=\"a&quot;P\">", "<a href=\"&sol;P\">x</a>",
    "<select><style>P</style></select>", "<select><xmp>P</xmp></select>",
    "<select><title>P</title></select>", "<template><style>P</style></template>",
    "<table><style>P</style></table>", "<svg><desc><style>P</style></desc></svg>",
    "<math><mi><style>P</style></mi></math>", "<svg><foreignObject><xmp>P</xmp></foreignObject></svg>",
    "<p title=\"P\x00\">", "<script><!--<script>P</script>--></script>",
    "<script>/*</script><!--*/P</script>", "<!DOCTYPE P>", "<!x P>", "<![ P ]>",
]

# Mutations a filter might mishandle differently from the shape itself.
MUTATIONS = [
    lambda s: s, lambda s: s.upper(), lambda s: s.replace(" ", "\n"),
    lambda s: s.replace("<", "<<"), lambda s: s.replace(">", ">>"),
    lambda s: s.replace("\"", "'"), lambda s: s.replace("=", " = "),
    lambda s: s.replace("-->", "--!>"), lambda s: s.replace("/", "//"),
]

# Where the shapes stand.
CONTEXTS = ["S", "<div>S</div>", "<svg>S</svg>", "<math>S</math>", "<table>S</table>",
            "<select>S</select>", "<template>S</template>", "<a href=/c>S</a>",
            "<p>S<p>", "<textarea>S</textarea>"]


def mutation_xss():
    rng = random.Random(20270102)
    out = []
    for i, shape in enumerate(SHAPES):
        group = f"shape-{i:02}"
        for j, payload in enumerate(PAYLOADS):
            out.append((group, f"shape-{i}-{j}", shape.replace("P", payload)))
        for k, mutate in enumerate(MUTATIONS[1:], 1):
            out.append((group, f"mutated-{i}-{k}",
                        mutate(shape.replace("P", rng.choice(PAYLOADS)))))
        for c, context in enumerate(CONTEXTS[1:], 1):
            out.append((group, f"placed-{i}-{c}",
                        context.replace("S", shape.replace("P", PAYLOADS[0]))))
    for n in range(300):
        parts = [rng.choice(SHAPES).replace("P", rng.choice(PAYLOADS + ["P"]))
                 for _ in range(rng.randint(2, 5))]
        text = rng.choice(MUTATIONS)("".join(parts))
        out.append(("combined", f"combined-{n}", rng.choice(CONTEXTS).replace("S", text)))
    return [(group, name, text.encode("utf-8")) for group, name, text in out]


# ---- foreign content --------------------------------------------------------------------

# Every element of HTML's, current and retired, that a page may name in an end tag.
HTML_ELEMENTS = """a abbr acronym address applet area article aside audio b base basefont bdi
bdo bgsound big blink blockquote body br button canvas caption center cite code col colgroup
data datalist dd del details dfn dialog dir div dl dt em embed fieldset figcaption figure font
footer form frame frameset h1 h2 h3 h4 h5 h6 head header hgroup hr html i iframe image img
input ins isindex kbd keygen label legend li link listing main map mark marquee menu menuitem
meta meter multicol nav nextid nobr noembed noframes noscript object ol optgroup option output
p param picture plaintext pre progress q rb rp rt rtc ruby s samp script search section select
slot small source spacer span strike strong style sub summary sup table tbody td template
textarea tfoot th thead time title tr track tt u ul var video wbr xmp""".split()

RAW_TEXT = ["style", "title", "textarea", "xmp", "noscript", "iframe", "noembed", "noframes",
            "plaintext", "script"]

# Where a stray end tag stands in foreign content: its roots, an element inside them, an
# integration point, the same behind an HTML element that is open outside.
FOREIGN_CONTEXTS = [("<svg>", "</svg>"), ("<math>", "</math>"), ("<svg><g>", "</g></svg>"),
                    ("<math><mrow>", "</mrow></math>"), ("<div><svg>", "</svg></div>"),
                    ("<a href=/o><svg>", "</svg></a>"), ("<table><tr><td><svg>", "</svg>"),
                    ("<svg><foreignObject><svg>", "</svg></foreignObject></svg>")]


def foreign_content():
    """A stray HTML end tag in foreign content, then a raw-text element holding a link,
    and a link after it: for every end tag with every raw-text element, in turn in each
    context."""
    out = []
    n = 0
    for end in HTML_ELEMENTS:
        for raw in RAW_TEXT:
            open_, close = FOREIGN_CONTEXTS[n % len(FOREIGN_CONTEXTS)]
            n += 1
            body = (f"{open_}</{end}><{raw}><a href=/in>i</a></{raw}>{close}"
                    f"<a href=/after>a</a>")
            out.append((f"in-{raw}", f"{end}-{raw}", body.encode()))
    return out


# ---- select, template and table nesting ------------------------------------------------

NESTING_PIECES = [
    "<select>", "</select>", "<option>", "<optgroup>", "<hr>", "<input>", "<textarea>",
    "</textarea>", "<template>", "</template>", "<table>", "</table>", "<tr>", "<td>",
    "<caption>", "<colgroup>", "<tbody>", "<svg>", "</svg>", "<math>", "<div>", "</div>",
    "<button>", "<datalist>", "<keygen>", "<a href=/n>", "<img src=/i>", "<image src=/m>",
    "<frameset>", "<frame src=/f>", "<noframes>", "</noframes>", "text",
] + [f"<{r}>" for r in RAW_TEXT if r != "plaintext"] + [f"</{r}>" for r in RAW_TEXT]


def nesting():
    rng = random.Random(20270103)
    out = []
    for n in range(400):
        parts = [rng.choice(NESTING_PIECES) for _ in range(rng.randint(2, 14))]
        parts.append("<a href=/end>e</a>")
        out.append(("nesting", f"nest-{n}", "".join(parts).encode()))
    # Plaintext last: where the nesting decides whether it holds the rest of the page.
    for n in range(40):
        parts = [rng.choice(NESTING_PIECES) for _ in range(rng.randint(2, 8))]
        out.append(("nesting-plaintext", f"nest-plain-{n}",
                    ("".join(parts) + "<plaintext><a href=/p>").encode()))
    return out


# ---- comment removal --------------------------------------------------------------------

COMMENTS = ["<!-- -->", "<!---->", "<!-->", "<!--->", "<!-- --!>", "<!--x-->"]
# Bytes around a comment that, joined, would make markup.
AROUND = [("<", "img src=x onerror=alert(1)>"), ("<", "script>alert(1)</script>"),
          ("</", "p>"), ("<", "!-- x -->"), ("<!", "-- x -->"), ("<a", " href=/x>"),
          ("<img src=x ", "onerror=alert(1)>"), ("a<", "b"), ("&lt", ";")]
STRIP_CONTEXTS = ["<p>S</p>", "<svg>S</svg>", "<table>S</table>", "<a href=/a>S</a>",
                  "<math><mi>S</mi></math>", "<select>S</select>"]


def comment_stripping():
    out = []
    for c, comment in enumerate(COMMENTS):
        for a, (before, after) in enumerate(AROUND):
            for x, context in enumerate(STRIP_CONTEXTS):
                out.append((f"comment-{c}", f"strip-{c}-{a}-{x}",
                            context.replace("S", before + comment + after).encode()))
    return out


SETS = {
    "tree-construction": tree_construction,
    "mutation-xss": mutation_xss,
    "foreign-content": foreign_content,
    "nesting": nesting,
    "comment-stripping": comment_stripping,
}
