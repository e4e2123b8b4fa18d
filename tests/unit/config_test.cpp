// The directive table and the merge of configuration sections, on records built from
// directive lines as the host would build them.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "test_host.h"

namespace {

// Each test gets a pool of its own under the host's global pool, and what conf() builds lives in
// it until TearDown. Pointers from several configurations of one test can therefore be compared
// with each other, but must not be kept beyond the test.
struct Config : ::testing::Test {
    void SetUp() override { apr_pool_create(&pool, vtest::global_pool()); }
    void TearDown() override { apr_pool_destroy(pool); }

    // Builds one section's record from directive lines. A refusal is reported with EXPECT, because
    // gtest's ASSERT macros cannot stand in a function that returns a value; the null is then
    // handed back, so a caller that wants to stop there needs its own ASSERT before reading the
    // record.
    dir_conf *conf(const std::vector<std::string> &lines)
    {
        std::string error;
        dir_conf *c = vtest::configure(pool, lines, &error);
        EXPECT_NE(c, nullptr) << error;
        return c;
    }
    apr_pool_t *pool = nullptr;
};

// Walks the chain by next and collects the replacement texts in chain order, so one comparison
// checks both the content and the order of the rules. A null head gives an empty vector.
std::vector<std::string> targets(const url_rule *rule)
{
    std::vector<std::string> out;
    for (; rule; rule = rule->next)
        out.push_back(rule->to);
    return out;
}

// Each rule's kept lengths, from and to: what the rewriting reads instead of the texts.
std::vector<std::pair<size_t, size_t>> lengths(const url_rule *rule)
{
    std::vector<std::pair<size_t, size_t>> out;
    for (; rule; rule = rule->next)
        out.emplace_back(rule->from_len, rule->to_len);
    return out;
}

// Collects the addresses of the nodes, not their content, so that a test can tell a copied node
// from a shared one.
std::vector<const url_rule *> nodes(const url_rule *rule)
{
    std::vector<const url_rule *> out;
    for (; rule; rule = rule->next)
        out.push_back(rule);
    return out;
}

// ---- VelmarkURLMap flag letters -------------------------------------------------------

struct LetterCase {
    // The null pointer and "" are different cases: the first leaves the third word out, the second
    // gives it as an empty quoted word. The table expects the same default flags of both.
    const char *letters;  // nullptr: a line of two words
    // The whole flag word is compared, so a bit set beyond the expected ones fails as well.
    unsigned flags;
    bool caseless;        // compiled to ignore case (regex rules only)
};

// gtest finds this by argument lookup and uses it to print the parameter. A null letters must be
// replaced here, since a null char pointer may not be streamed.
void PrintTo(const LetterCase &c, std::ostream *os)
{
    *os << "letters " << (c.letters ? c.letters : "(none)");
}

// Joins the pool fixture with the table parameter, so that TEST_P bodies can call conf() and
// GetParam() alike.
class FlagLetters : public Config, public ::testing::WithParamInterface<LetterCase> {};

// The pattern /Ab has mixed case on purpose: matching it against "/ab" shows whether the
// expression was compiled to ignore case, and a literal rule must keep the spelling as given.
TEST_P(FlagLetters, GiveFlags)
{
    const LetterCase &c = GetParam();
    std::string line = "VelmarkURLMap /Ab /x/";
    // The letters are put in quotes so that an empty string still reaches the directive as a word
    // of its own.
    if (c.letters)
        line += std::string(" \"") + c.letters + "\"";
    dir_conf *d = conf({line});
    ASSERT_TRUE(d && d->rules);
    EXPECT_EQ(d->rules->flags, c.flags);
    // RULE_REGEX decides which member of from is read: the compiled expression with it, the text
    // without it.
    if (c.flags & RULE_REGEX) {
        // ap_regexec returns 0 on a match. "/ab" may match only where the row says caseless, while
        // "/Ab" on the next line must match in either case, which shows that the expression itself
        // works.
        EXPECT_EQ(ap_regexec(d->rules->from.regex, "/ab", 0, nullptr, 0) == 0, c.caseless);
        EXPECT_EQ(ap_regexec(d->rules->from.regex, "/Ab", 0, nullptr, 0), 0);
    }
    else {
        EXPECT_STREQ(d->rules->from.text, "/Ab");
    }
    EXPECT_STREQ(d->rules->to, "/x/");
}

// A rule starts from 0x07 and h, e and c take bits away: "h" leaves 0x06, "ce" leaves 0x01, "hec"
// leaves 0. R adds 0x08, ^ adds 0x10, and $ with L adds 0x60, so "R$^L" is 0x07 + 0x08 + 0x10 +
// 0x60 = 0x7F. Case counts: r and H change nothing. The i sets no bit even with R, where it shows
// in the compiled expression alone. In "xnzhh" the repeated h clears the same bit once, which
// gives 0x06.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagLetters,
    ::testing::Values(LetterCase{nullptr, 0x07, false}, LetterCase{"", 0x07, false},
                      LetterCase{"hec", 0x00, false}, LetterCase{"h", 0x06, false},
                      LetterCase{"ce", 0x01, false}, LetterCase{"Ri", 0x0F, true},
                      LetterCase{"R", 0x0F, false}, LetterCase{"R$^L", 0x7F, false},
                      LetterCase{"r", 0x07, false}, LetterCase{"H", 0x07, false},
                      LetterCase{"i", 0x07, false}, LetterCase{"^", 0x17, false},
                      LetterCase{"$L", 0x67, false}, LetterCase{"xnzhh", 0x06, false}));

// "s" asks for the host's newline-sensitive option: anchors then match at line ends.
TEST_F(Config, NewlineSensitiveLetterLetsAnchorsMatchAtLineEnds)
{
    // The two rules differ in the s alone. In "a\nb" the b opens the second line, so ^b finds no
    // place without s and matches right after the newline with it.
    dir_conf *d = conf({"VelmarkURLMap ^b x R", "VelmarkURLMap ^b y Rs"});
    ASSERT_TRUE(d && d->rules && d->rules->next);
    EXPECT_EQ(ap_regexec(d->rules->from.regex, "a\nb", 0, nullptr, 0), AP_REG_NOMATCH);
    EXPECT_EQ(ap_regexec(d->rules->next->from.regex, "a\nb", 0, nullptr, 0), 0);
}

TEST_F(Config, RulesStandInLineOrderAndEmptyTextsAreKept)
{
    // Covers an empty pattern, an empty replacement, a regular expression and a quoted text with a
    // space, so that the length check below meets zero on either side and quotes that must not be
    // counted.
    dir_conf *d = conf({"VelmarkURLMap /a 1", "VelmarkURLMap \"\" 2", "VelmarkURLMap /c \"\"",
                        "VelmarkURLMap ^/r.* /regex/ R", "VelmarkURLMap \"/with space/\" /x/"});
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(targets(d->rules), (std::vector<std::string>{"1", "2", "", "/regex/", "/x/"}));
    // The empty pattern is kept as an empty string, not as a null pointer or a dropped rule.
    EXPECT_STREQ(d->rules->next->from.text, "");
    // A regex rule has no literal length; a literal's is its text's as the line gave it.
    EXPECT_EQ(lengths(d->rules), (std::vector<std::pair<size_t, size_t>>{
                                     {2, 1}, {0, 1}, {2, 0}, {0, 7}, {12, 3}}));
}

TEST_F(Config, RegexThatDoesNotCompileIsRefusedNamingThePattern)
{
    std::string error;
    // The first line is sound, yet the result is null: one refused directive fails the whole
    // configuration. The message must then name both the pattern and the directive, so that the
    // line can be found.
    EXPECT_EQ(vtest::configure(pool, {"VelmarkURLMap /ok /x/", "VelmarkURLMap \"(un[closed\" /y/ R"},
                               &error),
              nullptr);
    EXPECT_NE(error.find("(un[closed"), std::string::npos) << error;
    EXPECT_NE(error.find("VelmarkURLMap"), std::string::npos) << error;
}

// ---- what start-up warns of ------------------------------------------------------------------

// Lines that the module takes otherwise than they plainly read: each is accepted as before and
// gets its warnings, "test.conf:LINE: " and a text holding the fragment, in this order; every
// other line gets none.
struct WarningCase {
    // Becomes the suffix of the test's name through the lambda at the end of the table, so it must
    // be unique there and hold letters, digits and underscores alone.
    const char *name;
    std::vector<std::string> lines;
    // Pairs of a line number, counted from 1, and a fragment of the message. A line with two
    // warnings stands here twice, as in fixup_words, and the order is that of the log.
    std::vector<std::pair<unsigned, std::string>> warnings;
};

void PrintTo(const WarningCase &c, std::ostream *os) { *os << c.name; }

class StartupWarnings : public Config, public ::testing::WithParamInterface<WarningCase> {};

// The lines must be accepted and the log must then match the row entry by entry. A row without
// warnings is a check too: it fails as soon as anything is logged.
TEST_P(StartupWarnings, NameFileLineWordAndHowItIsTaken)
{
    const WarningCase &c = GetParam();
    dir_conf *d = conf(c.lines);
    ASSERT_NE(d, nullptr);
    const std::vector<vtest::LogLine> &log = vtest::startup_log();
    // The sizes are asserted before the loop because the loop indexes c.warnings by the log's
    // position. The message shows the first logged line, if there is one, to tell what was
    // unexpected.
    ASSERT_EQ(log.size(), c.warnings.size()) << (log.empty() ? "" : log[0].message);
    for (size_t i = 0; i < log.size(); i++) {
        EXPECT_EQ(log[i].level, APLOG_WARNING);
        // The place that the message must begin with, for instance "test.conf:2: " for a warning
        // on the second line.
        const std::string where =
            std::string(vtest::config_file) + ":" + std::to_string(c.warnings[i].first) + ": ";
        // Comparing the first where.size() characters is a test for a prefix; the fragment on the
        // next line may stand anywhere in the message.
        EXPECT_EQ(log[i].message.compare(0, where.size(), where), 0) << log[i].message;
        EXPECT_NE(log[i].message.find(c.warnings[i].second), std::string::npos) << log[i].message;
    }
}

// Shadowing follows from prefixes: "//" begins with "/", so a literal "/" ahead of it takes its
// links first, while in sound_lines the same two stand the other way round and draw no warning. An
// empty literal begins every link and so shadows even a regex rule. When the later rule also
// applies to scripts or events, the warning is limited to links. The rules with h in sound_lines
// leave links alone, and "/a" ahead of "/ab" there gives no warning.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupWarnings,
    ::testing::Values(
        // flag letters that are no flags: named, and what the rule then applies to
        WarningCase{"upper_case_flags",
                    {"VelmarkURLMap / /one/ EC"},
                    {{1, "VelmarkURLMap flags \"EC\": E and C are no flags (h e c ^ $ R L i s x n); "
                         "this rule applies to links, events and scripts"}}},
        WarningCase{"one_unknown_of_many",
                    {"VelmarkURLMap /a /b hecXX"},
                    {{1, "\"hecXX\": X is no flag (h e c ^ $ R L i s x n); this rule applies to "
                         "nothing"}}},
        WarningCase{"punctuation_and_space",
                    {"VelmarkURLMap /a /b \"e, c\""},
                    {{1, ", and \\x20 are no flags (h e c ^ $ R L i s x n); this rule applies to "
                         "links"}}},
        // flags that do nothing where they stand
        WarningCase{"anchors_in_regex",
                    {"VelmarkURLMap ^/a /b R$^"},
                    {{1, "\"R$^\": ^ and $ do nothing in a regular-expression rule"}}},
        WarningCase{"regex_options_on_literal",
                    {"VelmarkURLMap /a /b hi", "VelmarkURLMap /c /d his"},
                    {{1, "\"hi\": i works only with R, and this rule is literal"},
                     {2, "\"his\": i and s work only with R"}}},
        WarningCase{"end_anchor_on_links",
                    {"VelmarkURLMap /a /b $"},
                    {{1, "\"$\": $ counts only in events and scripts; in links this rule matches "
                         "every link that begins with its text"}}},
        WarningCase{"last_without_events",
                    {"VelmarkURLMap /a /b eL"},
                    {{1, "\"eL\": L counts only in events, which this rule leaves alone"}}},
        // groups the pattern lacks
        WarningCase{"group_beyond_the_pattern",
                    {"VelmarkURLMap \"'/(static)/\" \"'/one/$2'\" Rh"},
                    {{1, "VelmarkURLMap \"'/(static)/\" \"'/one/$2'\": $2 names no group (the "
                         "pattern has 1): it expands to nothing, and the rest of the replacement "
                         "stays"}}},
        WarningCase{"groups_of_a_pattern_without_any",
                    {"VelmarkURLMap ^/a \"/b/$1$3$1$0\" R"},
                    {{1, "$1 and $3 name no group (the pattern has none): they expand"}}},
        WarningCase{"group_in_a_literal_rule",
                    {"VelmarkURLMap /a/ /b/$1"},
                    {{1, "\"/a/\" \"/b/$1\": without R the replacement is plain text: $1 is "
                         "written as it stands"}}},
        // literal text that reads like a regular expression
        WarningCase{"anchor_and_any",
                    {"VelmarkURLMap ^/app/(.*) /x/"},
                    {{1, "VelmarkURLMap \"^/app/(.*)\" reads like a regular expression (^ at the "
                         "start and .*) but has no R flag: it is matched as literal text"}}},
        WarningCase{"group_option_escape_end",
                    {"VelmarkURLMap (?i)/app/ /x/", "VelmarkURLMap /app\\.php /x/ h",
                     "VelmarkURLMap /index.html$ /x/ h"},
                    {{1, "(?)"}, {2, "(\\.)"}, {3, "($ at the end)"}}},
        // a rule an earlier one of the section always takes first
        WarningCase{"shadowed_everywhere_it_applies",
                    {"VelmarkURLMap / /app/ ec", "VelmarkURLMap // // ec"},
                    {{2, "VelmarkURLMap \"//\" \"//\": shadowed: the rule at test.conf:1 (\"/\" -> "
                         "\"/app/\") comes first and takes every link this one matches, so this "
                         "one can never apply; put it ahead of that one"}}},
        WarningCase{"shadowed_in_links_only_whatever_the_case",
                    {"VelmarkURLMap http://B/ /app/ ec", "VelmarkURLMap HTTP://b/x /y/ e"},
                    {{2, "shadowed in links: the rule at test.conf:1 (\"http://B/\" -> \"/app/\") "
                         "comes first and takes every link this one matches, so this one applies "
                         "to scripts only"}}},
        WarningCase{"empty_literal_takes_every_link",
                    {"VelmarkURLMap \"\" /p/ ec", "VelmarkURLMap ^/x /y R"},
                    {{2, "shadowed in links: the rule at test.conf:1 (\"\" -> \"/p/\")"}}},
        WarningCase{"same_pattern_twice",
                    {"VelmarkURLMap ^/a /b Ri", "VelmarkURLMap ^/a /c iR"},
                    {{2, "shadowed in links: the rule at test.conf:1 (\"^/a\" -> \"/b\")"}}},
        // VelmarkDoctype
        WarningCase{"doctype_text_that_is_no_declaration",
                    {"VelmarkDoctype html5", "VelmarkDoctype \"<!DOCTYPE html\"",
                     "VelmarkDoctype \"<!DOCTYPE html><p>\""},
                    {{1, "VelmarkDoctype \"html5\" is no document type declaration (<!DOCTYPE ...>) "
                         "nor auto, html or xhtml: it is written ahead of the page as it stands, so "
                         "pages start with the text \"html5\""},
                     {2, "\"<!DOCTYPE html\" is no document type declaration"},
                     {3, "\"<!DOCTYPE html><p>\" is no document type declaration"}}},
        WarningCase{"doctype_variants_passed_over",
                    {"VelmarkDoctype html 5", "VelmarkDoctype XHTML strict",
                     "VelmarkDoctype auto legacy", "VelmarkDoctype \"<!doctype html>\" html"},
                    {{1, "VelmarkDoctype html \"5\": the second word is passed over (only Legacy "
                         "counts): the declaration written is HTML 4.01 Strict"},
                     {2, "the declaration written is XHTML 1.0 Strict"},
                     {3, "VelmarkDoctype auto \"legacy\": the second word is passed over (only one "
                         "starting with x asks for <br />): empty elements end with >"},
                     {4, "VelmarkDoctype \"<!doctype html>\" \"html\": the second word"}}},
        // VelmarkFixups
        WarningCase{"fixup_words",
                    {"VelmarkFixups Lowercase dospath foo"},
                    {{1, "VelmarkFixups \"Lowercase\" is no fixup (lowercase, dospath, reset; letter "
                         "case counts): passed over; write lowercase"},
                     {1, "VelmarkFixups \"foo\" is no fixup (lowercase, dospath, reset; letter case "
                         "counts): passed over"}}},
        // what reads as it means: no warning
        WarningCase{"sound_lines",
                    {"VelmarkURLMap http://back.internal:8080/ /app/",
                     "VelmarkURLMap // // ec",
                     "VelmarkURLMap / /app/ ec",
                     "VelmarkURLMap \"(['\\\"])/(?!app/|/)\" \"$1/app/\" Rh",
                     "VelmarkURLMap ^/(a) \"/b\\$2$1$0\" R",
                     "VelmarkURLMap ^/a /c Rs",
                     "VelmarkURLMap /a X hc^$L",
                     "VelmarkURLMap /a /b hcxn",
                     "VelmarkURLMap /ab /c hc",
                     "VelmarkURLMap /v1.2/ /c/ h",
                     "VelmarkDoctype \" <!DOCTYPE html>\n\"",
                     "VelmarkDoctype html Legacy",
                     "VelmarkDoctype \"\"",
                     "VelmarkDoctype auto X",
                     "VelmarkDoctype \"<!doctype html>\" xml",
                     "VelmarkFixups lowercase dospath reset"},
                    {}}),
    [](const ::testing::TestParamInfo<WarningCase> &info) { return std::string(info.param.name); });

// Rules merged from two sections must still point to their own directive, since a line number
// alone would be ambiguous.
TEST_F(Config, RuleKeepsTheFileAndLineOfItsDirectiveThroughTheMerge)
{
    dir_conf *base = conf({"VelmarkDoctype html", "VelmarkURLMap /a /b"});
    dir_conf *add = conf({"VelmarkURLMap /c /d", "VelmarkURLMap /e /f"});
    std::vector<std::pair<std::string, unsigned>> places;
    for (const url_rule *rule = vtest::merge(pool, base, add)->rules; rule; rule = rule->next)
        places.emplace_back(rule->conf_file, rule->conf_line);
    EXPECT_EQ(places, (std::vector<std::pair<std::string, unsigned>>{
                          {"test.conf", 1}, {"test.conf", 2}, {"test.conf", 2}}));
}

// ---- VelmarkDoctype ------------------------------------------------------------------------

struct DoctypeCase {
    const char *line;
    const char *doctype;
    // True when empty elements are to end the XHTML way, which is set apart from the declaration's
    // text: a text of one's own can go with either ending.
    bool xhtml_ending;
};

void PrintTo(const DoctypeCase &c, std::ostream *os) { *os << c.line; }

class Doctypes : public Config, public ::testing::WithParamInterface<DoctypeCase> {};

// One directive line sets two fields, the declaration and the ending of empty elements, and both
// are checked for each row.
TEST_P(Doctypes, SetDeclarationAndEnding)
{
    dir_conf *d = conf({GetParam().line});
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->doctype, GetParam().doctype);
    EXPECT_EQ(d->empty_tag_end, GetParam().xhtml_ending ? tag_end_xhtml : tag_end_html);
}

// The expected built-in declarations end with a newline, which is part of the stored text. A
// declaration written out in the directive is expected back just as given, with no newline added.
const char html[] = "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n";
const char html_legacy[] = "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";
// Unlike the two HTML texts, the XHTML ones also carry a system identifier after the public one.
const char xhtml[] = "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
                     "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n";
const char xhtml_legacy[] = "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                            "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";

// The keywords html, xhtml, auto and Legacy are taken in any letter case, and another second word,
// such as strict, leaves the plain declaration. After auto or a declaration of one's own the
// second word chooses the ending instead: xml, X and x give the XHTML one, while legacy leaves the
// HTML one.
INSTANTIATE_TEST_SUITE_P(
    Table, Doctypes,
    ::testing::Values(DoctypeCase{"VelmarkDoctype XHTML", xhtml, true},
                      DoctypeCase{"VelmarkDoctype xhtml Legacy", xhtml_legacy, true},
                      DoctypeCase{"VelmarkDoctype html", html, false},
                      DoctypeCase{"VelmarkDoctype html LEGACY", html_legacy, false},
                      DoctypeCase{"VelmarkDoctype HTML strict", html, false},
                      DoctypeCase{"VelmarkDoctype \"<!doctype html>\"", "<!doctype html>", false},
                      DoctypeCase{"VelmarkDoctype \"<!doctype x>\" xml", "<!doctype x>", true},
                      DoctypeCase{"VelmarkDoctype \"<!doctype x>\" X", "<!doctype x>", true},
                      DoctypeCase{"VelmarkDoctype \"<!doctype x>\" legacy", "<!doctype x>", false},
                      DoctypeCase{"VelmarkDoctype \"\"", "", false},
                      DoctypeCase{"VelmarkDoctype auto", "", false},
                      DoctypeCase{"VelmarkDoctype AUTO x", "", true}));

// The automatic choice is a flag beside the text, and the two must move together: a later line or
// an enclosed section that names a declaration has to clear the flag, and auto has to clear the
// text.
TEST_F(Config, DoctypeAutoIsItsOwnSettingAndMergesWithTheDeclaration)
{
    dir_conf *a = conf({"VelmarkDoctype auto"});
    EXPECT_EQ(a->doctype_auto, 1);
    // Auto has an empty text of its own, not the doctype_none marker, so that it counts as
    // configured when sections are merged.
    EXPECT_NE(a->doctype, doctype_none);
    EXPECT_EQ(conf({"VelmarkDoctype auto", "VelmarkDoctype html"})->doctype_auto, 0);
    EXPECT_EQ(conf({"VelmarkDoctype html", "VelmarkDoctype auto"})->doctype_auto, 1);

    // The section without directives has to inherit auto, while the one with a fixed declaration
    // has to replace it.
    dir_conf *none = conf({}), *html_conf = conf({"VelmarkDoctype html"});
    EXPECT_EQ(vtest::merge(pool, a, none)->doctype_auto, 1);
    dir_conf *fixed = vtest::merge(pool, a, html_conf);
    EXPECT_EQ(fixed->doctype_auto, 0);
    EXPECT_STREQ(fixed->doctype, html);
    // The opposite nesting: the enclosed auto sets the flag and leaves nothing of the enclosing
    // section's HTML declaration.
    dir_conf *back = vtest::merge(pool, html_conf, a);
    EXPECT_EQ(back->doctype_auto, 1);
    EXPECT_STREQ(back->doctype, "");
}

// Within one section the last line replaces the earlier one entirely, the ending included. This
// differs from the merge of two sections, where an XHTML ending on either side stays.
TEST_F(Config, LastDoctypeLineCountsAndAnEmptyTextIsConfigured)
{
    dir_conf *d = conf({"VelmarkDoctype xhtml", "VelmarkDoctype \"\""});
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->doctype, "");
    // This compares addresses. An empty text and "nothing configured" would be hard to tell apart
    // by content, so the marker must be a pointer that no directive stores.
    EXPECT_NE(d->doctype, doctype_none);
    EXPECT_EQ(d->empty_tag_end, tag_end_html);
}

// ---- VelmarkFixups and the flags ---------------------------------------------------------------

struct FixupCase {
    std::vector<std::string> lines;
    // The sum of the expected bits: lowercase is 1, dospath is 2 and reset is 4.
    int fixups;
};

void PrintTo(const FixupCase &c, std::ostream *os)
{
    for (const std::string &line : c.lines)
        *os << line << "; ";
}

class Fixups : public Config, public ::testing::WithParamInterface<FixupCase> {};

// Words on one line and words on several lines must add up in the same field.
TEST_P(Fixups, AccumulateBits)
{
    dir_conf *d = conf(GetParam().lines);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->fixups, GetParam().fixups);
}

// Inside one section reset is just another bit: dospath followed by a line with reset gives 2 + 4
// = 6, so it does not clear what stood before it. Its effect comes with the merge. Words that are
// no fixup, the capitalised Lowercase and the empty word among them, add nothing and do not stop
// the words after them.
INSTANTIATE_TEST_SUITE_P(
    Table, Fixups,
    ::testing::Values(FixupCase{{"VelmarkFixups lowercase dospath"}, 3},
                      FixupCase{{"VelmarkFixups Lowercase"}, 0},
                      FixupCase{{"VelmarkFixups lowercase foo"}, 1},
                      FixupCase{{"VelmarkFixups dospath", "VelmarkFixups reset"}, 6},
                      FixupCase{{"VelmarkFixups reset lowercase dospath"}, 7},
                      FixupCase{{"VelmarkFixups \"\" dospath"}, 2}));

// Guards against two directives wired to the same field: with one of them on, its own field must
// read 1 and the other three 0.
TEST_F(Config, FlagDirectivesSetTheirOwnField)
{
    struct {
        const char *directive;
        // A pointer to member, so that the loops below can read the same field from whichever
        // record they have at hand.
        int dir_conf::*field;
    } rows[] = {{"VelmarkMeta", &dir_conf::fix_meta},
                {"VelmarkExtended", &dir_conf::map_scripts},
                {"VelmarkStripComments", &dir_conf::strip_comments},
                {"VelmarkLogVerbose", &dir_conf::log_verbose}};
    for (const auto &row : rows) {
        dir_conf *on = conf({std::string(row.directive) + " On"});
        ASSERT_NE(on, nullptr);
        for (const auto &other : rows)
            EXPECT_EQ(on->*other.field, other.field == row.field ? 1 : 0) << row.directive;
        // Two lines for the same flag in one section: the later one counts, and "off" is taken in
        // lower case.
        dir_conf *off = conf({std::string(row.directive) + " On", std::string(row.directive) + " off"});
        ASSERT_NE(off, nullptr);
        EXPECT_EQ(off->*row.field, 0) << row.directive;
    }
}

// ---- the merge ---------------------------------------------------------------------------------

TEST_F(Config, MergedRulesAreTheEnclosedSectionsThenTheEnclosingsInConfigOrder)
{
    // The first argument of the merge is the enclosing section and the second the enclosed one.
    // The enclosed rules go ahead, so the more specific section gets the first say, and within
    // each section the order of the lines is kept.
    dir_conf *base = conf({"VelmarkURLMap a r1", "VelmarkURLMap b r2", "VelmarkURLMap c r3"});
    dir_conf *add = conf({"VelmarkURLMap d r4", "VelmarkURLMap e r5"});
    // The addresses are taken before the merge, so that the checks after it can show that neither
    // chain was relinked.
    const auto base_nodes = nodes(base->rules), add_nodes = nodes(add->rules);

    dir_conf *m = vtest::merge(pool, base, add);
    EXPECT_EQ(targets(m->rules), (std::vector<std::string>{"r4", "r5", "r1", "r2", "r3"}));

    // Copies: no node of either side is in the merged chain, and both sides are unchanged.
    for (const url_rule *n : nodes(m->rules)) {
        // Linking an original node into the merged chain would change its next and with it the
        // section it came from, which other merges may still use.
        for (const url_rule *b : base_nodes)
            EXPECT_NE(n, b);
        for (const url_rule *a : add_nodes)
            EXPECT_NE(n, a);
    }
    // Same addresses in the same order means that the chains were not altered; the texts are
    // compared after that to show that the nodes were not either.
    EXPECT_EQ(nodes(base->rules), base_nodes);
    EXPECT_EQ(nodes(add->rules), add_nodes);
    EXPECT_EQ(targets(base->rules), (std::vector<std::string>{"r1", "r2", "r3"}));
    EXPECT_EQ(targets(add->rules), (std::vector<std::string>{"r4", "r5"}));
    // A copy shares what it copies, the texts' lengths with them.
    EXPECT_EQ(lengths(m->rules), (std::vector<std::pair<size_t, size_t>>{
                                     {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}}));
    // The head of the merged chain is a copy of add's first rule. The pointers are compared, not
    // the characters: the copy refers to the same text, so that text has to live as long as the
    // merged record.
    EXPECT_EQ(m->rules->from.text, add->rules->from.text);
    EXPECT_EQ(m->rules->flags, add->rules->flags);
}

// Merging goes from the outside in, one level at a time. Server and directory give r3, r1, r2; the
// location then puts r4 ahead of that. The rules of a level keep their order however many merges
// follow.
TEST_F(Config, RuleOrderDoesNotDependOnNestingDepth)
{
    dir_conf *server = conf({"VelmarkURLMap a r1", "VelmarkURLMap b r2"});
    dir_conf *dir = conf({"VelmarkURLMap c r3"});
    dir_conf *loc = conf({"VelmarkURLMap d r4"});
    dir_conf *empty = conf({});
    dir_conf *m = vtest::merge(pool, vtest::merge(pool, server, dir), loc);
    EXPECT_EQ(targets(m->rules), (std::vector<std::string>{"r4", "r3", "r1", "r2"}));
    // Merging the same result again through a section without rules changes nothing.
    dir_conf *again = vtest::merge(pool, vtest::merge(pool, m, empty), empty);
    EXPECT_EQ(targets(again->rules), targets(m->rules));
}

// When one side has no rules, the other side's chain is taken as it is, with no copies. A merged
// record can therefore share nodes with its sources, so rules must not be changed in place after a
// merge.
TEST_F(Config, ChainFromOneSideIsShared)
{
    dir_conf *rules = conf({"VelmarkURLMap a r1", "VelmarkURLMap b r2"});
    dir_conf *none = conf({});
    EXPECT_EQ(vtest::merge(pool, rules, none)->rules, rules->rules);
    EXPECT_EQ(vtest::merge(pool, none, rules)->rules, rules->rules);
    EXPECT_EQ(vtest::merge(pool, none, none)->rules, nullptr);
}

TEST_F(Config, FlagsAndFixupsAreOredUnlessTheEnclosedSectionResets)
{
    dir_conf *base = conf({"VelmarkMeta On", "VelmarkExtended On", "VelmarkFixups lowercase"});
    dir_conf *add = conf({"VelmarkMeta Off", "VelmarkLogVerbose On", "VelmarkFixups dospath"});
    dir_conf *m = vtest::merge(pool, base, add);
    // The enclosed section says Off and the value is still 1: the flags are combined with OR, so
    // Off cannot undo an enclosing On. A reset is the way to do that.
    EXPECT_EQ(m->fix_meta, 1);
    EXPECT_EQ(m->map_scripts, 1);
    EXPECT_EQ(m->log_verbose, 1);
    EXPECT_EQ(m->strip_comments, 0);
    EXPECT_EQ(m->fixups, FIXUP_LOWERCASE | FIXUP_DOSPATH);

    // This section's own settings stand beside its reset, to show that the reset drops what would
    // be inherited and not what the section sets itself.
    dir_conf *reset = conf({"VelmarkFixups reset dospath", "VelmarkStripComments On"});
    dir_conf *r = vtest::merge(pool, base, reset);
    EXPECT_EQ(r->fix_meta, 0);
    EXPECT_EQ(r->map_scripts, 0);
    EXPECT_EQ(r->strip_comments, 1);
    // Neither the enclosing lowercase nor the reset bit itself is left; only the section's own
    // dospath is.
    EXPECT_EQ(r->fixups, FIXUP_DOSPATH);

    // Only the enclosed section's reset counts: one in the enclosing section is carried along.
    dir_conf *carried = vtest::merge(pool, reset, base);
    // With the sections swapped, the bits are simply joined, 1 + 2 + 4 = 7. The reset bit stays
    // visible in the result without clearing anything.
    EXPECT_EQ(carried->fixups, FIXUP_LOWERCASE | FIXUP_DOSPATH | FIXUP_RESET);
    EXPECT_EQ(carried->strip_comments, 1);
    EXPECT_EQ(carried->fix_meta, 1);

    // A reset touches neither rules nor doctype nor ending.
    dir_conf *xb = conf({"VelmarkDoctype xhtml", "VelmarkURLMap a r1"});
    dir_conf *xr = vtest::merge(pool, xb, conf({"VelmarkFixups reset"}));
    EXPECT_EQ(xr->doctype, xb->doctype);
    EXPECT_EQ(xr->empty_tag_end, tag_end_xhtml);
    EXPECT_EQ(xr->rules, xb->rules);
}

// The declaration and the ending follow different rules. The enclosed declaration wins if there is
// one, but the XHTML ending wins from either side.
TEST_F(Config, DoctypeByIdentityAndXhtmlEndingWins)
{
    dir_conf *xhtml_base = conf({"VelmarkDoctype xhtml"});
    dir_conf *html_add = conf({"VelmarkDoctype html"});
    dir_conf *m = vtest::merge(pool, xhtml_base, html_add);
    EXPECT_EQ(m->doctype, html_add->doctype);
    // The declaration is now the HTML one, yet the ending stays XHTML, because the enclosing
    // section asked for it.
    EXPECT_EQ(m->empty_tag_end, tag_end_xhtml);
    EXPECT_EQ(vtest::merge(pool, html_add, xhtml_base)->empty_tag_end, tag_end_xhtml);

    dir_conf *none = conf({});
    EXPECT_EQ(vtest::merge(pool, xhtml_base, none)->doctype, xhtml_base->doctype);
    // An empty text is a setting: it must replace the inherited declaration, not let it through.
    // Comparing with doctype_none, not with "", is what makes this work.
    dir_conf *empty_text = conf({"VelmarkDoctype \"\""});
    dir_conf *e = vtest::merge(pool, xhtml_base, empty_text);
    EXPECT_EQ(e->doctype, empty_text->doctype);
    EXPECT_STREQ(e->doctype, "");
    // Two sections without a declaration must keep the marker itself, so that a further merge
    // still sees nothing configured.
    EXPECT_EQ(vtest::merge(pool, none, none)->doctype, doctype_none);
}

// Follows the same distinction through to the output: an enclosed empty text suppresses the
// declaration, while a section that says nothing inherits it.
TEST_F(Config, MergedEmptyDoctypeWritesNothingAheadOfThePage)
{
    dir_conf *m = vtest::merge(pool, conf({"VelmarkDoctype html"}), conf({"VelmarkDoctype \"\""}));
    // The filter supplies the html and body elements around the bare paragraph; the comparison is
    // exact, so a stray newline ahead of them would fail.
    EXPECT_EQ(vtest::filter_whole(m, "<p>x</p>"), "<html><body><p>x</p></body></html>");
    dir_conf *inherits = vtest::merge(pool, conf({"VelmarkDoctype html"}), conf({}));
    // The built-in text brings its own newline, so the page follows it directly.
    EXPECT_EQ(vtest::filter_whole(inherits, "<p>x</p>"),
              std::string(html) + "<html><body><p>x</p></body></html>");
}

// ---- VelmarkLinks, VelmarkEvents ---------------------------------------------------------

// The host's word-at-a-time calls of an ITERATE or ITERATE2 directive, which the stand-in host
// does not make: the handler once per word (ITERATE2: the first word and each further one).
// Returns the first refusal, or "".
std::string iterate(apr_pool_t *pool, dir_conf *conf, const std::vector<std::string> &words)
{
    // Finds the directive's entry by name; the table ends with an entry whose name is null. The
    // first word must be a directive of this table, since the entry is read from here on.
    const command_rec *cmd = nullptr;
    for (const command_rec *c = velmark_cmds; c->name; c++)
        if (words[0] == c->name)
            cmd = c;
    EXPECT_NE(cmd, nullptr) << words[0];
    cmd_parms parms;
    // The handlers get a zeroed parameter block with just the pools and the command filled in, so
    // a handler that needs more of the host's state needs more set here.
    memset(&parms, 0, sizeof(parms));
    parms.pool = parms.temp_pool = pool;
    parms.cmd = cmd;
    using one_fn = const char *(*)(cmd_parms *, void *, const char *);
    using two_fn = const char *(*)(cmd_parms *, void *, const char *, const char *);
    // For ITERATE2, words[1] is the fixed first argument and the calls start at words[2]:
    // "VelmarkLinks img a b" makes two calls, (img, a) and (img, b). For ITERATE each word from
    // words[1] on gets a call.
    for (size_t i = cmd->args_how == ITERATE2 ? 2 : 1; i < words.size(); i++) {
        // The stored handler must be called through its true type, with one or two word arguments.
        // The step through void (*)(void) is the usual way to convert between unlike function
        // types without a compiler warning.
        const char *refusal =
            cmd->args_how == ITERATE2
                ? reinterpret_cast<two_fn>(reinterpret_cast<void (*)(void)>(cmd->func))(
                      &parms, conf, words[1].c_str(), words[i].c_str())
                : reinterpret_cast<one_fn>(reinterpret_cast<void (*)(void)>(cmd->func))(
                      &parms, conf, words[i].c_str());
        // Stops at the first refusal. Words handled before it have already changed conf, so a
        // refused record is not an untouched one.
        if (refusal)
            return refusal;
    }
    return "";
}

// Adds what the tests of attribute places need: a record with added places, and the kind that each
// attribute of a tag gets under it.
struct Places : Config {
    dir_conf *section(const std::vector<std::vector<std::string>> &lines)
    {
        // The base lines provide a rule and switch scripts on; without VelmarkExtended, event and
        // style attributes would come out plain and hide what the added places do.
        dir_conf *c = conf({"VelmarkURLMap /a /b", "VelmarkExtended On"});
        for (const auto &words : lines)
            EXPECT_EQ(iterate(pool, c, words), "");
        return c;
    }
    // The kind of each attribute of one start tag under conf.
    std::vector<int> kinds(const dir_conf *c, const char *element,
                           const std::vector<const char *> &attrs)
    {
        filter_ctx ctx;
        // No filter is run here: the context is zeroed, and just the record and the three rule
        // switches are set. All three are on whatever rules the record has, so the results depend
        // on the places and on VelmarkExtended.
        memset(&ctx, 0, sizeof(ctx));
        ctx.conf = c;
        ctx.have_link_rules = ctx.have_event_rules = ctx.have_script_rules = 1;
        std::vector<const char *> pairs = attrs;
        // The list is names and values by turns, and a null ends it, since tag_rules_of is given
        // no count.
        pairs.push_back(nullptr);
        // The whole tag is passed before any attribute is classified, because the kind of a META's
        // content depends on its neighbours.
        const tag_rules *tag = tag_rules_of(&ctx, element, pairs.data());
        std::vector<int> out;
        // Steps over the values and stops ahead of the closing null: four pairs make nine entries,
        // so i takes 0, 2, 4 and 6.
        for (size_t i = 0; i + 1 < pairs.size(); i += 2)
            out.push_back(attribute_kind(&ctx, tag, pairs[i]));
        return out;
    }
};

TEST_F(Places, BuiltInKindsByElementAndNeighbour)
{
    dir_conf *c = section({});
    EXPECT_EQ(kinds(c, "img", {"src", "x", "srcset", "x", "alt", "x", "style", "x"}),
              (std::vector<int>{VALUE_LINK, VALUE_SRCSET, VALUE_PLAIN, VALUE_STYLE}));
    // The same kind of name can differ by element: onclick is an event on a link, while onload is
    // plain there unless a section adds it.
    EXPECT_EQ(kinds(c, "a", {"href", "x", "ping", "x", "onclick", "x", "onload", "x"}),
              (std::vector<int>{VALUE_LINK, VALUE_URL_LIST, VALUE_EVENT, VALUE_PLAIN}));
    EXPECT_EQ(kinds(c, "meta", {"http-equiv", "Refresh", "content", "x"}),
              (std::vector<int>{VALUE_PLAIN, VALUE_REFRESH}));
    // The property comes after the content and in mixed case, so neither the order of the
    // attributes nor the case of the value may matter.
    EXPECT_EQ(kinds(c, "meta", {"content", "x", "property", "OG:Image"}),
              (std::vector<int>{VALUE_LINK, VALUE_PLAIN}));
    // With name instead of property the og: value does not make the content a link.
    EXPECT_EQ(kinds(c, "meta", {"name", "og:title", "content", "x"}),
              (std::vector<int>{VALUE_PLAIN, VALUE_PLAIN}));
    EXPECT_EQ(kinds(c, "span", {"src", "x", "href", "x"}),
              (std::vector<int>{VALUE_PLAIN, VALUE_PLAIN}));
    // Without VelmarkExtended neither event nor style attributes are rewritten.
    dir_conf *plain = conf({"VelmarkURLMap /a /b"});
    EXPECT_EQ(kinds(plain, "p", {"onclick", "x", "style", "x"}),
              (std::vector<int>{VALUE_PLAIN, VALUE_PLAIN}));
}

TEST_F(Places, AdditionsMergeAcrossSectionsAndKeepTheBuiltInKinds)
{
    // The outer section adds places for any element, for img and for an event; the inner one
    // repeats data-full, so the merge also meets a duplicate.
    dir_conf *outer = section({{"VelmarkLinks", "*", "data-src"},
                               {"VelmarkLinks", "img", "data-full"},
                               {"VelmarkEvents", "onload"}});
    // Written as IMG and Data-Zoom but looked up below in lower case, which shows that added names
    // are matched without regard to case.
    dir_conf *inner = section({{"VelmarkLinks", "IMG", "Data-Zoom", "data-full"},
                               {"VelmarkLinks", "meta", "data-u"},
                               {"VelmarkEvents", "x-on:click"}});
    dir_conf *m = vtest::merge(pool, outer, inner);
    const std::vector<const char *> img = {"src", "x", "srcset", "x", "data-full", "x",
                                           "data-zoom", "x", "data-src", "x", "onload", "x",
                                           "x-on:click", "x"};
    EXPECT_EQ(kinds(m, "img", img),
              (std::vector<int>{VALUE_LINK, VALUE_SRCSET, VALUE_LINK, VALUE_LINK, VALUE_LINK,
                                VALUE_EVENT, VALUE_EVENT}));
    // Read after the merge: data-zoom and x-on:click come from the inner section alone and must
    // still be plain here, which shows that the merge did not write into its first side.
    EXPECT_EQ(kinds(outer, "img", img),
              (std::vector<int>{VALUE_LINK, VALUE_SRCSET, VALUE_LINK, VALUE_PLAIN, VALUE_LINK,
                                VALUE_EVENT, VALUE_PLAIN}));
    // The counterpart for the second side: data-src and onload belong to the outer section and
    // must still be plain here.
    EXPECT_EQ(kinds(inner, "img", img),
              (std::vector<int>{VALUE_LINK, VALUE_SRCSET, VALUE_LINK, VALUE_LINK, VALUE_PLAIN,
                                VALUE_PLAIN, VALUE_EVENT}));
    // A META's added attribute and its content's kind by the neighbours, together.
    EXPECT_EQ(kinds(m, "meta", {"http-equiv", "refresh", "content", "x", "data-u", "x"}),
              (std::vector<int>{VALUE_PLAIN, VALUE_REFRESH, VALUE_LINK}));
    EXPECT_EQ(kinds(m, "meta", {"content", "x", "data-u", "x"}),
              (std::vector<int>{VALUE_PLAIN, VALUE_LINK}));
    // Neither side changed; merging again through an empty section changes nothing.
    EXPECT_EQ(kinds(vtest::merge(pool, m, conf({})), "img", img), kinds(m, "img", img));
    // As with the rules, a side without additions lets the other side's places be shared instead
    // of copied.
    EXPECT_EQ(vtest::merge(pool, outer, conf({}))->places, outer->places);
}

// A tokenizer may leave unrecorded what attribute_may_matter says cannot matter: it must
// say "may" for every attribute some element gives a kind other than plain, and for what
// a META's rules read.
TEST_F(Places, NamesThatMayMatterCoverEveryKindButPlain)
{
    const char *elements[] = {"a",     "area",   "img",   "link", "meta",  "script", "form",
                              "input", "button", "video", "body", "html",  "head",   "object",
                              "use",   "image",  "frame", "q",    "span",  "div"};
    const char *names[] = {"href",     "src",       "srcset",      "imagesrcset", "ping",
                           "poster",   "formaction", "action",     "background",  "cite",
                           "codebase", "classid",   "data",        "usemap",      "longdesc",
                           "profile",  "manifest",  "for",         "xlink:href",  "content",
                           "onclick",  "onload",    "style",       "class",       "id",
                           "title",    "data-src",  "data-full",   "alt",         "type"};
    struct {
        dir_conf *conf;
        // Which kinds of rule the record holds, stated by hand to agree with its flags: a rule
        // with h applies to no links, so link is 0 in that row.
        int link, event, script;
    } sections[] = {
        {section({}), 1, 1, 1},
        {conf({"VelmarkURLMap /a /b"}), 1, 0, 0},
        {conf({"VelmarkURLMap /a /b h", "VelmarkExtended On"}), 0, 1, 1},
        {section({{"VelmarkLinks", "*", "data-src"}, {"VelmarkEvents", "all"}}), 1, 1, 1},
    };
    for (const auto &sec : sections) {
        filter_ctx ctx;
        memset(&ctx, 0, sizeof(ctx));
        ctx.conf = sec.conf;
        ctx.have_link_rules = sec.link;
        ctx.have_event_rules = sec.event;
        ctx.have_script_rules = sec.script;
        for (const char *element : elements)
            for (const char *name : names) {
                // The extra http-equiv pair makes a META's content count as a refresh, so that
                // this kind is met as well; the two nulls close the list.
                const char *pairs[] = {name, "x", "http-equiv", "refresh", nullptr, nullptr};
                const tag_rules *tag = tag_rules_of(&ctx, element, pairs);
                // The check goes one way. Saying "may" of a plain attribute costs a little work,
                // but saying "cannot" of any other would leave its value unrewritten.
                if (attribute_kind(&ctx, tag, name) != VALUE_PLAIN) {
                    EXPECT_TRUE(attribute_may_matter(&ctx, name, strlen(name)))
                        << element << " " << name;
                }
            }
        // These names are plain themselves, but the kind of a META's content is read from them, so
        // dropping one would change how its neighbour is treated.
        if (sec.link) {
            for (const char *name : {"http-equiv", "name", "property", "content"})
                EXPECT_TRUE(attribute_may_matter(&ctx, name, strlen(name))) << name;
        }
        // The table by first byte and length leaves out no name that may matter.
        attribute_filter f;
        attribute_filter_of(&ctx, &f);
        // One word of bits for each possible first byte; bit n set means that a name of n
        // characters with that first byte may matter.
        uint32_t lengths[256];
        attribute_filter_lengths(&f, lengths);
        for (const char *name : names) {
            const size_t n = strlen(name);
            if (attribute_may_matter(&ctx, name, n)) {
                // For "href" this reads bit 4 of the entry for 'h'. The shift needs names shorter
                // than 32 characters, and the longest here has 11. The cast keeps the index from
                // going negative where char is signed.
                EXPECT_TRUE((lengths[static_cast<unsigned char>(name[0])] >> n) & 1u) << name;
            }
        }
    }
    // What most tags are made of is passed over where the section added no places.
    filter_ctx ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.conf = section({});
    ctx.have_link_rules = ctx.have_event_rules = ctx.have_script_rules = 1;
    // The near misses matter most here: "on" has nothing after its prefix, "hreflang" begins like
    // href, and data-src counts only where a section adds it.
    for (const char *name : {"class", "id", "title", "alt", "type", "data-src", "on", "hreflang"})
        EXPECT_FALSE(attribute_may_matter(&ctx, name, strlen(name))) << name;
    // and most of them by their first byte and length alone
    attribute_filter f;
    attribute_filter_of(&ctx, &f);
    uint32_t lengths[256];
    attribute_filter_lengths(&f, lengths);
    for (const char *name : {"class", "id", "title", "alt", "type"})
        EXPECT_FALSE((lengths[static_cast<unsigned char>(name[0])] >> strlen(name)) & 1u) << name;
    // The name has 13 characters, so bit 13 for 'o' must be set even though it is not in the list
    // of names above.
    EXPECT_TRUE((lengths['o'] >> strlen("onpointerdown")) & 1u);
    // A name is matched whole, not by its first bytes.
    EXPECT_FALSE(attribute_may_matter(&ctx, "hrefx", 4 + 1));
    // Same bytes, but a length of 4 makes the name "href": the length decides where the name ends,
    // not a terminating zero.
    EXPECT_TRUE(attribute_may_matter(&ctx, "hrefx", 4));
}

// "all" goes by the prefix: even "one" is an event, having a character after "on", while "data-on"
// is not, since the prefix must come first.
TEST_F(Places, EventsAllTakesEveryOnAttribute)
{
    dir_conf *c = section({{"VelmarkEvents", "all"}});
    EXPECT_EQ(kinds(c, "body", {"onload", "x", "onpointerdown", "x", "one", "x", "data-on", "x"}),
              (std::vector<int>{VALUE_EVENT, VALUE_EVENT, VALUE_EVENT, VALUE_PLAIN}));
    // The merge may join "all" with a named attribute from another section, though a single
    // directive line may not hold both, as the refusals below show.
    dir_conf *m = vtest::merge(pool, c, section({{"VelmarkEvents", "x-on:click"}}));
    EXPECT_EQ(kinds(m, "p", {"onpointerup", "x", "x-on:click", "x"}),
              (std::vector<int>{VALUE_EVENT, VALUE_EVENT}));
}

// The rows cover bad characters in names, a doubled wildcard, and "all" mixed with a name in
// either order. In those last two it is the second word that is refused, so the handler has to
// remember what the first one did.
TEST_F(Places, MalformedWordsAreRefusedNamingThem)
{
    struct {
        std::vector<std::string> words;
        const char *naming;
    } rows[] = {
        {{"VelmarkLinks", "div", "data url"}, "\"data url\" is no attribute name"},
        {{"VelmarkLinks", "div", "a/b"}, "\"a/b\" is no attribute name"},
        {{"VelmarkLinks", "-div", "x"}, "\"-div\" is no element name"},
        {{"VelmarkLinks", "**", "x"}, "\"**\" is no element name"},
        {{"VelmarkEvents", "on\"x"}, "\"on\"x\" is no attribute name"},
        {{"VelmarkEvents", "onfoo", "all"}, "also names \"onfoo\""},
        {{"VelmarkEvents", "all", "onfoo"}, "also names \"onfoo\""},
    };
    for (const auto &row : rows) {
        // A fresh record for each row, because accepted words stay in it and could cause or change
        // a refusal in the next row. It comes from conf() and not section(), which expects its
        // words to be accepted.
        dir_conf *c = conf({});
        std::string refusal = iterate(pool, c, row.words);
        // An accepted row gives an empty string, in which neither text is found, so a missing
        // refusal fails here as well.
        EXPECT_NE(refusal.find(row.naming), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(row.words[0]), std::string::npos) << refusal;
    }
}

}  // namespace
