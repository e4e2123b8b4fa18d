// The style sheet reader: which bytes are URLs, what they read as, and that every byte comes
// back once, in order, wherever the input is cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "css/reader.h"

namespace {

// Feeds style sheets to the reader and records what it hands back through its three callbacks. The
// read helper creates a reader, feeds it the sheet in pieces, finishes and destroys it, while
// on_text and on_url rebuild the input in one Read and on_url also lists the URLs found. Comparing
// that copy with the sheet shows that no byte is lost, repeated or moved. The same table serves
// twice, once for what is found and once for cuts, and the last tests cover the length limit and
// input that ends inside a URL.
struct Found {
    std::string raw, value;
    int quote;
    bool operator==(const Found &o) const
    {
        return raw == o.raw && value == o.value && quote == o.quote;
    }
};

// Lets a failed comparison print the raw bytes, the decoded value and the quote kind side by side.
// It has to stay in the namespace of Found for the test library to find it.
std::ostream &operator<<(std::ostream &os, const Found &f)
{
    return os << "{" << f.raw << " | " << f.value << " | " << f.quote << "}";
}

struct Read {
    std::string copy;          // every byte handed back, in order
    std::vector<Found> urls;
    int overflows = 0;
};

// Appends by length, since a run of text may hold a NUL and may arrive in several calls.
void on_text(void *user, const char *raw, size_t n)
{
    static_cast<Read *>(user)->copy.append(raw, n);
}

// The raw bytes join the copy as well, because a URL is not reported through on_text too. The
// value must be followed by a NUL that its length does not count. Both are copied into strings, so
// a Read stays usable after the reader is destroyed.
void on_url(void *user, const char *raw, size_t raw_len, const char *value, size_t value_len,
            int quote)
{
    Read *r = static_cast<Read *>(user);
    r->copy.append(raw, raw_len);
    EXPECT_EQ(value[value_len], '\0');
    r->urls.push_back({std::string(raw, raw_len), std::string(value, value_len), quote});
}

// Only counts. The bytes of the oversized URL are not added here: they reach the copy through
// on_text.
void on_overflow(void *user, size_t)
{
    static_cast<Read *>(user)->overflows++;
}

/* The sheet fed in pieces cut at the given offsets. */
Read read(const std::string &sheet, const std::vector<size_t> &cuts = {}, size_t limit = 4096)
{
    Read out;
    css_sink sink = {on_text, on_url, on_overflow};
    css_reader *r = css_create(&sink, &out, limit);
    size_t at = 0;
    for (size_t cut : cuts) {
        // The cuts must ascend and stay within the sheet, because cut - at is unsigned and would
        // wrap to a huge length.
        css_feed(r, sheet.data() + at, cut - at);
        at = cut;
    }
    css_feed(r, sheet.data() + at, sheet.size() - at);
    // Must come before css_destroy: bytes still held for an unfinished token have to be handed
    // back while the reader and its sink exist.
    css_finish(r);
    css_destroy(r);
    return out;
}

const int U = CSS_UNQUOTED, D = CSS_DOUBLE, S = CSS_SINGLE;

struct Case {
    const char *name;
    std::string sheet;
    std::vector<Found> urls;
};

// In escapes_in_url, \2f and \29 each swallow the space after them, while a backslash before a
// space yields that space: the value is /x)y z. In escapes_in_string a backslash before a line
// break vanishes altogether. In number_exponent, 1e-3url is a number with the unit url, so its
// parenthesis opens no URL. A bad URL runs on to the next unescaped parenthesis, after which
// reading resumes and /ok is found. The NUL case gives its length, 14, because a plain literal
// would end at the NUL.
const std::vector<Case> cases = {
    {"url_token", "a{background:url(/img/a.png)}", {{"/img/a.png", "/img/a.png", U}}},
    {"url_token_spaces", "a{b:url(  /x.png \t)}", {{"/x.png", "/x.png", U}}},
    {"url_function_strings", "a{b:url(\"/d.png\");c:url( '/s.png' )}",
     {{"/d.png", "/d.png", D}, {"/s.png", "/s.png", S}}},
    {"name_in_any_case", "a{b:URL(/u1) c:Url(/u2)}", {{"/u1", "/u1", U}, {"/u2", "/u2", U}}},
    {"escaped_name", "a{b:u\\72l(/e1) c:\\55 RL(/e2)}", {{"/e1", "/e1", U}, {"/e2", "/e2", U}}},
    {"escapes_in_url", "a{b:url(\\2f x\\29 y\\ z)}", {{"\\2f x\\29 y\\ z", "/x)y z", U}}},
    {"escapes_in_string", "a{b:url('/a\\'b\\\nc\\2F')}", {{"/a\\'b\\\nc\\2F", "/a'bc/", S}}},
    {"import_string", "@import \"/css/x.css\" screen;", {{"/css/x.css", "/css/x.css", D}}},
    {"import_after_comment", "@import/* c */'/y.css';", {{"/y.css", "/y.css", S}}},
    {"import_url", "@import url(/z.css);", {{"/z.css", "/z.css", U}}},
    {"import_only_its_first_string", "@import \"/a.css\" supports(\"x\");",
     {{"/a.css", "/a.css", D}}},
    {"src_function", "@font-face{src:src(\"/f.woff2\") format(\"woff2\")}",
     {{"/f.woff2", "/f.woff2", D}}},
    {"image_set", "a{b:image-set(\"/1.png\" 1x, url(/2.png) 2x, \"/3.png\" type(\"image/avif\"))}",
     {{"/1.png", "/1.png", D}, {"/2.png", "/2.png", U}, {"/3.png", "/3.png", D}}},
    {"webkit_image_set", "a{b:-webkit-image-set('/w.png' 1x)}", {{"/w.png", "/w.png", S}}},
    {"font_face", "@font-face{font-family:X;src:url(/f.woff) format('woff'),local(X)}",
     {{"/f.woff", "/f.woff", U}}},
    {"not_in_comments", "/* url(/no) */a{b:url(/yes)}/*/", {{"/yes", "/yes", U}}},
    {"slash_slash_in_url", "a{b:url(/**/x)}", {{"/**/x", "/**/x", U}}},
    {"not_in_strings", "a{content:\"url(/no)\"}", {}},
    {"not_other_names", "a{b:xurl(/1) c:#url(/2) d:@url(/3) e:5url(/4) f:-url(/5) g:url (/6)}",
     {}},
    {"namespace_is_no_link", "@namespace svg url(http://www.w3.org/2000/svg);a{b:url(/y)}",
     {{"/y", "/y", U}}},
    {"namespace_string", "@namespace \"http://www.w3.org/1999/xhtml\"; @import '/i.css';",
     {{"/i.css", "/i.css", S}}},
    {"bad_url_quote", "a{b:url(/x\"y) c:url(/ok)}", {{"/ok", "/ok", U}}},
    {"bad_url_space", "a{b:url(/x y) c:url(/ok)}", {{"/ok", "/ok", U}}},
    {"bad_url_paren_escaped_in_remnants", "a{b:url(/x(\\)) c:url(/ok)}", {{"/ok", "/ok", U}}},
    {"bad_url_escaped_newline", "a{b:url(/x\\\n) c:url(/ok)}", {{"/ok", "/ok", U}}},
    {"string_cut_by_a_newline", "@import \"/x\n; a{b:url(/ok)}", {{"/ok", "/ok", U}}},
    // The quote after a string a line break cut opens a string of its own, as in browsers.
    {"quote_after_a_cut_string", "@import \"/x\n.css\"; a{b:url(/no)}", {}},
    {"nul_reads_as_replacement", std::string("a{b:url(/a\0b)}", 14),
     {{std::string("/a\0b", 4), "/a\xEF\xBF\xBD" "b", U}}},
    {"cdo_then_url", "<!--url(/cdo)-->", {{"/cdo", "/cdo", U}}},
    {"latin1_bytes", "a{b:url(/caf\xE9.png)}", {{"/caf\xE9.png", "/caf\xE9.png", U}}},
    {"dimension_then_url", "a{margin:5em url(/after)}", {{"/after", "/after", U}}},
    {"number_exponent", "a{b:1e3 url(/n1) c:1e-3url(/n2)}", {{"/n1", "/n1", U}}},
    // "5E" is a dimension (no digit after "E+"), '+' a delimiter: then url() is a url token.
    {"unit_then_delimiter", "a{b:5E+url(/d)}", {{"/d", "/d", U}}},
    {"empty_url", "a{b:url()}", {{"", "", U}}},
};

TEST(CssReader, FindsTheUrlsABrowserFinds)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Read whole = read(c.sheet);
        EXPECT_EQ(whole.copy, c.sheet);
        EXPECT_EQ(whole.urls, c.urls);
    }
}

TEST(CssReader, CutsAnywhereChangeNothing)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cut runs are compared with the uncut run, so a wrong entry in the table fails the test
        // above and not this one.
        const Read whole = read(c.sheet);
        std::vector<size_t> every;
        for (size_t cut = 1; cut < c.sheet.size(); cut++) {
            const Read once = read(c.sheet, {cut});
            EXPECT_EQ(once.copy, c.sheet) << cut;
            EXPECT_EQ(once.urls, whole.urls) << cut;
            every.push_back(cut);
        }
        // Every offset at once feeds the sheet one byte per call, so each token of several bytes
        // is resumed again and again.
        const Read bytes = read(c.sheet, every);
        EXPECT_EQ(bytes.copy, c.sheet);
        EXPECT_EQ(bytes.urls, whole.urls);
    }
}

TEST(CssReader, AUrlPastTheLimitPassesAsItCame)
{
    const std::string long_url = "a{b:url(/" + std::string(100, 'x') + ")} c{d:url(/short)}";
    // The first URL is 101 bytes against a limit of 50, so it passes as text. The reader must
    // still find its end, or /short would be missed.
    const Read r = read(long_url, {}, 50);
    EXPECT_EQ(r.copy, long_url);
    EXPECT_EQ(r.overflows, 1);
    EXPECT_EQ(r.urls, (std::vector<Found>{{"/short", "/short", U}}));
    // A stylesheet that never closes its url( is bounded the same way.
    std::string open = "a{b:url(/";
    open.append(10000, 'y');
    // The first piece already holds 92 bytes of the URL, past the limit of 64. The two later
    // pieces continue the same URL and must not count as further overflows.
    const Read o = read(open, {100, 5000}, 64);
    EXPECT_EQ(o.copy, open);
    EXPECT_EQ(o.overflows, 1);
    EXPECT_TRUE(o.urls.empty());
}

TEST(CssReader, TheEndOfInputCutsAUrlIntoText)
{
    // Without its closing parenthesis the URL may be only the start of a longer one, so it is not
    // reported, yet its bytes must all be back once css_finish returns.
    const Read r = read("a{b:url(/cut");
    EXPECT_EQ(r.copy, "a{b:url(/cut");
    EXPECT_TRUE(r.urls.empty());
}

}  // namespace
