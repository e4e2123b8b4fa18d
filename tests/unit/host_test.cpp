// The stand-in host itself: where its behaviour must match httpd's for the module's tests
// to mean anything.
#include <gtest/gtest.h>

#include "test_host.h"

namespace {

struct Host : ::testing::Test {
    // Regexes and strings a test makes live in a child of the global pool, so TearDown frees them
    // together and no test leans on another's.
    void SetUp() override { vtest::init(); apr_pool_create(&pool, vtest::global_pool()); }
    void TearDown() override { apr_pool_destroy(pool); }
    apr_pool_t *pool = nullptr;
};

TEST_F(Host, RegexDefaultsAreDotallAndDollarEndOnly)
{
    // With flags 0 the dot must cross a newline, and "$" must refuse "a\n", where PCRE's own
    // default would accept the spot before a final newline.
    ap_regex_t *dot = ap_pregcomp(pool, "a.b", 0);
    ap_regex_t *dollar = ap_pregcomp(pool, "a$", 0);
    ASSERT_TRUE(dot && dollar);
    EXPECT_EQ(ap_regexec(dot, "a\nb", 0, nullptr, 0), 0);
    EXPECT_EQ(ap_regexec(dollar, "a\n", 0, nullptr, 0), AP_REG_NOMATCH);
    EXPECT_EQ(ap_pregcomp(pool, "a(", 0), nullptr);
}

TEST_F(Host, UnusedAndUnmatchedGroupsAreMinusOne)
{
    ap_regex_t *re = ap_pregcomp(pool, "(a)|(b)", 0);
    ap_regmatch_t pm[5];
    // Group 1 takes "a" at 1..2. Group 2 belongs to the branch not taken, and slots 3 and 4 lie
    // past the pattern's two groups, so those three must be filled with -1 and not left
    // uninitialised.
    ASSERT_EQ(ap_regexec_len(re, "xa", 2, 5, pm, 0), 0);
    EXPECT_EQ(pm[0].rm_so, 1);
    EXPECT_EQ(pm[1].rm_eo, 2);
    for (int i : {2, 3, 4})
        EXPECT_EQ(pm[i].rm_so, -1) << i;
}

struct SubCase {
    const char *pattern, *subject, *replacement, *expected;
};

class Pregsub : public Host, public ::testing::WithParamInterface<SubCase> {};

TEST_P(Pregsub, Expands)
{
    const SubCase &c = GetParam();
    ap_regex_t *re = ap_pregcomp(pool, c.pattern, 0);
    ap_regmatch_t pm[10];
    ASSERT_EQ(ap_regexec(re, c.subject, 10, pm, 0), 0);
    const char *got = ap_pregsub(pool, c.replacement, c.subject, 10, pm);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.expected);
}

// On "abcd", $2 is "c", $1 is "b" and $0 is "bc", hence "cbbc". An unmatched or nonexistent group
// expands to nothing. The third replacement reads \$1\\$ once C++ has unescaped it: the escaped
// dollar is literal, the double backslash gives one, and a "$" with no digit stays.
INSTANTIATE_TEST_SUITE_P(Cases, Pregsub,
                         ::testing::Values(SubCase{"(b)(c)", "abcd", "[$2$1$0]", "[cbbc]"},
                                           SubCase{"(x)?b", "ab", "<$1>", "<>"},
                                           SubCase{"b", "ab", "\\$1\\\\$", "$1\\$"},
                                           SubCase{"b", "ab", "$9", ""}));

TEST_F(Host, PregsubRefusesResultsOfSixtyFourKilobytes)
{
    std::string subject(32 * 1024, 'x');
    ap_regex_t *re = ap_pregcomp(pool, "x+", 0);
    ap_regmatch_t pm[10];
    ASSERT_EQ(ap_regexec(re, subject.c_str(), 10, pm, 0), 0);
    // Two copies of 32768 bytes make 65536, which is refused with a null; one copy goes through
    // whole.
    EXPECT_EQ(ap_pregsub(pool, "$0$0", subject.c_str(), 10, pm), nullptr);
    const char *one = ap_pregsub(pool, "$0", subject.c_str(), 10, pm);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(strlen(one), subject.size());
}

}  // namespace
