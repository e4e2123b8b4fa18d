// The html5 engine through the filter ("VelmarkEngine html5"): every byte a rule leaves
// alone comes out as it came, whatever the cuts; rewritten values are matched as a browser
// reads them and written back escaped; script, style and comment text, limits, META
// promotion, DOCTYPE, flushes, and the hand-over of non-ASCII charsets to libxml2.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

using vtest::Request;

// Every configuration starts with the html5 engine line, so the tests' own lines come after it.
// The check is EXPECT rather than ASSERT because ASSERT returns without a value and cannot stand
// in a function that returns one; after a configuration error the null pointer therefore reaches
// the caller, with the error text already reported.
const dir_conf *conf_of(const std::vector<std::string> &lines)
{
    std::vector<std::string> all = {"VelmarkEngine html5"};
    all.insert(all.end(), lines.begin(), lines.end());
    std::string error;
    const dir_conf *conf = vtest::configure(vtest::global_pool(), all, &error);
    EXPECT_NE(conf, nullptr) << error;
    return conf;
}

// The body goes through in one run, with no cuts asked for. The tests with random cuts either take
// this result as their reference or first compare it with an expected page.
std::string through(const dir_conf *conf, const std::string &body,
                    const char *ctype = "text/html")
{
    return vtest::filter_whole(conf, body, ctype);
}

// Every cut of the body in two, in one brigade and in two: the same output as whole.
void expect_every_split(const dir_conf *conf, const std::string &body, const std::string &want,
                        const char *ctype = "text/html")
{
    // Both ends are included, so a body of n bytes is run n + 1 times, the first and last time
    // with an empty piece. The low bit of the position picks the brigade form, so each position is
    // tried in one form and its neighbour in the other. The total work grows with the square of
    // the length, so keep bodies short here. A failing ASSERT leaves only this helper; the calling
    // test goes on.
    for (size_t at = 0; at <= body.size(); at++)
        ASSERT_EQ(vtest::filter_split(conf, body, ctype, {at}, at & 1), want) << "cut at " << at;
}

// One parameter of the Identity tests. The body is a std::string because a page may hold zero
// bytes, at which a plain C string would end.
struct Page {
    const char *name;
    std::string body;
};

// GoogleTest finds this overload through the parameter's namespace and prints the page's name on
// failure. Without it the report would show the raw bytes of the struct.
void PrintTo(const Page &p, std::ostream *os) { *os << p.name; }

// Bytes that are not valid UTF-8: 0xff and 0xfe never occur in it, 0xc3 is followed by 0x28, which
// is no continuation byte, and 0xe9 0x80 is a three-byte sequence cut short. The zero bytes are
// the reason for an array: its size, less one for the terminator, gives the true length.
const char bytes_page[] = "<p title=\"\xff\xfe\">\xc3\x28 \xe9\x80</p><p x=\"\0\">\0</p>";

// count places to cut a body of size bytes, in order, drawn from seed (which moves on).
std::vector<size_t> random_cuts(unsigned &seed, int count, size_t size)
{
    // The result may hold the same place twice, which makes an empty piece, as well as 0 and size
    // themselves.
    std::vector<size_t> cuts;
    for (int i = 0; i < count; i++) {
        // A linear congruential step; the unsigned product wraps, which is well defined. From seed
        // 7 the first step gives 3429651764. The shift then drops the low eight bits, which repeat
        // with short periods in such a generator, leaving 13397077; for a size of 9 the remainder
        // by 10 makes the cut 7.
        seed = seed * 1103515245u + 12345u;
        cuts.push_back((seed >> 8) % (size + 1));
    }
    // The cuts are drawn in no order, but pieces taken from one cut to the next need them
    // ascending.
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// Pages whose every byte an engine that writes the document anew would change.
const std::vector<Page> &tricky_pages()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for whoever holds it.
    static const std::vector<Page> pages = {
        {"doctype and xml declaration",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD "
         "XHTML 1.0 Strict//EN\" \"x.dtd\">\n<HTML><Body>x</Body></HTML>"},
        {"case, quoting, entities",
         "<A HREF='/x?a=1&amp;b=2' Title=\"t&quot;\" data-x=v CLASS>&copy;&amp &#x41;</A>"},
        {"comments",
         "<!-- a --><!---><!-->x<!-- - -- --!><p>x<!--y-->z</p><!--[if IE]><p><![endif]-->"},
        {"bogus comments and end-tag attributes",
         "<? pi ?></3 x><!x><p></p title=\">x\">y</p>"},
        {"raw text",
         "<script>if (a<b && c>d) document.write('</p><a href=\"/x\">');</script>"
         "<style>a>b{c:'</a>'}</style><textarea><a href=/x></textarea><title><b></title>"},
        {"script escapes",
         "<script><!-- <script> x </script> y --></script><p>after</p>"},
        {"foreign content",
         "<svg><![CDATA[<a href=\"/x\">]]><style><a href=/y></style></svg><math><mi><b>x</b>"
         "</mi></math>"},
        {"whitespace and unclosed",
         "  \r\n\t<p   class = a\n>x</p  >\n<img src=\"a.png\"/><br/><p>end<"},
        {"plaintext", "<p>x<plaintext><a href=\"/x\"></plaintext>"},
        {"bytes", std::string(bytes_page, sizeof bytes_page - 1)},
        {"byte-order mark", "\xEF\xBB\xBF<p>bom</p>"},
        {"cut tag at end", "<p>text</p><a href=\"/x"},
    };
    return pages;
}

// Each page becomes a test of its own, so one failing page does not hide the others.
class Identity : public ::testing::TestWithParam<Page> {};

// With no rule that matches, the output is the input, byte for byte, however it is cut.
TEST_P(Identity, NoMatchingRuleCopiesEveryByte)
{
    const std::string &body = GetParam().body;
    // The first configuration has no rules at all. The second turns on extended rewriting and META
    // reading and adds a literal and a regex rule whose texts occur in none of the pages, so the
    // engine has to look for matches and still copy everything. A page added to the list must not
    // contain those texts, nor a META that sets a header.
    for (const dir_conf *conf :
         {conf_of({}), conf_of({"VelmarkExtended On", "VelmarkMeta On",
                                "VelmarkURLMap http://nowhere.example/ /n/",
                                "VelmarkURLMap \"zz(q+)zz\" \"$1\" R"})}) {
        Request req(conf, "text/html; charset=utf-8");
        req.send({vtest::data(body), vtest::eos()});
        EXPECT_EQ(req.output, body);
        // The count would show the type being set again to the same string, which the comparison
        // of the type itself cannot.
        EXPECT_EQ(req.content_type_calls, 0);
        EXPECT_STREQ(req.r->content_type, "text/html; charset=utf-8");
        expect_every_split(conf, body, body);
    }
}

// ValuesIn copies the pages, and each test's name ends in the page's index in the list, so
// inserting a page in the middle renumbers the ones after it.
INSTANTIATE_TEST_SUITE_P(Pages, Identity, ::testing::ValuesIn(tricky_pages()));

// ---- rewriting ------------------------------------------------------------------------

struct Rewrite {
    // Serves only as the label in failure reports.
    const char *name;
    // Configuration lines added after the engine line, in the order in which the rules are to be
    // tried.
    std::vector<std::string> lines;
    std::string in;
    // The exact expected output, including the bytes around the changed values.
    std::string out;
};

void PrintTo(const Rewrite &c, std::ostream *os) { *os << c.name; }

const std::vector<std::string> back = {"VelmarkURLMap http://back.example/ /front/"};

// Seventy literal link rules "/pN/" -> "/qN/", then one that "/p1/..." would match too.
std::vector<std::string> many_link_rules()
{
    // The returned list has 71 rules. With them /p1/x becomes /q1/x through the second rule, /p1x
    // matches only the last one and becomes /wrongx, and /p70/ matches none, since /p7/ needs a
    // slash where the 0 stands.
    std::vector<std::string> lines;
    for (int i = 0; i < 70; i++)
        lines.push_back("VelmarkURLMap /p" + std::to_string(i) + "/ /q" + std::to_string(i) + "/");
    // It has to come last: /p1 is also the start of /p1/ and of /p10/ to /p19/, so a result
    // starting with /wrong for one of those links shows that a later rule was tried before an
    // earlier one.
    lines.push_back("VelmarkURLMap /p1 /wrong");
    return lines;
}

// Each row gives a name, the rules, the input and the output. A changed value is escaped for its
// quoting: double quotes need &quot; and &amp;, single quotes need &#39; and &amp;, and an
// unquoted value gains double quotes. A value that comes out equal after decoding keeps its
// spelling: &#x62; reads as b, the rule (b)$ gives back b, and the page still says &#x62;. Order
// matters too: /aaaaaaaaX meets the regex first and becomes /LX, while /aX falls through to the
// literal /a and becomes /A/X.
const std::vector<Rewrite> rewrites = {
    {"double quoted", back, "<a class=x href=\"http://back.example/a\">t</a>",
     "<a class=x href=\"/front/a\">t</a>"},
    {"single quoted, quote in the result", {"VelmarkURLMap /a/ \"/it's/\""},
     "<a href='/a/x'>", "<a href='/it&#39;s/x'>"},
    {"unquoted gets quotes", back, "<img src=http://back.example/i.png alt=x>",
     "<img src=\"/front/i.png\" alt=x>"},
    {"a literal's replacement holding '&' and both quotes, in each quoting",
     {"VelmarkURLMap /a/ \"/q'\\\"&/\""}, "<a href=\"/a/1\"><a href='/a/2'><a href=/a/3>",
     "<a href=\"/q'&quot;&amp;/1\"><a href='/q&#39;\"&amp;/2'><a href=\"/q'&quot;&amp;/3\">"},
    {"a regex's replacement holding '&' and both quotes, in each quoting",
     {"VelmarkURLMap \"^/r/(.*)$\" \"/s'$1\\\"\\&\" R"},
     "<a href=\"/r/x\"><a href='/r/y'><img src=/r/z>",
     "<a href=\"/s'x&quot;&amp;\"><a href='/s&#39;y\"&amp;'><img src=\"/s'z&quot;&amp;\">"},
    {"a reference read in a single-quoted value is written again", back,
     "<a href='http://back.example/it&#39;s&amp;'>", "<a href='/front/it&#39;s&amp;'>"},
    {"link rules tried in their order, by first byte and length",
     {"VelmarkURLMap \"^/aaaaaaaa(.*)$\" /L$1 R", "VelmarkURLMap \"^/b(.*)$\" /B$1 R",
      "VelmarkURLMap /a /A/", "VelmarkURLMap Http://Back/ /front/"},
     "<a href=\"/aaaaaaaaX\"><a href=\"/aX\"><a href=\"/bX\"><a href=\"#\"><a href=\"/\">"
     "<a href=\"hTTP://back/y\"><a href=\"\"><a href=\"/aaaaaaaa\">",
     "<a href=\"/LX\"><a href=\"/A/X\"><a href=\"/BX\"><a href=\"#\"><a href=\"/\">"
     "<a href=\"/front/y\"><a href=\"\"><a href=\"/L\">"},
    {"more link rules than are indexed, still in their order", many_link_rules(),
     "<a href=\"/p0/x\"><a href=\"/p1/x\"><a href=\"/p69/x\"><a href=\"/p1x\"><a href=\"/p70/\">",
     "<a href=\"/q0/x\"><a href=\"/q1/x\"><a href=\"/q69/x\"><a href=\"/wrongx\"><a href=\"/p70/\">"},
    {"matched as read: references decoded", back,
     "<a href=\"&#x68;ttp://back.example/?a=1&amp;b=2&quot;\">",
     "<a href=\"/front/?a=1&amp;b=2&quot;\">"},
    {"valueless attribute", {"VelmarkURLMap \"^$\" \"/empty\" R"}, "<a href>x</a>",
     "<a href=\"/empty\">x</a>"},
    {"a literal rule matches in any case", back, "<a href=\"HTTP://Back.Example/a\">",
     "<a href=\"/front/a\">"},
    {"links without the rules' texts pass; those with them, in any case or in references, not",
     {"VelmarkURLMap \"^https?://back\\.example/(.*)$\" /front/$1 R",
      "VelmarkURLMap //other.example/ /o/"},
     "<a class=\"reference internal\" href=\"#section\" title=\"back.example\">"
     "<a class=\"reference internal\" href=\"//OTHER.Example/x\" title=\"t\">"
     "<a class=\"c\" href=\"http:&#47;&#47;back.example/b\">"
     "<a title=\"x > y\" class=\"c\" href=\"https://back.example/c\">"
     "<img alt=\"a long alternative text for the image\" src=\"https://back.example/i.png\">",
     "<a class=\"reference internal\" href=\"#section\" title=\"back.example\">"
     "<a class=\"reference internal\" href=\"/o/x\" title=\"t\">"
     "<a class=\"c\" href=\"/front/b\">"
     "<a title=\"x > y\" class=\"c\" href=\"/front/c\">"
     "<img alt=\"a long alternative text for the image\" src=\"/front/i.png\">"},
    {"a value a rule gives back as it was stays as written",
     {"VelmarkURLMap http://back.example/ http://back.example/",
      "VelmarkURLMap \"(b)$\" \"$1\" R"},
     "<a href=http://back.example/a><img src=&#x62;><a href=b title=b>",
     "<a href=http://back.example/a><img src=&#x62;><a href=b title=b>"},
    {"a regex replacing inside the value, each quote kept",
     {"VelmarkURLMap \"/a/\" \"/b/\" R"},
     "<a href='x/a/y' id=1><img src=\"/a/\" alt='/a/'><a href=/a/ >",
     "<a href='x/b/y' id=1><img src=\"/b/\" alt='/a/'><a href=\"/b/\" >"},
    {"first of duplicate attributes only", back,
     "<a href=\"http://back.example/1\" HREF=\"http://back.example/2\">",
     "<a href=\"/front/1\" HREF=\"http://back.example/2\">"},
    {"not in end tags, comments, raw text", back,
     "</a href=\"http://back.example/\"><!-- <a href=\"http://back.example/\"> -->"
     "<textarea><a href=\"http://back.example/\"></textarea>"
     "<script>'<a href=\"http://back.example/\">'</script>",
     "</a href=\"http://back.example/\"><!-- <a href=\"http://back.example/\"> -->"
     "<textarea><a href=\"http://back.example/\"></textarea>"
     "<script>'<a href=\"http://back.example/\">'</script>"},
    {"links by namespace: <image> is an img, svg elements hold only their own, math none",
     {"VelmarkURLMap /a/ /b/"},
     "<image src=/a/1 href=/a/2><use href=/a/3><a xlink:href=/a/4 href=/a/5>"
     "<svg><a href=/a/6 xlink:href=/a/7><feImage href=/a/8><iframe src=/a/9></iframe>"
     "<form action=/a/10></form></svg><math><a href=/a/11><iframe src=/a/12></iframe></math>",
     "<image src=\"/b/1\" href=/a/2><use href=/a/3><a xlink:href=/a/4 href=\"/b/5\">"
     "<svg><a href=\"/b/6\" xlink:href=\"/b/7\"><feImage href=\"/b/8\"><iframe src=/a/9></iframe>"
     "<form action=/a/10></form></svg><math><a href=/a/11><iframe src=/a/12></iframe></math>"},
    {"a select's raw-text elements hold text", {"VelmarkURLMap /a/ /b/"},
     "<select><style><a href=/a/1></style><xmp><a href=/a/2></xmp><a href=/a/3></select>",
     "<select><style><a href=/a/1></style><xmp><a href=/a/2></xmp><a href=\"/b/3\"></select>"},
    {"not in an attribute value", back, "<p title='<a href=\"http://back.example/\">'>",
     "<p title='<a href=\"http://back.example/\">'>"},
    {"event attribute, extended", {"VelmarkExtended On", "VelmarkURLMap /a/ /b/ h"},
     "<p onclick=\"go('/a/1'); go('/a/2')\" title=\"/a/\">",
     "<p onclick=\"go('/b/1'); go('/b/2')\" title=\"/a/\">"},
    {"fixups on every attribute", {"VelmarkFixups lowercase dospath"},
     "<a href=\"\\X\\Y\" title=ABC id=ok>", "<a href=\"/x/y\" title=\"abc\" id=ok>"},
    {"script, style and comment text",
     {"VelmarkExtended On", "VelmarkURLMap http://back.example/ /front/ h"},
     "<script>u='http://back.example/a'</script><style>b{x:url(http://back.example/b)}</style>"
     "<!-- http://back.example/c --><title>http://back.example/</title>",
     "<script>u='/front/a'</script><style>b{x:url(/front/b)}</style>"
     "<!-- /front/c --><title>http://back.example/</title>"},
    {"script text only with VelmarkExtended", {"VelmarkURLMap http://back.example/ /front/"},
     "<script>u='http://back.example/a'</script>", "<script>u='http://back.example/a'</script>"},
    {"strip comments", {"VelmarkStripComments On"},
     "a<!-- x -->b<!-->c<!-- unclosed", "abc"},
    // An empty comment stays where the text on either side would otherwise read as a tag
    // or a character reference once joined; elsewhere the text after continues the text
    // before, through any number of comments.
    {"a comment taken out never joins what stood around it", {"VelmarkStripComments On"},
     "<p><<!-- -->img src=x onerror=a()>&am<!--->p; &#x3<!-- --!>c; &<!---->lt;"
     "<<!-- x -->!-- y -->x<!-- --><!-- -->y&amp;<!-- -->z",
     "<p><<!---->img src=x onerror=a()>&am<!---->p; &#x3<!---->c; &<!---->lt;"
     "<<!---->!-- y -->xy&amp;z"},
    {"doctype added before the first tag", {"VelmarkDoctype HTML"},
     " \n<!-- c --><p>x</p>",
     " \n<!-- c --><!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n<p>x</p>"},
    {"page's doctype stays", {"VelmarkDoctype HTML"}, "<!doctype html><p>x</p>",
     "<!doctype html><p>x</p>"},
};

class Rewrites : public ::testing::TestWithParam<Rewrite> {};

// The whole page is compared before the cuts, so a wrong rewrite is reported apart from an error
// that appears only when a construct is split between pieces.
TEST_P(Rewrites, OutputIsInputWithTheValuesChanged)
{
    const Rewrite &c = GetParam();
    const dir_conf *conf = conf_of(c.lines);
    EXPECT_EQ(through(conf, c.in), c.out);
    expect_every_split(conf, c.in, c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, Rewrites, ::testing::ValuesIn(rewrites));

// In XHTML a CDATA section is plain text, so the img inside it is no tag and its URL must stay,
// while the real link after it is rewritten. The script holds &lt;, which must come out as
// written.
TEST(Html5Xhtml, CdataIsTextAndTheTypeStays)
{
    const dir_conf *conf = conf_of(back);
    const std::string in =
        "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
        "<p><![CDATA[<img src=\"http://back.example/x\" onerror=alert(1)>]]></p>"
        "<script>if (a &lt; b) x()</script>"
        "<a href=\"http://back.example/y\"/></body></html>";
    // The expected page is the input with one value exchanged. The searched URL ends in y and is
    // 21 characters long; the one in the CDATA section ends in x, so the search cannot hit it.
    std::string out = in;
    out.replace(out.find("http://back.example/y"), 21, "/front/y");
    Request req(conf, "application/xhtml+xml");
    req.send({vtest::data(in), vtest::eos()});
    EXPECT_EQ(req.output, out);
    EXPECT_STREQ(req.r->content_type, "application/xhtml+xml");
    expect_every_split(conf, in, out, "application/xhtml+xml");
}

// A reference in a value decodes to UTF-8; written back into a page in another charset, the
// character goes as a numeric reference, and the page's own bytes stay as they were.
TEST(Html5Charset, RewrittenValuesKeepThePagesCharset)
{
    // The first link mixes a reference with a raw 0xe9 byte, the second has only the raw byte.
    // &eacute; is U+00E9, decimal 233, hence &#233; where the page is not known to be UTF-8, and
    // the bytes c3 a9 where it is. The raw byte comes out as it was in all three cases, even under
    // UTF-8, where it is not a valid sequence.
    const dir_conf *conf = conf_of(back);
    const std::string in = "<a href=\"http://back.example/caf&eacute;\xe9\">"
                           "<a href='http://back.example/\xe9'>";
    const struct {
        const char *ctype;
        std::string out;
    } cases[] = {
        {"text/html; charset=windows-1252",
         "<a href=\"/front/caf&#233;\xe9\"><a href='/front/\xe9'>"},
        {"text/html", "<a href=\"/front/caf&#233;\xe9\"><a href='/front/\xe9'>"},
        {"text/html; charset=utf-8", "<a href=\"/front/caf\xc3\xa9\xe9\"><a href='/front/\xe9'>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(through(conf, in, c.ctype), c.out) << c.ctype;
}

// ---- limits -------------------------------------------------------------------------------

TEST(Html5Limits, PastTheTextLimitWrittenAsItCameWithOneLine)
{
    // The limit cases share this configuration. Extended rewriting is on so that script text is
    // gathered for rewriting at all, which is what brings it up against the limit.
    const dir_conf *conf =
        conf_of({"VelmarkExtended On", "VelmarkURLMap http://back.example/ /front/"});
    // The expected messages spell out sizes that follow from this length, with a limit of
    // 16777216. The p tag has 10 bytes before the filler and 27 after it, so 16777216 + 100 + 37 =
    // 16777353; the tag cut by the end has only the 10 before it, which gives 16777326. Changing
    // the limit or the markup means changing those numbers.
    const std::string big(TEXT_LIMIT + 100, 'x');
    const std::string link = "<a href=http://back.example/>", link_out = "<a href=\"/front/\">";
    // The tag is 2 + 200000 * 7 + 1 = 1400003 bytes long, far below the text limit, so only the
    // number of its attributes can set off the message.
    std::string many_links = "<a";
    for (int i = 0; i < 200000; i++)
        many_links += " href=x";
    many_links += ">";
    // Kept in a variable of its own because the table below stores a pointer into it; a temporary
    // string would be gone before the loop reads the message.
    const std::string many_links_message = "A <a> tag of " + std::to_string(many_links.size()) +
                                           " bytes holds more attributes than one tag may";
    const struct {
        const char *name;
        std::string body;
        std::string out;
        // A part of the expected error line, not the whole of it.
        const char *message;
    } cases[] = {
        // What was gathered is rewritten, the rest passes as it came.
        {"script", "<script>http://back.example/" + big + "</script>" + link,
         "<script>/front/" + big + "</script>" + link_out, "Script or style text longer than"},
        {"comment", "<!--http://back.example/" + big + "-->" + link,
         "<!--http://back.example/" + big + "-->" + link_out, "Comment longer than"},
        {"tag", "<p title=\"" + big + "\" x=\"http://back.example/\">" + link,
         "<p title=\"" + big + "\" x=\"http://back.example/\">" + link_out,
         "A <p> tag of 16777353 bytes, longer than the 16777216 one tag may hold"},
        {"tag cut by the end", link + "<p title=\"" + big, link_out + "<p title=\"" + big,
         "A tag of 16777326 bytes, cut by the end of the page, outgrew the 16777216"},
        // Far shorter than the limit, but its attributes take more once read: the message
        // gives the tag's own size and says why.
        {"tag of many attributes", many_links + link, many_links + link_out,
         many_links_message.c_str()},
    };
    for (const auto &c : cases) {
        // A new request for each case, so that output and errors are not mixed with those of the
        // case before.
        Request req(conf, "text/html");
        // In pieces, as a back-end sends it.
        std::vector<vtest::Piece> pieces;
        // Pieces of 1 MiB: the bodies over the limit arrive in 17 of them, the last one short, so
        // the limit is crossed after several earlier pieces have been gathered.
        for (size_t at = 0; at < c.body.size(); at += 1 << 20)
            pieces.push_back(vtest::data(c.body.substr(at, 1 << 20)));
        pieces.push_back(vtest::eos());
        req.send(pieces);
        // The page's link after the construct shows the engine went on rewriting past it.
        EXPECT_EQ(req.output.size(), c.out.size()) << c.name;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of some 16 MiB on
        // failure. The comparison of sizes before it gives a first hint of what differs.
        EXPECT_TRUE(req.output == c.out) << c.name;
        auto errors = req.messages(APLOG_ERR);
        // ASSERT, because the next line reads the first element. Exactly one line is allowed, so
        // an error repeated for each further piece would fail here.
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
    }
}

// ---- META ------------------------------------------------------------------------------------

TEST(Html5Meta, OnlyRealMetaStartTagsInTheWindowSetHeaders)
{
    const dir_conf *conf = conf_of({"VelmarkMeta On"});
    // Each of these stands where HTML sees no tag: in a comment, in script, textarea, title and
    // style text, and in an attribute's value. Each has a header name of its own, so a failure
    // tells which context was misread.
    const std::string hidden =
        "<!-- <meta http-equiv=X-C content=1> --><script>'<meta http-equiv=X-S content=1>'"
        "</script><textarea><meta http-equiv=X-T content=1></textarea><title><meta "
        "http-equiv=X-Ti content=1></title><p title='<meta http-equiv=X-A content=1>'>"
        "<style><meta "
        "http-equiv=X-St content=1></style>";
    // The filler of 9000 bytes puts the last META beyond the window in which headers are taken
    // from the page, so X-Late must not be set although it is a real tag.
    const std::string in = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                           "charset=iso-8859-1\"><META HTTP-EQUIV=X-Real CONTENT=\"a&amp;b\">" +
                           hidden + "</head><body>" + std::string(9000, 'x') +
                           "<meta http-equiv=X-Late content=1></body></html>";
    // A cut at 0 gives an empty first piece. The cut at 100 falls inside the X-Real tag, right
    // after its HTTP-EQUIV, so the tag must be put together from two pieces. The middle of the
    // page lies in the filler, so there the whole head is in the first piece.
    for (size_t cut : {size_t(0), size_t(100), in.size() / 2}) {
        Request req(conf, "text/html");
        req.send({vtest::data(in.substr(0, cut)), vtest::data(in.substr(cut)), vtest::eos()});
        EXPECT_EQ(req.output, in);  // the Content-Type META stays in the page
        // The header gets the value as a browser reads it, with &amp; decoded, while the page
        // keeps the written form.
        EXPECT_STREQ(apr_table_get(req.r->headers_out, "X-Real"), "a&b");
        for (const char *h : {"X-C", "X-S", "X-T", "X-Ti", "X-A", "X-St", "X-Late"})
            EXPECT_EQ(apr_table_get(req.r->headers_out, h), nullptr) << h;
        // The charset named in the page's META is not carried over into the response's type.
        EXPECT_STREQ(req.r->content_type, "text/html");
    }
    // A META inside svg's own content is not HTML's; a meta start tag breaks out of it.
    Request req(conf, "text/html");
    req.send({vtest::data("<svg><meta http-equiv=X-Out content=1></svg>"), vtest::eos()});
    EXPECT_STREQ(apr_table_get(req.r->headers_out, "X-Out"), "1");
}

// ---- streaming -------------------------------------------------------------------------------

TEST(Html5Stream, FlushWritesAllButTheOpenConstruct)
{
    // Script text a rule may rewrite stays gathered across a flush, so that a URL the flush
    // cuts ("http://back.e" | "xample/") is rewritten as in the whole page.
    const dir_conf *conf =
        conf_of({"VelmarkExtended On", "VelmarkURLMap http://back.example/ /front/"});
    Request req(conf, "text/html");
    // The first flush comes in the middle of a URL in script text. What stands before the script,
    // and its start tag, can go out; the text after it must wait for the rest of the URL.
    req.send({vtest::data(std::string(2000, 'a') + "<script>x='http://back.e"),
              vtest::flush()});
    EXPECT_EQ(req.output, std::string(2000, 'a') + "<script>");
    // ASSERT, since taking the last element of an empty vector is undefined.
    ASSERT_FALSE(req.kinds.empty());
    // The flush has to be passed on even when text is held back, and after the data written for
    // it.
    EXPECT_EQ(req.kinds.back(), "FLUSH");
    // The URL is complete now, but the script is still open, so nothing is added to the output and
    // only the flush goes through.
    req.send({vtest::data("xample/';"), vtest::flush()});
    EXPECT_EQ(req.output, std::string(2000, 'a') + "<script>");
    ASSERT_FALSE(req.kinds.empty());
    EXPECT_EQ(req.kinds.back(), "FLUSH");
    // The end tag releases the gathered script text, rewritten as one. The same piece opens a link
    // whose value is cut, and this time the unfinished tag is what stays back.
    req.send({vtest::data("y=1</script><a href=\"http://back.e"), vtest::flush()});
    EXPECT_EQ(req.output, std::string(2000, 'a') + "<script>x='/front/';y=1</script>");
    req.send({vtest::data("xample/\">"), vtest::eos()});
    EXPECT_EQ(req.output,
              std::string(2000, 'a') + "<script>x='/front/';y=1</script><a href=\"/front/\">");
}

TEST(Html5Stream, LargePagesInRandomPiecesComeOutTheSame)
{
    const dir_conf *conf = conf_of({"VelmarkExtended On", "VelmarkStripComments On",
                                    "VelmarkURLMap http://back.example/ /front/"});
    // The script splits its end tag over two strings, so the text does not close the element early
    // and the URL after it still counts as script text. Link, event attribute, script and stripped
    // comment follow each other closely, so random cuts fall into all of them.
    std::string item = "<li><a href=\"http://back.example/x?a=1&amp;b=2\" onclick=\"f()\">x</a>"
                       "<script>s='</sc'+'ript>http://back.example/'</script><!-- c --></li>\n";
    std::string body;
    while (body.size() < 300 * 1024)
        body += item;
    // The reference is the engine's own output for the uncut page, so the rounds below prove only
    // that cuts make no difference.
    const std::string want = through(conf, body);
    // Guards the reference: if the links were not rewritten at all, every round would still agree
    // with it.
    EXPECT_EQ(want.find("http://back.example/x"), std::string::npos);
    // A fixed seed makes a failing round repeatable. Each call moves it on, so the 20 rounds use
    // different cuts.
    unsigned seed = 7;
    for (int round = 0; round < 20; round++) {
        const std::vector<size_t> cuts = random_cuts(seed, 50, body.size());
        ASSERT_EQ(vtest::filter_split(conf, body, "text/html", cuts, round & 1), want)
            << "round " << round;
    }
}

// ---- charsets ---------------------------------------------------------------------------------

// Past the META window, where the rules' texts decide which links the tokenizer passes over
// unread, in random pieces: every link that holds the back-end's origin, in any case or
// spelled with references, short, longer than 64 or than 128 bytes, is rewritten, and every
// other byte stays.
TEST(Html5Stream, LinksPastTheMetaWindowAreRewrittenWhateverTheirShape)
{
    const dir_conf *conf =
        conf_of({"VelmarkMeta On", "VelmarkURLMap http://back.example/ /front/"});
    // Puts the last link's href more than 128 bytes into its tag.
    const std::string long_title(130, 't');
    // The four arguments are the origins of the links a to d. The first and third tags are short,
    // the second has its value at byte 66, past 64, and the fourth at byte 167 or later because of
    // the long title. The "#s" link and the image hold no rule text and must come out untouched
    // between them.
    const auto item = [&](const char *a, const char *b, const char *c, const char *d) {
        return std::string("<p><a href=\"#s\">own</a> <a href=\"") + a + "a\">a</a> " +
               "<a class=\"reference internal, long enough to pass the span\" href=\"" + b +
               "b\" title=\"t\">b</a> <a class=\"c\" href=\"" + c + "c\">c</a> " +
               "<a class=\"reference internal\" title=\"" + long_title + "\" href=\"" + d +
               "d\">d</a> <img alt=\"a long alternative text that passes sixty-four bytes\" "
               "src=\"../own.png\"></p>\n";
    };
    // The origin in lower case, in upper case and with its slashes as references; all are expected
    // to give the same /front/ text.
    const std::string in = item("http://back.example/", "HTTP://BACK.EXAMPLE/",
                                "http:&#47;&#47;back.example/", "http://back.example/");
    const std::string out = item("/front/", "/front/", "/front/", "/front/");
    // Both strings start with the same head, since no rule changes anything in it, and then grow
    // item by item. The expected page is thus built independently of the engine, unlike in the
    // test before.
    std::string body = "<!DOCTYPE html><html><head><meta http-equiv=\"X-Test\" content=\"1\">"
                       "</head><body>\n",
                want = body;
    while (body.size() < 100 * 1024) {
        body += in;
        want += out;
    }
    // Checked uncut first, so a missed link shows up here and a failure in the rounds below points
    // to the cutting.
    ASSERT_EQ(through(conf, body), want);
    unsigned seed = 11;
    for (int round = 0; round < 10; round++) {
        const std::vector<size_t> cuts = random_cuts(seed, 40, body.size());
        ASSERT_EQ(vtest::filter_split(conf, body, "text/html", cuts, round & 1), want)
            << "round " << round;
    }
}

TEST(Html5Charset, NonAsciiBodiesGoToLibxml2WithOneInfoLine)
{
    const dir_conf *conf = conf_of(back);
    // The link <a href=x> in UTF-16LE: two bytes of mark and ten characters of two bytes, 22 in
    // all. The length is given because the text is full of zero bytes.
    const std::string utf16le_bom("\xFF\xFE<\0a\0 \0h\0r\0e\0f\0=\0x\0>\0", 22);
    // Four ways to learn the charset: the mark, the header, the byte pattern of an XML declaration
    // (eight characters, 16 bytes) and a META. ISO-2022-JP is included although its bytes look
    // like ASCII, because after an escape sequence the same bytes stand for Japanese characters.
    const struct {
        const char *name;
        const char *ctype;
        std::string body;
        const char *written;  // what the libxml2 engine makes of the link
    } cases[] = {
        {"byte-order mark", "text/html", utf16le_bom, "<a href=\"x\">"},
        {"header charset", "text/html; charset=UTF-16LE", utf16le_bom.substr(2), "<a href=\"x\">"},
        {"XML declaration in UTF-16, no mark", "text/html",
         std::string("<\0?\0x\0m\0l\0 \0?\0>\0", 16) + utf16le_bom.substr(2),
         "<a href=\"x\">"},
        {"META ISO-2022-JP", "text/html",
         "<meta charset=\"iso-2022-jp\"><a href=\"http://back.example/\">",
         "<a href=\"/front/\">"},
    };
    for (const auto &c : cases) {
        Request req(conf, c.ctype);
        req.send({vtest::data(c.body), vtest::eos()});
        int lines = 0;
        // Adds one for each matching line, so other messages of the same level do not disturb the
        // count.
        for (const auto &m : req.messages(APLOG_INFO))
            lines += m.find("the libxml2 engine reads it") != std::string::npos;
        EXPECT_EQ(lines, 1) << c.name;
        // The libxml2 engine writes the page anew in UTF-8.
        EXPECT_STREQ(req.r->content_type, "text/html;charset=utf-8") << c.name;
        // Only the link is searched for, because the rest of a page written anew need not look
        // like the input. In the first three cases the quotes around x show that the link was
        // decoded and read as a tag.
        EXPECT_NE(req.output.find(c.written), std::string::npos) << c.name << ": " << req.output;
    }
    // ASCII-compatible charsets stay here, and so does a UTF-16 label in ASCII bytes.
    for (const char *ctype : {"text/html; charset=Shift_JIS", "text/html; charset=koi8-r"}) {
        // In these charsets the markup bytes are plain ASCII, so the tag can be read as it is. The
        // two bytes above 0x7f after the link have to come out unchanged, as does the type with
        // its charset.
        Request req(conf, ctype);
        req.send({vtest::data("<a href=\"http://back.example/\">\x82\xa0"), vtest::eos()});
        EXPECT_EQ(req.output, "<a href=\"/front/\">\x82\xa0");
        EXPECT_STREQ(req.r->content_type, ctype);
    }
    Request req(conf, "text/html");
    // The label cannot be true, since the tag naming it was read as single bytes; the page is
    // rewritten here and the label stays as written.
    req.send({vtest::data("<meta charset=utf-16><a href=http://back.example/>"), vtest::eos()});
    EXPECT_EQ(req.output, "<meta charset=utf-16><a href=\"/front/\">");
    // A META a browser does not read (in a comment, in another tag's attribute) names no
    // charset here either.
    for (const std::string page : {"<!-- <meta charset=\"iso-2022-jp\"> -->",
                                   "<p title='<meta charset=iso-2022-jp>'>"}) {
        // The pages hold the same charset name that sent a page to libxml2 above, so unchanged
        // markup and an unchanged type show that the quoted META was not obeyed.
        Request quoted(conf, "text/html");
        quoted.send({vtest::data(page + "<a href=\"http://back.example/\">"), vtest::eos()});
        EXPECT_EQ(quoted.output, page + "<a href=\"/front/\">") << page;
        EXPECT_STREQ(quoted.r->content_type, "text/html") << page;
    }
}

// The same kind of bytes as in the test before, but with an XHTML type: here there is no
// hand-over, the body goes out byte for byte, the type stays, and the log gets one warning instead
// of an info line.
TEST(Html5Charset, NonAsciiXhtmlPassesUnchanged)
{
    const dir_conf *conf = conf_of(back);
    // The mark and three characters of two bytes each, eight bytes with their zeros.
    const std::string body("\xFF\xFE<\0p\0>\0", 8);
    Request req(conf, "application/xhtml+xml");
    req.send({vtest::data(body), vtest::eos()});
    EXPECT_EQ(req.output, body);
    EXPECT_STREQ(req.r->content_type, "application/xhtml+xml");
    EXPECT_EQ(req.messages(APLOG_WARNING).size(), 1u);
}

}  // namespace
