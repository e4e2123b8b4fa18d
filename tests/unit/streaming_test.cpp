// The parse keeps pace with the body: what has arrived is written out before end of stream,
// wherever the blocks handed to libxml2 fall in the markup.
#include <gtest/gtest.h>

#include <string>

#include "test_host.h"

namespace {

struct Case {
    const char *name;
    std::string item;  // repeated to make the page
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Streams : public ::testing::TestWithParam<Case> {};

TEST_P(Streams, OutputFollowsInputBeforeEndOfStream)
{
    // The item repeated after every length of padding, so that for one of them a block ends
    // inside the quotes of a start tag.
    const std::string &item = GetParam().item;
    for (size_t pad = 0; pad < item.size(); pad++) {
        std::string body = "<html><body><ul>\n" + std::string(pad, ' ');
        while (body.size() < 128 * 1024)
            body += item;
        vtest::Request req(vtest::configure(vtest::global_pool(), {}), "text/html");
        req.send({vtest::data(body)});
        // All but what the parser may hold for the last unfinished construct is written:
        // passed on, or in the frame's output brigade, which holds at most a socket write's
        // worth until more comes (or a FLUSH).
        apr_off_t gathered = 0;
        apr_brigade_length(static_cast<filter_ctx *>(req.filter->ctx)->out, 1, &gathered);
        ASSERT_GT(req.output.size() + gathered, body.size() - 16 * 1024) << "padding " << pad;
        ASSERT_LE(gathered, OUT_PASS_SIZE + OUT_BUCKET_SIZE) << "padding " << pad;
        req.send({vtest::eos()});
        ASSERT_EQ(req.kinds.back(), "EOS");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Streams,
    ::testing::Values(Case{"quoted href", "<li><a href=\"#x\">g()</a></li>\n"},
                      Case{"nested quoted", "<li><a class=\"r\" href=\"#os.getppid\"><code "
                                            "class=\"d\"><span>getppid()</span></code></a></li>\n"},
                      Case{"single quotes", "<li><a href='#x'>g</a></li>\n"}),
    [](const auto &info) { return vtest::test_name(info.param.name); });

}  // namespace

namespace {

// A FLUSH writes everything read before it (text, script text as it streams), and holds
// only a tag or end tag still open, and blanks that may yet end the page. Where no charset or META depends on the first block, the
// page comes out as it does without the flush.
struct FlushCase {
    const char *name;
    std::string before, after;  // the body's bytes on either side of the FLUSH
    std::string at_flush;       // what is out when the FLUSH passes
};

void PrintTo(const FlushCase &c, std::ostream *os) { *os << c.name; }

class FlushCut : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FlushCut, WritesWhatCanBeWrittenAndChangesNothing)
{
    const FlushCase &c = GetParam();
    dir_conf *conf = vtest::configure(vtest::global_pool(), {"VelmarkURLMap /x/ /y/"});
    const std::string whole = vtest::filter_whole(conf, c.before + c.after,
                                                  "text/html; charset=utf-8");
    vtest::Request req(conf, "text/html; charset=utf-8");
    req.send({vtest::data(c.before), vtest::flush()});
    EXPECT_EQ(req.output, c.at_flush);
    EXPECT_EQ(req.kinds.back(), "FLUSH");
    req.send({vtest::data(c.after), vtest::eos()});
    EXPECT_EQ(req.output, whole);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlushCut,
    ::testing::Values(
        FlushCase{"open_start_tag", "<p>a</p><p cl", "ass=\"c\">b</p>", "<html><body><p>a</p>"},
        FlushCase{"open_quoted_value", "<p>a</p><a href=\"/x/1", "\">b</a>",
                  "<html><body><p>a</p>"},
        FlushCase{"open_end_tag", "<p>a</p><p>b</", "p><p>c</p>", "<html><body><p>a</p><p>b"},
        FlushCase{"lone_lt", "<p>a</p><p>b<", "/p><p>c</p>", "<html><body><p>a</p><p>b"},
        FlushCase{"whole_tags", "<html><head><title>t</title></head>", "<body>x</body></html>",
                  "<html><head><title>t</title></head>"},
        FlushCase{"inside_script", "<script>document.write(\"", "</p>\");</script><p>x</p>",
                  "<html><head><script>document.write(\""},
        FlushCase{"after_script_start", "<p>a</p><script>", "</p>x</script><p>y</p>",
                  "<html><body><p>a</p><script>"},
        FlushCase{"inside_style", "<style>a{}", "</p>{}</style><p>y</p>", "<html><head><style>a{}"},
        FlushCase{"link_rewritten", "<a href=\"/x/a\">l</a>", "<p>z</p>",
                  "<html><body><a href=\"/y/a\">l</a>"}),
    [](const auto &info) { return std::string(info.param.name); });

// A page that comes in stages: what each stage completes is out before the next arrives.
TEST(FlushCut, StagesComeOutInStages)
{
    dir_conf *conf = vtest::configure(vtest::global_pool(), {});
    vtest::Request req(conf, "text/html");
    req.send({vtest::data("<html><head><title>t</title></head><body>\n"), vtest::flush()});
    size_t last = req.output.size();
    EXPECT_EQ(req.output, "<html><head><title>t</title></head><body>");
    for (int i = 0; i < 5; i++) {
        req.send({vtest::data("<p>line " + std::to_string(i) + "</p>\n"), vtest::flush()});
        EXPECT_NE(req.output.find("line " + std::to_string(i) + "</p>"), std::string::npos)
            << req.output;
        EXPECT_GT(req.output.size(), last);
        last = req.output.size();
    }
}

}  // namespace

namespace {

// libxml2 resumes its search for a comment's end where the previous push left it and could
// miss the end, holding the rest of the page to end of stream, where what follows the end
// of the html element was then lost. Wherever the blocks or the flushes fall, it is kept.
std::string tail_page(size_t pad)
{
    std::string rows;
    for (int i = 0; i < 40; i++)
        rows += "<p id=\"r" + std::to_string(i) + "\">row caf\xc3\xa9 <a href=\"/p/" +
                std::to_string(i) + "\">l</a><br><!-- c" + std::to_string(i) + " --></p>\n";
    return "<html><head><title>t</title></head><body>" + std::string(pad, 'x') + rows +
           "</body></html>\n<p>after the end</p>\n<script>var late = 1;</script>";
}

TEST(AfterTheDocumentEnd, SurvivesWhereverTheBlocksFall)
{
    dir_conf *conf = vtest::configure(vtest::global_pool(), {});
    for (size_t pad = 0; pad < FEED_BLOCK; pad++) {
        const std::string out = vtest::filter_whole(conf, tail_page(pad), "text/html; charset=utf-8");
        ASSERT_NE(out.find("<p>after the end</p>\n<script>var late = 1;</script>"),
                  std::string::npos) << "padding " << pad;
    }
}

TEST(AfterTheDocumentEnd, SurvivesFlushesAnywhere)
{
    dir_conf *conf = vtest::configure(vtest::global_pool(), {});
    const std::string body = tail_page(5000);
    const std::string whole = vtest::filter_whole(conf, body, "text/html; charset=utf-8");
    ASSERT_NE(whole.find("after the end"), std::string::npos);
    for (size_t every : {1, 2, 3, 5, 7, 64}) {
        vtest::Request req(conf, "text/html; charset=utf-8");
        for (size_t i = 0; i < body.size(); i += every)
            req.send({vtest::data(body.substr(i, every)), vtest::flush()});
        req.send({vtest::eos()});
        ASSERT_EQ(req.output, whole) << "a flush every " << every << " bytes";
    }
    for (size_t cut = body.size() - 400; cut < body.size(); cut++) {
        vtest::Request req(conf, "text/html; charset=utf-8");
        req.send({vtest::data(body.substr(0, cut)), vtest::flush()});
        req.send({vtest::data(body.substr(cut)), vtest::eos()});
        ASSERT_EQ(req.output, whole) << "a flush at " << cut;
    }
}

}  // namespace
