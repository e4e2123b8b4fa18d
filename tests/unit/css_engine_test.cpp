// Style sheets through the filter (VelmarkStylesheets): their URLs by the link rules, every
// other byte as it came, wherever the body is cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_host.h"

namespace {

using vtest::Request;

// Sends style sheets, pages and SVG documents through the filter and checks which URLs come out
// rewritten. css_conf builds a configuration whose catch-all / rule is listed last, and the
// expected output for /odd/x shows the narrower rule winning over it. filter pushes one sheet
// through a fresh request, in one piece or two, and the table test repeats each case at each
// possible cut, so no result may depend on where a brigade ends. The page and SVG tests bring
// their own configurations and switch the option on and off to show that the rewriting depends on
// it.
const dir_conf *css_conf(bool on = true)
{
    return vtest::configure(vtest::global_pool(),
                            {on ? "VelmarkStylesheets On" : "VelmarkStylesheets Off",
                             "VelmarkURLMap http://back.example/ /app/",
                             "VelmarkURLMap /odd/ \"/a b(c)'/\"", "VelmarkURLMap / /app/ ^ec"});
}

// A cut of 0 sends the whole sheet with end of stream in one brigade; any other value sends that
// many bytes alone first, then the rest with end of stream. The cut must not exceed the sheet's
// size, or substr throws. The type must stay text/css, with no charset added.
std::string filter(const dir_conf *conf, const std::string &sheet, size_t cut = 0)
{
    Request req(conf, "text/css");
    if (cut)
        req.send({vtest::data(sheet.substr(0, cut))});
    req.send({vtest::data(sheet.substr(cut)), vtest::eos()});
    EXPECT_STREQ(req.r->content_type, "text/css");
    return req.output;
}

struct Case {
    const char *name;
    std::string in, out;
};

const std::vector<Case> cases = {
    {"url_token", "a{background:url(http://back.example/i.png)}",
     "a{background:url(/app/i.png)}"},
    {"root_relative", "a{b:url(/img/x.png) c:url(img/y.png)}",
     "a{b:url(/app/img/x.png) c:url(img/y.png)}"},
    {"quoted_kept_quoted", "a{b:url( \"/d.png\" ) c:url('/s.png')}",
     "a{b:url( \"/app/d.png\" ) c:url('/app/s.png')}"},
    {"import", "@import \"/css/more.css\";@import url(/css/print.css) print;",
     "@import \"/app/css/more.css\";@import url(/app/css/print.css) print;"},
    {"font_face", "@font-face{src:url(/f.woff2) format(\"woff2\")}",
     "@font-face{src:url(/app/f.woff2) format(\"woff2\")}"},
    {"image_set", "a{b:image-set(\"/1x.png\" 1x, \"/2x.png\" 2x)}",
     "a{b:image-set(\"/app/1x.png\" 1x, \"/app/2x.png\" 2x)}"},
    // The rule sees the URL as CSS reads it; a rewritten URL is written anew.
    {"escaped_url", "a{b:url(\\2f img/e.png)}", "a{b:url(/app/img/e.png)}"},
    {"unchanged_keeps_its_escapes", "a{b:url(im\\67/e.png)}", "a{b:url(im\\67/e.png)}"},
    {"replacement_escaped_unquoted", "a{b:url(/odd/x)}", "a{b:url(/a\\ b\\(c\\)\\'/x)}"},
    {"replacement_escaped_quoted", "a{b:url('/odd/x')}", "a{b:url('/a b(c)\\'/x')}"},
    {"comments_and_strings_untouched", "/* url(/c) */a{content:\"url(/s)\"}",
     "/* url(/c) */a{content:\"url(/s)\"}"},
    {"namespace_untouched", "@namespace x url(/ns);", "@namespace x url(/ns);"},
    {"bad_url_untouched", "a{b:url(/x y)}", "a{b:url(/x y)}"},
};

TEST(CssEngine, RewritesTheUrlsOfAStyleSheet)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filter(css_conf(), c.in), c.out);
        // Starts at 1 because 0 means uncut, and stops short of the size so that both pieces hold
        // at least one byte.
        for (size_t cut = 1; cut < c.in.size(); cut++)
            EXPECT_EQ(filter(css_conf(), c.in, cut), c.out) << cut;
    }
}

TEST(CssEngine, StyleSheetsPassUntouchedUnlessAsked)
{
    Request req(css_conf(false), "text/css");
    req.send({vtest::data("a{b:url(/x)}"), vtest::eos()});
    EXPECT_EQ(req.output, "a{b:url(/x)}");
    // The filter has taken itself out of the chain, which equal output alone would not show.
    EXPECT_EQ(req.removed, (std::vector<std::string>{"velmark"}));
}

TEST(CssEngine, AFlushWritesAllButTheUrlItCuts)
{
    Request req(css_conf(), "text/css");
    req.send({vtest::data("a{b:url(/im"), vtest::flush()});
    // The bytes /im are held back because the URL may still grow, and no rule can be applied to
    // half of it. All that precedes them must go out with the flush.
    EXPECT_EQ(req.output, "a{b:url(");
    req.send({vtest::data("g.png)}"), vtest::eos()});
    // The output accumulates over both sends, so this also shows that the held bytes were joined
    // to g.png) and written once.
    EXPECT_EQ(req.output, "a{b:url(/app/img.png)}");
}

/* Inside a page, a style element's text and a style attribute are read by the same reader,
 * in both engines. */
TEST(CssEngine, StyleElementsOfAPageToo)
{
    const std::string page = "<html><head><style>@import \"/css/a.css\";\n"
                             "body{background:url(/img/bg.png)} /* url(/c) */</style></head>"
                             "<body><p style=\"background:url('/img/p.png')\">t</p></body></html>";
    for (const char *engine : {"libxml2", "html5"}) {
        SCOPED_TRACE(engine);
        for (bool on : {true, false}) {
            const dir_conf *conf = vtest::configure(
                vtest::global_pool(),
                {std::string("VelmarkEngine ") + engine,
                 on ? "VelmarkStylesheets On" : "VelmarkStylesheets Off",
                 "VelmarkURLMap / /app/ ec"});
            // Besides the uncut page, one cut falls inside a URL, after /img/, and one inside the
            // end tag, after the s of </style>, where the style text is not yet known to be over.
            for (size_t cut : {size_t(0), page.find("bg.png"), page.find("</style>") + 3}) {
                Request req(conf, "text/html");
                if (cut)
                    req.send({vtest::data(page.substr(0, cut))});
                req.send({vtest::data(page.substr(cut)), vtest::eos()});
                const std::string &out = req.output;
                // Only fragments are compared, so the test does not depend on how each engine
                // writes the markup around them.
                EXPECT_NE(out.find(on ? "@import \"/app/css/a.css\";" : "@import \"/css/a.css\";"),
                          std::string::npos) << out;
                EXPECT_NE(out.find(on ? "url(/app/img/bg.png)" : "url(/img/bg.png)"),
                          std::string::npos) << out;
                EXPECT_NE(out.find("/* url(/c) */"), std::string::npos) << out;
                // A style attribute is read by the same reader.
                EXPECT_NE(out.find(on ? "url('/app/img/p.png')" : "url('/img/p.png')"),
                          std::string::npos) << out;
            }
        }
    }
}

/* An SVG document (image/svg+xml) is read by XML's rules, every element an svg one: the
 * links of svg elements, and its style text and style attributes by the style sheet reader. */
TEST(CssEngine, SvgDocumentsWithTheSameOptIn)
{
    // The iframe inside foreignObject keeps its src because it counts as an svg element here, and
    // the CDATA section keeps its url() because it is not style text.
    const std::string svg =
        "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
        "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><style>rect{fill:url(/g.svg#g)}</style>"
        "<use href=\"/sprite.svg#a\"/><a xlink:href=\"/page.html\"><image href=\"/i.png\"/></a>"
        "<rect style=\"fill:url('/p.svg#p')\"/><foreignObject><iframe src=\"/f\"/></foreignObject>"
        "<![CDATA[ url(/cdata) ]]></svg>";
    const std::string want =
        "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
        "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><style>rect{fill:url(/app/g.svg#g)}</style>"
        "<use href=\"/app/sprite.svg#a\"/><a xlink:href=\"/app/page.html\"><image href=\"/app/i.png\"/></a>"
        "<rect style=\"fill:url('/app/p.svg#p')\"/><foreignObject><iframe src=\"/f\"/></foreignObject>"
        "<![CDATA[ url(/cdata) ]]></svg>";
    for (bool on : {true, false}) {
        // The meta and doctype settings are on so that the exact comparison below also proves they
        // add nothing to an SVG document.
        const dir_conf *conf = vtest::configure(
            vtest::global_pool(), {on ? "VelmarkStylesheets On" : "VelmarkStylesheets Off",
                                   "VelmarkURLMap / /app/ ec", "VelmarkMeta On",
                                   "VelmarkDoctype HTML"});
        // The second cut splits the href value just after its slash; the third falls two bytes
        // into the style attribute's value, after fi.
        for (size_t cut : {size_t(0), svg.find("sprite"), svg.find("style=") + 9}) {
            Request req(conf, "image/svg+xml");
            if (cut)
                req.send({vtest::data(svg.substr(0, cut))});
            req.send({vtest::data(svg.substr(cut)), vtest::eos()});
            // With the option off even the plain href links stay as they were: the whole document
            // must equal its input.
            EXPECT_EQ(req.output, on ? want : svg) << cut;
            EXPECT_STREQ(req.r->content_type, "image/svg+xml");
        }
    }
}

}  // namespace
