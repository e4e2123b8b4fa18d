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

namespace {

// A byte-order mark decides the charset before the header's charset parameter does, as in a
// browser, and is not written out.
struct BomCase {
    const char *name;
    const char *content_type;
    std::string body;
};

void PrintTo(const BomCase &c, std::ostream *os) { *os << c.name; }

class ByteOrderMark : public ::testing::TestWithParam<BomCase> {};

TEST_P(ByteOrderMark, OutranksTheHeaderCharset)
{
    const BomCase &c = GetParam();
    EXPECT_EQ(vtest::filter_whole(vtest::configure(vtest::global_pool(), {}), c.body,
                                  c.content_type),
              "<html><head><title>t</title></head><body><p id=\"t\">caf\xc3\xa9</p></body></html>");
}

std::string utf16(const std::string &ascii_or_latin1, bool little)
{
    std::string out = little ? "\xff\xfe" : "\xfe\xff";
    for (char ch : ascii_or_latin1) {
        char lo = ch, hi = 0;
        out += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

const std::string bom_page = "<title>t</title><p id=\"t\">caf\xe9</p>";

INSTANTIATE_TEST_SUITE_P(
    Table, ByteOrderMark,
    ::testing::Values(
        BomCase{"utf8_under_latin1", "text/html; charset=iso-8859-1",
                "\xef\xbb\xbf<title>t</title><p id=\"t\">caf\xc3\xa9</p>"},
        BomCase{"utf8_under_koi8r", "text/html; charset=koi8-r",
                "\xef\xbb\xbf<title>t</title><p id=\"t\">caf\xc3\xa9</p>"},
        BomCase{"utf8_under_utf8", "text/html; charset=utf-8",
                "\xef\xbb\xbf<title>t</title><p id=\"t\">caf\xc3\xa9</p>"},
        BomCase{"utf16le_under_latin1", "text/html; charset=iso-8859-1", utf16(bom_page, true)},
        BomCase{"utf16be_under_utf8", "text/html; charset=utf-8", utf16(bom_page, false)},
        BomCase{"utf16le_without_charset", "text/html", utf16(bom_page, true)}),
    [](const auto &info) { return std::string(info.param.name); });

// A NUL byte in the page is one U+FFFD, as a browser's tokenizer reads it in an attribute
// value: the value is neither cut short at it nor lost, whatever decoder reads the page.
struct NulCase {
    const char *content_type;
    std::string body;
};

void PrintTo(const NulCase &c, std::ostream *os) { *os << c.content_type; }

class NulByte : public ::testing::TestWithParam<NulCase> {};

TEST_P(NulByte, IsAReplacementCharacter)
{
    const NulCase &c = GetParam();
    // In a bucket of its own, too, and with NULs among eight ASCII bytes.
    dir_conf *conf = vtest::configure(vtest::global_pool(), {});
    const std::string want =
        "<html><body><p title=\"a\xef\xbf\xbd" "b\" class=\"abcdefg\xef\xbf\xbdh\">c\xef\xbf\xbd"
        "d</p></body></html>";
    EXPECT_EQ(vtest::filter_whole(conf, c.body, c.content_type), want);
    std::vector<size_t> cuts;
    for (size_t i = 1; i < c.body.size(); i++)
        cuts.push_back(i);
    EXPECT_EQ(vtest::filter_split(conf, c.body, c.content_type, cuts, true), want);
}

const std::string nul_page = std::string("<p title=\"a\0b\" class=\"abcdefg\0h\">c\0d</p>", 40);

INSTANTIATE_TEST_SUITE_P(
    Table, NulByte,
    ::testing::Values(NulCase{"text/html; charset=utf-8", nul_page},
                      NulCase{"text/html; charset=windows-1252", nul_page},
                      NulCase{"text/html; charset=koi8-r", nul_page},
                      NulCase{"text/html; charset=utf-16le", utf16(nul_page, true).substr(2)}));

}  // namespace
