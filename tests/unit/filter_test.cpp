// The filter driven brigade by brigade: the gate, the preparation of the request, and how
// buckets of each kind are treated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
                      GateCase{false, "image/png", nullptr, true},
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
    EXPECT_EQ(req.content_type_calls, 0);
    // An empty bucket and a FLUSH ahead of the body do not start the parse either.
    req.send({vtest::data(""), vtest::flush()});
    EXPECT_EQ(req.content_type_calls, 0);
    EXPECT_EQ(req.passes, 0);
    req.send({vtest::data(page), vtest::eos()});
    EXPECT_EQ(req.output, page_out);
    EXPECT_EQ(req.content_type_calls, 1);
}

TEST(Filter, BodyOfOnlyEndOfStreamPassesOneEosAndKeepsTheContentType)
{
    dir_conf *xhtml = vtest::configure(vtest::global_pool(), {"VelmarkDoctype xhtml"});
    Request req(xhtml, "application/xhtml+xml");
    EXPECT_EQ(req.send({vtest::eos()}), APR_SUCCESS);
    EXPECT_EQ(req.kinds, Kinds{"EOS"});
    EXPECT_EQ(req.output, "");
    EXPECT_STREQ(req.r->content_type, "application/xhtml+xml");
    EXPECT_EQ(req.content_type_calls, 0);
    EXPECT_TRUE(req.log.empty());
}

TEST(Filter, FailedBucketReadIsLoggedAndTheRestStillFiltered)
{
    Request req(plain(), "text/html");
    req.send({vtest::data("<p>one"), vtest::failing_read(), vtest::data(" two</p>")});
    req.send({vtest::failing_read(), vtest::data("<p>three</p>"), vtest::eos()});
    EXPECT_EQ(req.output, "<html><body><p>one two</p><p>three</p></body></html>");
    EXPECT_EQ(req.messages(APLOG_ERR), (Kinds{"Error in bucket read", "Error in bucket read"}));
}

TEST(Filter, FailedReadAheadOfTheFirstBytesDoesNotStartTheParse)
{
    Request req(plain(), "text/html");
    req.send({vtest::failing_read(), vtest::data(page), vtest::eos()});
    EXPECT_EQ(req.output, page_out);
    EXPECT_EQ(req.content_type_calls, 1);
}

TEST(Filter, FlushBucketsAreConsumed)
{
    Request req(plain(), "text/html");
    req.send({vtest::flush(), vtest::data("<p>a"), vtest::flush()});
    req.send({vtest::data("b</p>"), vtest::flush(), vtest::eos(), vtest::flush()});
    EXPECT_EQ(req.output, "<html><body><p>ab</p></body></html>");
    for (const std::string &k : req.kinds)
        EXPECT_NE(k, "FLUSH");
    EXPECT_EQ(req.kinds.back(), "EOS");
}

// A back-end that breaks off: the error bucket stays behind what was written before it and
// ahead of end of stream, so the core still sees the response as broken.
TEST(Filter, ErrorBucketKeepsItsPlace)
{
    std::string big;
    for (int i = 0; i < 4000; i++)
        big += "<p>word " + std::to_string(i) + "</p>";
    Request req(plain(), "text/html");
    req.send({vtest::data(big)});
    const size_t before = req.output.size();
    ASSERT_GT(before, 0u) << "the body should be large enough to have streamed out in part";
    req.send({vtest::error(502), vtest::eos()});
    EXPECT_EQ(req.folded_kinds(), (Kinds{"DATA", "ERROR", "DATA", "EOS"}));
    EXPECT_EQ(req.error_statuses, std::vector<int>{502});
    EXPECT_EQ(req.output, "<html><body>" + big + "</body></html>");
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
    EXPECT_EQ(req.content_type_calls, 0);
    EXPECT_STREQ(req.r->content_type, "text/html");
    EXPECT_EQ(req.kinds.back(), "EOS");
    auto errors = req.messages(APLOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Cannot create the HTML parser"), std::string::npos) << errors[0];
}

}  // namespace
