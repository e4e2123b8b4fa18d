// Rewriting cases that a real server cannot easily arrange: replacements past the host's
// expansion limit, groups that did not take part, and rules that match the empty string,
// in each of the three places rules apply.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

enum Place { LINK, EVENT, SCRIPT, SRCSET, STYLE };

std::string wrap(Place place, const std::string &value)
{
    switch (place) {
    case LINK: return "<html><body><a href=\"" + value + "\">t</a></body></html>";
    case EVENT: return "<html><body><p onclick=\"" + value + "\">t</p></body></html>";
    case SCRIPT: return "<html><head><script>" + value + "</script></head></html>";
    case SRCSET: return "<html><body><img srcset=\"" + value + "\"></body></html>";
    case STYLE: return "<html><body><p style=\"" + value + "\">t</p></body></html>";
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

// n image candidates under the prefix, with descriptors.
std::string many(const std::string &prefix, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += (i ? ", " : "") + prefix + std::to_string(i) + ".png " + std::to_string(i) + "w";
    return out;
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
        RewriteCase{"empty_regex_script", SCRIPT, empty_regex, "xxaxx", "--a--", 0, ""},
        // In a list each URL is a value of its own: its own error, its own empty match; in a
        // style attribute the rules see each url(...) and nothing else.
        RewriteCase{"too_long_srcset", SRCSET, doubling, xs + " 1x, " + xs + ";y 2x",
                    xs + " 1x, " + xs + ";y 2x", 2, "Rule for \"x+\""},
        RewriteCase{"empty_literal_srcset", SRCSET, empty_literal, "a 1x,b", "-a 1x,-b", 0, ""},
        RewriteCase{"empty_regex_style", STYLE, empty_regex, "c:url(a) x", "c:-u-r-l-(-a-)- x", 0,
                    ""},
        RewriteCase{"many_candidates", SRCSET, {"VelmarkURLMap /i/ /app/i/"}, many("/i/", 20000),
                    many("/app/i/", 20000), 0, ""}),
    [](const ::testing::TestParamInfo<RewriteCase> &info) { return std::string(info.param.name); });

// ---- values with URLs among other text ------------------------------------------------------

// The start tag that holds the value, before and after it. The rules are those that
// docs/publishing.md recommends, with the guard for protocol-relative URLs that
// docs/directives.md gives (a literal "//" that maps to itself, and no "//" in the regular
// expression's look-ahead): without it "/" "/app/" makes "//cdn/x" into "/app//cdn/x".
struct ValueCase {
    const char *name;
    const char *before, *after;  // the tag around value: before + value + after
    std::string value, expected;
};

void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.name; }

class Values : public ::testing::TestWithParam<ValueCase> {};

const std::vector<std::string> recommended = {
    "VelmarkURLMap \"http://app.internal:8080/\" \"/app/\"",
    "VelmarkURLMap \"//\" \"//\" ec",
    "VelmarkURLMap \"/\" \"/app/\" ec",
    "VelmarkURLMap \"(['\\\"])/(?!app/|/)\" \"$1/app/\" Rh",
    "VelmarkExtended On",
};

TEST_P(Values, GiveExactly)
{
    const ValueCase &c = GetParam();
    std::string error;
    dir_conf *conf = vtest::configure(vtest::global_pool(), recommended, &error);
    ASSERT_NE(conf, nullptr) << error;
    auto page = [&](const std::string &v) {
        return "<html><body>" + std::string(c.before) + v + c.after + "</body></html>";
    };
    vtest::Request req(conf, "text/html; charset=utf-8");
    req.send({vtest::data(page(c.value)), vtest::eos()});
    EXPECT_EQ(req.output, page(c.expected));
    EXPECT_TRUE(req.messages(APLOG_ERR).empty());
}

const char *const img_srcset = "<img srcset=\"", *const end_img = "\">";
const char *const a_ping = "<a ping=\"", *const end_a = "\">t</a>";
const char *const p_style = "<p style=\"", *const end_p = "\">t</p>";

INSTANTIATE_TEST_SUITE_P(
    Table, Values,
    ::testing::Values(
        // Image candidates: each URL on its own, descriptors and separators byte for byte.
        ValueCase{"srcset_two", img_srcset, end_img, "/a.png 1x, /b.png 2x",
                  "/app/a.png 1x, /app/b.png 2x"},
        ValueCase{"srcset_spacing_kept", img_srcset, end_img, "  /a.png\t1x ,\n/b.png  480w  ",
                  "  /app/a.png\t1x ,\n/app/b.png  480w  "},
        ValueCase{"srcset_comma_in_url", img_srcset, end_img, "/a,b.png 1x,/c.png",
                  "/app/a,b.png 1x,/app/c.png"},
        // Without whitespace it is all one URL, less its trailing commas.
        ValueCase{"srcset_trailing_commas_end_url", img_srcset, end_img, "/a.png,,/b.png,",
                  "/app/a.png,,/b.png,"},
        ValueCase{"srcset_trailing_comma_then_next", img_srcset, end_img, "/a.png, /b.png,, /c",
                  "/app/a.png, /app/b.png,, /app/c"},
        ValueCase{"srcset_leading_commas", img_srcset, end_img, ",, /a.png", ",, /app/a.png"},
        ValueCase{"srcset_parens_in_descriptor", img_srcset, end_img, "/a.png x(1,2), /b.png",
                  "/app/a.png x(1,2), /app/b.png"},
        ValueCase{"srcset_absolute_and_relative", img_srcset, end_img,
                  "http://app.internal:8080/a.png 1x, b.png 2x, //cdn/c.png 3x",
                  "/app/a.png 1x, b.png 2x, //cdn/c.png 3x"},
        ValueCase{"srcset_data_url", img_srcset, end_img, "data:image/png;base64,AAA= 1x, /b 2x",
                  "data:image/png;base64,AAA= 1x, /app/b 2x"},
        ValueCase{"srcset_empty", img_srcset, end_img, "", ""},
        ValueCase{"srcset_only_separators", img_srcset, end_img, " , ", " , "},
        // ping: URLs separated by whitespace.
        ValueCase{"ping_mailto_fragment", a_ping, end_a, "mailto:x@y #f //cdn/p",
                  "mailto:x@y #f //cdn/p"},
        ValueCase{"ping_list", a_ping, end_a, "/p1  http://app.internal:8080/p2\t/p3 ",
                  "/app/p1  /app/p2\t/app/p3 "},
        // A refresh META's URL, as browsers find it.
        ValueCase{"refresh_url", "<meta http-equiv=\"refresh\" content=\"", "\">",
                  "5; url=/next", "5; url=/app/next"},
        ValueCase{"refresh_quoted", "<meta http-equiv=\"Refresh\" content=\"", "\">",
                  "0;URL = '/next' tail", "0;URL = '/app/next' tail"},
        ValueCase{"refresh_bare", "<meta http-equiv=\"refresh\" content=\"", "\">",
                  "3,/next", "3,/app/next"},
        ValueCase{"refresh_fraction_space", "<meta http-equiv=\"refresh\" content=\"", "\">",
                  " .5 url=/n", " .5 url=/app/n"},
        ValueCase{"refresh_no_url", "<meta http-equiv=\"refresh\" content=\"", "\">", "30",
                  "30"},
        ValueCase{"refresh_not_a_time", "<meta http-equiv=\"refresh\" content=\"", "\">",
                  "soon; url=/x", "soon; url=/x"},
        ValueCase{"refresh_urn_is_the_url", "<meta http-equiv=\"refresh\" content=\"", "\">",
                  "1; urn=/x", "1; urn=/x"},
        ValueCase{"og_image", "<meta property=\"og:image\" content=\"", "\">",
                  "http://app.internal:8080/i.png", "/app/i.png"},
        ValueCase{"meta_other_content_stays", "<meta name=\"description\" content=\"", "\">",
                  "/not/a/link", "/not/a/link"},
        // style: each url(...) by the script rules, the rest untouched.
        ValueCase{"style_quoted", p_style, end_p,
                  "background:url('/logo.png') no-repeat; content:'/x'",
                  "background:url('/app/logo.png') no-repeat; content:'/x'"},
        ValueCase{"style_absolute_unquoted", p_style, end_p,
                  "background: URL( http://app.internal:8080/i.png )",
                  "background: URL( /app/i.png )"},
        ValueCase{"style_two", p_style, end_p, "a:url(&quot;/1&quot;);b:url('/2')",
                  "a:url(&quot;/app/1&quot;);b:url('/app/2')"},
        ValueCase{"style_other_function", p_style, end_p, "a:myurl('/1');b:attr('/2')",
                  "a:myurl('/1');b:attr('/2')"},
        ValueCase{"style_unterminated", p_style, end_p, "a:url('/1", "a:url('/1"},
        ValueCase{"style_fragment_and_data", p_style, end_p,
                  "filter:url('#f');background:url('data:image/gif;base64,R0=')",
                  "filter:url('#f');background:url('data:image/gif;base64,R0=')"},
        ValueCase{"style_protocol_relative", p_style, end_p, "background:url('//cdn/x.png')",
                  "background:url('//cdn/x.png')"}),
    [](const ::testing::TestParamInfo<ValueCase> &info) { return std::string(info.param.name); });

// Generated image-candidate lists whose URLs are known by construction: every separator,
// descriptor and comma inside a URL comes out byte for byte, every URL is rewritten. (Commas
// that end a URL end it only before whitespace: "/a,/b" is one URL.)
TEST(GeneratedSrcset, EachUrlByConstruction)
{
    std::string error;
    dir_conf *conf = vtest::configure(vtest::global_pool(), {"VelmarkURLMap / /app/"}, &error);
    ASSERT_NE(conf, nullptr) << error;
    std::mt19937 rng(20261221);
    auto pick = [&](const std::string &from) { return from[rng() % from.size()]; };
    auto some = [&](const std::string &from, int most) {
        std::string out;
        for (int n = rng() % (most + 1); n > 0; n--)
            out += pick(from);
        return out;
    };
    const std::string spaces = " \t\n", url_bytes = "ab09./,-_?=", descriptors[] = {
        "1x", "2.5x", "480w", "100h", "x(1, 2)", "(,)"};
    for (int round = 0; round < 2000; round++) {
        std::string value, expected;
        const int candidates = 1 + rng() % 5;
        std::string lead = some(spaces + ",", 3);
        value = expected = lead;
        for (int c = 0; c < candidates; c++) {
            std::string url = "/" + some(url_bytes, 8);
            while (url.back() == ',')
                url.pop_back();
            value += url;
            expected += "/app" + url;
            std::string rest;
            const bool last = c + 1 == candidates;
            if (rng() % 2) {
                for (int d = 1 + rng() % 2; d > 0; d--)
                    rest += pick(spaces) + some(spaces, 2) + descriptors[rng() % 6];
                rest += some(spaces, 2);
                if (!last)
                    rest += "," + some(spaces + ",", 3);
            }
            else if (!last) {
                rest += rng() % 2 ? pick(spaces) + some(spaces, 2) + "," + some(spaces + ",", 2)
                                  : "," + some(",", 2) + pick(spaces) + some(spaces + ",", 2);
            }
            else {
                rest += some(spaces + ",", 3);
            }
            value += rest;
            expected += rest;
        }
        auto page = [](const std::string &v) {
            return "<html><body><img srcset=\"" + v + "\"></body></html>";
        };
        vtest::Request req(conf, "text/html; charset=utf-8");
        req.send({vtest::data(page(value)), vtest::eos()});
        ASSERT_EQ(req.output, page(expected)) << "round " << round;
    }
}

}  // namespace
