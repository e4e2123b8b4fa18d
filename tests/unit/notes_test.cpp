// The lines VelmarkLogVerbose writes per rewritten value: the page, where the value stood,
// the rule by file and line, and the value before and after, cut around the change. Both
// engines, one table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_host.h"

namespace {

const char *const engines[] = {"libxml2", "html5"};

struct NoteCase {
    const char *name;
    std::vector<std::string> rules;  // after "VelmarkEngine" and "VelmarkLogVerbose On"
    std::string page;
    std::vector<std::string> lines;  // after the page's URI; rule lines count from 3
};

void PrintTo(const NoteCase &c, std::ostream *os) { *os << c.name; }

std::vector<std::string> rewrite_lines(const vtest::Request &req)
{
    std::vector<std::string> out;
    for (const std::string &m : req.messages(APLOG_INFO))
        if (m.find(" rewritten by ") != std::string::npos || m.find(" took back ") != std::string::npos)
            out.push_back(m);
    return out;
}

std::vector<std::string> noted(const char *engine, const std::vector<std::string> &rules,
                               const std::string &page, bool verbose = true)
{
    std::vector<std::string> lines = {std::string("VelmarkEngine ") + engine,
                                      verbose ? "VelmarkLogVerbose On" : "VelmarkLogVerbose Off"};
    lines.insert(lines.end(), rules.begin(), rules.end());
    std::string error;
    dir_conf *conf = vtest::configure(vtest::global_pool(), lines, &error);
    EXPECT_NE(conf, nullptr) << error;
    if (!conf)
        return {};
    vtest::Request req(conf, "text/html; charset=utf-8");
    req.send({vtest::data(page), vtest::eos()});
    return rewrite_lines(req);
}

class Notes : public ::testing::TestWithParam<NoteCase> {};

TEST_P(Notes, OneLinePerReplacementInBothEngines)
{
    const NoteCase &c = GetParam();
    std::vector<std::string> want;
    for (const std::string &l : c.lines)
        want.push_back(vtest::on_page(l));
    for (const char *engine : engines)
        EXPECT_EQ(noted(engine, c.rules, c.page), want) << engine;
}

const std::string origin = "VelmarkURLMap http://back.example/ /app/";
const std::string tail(150, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, Notes,
    ::testing::Values(
        NoteCase{"link", {origin}, "<p><a href=\"http://back.example/a.html\">a</a></p>",
                 {"<a href> rewritten by the rule at test.conf:3: "
                  "\"http://back.example/a.html\" -> \"/app/a.html\""}},
        // Each URL of a srcset is a link of its own; the second rule is named by its line.
        NoteCase{"srcset",
                 {origin, "VelmarkURLMap /img/ /app/img/"},
                 "<img srcset=\"http://back.example/1.png 1x, /img/2.png 2x\">",
                 {"<img srcset> rewritten by the rule at test.conf:3: "
                  "\"http://back.example/1.png\" -> \"/app/1.png\"",
                  "<img srcset> rewritten by the rule at test.conf:4: "
                  "\"/img/2.png\" -> \"/app/img/2.png\""}},
        // An event handler: one line per replacement, each on the value as it stands then.
        NoteCase{"event",
                 {"VelmarkExtended On", "VelmarkURLMap /a/ /app/a/ hc"},
                 "<button onclick=\"go('/a/1');go('/a/2')\">b</button>",
                 {"<button onclick> rewritten by the rule at test.conf:4: "
                  "\"go('/a/1');go('/a/2')\" -> \"go('/app/a/1');go('/a/2')\"",
                  "<button onclick> rewritten by the rule at test.conf:4: "
                  "\"go('/app/a/1');go('/a/2')\" -> \"go('/app/a/1');go('/app/a/2')\""}},
        NoteCase{"script text",
                 {"VelmarkExtended On", "VelmarkURLMap \"'/(a/)\" \"'/app/$1\" heR"},
                 "<script>var u='/a/x';</script>",
                 {"<script> text rewritten by the rule at test.conf:4: "
                  "\"var u='/a/x';\" -> \"var u='/app/a/x';\""}},
        NoteCase{"style text and comment",
                 {"VelmarkExtended On", "VelmarkURLMap /a/ /app/a/ he"},
                 "<style>p{background:url(/a/b.png)}</style><!-- see /a/ -->",
                 {"<style> text rewritten by the rule at test.conf:4: "
                  "\"p{background:url(/a/b.png)}\" -> \"p{background:url(/app/a/b.png)}\"",
                  "comment rewritten by the rule at test.conf:4: "
                  "\"<!-- see /a/ -->\" -> \"<!-- see /app/a/ -->\""}},
        NoteCase{"style attribute",
                 {"VelmarkExtended On", "VelmarkURLMap /a/ /app/a/ he"},
                 "<p style=\"color:red;background:url(/a/b.png)\">p</p>",
                 {"<p style> rewritten by the rule at test.conf:4: "
                  "\"url(/a/b.png)\" -> \"url(/app/a/b.png)\""}},
        // Cut at a readable length: what follows a long link's change, and what stands
        // around a replacement in a long script, with "..." outside the quotes.
        NoteCase{"long link",
                 {origin}, "<a href=\"http://back.example/" + tail + "\">a</a>",
                 {"<a href> rewritten by the rule at test.conf:3: \"http://back.example/" +
                      tail.substr(0, 60) + "\"... -> \"/app/" + tail.substr(0, 60) + "\"..."}},
        NoteCase{"long script",
                 {"VelmarkExtended On", "VelmarkURLMap /a/ /b/ he"},
                 "<script>" + tail + "/a/" + tail + "</script>",
                 {"<script> text rewritten by the rule at test.conf:4: ..." "\"" +
                      tail.substr(0, 40) + "/a/" + tail.substr(0, 40) + "\"... -> ...\"" +
                      tail.substr(0, 40) + "/b/" + tail.substr(0, 40) + "\"..."}}),
    [](const ::testing::TestParamInfo<NoteCase> &info) { return vtest::test_name(info.param.name); });

TEST(Notes, NoLineWithoutVerbose)
{
    for (const char *engine : engines)
        EXPECT_EQ(noted(engine, {origin}, "<a href=\"http://back.example/a\">a</a>", false),
                  std::vector<std::string>{})
            << engine;
}

// A rule that maps a link to itself (the "//" guard before a "/" rule) takes the link and
// leaves it as it is: no line says it was rewritten, and its neighbour is rewritten as ever.
TEST(Notes, AGuardThatKeepsTheLinkIsNoRewrite)
{
    for (const char *engine : engines)
        EXPECT_EQ(noted(engine, {"VelmarkURLMap // // ec", "VelmarkURLMap / /app/ ec"},
                        "<a href=\"//cdn.example/x.js\">a</a><a href=\"/y\">b</a>"),
                  std::vector<std::string>{vtest::on_page(
                      "<a href> rewritten by the rule at test.conf:4: \"/y\" -> \"/app/y\"")})
            << engine;
}

// A header's URL names the header; the line says where the rule stands.
TEST(Notes, LinkHeader)
{
    dir_conf *conf = vtest::configure(vtest::global_pool(), {"VelmarkLogVerbose On", origin});
    ASSERT_NE(conf, nullptr);
    vtest::Request req(conf, "text/html");
    apr_table_set(req.r->headers_out, "Link", "<http://back.example/s.css>; rel=preload");
    req.send({vtest::data("<p>x</p>"), vtest::eos()});
    EXPECT_EQ(rewrite_lines(req),
              std::vector<std::string>{vtest::on_page(
                  "Link header rewritten by the rule at test.conf:2: "
                  "\"http://back.example/s.css\" -> \"/app/s.css\"")});
}

// Bodies that are not HTML: a style sheet's URLs as links, a script response's text.
TEST(Notes, StyleSheetsAndScriptResponses)
{
    const struct {
        const char *type;
        std::vector<std::string> rules;
        std::string body, line;
    } cases[] = {
        {"text/css", {"VelmarkLogVerbose On", "VelmarkStylesheets On", origin},
         "p{background:url(http://back.example/bg.png)}",
         "style sheet url() rewritten by the rule at test.conf:3: "
         "\"http://back.example/bg.png\" -> \"/app/bg.png\""},
        {"application/javascript",
         {"VelmarkLogVerbose On", "VelmarkScriptTypes application/javascript",
          "VelmarkURLMap /api/ /app/api/ he"},
         "fetch('/api/x');",
         "response body rewritten by the rule at test.conf:3: "
         "\"fetch('/api/x');\" -> \"fetch('/app/api/x');\""},
    };
    for (const auto &c : cases) {
        std::string error;
        dir_conf *conf = vtest::configure(vtest::global_pool(), c.rules, &error);
        ASSERT_NE(conf, nullptr) << error;
        vtest::Request req(conf, c.type);
        req.send({vtest::data(c.body), vtest::eos()});
        EXPECT_EQ(rewrite_lines(req), std::vector<std::string>{vtest::on_page(c.line)}) << c.type;
    }
}

// For velmark-try (Define VELMARK_EXPLAIN): the whole value, however long, and a quote or
// backslash in it escaped, so that the tool can tell where each value ends.
TEST(Notes, WholeValuesForTheTester)
{
    vtest::set_config_define("VELMARK_EXPLAIN", true);
    const std::string odd = tail + "\"q\\";
    std::vector<std::string> got[2];
    for (int i = 0; i < 2; i++)
        got[i] = noted(engines[i], {origin},
                       "<a title=x href='http://back.example/" + odd + "'>a</a>");
    vtest::set_config_define("VELMARK_EXPLAIN", false);
    const std::string shown = tail + "\\\"q\\\\";
    for (const auto &lines : got)
        EXPECT_EQ(lines, std::vector<std::string>{vtest::on_page(
                             "<a href> rewritten by the rule at test.conf:3: "
                             "\"http://back.example/" + shown + "\" -> \"/app/" + shown + "\"")});
}

}  // namespace
