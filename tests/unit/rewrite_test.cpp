// Rewriting cases that a real server cannot easily arrange: replacements past the host's
// expansion limit, groups that did not take part, and rules that match the empty string,
// in each of the three places rules apply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_host.h"

namespace {

enum Place { LINK, EVENT, SCRIPT };

std::string wrap(Place place, const std::string &value)
{
    switch (place) {
    case LINK: return "<html><body><a href=\"" + value + "\">t</a></body></html>";
    case EVENT: return "<html><body><p onclick=\"" + value + "\">t</p></body></html>";
    case SCRIPT: return "<html><head><script>" + value + "</script></head></html>";
    }
    return {};
}

struct RewriteCase {
    const char *name;
    Place place;
    std::vector<std::string> rules;
    std::string value, expected;
    size_t errors;       // APLOG_ERR lines
    const char *naming;  // text each error line holds
};

void PrintTo(const RewriteCase &c, std::ostream *os) { *os << c.name; }

class Rewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrite, GivesExactly)
{
    const RewriteCase &c = GetParam();
    std::vector<std::string> lines = c.rules;
    lines.push_back("VelmarkExtended On");
    std::string error;
    dir_conf *conf = vtest::configure(vtest::global_pool(), lines, &error);
    ASSERT_NE(conf, nullptr) << error;

    vtest::Request req(conf, "text/html; charset=utf-8");
    req.send({vtest::data(wrap(c.place, c.value)), vtest::eos()});
    EXPECT_TRUE(req.output == wrap(c.place, c.expected))
        << "got " << req.output.substr(0, 200) << (req.output.size() > 200 ? "..." : "");
    auto errors = req.messages(APLOG_ERR);
    EXPECT_EQ(errors.size(), c.errors);
    for (const std::string &e : errors)
        EXPECT_NE(e.find(c.naming), std::string::npos) << e;
}

const std::string xs(33000, 'x');  // $0$0 of this is past the 64 KiB the host expands

const std::vector<std::string> doubling = {"VelmarkURLMap x+ $0$0 R", "VelmarkURLMap ; , R"};
const std::vector<std::string> group = {"VelmarkURLMap \"b(x)?(c)\" [$1$2] R"};
const std::vector<std::string> empty_literal = {"VelmarkURLMap \"\" -"};
const std::vector<std::string> empty_regex = {"VelmarkURLMap x* - R"};

INSTANTIATE_TEST_SUITE_P(
    Table, Rewrite,
    ::testing::Values(
        // Past the expansion limit: the match stays, one error names the rule, the page goes on.
        RewriteCase{"too_long_link", LINK, doubling, xs + ";y", xs + ";y", 1, "Rule for \"x+\""},
        RewriteCase{"too_long_event", EVENT, doubling, xs + ";" + xs + ";x", xs + "," + xs + ",xx", 1,
                    "Rule for \"x+\""},
        RewriteCase{"too_long_script", SCRIPT, doubling, xs + ";" + xs, xs + "," + xs, 1,
                    "Rule for \"x+\""},
        // A group that did not take part expands to nothing.
        RewriteCase{"unmatched_group_link", LINK, group, "abc", "a[c]", 0, ""},
        RewriteCase{"unmatched_group_event", EVENT, group, "abc;bxc", "a[c];[xc]", 0, ""},
        RewriteCase{"unmatched_group_script", SCRIPT, group, "abc;bxc", "a[c];[xc]", 0, ""},
        // Empty matches end, each position visited once, a whole character at a time.
        RewriteCase{"empty_literal_link", LINK, empty_literal, "ab", "-ab", 0, ""},
        RewriteCase{"empty_literal_event", EVENT, empty_literal, "axb", "-a-x-b-", 0, ""},
        RewriteCase{"empty_literal_script", SCRIPT, empty_literal, "a\xc3\xa9" "b", "-a-\xc3\xa9-b-", 0, ""},
        RewriteCase{"empty_literal_empty_event", EVENT, empty_literal, "", "-", 0, ""},
        RewriteCase{"empty_regex_link", LINK, empty_regex, "axb", "-axb", 0, ""},
        RewriteCase{"empty_regex_event", EVENT, empty_regex, "axb\xe2\x82\xac", "-a--b-\xe2\x82\xac-", 0, ""},
        RewriteCase{"empty_regex_script", SCRIPT, empty_regex, "xxaxx", "--a--", 0, ""}),
    [](const ::testing::TestParamInfo<RewriteCase> &info) { return std::string(info.param.name); });

}  // namespace
