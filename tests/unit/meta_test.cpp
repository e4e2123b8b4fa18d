// META http-equiv promotion over exact chunks: every buffer is allocated to the chunk's
// length, so a sanitizer build sees any read past the chunk's end.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

using vtest::Request;

const dir_conf *meta_conf()
{
    static dir_conf *conf = vtest::configure(vtest::global_pool(), {"VelmarkMeta On"});
    return conf;
}

/* promote_meta over the first len bytes of text, held in a buffer of exactly that size,
 * which must come back unchanged. */
meta_span *promote(Request &req, const std::string &text, size_t len, int verbose = 0)
{
    std::unique_ptr<char[]> chunk(len ? new char[len] : nullptr);
    if (len)
        memcpy(chunk.get(), text.data(), len);
    meta_span *span = promote_meta(req.r, chunk.get(), len, verbose);
    EXPECT_EQ(len ? memcmp(chunk.get(), text.data(), len) : 0, 0) << "chunk changed";
    return span;
}

const char *header(Request &req, const char *name)
{
    return apr_table_get(req.r->headers_out, name);
}

struct Element {
    std::string markup;
    const char *name;   /* header set, or nullptr for the Content-Type element */
    const char *value;
};

TEST(Meta, EveryPrefixSeesExactlyTheElementsThatEndBeforeItsLastByte)
{
    const std::vector<Element> elements = {
        {"<meta http-equiv=\"Refresh\" content=\"5; url=/n\">", "Refresh", "5; url=/n"},
        {"<META HTTP-EQUIV='X-Single' content='a b'>", "X-Single", "a b"},
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">", nullptr,
         nullptr},
        {"<meta content=early http-equiv=X-Order content=late>", "X-Order", "early"},
        {"<meta http-equiv = Expires content = 0>", "Expires", "0"},
    };
    std::string page = "<html><head><title>T</title>";
    std::vector<size_t> starts, ends;
    for (const Element &e : elements) {
        starts.push_back(page.size());
        page += e.markup;
        ends.push_back(page.size());
        page += "\n";
    }
    page += "</head><body><p>x</p></body></html>";

    for (size_t len = 0; len <= page.size(); len++) {
        Request req(meta_conf(), "text/html");
        meta_span *span = promote(req, page, len);
        bool ct_seen = false;
        for (size_t i = 0; i < elements.size(); i++) {
            const bool seen = len >= 1 && ends[i] <= len - 1;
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
        if (!ct_seen) {
            EXPECT_EQ(span, nullptr) << "len " << len;
        }
        EXPECT_EQ(header(req, "Content-Type"), nullptr);
    }
}

TEST(Meta, EmptyChunkHasNothing)
{
    Request req(meta_conf(), "text/html");
    EXPECT_EQ(promote_meta(req.r, nullptr, 0, 1), nullptr);
    EXPECT_EQ(apr_table_elts(req.r->headers_out)->nelts, 0);
    EXPECT_TRUE(req.log.empty());
}

TEST(Meta, TheLastContentTypeElementIsTheSpan)
{
    const std::string first = "<meta http-equiv=\"Content-Type\" content=\"text/html\">";
    const std::string second = "<meta http-equiv=content-type content=text/plain>";
    const std::string page = "<head>" + first + "<title>t</title>" + second + "</head>";
    Request req(meta_conf(), "text/html");
    meta_span *span = promote(req, page, page.size());
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(page.substr(span->start, span->end - span->start), second);
    EXPECT_EQ(apr_table_elts(req.r->headers_out)->nelts, 0);
}

/* The scans that the document leaves open end inside the chunk and yield no header. */
TEST(Meta, ScansThatRunToTheChunkEnd)
{
    struct Case {
        std::string text;
        const char *name;
        const char *value;
    } cases[] = {
        {"<meta http-equiv=\"X-A\">content=", "X-A", ""},
        {"<meta http-equiv=\"X-A\">content=\"unclosed", "X-A", nullptr},
        {"<meta http-equiv=\"X-A\">content='unclosed", "X-A", nullptr},
        {"<meta http-equiv=\"X-A\">content", "X-A", nullptr},
        {"<meta http-equiv=\"X-A\">content  ", "X-A", nullptr},
        {"<meta http-equiv=\"X-A\">contentcontent= v", "X-A", "v"},
        {"<meta http-equiv=\"X-A\">content=runs", "X-A", "runs"},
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
    const std::string page = "<meta http-equiv=Refresh content=\"1\"><meta http-equiv=X-Bad "
                             "content=\"a\rb\"><meta http-equiv=Content-Type content=x>.";
    {
        Request req(meta_conf(), "text/html");
        promote(req, page, page.size(), 1);
        std::vector<std::string> info = req.messages(APLOG_INFO);
        ASSERT_EQ(info.size(), 2u);
        EXPECT_EQ(info[0], "Adding header [Refresh: 1] from HTML META");
        EXPECT_NE(info[1].find("X-Bad"), std::string::npos);
        EXPECT_EQ(header(req, "X-Bad"), nullptr);
    }
    {
        Request req(meta_conf(), "text/html");
        promote(req, page, page.size(), 0);
        EXPECT_STREQ(header(req, "Refresh"), "1");
        EXPECT_TRUE(req.log.empty());
    }
}

/* Through the filter: the first 8192-byte block is the chunk, wherever the buckets are cut. */
std::string edge_page(const std::string &meta, size_t gt_at)
{
    std::string page = "<html><head><title>T</title></head><body><p>";
    page.append(gt_at + 1 - page.size() - meta.size(), 'a');
    page += meta + "xyz</p>";  // no "</" right after the first block
    page.append(2 * FEED_BLOCK, 'b');
    return page + "</body></html>";
}

TEST(Meta, BucketCutsAroundTheFirstBlockEdgeChangeNothing)
{
    const std::string meta = "<meta http-equiv=\"X-Edge\" content=\"hit\">";
    const std::string ct = "<meta http-equiv=\"Content-Type\" content=\"text/html\">";
    for (const std::string &element : {meta, ct}) {
        for (size_t gt_at : {FEED_BLOCK - 2, FEED_BLOCK - 1, FEED_BLOCK + 8}) {
            const std::string page = edge_page(element, gt_at);
            const bool seen = gt_at <= FEED_BLOCK - 2;
            const size_t at = page.find(element);
            for (size_t cut = at - 2; cut <= at + element.size() + 2; cut++) {
                Request req(meta_conf(), "text/html");
                req.send({vtest::data(page.substr(0, cut))});
                req.send({vtest::data(page.substr(cut)), vtest::eos()});
                const bool kept = req.output.find(element) != std::string::npos;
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

}  // namespace
