// META http-equiv promotion over exact chunks: every buffer is allocated to the chunk's
// length, so a sanitizer build sees any read past the chunk's end.
#include <gtest/gtest.h>

#include <string.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

using vtest::Request;

// The configuration is built on the first call and shared by the tests that use it. It comes from
// the global pool, so it outlives the single Request objects made with it. Tests that need another
// engine or VelmarkMeta Off call vtest::configure themselves.
const dir_conf *meta_conf()
{
    static dir_conf *conf = vtest::configure(vtest::global_pool(), {"VelmarkMeta On"});
    return conf;
}

/* promote_meta over the first len bytes of text, held in a buffer of exactly that size,
 * which must come back unchanged. */
meta_span *promote(Request &req, const std::string &text, size_t len, int verbose = 0)
{
    // A std::string keeps a terminating NUL behind its text, which would hide a read one byte too
    // far; the heap array has nothing behind its last byte. For len 0 there is no array at all and
    // promote_meta gets a null pointer.
    std::unique_ptr<char[]> chunk(len ? new char[len] : nullptr);
    // memcpy must not be given a null pointer, even for zero bytes; the memcmp below is guarded
    // for the same reason.
    if (len)
        memcpy(chunk.get(), text.data(), len);
    meta_span *span = promote_meta(req.r, chunk.get(), len, verbose, 0);
    EXPECT_EQ(len ? memcmp(chunk.get(), text.data(), len) : 0, 0) << "chunk changed";
    // The chunk is freed on return, so callers may use the span only for its start and end, which
    // are offsets from the chunk's first byte and not pointers into it.
    return span;
}

// Gives the first value under the name, whatever its letter case, or null when there is none.
// EXPECT_STREQ treats null as equal only to null, so tests compare a header that must be absent
// with nullptr directly. A header with several values needs apr_table_do instead.
const char *header(Request &req, const char *name)
{
    return apr_table_get(req.r->headers_out, name);
}

struct Element {
    std::string markup;
    const char *name;   /* header set, or nullptr for the Content-Type element */
    const char *value;
};

// Grows the prefix one byte at a time and works out from the recorded offsets which elements must
// have been found. An element counts once at least one byte follows its closing bracket. The first
// one starts at offset 28 and is 47 bytes long, so it ends at 75: a prefix of 75 bytes must not
// yield Refresh, one of 76 must.
TEST(Meta, EveryPrefixSeesExactlyTheElementsThatEndBeforeItsLastByte)
{
    // Each element is written in another way: double quotes, single quotes, capitals, no quotes,
    // blanks around the equals sign. X-Order also has its content before http-equiv and repeats
    // it, and the first content must win.
    const std::vector<Element> elements = {
        {"<meta http-equiv=\"Refresh\" content=\"5; url=/n\">", "Refresh", "5; url=/n"},
        {"<META HTTP-EQUIV='X-Single' content='a b'>", "X-Single", "a b"},
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">", nullptr,
         nullptr},
        {"<meta content=early http-equiv=X-Order content=late>", "X-Order", "early"},
        {"<meta http-equiv = Expires content = 0>", "Expires", "0"},
    };
    std::string page = "<html><head><title>T</title>";
    // Half-open ranges in the page: starts holds the offset of the opening bracket, ends the
    // offset just past the closing one.
    std::vector<size_t> starts, ends;
    for (const Element &e : elements) {
        starts.push_back(page.size());
        page += e.markup;
        ends.push_back(page.size());
        // The newline is the byte that must follow an element before it is seen, so each one
        // appears before the next has begun.
        page += "\n";
    }
    page += "</head><body><p>x</p></body></html>";

    for (size_t len = 0; len <= page.size(); len++) {
        // A new request for every length, or headers set from a shorter prefix would still be in
        // the table and hide a miss.
        Request req(meta_conf(), "text/html");
        meta_span *span = promote(req, page, len);
        bool ct_seen = false;
        for (size_t i = 0; i < elements.size(); i++) {
            // The test for len >= 1 comes first because len is unsigned: at 0, len - 1 would wrap
            // to the largest value and every element would count as seen.
            const bool seen = len >= 1 && ends[i] <= len - 1;
            // The Content-Type element is reported through the returned span and sets no header,
            // so it is checked by its offsets and skips the header comparison below.
            if (!elements[i].name) {
                ct_seen = seen;
                if (seen) {
                    ASSERT_NE(span, nullptr) << "len " << len;
                    EXPECT_EQ(span->start, static_cast<int32_t>(starts[i]));
                    EXPECT_EQ(span->end, static_cast<int32_t>(ends[i]));
                }
                continue;
            }
            const char *got = header(req, elements[i].name);
            EXPECT_STREQ(got, seen ? elements[i].value : nullptr)
                << elements[i].name << " len " << len;
        }
        // Until the Content-Type element is complete there must be no span, even though other
        // elements have already set their headers.
        if (!ct_seen) {
            EXPECT_EQ(span, nullptr) << "len " << len;
        }
        EXPECT_EQ(header(req, "Content-Type"), nullptr);
    }
}

TEST(Meta, EmptyChunkHasNothing)
{
    Request req(meta_conf(), "text/html");
    // Verbose is on here, so the empty log below shows that nothing was found and not merely that
    // logging was off.
    EXPECT_EQ(promote_meta(req.r, nullptr, 0, 1, 0), nullptr);
    EXPECT_EQ(apr_table_elts(req.r->headers_out)->nelts, 0);
    EXPECT_TRUE(req.log.empty());
}

TEST(Meta, TheLastContentTypeElementIsTheSpan)
{
    const std::string first = "<meta http-equiv=\"Content-Type\" content=\"text/html\">";
    const std::string second = "<meta http-equiv=content-type content=text/plain>";
    const std::string page = "<head>" + first + "<title>t</title>" + second + "</head>";
    Request req(meta_conf(), "text/html");
    // The page ends in the closing head tag, so the second element has bytes behind it and is
    // complete. Both elements are well formed; only their order decides which one is returned.
    meta_span *span = promote(req, page, page.size());
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(page.substr(span->start, span->end - span->start), second);
    EXPECT_EQ(apr_table_elts(req.r->headers_out)->nelts, 0);
}

/* The scans that the document leaves open end inside the chunk and yield no header; the
 * text after a tag is no attribute of it. */
TEST(Meta, ScansThatRunToTheChunkEnd)
{
    // The rows without a header differ in how the scan for content could run on: past the closing
    // bracket into text, through an unclosed quote, or over a NUL byte. The two strings with a NUL
    // are built with explicit lengths, 36 and 39, because construction from a plain literal would
    // stop at the NUL. The row with value v is the control that does set its header.
    struct Case {
        std::string text;
        const char *name;
        const char *value;
    } cases[] = {
        {"<meta http-equiv=\"X-A\">content=", "X-A", nullptr},
        {"<meta http-equiv=\"X-A\">content=\"unclosed", "X-A", nullptr},
        {"<meta http-equiv=\"X-A\">content='unclosed", "X-A", nullptr},
        {"<meta http-equiv=\"X-A\">content", "X-A", nullptr},
        {"<meta http-equiv=\"X-A\">content  ", "X-A", nullptr},
        {"<meta http-equiv=\"X-A\">contentcontent= v", "X-A", nullptr},
        {"<meta http-equiv=\"X-A\">content=runs", "X-A", nullptr},
        {"<meta http-equiv>", "X-A", nullptr},
        {"<meta http-equiv>X-Tail", "X-Tail", nullptr},
        {"<meta http-equiv=\"X-A\" content=\"v\"", "X-A", nullptr},
        {"<meta http-equiv=\"X-A\" content=\"v\">", "X-A", "v"},
        {std::string("<meta http-equiv=\"X-A\" content=\"v\0\">", 36), "X-A", nullptr},
        {std::string("<p>\0<meta http-equiv=\"X-A\" content=\"v\">", 39), "X-A", nullptr},
    };
    for (const Case &c : cases) {
        /* The last byte of a chunk is never scanned: give one more. */
        const std::string chunk = c.text + "!";
        Request req(meta_conf(), "text/html");
        EXPECT_EQ(promote(req, chunk, chunk.size()), nullptr);
        EXPECT_STREQ(header(req, c.name), c.value) << c.text;
    }
}

TEST(Meta, VerboseWritesOneInfoLinePerHeader)
{
    // Three elements, but only two lines are expected. Refresh is added, X-Bad is refused because
    // its value holds a carriage return, which must not get into a header, and the Content-Type
    // element sets no header and so logs nothing. The final full stop puts a byte behind the last
    // element.
    const std::string page = "<meta http-equiv=Refresh content=\"1\"><meta http-equiv=X-Bad "
                             "content=\"a\rb\"><meta http-equiv=Content-Type content=x>.";
    {
        Request req(meta_conf(), "text/html");
        promote(req, page, page.size(), 1);
        std::vector<std::string> info = req.messages(APLOG_INFO);
        // An ASSERT, since the lines are indexed just below and a shorter vector would be read
        // past its end.
        ASSERT_EQ(info.size(), 2u);
        EXPECT_EQ(info[0], vtest::on_page("Adding header [Refresh: 1] from HTML META"));
        EXPECT_NE(info[1].find("X-Bad"), std::string::npos);
        EXPECT_EQ(header(req, "X-Bad"), nullptr);
    }
    {
        // The same page without verbose: Refresh is set as before, and the log stays empty at
        // every level, for the refused X-Bad too.
        Request req(meta_conf(), "text/html");
        promote(req, page, page.size(), 0);
        EXPECT_STREQ(header(req, "Refresh"), "1");
        EXPECT_TRUE(req.log.empty());
    }
}

/* Only a META start tag that a browser reads as one counts: markup quoted in a comment, a
 * script, a style sheet, a title, a text area or an attribute value is text, and the
 * attribute must be http-equiv itself. */
TEST(Meta, OnlyStartTagsABrowserReadsAsMetaArePromoted)
{
    // A null value means that the page must set no header at all, not just that the named one is
    // absent. The head and body parts are put into a complete page, so each element has text
    // behind it. Some rows show where quoting ends: the comment that closes at once and the script
    // that holds an opening META tag are both followed by an element that must count.
    struct Case {
        const char *id;
        std::string head, body;
        const char *name;
        const char *value;
    } cases[] = {
        {"element", "<meta http-equiv=\"X-T\" content=\"real\">", "", "X-T", "real"},
        {"comment", "<!-- <meta http-equiv=\"X-T\" content=\"c\"> -->", "", "X-T", nullptr},
        {"comment-abrupt-end", "<!--><meta http-equiv=\"X-T\" content=\"after\">", "", "X-T",
         "after"},
        {"img-alt", "", "<img alt='<meta http-equiv=\"Refresh\" content=\"0;url=/x\">'>",
         "Refresh", nullptr},
        {"script-string", "<script>var s = '<meta http-equiv=\"X-T\" content=\"s\">';</script>",
         "", "X-T", nullptr},
        {"style", "<style>/* <meta http-equiv=\"X-T\" content=\"s\"> */</style>", "", "X-T",
         nullptr},
        {"title", "<title><meta http-equiv=\"X-T\" content=\"t\"></title>", "", "X-T", nullptr},
        {"textarea", "", "<textarea><meta http-equiv=\"X-T\" content=\"t\"></textarea>", "X-T",
         nullptr},
        {"noscript", "<noscript><meta http-equiv=\"X-T\" content=\"n\"></noscript>", "", "X-T",
         nullptr},
        {"after-the-script", "<script>'<meta'</script><meta http-equiv=X-T content=a>", "",
         "X-T", "a"},
        {"data-http-equiv", "<meta data-http-equiv=\"X-T\" content=\"d\">", "", "X-T", nullptr},
        {"http-equiv-as-a-value", "<meta data-x=\"http-equiv\" content=\"v\">", "", "X-T",
         nullptr},
        {"end-tag", "</meta http-equiv=\"X-T\" content=\"e\">", "", "X-T", nullptr},
        {"metadata-element", "<metadata http-equiv=\"X-T\" content=\"m\">", "", "X-T", nullptr},
        {"svg-is-left-for-meta", "", "<svg><meta http-equiv=\"X-T\" content=\"f\"></svg>", "X-T",
         "f"},
        {"attribute-names-in-capitals", "<META HTTP-EQUIV=X-T CONTENT=caps>", "", "X-T", "caps"},
        {"character-references", "<meta http-equiv=\"X-T\" content=\"a&amp;b&#x3d;c\">", "",
         "X-T", "a&b=c"},
        {"the-first-of-a-repeated-attribute",
         "<meta http-equiv=\"X-T\" http-equiv=\"X-U\" content=\"1\" content=\"2\">", "", "X-T",
         "1"},
    };
    for (const Case &c : cases) {
        const std::string page =
            "<html><head>" + c.head + "</head><body>" + c.body + "<p>x</p></body></html>";
        Request req(meta_conf(), "text/html");
        promote(req, page, page.size());
        EXPECT_STREQ(header(req, c.name), c.value) << c.id;
        /* Nothing else is named from the page's text. */
        EXPECT_EQ(apr_table_elts(req.r->headers_out)->nelts, c.value ? 1 : 0) << c.id;
    }
}

TEST(Meta, ContentTypeElementInACommentIsNoSpan)
{
    const std::string page =
        "<head><!-- <meta http-equiv=\"Content-Type\" content=\"text/html\"> --></head>";
    Request req(meta_conf(), "text/html");
    // The markup is complete and followed by more text, so the comment around it is the only
    // reason for a null span.
    EXPECT_EQ(promote(req, page, page.size()), nullptr);
}

/* What a browser takes from the server alone, a page does not set, whatever the back-end
 * sent; one info line names each with VelmarkLogVerbose. */
TEST(Meta, APageGrantsItselfNoMoreThanABrowserWould)
{
    // The order matters: the info lines are compared with this array by index, in the spelling
    // used here. Set-Cookie is listed in two letter cases because the refusal must not depend on
    // case, and each spelling gets its own line.
    const char *const refused[] = {
        "Set-Cookie", "set-cookie", "Strict-Transport-Security", "Public-Key-Pins",
        "X-Frame-Options", "X-Content-Type-Options", "Access-Control-Allow-Origin",
        "Cross-Origin-Opener-Policy", "WWW-Authenticate", "Proxy-Authenticate", "Location",
    };
    std::string page = "<head>";
    for (const char *name : refused)
        page += std::string("<meta http-equiv=\"") + name + "\" content=\"from-page\">";
    // An allowed element after all the refused ones shows that a refusal does not stop the scan.
    page += "<meta http-equiv=\"Refresh\" content=\"5\"></head>.";

    for (int verbose : {0, 1}) {
        Request req(meta_conf(), "text/html");
        // apr_table_add keeps both cookies as separate entries, where apr_table_set would replace
        // the first with the second.
        apr_table_add(req.r->headers_out, "Set-Cookie", "session=1");
        apr_table_add(req.r->headers_out, "Set-Cookie", "prefs=2");
        promote(req, page, page.size(), verbose);

        std::vector<std::string> cookies;
        // Walks all Set-Cookie entries, since header() would show only the first. The callback
        // returns 1 to go on, as 0 would end the walk, and it captures nothing because it must
        // convert to a plain function pointer; the vector therefore travels through the void
        // pointer. The last nullptr ends the list of names.
        apr_table_do(
            [](void *v, const char *, const char *value) {
                static_cast<std::vector<std::string> *>(v)->push_back(value);
                return 1;
            },
            &cookies, req.r->headers_out, "Set-Cookie", nullptr);
        EXPECT_EQ(cookies, (std::vector<std::string>{"session=1", "prefs=2"}));
        // Both spellings of Set-Cookie are skipped, because the back-end's own cookies are rightly
        // in the table and have been compared above.
        for (const char *name : refused)
            if (strcasecmp(name, "Set-Cookie") != 0) {
                EXPECT_EQ(header(req, name), nullptr) << name;
            }
        EXPECT_STREQ(header(req, "Refresh"), "5");

        std::vector<std::string> info = req.messages(APLOG_INFO);
        if (!verbose) {
            EXPECT_TRUE(req.log.empty());
            continue;
        }
        // One line for each of the 11 refused names and one for Refresh, 12 in all.
        ASSERT_EQ(info.size(), std::size(refused) + 1);
        for (size_t i = 0; i < std::size(refused); i++)
            EXPECT_EQ(info[i], vtest::on_page(std::string("Not adding header ") + refused[i] +
                                              " from HTML META: a browser takes it from the "
                                              "server only"));
        EXPECT_EQ(info.back(), vtest::on_page("Adding header [Refresh: 5] from HTML META"));
    }
}

/* A META adds a caching header the back-end did not send, and may replace one that an
 * earlier META set, but never the back-end's own. */
TEST(Meta, CachingHeadersTheBackEndSentStand)
{
    const std::string page =
        "<head><meta http-equiv=Cache-Control content=public>"
        "<meta http-equiv=Vary content=Cookie><meta http-equiv=Expires content=0>"
        "<meta http-equiv=Pragma content=first><meta http-equiv=pragma content=second>"
        "<meta http-equiv=Age content=1></head>.";
    Request req(meta_conf(), "text/html");
    apr_table_set(req.r->headers_out, "Cache-Control", "no-store");
    // Set in lower case while the page writes Vary: the clash must be found without regard to
    // case, and the log line below uses the page's spelling.
    apr_table_set(req.r->headers_out, "vary", "Accept-Encoding");
    promote(req, page, page.size(), 1);
    EXPECT_STREQ(header(req, "Cache-Control"), "no-store");
    EXPECT_STREQ(header(req, "Vary"), "Accept-Encoding");
    EXPECT_STREQ(header(req, "Expires"), "0");
    EXPECT_STREQ(header(req, "Pragma"), "second");
    EXPECT_STREQ(header(req, "Age"), "1");
    std::vector<std::string> info = req.messages(APLOG_INFO);
    ASSERT_GE(info.size(), 2u);
    EXPECT_EQ(info[0], vtest::on_page("Not adding header Cache-Control from HTML META: the "
                                      "back-end sent its own"));
    EXPECT_EQ(info[1],
              vtest::on_page("Not adding header Vary from HTML META: the back-end sent its own"));

    /* An engine that hands one element at a time sees the same: what was there at the
     * response's first META is the back-end's. */
    const char *const expires[] = {"http-equiv", "Expires", "content", "later", nullptr};
    const char *const cache[] = {"http-equiv", "cache-control", "content", "public", nullptr};
    EXPECT_EQ(promote_meta_element(req.r, expires, 0, 0), 0);
    EXPECT_EQ(promote_meta_element(req.r, cache, 0, 0), 0);
    EXPECT_STREQ(header(req, "Expires"), "later");
    EXPECT_STREQ(header(req, "Cache-Control"), "no-store");
}

TEST(Meta, OneElementAtATimeAsAnEngineHandsThem)
{
    struct Case {
        std::vector<const char *> attrs;
        // The expected return value: 1 for the Content-Type element, which sets no header here,
        // and 0 for all others, whether their header was set or refused.
        int own_content_type;
        const char *name;
        const char *value;
    } cases[] = {
        {{"http-equiv", "Refresh", "content", "1"}, 0, "Refresh", "1"},
        {{"content", "1", "http-equiv", "Refresh"}, 0, "Refresh", "1"},
        {{"http-equiv", "Content-Type", "content", "text/html"}, 1, "Content-Type", nullptr},
        {{"http-equiv", "Set-Cookie", "content", "a=1"}, 0, "Set-Cookie", nullptr},
        {{"http-equiv", "Location", "content", "http://evil.invalid/"}, 0, "Location", nullptr},
        {{"data-http-equiv", "X-T", "content", "v"}, 0, "X-T", nullptr},
        {{"http-equiv", "X-T"}, 0, "X-T", nullptr},
        {{"http-equiv", "X-T:evil", "content", "v"}, 0, "X-T", nullptr},
    };
    for (const Case &c : cases) {
        // The rows leave out the terminating null, which is added to a copy because the row is
        // const. Without it the reader of the array would run past its end.
        std::vector<const char *> attrs = c.attrs;
        attrs.push_back(nullptr);
        Request req(meta_conf(), "text/html");
        EXPECT_EQ(promote_meta_element(req.r, attrs.data(), 0, 0), c.own_content_type) << c.attrs[1];
        EXPECT_STREQ(header(req, c.name), c.value) << c.attrs[1];
    }
}

/* Through the filter: the first 8192-byte block is the chunk, wherever the buckets are cut. */
std::string edge_page(const std::string &meta, size_t gt_at)
{
    // gt_at is the offset at which the element's closing bracket must land. The opening is 44
    // bytes and the X-Edge element 40, so for gt_at 8190 the filler is 8191 - 44 - 40 = 8107 bytes
    // and the element covers 8151 to 8190. gt_at + 1 must be at least the sum of both lengths, or
    // the unsigned subtraction wraps.
    std::string page = "<html><head><title>T</title></head><body><p>";
    page.append(gt_at + 1 - page.size() - meta.size(), 'a');
    page += meta + "xyz</p>";  // no "</" right after the first block
    // Two more blocks of text, so the first block is full wherever the element lies.
    page.append(2 * FEED_BLOCK, 'b');
    return page + "</body></html>";
}

TEST(Meta, BucketCutsAroundTheFirstBlockEdgeChangeNothing)
{
    const std::string meta = "<meta http-equiv=\"X-Edge\" content=\"hit\">";
    const std::string ct = "<meta http-equiv=\"Content-Type\" content=\"text/html\">";
    for (const std::string &element : {meta, ct}) {
        // The closing bracket is the last byte but one of the block, then its last byte, then
        // beyond it. Only in the first case does a byte of the block follow the element, so only
        // there is it seen.
        for (size_t gt_at : {FEED_BLOCK - 2, FEED_BLOCK - 1, FEED_BLOCK + 8}) {
            const std::string page = edge_page(element, gt_at);
            const bool seen = gt_at <= FEED_BLOCK - 2;
            const size_t at = page.find(element);
            // The cut moves from two bytes before the element to two bytes behind it, so it also
            // falls at every place inside the tag. The expected result depends on gt_at alone,
            // never on the cut.
            for (size_t cut = at - 2; cut <= at + element.size() + 2; cut++) {
                Request req(meta_conf(), "text/html");
                req.send({vtest::data(page.substr(0, cut))});
                req.send({vtest::data(page.substr(cut)), vtest::eos()});
                const bool kept = req.output.find(element) != std::string::npos;
                // An element that sets a header stays in the page in every case. The Content-Type
                // element is taken out when it was seen and stays when it was not.
                if (element == meta) {
                    EXPECT_EQ(header(req, "X-Edge") != nullptr, seen) << gt_at << " " << cut;
                    EXPECT_TRUE(kept) << gt_at << " " << cut;
                }
                else {
                    EXPECT_EQ(kept, !seen) << gt_at << " " << cut;
                }
                EXPECT_STREQ(req.r->content_type, "text/html;charset=utf-8");
            }
        }
    }
}

/* mod_proxy flushes whenever a read from the back-end would block: with a back-end that
 * writes its headers and its body in two sends, before the body's first byte. Inside the META
 * window such a FLUSH waits, so that nothing sends the response's headers before the page's
 * META elements have been read; it passes, behind all that can be written, once the window
 * closes: at its end, or as soon as the page's head has plainly ended. */
struct HeldFlush {
    const char *name;
    std::string before, after;  /* the body before and after the FLUSH */
    // Selects which state is expected right after the FLUSH is sent; after the next data all rows
    // must agree.
    bool passes_at_once;        /* the head had ended before the FLUSH */
};

// The rows differ in what ends the head: its end tag, plain text, or an element that belongs in
// the body. In the row ended by text, the newline before the FLUSH must not count as such text, as
// that FLUSH still waits.
const HeldFlush held_flushes[] = {
    {"ahead_of_the_body", "", "<html><head><meta http-equiv=X-A content=1></head><body>x", false},
    {"in_the_head", "<html><head><meta http-equiv=X-A content=1>",
     "<title>t</title></head><body>x", false},
    {"the_head_ends_by_text", "<meta http-equiv=X-A content=1>\n", "hello", false},
    {"the_head_ends_by_a_body_element", "<head><meta http-equiv=X-A content=1>", "<div>x</div>",
     false},
    {"after_the_head", "<html><head><meta http-equiv=X-A content=1></head><body>x", "<p>y</p>",
     true},
};

TEST(MetaFlush, AFlushInTheWindowWaitsUntilTheHeadHasEnded)
{
    for (const char *engine : {"libxml2", "html5"}) {
        const dir_conf *conf = vtest::configure(
            vtest::global_pool(), {"VelmarkMeta On", std::string("VelmarkEngine ") + engine});
        for (const HeldFlush &c : held_flushes) {
            SCOPED_TRACE(std::string(engine) + " " + c.name);
            Request req(conf, "text/html");
            // With nothing before it, the FLUSH is the very first bucket the filter gets, and no
            // empty data bucket is put ahead of it.
            if (!c.before.empty())
                req.send({vtest::data(c.before)});
            req.send({vtest::flush()});
            if (c.passes_at_once) {
                EXPECT_NE(req.output, "");
                EXPECT_EQ(req.folded_kinds(), (std::vector<std::string>{"DATA", "FLUSH"}));
                EXPECT_STREQ(header(req, "X-A"), "1");
            }
            else {
                // Neither data nor FLUSH may have gone down, since either could send the
                // response's headers before X-A is in the table.
                EXPECT_EQ(req.output, "");
                EXPECT_TRUE(req.kinds.empty());
            }
            // The head ends in what follows: the FLUSH goes down there, once.
            req.send({vtest::data(c.after + "<meta http-equiv=X-Late content=1>")});
            EXPECT_STREQ(header(req, "X-A"), "1");
            // Also holds for the row whose FLUSH had already passed: the new data is not written
            // yet, so no DATA follows the FLUSH until the send with EOS below.
            EXPECT_EQ(req.folded_kinds(), (std::vector<std::string>{"DATA", "FLUSH"}));
            const size_t flushed = req.output.size();
            EXPECT_NE(flushed, 0u);
            req.send({vtest::data("<p>z</p>"), vtest::eos()});
            EXPECT_EQ(req.folded_kinds(),
                      (std::vector<std::string>{"DATA", "FLUSH", "DATA", "EOS"}));
            // The late element came in the same data that ended the head, but behind that end, so
            // it must not set a header.
            EXPECT_EQ(header(req, "X-Late"), nullptr);
        }
    }
}

TEST(MetaFlush, AFlushWaitsNoLongerThanTheWindow)
{
    for (const char *engine : {"libxml2", "html5"}) {
        SCOPED_TRACE(engine);
        const dir_conf *conf = vtest::configure(
            vtest::global_pool(), {"VelmarkMeta On", std::string("VelmarkEngine ") + engine});
        Request req(conf, "text/html");
        const std::string head = "<head><meta http-equiv=X-A content=1>";
        req.send({vtest::data(head), vtest::flush()});
        EXPECT_TRUE(req.kinds.empty());
        // Head elements alone, past the window's 8 KiB: the window closes at its end.
        std::string more;
        // Link elements may stand in a head, so they do not end it and only the size can close the
        // window. Each is 19 bytes, so the loop stops at 863 of them, 16397 bytes.
        while (more.size() < 2 * 8192)
            more += "<link rel=x href=y>";
        req.send({vtest::data(more)});
        EXPECT_STREQ(header(req, "X-A"), "1");
        ASSERT_FALSE(req.kinds.empty());
        // Only the second kind is checked, because more data may follow the FLUSH in the same
        // send. The at() call throws if there is just one kind, where an index would read past the
        // end.
        EXPECT_EQ(req.folded_kinds().at(1), "FLUSH");
        req.send({vtest::eos()});
    }
}

TEST(MetaFlush, WithoutMetaAFlushPassesAtOnce)
{
    for (const char *engine : {"libxml2", "html5"}) {
        SCOPED_TRACE(engine);
        const dir_conf *conf = vtest::configure(
            vtest::global_pool(), {"VelmarkMeta Off", std::string("VelmarkEngine ") + engine});
        Request req(conf, "text/html");
        // The head is still open here, which would make the FLUSH wait with VelmarkMeta On; the
        // option alone makes the difference.
        req.send({vtest::data("<head><title>t</title>"), vtest::flush()});
        EXPECT_NE(req.output, "");
        EXPECT_EQ(req.folded_kinds(), (std::vector<std::string>{"DATA", "FLUSH"}));
        req.send({vtest::eos()});
    }
}

/* Should a header come too late all the same, it is named in a warning, never said added. */
TEST(MetaFlush, AHeaderAfterTheHeadersWentIsNamedNotAdded)
{
    Request req(meta_conf(), "text/html");
    const char *attrs[] = {"http-equiv", "X-Too-Late", "content", "1", nullptr, nullptr};
    // This request has sent nothing, so it is the arguments of the call that mark the headers as
    // gone; the other calls for single elements pass 0 for both.
    EXPECT_EQ(promote_meta_element(req.r, attrs, 1, 1), 0);
    EXPECT_EQ(header(req, "X-Too-Late"), nullptr);
    const std::vector<std::string> warnings = req.messages(APLOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Not adding header X-Too-Late"), std::string::npos) << warnings[0];
    // Runs over lines of every level, not just warnings. The search is case-sensitive, so the
    // warning's own "Not adding header" does not match.
    for (const vtest::LogLine &line : req.log)
        EXPECT_EQ(line.message.find("Adding header"), std::string::npos) << line.message;
}

}  // namespace
