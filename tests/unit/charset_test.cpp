// A page that the filter decodes reaches the parser as UTF-8 from its first block to its
// last, whatever charset the META elements in it claim: the parser must not switch to a
// decoder of its own at such an element and read the rest of the page through it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_host.h"

namespace {

struct LyingMetaCase {
    const char *name;
    const char *content_type;
    std::string head;       // up to and including <body>
    std::string paragraph;  // repeated until the page fills several blocks
    std::string expected;   // the paragraph as it must come out
    std::vector<std::string> lines;
};

void PrintTo(const LyingMetaCase &c, std::ostream *os) { *os << c.name; }

class MetaCharsetFurtherOn : public ::testing::TestWithParam<LyingMetaCase> {};

TEST_P(MetaCharsetFurtherOn, DoesNotChangeHowTheRestIsRead)
{
    const LyingMetaCase &c = GetParam();
    std::string body = c.head;
    size_t paragraphs = 0;
    for (; body.size() < 3 * FEED_BLOCK; paragraphs++)
        body += c.paragraph;
    body += "</body></html>";

    vtest::parser_messages().clear();
    vtest::Request req(vtest::configure(vtest::global_pool(), c.lines), c.content_type);
    req.send({vtest::data(body), vtest::eos()});
    EXPECT_EQ(vtest::parser_messages(), std::vector<std::string>{});

    size_t intact = 0;
    for (size_t at = req.output.find(c.expected); at != std::string::npos;
         at = req.output.find(c.expected, at + 1))
        intact++;
    EXPECT_EQ(intact, paragraphs);
    EXPECT_EQ(req.output.substr(req.output.size() - 14), "</body></html>");
}

const std::string cp1252_para = "<p>caf\xe9 \x93quoted\x94 \x80 \x9d</p>\n";
const std::string cp1252_out = "<p>caf\xc3\xa9 \xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x82\xac \xc2\x9d</p>";
const std::string utf8_para = "<p>caf\xc3\xa9 \xe2\x80\x9d \xe6\x97\xa5</p>\n";
const std::string utf8_out = "<p>caf\xc3\xa9 \xe2\x80\x9d \xe6\x97\xa5</p>";

INSTANTIATE_TEST_SUITE_P(
    Table, MetaCharsetFurtherOn,
    ::testing::Values(
        LyingMetaCase{"html5_meta", "text/html",
                      "<html><head><meta charset=\"windows-1252\"></head><body>", cp1252_para,
                      cp1252_out, {}},
        LyingMetaCase{"http_equiv_meta_left_in_page", "text/html",
                      "<html><head><meta http-equiv=\"Content-Type\" "
                      "content=\"text/html; charset=windows-1252\"></head><body>",
                      cp1252_para, cp1252_out, {}},
        LyingMetaCase{"second_http_equiv_meta_after_the_cut_one", "text/html",
                      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                      "charset=windows-1252\"><meta http-equiv=\"Content-Type\" "
                      "content=\"text/html; charset=windows-1252\"></head><body>",
                      cp1252_para, cp1252_out, {"VelmarkMeta On"}},
        LyingMetaCase{"header_wins_over_meta", "text/html; charset=utf-8",
                      "<html><head><meta charset=\"windows-1252\"></head><body>", utf8_para,
                      utf8_out, {}},
        LyingMetaCase{"meta_in_the_second_block", "text/html; charset=utf-8",
                      "<html><head></head><body>" + std::string(9000, ' ') +
                          "<meta charset=\"iso-8859-5\">",
                      utf8_para, utf8_out, {}}),
    [](const ::testing::TestParamInfo<LyingMetaCase> &info) { return std::string(info.param.name); });

// Pages that a server concatenates (one document after another's "</html>") are parsed
// by a parser per document: each must read the filter's UTF-8 too.
TEST(MetaCharsetFurtherOn, ConcatenatedDocumentsEachWithAMeta)
{
    const std::string doc = "<html><head><meta charset=\"windows-1252\"></head><body>" +
                            cp1252_para + "</body></html>";
    std::string body;
    size_t docs = 0;
    for (; body.size() < 3 * FEED_BLOCK; docs++)
        body += doc;
    vtest::Request req(vtest::configure(vtest::global_pool(), {}), "text/html");
    req.send({vtest::data(body), vtest::eos()});
    size_t intact = 0;
    for (size_t at = req.output.find(cp1252_out); at != std::string::npos;
         at = req.output.find(cp1252_out, at + 1))
        intact++;
    EXPECT_EQ(intact, docs);
}

}  // namespace
