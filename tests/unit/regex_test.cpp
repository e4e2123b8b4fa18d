// Regular-expression rules: compiled as the host compiles them, matched with bounded work.
// A rule whose search is given up leaves the text as it was and says so once per response.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "test_host.h"

#include "rewrite/rewrite.h"

namespace {

using vtest::Request;

dir_conf *conf_of(const std::vector<std::string> &lines)
{
    return vtest::configure(vtest::global_pool(), lines);
}

std::string through(const std::string &body, Request &req)
{
    req.send({vtest::data(body), vtest::eos()});
    return req.output;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::vector<std::string> stopped_warnings(const Request &req)
{
    std::vector<std::string> out;
    for (const std::string &m : req.messages(APLOG_WARNING))
        if (m.find("left a text unchanged") != std::string::npos)
            out.push_back(m);
    return out;
}

/* Fifty links that "^(a+)+$" can split in 2^28 ways each before it fails: without limits
 * seconds of work. Each stays as it was, the rule after it still applies, a link the
 * pattern matches is rewritten, and one warning names the rule. */
TEST(RegexBound, NestedRepeatsOnLinksStopAndLeaveThemUnchanged)
{
    const dir_conf *conf = conf_of({"VelmarkURLMap \"^(a+)+$\" /x/ R", "VelmarkURLMap /b/ /c/"});
    const std::string evil(28, 'a');
    std::string page = "<html><body>";
    for (int i = 0; i < 50; i++)
        page += "<a href=\"" + evil + "b\">l</a>";
    page += "<a href=\"aaaa\">m</a><img src=\"/b/i.png\"></body></html>";
    Request req(conf, "text/html");
    const std::string out = through(page, req);
    EXPECT_EQ(count(out, "href=\"" + evil + "b\""), 50u);
    EXPECT_NE(out.find("href=\"/x/\""), std::string::npos);
    EXPECT_NE(out.find("src=\"/c/i.png\""), std::string::npos);
    std::vector<std::string> warnings = stopped_warnings(req);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Rule for \"^(a+)+$\" left a text unchanged: it backtracked "
                                "past the match limit",
                                0),
              0u)
        << warnings[0];

    /* The next response warns again. */
    Request again(conf, "text/html");
    through("<a href=\"" + evil + "b\">l</a>", again);
    EXPECT_EQ(stopped_warnings(again).size(), 1u);
}

/* PCRE2 counts its match limit afresh at each start position, so an unanchored pattern can
 * stay under it at every one while the whole search takes seconds: runs of 15 letters cost
 * 2^15 steps each. The time budget stops it; the replacement the search had already made
 * at the start of the text is undone with the rest. */
TEST(RegexBound, BudgetOverAllStartPositionsLeavesTheWholeTextUnchanged)
{
    const dir_conf *conf =
        conf_of({"VelmarkURLMap \"(a+)+b\" Z R", "VelmarkExtended On"});
    std::string script = "ab ";
    for (int i = 0; i < 200; i++)
        script += std::string(15, 'a') + "x";
    script += "b";
    const std::string page = "<html><body><script>" + script + "</script>"
                             "<p onclick=\"" + script + "\">p</p></body></html>";
    Request req(conf, "text/html");
    const std::string out = through(page, req);
    EXPECT_NE(out.find("<script>" + script + "</script>"), std::string::npos);
    EXPECT_NE(out.find("onclick=\"" + script + "\""), std::string::npos);
    std::vector<std::string> warnings = stopped_warnings(req);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("its search outran its time budget"),
              std::string::npos)
        << warnings[0];

    /* The same rule over a text it can search in time replaces every match. */
    Request fine(conf, "text/html");
    const std::string short_out =
        through("<script>ab aab " + std::string(8, 'a') + "x b</script>", fine);
    EXPECT_NE(short_out.find("<script>Z Z " + std::string(8, 'a') + "x b</script>"),
              std::string::npos)
        << short_out;
    EXPECT_TRUE(stopped_warnings(fine).empty());
}

/* What the rule's pattern means is what the host's ap_regcomp makes of it, whatever is put
 * around it to watch its time. */
TEST(RegexBound, PatternsMeanWhatTheyMeanToTheHost)
{
    struct Case {
        const char *pattern;
        const char *letters;
        const char *subject;
        int so, eo;        /* group 0, or -1 for no match */
        int g2so;          /* group 2's start (-1: did not take part) */
    } cases[] = {
        {"a|zz", "R", "xzz", 1, 3, -1},             /* every alternative is watched */
        {"^b|c$", "R", "abc", 2, 3, -1},
        {"a.b", "R", "a\nb", 0, 3, -1},             /* the host's default: dot matches all */
        {"a$", "R", "a\n", -1, -1, -1},             /* and $ only at the very end */
        {"^b", "Rs", "a\nb", 2, 3, -1},             /* s: anchors at line ends */
        {"B", "Ri", "abc", 1, 2, -1},
        {"(x)(y)?(z)", "R", "-xz", 1, 3, -1},
        {"(x)(y)(z)", "R", "-xyz", 1, 4, 2},
        {"(?<n>a)|(?<n>b)", "R", "b", 0, 1, 0},      /* the host allows repeated names */
        {"(*UTF)\xc3\xa9+", "R", "x\xc3\xa9\xc3\xa9", 1, 5, -1},
        {"(*LIMIT_MATCH=1000)c", "R", "abc", 2, 3, -1},
        {"(?x) b  # a comment to the end", "R", "abc", 1, 2, -1},
        {"\\Qa.b", "R", "axb a.b", 4, 7, -1},
    };
    for (const Case &c : cases) {
        dir_conf *conf = conf_of(
            {std::string("VelmarkURLMap \"") + c.pattern + "\" /x/ " + c.letters});
        ASSERT_TRUE(conf && conf->rules) << c.pattern;
        Request req(conf, "text/html");
        filter_ctx ctx = {};
        ctx.f = req.filter;
        ctx.conf = conf;
        ap_regmatch_t pm[10];
        regex_budget budget = {};
        int rc = rule_regex_exec(&ctx, conf->rules, &budget, c.subject, strlen(c.subject), 10, pm);
        if (c.so < 0) {
            EXPECT_EQ(rc, AP_REG_NOMATCH) << c.pattern;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.pattern;
        EXPECT_EQ(pm[0].rm_so, c.so) << c.pattern;
        EXPECT_EQ(pm[0].rm_eo, c.eo) << c.pattern;
        EXPECT_EQ(pm[2].rm_so, c.g2so) << c.pattern;
        EXPECT_EQ(pm[9].rm_so, -1) << c.pattern;
    }
}

TEST(RegexBound, TheServersDefaultOptionsApply)
{
    const int saved = ap_regcomp_get_default_cflags();
    ap_regcomp_set_default_cflags(0);
    dir_conf *conf = conf_of({"VelmarkURLMap a.b /x/ R"});
    ap_regcomp_set_default_cflags(saved);
    ASSERT_TRUE(conf && conf->rules);
    Request req(conf, "text/html");
    filter_ctx ctx = {};
    ctx.f = req.filter;
    ctx.conf = conf;
    ap_regmatch_t pm[10];
    regex_budget budget = {};
    EXPECT_EQ(rule_regex_exec(&ctx, conf->rules, &budget, "a\nb", 3, 10, pm), AP_REG_NOMATCH);
}

TEST(RegexBound, APatternThatDoesNotCompileIsRefusedWithTheReason)
{
    ap_regex_t *regex = nullptr;
    const char *why = rule_regex_compile(vtest::global_pool(), "a(", 0, &regex);
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("missing closing parenthesis"), std::string::npos) << why;
    EXPECT_EQ(regex, nullptr);
}

}  // namespace
