// The text buffer: growth in 8192-byte steps, a very long attribute rewritten many times,
// and script text beyond what the buffer may hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_host.h"

namespace {

using vtest::Request;

dir_conf *extended(const std::vector<std::string> &rules)
{
    std::vector<std::string> lines = rules;
    lines.push_back("VelmarkExtended On");
    dir_conf *conf = vtest::configure(vtest::global_pool(), lines);
    EXPECT_NE(conf, nullptr);
    return conf;
}

const filter_ctx *ctx_of(const Request &req)
{
    return static_cast<const filter_ctx *>(req.filter->ctx);
}

std::string script(size_t n)
{
    return "<script>" + std::string(n, 's') + "</script>";
}

TEST(TextBuffer, GrowsInWholeStepsAndKeepsItsSize)
{
    const auto size_after = [](const std::string &body) {
        Request req(extended({"VelmarkURLMap zz yy"}), "text/html");
        req.send({vtest::data(body), vtest::eos()});
        EXPECT_NE(req.output.find(std::string(100, 's') + "</script>"), std::string::npos);
        return ctx_of(req)->size;
    };
    // 20000 bytes of text and the flush's NUL need three steps; a later, shorter text
    // neither shrinks nor grows the block; a later, longer one grows it to the step it needs.
    EXPECT_EQ(size_after("<html><head>" + script(20000) + script(100) + "<p>x</p>"), 3u * 8192u);
    EXPECT_EQ(size_after("<html><head>" + script(20000) + script(3 * 8192) + script(100)),
              4u * 8192u);
}

TEST(TextBuffer, StepBoundaryIsExact)
{
    // Exactly 8192 bytes with the NUL fit one step; one more byte takes a second.
    for (size_t n : {size_t(8191), size_t(8192)}) {
        Request req(extended({"VelmarkURLMap zz yy"}), "text/html");
        req.send({vtest::data(script(n) + "<p>x</p>"), vtest::eos()});
        EXPECT_EQ(ctx_of(req)->size, n == 8191 ? 8192u : 16384u) << n;
    }
}

TEST(TextBuffer, NothingIsBufferedWhereNoRuleOrFixupLooks)
{
    Request req(vtest::configure(vtest::global_pool(), {"VelmarkExtended On"}), "text/html");
    req.send({vtest::data("<a href=\"x\" onclick=\"y\">" + script(5000) + "</a>"), vtest::eos()});
    EXPECT_EQ(ctx_of(req)->buf, nullptr);
    EXPECT_EQ(ctx_of(req)->size, 0u);
}

// Ten megabytes of event handler with ten thousand lengthening replacements: every one is
// made, nothing else changes, and the buffer ends on a step.
TEST(TextBuffer, LongEventAttributeWithManyReplacements)
{
    const size_t total = 10u * 1000u * 1000u, every = 1000;
    std::string value;
    value.reserve(total);
    while (value.size() < total)
        value += "u" + std::string(every - 1, 'x');
    std::string expected;
    expected.reserve(total + total / every * 5);
    for (size_t i = 0; i < value.size(); i += every)
        expected += "/app/u" + std::string(every - 1, 'x');

    Request req(extended({"VelmarkURLMap u /app/u"}), "text/html");
    req.send({vtest::data("<p onclick=\"" + value + "\">t</p>"), vtest::eos()});
    EXPECT_EQ(req.output, "<html><body><p onclick=\"" + expected + "\">t</p></body></html>");
    EXPECT_EQ(ctx_of(req)->size % 8192u, 0u);
    EXPECT_GE(ctx_of(req)->size, expected.size() + 1);
    EXPECT_TRUE(req.messages(APLOG_ERR).empty());
}

// Script text at and beyond TEXT_LIMIT: text that fits with its NUL is rewritten whole;
// longer text has what was held rewritten and written, the rest of the element passes
// unrewritten, one error says so, and the next element is rewritten again.
class ScriptAtTheLimit : public ::testing::TestWithParam<size_t> {};

TEST_P(ScriptAtTheLimit, IsRewrittenAsFarAsItIsHeld)
{
    const size_t length = GetParam();
    // "</b>" now and then lets the parser hand the text over while the script goes on.
    const std::string piece = "u=1;" + std::string(1 << 20, ' ') + "'</b>';";
    std::string text;
    while (text.size() + piece.size() <= length)
        text += piece;
    text += std::string(length - text.size(), ' ');
    const std::string body =
        "<html><head><script>" + text + "</script><script>u=2;</script></head></html>";

    Request req(extended({"VelmarkURLMap u=1 v=1", "VelmarkURLMap u=2 v=2"}), "text/html");
    req.send({vtest::data(body), vtest::eos()});

    const bool fits = length < TEXT_LIMIT;
    auto errors = req.messages(APLOG_ERR);
    ASSERT_EQ(errors.size(), fits ? 0u : 1u);
    if (!fits) {
        EXPECT_NE(errors[0].find("Script or style text longer than"), std::string::npos) << errors[0];
    }

    const size_t open = req.output.find("<script>") + 8;
    const size_t close = req.output.find("</script>", open);
    ASSERT_NE(close, std::string::npos);
    const std::string out = req.output.substr(open, close - open);
    ASSERT_EQ(out.size(), text.size()) << "every byte of the script is written";
    // Rules apply to the pieces that start well inside the held text and to none beyond the
    // limit; the parser's pieces of at most a few kilobytes decide where in between it ends.
    std::string expected = text;
    size_t rewritten = 0, pieces = 0;
    for (size_t at = 0; at + piece.size() <= text.size(); at += piece.size(), pieces++) {
        ASSERT_FALSE(at > TEXT_LIMIT - 8192 && at <= TEXT_LIMIT) << "fixture: a piece starts near the limit";
        if (at < TEXT_LIMIT) {
            expected[at] = 'v';
            rewritten++;
        }
    }
    EXPECT_GT(rewritten, TEXT_LIMIT / piece.size() / 2);
    EXPECT_EQ(rewritten < pieces, length > TEXT_LIMIT + piece.size());
    EXPECT_TRUE(out == expected) << "the script text differs from the held part rewritten and the rest as it came";
    EXPECT_NE(req.output.find("<script>v=2;</script>"), std::string::npos);
    EXPECT_LE(ctx_of(req)->size, TEXT_LIMIT);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ScriptAtTheLimit,
                         ::testing::Values(size_t(TEXT_LIMIT) - 1, size_t(TEXT_LIMIT),
                                           size_t(TEXT_LIMIT) + 3u * ((1u << 20) + 11u)));

}  // namespace
