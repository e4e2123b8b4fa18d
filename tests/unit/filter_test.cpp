// The filter driven brigade by brigade: the gate, the preparation of the request, and how
// buckets of each kind are treated.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apr_strings.h"

#include "test_host.h"

namespace {

using vtest::Request;
using Kinds = std::vector<std::string>;

dir_conf *plain()
{
    static dir_conf *conf = vtest::configure(vtest::global_pool(), {});
    return conf;
}

const char page[] = "<p>a &amp; b</p>";
const char page_out[] = "<html><body><p>a &amp; b</p></body></html>";

void set_back_end_headers(Request &req)
{
    apr_table_setn(req.r->headers_out, "Content-Length", "16");
    apr_table_setn(req.r->headers_out, "ETag", "\"abc\"");
}

// ---- the gate --------------------------------------------------------------------------

struct GateCase {
    bool proxy;
    const char *content_type;  // nullptr: none
    const char *content_encoding;
    bool filtered;
};

void PrintTo(const GateCase &c, std::ostream *os)
{
    *os << (c.proxy ? "proxy " : "local ") << (c.content_type ? c.content_type : "(no type)")
        << (c.content_encoding ? std::string(" encoded ") + c.content_encoding : "");
}

class Gate : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gate, FiltersOrStepsAside)
{
    const GateCase &c = GetParam();
    Request req(plain(), c.content_type, c.proxy);
    set_back_end_headers(req);
    if (c.content_encoding)
        apr_table_setn(req.r->headers_out, "Content-Encoding", c.content_encoding);
    req.add_behind("CONTENT_LENGTH");
    req.r->chunked = 0;

    ASSERT_EQ(req.send({vtest::data(page), vtest::eos()}), APR_SUCCESS);
    EXPECT_EQ(req.kinds.back(), "EOS");
    const bool xhtml = c.content_type && strncasecmp(c.content_type, "application/xhtml+xml", 21) == 0;
    if (c.filtered && xhtml) {
        // XHTML is the html5 engine's, which copies the page and keeps its type.
        EXPECT_EQ(req.output, page);
        EXPECT_STREQ(req.r->content_type, c.content_type);
        EXPECT_EQ(apr_table_get(req.r->headers_out, "Content-Length"), nullptr);
        EXPECT_EQ(apr_table_get(req.r->headers_out, "ETag"), nullptr);
        EXPECT_EQ(req.r->chunked, 1);
    }
    else if (c.filtered) {
        EXPECT_EQ(req.output, page_out);
        EXPECT_STREQ(req.r->content_type, "text/html;charset=utf-8");
        EXPECT_EQ(apr_table_get(req.r->headers_out, "Content-Length"), nullptr);
        EXPECT_EQ(apr_table_get(req.r->headers_out, "ETag"), nullptr);
        EXPECT_EQ(req.removed, Kinds{"CONTENT_LENGTH"});
        EXPECT_EQ(req.r->chunked, 1);
    }
    else {
        EXPECT_EQ(req.output, page);
        EXPECT_EQ(req.removed, Kinds{"velmark"});
        EXPECT_EQ(req.chain(), Kinds{"CONTENT_LENGTH"});
        EXPECT_STREQ(req.r->content_type, c.content_type);
        EXPECT_STREQ(apr_table_get(req.r->headers_out, "Content-Length"), "16");
        EXPECT_STREQ(apr_table_get(req.r->headers_out, "ETag"), "\"abc\"");
        EXPECT_EQ(req.r->chunked, 0);
        // Later brigades pass straight by.
        req.send({vtest::data("<b>")});
        EXPECT_EQ(req.output, std::string(page) + "<b>");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Gate,
    ::testing::Values(GateCase{true, "image/png", nullptr, false},
                      GateCase{true, "text/plain; charset=utf-8", nullptr, false},
                      GateCase{true, "text/htm", nullptr, false},
                      GateCase{true, "TEXT/HTML; charset=ISO-8859-1", nullptr, true},
                      GateCase{true, "application/xhtml+xml", nullptr, true},
                      GateCase{true, "text/htmlx", nullptr, true},
                      GateCase{true, nullptr, nullptr, true},
                      GateCase{false, "image/png", nullptr, false},
                      GateCase{false, "text/css", nullptr, false},
                      GateCase{false, nullptr, nullptr, true},
                      GateCase{true, "text/html", "identity", true},
                      GateCase{true, "text/html", "gzip", false}));

TEST(Filter, CompressedBodyIsPassedWithOneWarningNamingTheEncoding)
{
    Request req(plain(), "text/html");
    apr_table_setn(req.r->headers_out, "Content-Encoding", "br");
    req.send({vtest::data("\x1f\x8b binary"), vtest::eos()});
    EXPECT_EQ(req.output, "\x1f\x8b binary");
    auto warnings = req.messages(APLOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Content-Encoding br"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("INFLATE"), std::string::npos) << warnings[0];
}

// ---- preparing the request -------------------------------------------------------------

struct ChunkedCase {
    const char *what;
    int proto;
    bool subrequest, redirected, force_10;
    int chunked;
};

void PrintTo(const ChunkedCase &c, std::ostream *os) { *os << c.what; }

class Chunked : public ::testing::TestWithParam<ChunkedCase> {};

TEST_P(Chunked, IsForcedOnlyForAnHttp11MainRequest)
{
    const ChunkedCase &c = GetParam();
    Request req(plain(), "text/html", true, c.proto);
    Request other(plain(), "text/html");
    if (c.subrequest)
        req.r->main = other.r;
    if (c.redirected)
        req.r->prev = other.r;
    if (c.force_10)
        apr_table_setn(req.r->subprocess_env, "force-response-1.0", "1");
    set_back_end_headers(req);
    req.r->chunked = 0;
    req.send({vtest::data(page), vtest::eos()});
    EXPECT_EQ(req.r->chunked, c.chunked) << c.what;
    EXPECT_EQ(apr_table_get(req.r->headers_out, "Content-Length"), nullptr) << c.what;
    EXPECT_EQ(apr_table_get(req.r->headers_out, "ETag"), nullptr) << c.what;
    EXPECT_EQ(req.output, page_out) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, Chunked,
                         ::testing::Values(ChunkedCase{"1.1", 1001, false, false, false, 1},
                                           ChunkedCase{"2.0", 2000, false, false, false, 1},
                                           ChunkedCase{"1.0", 1000, false, false, false, 0},
                                           ChunkedCase{"sub", 1001, true, false, false, 0},
                                           ChunkedCase{"redirect", 1001, false, true, false, 0},
                                           ChunkedCase{"force-1.0", 1001, false, false, true, 0}));

TEST(Filter, RemovesContentLengthFiltersBehindItOnly)
{
    Request req(plain(), "text/html");
    req.add_ahead("CONTENT_LENGTH");
    req.add_behind("CONTENT_LENGTH");
    req.add_behind("DEFLATE");
    req.add_behind("content_length");  // the host finds filter records by name in any case
    ASSERT_EQ(req.chain(), (Kinds{"CONTENT_LENGTH", "velmark", "CONTENT_LENGTH", "DEFLATE",
                                  "CONTENT_LENGTH"}));
    req.send({vtest::data(page), vtest::eos()});
    EXPECT_EQ(req.chain(), (Kinds{"CONTENT_LENGTH", "velmark", "DEFLATE"}));
    EXPECT_EQ(req.removed, (Kinds{"CONTENT_LENGTH", "CONTENT_LENGTH"}));
    EXPECT_EQ(req.output, page_out);
}

// ---- brigades and buckets ----------------------------------------------------------------

TEST(Filter, EmptyFirstBrigadePreparesTheRequestAndWritesNothing)
{
    Request req(plain(), "text/html");
    set_back_end_headers(req);
    EXPECT_EQ(req.send({}), APR_SUCCESS);
    EXPECT_NE(req.filter->ctx, nullptr);
    EXPECT_EQ(apr_table_get(req.r->headers_out, "Content-Length"), nullptr);
    EXPECT_EQ(req.passes, 0);
    // Labelled at once: a FLUSH ahead of the first byte sends the headers.
    EXPECT_EQ(req.content_type_calls, 1);
    EXPECT_STREQ(req.r->content_type, "text/html;charset=utf-8");
    // An empty bucket and a FLUSH ahead of the body do not start the parse; the FLUSH
    // passes on alone.
    req.send({vtest::data(""), vtest::flush()});
    EXPECT_EQ(req.kinds, Kinds{"FLUSH"});
    req.send({vtest::data(page), vtest::eos()});
    EXPECT_EQ(req.output, page_out);
    EXPECT_EQ(req.content_type_calls, 1);
}

// An empty body is labelled as a page with bytes would be, so that a HEAD, which has no
// body either, can carry the same Content-Type as the GET.
TEST(Filter, BodyOfOnlyEndOfStreamPassesOneEosUnderTheWrittenContentType)
{
    dir_conf *xhtml = vtest::configure(vtest::global_pool(), {"VelmarkDoctype xhtml"});
    Request req(xhtml, "text/html; charset=koi8-r");
    EXPECT_EQ(req.send({vtest::eos()}), APR_SUCCESS);
    EXPECT_EQ(req.kinds, Kinds{"EOS"});
    EXPECT_EQ(req.output, "");
    EXPECT_STREQ(req.r->content_type, "text/html;charset=utf-8");
    EXPECT_TRUE(req.log.empty());
}

struct HeadCase {
    int status;
    const char *content_type;
    const char *written_type;  // nullptr: as it came
};

void PrintTo(const HeadCase &c, std::ostream *os)
{
    *os << c.status << " " << (c.content_type ? c.content_type : "(no type)");
}

class Head : public ::testing::TestWithParam<HeadCase> {};

// A HEAD carries the header fields the GET would, though no byte of a body comes.
TEST_P(Head, CarriesTheHeadersOfTheGet)
{
    const HeadCase &c = GetParam();
    Request req(plain(), c.content_type);
    req.r->header_only = 1;
    req.r->status = c.status;
    set_back_end_headers(req);
    apr_table_setn(req.r->headers_out, "Accept-Ranges", "bytes");
    req.send({vtest::eos()});
    EXPECT_EQ(req.kinds, Kinds{"EOS"});
    EXPECT_STREQ(req.r->content_type, c.written_type ? c.written_type : c.content_type);
    const bool taken = c.written_type != nullptr;
    EXPECT_EQ(apr_table_get(req.r->headers_out, "Content-Length") == nullptr, taken);
    EXPECT_EQ(apr_table_get(req.r->headers_out, "ETag") == nullptr, taken);
    EXPECT_EQ(apr_table_get(req.r->headers_out, "Accept-Ranges") == nullptr, taken);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Head,
    ::testing::Values(HeadCase{200, "text/html; charset=iso-8859-1", "text/html;charset=utf-8"},
                      HeadCase{404, "text/html", "text/html;charset=utf-8"},
                      HeadCase{200, "text/plain", nullptr},
                      // Without a Content-Type a page is parsed only when its bytes sniff
                      // as HTML, and a HEAD has none.
                      HeadCase{200, nullptr, nullptr}));

// ---- responses passed as they came ---------------------------------------------------------

struct PassCase {
    const char *name;
    int status;
    const char *header;  // "Name: value" set on the response, or nullptr
    const char *err_header;
};

void PrintTo(const PassCase &c, std::ostream *os) { *os << c.name; }

class PassesUnchanged : public ::testing::TestWithParam<PassCase> {};

TEST_P(PassesUnchanged, WithItsHeaders)
{
    const PassCase &c = GetParam();
    dir_conf *verbose = vtest::configure(vtest::global_pool(), {"VelmarkLogVerbose On"});
    Request req(verbose, "text/html");
    req.r->status = c.status;
    set_back_end_headers(req);
    for (const char *h : {c.header, c.err_header}) {
        if (!h)
            continue;
        std::string line = h;
        size_t colon = line.find(':');
        apr_table_add(h == c.header ? req.r->headers_out : req.r->err_headers_out,
                      apr_pstrdup(req.pool, line.substr(0, colon).c_str()),
                      apr_pstrdup(req.pool, line.substr(colon + 2).c_str()));
    }
    req.send({vtest::data(page), vtest::flush(), vtest::eos()});
    EXPECT_EQ(req.output, page);
    EXPECT_EQ(req.removed, Kinds{"velmark"});
    EXPECT_STREQ(req.r->content_type, "text/html");
    EXPECT_STREQ(apr_table_get(req.r->headers_out, "ETag"), "\"abc\"");
    const bool no_transform = std::string(c.name).find("no-transform") != std::string::npos;
    EXPECT_EQ(req.messages(APLOG_INFO),
              no_transform ? Kinds{vtest::on_page(
                                 "Response has Cache-Control: no-transform: passing it unchanged")}
                           : Kinds{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, PassesUnchanged,
    ::testing::Values(PassCase{"partial", 206, "Content-Range: bytes 0-15/99", nullptr},
                      PassCase{"multipart_partial", 206, nullptr, nullptr},
                      PassCase{"content_range", 200, "Content-Range: bytes 0-15/99", nullptr},
                      PassCase{"no-transform", 200, "Cache-Control: no-transform", nullptr},
                      PassCase{"no-transform_among_others", 200,
                               "Cache-Control: public, max-age=60, NO-TRANSFORM", nullptr},
                      PassCase{"no-transform_after_quoted_argument", 200,
                               "Cache-Control: private=\"a, b\", no-transform", nullptr},
                      PassCase{"no-transform_in_a_second_field", 200, "Cache-Control: max-age=5",
                               "Cache-Control: no-transform"}),
    [](const auto &info) { return vtest::test_name(info.param.name); });

// A token that only resembles no-transform, or names it as another directive's argument.
TEST(Filter, CacheControlWithoutTheNoTransformDirectiveIsFiltered)
{
    for (const char *value : {"no-transformed", "private=\"no-transform\"", "x-no-transform"}) {
        Request req(plain(), "text/html");
        apr_table_setn(req.r->headers_out, "Cache-Control", value);
        req.send({vtest::data(page), vtest::eos()});
        EXPECT_EQ(req.output, page_out) << value;
    }
}

// A Range request that the back-end answered whole: the rewritten page is whole too, and the
// server behind the filter must not cut it by the client's Range.
TEST(Filter, WholeAnswerToARangeRequestDropsRangeAndAcceptRanges)
{
    Request req(plain(), "text/html");
    apr_table_setn(req.r->headers_in, "Range", "bytes=0-9");
    apr_table_setn(req.r->headers_out, "Accept-Ranges", "bytes");
    req.send({vtest::data(page), vtest::eos()});
    EXPECT_EQ(req.output, page_out);
    EXPECT_EQ(apr_table_get(req.r->headers_out, "Accept-Ranges"), nullptr);
    EXPECT_EQ(apr_table_get(req.r->headers_in, "Range"), nullptr);
}

// ---- a body without a Content-Type -------------------------------------------------------

struct SniffCase {
    const char *body;
    bool html;
};

void PrintTo(const SniffCase &c, std::ostream *os) { *os << c.body; }

class Sniff : public ::testing::TestWithParam<SniffCase> {};

// Parsed only when its first bytes sniff as HTML, whichever buckets they come in; otherwise
// every byte passes as it came, with no Content-Type added.
TEST_P(Sniff, DecidesByTheFirstBytes)
{
    const SniffCase &c = GetParam();
    const std::string body = c.body;
    for (int split : {0, 1}) {
        Request req(plain(), nullptr);
        set_back_end_headers(req);
        if (split) {
            for (char ch : body)
                req.send({vtest::data(std::string(1, ch))});
            req.send({vtest::eos()});
        }
        else {
            req.send({vtest::data(body), vtest::eos()});
        }
        EXPECT_EQ(req.kinds.back(), "EOS");
        if (c.html) {
            EXPECT_STREQ(req.r->content_type, "text/html;charset=utf-8") << split;
            EXPECT_NE(req.output, body) << split;
            EXPECT_EQ(apr_table_get(req.r->headers_out, "ETag"), nullptr);
        }
        else {
            EXPECT_EQ(req.output, body) << split;
            EXPECT_EQ(req.r->content_type, nullptr);
            EXPECT_STREQ(apr_table_get(req.r->headers_out, "ETag"), "\"abc\"");
            EXPECT_EQ(req.removed, Kinds{"velmark"});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sniff,
    ::testing::Values(SniffCase{"<p>a</p>", true},
                      SniffCase{" \t\r\n\f<!doctype HTML><title>t</title>", true},
                      SniffCase{"<HTML><body>x", true},
                      SniffCase{"<a href=x>y</a>", true},
                      SniffCase{"<!-- c -->x", true},
                      SniffCase{"<br>", true},
                      SniffCase{"<b", false},
                      SniffCase{"<pre>x</pre>", false},
                      SniffCase{"<bx>y", false},
                      SniffCase{"<!--x-->", false},
                      SniffCase{"{\"note\": \"<img src=x onerror=alert(1)>\"}", false},
                      SniffCase{"body { color: red }", false},
                      SniffCase{"", false},
                      SniffCase{"   ", false}));

// Whitespace past what a browser looks at: the page is not taken for HTML.
TEST(Filter, SniffingLooksNoFurtherThanABrowser)
{
    const std::string body = std::string(2000, ' ') + "<p>x</p>";
    Request req(plain(), nullptr);
    req.send({vtest::data(body.substr(0, 700))});
    req.send({vtest::data(body.substr(700)), vtest::eos()});
    EXPECT_EQ(req.output, body);
    EXPECT_EQ(req.r->content_type, nullptr);
}

// A FLUSH decides with the bytes there are, and passes behind them.
TEST(Filter, FlushDecidesTheSniffing)
{
    Request html(plain(), nullptr);
    html.send({vtest::data("<p>a"), vtest::flush(), vtest::data("b</p>"), vtest::eos()});
    EXPECT_EQ(html.output, "<html><body><p>ab</p></body></html>");
    Request other(plain(), nullptr);
    other.send({vtest::data("<p"), vtest::flush()});
    EXPECT_EQ(other.output, "<p");
    EXPECT_EQ(other.kinds, (Kinds{"DATA", "FLUSH"}));
    other.send({vtest::data(">x"), vtest::eos()});
    EXPECT_EQ(other.output, "<p>x");
    // One ahead of the first byte decides nothing.
    Request early(plain(), nullptr);
    early.send({vtest::flush()});
    early.send({vtest::data("<p>a</p>"), vtest::eos()});
    EXPECT_EQ(early.output, "<html><body><p>a</p></body></html>");
}

TEST(Filter, FailedBucketReadIsLoggedAndTheRestStillFiltered)
{
    Request req(plain(), "text/html");
    req.send({vtest::data("<p>one"), vtest::failing_read(), vtest::data(" two</p>")});
    req.send({vtest::failing_read(), vtest::data("<p>three</p>"), vtest::eos()});
    EXPECT_EQ(req.output, "<html><body><p>one two</p><p>three</p></body></html>");
    EXPECT_EQ(req.messages(APLOG_ERR), (Kinds{vtest::on_page("Error in bucket read"), vtest::on_page("Error in bucket read")}));
}

TEST(Filter, FailedReadAheadOfTheFirstBytesDoesNotStartTheParse)
{
    Request req(plain(), "text/html");
    req.send({vtest::failing_read(), vtest::data(page), vtest::eos()});
    EXPECT_EQ(req.output, page_out);
    EXPECT_EQ(req.content_type_calls, 1);
}

// A FLUSH passes on, behind everything that could be written of what came before it, so
// that a page the back-end sends in stages reaches the client in stages.
TEST(Filter, FlushBucketsPassBehindWhatCanBeWritten)
{
    Request req(plain(), "text/html");
    req.send({vtest::flush(), vtest::data("<html><head><title>t</title></head>"), vtest::flush()});
    EXPECT_EQ(req.output, "<html><head><title>t</title></head>");
    EXPECT_EQ(req.folded_kinds(), (Kinds{"FLUSH", "DATA", "FLUSH"}));
    req.send({vtest::data("<body><p>a</p>"), vtest::flush()});
    EXPECT_EQ(req.output, "<html><head><title>t</title></head><body><p>a</p>");
    req.send({vtest::data("b</body>"), vtest::flush(), vtest::eos(), vtest::flush()});
    EXPECT_EQ(req.output, "<html><head><title>t</title></head><body><p>a</p>b</body></html>");
    EXPECT_EQ(req.folded_kinds(),
              (Kinds{"FLUSH", "DATA", "FLUSH", "DATA", "FLUSH", "DATA", "FLUSH", "DATA", "EOS",
                     "FLUSH"}));
}

// A back-end that breaks off: the error bucket stays behind what was written before it and
// ahead of end of stream, so the core still sees the response as broken; and the page ends
// where it broke, without the end tags that would make it look complete.
TEST(Filter, ErrorBucketKeepsItsPlace)
{
    std::string big;
    for (int i = 0; i < 4000; i++)
        big += "<p>word " + std::to_string(i) + "</p>";
    Request req(plain(), "text/html");
    req.send({vtest::data(big + "<p>cut sho")});
    const size_t before = req.output.size();
    ASSERT_GT(before, 0u) << "the body should be large enough to have streamed out in part";
    req.send({vtest::error(502), vtest::eos()});
    EXPECT_EQ(req.folded_kinds(), (Kinds{"DATA", "ERROR", "EOS"}));
    EXPECT_EQ(req.error_statuses, std::vector<int>{502});
    EXPECT_EQ(req.output, "<html><body>" + big + "<p>cut sho");
}

TEST(Filter, ErrorBucketBeforeAnyByteIsPassedToo)
{
    Request req(plain(), "text/html");
    req.send({vtest::error(504), vtest::eos()});
    EXPECT_EQ(req.kinds, (Kinds{"ERROR", "EOS"}));
    EXPECT_EQ(req.error_statuses, std::vector<int>{504});
}

TEST(Filter, BucketsAfterEndOfStreamAreNotParsed)
{
    Request req(plain(), "text/html");
    req.send({vtest::data("<p>a</p>"), vtest::eos(), vtest::data("<p>late</p>"), vtest::eos()});
    req.send({vtest::data("<p>later</p>")});
    EXPECT_EQ(req.output, "<html><body><p>a</p></body></html>");
    EXPECT_EQ(req.folded_kinds(), (Kinds{"DATA", "EOS", "EOS"}));
}

// The output goes down the chain a socket write's worth at a time, in full buckets, however
// small the brigades the back-end's reads make; the first bucket goes at once, a FLUSH sends
// everything gathered, and what the frame gathers stays bounded, a long value written at
// once included.
struct GatherCase {
    const char *name;
    const char *engine;  // VelmarkEngine, or nullptr for the default
    std::string item;    // repeated to make the page
    size_t piece;        // bytes per brigade
};

void PrintTo(const GatherCase &c, std::ostream *os) { *os << c.name; }

class Gathers : public ::testing::TestWithParam<GatherCase> {};

apr_off_t gathered(const Request &req)
{
    apr_off_t n = 0;
    apr_brigade_length(static_cast<filter_ctx *>(req.filter->ctx)->out, 1, &n);
    return n;
}

TEST_P(Gathers, OutputInSocketWritesOfFullBuckets)
{
    const GatherCase &c = GetParam();
    std::vector<std::string> lines = {"VelmarkURLMap http://back/ /app/"};
    if (c.engine)
        lines.push_back(std::string("VelmarkEngine ") + c.engine);
    dir_conf *conf = vtest::configure(vtest::global_pool(), lines);
    ASSERT_NE(conf, nullptr);
    std::string body = "<html><body>\n";
    while (body.size() < 600 * 1024)
        body += c.item;
    body += "</body></html>\n";

    Request req(conf, "text/html");
    size_t at = 0, flushed_at = body.size() / 2;
    bool flushed = false;
    while (at < body.size()) {
        const size_t n = std::min(c.piece, body.size() - at);
        req.send({vtest::data(body.substr(at, n))});
        at += n;
        // Until something has gone, no more than the first bucket waits.
        ASSERT_LE(gathered(req), req.passes ? OUT_PASS_SIZE + OUT_BUCKET_SIZE : OUT_BUCKET_SIZE)
            << "at " << at;
        if (!flushed && at >= flushed_at) {
            req.send({vtest::flush()});
            EXPECT_EQ(gathered(req), 0);
            EXPECT_EQ(req.kinds.back(), "FLUSH");
            flushed = true;
        }
    }
    const int passes = req.passes;
    req.send({vtest::eos()});
    EXPECT_EQ(req.output, vtest::filter_whole(conf, body));
    EXPECT_EQ(req.kinds.back(), "EOS");
    // Writes of 32 KB or more, but for the first bucket, the two around the FLUSH and the
    // end: a pass per read of the back-end would be one per piece.
    EXPECT_LE(passes, static_cast<int>(body.size() / (32 * 1024)) + 4);
    const long data_buckets = std::count(req.kinds.begin(), req.kinds.end(), "DATA");
    EXPECT_LE(data_buckets, static_cast<long>(req.output.size() / OUT_BUCKET_SIZE) + req.passes)
        << "a bucket per write, not per " << OUT_BUCKET_SIZE << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Gathers,
    ::testing::Values(
        GatherCase{"libxml2 small reads", nullptr,
                   "<li><a href=\"http://back/x\">item</a> text &amp; more</li>\n", 8192},
        GatherCase{"html5 small reads", "html5",
                   "<li><a href=\"http://back/x\">item</a> text &amp; more</li>\n", 8192},
        GatherCase{"html5 tiny reads", "html5", "<p class=c>t<a href=http://back/y>u</a>\n", 700},
        GatherCase{"html5 long values", "html5",
                   "<a href=\"http://back/" + std::string(200 * 1024, 'v') + "\">z</a>\n",
                   64 * 1024},
        GatherCase{"libxml2 long values", nullptr,
                   "<a href=\"http://back/" + std::string(200 * 1024, 'v') + "\">z</a>\n",
                   64 * 1024}),
    [](const auto &info) { return vtest::test_name(info.param.name); });

TEST(Filter, ManyBrigadesMakeOneDocument)
{
    dir_conf *conf = vtest::configure(vtest::global_pool(), {"VelmarkDoctype html"});
    Request req(conf, "text/html");
    const std::string body = "<html><head><title>t</title></head><body><p>x</p></body></html>";
    for (char c : body)
        req.send({vtest::data(std::string(1, c))});
    req.send({vtest::eos()});
    EXPECT_EQ(req.content_type_calls, 1);
    EXPECT_EQ(req.output,
              "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n"
              "<html><head><title>t</title></head><body><p>x</p></body></html>");
}

}  // namespace

namespace {

// libxml2 cannot create a parser (no memory): one error, and no byte of the body is lost
// or changed.
TEST(Filter, ParserThatCannotBeCreatedLosesNoByte)
{
    const std::string first = "<html><body><p class=x>caf\xe9 &amp; <b>bold";
    const std::string rest = "</b></p>" + std::string(10000, 'r') + "</body></html>";
    Request req(plain(), "text/html");
    vtest::fail_xml_allocations(true);
    req.send({vtest::data(first)});
    req.send({vtest::data(rest), vtest::eos()});
    vtest::fail_xml_allocations(false);
    // The body goes out as it came, under the content type it came with.
    EXPECT_TRUE(req.output == first + rest) << req.output.substr(0, 80);
    EXPECT_STREQ(req.r->content_type, "text/html");
    EXPECT_EQ(req.kinds.back(), "EOS");
    auto errors = req.messages(APLOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Cannot create the HTML parser"), std::string::npos) << errors[0];
}

}  // namespace

namespace {

// Attribute names as a browser reads them, quotes, '<' and a leading '=' included, are
// written so that a browser reads each back as the same attribute with the same value.
TEST(Filter, AttributeNamesAreWrittenAsABrowserReadsThem)
{
    Request req(plain(), "text/html");
    req.send({vtest::data("<a a\"b=1 c'd=2 e<f=3 g=h=4 =i=5 j=6 k.l:m-n_ href=/x>"),
              vtest::eos()});
    EXPECT_EQ(req.output, "<html><body><a a\"b=\"1\" c'd=\"2\" e<f=\"3\" g=\"h=4\" =i=\"5\" "
                          "j=\"6\" k.l:m-n_ href=\"/x\"></a></body></html>");
}

}  // namespace

namespace {

// What a browser reads of a tag is what the libxml2 engine writes: every HTML5 named
// reference decoded (a link spelled with one is rewritten like any other), and a second
// body tag, which libxml2 drops, kept where it stood so that a browser adds its attributes
// to the body again.
TEST(Filter, TagsAreWrittenAsABrowserReadsThem)
{
    dir_conf *conf = vtest::configure(vtest::global_pool(), {"VelmarkURLMap /app/ /front/"});
    const struct {
        const char *in, *out;
    } cases[] = {
        {"<a href=\"&sol;app&sol;x\">x</a>", "<html><body><a href=\"/front/x\">x</a></body></html>"},
        {"<p>a&NotEqualTilde;b</p>", "<html><body><p>a\xe2\x89\x82\xcc\xb8" "b</p></body></html>"},
        {"<body><p>x</p><body background=\"/app/bg.png\" onload=\"f()\"><p>y</p>",
         "<html><body><p>x</p><body background=\"/front/bg.png\" onload=\"f()\"><p>y</p>"
         "</body></html>"},
    };
    for (const auto &c : cases) {
        Request req(conf, "text/html");
        req.send({vtest::data(c.in), vtest::eos()});
        EXPECT_EQ(req.output, c.out) << c.in;
    }
}

}  // namespace

namespace {

// A browser ignores a form start tag while its form pointer is set (from a form start tag
// to the next form end tag, however the form was closed, outside templates): libxml2, which
// would nest the form, is not given it.
TEST(Filter, FormsNestNoDeeperThanABrowserNestsThem)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"<form action=/a><form action=/b><input></form>",
         "<html><body><form action=\"/a\"><input></form></body></html>"},
        // closed with the div, the form still holds the pointer
        {"<div><form action=/a></div><form action=/b><input>",
         "<html><body><div><form action=\"/a\"></form></div><input></body></html>"},
        {"<form action=/a></form><form action=/b>",
         "<html><body><form action=\"/a\"></form><form action=\"/b\"></form></body></html>"},
        // in a template both are elements (a browser nests them, libxml2 makes them siblings)
        {"<template><form action=/a><form action=/b></template>",
         "<html><body><template><form action=\"/a\"></form><form action=\"/b\"></form>"
         "</template></body></html>"},
    };
    for (const auto &c : cases) {
        Request req(plain(), "text/html");
        req.send({vtest::data(c.in), vtest::eos()});
        EXPECT_EQ(req.output, c.out) << c.in;
    }
}

// Where a browser has left svg or math by the time an HTML element starts, the output closes
// them there too: read again, its raw text is raw text, never markup inside foreign content.
TEST(Filter, ForeignContentEndsWhereABrowserEndsIt)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"<svg></p><style><img src=x onerror=1></style>",
         "<html><body><svg></svg><style><img src=x onerror=1></style></body></html>"},
        {"<math><annotation-xml><head><style><img src=x onerror=1></style>",
         "<html><body><math><annotation-xml></annotation-xml></math><style><img src=x "
         "onerror=1></style></body></html>"},
        // An integration point holds HTML: nothing is closed.
        {"<svg><foreignObject><style>a</style></foreignObject></svg>",
         "<html><body><svg><foreignobject><style>a</style></foreignobject></svg></body></html>"},
        // Inside svg, style holds markup.
        {"<svg><style><!--</style><img src=x onerror=1>--></style></svg>",
         "<html><body><svg><style><!--</style><img src=x onerror=1>--></style></svg></body></html>"},
    };
    for (const auto &c : cases) {
        Request req(plain(), "text/html");
        req.send({vtest::data(c.in), vtest::eos()});
        EXPECT_EQ(req.output, c.out) << c.in;
    }
}

}  // namespace
