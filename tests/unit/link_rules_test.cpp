// The link rules of a section are matched all at once; the result must be the one of trying
// them one by one in their order. Generated rule sets (literal and regular-expression rules,
// mixed flags and letter case) and generated links through the filter, against the first
// rule that rewrites the link when each rule is configured alone.
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "rule_text.h"
#include "test_host.h"

namespace {

// Few distinct pieces, so that rules share beginnings and links meet several of them.
const std::vector<std::string> pieces = {"http://", "HTTP://", "https://", "a", "A", "b",
                                         "/", "x.", "X.", "-", "1", "app/", "//"};

std::string piece_string(std::mt19937 &rng, int most)
{
    return vtest::piece_string(rng, pieces, 0, most);
}

using vtest::regex_escape;

std::string random_case(std::mt19937 &rng, std::string s)
{
    for (char &c : s)
        if (rng() % 3 == 0)
            c = static_cast<char>(isupper(static_cast<unsigned char>(c)) ? tolower(c) : toupper(c));
    return s;
}

struct RuleSet {
    std::vector<std::string> lines;
    std::vector<std::string> texts;   // literal texts, for links made from them
};

// n rules; every replacement names its rule ("[T12]" or "[T12:match]"), which no link holds.
RuleSet generate_rules(std::mt19937 &rng, int n, int tag_base)
{
    static const char *literal_flags[] = {"", "", "i", "^", "$", "^$", "e", "c", "h", "ec"};
    static const char *regex_flags[] = {"R", "R", "Ri", "Rh", "Rec", "Rs"};
    RuleSet set;
    for (int i = 0; i < n; i++) {
        const std::string tag = "[T" + std::to_string(tag_base + i);
        if (rng() % 4 == 0) {
            std::string pattern;
            switch (rng() % 8) {
            case 0: pattern = "^" + regex_escape(piece_string(rng, 2)) + "(a|b)"; break;
            // anchored texts, some with a last character that may be missing or repeat
            case 5: pattern = "^" + regex_escape(piece_string(rng, 3)) + "[ab]"; break;
            case 6: pattern = "^" + regex_escape(piece_string(rng, 2)) + "a?1"; break;
            case 7: pattern = "^" + regex_escape(piece_string(rng, 2)) + "/+x"; break;
            case 1: pattern = regex_escape(piece_string(rng, 1)) + "[0-9]+"; break;
            case 2: pattern = "(?i)" + regex_escape(piece_string(rng, 2)) + "x\\."; break;
            case 3: pattern = regex_escape(piece_string(rng, 2)) + "$"; break;
            default: pattern = "^[a-z]+://(" + regex_escape(piece_string(rng, 1)) + ")?"; break;
            }
            set.lines.push_back("VelmarkURLMap \"" + pattern + "\" \"" + tag + ":$0]\" " +
                                regex_flags[rng() % 6]);
        }
        else {
            // Mostly new texts; some repeat an earlier one in another case, which the earlier
            // rule must keep; rarely the empty text, which every link begins with.
            std::string text = !set.texts.empty() && rng() % 6 == 0
                                   ? random_case(rng, set.texts[rng() % set.texts.size()])
                                   : piece_string(rng, 4);
            if (text.empty() && rng() % 8)
                text = pieces[rng() % pieces.size()];
            set.texts.push_back(text);
            set.lines.push_back("VelmarkURLMap \"" + text + "\" \"" + tag + "]\" " +
                                literal_flags[rng() % 10]);
        }
    }
    return set;
}

std::vector<std::string> generate_links(std::mt19937 &rng, const RuleSet &set, int n)
{
    std::vector<std::string> links;
    for (int i = 0; i < n; i++) {
        std::string link;
        if (i % 2 && !set.texts.empty()) {
            // a rule's text, perhaps cut short, in another case, with more behind it
            const std::string &text = set.texts[rng() % set.texts.size()];
            link = random_case(rng, text.substr(0, text.size() - rng() % 2 * (text.size() / 2)));
        }
        link += piece_string(rng, 5);
        links.push_back(link);
    }
    return links;
}

std::string page_of(const std::vector<std::string> &links)
{
    std::string page = "<html><body>\n";
    for (const std::string &link : links)
        page += "<a href=\"" + link + "\">t</a>\n";
    return page + "</body></html>";
}

// The href values of the filtered page, in order.
std::vector<std::string> links_of(const std::string &page)
{
    std::vector<std::string> links;
    for (size_t at = 0; (at = page.find("href=\"", at)) != std::string::npos;) {
        at += 6;
        const size_t end = page.find('"', at);
        links.push_back(page.substr(at, end - at));
        at = end;
    }
    return links;
}

dir_conf *conf_of(std::vector<std::string> lines)
{
    lines.insert(lines.begin(), "VelmarkEngine html5");
    std::string error;
    dir_conf *conf = vtest::configure(vtest::global_pool(), lines, &error);
    EXPECT_NE(conf, nullptr) << error;
    return conf;
}

std::vector<std::string> filtered(const dir_conf *conf, const std::vector<std::string> &links)
{
    return links_of(vtest::filter_whole(conf, page_of(links)));
}

// What trying the rules one by one gives: each link as the first rule that changes it alone
// leaves it.
std::vector<std::string> one_by_one(const std::vector<std::string> &lines,
                                    const std::vector<std::string> &links)
{
    std::vector<std::string> expected = links;
    std::vector<bool> done(links.size());
    for (const std::string &line : lines) {
        const std::vector<std::string> alone = filtered(conf_of({line}), links);
        EXPECT_EQ(alone.size(), links.size()) << line;
        for (size_t i = 0; i < links.size() && i < alone.size(); i++)
            if (!done[i] && alone[i] != links[i]) {
                expected[i] = alone[i];
                done[i] = true;
            }
    }
    return expected;
}

void expect_same(const std::vector<std::string> &got, const std::vector<std::string> &expected,
                 const std::vector<std::string> &links)
{
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], expected[i]) << "link " << links[i];
}

class LinkRulesAtOnce : public ::testing::TestWithParam<int> {};

TEST_P(LinkRulesAtOnce, FirstRuleInOrderAsOneByOne)
{
    const int n = GetParam();
    for (unsigned seed = 1; seed <= 3; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed * 7919 + n);
        const RuleSet set = generate_rules(rng, n, 0);
        const std::vector<std::string> links = generate_links(rng, set, 200);
        const std::vector<std::string> expected = one_by_one(set.lines, links);
        size_t changed = 0;
        for (size_t i = 0; i < links.size(); i++)
            changed += expected[i] != links[i];
        EXPECT_GT(changed, links.size() / 4);   // the links do meet the rules
        expect_same(filtered(conf_of(set.lines), links), expected, links);
    }
}

// Below, at and past the rules a link's first byte can index, up to a gateway's thousand.
INSTANTIATE_TEST_SUITE_P(RuleCounts, LinkRulesAtOnce, ::testing::Values(12, 64, 65, 300, 1000));

// Nested sections: the enclosed section's rules first, then the enclosing ones', as if they
// were written in one section in that order.
TEST(LinkRulesAtOnce, MergedSectionsInTheirOrder)
{
    std::mt19937 rng(42);
    const RuleSet outer = generate_rules(rng, 90, 0);
    const RuleSet middle = generate_rules(rng, 5, 1000);
    const RuleSet inner = generate_rules(rng, 120, 2000);
    RuleSet all;
    for (const RuleSet *s : {&inner, &middle, &outer}) {
        all.lines.insert(all.lines.end(), s->lines.begin(), s->lines.end());
        all.texts.insert(all.texts.end(), s->texts.begin(), s->texts.end());
    }
    const std::vector<std::string> links = generate_links(rng, all, 300);
    apr_pool_t *p = vtest::global_pool();
    const dir_conf *merged =
        vtest::merge(p, vtest::merge(p, conf_of(outer.lines), conf_of(middle.lines)),
                     conf_of(inner.lines));
    expect_same(filtered(merged, links), filtered(conf_of(all.lines), links), links);
    // A section with no rules of its own inherits the sets as they are.
    const dir_conf *bare = vtest::merge(p, merged, conf_of({"VelmarkLogVerbose On"}));
    expect_same(filtered(bare, links), filtered(conf_of(all.lines), links), links);
}

// Past the indexed count, the log line of a rewritten link still names the rule that applied.
TEST(LinkRulesAtOnce, LogNamesTheRuleApplied)
{
    std::vector<std::string> lines = {"VelmarkLogVerbose On"};
    for (int i = 0; i < 200; i++)
        lines.push_back("VelmarkURLMap http://h" + std::to_string(i) + ".example/ /app" +
                        std::to_string(i) + "/");
    lines.push_back("VelmarkURLMap \"^http://h(7)\\.\" \"/rx$1/\" R");
    lines.push_back("VelmarkURLMap \"^http://h(3)\\.\" \"/rx$1/\" R");
    lines.insert(lines.begin() + 10, "VelmarkURLMap \"^http://h(1)\" \"/rx$1/\" R");
    const dir_conf *conf = conf_of(lines);
    vtest::Request req(conf, "text/html");
    req.send({vtest::data(page_of({"http://H150.example/x", "http://h15.example/", "http://h3.example/",
                                   "http://h12.example/"})),
              vtest::eos()});
    EXPECT_EQ(links_of(req.output),
              (std::vector<std::string>{"/app150/x", "/rx1/5.example/", "/app3/", "/rx1/2.example/"}));
    const std::vector<std::string> info = req.messages(APLOG_INFO);
    const auto logged = [&](const std::string &text) {
        for (const std::string &line : info)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    };
    // lines as written: 1 the engine, 2 VelmarkLogVerbose, 3-11 h0-h8, 12 the first regex, ...
    EXPECT_TRUE(logged("rewritten by the rule at test.conf:154: \"http://H150.example/x\" -> \"/app150/x\""));
    EXPECT_TRUE(logged("rewritten by the rule at test.conf:12: \"http://h15.example/\" -> \"/rx1/5.example/\""));
    EXPECT_TRUE(logged("rewritten by the rule at test.conf:6: \"http://h3.example/\" -> \"/app3/\""));
}

}  // namespace
