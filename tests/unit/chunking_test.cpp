// What the filter makes of a page depends on the page's bytes only: the same body cut into
// buckets and brigades anywhere gives the same output and the same promoted headers. And
// the first block (the first FEED_BLOCK bytes) alone is examined for META elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string.h>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

using vtest::Request;

dir_conf *rewriting()
{
    static dir_conf *conf = vtest::configure(
        vtest::global_pool(),
        {"VelmarkURLMap http://back/ /app/", "VelmarkURLMap \"back\\.example/([a-z]+)\" \"/app/$1\" R",
         "VelmarkExtended On", "VelmarkMeta On"});
    return conf;
}

struct Result {
    std::string output;
    std::string refresh;  // the promoted Refresh header, if any
    bool operator==(const Result &o) const { return output == o.output && refresh == o.refresh; }
};

std::ostream &operator<<(std::ostream &os, const Result &r)
{
    return os << "[" << r.output.size() << " bytes, Refresh=" << r.refresh << "]";
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

Result run(const std::string &body, const std::vector<size_t> &cuts, bool brigade_per_piece)
{
    Request req(rewriting(), "text/html");
    std::vector<vtest::Piece> pieces;
    size_t from = 0;
    for (size_t cut : cuts) {
        pieces.push_back(vtest::data(body.substr(from, cut - from)));
        from = cut;
    }
    pieces.push_back(vtest::data(body.substr(from)));
    if (brigade_per_piece) {
        // No FLUSH between them: a flush writes out what can be written so far, and one
        // before the first full block makes that block, which charset detection and META
        // promotion read, a shorter one.
        for (size_t i = 0; i < pieces.size(); i++)
            req.send({pieces[i]});
        req.send({vtest::eos()});
    }
    else {
        pieces.push_back(vtest::eos());
        req.send(pieces);
    }
    const char *refresh = apr_table_get(req.r->headers_out, "Refresh");
    return {req.output, refresh ? refresh : ""};
}

struct Golden {
    const char *name;
    std::string body;
};

void PrintTo(const Golden &g, std::ostream *os) { *os << g.name; }

const Golden goldens[] = {
    {"script_with_end_tag_in_comment",
     "<script>a=\"http://back/1\";<!-- w(\"</script>\") --> b='http://back/2';</script>"
     "<p>after</p>"},
    {"charset_meta_and_refresh",
     "<html><head><meta http-equiv=\"Refresh\" content=\"5; url=http://back/r\">"
     "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">"
     "</head><body>caf\xe9 \x93quoted\x94 \x80 <a href=\"http://back/a\">a</a></body></html>"},
    {"utf8_meta_charset",
     "<html><head><meta charset=\"utf-8\"></head><body>\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 "
     "\xe6\x97\xa5\xe6\x9c\xac <a href=\"http://back/\xc3\xa9\">x</a></body></html>"},
    {"comment", "<p>x</p><!-- see http://back/c and back.example/doc --><p>y</p>"},
    {"entities",
     "<p>&amp; &lt; &eacute; &#233; &#x263a; &nbsp; a&b \"q\" <a href=\"http://back/?a=1&amp;b=2\" "
     "onclick=\"go('http://back/e')\">l</a></p>"},
    {"style_and_links",
     "<style>body{background:url(http://back/bg.png)}</style><img src=\"http://back/i.png\" "
     "alt=\"back.example/img\"><form action=\"back.example/post\"><input src=x></form>"},
    // Converted by the C library: double-byte characters and code units that a cut can split.
    {"shift_jis_meta",
     "<html><head><meta charset=\x22shift_jis\x22></head><body><p>\x93\xfa\x96{\x8c\xea\x82\xcc\x83"
     "e\x83L\x83X\x83g\x81" "A\x83\x5c\x83t\x83g</p><a href=\x22http://back/\x95\x5c\x22>x</a>"
     "</body></html>"},
    {"utf16le_bom",
     std::string("\xff\xfe<\x00h\x00t\x00m\x00l\x00>\x00<\x00" "b\x00o\x00" "d\x00y\x00>\x00<\x00p\x00>"
                 "\x00\xe9\x00\xac  \x00\xe5" "e,g \x00=\xd8\x00\xde<\x00/\x00p\x00>\x00<\x00" "a\x00 \x00h"
                 "\x00r\x00" "e\x00" "f\x00=\x00\x22\x00h\x00t\x00t\x00p\x00:\x00/\x00/\x00" "b\x00" "a"
                 "\x00" "c\x00k\x00/\x00x\x00\x22\x00>\x00x\x00<\x00/\x00" "a\x00>\x00<\x00/\x00" "b\x00o"
                 "\x00" "d\x00y\x00>\x00<\x00/\x00h\x00t\x00m\x00l\x00>\x00",
                 142)},
};

class Invariance : public ::testing::TestWithParam<Golden> {};

// Small pages: every single cut position, in one brigade and in a brigade per piece.
TEST_P(Invariance, SmallPageCutAtEveryPosition)
{
    const std::string body = GetParam().body;
    const Result whole = run(body, {}, false);
    ASSERT_FALSE(whole.output.empty());
    for (size_t cut = 0; cut <= body.size(); cut++) {
        ASSERT_EQ(run(body, {cut}, false), whole) << "cut at " << cut;
        ASSERT_EQ(run(body, {cut}, true), whole) << "cut at " << cut << ", two brigades";
    }
}

// Pages of several blocks: the golden text repeated so that block boundaries fall inside
// its constructs; single cuts around each boundary, one-byte buckets, and random cut sets.
TEST_P(Invariance, LargePageCutAnywhere)
{
    std::string body;
    size_t copies = 0;
    for (; body.size() < 3 * FEED_BLOCK; copies++)
        body += GetParam().body;
    vtest::parser_messages().clear();
    const Result whole = run(body, {}, false);
    // The same wrong output for every cut would pass the comparisons below: every copy is
    // rewritten as the page alone is, and libxml2 met nothing it could not decode.
    EXPECT_EQ(vtest::parser_messages(), std::vector<std::string>{});
    EXPECT_EQ(count(whole.output, "/app/"), copies * count(run(GetParam().body, {}, false).output, "/app/"));

    for (size_t boundary : {size_t(FEED_BLOCK), size_t(2 * FEED_BLOCK)})
        for (size_t cut = boundary - 200; cut <= boundary + 200; cut++)
            ASSERT_EQ(run(body, {cut}, cut % 2 == 0), whole) << "cut at " << cut;

    std::vector<size_t> every(body.size() - 1);
    for (size_t i = 0; i < every.size(); i++)
        every[i] = i + 1;
    EXPECT_EQ(run(body, every, false), whole) << "one-byte buckets";

    std::mt19937 rng(20261220);
    for (int round = 0; round < 60; round++) {
        std::uniform_int_distribution<size_t> count(1, 40), at(0, body.size());
        std::vector<size_t> cuts(count(rng));
        for (size_t &c : cuts)
            c = at(rng);
        std::sort(cuts.begin(), cuts.end());
        ASSERT_EQ(run(body, cuts, round % 2 == 1), whole) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Goldens, Invariance, ::testing::ValuesIn(goldens),
                         [](const ::testing::TestParamInfo<Golden> &info) {
                             return std::string(info.param.name);
                         });

// Invariance of an output that no rule touched would prove little: every golden page is
// rewritten somewhere.
TEST(Invariance, GoldensAreRewritten)
{
    for (const Golden &g : goldens) {
        vtest::parser_messages().clear();
        const std::string out = run(g.body, {}, false).output;
        EXPECT_EQ(vtest::parser_messages(), std::vector<std::string>{}) << g.name;
        EXPECT_NE(out.find("/app/"), std::string::npos) << g.name << ": " << out;
        if (getenv("VTEST_SHOW"))
            printf("%s\n  %s\n", g.name, out.c_str());
    }
}

// ---- META elements at the edges of the first block -----------------------------------------

// A page whose META element ends at byte `end` (the offset of its ">"), padded ahead of it
// with title text, and long enough to fill several blocks. Line feeds follow the element:
// a "</" right after the first block would end it a byte early.
std::string page_with_meta_ending_at(const std::string &meta, size_t end)
{
    const std::string head = "<html><head><title>";
    const std::string close = "</title>";
    const size_t pad = end + 1 - meta.size() - head.size() - close.size();
    std::string body = head + std::string(pad, 't') + close + meta;
    EXPECT_EQ(body.size(), end + 1);
    body += std::string(FEED_LOOKAHEAD + 12, '\n') + "</head><body>";
    while (body.size() < 2 * FEED_BLOCK)
        body += "<p>text</p>";
    return body + "</body></html>";
}

struct EdgeCase {
    const char *what;
    const char *meta;
    size_t end;     // offset of the META's ">"
    bool examined;  // within the scanned text of the first block
};

void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.what; }

class MetaAtBlockEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(MetaAtBlockEdge, IsPromotedOnlyInsideTheScannedText)
{
    const EdgeCase &c = GetParam();
    const std::string body = page_with_meta_ending_at(c.meta, c.end);
    const bool content_type = strstr(c.meta, "Content-Type") != nullptr;
    for (bool per_piece : {false, true}) {
        // The cuts fall right at and around the META's end; the first block stays the same.
        Result got = run(body, {c.end, c.end + 1, c.end + 2}, per_piece);
        ASSERT_EQ(got, run(body, {}, false)) << c.what;
        const bool kept = got.output.find(c.meta) != std::string::npos;
        if (content_type) {
            EXPECT_EQ(kept, !c.examined) << c.what;
        }
        else {
            EXPECT_EQ(got.refresh, c.examined ? "7" : "") << c.what;
            EXPECT_TRUE(kept) << c.what;
        }
    }
}

const char refresh_meta[] = "<meta http-equiv=\"Refresh\" content=\"7\">";
const char type_meta[] = "<meta http-equiv=\"Content-Type\" content=\"text/html\">";

INSTANTIATE_TEST_SUITE_P(
    Table, MetaAtBlockEdge,
    ::testing::Values(EdgeCase{"ends two bytes before the block's end", refresh_meta, FEED_BLOCK - 2, true},
                      EdgeCase{"ends at the block's last byte", refresh_meta, FEED_BLOCK - 1, false},
                      EdgeCase{"crosses into the second block", refresh_meta, FEED_BLOCK + 20, false},
                      EdgeCase{"lies in the second block", refresh_meta, FEED_BLOCK + 200, false},
                      EdgeCase{"type: two bytes before the end", type_meta, FEED_BLOCK - 2, true},
                      EdgeCase{"type: at the last byte", type_meta, FEED_BLOCK - 1, false},
                      EdgeCase{"type: crossing", type_meta, FEED_BLOCK + 20, false}));

// The smallest first chunks: nothing at all, one byte, and a page whose only META ends at
// its last byte (the one byte the scan leaves out).
TEST(MetaAtBlockEdge, TinyBodies)
{
    EXPECT_EQ(run("", {}, false), (Result{"", ""}));
    EXPECT_EQ(run("<", {}, false).refresh, "");
    const std::string meta_only = "<meta http-equiv=\"Refresh\" content=\"7\">";
    EXPECT_EQ(run(meta_only, {}, false).refresh, "");
    EXPECT_EQ(run(meta_only + " ", {}, false).refresh, "7");
    EXPECT_EQ(run(meta_only + " ", {meta_only.size()}, true).refresh, "7");
}

}  // namespace
