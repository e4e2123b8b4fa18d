// Scripts and JSON served on their own (VelmarkScriptTypes): the script rules over the whole
// body, whatever its pieces, and every other response as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_host.h"

namespace {

using vtest::Request;

// Built on the first call and shared by the tests here. The error string is declared first because
// the initializer of conf writes to it. The check is an EXPECT since gtest's ASSERT macros need a
// function returning void. The two api keys include the opening quote, so they match only where a
// string begins with the path.
const dir_conf *script_conf()
{
    static std::string error;
    static dir_conf *conf = vtest::configure(
        vtest::global_pool(),
        {"VelmarkScriptTypes application/javascript Application/JSON",
         "VelmarkURLMap \"'/api/\" \"'/app/api/\" he", "VelmarkURLMap '\"/api/' '\"/app/api/' he",
         "VelmarkURLMap /static/ /app/static/"},
        &error);
    EXPECT_NE(conf, nullptr) << error;
    return conf;
}

// Cuts are offsets into the whole body in ascending order, since cut - at is unsigned and would
// wrap otherwise. {3, 9} sends bytes 0-2, then 3-8, each with a FLUSH, then the rest with end of
// stream; no cuts send the body at once.
std::string through(const char *type, const std::string &body, const std::vector<size_t> &cuts)
{
    Request req(script_conf(), type);
    size_t at = 0;
    for (size_t cut : cuts) {
        req.send({vtest::data(body.substr(at, cut - at)), vtest::flush()});
        at = cut;
    }
    req.send({vtest::data(body.substr(at)), vtest::eos()});
    EXPECT_STREQ(req.r->content_type, type);
    return req.output;
}

TEST(ScriptEngine, TheScriptRulesRewriteTheWholeBodyWhereverItIsCut)
{
    // The path in the trailing script comment changes too: the rules work on text, not on parsed
    // script.
    const std::string js = "fetch('/api/items');\nvar img = '/static/a.png'; // '/api/x'\n";
    const std::string want = "fetch('/app/api/items');\nvar img = '/app/static/a.png'; // '/app/api/x'\n";
    const std::string json = "{\"list\": \"/api/list\", \"n\": 1}";
    const std::string want_json = "{\"list\": \"/app/api/list\", \"n\": 1}";
    // Cut 0 stands for the uncut body; the others fall at each inner position, so also inside
    // every key.
    for (size_t cut = 0; cut < js.size(); cut++)
        EXPECT_EQ(through("application/javascript", js, cut ? std::vector<size_t>{cut}
                                                             : std::vector<size_t>{}),
                  want)
            << cut;
    // The configured Application/JSON must match despite its case and the charset parameter.
    EXPECT_EQ(through("application/json; charset=utf-8", json, {3, 9}), want_json);
}

TEST(ScriptEngine, NothingIsWrittenBeforeTheEnd)
{
    Request req(script_conf(), "application/javascript");
    // The cut splits the key '/api/, which can match only if both pieces are joined, FLUSH or not.
    req.send({vtest::data("a('/ap"), vtest::flush()});
    EXPECT_EQ(req.output, "");
    req.send({vtest::data("i/');"), vtest::eos()});
    EXPECT_EQ(req.output, "a('/app/api/');");
}

TEST(ScriptEngine, OtherTypesAndNulsPassAsTheyCame)
{
    Request other(script_conf(), "text/javascript");
    other.send({vtest::data("a('/api/');"), vtest::eos()});
    EXPECT_EQ(other.output, "a('/api/');");
    EXPECT_EQ(other.removed, (std::vector<std::string>{"velmark"}));

    // The length is explicit because a plain C string would end at the NUL: 11 bytes before it,
    // the NUL and the b.
    const std::string nul("a('/api/');\0b", 13);
    EXPECT_EQ(through("application/javascript", nul, {}), nul);
}

TEST(ScriptEngine, TheListIsTheSectionsOwn)
{
    std::string error;
    EXPECT_EQ(vtest::configure(vtest::global_pool(), {"VelmarkScriptTypes javascript"}, &error),
              nullptr);
    EXPECT_NE(error.find("is no media type"), std::string::npos) << error;
    EXPECT_EQ(vtest::configure(vtest::global_pool(), {"VelmarkScriptTypes text/html"}, &error),
              nullptr);
    EXPECT_NE(error.find("is read as HTML"), std::string::npos) << error;

    // An enclosed section's list replaces the enclosing one's; "none" empties it.
    const dir_conf *none = vtest::configure(vtest::global_pool(), {"VelmarkScriptTypes none"});
    // The enclosing section is the second argument, the enclosed one the third.
    const dir_conf *merged = vtest::merge(vtest::global_pool(), script_conf(), none);
    Request req(merged, "application/javascript");
    req.send({vtest::data("a('/api/');"), vtest::eos()});
    EXPECT_EQ(req.output, "a('/api/');");
    // The enclosed section names no script types here, so the enclosing list and its rules still
    // apply.
    const dir_conf *kept = vtest::merge(
        vtest::global_pool(), script_conf(),
        vtest::configure(vtest::global_pool(), {"VelmarkMeta On"}));
    Request again(kept, "application/json");
    again.send({vtest::data("\"/api/\""), vtest::eos()});
    EXPECT_EQ(again.output, "\"/app/api/\"");
}

}  // namespace
