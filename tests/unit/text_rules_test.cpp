// The event and script rules find their keys in one pass over a text; the result must be the
// one of applying the rules one by one, each to what the one before it left: a table of
// cases where a rule's key only appears, moves or goes away through an earlier rule, then
// generated rule sets and texts against each rule configured alone, applied in turn.
#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "rule_text.h"
#include "test_host.h"

namespace {

const char script_type[] = "application/javascript";

dir_conf *conf_of(std::vector<std::string> lines)
{
    lines.insert(lines.begin(), std::string("VelmarkScriptTypes ") + script_type);
    std::string error;
    dir_conf *conf = vtest::configure(vtest::global_pool(), lines, &error);
    EXPECT_NE(conf, nullptr) << error;
    return conf;
}

std::string script_through(const dir_conf *conf, const std::string &body)
{
    return vtest::filter_whole(conf, body, script_type);
}

struct TextCase {
    const char *what;
    std::vector<std::string> rules;
    std::string text, want;
};

TEST(TextRulesAtOnce, EachRuleSeesWhatTheOnesBeforeItLeft)
{
    const std::vector<TextCase> cases = {
        {"a key that an earlier rule put in", {"VelmarkURLMap old.example new.example/api", "VelmarkURLMap api API"},
         "x old.example y", "x new.example/API y"},
        {"a key that an earlier rule took away", {"VelmarkURLMap /api/ /", "VelmarkURLMap /api/v Z"},
         "/api/v /api/v", "/v /v"},
        {"a key made where a replacement meets the text after it", {"VelmarkURLMap ab \"\"", "VelmarkURLMap ab Q"},
         "xaabby", "xQy"},
        {"a start made by an earlier rule", {"VelmarkURLMap lead \"\"", "VelmarkURLMap x Y ^"},
         "leadx x", "Y x"},
        {"a key that moved", {"VelmarkURLMap a aaaa", "VelmarkURLMap b/c D"}, "ab/c", "aaaaD"},
        {"a key at the end of the rule's text", {"VelmarkURLMap \"a b/c\" E"}, "zz a b/c a b/", "zz E a b/"},
        {"a caseless regular expression's key in another case", {"VelmarkURLMap \"api/V([0-9])\" \"v$1\" Ri"},
         "API/v2 api/V3 ap/V4", "v2 v3 ap/V4"},
        {"rules without a key between rules with one",
         {"VelmarkURLMap \"[0-9]+\" N R", "VelmarkURLMap N/ M/", "VelmarkURLMap \"(a|M)/\" \"[$1]\" R"},
         "12/ a/ 3", "[M] [a] N"},
        {"a literal rule only at the end, once its key has moved", {"VelmarkURLMap q qq", "VelmarkURLMap z/ END $"},
         "qz/ z/", "qqz/ END"},
    };
    for (const TextCase &c : cases)
        EXPECT_EQ(script_through(conf_of(c.rules), c.text), c.want) << c.what;
}

// A rule's replacements far apart, more of them than the places after them are kept for one
// by one: a key that only one of them makes, early on, still counts for the rules after it.
TEST(TextRulesAtOnce, KeysMadeByManyReplacements)
{
    std::string text, want;
    for (int i = 0; i < 40000; i++) {
        text += i == 9001 ? "ab---" : "xb---";
        want += i == 9001 ? "X--" : "x---";
    }
    EXPECT_EQ(script_through(conf_of({"VelmarkURLMap b \"\"", "VelmarkURLMap a- X"}), text), want);
}

// Few distinct pieces, so that rules share keys and texts hold them in several cases; and
// pieces that give every rule a key of two bytes or more, as rules written for URLs have.
const std::vector<std::string> all_pieces = {"http://", "HTTP://", "api/", "Api/", "x.", "//", "a",
                                             "b", "/", "-", "ab", "'", " ", "=", "url(", "x ", " /"};
const std::vector<std::string> long_pieces = {"http://", "HTTP://", "api/", "Api/", "x.", "//",
                                              "ab", "url(", ":80", "-1", "a/b"};

using vtest::regex_escape;

std::string in_quotes(const std::string &s)
{
    return "\"" + s + "\"";
}

// A generated rule: its line, and for a literal rule what it replaces by what.
struct Rule {
    std::string line;
    bool regex;
    std::string from, to, flags;
};

std::vector<std::string> lines_of(const std::vector<Rule> &rules)
{
    std::vector<std::string> lines;
    for (const Rule &r : rules)
        lines.push_back(r.line);
    return lines;
}

// n rules. A replacement is a tag that names the rule ("~12~"), sometimes with pieces that
// later rules may match; letter 'L' matters to event handlers only.
std::vector<Rule> generate_rules(std::mt19937 &rng, int n, int tag_base,
                                 const std::vector<std::string> &pieces = all_pieces)
{
    const auto piece_string = [&](std::mt19937 &r, int least, int most) {
        return vtest::piece_string(r, pieces, least, most);
    };
    static const char *literal_flags[] = {"", "", "i", "^", "$", "^$", "h", "hL"};
    static const char *regex_flags[] = {"R", "R", "Ri", "Rh", "Rs", "RL"};
    std::vector<Rule> rules;
    for (int i = 0; i < n; i++) {
        std::string to = "~" + std::to_string(tag_base + i) + "~";
        if (rng() % 4 == 0)
            to += piece_string(rng, 1, 1);
        if (rng() % 3 == 0) {
            std::string pattern;
            const std::string key = regex_escape(piece_string(rng, 1, 2));
            switch (rng() % 7) {
            case 0: pattern = key + "[0-9]+"; break;
            case 1: pattern = "^" + key; break;
            case 2: pattern = key + "$"; break;
            case 3: pattern = "(?i)" + key; break;            // no key: tried everywhere
            case 4: pattern = key + "|" + regex_escape(piece_string(rng, 1, 1)); break;
            case 5: pattern = "(" + key + ")+b?" + key; break;
            default: pattern = key + "(a|b)?"; to += "$1"; break;
            }
            rules.push_back({"VelmarkURLMap " + in_quotes(pattern) + " " + in_quotes(to) + " " +
                                 regex_flags[rng() % 6],
                             true, pattern, to, ""});
        }
        else {
            const std::string from = piece_string(rng, 1, 3), flags = literal_flags[rng() % 8];
            rules.push_back({"VelmarkURLMap " + in_quotes(from) + " " + in_quotes(to) + " " + flags,
                             false, from, to, flags});
        }
    }
    return rules;
}

// A literal rule over script text, as it is meant: every occurrence left to right, the
// replacement never searched again; '^' only an occurrence at the start of the text as
// rewritten so far, '$' only one that ends the text.
std::string literal_alone(const Rule &rule, const std::string &text)
{
    const bool at_start = rule.flags.find('^') != std::string::npos;
    const bool at_end = rule.flags.find('$') != std::string::npos;
    const size_t n = rule.from.size();
    size_t hit = text.find(rule.from), in = 0;
    if (hit == std::string::npos || (at_start && hit != 0))
        return text;
    std::string out;
    for (;;) {
        out += text.substr(in, hit - in);
        out += at_end && hit + n < text.size() ? rule.from : rule.to;
        in = hit + n;
        hit = text.find(rule.from, in);
        if (hit == std::string::npos || (at_start && (!out.empty() || hit != in)))
            break;
    }
    return out + text.substr(in);
}

std::string generate_text(std::mt19937 &rng, const std::vector<std::string> &pieces = all_pieces)
{
    std::string text;
    for (int n = 1 + static_cast<int>(rng() % 40); n > 0; n--) {
        text += pieces[rng() % pieces.size()];
        if (rng() % 3 == 0)
            text += std::to_string(rng() % 100);
    }
    return text;
}

// What applying the rules one by one gives: each rule alone over what the one before it
// left, a regular expression configured alone, a literal rule as literal_alone says.
std::string one_by_one(const std::vector<Rule> &rules, const std::vector<dir_conf *> &alone,
                       std::string text)
{
    for (size_t i = 0; i < rules.size(); i++)
        text = rules[i].regex ? script_through(alone[i], text) : literal_alone(rules[i], text);
    return text;
}

class TextRulesAtOnce : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(TextRulesAtOnce, SameAsEachRuleInTurn)
{
    const int n = std::get<0>(GetParam());
    const std::vector<std::string> &pieces = std::get<1>(GetParam()) ? long_pieces : all_pieces;
    for (unsigned seed = 1; seed <= 3; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed * 104729 + n);
        const std::vector<Rule> rules = generate_rules(rng, n, 0, pieces);
        std::vector<dir_conf *> alone;
        for (const Rule &rule : rules)
            alone.push_back(rule.regex ? conf_of({rule.line}) : nullptr);
        const dir_conf *all = conf_of(lines_of(rules));
        int changed = 0;
        for (int t = 0; t < 30; t++) {
            const std::string text = generate_text(rng, pieces);
            const std::string want = one_by_one(rules, alone, text);
            changed += want != text;
            EXPECT_EQ(script_through(all, text), want) << "text " << text;
        }
        EXPECT_GT(changed, 5);   // the texts do meet the rules
    }
}

INSTANTIATE_TEST_SUITE_P(RuleCounts, TextRulesAtOnce,
                         ::testing::Combine(::testing::Values(3, 12, 60, 250), ::testing::Bool()));

// Nested sections: the enclosed section's rules first, then the enclosing one's, each
// section's keys in an automaton of its own.
TEST(TextRulesAtOnce, MergedSectionsInTheirOrder)
{
    std::mt19937 rng(7);
    const std::vector<std::string> outer = lines_of(generate_rules(rng, 40, 0)),
                                   inner = lines_of(generate_rules(rng, 25, 100));
    std::vector<std::string> both = inner;
    both.insert(both.end(), outer.begin(), outer.end());
    apr_pool_t *p = vtest::global_pool();
    const dir_conf *merged = vtest::merge(p, conf_of(outer), conf_of(inner));
    const dir_conf *written = conf_of(both);
    for (int t = 0; t < 40; t++) {
        const std::string text = generate_text(rng);
        EXPECT_EQ(script_through(merged, text), script_through(written, text)) << "text " << text;
    }
}

// Event handlers take the same way, with a rule marked 'L' ending the rules once it changed
// the value; inline script text too. Each against the rules one by one through the page.
TEST(TextRulesAtOnce, EventHandlersAndInlineScriptAsEachRuleInTurn)
{
    std::mt19937 rng(11);
    const std::vector<std::string> lines = lines_of(generate_rules(rng, 40, 0));
    const auto page_conf = [](std::vector<std::string> l) {
        l.insert(l.begin(), {"VelmarkEngine html5", "VelmarkExtended On"});
        std::string error;
        dir_conf *conf = vtest::configure(vtest::global_pool(), l, &error);
        EXPECT_NE(conf, nullptr) << error;
        return conf;
    };
    const auto page_of = [](const std::string &handler, const std::string &script) {
        return "<p onclick=\"" + handler + "\">t</p><script>" + script + "</script>";
    };
    const dir_conf *all = page_conf(lines);
    int changed = 0;
    for (int t = 0; t < 30; t++) {
        const std::string handler = generate_text(rng), script = generate_text(rng);
        std::string h = handler, s = script;
        bool handler_done = false;
        for (const std::string &line : lines) {
            const std::string page = vtest::filter_whole(page_conf({line}), page_of(h, s), "text/html");
            const size_t open = page.find("onclick=\"") + 9, close = page.find("\">t</p>");
            const size_t script_at = page.find("<script>") + 8;
            ASSERT_NE(close, std::string::npos) << page;
            const std::string h2 = page.substr(open, close - open);
            if (!handler_done && h2 != h) {
                h = h2;
                handler_done = line.back() == 'L';
            }
            s = page.substr(script_at, page.rfind("</script>") - script_at);
        }
        changed += h != handler;
        EXPECT_EQ(vtest::filter_whole(all, page_of(handler, script), "text/html"), page_of(h, s))
            << "handler " << handler << " script " << script;
    }
    EXPECT_GT(changed, 10);
}

}  // namespace
