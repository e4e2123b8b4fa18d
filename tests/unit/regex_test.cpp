// Regular-expression rules: compiled as the host compiles them, matched with bounded work.
// A rule whose search is given up leaves the text as it was and says so once per response.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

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

int jit_available()
{
    uint32_t jit = 0;
    return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit;
}

const pcre2_code *code_of(const url_rule *rule)
{
    return static_cast<const pcre2_code *>(rule->from.regex->re_pcre);
}

/* One application of the configuration's first rule, as the engines make it. */
int exec_first_rule(const dir_conf *conf, Request &req, const std::string &subject,
                    ap_regmatch_t (&pm)[10])
{
    filter_ctx ctx = {};
    ctx.f = req.filter;
    ctx.conf = conf;
    regex_budget budget = {};
    return rule_regex_exec(&ctx, conf->rules, &budget, subject.data(), subject.size(), 10, pm);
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
    EXPECT_EQ(warnings[0].rfind(vtest::on_page("Rule for \"^(a+)+$\" left a text unchanged: it "
                                               "backtracked past the match limit"),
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

/* Each search of an application finds a match right after one costly start position (each
 * run of letters costs 2^15 steps where it begins, nowhere else). The searches are timed
 * from their first position, and once the budget is spent each is charged all it took, the
 * costly position included: the application as a whole outruns its budget and leaves the
 * text as it was. */
TEST(RegexBound, SearchesThatEachMatchAfterOneCostlyPositionStillStop)
{
    const dir_conf *conf =
        conf_of({"VelmarkURLMap \"(?<!a)(a+)+b|c\" Z R", "VelmarkExtended On"});
    std::string script;
    for (int i = 0; i < 200; i++)
        script += std::string(15, 'a') + "c";
    Request req(conf, "text/html");
    const std::string out = through("<script>" + script + "</script>", req);
    EXPECT_NE(out.find("<script>" + script + "</script>"), std::string::npos);
    std::vector<std::string> warnings = stopped_warnings(req);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("its search outran its time budget"), std::string::npos)
        << warnings[0];

    /* Without the costly runs every match is replaced. */
    Request fine(conf, "text/html");
    EXPECT_NE(through("<script>acaaca</script>", fine).find("<script>aZaaZa</script>"),
              std::string::npos);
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

/* The machine code must find what the interpreter finds, groups and all, over the kinds of
 * pattern rules use; what the rule compiled is matched again by the interpreter alone. A
 * pattern that turns the machine code off is matched by the interpreter all the same. */
TEST(RegexBound, MachineCodeAndInterpreterAgree)
{
    const std::string url = "http://127.0.0.1:57289/python/_static/css/theme.css?v=1";
    struct Case {
        const char *pattern;
        const char *letters;
        bool host_defaults;   /* false: RegexDefaultOptions none */
        bool jit_refused;
        std::vector<std::string> subjects;
    } cases[] = {
        {"^https?://127\\.0\\.0\\.1:57289/(python|postgresql)/_static/(.*)$", "R", true, false,
         {url, "https://127.0.0.1:57289/postgresql/_static/a\nb", "http://127.0.0.1:57289/perl/_static/x",
          "/python/_static/x", "", "h"}},
        {"https?://127\\.0\\.0\\.1:57289/([a-z_]+)", "hR", true, false,
         {"location.href='" + url + "'; go('https://127.0.0.1:57289/_x')", "hhhttp://127.0.0.1:57289/",
          "no link here at all, though h and t and p come often: http http:/ https://"}},
        {"^/IMG/(.*)\\.(png|gif)$", "Ri", true, false,
         {"/img/a/b.PNG", "/Img/x.gif\n", "/img/.png", "/image/x.png"}},
        {"a$", "R", true, false, {"a", "a\n", "ba", "ab"}},
        {"a$", "R", false, false, {"a\n", "a\nb"}},
        {"a.b", "R", false, false, {"a\nb", "axb"}},
        {"^b$", "Rs", true, false, {"a\nb\nc", "b", "ab"}},
        {"(x)(y)?(z)|(w)", "R", true, false, {"-xz", "-xyz", "w", "--"}},
        {"(?<n>a)|(?<n>b)", "R", true, false, {"b", "a", "c"}},
        {"(*UTF)\xc3\xa9(.)", "R", true, false,
         {"x\xc3\xa9\xc3\xa9", "x\xc3\xa9" "a", "\xc3\xa9\xff", "\xc3"}},
        {"(*NO_JIT)^/(a|b)+/", "R", true, true, {"/abba/", "/c/"}},
        {"(?x) ^ (ab)+  # a comment to the end", "R", true, false, {"abab", "ba"}},
        /* texts shorter than PCRE2's least match length are answered without a search:
         * what looks behind or resets the start must not shorten it */
        {"(?<=/)ab\\Kc?", "R", true, false, {"/abc", "/ab", "ab", "a", ""}},
        {"(*NO_START_OPT)^x", "R", true, false, {"x", ""}},
    };
    const int saved = ap_regcomp_get_default_cflags();
    pcre2_match_data *md = pcre2_match_data_create(10, nullptr);
    ASSERT_NE(md, nullptr);
    for (const Case &c : cases) {
        ap_regcomp_set_default_cflags(c.host_defaults ? saved : 0);
        dir_conf *conf = conf_of({std::string("VelmarkURLMap \"") + c.pattern + "\" /x/ " + c.letters});
        ap_regcomp_set_default_cflags(saved);
        ASSERT_TRUE(conf && conf->rules) << c.pattern;
        const pcre2_code *code = code_of(conf->rules);
        if (jit_available()) {
            size_t jit_size = 0;
            pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_size);
            EXPECT_EQ(jit_size != 0, !c.jit_refused) << c.pattern;
        }
        for (const std::string &subject : c.subjects) {
            Request req(conf, "text/html");
            ap_regmatch_t pm[10];
            const int rc = exec_first_rule(conf, req, subject, pm);
            const int ref = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                        subject.size(), 0, PCRE2_NO_JIT, md, nullptr);
            const std::string what = std::string(c.pattern) + " over \"" + subject + "\"";
            if (ref == PCRE2_ERROR_NOMATCH) {
                EXPECT_EQ(rc, AP_REG_NOMATCH) << what;
                continue;
            }
            if (ref < 0) {   /* the (*UTF) pattern over text that is not UTF-8 */
                EXPECT_EQ(rc, REGEX_STOPPED) << what;
                continue;
            }
            ASSERT_EQ(rc, 0) << what;
            const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
            for (int i = 0; i < 10; i++) {
                const int so = i < ref && ov[2 * i] != PCRE2_UNSET ? static_cast<int>(ov[2 * i]) : -1;
                const int eo = i < ref && ov[2 * i] != PCRE2_UNSET ? static_cast<int>(ov[2 * i + 1]) : -1;
                EXPECT_EQ(pm[i].rm_so, so) << what << ", group " << i;
                EXPECT_EQ(pm[i].rm_eo, eo) << what << ", group " << i;
            }
        }
    }
    pcre2_match_data_free(md);
}

/* The machine code keeps its backtracking on a stack of 1 MiB per request. Balanced
 * parentheses matched by recursion ten thousand deep outgrow it, and the interpreter, under
 * its depth limit, still matches them; thirty thousand deep outgrow both, and the warning
 * names the interpreter's limit, not the stack. Some texts the stack holds and the depth limit
 * does not. */
TEST(RegexBound, ASearchThatOutgrowsTheMachineCodesStackFallsBack)
{
    const dir_conf *conf = conf_of({"VelmarkURLMap \"^((\\()(?1)?(\\)))$\" /x/ R"});
    ASSERT_TRUE(conf && conf->rules);
    auto nested = [](size_t depth) { return std::string(depth, '(') + std::string(depth, ')'); };

    if (jit_available()) {
        /* The case still reaches the fallback: the machine code alone cannot match it. */
        const std::string deep = nested(10000);
        pcre2_jit_stack *stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        pcre2_match_context *mc = pcre2_match_context_create(nullptr);
        pcre2_match_data *md = pcre2_match_data_create(10, nullptr);
        ASSERT_TRUE(stack && mc && md);
        pcre2_jit_stack_assign(mc, nullptr, stack);
        EXPECT_EQ(pcre2_jit_match(code_of(conf->rules), reinterpret_cast<PCRE2_SPTR>(deep.data()),
                                  deep.size(), 0, 0, md, mc),
                  PCRE2_ERROR_JIT_STACKLIMIT);
        pcre2_match_data_free(md);
        pcre2_match_context_free(mc);
        pcre2_jit_stack_free(stack);
    }

    struct Case {
        size_t depth;
        int rc;
    } cases[] = {{100, 0}, {10000, 0}, {30000, REGEX_STOPPED}};
    for (const Case &c : cases) {
        Request req(conf, "text/html");
        const std::string text = nested(c.depth);
        ap_regmatch_t pm[10];
        ASSERT_EQ(exec_first_rule(conf, req, text, pm), c.rc) << c.depth;
        const std::vector<std::string> warnings = stopped_warnings(req);
        if (c.rc == 0) {
            EXPECT_EQ(pm[0].rm_eo, static_cast<int>(text.size())) << c.depth;
            EXPECT_EQ(pm[2].rm_so, 0) << c.depth;
            EXPECT_EQ(pm[3].rm_so, static_cast<int>(text.size()) - 1) << c.depth;
            EXPECT_TRUE(warnings.empty()) << c.depth;
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("it nested deeper than the depth limit"), std::string::npos)
            << warnings[0];
    }

    /* A repeated group over 36000 letters outgrows the 32 KB of the thread's stack that the
     * machine code has at first, and the interpreter's depth limit, but not the request's
     * stack of 1 MiB. */
    const dir_conf *group = conf_of({"VelmarkURLMap \"^(?:a|b)*c\" /x/ R"});
    ASSERT_TRUE(group && group->rules);
    std::string letters;
    for (int i = 0; i < 18000; i++)
        letters += "ab";
    letters += "c";
    {
        Request req(group, "text/html");
        ap_regmatch_t pm[10];
        const int expected = jit_available() ? 0 : REGEX_STOPPED;
        ASSERT_EQ(exec_first_rule(group, req, letters, pm), expected);
        if (expected == 0) {
            EXPECT_EQ(pm[0].rm_eo, static_cast<int>(letters.size()));
        }
    }

    /* Through a page: the deep link is rewritten. */
    Request req(conf, "text/html");
    const std::string out = through("<a href=\"" + nested(10000) + "\">l</a>", req);
    EXPECT_NE(out.find("href=\"/x/\""), std::string::npos) << out.substr(0, 200);
}

TEST(RegexBound, APatternThatDoesNotCompileIsRefusedWithTheReason)
{
    ap_regex_t *regex = nullptr;
    const char *why = rule_regex_compile(vtest::global_pool(), "a(", 0, &regex);
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("missing closing parenthesis"), std::string::npos) << why;
    EXPECT_EQ(regex, nullptr);
}

/* ---- what every match holds -------------------------------------------------------------- */

/* Literal characters outside groups, classes and quantified atoms, the longest run of visible
 * ASCII of them; nothing where the pattern has an alternative at its top or a construct the
 * reading does not know. */
TEST(RuleKeys, WhatEveryMatchOfAPatternHolds)
{
    struct {
        const char *pattern;
        const char *key;   /* null: none */
    } cases[] = {
        {"^https?://127\\.0\\.0\\.1:47919/(python|postgresql)/_static/(.*)$",
         "://127.0.0.1:47919/"},
        {"ab?c+d{2,3}e*fg", "fg"},          /* a quantified literal leaves its run */
        {"x(?:yz)+w\\.v", "w.v"},
        {"(a|b)cd", "cd"},                  /* an alternative inside a group is no matter */
        {"[]x]yz", "yz"}, {"[^]x]yz", "yz"}, {"[a\\]b]+cde", "cde"},
        {"\\d+abc\\b", "abc"}, {"a\\.b\\/c", "a.b/c"},
        {"a(?=bc)de", "de"}, {"(?<n>a)bcd", "bcd"},
        {"one two", "one"},                 /* a space ends a run */
        {"a|zz", nullptr}, {"^a|b", nullptr},
        {"(?i)abc", nullptr}, {"(?x)a b", nullptr}, {"(?#c)abc", nullptr},
        {"\\Qa.b", nullptr}, {"ab\\x41", nullptr}, {"a\\1bc", nullptr}, {"\\p{L}abc", nullptr},
        {"(*UTF)abc", nullptr}, {"[[:alpha:]]abc", nullptr}, {"ab{c", nullptr},
        {"\xc3\xa9" "abc", nullptr}, {"", nullptr}, {".*", nullptr},
    };
    for (const auto &c : cases) {
        apr_size_t len = 99;
        const char *key = regex_required_text(vtest::global_pool(), c.pattern, &len);
        if (!c.key) {
            EXPECT_EQ(key, nullptr) << c.pattern;
            continue;
        }
        ASSERT_NE(key, nullptr) << c.pattern;
        EXPECT_EQ(std::string(key, len), c.key) << c.pattern;
    }
}

/* The reading checked against PCRE2 itself: from a subject each pattern matches, thousands of
 * others, each a few random edits away; every one the rule matches holds its key (in any
 * case under 'i'). */
TEST(RuleKeys, EverySubjectARuleMatchesHoldsItsKey)
{
    struct {
        const char *pattern, *letters, *seed;
    } cases[] = {
        {"^https?://127\\.0\\.0\\.1:47919/(python|postgresql)/_static/(.*)$", "R",
         "http://127.0.0.1:47919/python/_static/a.css"},
        {"https?://127\\.0\\.0\\.1:47919/([a-z_]+)", "R", "x https://127.0.0.1:47919/abc"},
        {"ab?c+d{2,3}e*fg", "R", "acddfg"},
        {"x(?:yz)+w\\.v", "R", "xyzyzw.v"},
        {"[a-c]+-(?=q)q\\]r", "R", "b-q]r"},
        {"HoSt\\.Name/(x|y)?", "Ri", "host.name/"},
    };
    const std::string extra = "aAbBxX/.:-_ 09";
    uint64_t seed = 12345;
    const auto next = [&seed](size_t n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return size_t((seed >> 33) % n);
    };
    const auto lower = [](std::string s) {
        for (char &ch : s)
            ch = char(tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        const dir_conf *conf =
            conf_of({std::string("VelmarkURLMap \"") + c.pattern + "\" /x/ " + c.letters});
        ASSERT_TRUE(conf && conf->rules);
        ASSERT_NE(conf->rules->key, nullptr);
        const std::string key = lower(std::string(conf->rules->key, conf->rules->key_len));
        const std::string alphabet = std::string(c.seed) + extra;
        Request req(conf, "text/html");
        int matched = 0;
        for (int i = 0; i < 4000; i++) {
            std::string subject = c.seed;
            for (size_t edits = 1 + next(4); edits; edits--) {
                const size_t at = next(subject.size() + 1);
                switch (next(4)) {
                case 0: if (at < subject.size()) subject.erase(at, 1); break;
                case 1: if (at < subject.size()) subject.insert(at, 1, subject[at]); break;
                case 2: subject.insert(at, 1, alphabet[next(alphabet.size())]); break;
                default:
                    if (at < subject.size())
                        subject[at] = char(toupper(static_cast<unsigned char>(subject[at])));
                }
            }
            ap_regmatch_t pm[10];
            if (exec_first_rule(conf, req, subject, pm) != 0)
                continue;
            matched++;
            ASSERT_NE(lower(subject).find(key), std::string::npos) << subject;
        }
        EXPECT_GT(matched, 100);
    }
}

/* The section's keys as rule_keys_of gives them, {"none"} where it gives none. */
std::vector<std::string> keys_in(const dir_conf *conf, int max)
{
    const char *keys[8];
    apr_size_t lens[8];
    int count = -1;
    if (!rule_keys_of(conf, keys, lens, max, &count))
        return {"none"};
    std::vector<std::string> out;
    for (int i = 0; i < count; i++)
        out.emplace_back(keys[i], lens[i]);
    return out;
}

std::vector<std::string> keys_of(const std::vector<std::string> &lines, int max)
{
    return keys_in(conf_of(lines), max);
}

/* One key for each rule, but where one rule's holds another's: a text that holds the longer
 * holds the shorter. A rule with none, or too many keys, leaves the section with none. */
TEST(RuleKeys, OneKeyEachWhereNoneHoldsAnother)
{
    const std::vector<std::string> origin = {
        "VelmarkURLMap \"^https?://127\\.0\\.0\\.1:47919/(python|postgresql)/_static/(.*)$\" "
        "\"/app/static/$1/$2\" R",
        "VelmarkURLMap http://127.0.0.1:47919/ /app/",
        "VelmarkURLMap https://127.0.0.1:47919/ /app/",
        "VelmarkURLMap //127.0.0.1:47919/ /app/",
        "VelmarkURLMap http://localhost:47919/ /app/",
        "VelmarkURLMap \"https?://127\\.0\\.0\\.1:47919/([a-z_]+)\" \"/app/$1\" hR",
    };
    EXPECT_EQ(keys_of(origin, 8),
              (std::vector<std::string>{"//127.0.0.1:47919/", "http://localhost:47919/"}));
    EXPECT_EQ(keys_of({"VelmarkURLMap HTTP://A/ /x/", "VelmarkURLMap http://a/b /y/"}, 8),
              (std::vector<std::string>{"HTTP://A/"}));
    EXPECT_EQ(keys_of({"VelmarkURLMap \"/a bc/\" /x/"}, 8), (std::vector<std::string>{"bc/"}));
    EXPECT_EQ(keys_of({}, 8), (std::vector<std::string>{}));
    EXPECT_EQ(keys_of({"VelmarkURLMap /a/ /x/", "VelmarkURLMap \"a|b\" /y/ R"}, 8),
              (std::vector<std::string>{"none"}));
    EXPECT_EQ(keys_of({"VelmarkURLMap /a/ /x/", "VelmarkURLMap /b/ /y/"}, 2),
              (std::vector<std::string>{"/a/", "/b/"}));
    EXPECT_EQ(keys_of({"VelmarkURLMap /a/ /x/", "VelmarkURLMap /b/ /y/", "VelmarkURLMap /c/ /z/"},
                      2),
              (std::vector<std::string>{"none"}));
}

/* However many rules: every rule's key holds one of at most six keys (room for the two that
 * the engine adds for climbing links), where keys give way to the longest text they share:
 * a gateway's thousand origins stand in the one text they all hold, beside the realistic
 * rules' own, whichever come first and in a merged section too. Keys that share too little
 * leave the section with none. */
TEST(RuleKeys, ManyRulesShareFewKeys)
{
    const std::vector<std::string> realistic = {
        "VelmarkURLMap \"^https?://127\\.0\\.0\\.1:47919/(python|postgresql)/_static/(.*)$\" "
        "\"/app/static/$1/$2\" R",
        "VelmarkURLMap http://127.0.0.1:47919/ /app/",
        "VelmarkURLMap http://localhost:47919/ /app/",
    };
    std::vector<std::string> literal, regex;
    for (int i = 0; i < 1000; i++) {
        literal.push_back("VelmarkURLMap http://app" + std::to_string(i) + ".internal/ /gw/" +
                          std::to_string(i) + "/");
        regex.push_back("VelmarkURLMap \"^http://backend-" + std::to_string(i) +
                        "\\.internal:8080/(.*)\" \"/gw/" + std::to_string(i) + "/$1\" R");
    }
    const auto joined = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::string> own = {"://127.0.0.1:47919/", "http://localhost:47919/"};
    const struct {
        std::vector<std::string> lines;
        std::string shared;
    } cases[] = {
        {joined(literal, realistic), ".internal/"},
        {joined(realistic, literal), ".internal/"},
        {joined(regex, realistic), ".internal:8080/"},
    };
    for (const auto &c : cases) {
        const dir_conf *conf = conf_of(c.lines);
        std::vector<std::string> keys = keys_in(conf, 8), want = own;
        want.push_back(c.shared);
        std::sort(keys.begin(), keys.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(keys, want);
        for (const url_rule *rule = conf->rules; rule; rule = rule->next) {
            const std::string key(rule->key, rule->key_len);
            EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [&](const std::string &k) {
                return key.find(k) != std::string::npos;
            })) << key;
        }
    }
    /* nested: the enclosed section's keys and the enclosing one's, shared again */
    const dir_conf *merged = vtest::merge(vtest::global_pool(), conf_of(literal), conf_of(realistic));
    std::vector<std::string> keys = keys_in(merged, 8), want = own;
    want.push_back(".internal/");
    std::sort(keys.begin(), keys.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
    std::vector<std::string> apart;
    for (const char *host : {"a.example", "q.test", "z.invalid", "m.local", "b.lan", "x.home",
                             "k.corp"})
        apart.push_back(std::string("VelmarkURLMap ") + host + " /" + host + "/");
    EXPECT_EQ(keys_of(apart, 8), (std::vector<std::string>{"none"}));
    apart.pop_back();
    EXPECT_EQ(keys_of(apart, 8).size(), 6u);
}

}  // namespace
