// The html5 tokenizer on its own: the state its tree knowledge picks after each start tag,
// every byte handed on once and in order however the input is cut, tags past the hold
// limit, XHTML reading, and what a tag reports of its attributes.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace {

using namespace std::string_literals;  // inputs with NUL bytes in them

struct attr_seen {
    std::string name, lname, value, written;
    int quote;
    int duplicate;
    std::string written_name;
};

// A copy of one reported tag that the tests can inspect after the tokenizer is gone. `raw` stays
// empty when the tokenizer passes no bytes with the tag, as it does for an overflowed one, and
// `text_after` is compared with the H5_STATE_ constants.
struct tag_seen {
    bool end;
    std::string name, lname, raw;
    bool overflowed, self_closing, foreign;
    int text_after;
    std::vector<attr_seen> attributes;
};

// Everything the sink is given, plus a compact trace of the token stream:
//   <name> </name>  tags (<name~> overflowed)   'text'  a run of text, with the kind's letter in front unless
//                             data (R RCDATA, T raw text, S script, P plaintext, C CDATA,
//                             D dropped): the state after a start tag shows in it
//   !{...} comment   ?{...} bogus comment or PI   D{name} DOCTYPE   [[ ]] CDATA delimiters
struct seen {
    // The bytes from all callbacks that carry raw input, in order of arrival. Comparing it with
    // the input proves that nothing was lost, repeated or moved.
    std::string raw;
    std::string trace;
    std::string chars;
    std::vector<tag_seen> tags;
    // Counts bytes that came through on_tag_bytes alone; a tag handed over whole in on_tag adds
    // nothing here.
    size_t tag_bytes = 0;
    // The kind of the run whose closing quote is still to be written to the trace, or -1 when no
    // run is open.
    int text_kind = -1;
    // Collects faults noticed inside callbacks, so that the test body can assert on them with the
    // cut position at hand.
    std::string problems;
    // Needed just by on_tag when `toggles` is set. tokenize destroys the tokenizer before it
    // returns, so this pointer must not be used on a returned value.
    h5_tokenizer *tok = nullptr;
    bool toggles = false;  // a reported <quiet-off x> / <quiet-on x> turns quiet off / on
};

// Indexed directly by the text kind, so the order has to follow the H5_TEXT_ constants. The first
// letter is a filler, as on_text writes no letter for data.
const char kind_letter[] = {'-', 'R', 'T', 'S', 'P', 'C', 'D'};

// Joins neighbouring pieces of one kind into one quoted run, which makes the trace independent of
// how the tokenizer splits text: "ab" then "c" gives 'abc'. A change of kind closes the run and
// opens another, so data "a" followed by dropped "</>" gives 'a'D'</>'.
void on_text(void *u, int kind, const char *raw, size_t n)
{
    auto *s = static_cast<seen *>(u);
    s->raw.append(raw, n);
    if (s->text_kind != kind) {
        if (s->text_kind >= 0)
            s->trace += '\'';
        s->trace += kind == H5_TEXT_DATA ? std::string() : std::string(1, kind_letter[kind]);
        s->trace += '\'';
        s->text_kind = kind;
    }
    s->trace.append(raw, n);
}

// Closes the open run, if there is one. The tag and markup-begin callbacks call it first, and
// tokenize calls it at the end, so text on both sides of a tag shows as two runs even when the
// kind is the same. Calling it twice is harmless.
void end_text(seen *s)
{
    if (s->text_kind >= 0)
        s->trace += '\'';
    s->text_kind = -1;
}

// Decoded text is kept apart from `raw` and `trace`; mixing it in would break the comparison of
// `raw` with the input.
void on_chars(void *u, const char *p, size_t n) { static_cast<seen *>(u)->chars.append(p, n); }

// Receives the bytes of a tag too long to be held, before on_tag reports it. The text run has to
// end here already, since this is the first sign that a tag has begun.
void on_tag_bytes(void *u, const char *raw, size_t n)
{
    auto *s = static_cast<seen *>(u);
    end_text(s);
    s->raw.append(raw, n);
    s->tag_bytes += n;
}

void on_tag(void *u, const h5_tag *t)
{
    auto *s = static_cast<seen *>(u);
    end_text(s);
    if (t->raw)
        s->raw.append(t->raw, t->raw_len);
    tag_seen ts{t->end_tag != 0, std::string(t->name, t->name_len), t->lname,
                t->raw ? std::string(t->raw, t->raw_len) : std::string(),
                t->overflowed != 0, t->self_closing != 0, t->foreign != 0, t->text_after, {}};
    for (size_t i = 0; i < t->attribute_count; i++) {
        const h5_attribute *a = &t->attributes[i];
        if (a->value_end > t->raw_len || a->value_begin > a->value_end)
            s->problems += "offsets outside the tag;";
        ts.attributes.push_back({std::string(a->name, a->name_len), a->lname,
                                 std::string(a->value, a->value_len),
                                 ts.raw.substr(a->value_begin, a->value_end - a->value_begin),
                                 a->quote, a->duplicate,
                                 a->name_end <= t->raw_len && a->name_begin <= a->name_end
                                     ? ts.raw.substr(a->name_begin, a->name_end - a->name_begin)
                                     : std::string("?")});
    }
    s->trace += t->end_tag ? "</" : "<";
    s->trace += ts.name + (t->overflowed ? "~>" : ">");
    if (s->toggles && (ts.name == "quiet-off" || ts.name == "quiet-on"))
        h5_set_quiet(s->tok, ts.name == "quiet-on");
    s->tags.push_back(ts);
}

// Bogus comments and processing instructions share the "?{" mark. Each CDATA delimiter is written
// complete at this point, which is why on_markup_end adds nothing for the two.
void on_markup_begin(void *u, int kind)
{
    auto *s = static_cast<seen *>(u);
    end_text(s);
    s->trace += kind == H5_COMMENT ? "!{" : kind == H5_CDATA_OPEN ? "[[" : kind == H5_CDATA_CLOSE ? "]]"
              : kind == H5_DOCTYPE ? "D{" : "?{";
}

// Goes to `raw` and not to the trace: the pieces depend on the cuts, while the trace takes its
// content from what on_markup_end reports as a whole.
void on_markup_bytes(void *u, int, const char *raw, size_t n)
{
    static_cast<seen *>(u)->raw.append(raw, n);
}

void on_markup_end(void *u, const h5_markup *m)
{
    auto *s = static_cast<seen *>(u);
    // A DOCTYPE shows its name if it has one, so `<!DOCTYPE html PUBLIC ...>` becomes D{html};
    // without a name, and for the other kinds, the collected data is shown.
    if (m->kind != H5_CDATA_OPEN && m->kind != H5_CDATA_CLOSE) {
        s->trace += m->kind == H5_DOCTYPE && m->doctype_name ? m->doctype_name
                                                              : std::string(m->data, m->data_len);
        s->trace += '}';
    }
}

struct options {
    bool xhtml = false;
    bool tree = true;
    bool decode = false;
    bool quiet = false;
    bool toggles = false;
    int (*wanted)(void *, const char *, size_t) = nullptr;
    const uint32_t *lengths = nullptr;  /* told ahead of the filter, when set */
    size_t limit = 0;
    int vector_bytes = 0;
    const std::vector<std::string> *keys = nullptr;  /* h5_set_keys, when set */
};

seen tokenize(const std::string &input, const std::vector<size_t> &cuts, options o = {})
{
    seen s;
    h5_sink sink = {on_text, on_chars, on_tag, on_tag_bytes,
                    on_markup_begin, on_markup_bytes, on_markup_end};
    h5_options opt;
    h5_default_options(&opt);
    opt.xhtml = o.xhtml;
    opt.tree_rules = o.tree;
    opt.decode_text = o.decode;
    if (o.limit)
        opt.hold_limit = o.limit;
    opt.vector_bytes = o.vector_bytes;
    h5_tokenizer *t = h5_create(&opt, &sink, &s);
    s.tok = t;
    s.toggles = o.toggles;
    h5_set_quiet(t, o.quiet);
    h5_set_attribute_filter(t, o.wanted);
    if (o.lengths)
        h5_set_attribute_lengths(t, o.lengths);
    if (o.keys) {
        std::vector<const char *> texts;
        std::vector<size_t> lens;
        for (const std::string &k : *o.keys) {
            texts.push_back(k.data());
            lens.push_back(k.size());
        }
        EXPECT_EQ(h5_set_keys(t, texts.data(), lens.data(), texts.size()), 1);
    }
    size_t at = 0;
    for (size_t cut : cuts) {
        h5_feed(t, input.data() + at, cut - at);
        at = cut;
    }
    h5_feed(t, input.data() + at, input.size() - at);
    h5_finish(t);
    h5_destroy(t);
    end_text(&s);
    return s;
}

// Text runs may be split anywhere; the trace joins a run's pieces, so it must not change.
void expect_same_for_every_cut(const std::string &input, options o = {})
{
    seen whole = tokenize(input, {}, o);
    EXPECT_EQ(whole.raw, input);
    for (size_t cut = 0; cut <= input.size(); cut++) {
        seen s = tokenize(input, {cut}, o);
        ASSERT_EQ(s.raw, input) << "cut at " << cut;
        ASSERT_EQ(s.trace, whole.trace) << "cut at " << cut;
        ASSERT_EQ(s.chars, whole.chars) << "cut at " << cut;
        ASSERT_EQ(s.problems, "");
    }
    std::vector<size_t> every;
    // Starts at 1 so that n bytes give n - 1 cuts and therefore n feeds of one byte each.
    for (size_t i = 1; i < input.size(); i++)
        every.push_back(i);
    seen bytewise = tokenize(input, every, o);
    EXPECT_EQ(bytewise.raw, input);
    EXPECT_EQ(bytewise.trace, whole.trace);
}

/* ---- tree knowledge ---------------------------------------------------------------- */

struct StateCase {
    const char *name;
    std::string input;
    std::string trace;
};

// GoogleTest finds this through the argument's namespace and prints the case's name in place of
// the bytes of the struct. It has to stay in the same namespace as the type.
void PrintTo(const StateCase &c, std::ostream *os) { *os << c.name; }

class TreeKnowledge : public ::testing::TestWithParam<StateCase> {};

// The uncut run is compared with a trace written by hand. That matters because the cut check
// compares the tokenizer with itself and would pass on an answer that is wrong in the same way
// everywhere.
TEST_P(TreeKnowledge, PicksTheBrowsersState)
{
    const StateCase &c = GetParam();
    seen s = tokenize(c.input, {});
    EXPECT_EQ(s.trace, c.trace);
    EXPECT_EQ(s.raw, c.input);
    expect_same_for_every_cut(c.input);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TreeKnowledge,
    ::testing::Values(
        StateCase{"title_rcdata", "<title>a<b>&amp;</title>x",
                  "<title>R'a<b>&amp;'</title>'x'"},
        StateCase{"textarea_rcdata", "<textarea></textare></textarea>",
                  "<textarea>R'</textare>'</textarea>"},
        StateCase{"raw_text_elements",
                  "<style><p></style><xmp><p></xmp><iframe><p></iframe><noembed><p></noembed>"
                  "<noframes><p></noframes><noscript><p></noscript>",
                  "<style>T'<p>'</style><xmp>T'<p>'</xmp><iframe>T'<p>'</iframe>"
                  "<noembed>T'<p>'</noembed><noframes>T'<p>'</noframes><noscript>T'<p>'"
                  "</noscript>"},
        StateCase{"script_escapes",
                  "<script><!--<script></script>--></script>x",
                  "<script>S'<!--<script></script>-->'</script>'x'"},
        StateCase{"script_end_tag_needs_delimiter", "<script></scripty></script >",
                  "<script>S'</scripty>'</script>"},
        StateCase{"plaintext_is_permanent", "<plaintext></plaintext><b>",
                  "<plaintext>P'</plaintext><b>'"},
        StateCase{"svg_style_is_markup", "<svg><style><b>x</b></style></svg><style><b>",
                  "<svg><style><b>'x'</b></style></svg><style>T'<b>'"},
        StateCase{"svg_title_is_markup", "<svg><title><b></title></svg>",
                  "<svg><title><b></title></svg>"},
        StateCase{"math_script_is_markup", "<math><script><b></script></math>",
                  "<math><script><b></script></math>"},
        StateCase{"foreign_object_holds_html", "<svg><foreignObject><style><b></style>",
                  "<svg><foreignobject><style>T'<b>'</style>"},
        StateCase{"desc_closed_back_in_svg", "<svg><desc></desc><style><b>",
                  "<svg><desc></desc><style><b>"},
        StateCase{"mathml_text_point", "<math><mi><style><b></style></mi><style><b>",
                  "<math><mi><style>T'<b>'</style></mi><style><b>"},
        StateCase{"mglyph_stays_foreign", "<math><mi><mglyph><style><b>",
                  "<math><mi><mglyph><style><b>"},
        StateCase{"annotation_xml_html", "<math><annotation-xml encoding=\"Text/HTML\"><style><b>",
                  "<math><annotation-xml><style>T'<b>'"},
        StateCase{"annotation_xml_plain", "<math><annotation-xml><style><b>",
                  "<math><annotation-xml><style><b>"},
        StateCase{"breakout_start_tag", "<svg><g><p><style><b>",
                  "<svg><g><p><style>T'<b>'"},
        StateCase{"font_breaks_out_with_color", "<svg><font color=red><style><b>",
                  "<svg><font><style>T'<b>'"},
        StateCase{"font_without_attributes_stays", "<svg><font><style><b>",
                  "<svg><font><style><b>"},
        StateCase{"end_tag_p_breaks_out", "<svg><g></p><style><b>",
                  "<svg><g></p><style>T'<b>'"},
        StateCase{"self_closing_svg_not_opened", "<svg/><style><b>",
                  "<svg><style>T'<b>'"},
        StateCase{"svg_closed", "<svg><g/></svg><style><b>",
                  "<svg><g></svg><style>T'<b>'"},
        StateCase{"html_end_tag_closes_foreign", "<div><svg><g></div><style><b>",
                  "<div><svg><g></div><style>T'<b>'"},
        // An HTML end tag in foreign content ends it only where a browser finds its element
        // open outside, in the scope its rules look in; else it is ignored.
        StateCase{"stray_end_tag_ignored", "<svg></div><style><b>", "<svg></div><style><b>"},
        StateCase{"end_tag_of_closed_element", "<div></div><svg></div><style><b>",
                  "<div></div><svg></div><style><b>"},
        StateCase{"end_tag_out_of_scope", "<div><table><td><svg></div><style><b>",
                  "<div><table><td><svg></div><style><b>"},
        StateCase{"special_element_stops_search", "<span><div><svg></span><style><b>",
                  "<span><div><svg></span><style><b>"},
        StateCase{"open_inline_element", "<span><svg></span><style><b>",
                  "<span><svg></span><style>T'<b>'"},
        StateCase{"open_custom_element", "<x-y><svg></x-y><style><b>",
                  "<x-y><svg></x-y><style>T'<b>'"},
        StateCase{"li_closed_by_next_li", "<li>a<li>b</li><svg></li><style><b>",
                  "<li>'a'<li>'b'</li><svg></li><style><b>"},
        StateCase{"implied_table_section", "<table><tr><td><svg></tbody><style><b>",
                  "<table><tr><td><svg></tbody><style>T'<b>'"},
        StateCase{"form_leaves_foreign_open", "<form><svg></form><style><b>",
                  "<form><svg></form><style><b>"},
        StateCase{"body_end_tag_ignored", "<body><svg></body><style><b>",
                  "<body><svg></body><style><b>"},
        StateCase{"template_closes", "<template><svg></template><style><b>",
                  "<template><svg></template><style>T'<b>'"},
        StateCase{"formatting_element_reopened", "<p><b></p>x<svg></b><style><b>",
                  "<p><b></p>'x'<svg></b><style>T'<b>'"},
        StateCase{"adoption_past_block", "<b><div><svg></b><style><i>",
                  "<b><div><svg></b><style>T'<i>'"},
        StateCase{"stray_end_tag_before_plaintext", "<svg></a><plaintext><b>",
                  "<svg></a><plaintext><b>"},
        StateCase{"cdata_in_foreign", "<svg><![CDATA[<b>]]]></svg>",
                  "<svg>[[C'<b>]']]</svg>"},
        StateCase{"cdata_in_html_is_comment", "<![CDATA[<b>]]>x", "?{[CDATA[<b}']]>x'"},
        StateCase{"cdata_in_integration_point", "<svg><foreignObject><![CDATA[x]]>",
                  "<svg><foreignobject>[[C'x']]"},
        StateCase{"cdata_in_html_inside_point", "<svg><foreignObject><p><![CDATA[x]]>",
                  "<svg><foreignobject><p>?{[CDATA[x]]}"},
        StateCase{"select_holds_raw_text", "<select><style><iframe></style><xmp><b>",
                  "<select><style>T'<iframe>'</style><xmp>T'<b>'"},
        StateCase{"select_keeps_script", "<select><script><b></script>",
                  "<select><script>S'<b>'</script>"},
        StateCase{"textarea_ends_select", "<select><textarea><b></textarea>",
                  "<select><textarea>R'<b>'</textarea>"},
        StateCase{"input_ends_select", "<select><input><style><b>",
                  "<select><input><style>T'<b>'"},
        StateCase{"select_closed", "<select></select><style><b>",
                  "<select></select><style>T'<b>'"},
        StateCase{"select_holds_svg", "<select><svg><![CDATA[x]]>",
                  "<select><svg>[[C'x']]"}));

// Without tree rules a script start tag does not switch to script data, so `<b>` is a tag, and
// `<svg>` does not count as foreign, so the CDATA section becomes a bogus comment.
TEST(TreeKnowledge, OffLeavesTheStateAlone)
{
    options o;
    o.tree = false;
    EXPECT_EQ(tokenize("<script><b></script><svg><![CDATA[x]]>", {}, o).trace,
              "<script><b></script><svg>?{[CDATA[x]]}");
}

/* ---- raw bytes --------------------------------------------------------------------- */

TEST(RawBytes, EveryByteOnceInOrderWhereverCut)
{
    // Several inputs stop in the middle of a construct, such as "x<" or "<script></scr", to check
    // that bytes held back at a feed's end still come out at h5_finish. Those with NUL bytes need
    // the s suffix, since a plain literal would become a string that ends at the first NUL.
    const std::string inputs[] = {
        "<a href=\"x&amp;y\" b='c' d=e&lt f>t&notit;&#x41;&#65</a>",
        "<p>unterminated <a href=\"x",
        "</>x</ y>z<? pi >",
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD\" 'sys'><!doctype><!DOCTYPEx>",
        "<!----><!---><!--><!-- a --!> b --><!--<!-- -->",
        "<!-x><!d><!DOC><![CDATA[",
        "<script>a<!--b<script>c</script>d-->e</script><script>--></script>",
        "<title>&amp;</titlex></title><textarea></TEXTAREA >",
        "<svg><![CDATA[a]b]]c]]]>]]>x</svg><svg><![CDATA[",
        "a\r\nb\rc\0d<a x=\"\r\n\0\">\r\n"s,
        "<a\0b c\0=\"\0\"></a\0>"s,
        "<math><annotation-xml encoding=text/html><style>x</style></annotation-xml></math>",
        "<plaintext><b></plaintext>",
        "x<",
        "<!",
        "<script></scr",
        "caf\xc3\xa9 <b title=\"\xe6\x97\xa5&eacute\">\xe2\x80\x9d</b>",
    };
    for (const std::string &input : inputs) {
        SCOPED_TRACE(input);
        expect_same_for_every_cut(input);
        // Turning decoding on makes the comparison of `chars` meaningful: a character reference or
        // a CR LF pair split by a cut must decode as it does whole.
        options decoded;
        decoded.decode = true;
        expect_same_for_every_cut(input, decoded);
        // The inputs are HTML and need not be well-formed XML; what is asked here is that bytes
        // and trace do not depend on the cuts.
        options xhtml;
        xhtml.xhtml = true;
        expect_same_for_every_cut(input, xhtml);
    }
}

// Shows the letter for each kind that an element brings about, and that the state returns to data
// after the end tag, except for plaintext, which has none.
TEST(RawBytes, TextKindsFollowTheElement)
{
    seen s = tokenize("a<script>b</script><style>c</style><title>d</title><plaintext>e", {});
    EXPECT_EQ(s.trace, "'a'<script>S'b'</script><style>T'c'</style><title>R'd'</title>"
                       "<plaintext>P'e'");
}

// Two things yield no tag: the empty end tag "</>" and a tag still open when the input ends. Their
// bytes arrive as text of the dropped kind, so a sink that copies its input loses nothing.
TEST(RawBytes, DroppedBytesAreStillHandedOn)
{
    seen s = tokenize("a</>b<c d=\"", {});
    EXPECT_EQ(s.raw, "a</>b<c d=\"");
    EXPECT_EQ(s.trace, "'a'D'</>''b'D'<c d=\"'");
}

TEST(RawBytes, DecodedTextOnlyWhenAsked)
{
    seen plain = tokenize("a&amp;b\r\n\0<title>&lt;</title>"s, {});
    EXPECT_EQ(plain.chars, "");
    options o;
    o.decode = true;
    // Covers the differences between states: `&amp;` decodes in data and `&lt;` in the title, but
    // `&lt;` stays as written in the script. CR LF and a lone CR both become a line feed, and the
    // NUL in the title becomes U+FFFD.
    seen decoded = tokenize("a&amp;b\r\n<title>&lt;\0</title><script>&lt;\r</script>"s, {}, o);
    EXPECT_EQ(decoded.chars, "a&b\n<\xEF\xBF\xBD&lt;\n");
}

/* ---- quiet ------------------------------------------------------------------------- */

// What a quiet tokenizer must still report: tags with attributes, start tags after which
// the state is not data, tags past the hold limit. Plain tags it may report too (one cut
// by a feed), and the others' names are the same.
std::string must_report(const std::vector<tag_seen> &tags)
{
    std::string out;
    // An overflowed tag counts whether it opens or closes; otherwise end tags are left out, even
    // those with attributes. Running the quiet tokenizer's own tags through this filter removes
    // the plain ones that a cut may add, so both sides can be compared at any cut.
    for (const tag_seen &t : tags)
        if (t.overflowed || (!t.end && (!t.attributes.empty() || t.text_after != H5_STATE_DATA)))
            out += (t.end ? "</" : "<") + t.name + ">";
    return out;
}

// Lists the tags with nothing filtered out, for checks on exactly what was reported.
std::string reported(const std::vector<tag_seen> &tags)
{
    std::string out;
    for (const tag_seen &t : tags)
        out += (t.end ? "</" : "<") + t.name + ">";
    return out;
}

TEST(Quiet, KeepsEveryByteAndReportsWhatACopyingSinkNeeds)
{
    const std::string inputs[] = {
        "<p>a <b>b</b> <a href=\"x&amp;y\">c</a><br><img src=x /></p>",
        "<script>a<!--b<script>c</script>d-->e</script><style>x</style><title>&amp;</title>",
        "<svg><path d=x /><![CDATA[a]]></svg><math><mi>x</mi></math><select><option>y</select>",
        "<!-- c --><!DOCTYPE html><div class=\"a\"><span>t</span></div>x</>y<",
        "<ul><li>1<li>2</ul><plaintext><b></plaintext>",
    };
    options quiet;
    quiet.quiet = true;
    for (const std::string &input : inputs) {
        SCOPED_TRACE(input);
        seen loud = tokenize(input, {});
        seen whole = tokenize(input, {}, quiet);
        EXPECT_EQ(whole.raw, input);
        // Uncut, the quiet tokenizer reports the required tags and no others.
        EXPECT_EQ(reported(whole.tags), must_report(loud.tags));
        // Shows that quiet had an effect. An input added to this list therefore needs at least one
        // tag that may go unreported.
        EXPECT_LT(whole.tags.size(), loud.tags.size());
        for (size_t cut = 0; cut <= input.size(); cut++) {
            seen s = tokenize(input, {cut}, quiet);
            ASSERT_EQ(s.raw, input) << "cut at " << cut;
            // A tag split by the cut may be reported although it is plain, so the quiet result is
            // filtered as well before comparing.
            ASSERT_EQ(must_report(s.tags), must_report(loud.tags)) << "cut at " << cut;
        }
        std::vector<size_t> every;
        for (size_t i = 1; i < input.size(); i++)
            every.push_back(i);
        EXPECT_EQ(tokenize(input, every, quiet).raw, input);
    }
}

// The switching tags carry an attribute `x` because that obliges a quiet tokenizer to report them;
// a plain one could pass by as text and its callback would never come.
TEST(Quiet, TheSinkTurnsItOffAndOnFromItsCallbacks)
{
    const std::string input =
        "<b>1</b><quiet-off x><i>2</i><u>3</u><quiet-on x><s>4</s><quiet-off x><q>5</q>";
    options o;
    o.quiet = true;
    o.toggles = true;
    for (size_t cut = 0; cut <= input.size(); cut++) {
        seen s = tokenize(input, {cut}, o);
        ASSERT_EQ(s.raw, input) << "cut at " << cut;
        std::string r = reported(s.tags);
        // Whatever a cut adds, the tags between <quiet-off> and <quiet-on> are all there.
        ASSERT_NE(r.find("<quiet-off><i></i><u></u><quiet-on>"), std::string::npos) << r;
        ASSERT_NE(r.find("<quiet-off><q></q>"), std::string::npos) << r;
        // With an empty first feed no tag is split, so the result is exact: `<b>` and `<s>` are
        // read while quiet and are missing.
        if (cut == 0) {
            ASSERT_EQ(r, "<quiet-off><i></i><u></u><quiet-on><quiet-off><q></q>");
        }
    }
}

// Compares with the lower-case name, yet HREF in the inputs is accepted, since HTML names reach
// the filter in lower case. Checking the length first keeps memcmp within the name.
int wants_href(void *, const char *name, size_t len)
{
    return len == 4 && memcmp(name, "href", 4) == 0;
}

int other_asks;  /* names other than href that the filter was asked */

int wants_href_counted(void *, const char *name, size_t len)
{
    const bool href = len == 4 && memcmp(name, "href", 4) == 0;
    other_asks += !href;
    return href;
}

// Writes tags that have at least one recorded attribute, such as `<a href=u&v href=w(dup)>`. Tags
// without any are skipped, so plain tags added by a cut do not disturb the comparison.
std::string recorded(const std::vector<tag_seen> &tags)
{
    std::string out;
    for (const tag_seen &t : tags)
        if (!t.attributes.empty()) {
            out += "<" + t.name;
            for (const attr_seen &a : t.attributes)
                out += " " + a.name + "=" + a.value + (a.duplicate ? "(dup)" : "");
            out += ">";
        }
    return out;
}

// Names that the table of first bytes and lengths rules out are passed over without asking
// the filter, in the 64-byte span as tag by tag, and the attributes recorded are those the
// filter alone gives.
TEST(Quiet, NamesRuledOutByLengthAreNotAsked)
{
    std::string input;
    for (int i = 0; i < 8; i++)
        input += "<span class=\"pre\" id=\"s" + std::to_string(i) + "\">x</span> <a title=\"t\" "
                 "href=\"/u" + std::to_string(i) + "\" hreflang=en>y</a>\n";
    uint32_t lengths[256] = {};
    lengths['h'] = 1u << 4;  /* href */
    options plain, told;
    plain.quiet = told.quiet = true;
    plain.wanted = told.wanted = wants_href_counted;
    told.lengths = lengths;
    other_asks = 0;
    seen asked = tokenize(input, {}, plain);
    EXPECT_GT(other_asks, 0);
    other_asks = 0;
    seen whole = tokenize(input, {}, told);
    EXPECT_EQ(other_asks, 0);
    EXPECT_EQ(whole.raw, input);
    EXPECT_EQ(recorded(whole.tags), recorded(asked.tags));
    EXPECT_EQ(reported(whole.tags), reported(asked.tags));
    EXPECT_EQ(whole.trace, asked.trace);
    // Wherever a feed cuts the page (a cut tag may then be reported without attributes).
    for (size_t cut = 0; cut <= input.size(); cut++) {
        other_asks = 0;
        seen s = tokenize(input, {cut}, told);
        ASSERT_EQ(s.raw, input) << "cut at " << cut;
        ASSERT_EQ(recorded(s.tags), recorded(asked.tags)) << "cut at " << cut;
        ASSERT_EQ(other_asks, 0) << "cut at " << cut;
    }
}

TEST(Quiet, AFilterLeavesUnwantedAttributesUnrecordedWhereverCut)
{
    const std::string input =
        "<p class=\"c\" id=x>a <a title='t' HREF=\"u&amp;v\" href=w>b</a>"
        "<svg><font color=red data-x=\"y\"><b class=q>c</b></svg>"
        "<math><annotation-xml encoding=\"text/html\" class=z><i>d</i></annotation-xml></math>"
        "<style type=text/css>x</style><a class=k href=\"&quot;\">e</a>";
    options o;
    o.quiet = true;
    o.wanted = wants_href;
    seen loud = tokenize(input, {});
    seen whole = tokenize(input, {}, o);
    EXPECT_EQ(whole.raw, input);
    // Only hrefs are recorded, the first one marked as a browser keeps it; the tree
    // knowledge still reads font's color and annotation-xml's encoding.
    EXPECT_EQ(recorded(whole.tags), "<a href=u&v href=w(dup)><font color=red>"
                                    "<annotation-xml encoding=text/html><a href=\">");
    // style is here although its `type` was not recorded, because the state after it is not data.
    // The elements p, b, i, svg and math are missing: nothing was recorded for them and data
    // follows.
    EXPECT_EQ(reported(whole.tags), "<a><font><annotation-xml><style><a>");
    // The states after each tag are those of the tokenizer that records everything.
    std::string loud_trace, quiet_trace;
    // Compares the three elements that both runs report, each as its name followed by the number
    // of the next state and 1 or 0 for foreign. Other tags would differ merely because quiet
    // leaves them out.
    for (const tag_seen &t : loud.tags)
        if (!t.end && (t.name == "style" || t.name == "font" || t.name == "annotation-xml"))
            loud_trace += t.name + std::to_string(t.text_after) + std::to_string(t.foreign);
    for (const tag_seen &t : whole.tags)
        if (!t.end && (t.name == "style" || t.name == "font" || t.name == "annotation-xml"))
            quiet_trace += t.name + std::to_string(t.text_after) + std::to_string(t.foreign);
    EXPECT_EQ(quiet_trace, loud_trace);
    for (size_t cut = 0; cut <= input.size(); cut++) {
        seen s = tokenize(input, {cut}, o);
        ASSERT_EQ(s.raw, input) << "cut at " << cut;
        ASSERT_EQ(recorded(s.tags), recorded(whole.tags)) << "cut at " << cut;
    }
}

// The filter's answer is the name's alone: many names, of the same lengths and with
// answers that differ between them, are each recorded just where the filter wants them.
TEST(Quiet, EachNameGetsTheFiltersOwnAnswer)
{
    // Wants a name when the sum of its bytes is odd, so the answer depends on nothing but the
    // name. "a" is 97 and is wanted; "x" is 120, an even number, so "x" plus a name always gets
    // the same answer as the name itself. It captures nothing, which lets it convert to the plain
    // function pointer in `options`.
    auto odd = [](void *, const char *name, size_t len) -> int {
        unsigned sum = 0;
        for (size_t i = 0; i < len; i++)
            sum += (unsigned char)name[i];
        return sum & 1;
    };
    std::string input, expected;
    for (int i = 0; i < 600; i++) {
        // Lengths run from 1 to 11 and the letters come from i * 7919, taken apart by repeated
        // division by 5. For i = 1 the length is 2: 7919 % 26 is 15, giving 'p', then (1583 + 3) %
        // 26 is 0, giving 'a', so the name is "pa".
        std::string name(1 + i % 11, 'a');
        for (size_t k = 0, v = size_t(i) * 7919; k < name.size(); k++, v /= 5)
            name[k] = char('a' + (v + k * 3) % 26);
        std::string tag = "<b " + name + "=\"v\" x" + name + "=w>";
        input += tag + "t</b>";
        std::string kept;
        // Goes through the two names in the order they are written in the tag, since the tokenizer
        // records them in that order. For i = 0 the tag `<b a="v" xa=w>` is expected as `<b a=v
        // xa=w>`.
        for (const std::string &n : {name, "x" + name})
            if (odd(nullptr, n.data(), n.size()))
                kept += " " + n + "=" + (n == name ? "v" : "w");
        if (!kept.empty())
            expected += "<b" + kept + ">";
    }
    options o;
    o.quiet = true;
    o.wanted = odd;
    // The input holds 600 tags, so three cuts stand in for all positions: none, one at a third and
    // one just past the middle.
    for (size_t cut : {size_t(0), input.size() / 3, input.size() / 2 + 1}) {
        seen s = tokenize(input, {cut}, o);
        ASSERT_EQ(s.raw, input) << "cut at " << cut;
        ASSERT_EQ(recorded(s.tags), expected) << "cut at " << cut;
    }
}

// A page repeats its tags, and a quiet tokenizer reads a repeated one at once: a tag that
// begins with the bytes of one read before is still read as its own bytes say.
TEST(Quiet, ATagLikeOneBeforeIsReadByItsOwnBytes)
{
    const std::string pad(70, '.');
    const std::string cases[][2] = {
        {"<i class=\"a\">", "<i class=\"a\"/ href=u>"},
        {"</span>", "</span title=\"><a href=w>\">"},
        {"<p>", "<p\thref=v>"},
        {"<b class=\"" + std::string(20, 'c') + "\">", "<b class=\"" + std::string(20, 'c') + "\" href=z>"},
        // as long, with the same first and last bytes, a link in the middle
        {"<b class=\"" + std::string(30, 'c') + "\" lang=\"zzzzzzzz\">",
         "<b class=\"" + std::string(20, 'c') + "\" href=\"cc\" lang=\"zzzzzzzz\">"},
        {"<b class=\"" + std::string(40, 'c') + "\" lang=\"zz\">",
         "<b class=\"" + std::string(25, 'c') + "\" href=\"" + std::string(7, 'c') + "\" lang=\"zz\">"},
    };
    options o;
    o.quiet = true;
    o.wanted = wants_href;
    for (const auto &c : cases) {
        const std::string input = c[0] + pad + c[0] + pad + c[0] + c[1] + pad + c[0] + pad;
        SCOPED_TRACE(input);
        std::string expected;
        for (const tag_seen &t : tokenize(input, {}).tags)
            for (const attr_seen &a : t.attributes)
                if (a.name == "href")
                    expected += t.name + ":" + a.value + ";";
        for (size_t cut = 0; cut <= input.size(); cut++) {
            seen s = tokenize(input, {cut}, o);
            ASSERT_EQ(s.raw, input) << "cut at " << cut;
            std::string kept;
            for (const tag_seen &t : s.tags)
                for (const attr_seen &a : t.attributes)
                    kept += t.name + ":" + a.value + ";";
            ASSERT_EQ(kept, expected) << "cut at " << cut;
        }
    }
}

// Tags whose attributes the filter passes over, in the shapes a quiet tokenizer reads at
// once and those it leaves to the machine: the same bytes, the same tags with wanted
// attributes, the same state after each.
TEST(Quiet, TagsWithOnlyUnwantedAttributesJoinTheText)
{
    // Among the shapes are ">" inside quotes, a tag that never ends, a stray "=" where a name
    // should begin, attributes with no space between them, a slash in the middle of a tag, and a
    // textarea, whose state must change even though its attribute is passed over.
    const std::string inputs[] = {
        "<div class=\"a>b\" hidden data-x='1'/>t<p id=x>u</p><br clear=all />",
        "<span title=\"x\" HREF=y>a</span><i lang='en'\thref=\"z\">b</i>",
        "<table border=1><tr class=\"r\"><td a=\"\" b>c</td></tr></table>",
        "<div class=\"unterminated>x",
        "<textarea class=t><b class=x></textarea><p class=y>done",
        "<b =x class=\"a\"\"b\">c</b><u class=\"a\"id=b>d</u>",
        "<div title=\"a>\" href=u>x</div><p class='x>y' href=\"v\">y",
        "<p title=\"<a href=w>\">z</p><em class=\"q\"/ href=k>w</em>",
    };
    options o;
    o.quiet = true;
    o.wanted = wants_href;
    for (const std::string &input : inputs) {
        SCOPED_TRACE(input);
        seen loud = tokenize(input, {});
        for (size_t cut = 0; cut <= input.size(); cut++) {
            seen s = tokenize(input, {cut}, o);
            ASSERT_EQ(s.raw, input) << "cut at " << cut;
            // The quiet side is taken unfiltered and the other side is reduced to href, so the
            // comparison fails both when a wanted attribute is missing and when an unwanted one is
            // recorded.
            std::string kept, loud_kept;
            for (const tag_seen &t : s.tags)
                for (const attr_seen &a : t.attributes)
                    kept += t.name + ":" + a.name + "=" + a.value + ";";
            for (const tag_seen &t : loud.tags)
                for (const attr_seen &a : t.attributes)
                    if (a.name == "href")
                        loud_kept += t.name + ":" + a.name + "=" + a.value + ";";
            ASSERT_EQ(kept, loud_kept) << "cut at " << cut;
            // Names the start tags after which the state is not data. Without this check a
            // textarea joined to the text could go unnoticed, as it has no wanted attribute.
            std::string states, loud_states;
            for (const tag_seen &t : s.tags)
                if (!t.end && t.text_after != H5_STATE_DATA)
                    states += t.name;
            for (const tag_seen &t : loud.tags)
                if (!t.end && t.text_after != H5_STATE_DATA)
                    loud_states += t.name;
            ASSERT_EQ(states, loud_states) << "cut at " << cut;
        }
    }
}

// The wanted attributes as "tag:href=value;" (a tree attribute outside foreign content may be
// recorded or not), and the start tags after which the state is not data.
std::string hrefs(const std::vector<tag_seen> &tags)
{
    std::string out;
    for (const tag_seen &t : tags)
        for (const attr_seen &a : t.attributes)
            if (a.name == "href")
                out += t.name + ":" + a.name + "=" + a.value + ";";
    return out;
}

std::string state_changes(const std::vector<tag_seen> &tags)
{
    std::string out;
    for (const tag_seen &t : tags)
        if (!t.end && t.text_after != H5_STATE_DATA)
            out += t.name;
    return out;
}

// Start tags longer than the 64-byte span, with and without a wanted attribute, and the
// ones that must go to the machine after all (a tree attribute, a reference in a wanted
// value, an element that changes the state): the same bytes, wanted attributes and states
// as the tokenizer that records everything, wherever a feed cuts; uncut, a long tag with
// nothing wanted joins the text.
TEST(Quiet, LongStartTagsAreReadAtOnce)
{
    const std::string pad = "some text before the tag, then more text ";
    const std::string after = " and then some more text after it, well over sixty-four bytes";
    struct {
        std::string tag;
        const char *reported;   /* what the uncut quiet tokenizer reports of it (null: either) */
    } rows[] = {
        {"<div class=\"a very long class list that goes well past sixty-four\" id=\"x\">", ""},
        {"<div data-long=\"past sixty-four bytes of attribute value here\" hidden/>", ""},
        {"<a class=\"reference internal long enough to pass sixty-four\" href=\"http://h/x\">",
         "<a>"},
        {"<a class=\"long long long long long long long long long\" href=\"a&amp;b\" title=x>",
         "<a>"},
        {"<font color=\"red\" class=\"a long class list past sixty-four bytes of tag\">",
         nullptr},  /* may be reported: its color is the tree knowledge's */
        {"<textarea class=\"a long class list past sixty-four bytes of tag text\"><b>x</b>"
         "</textarea>",
         "<textarea>"},
        {"<svg class=\"a long class list past sixty-four bytes of tag text\"><a href=x></a>"
         "</svg>",
         "<a>"},
        {"<p class=\"a long class list past sixty-four bytes of tag text\" title='unclosed>",
         ""},
    };
    options o;
    o.quiet = true;
    o.wanted = wants_href;
    for (const auto &row : rows) {
        const std::string input = pad + row.tag + after;
        SCOPED_TRACE(input);
        seen loud = tokenize(input, {});
        seen whole = tokenize(input, {}, o);
        EXPECT_EQ(whole.raw, input);
        if (row.reported) {
            EXPECT_EQ(reported(whole.tags), row.reported);
        }
        for (size_t cut = 0; cut <= input.size(); cut++) {
            seen s = tokenize(input, {cut}, o);
            ASSERT_EQ(s.raw, input) << "cut at " << cut;
            ASSERT_EQ(hrefs(s.tags), hrefs(loud.tags)) << "cut at " << cut;
            ASSERT_EQ(state_changes(s.tags), state_changes(loud.tags)) << "cut at " << cut;
        }
    }
}

// A quiet tokenizer with the href filter and keys, reading 16 or 32 bytes at a time or the
// most the processor can.
std::vector<options> keyed_widths(const std::vector<std::string> *keys)
{
    options o;
    o.quiet = true;
    o.wanted = wants_href;
    o.keys = keys;
    options mid = o, narrow = o;
    mid.vector_bytes = 32;
    narrow.vector_bytes = 16;
    return {o, mid, narrow};
}

// With keys, a link tag that holds none of them, nor a reference that may read as a byte of
// one, may join the text; one that holds a key, in any case, spelled with references, after a
// '>' in a value or in another attribute, is handed on as the tokenizer that records
// everything reads it, whichever way it is read (16, 32 bytes at a time or the widest, by the masks of a long
// tag or attribute by attribute) and wherever a feed cuts. A key's rarest byte without the
// key is no key.
TEST(Quiet, LinksWithoutKeysJoinTheText)
{
    const std::string pad = "some text before the tag, then more text ";
    // (and well over 128 bytes after every tag's '<', where the masks read long tags)
    const std::string after = std::string(" and then some more text after it, ") + std::string(100, 'w');
    const std::vector<std::string> keys = {"//Origin:47/", "x-key"};
    struct {
        std::string tag;
        const char *reported;   /* what the uncut quiet tokenizer reports of it (null: either) */
    } rows[] = {
        {"<a class=\"reference internal\" href=\"#section-four\" title=\"the next one\">", ""},
        {"<a href=\"#x\">", ""},
        {"<a class=\"reference internal\" href=\"//origin:4/x\" title=\"47 and 4 7\">", ""},
        {"<a class=\"reference internal\" href=\"http://origin:47/x\" title=\"t\">", "<a>"},
        {"<a class=\"reference internal\" href=\"HTTP://ORIGIN:47/x\" title=\"t\">", "<a>"},
        {"<a href=\"//origin:47/\">", "<a>"},
        {"<a class=\"reference internal\" href=\"&#47;&#x2F;origin:47/x\" title=\"t\">",
         "<a>"},
        // references that read as no byte of a key, whole or cut by the feed
        {"<a class=\"reference internal\" href=\"#x?a=1&amp;b=2\" title=\"a &amp; b &mdash; "
         "&#169; &#x3c;&lt;&gt; & c\">",
         ""},
        // references that may: a key's byte, by name, number, a form read otherwise ("&amp"
        // with no ';' is read by the table's longest name), or one that reads as a key's '&'
        {"<a class=\"reference internal\" href=\"#x\" title=\"&sol;&#x2f;origin:47&sol;\">",
         "<a>"},
        {"<a class=\"reference internal\" href=\"#x\" title=\"&#111;\">", "<a>"},
        {"<a class=\"reference internal\" href=\"#x\" title=\"a &amp b &notit; &#\">", "<a>"},
        {"<a class=\"reference internal\" href=\"&#47;&#47;origin&#58;47&#47;\" title=\"t\">",
         "<a>"},
        {"<a title=\"a > b\" class=\"reference internal\" href=\"//origin:47/\">", "<a>"},
        {"<a title=\"a > b\" class=\"reference internal\" href=\"#no-key\">", nullptr},
        {"<a class=\"reference internal\" href=\"#x\" onclick=\"go('//origin:47/')\">",
         "<a>"},
        {"<link rel=\"stylesheet\" href=\"/s.css\" title=\"X-KEY in upper case\" />", "<link>"},
        {"<textarea class=\"a long class list past sixty-four bytes of tag text\"><b>x</b>"
         "</textarea>",
         "<textarea>"},
    };
    for (const auto &row : rows) {
        const std::string input = pad + row.tag + after;
        SCOPED_TRACE(input);
        seen loud = tokenize(input, {});
        for (const options &w : keyed_widths(&keys)) {
            seen whole = tokenize(input, {}, w);
            EXPECT_EQ(whole.raw, input);
            if (row.reported) {
                EXPECT_EQ(reported(whole.tags), row.reported) << w.vector_bytes;
            }
            for (size_t cut = 0; cut <= input.size(); cut++) {
                seen s = tokenize(input, {cut}, w);
                ASSERT_EQ(s.raw, input) << "cut at " << cut;
                /* a tag without a key is either joined or read as the loud one reads it */
                const std::string got = hrefs(s.tags);
                if (!(got.empty() && (!row.reported || !*row.reported))) {
                    ASSERT_EQ(got, hrefs(loud.tags)) << "cut at " << cut;
                }
                ASSERT_EQ(state_changes(s.tags), state_changes(loud.tags)) << "cut at " << cut;
            }
        }
    }
}

// A quiet tokenizer hands on a tag with a wanted attribute just as the tokenizer that
// records everything reads it, whichever way it reads the tag: name, raw bytes, every
// field of the wanted attributes (and of the tree knowledge's own), the state after it.
TEST(Quiet, TagsWithWantedAttributesAreHandedOnAsRead)
{
    const std::string pad = " some text between ";
    const std::string tags[] = {
        "<a class=\"reference internal\" href=\"http://h/x#y\" title=\"t\">",
        "<a href='u' class=\"c\" href=\"v\">",       // a duplicate, single quotes
        "<img class=\"i\" href=\"u\"/>", "<img href=\"u\" />",
        "<a href=\"\" title='x\"y'>", "<a title=\"x'y\" href='a\"b'>",
        "<a href=\"a&amp;b\">", "<a href=\"a\r\nb\">", "<a href=\"a\tb\">",
        // references decoded where they stand, in every form; a value not wanted ends at
        // its quote whatever it holds
        "<a title=\"a &amp; b &lt;&#169;\" href=\"u?a=1&amp;b=&#x2F;&notin;&notit;&amp c&#\">",
        std::string("<a title=\"x\r\n\0y& &#\" href=\"u&lt;v&\" class='&quot;'>", 51),
        "<a href=\"a\nb\">", std::string("<a href=\"a\0b\">", 13),
        "<font color=\"red\" href=\"u\">", "<font class=\"x\" href=\"u\">",
        "<title href=\"u\">", "<iframe class=\"f\" href=\"u\">",
        "<a href>", "<a href class=\"c\" href=\"u\">", "<a href=u>", "<a hidden href=\"u\">", "<a href=\"u\" hidden>",
        "<a  href=\"u\"\n\tclass=\"c\"\f>", "<A href=\"u\">", "<a HREF=\"u\">",
        "<a class=\"c\"href=\"u\">", "<a href=\"u\"/ class=\"c\">", "<a href=\"u>",
        "<a =\"x\" href=\"u\">", "<a href =\"u\">", "<a href= \"u\">",
    };
    options o;
    o.quiet = true;
    o.wanted = wants_href;
    const auto shown = [](const std::vector<tag_seen> &seen_tags, bool loud) {
        std::string out;
        for (const tag_seen &t : seen_tags) {
            std::string attrs;
            bool wanted = false;
            for (const attr_seen &a : t.attributes) {
                if (loud && a.name != "href" && !(t.name == "font" && a.name == "color"))
                    continue;
                wanted |= a.name == "href";
                attrs += " " + a.name + "|" + a.lname + "|" + a.written_name + "=" +
                         std::to_string(a.quote) + "[" + a.value + "][" + a.written + "]" +
                         (a.duplicate ? "dup" : "");
            }
            if (wanted)
                out += "<" + t.name + "|" + t.raw + "|" + std::to_string(t.self_closing) +
                       std::to_string(t.text_after) + std::to_string(t.foreign) + attrs + ">";
        }
        return out;
    };
    for (const std::string &tag : tags) {
        const std::string input = pad + tag + pad + tag + "<p>" + pad + tag + tag + pad;
        SCOPED_TRACE(input);
        const std::string expected = shown(tokenize(input, {}).tags, true);
        ASSERT_NE(expected.find("href"), std::string::npos);
        for (size_t cut = 0; cut <= input.size(); cut++) {
            seen s = tokenize(input, {cut}, o);
            ASSERT_EQ(s.raw, input) << "cut at " << cut;
            ASSERT_EQ(s.problems, "") << "cut at " << cut;
            ASSERT_EQ(shown(s.tags, false), expected) << "cut at " << cut;
        }
    }
}

// A quiet tokenizer reads the text and tags of most pages 64 bytes at a time. Among such
// tags, each shape it must leave to the machine, wherever the 64 bytes start around it and
// with vectors of either width: the same bytes, the same wanted attributes, the same
// states as the tokenizer that records everything.
TEST(Quiet, SixtyFourBytesAtATimeReadAsTagByTag)
{
    const std::string shapes[] = {
        "<a href=\"u\">l</a>", "<b title=\"a>b\">x</b>", "<b title=\"a<b\">x</b>",
        "a > b", "a < b", "a <3 b", "<!-- c -->", "<!DOCTYPE html>", "<?pi?>", "</3>", "</>",
        "<b class='x'>y</b>", "<b title=\"it's\">y</b>", "<B>x</B>", "<bR>", "<b CLASS=\"x\">",
        "<b class=x>", "<b class = \"x\">", "<b class= \"x\">", "<b class =\"x\">",
        "<b class=\"x\"id=\"y\">", "<br/>", "<br />", "<b/ class=\"x\">", "<b class=\"x\"/>",
        "<input disabled/>", "<input disabled />", "</b class=\"x\">", "</b >", "</b/>",
        "<script>var a = \"<b>\";</script>", "<title><b class=\"x\"></title>",
        "<textarea><a href=\"u\"></textarea>", "<style>b{}</style><a href=\"v\">",
        "<svg><b class=\"x\"><a href=\"u\"></svg>", "<math><mi class=\"x\"></math>",
        "<select><a href=\"u\"></select>", "<iframe class=\"x\"><a href=\"u\"></iframe>",
        "<noscript class=\"x\"><a href=\"u\"></noscript>", std::string("<b\0 class=\"x\">", 14),
        std::string("<b class=\"x\0\">", 14), std::string("t\0t", 3), "<b\tclass=\"x\"\n>",
        "<b\vclass=\"x\">", "<b\fclass=\"x\"\r>", "<b =\"x\">", "<b =>", "<b class==\"x\">",
        "<b class=\"x\" class=\"y\">", "<a class=\"x\" HREF=\"u\">", "<b data-href=\"x\">",
        "<b hreflang=\"en\" href=\"u\">", "<b class=\"" + std::string(70, 'x') + "\">",
        "<b class=\"\">", "<b class=\"\" >", "<b a b c>", "<b a=\"1\" b>", "<b\"x\">",
        "<b class\"x\">", "<b title=\"ABC\">", "<b>&amp;</b>", "<b class=\"a\"\"b\">",
        "<b class=\"x", "<b c=\"1\"/x>", "<tExt>", "<p\x80>", "<a href=\"u\"/>",
        // read otherwise, each would hide or make up a link
        "<b x\" href y\" class=\"c\">", "<b class=\"x\"href=\"u\">", "<b x/href=\"u\">",
        "<b/href=\"u\">", "<!-- a > b <a href=\"u\"> -->", "<b title=\"a>\" href=\"u\">",
        "<b title=\"a<b\" href=\"u\">", "</b href=\"u\">", "<b\fhref=\"u\">",
        "<b\rhref=\"u\">", "<b\vhref=\"u\">", "a > b <a href=\"u\">", "<b x=\"y\"/href=\"u\">",
        "<b x= \"y href=\"u\">", "<b x=\"\" \" href=\"u\">",
    };
    const std::string around = "<span class=\"pre\">x</span><p>t</p>";
    options quiet;
    quiet.quiet = true;
    quiet.wanted = wants_href;
    options narrow = quiet, mid = quiet;
    narrow.vector_bytes = 16;
    mid.vector_bytes = 32;
    // (end tags' attributes left out: a browser drops them, and a quiet tokenizer reports
    // them only where a feed cuts the tag)
    const auto kept = [](const seen &s, bool loud) {
        std::string out;
        for (const tag_seen &t : s.tags) {
            for (const attr_seen &a : t.attributes)
                if ((!loud || a.name == "href") && !t.end)
                    out += t.name + ":" + a.name + "=" + a.value + ";";
            if (!t.end && t.text_after != H5_STATE_DATA)
                out += t.name + std::to_string(t.text_after) + ";";
        }
        return out;
    };
    for (const std::string &shape : shapes) {
        for (size_t lead = 0; lead < 128; lead++) {
            // and a link right after it, which a shape read wrong may swallow
            std::string input(lead % 64, 't');
            for (int i = 0; i < 3; i++)
                input += around + shape + (lead >= 64 ? "<a href=\"q\">" : "") + around;
            SCOPED_TRACE(testing::PrintToString(input));
            const seen loud = tokenize(input, {});
            for (const options &o : {quiet, mid, narrow}) {
                for (const std::vector<size_t> &cuts :
                     {std::vector<size_t>{}, {input.size() / 3}, {input.size() / 2 + 7}}) {
                    const seen s = tokenize(input, cuts, o);
                    ASSERT_EQ(s.raw, input) << o.vector_bytes;
                    ASSERT_EQ(s.problems, "");
                    ASSERT_EQ(kept(s, false), kept(loud, true)) << o.vector_bytes;
                }
            }
        }
    }
}

// The elements open outside foreign content are followed through the quiet ways of reading
// too (64 bytes at a time, remembered tags, links): after many tags read there, an HTML end
// tag in svg ends it where, and only where, the loud machine says so.
TEST(Quiet, OpenElementsAreFollowedThroughTheFastPaths)
{
    const struct {
        std::string open, end;
        bool ends;   // the style after the end tag holds raw text
    } cases[] = {
        {"<div class=\"a\">", "</div>", true},       {"<div class=\"a\"></div>", "</div>", false},
        {"<span>", "</span>", true},                  {"<span><ul>", "</span>", false},
        {"<p>", "</div>", false},                     {"<li>a<li>", "</li>", true},
        {"<li>a</li><li>b</li>", "</li>", false},     {"<a href=\"u\">", "</a>", true},
        {"<table><tr><td>", "</table>", true},        {"<table><tr><td>", "</div>", false},
        {"<em class=\"" + std::string(70, 'e') + "\">", "</em>", true},
    };
    const std::string filler = "<div class=\"row\"><span class=\"pre\">x</span> <p>t</p></div>";
    const std::vector<std::string> keys = {"qz"};   // in the one link that matters alone
    options quiet;
    quiet.quiet = true;
    quiet.wanted = wants_href;
    for (const auto &c : cases) {
        std::string input;
        for (int i = 0; i < 6; i++)
            input += filler;
        input += c.open;
        for (int i = 0; i < 3; i++)
            input += filler;
        input += "<svg>" + c.end + "<style><a href=\"qz\"></a></style></svg><a href=\"after\">";
        SCOPED_TRACE(input);
        const seen loud = tokenize(input, {});
        const bool raw = hrefs(loud.tags).find("href=qz;") == std::string::npos;
        EXPECT_EQ(raw, c.ends);
        for (int width : {0, 16, 32}) {
            for (const std::vector<std::string> *k : {(const std::vector<std::string> *)nullptr, &keys}) {
                options o = quiet;
                o.vector_bytes = width;
                o.keys = k;
                for (const std::vector<size_t> &cuts :
                     {std::vector<size_t>{}, {input.size() / 3}, {input.size() - 40}}) {
                    const seen s = tokenize(input, cuts, o);
                    ASSERT_EQ(s.raw, input);
                    // (with keys, links that hold none join the text)
                    ASSERT_EQ(hrefs(s.tags).find("href=qz;") == std::string::npos, raw)
                        << width << (k ? " keyed" : "");
                }
            }
        }
    }
}

// Past the depth the stack follows, an end tag in foreign content is taken to end it: the
// reading that leaves less markup, never more.
TEST(TreeKnowledge, DeeperThanFollowedEndsForeignContent)
{
    std::string input;
    for (int i = 0; i < 300; i++)
        input += "<span>";
    input += "<svg></div><style><b>";
    const seen s = tokenize(input, {});
    EXPECT_NE(s.trace.find("<style>T'<b>'"), std::string::npos);
    std::string closed;
    for (int i = 0; i < 300; i++)
        closed += "<span></span>";
    closed += "<svg></div><style><b>";
    EXPECT_NE(tokenize(closed, {}).trace.find("<style><b>"), std::string::npos);
}

// The hrefs of the start tags that hold one of the keys (ASCII case aside), as written or in
// a value as read.
std::string keyed_hrefs(const std::vector<tag_seen> &tags, const std::vector<std::string> &keys)
{
    const auto lower = [](std::string x) {
        for (char &c : x)
            c = char(tolower(static_cast<unsigned char>(c)));
        return x;
    };
    std::string out;
    for (const tag_seen &t : tags) {
        bool keyed = false;
        for (const std::string &k : keys) {
            keyed = keyed || lower(t.raw).find(lower(k)) != std::string::npos;
            for (const attr_seen &a : t.attributes)
                keyed = keyed || lower(a.value).find(lower(k)) != std::string::npos;
        }
        if (keyed && !t.end)
            out += hrefs({t});
    }
    return out;
}

// With keys, the 64 bytes at a time take the links that hold none with the tags around them:
// wherever the 64 bytes start, with vectors of every width and wherever a feed cuts, each
// link that holds a key, as written or as read, is handed on as the tokenizer that records
// everything reads it, and uncut, no other link is.
TEST(Quiet, SixtyFourBytesAtATimeTakeLinksWithoutKeys)
{
    const std::vector<std::string> keys = {"//Origin:47/"};
    const std::string links[] = {
        "<a href=\"#x\">l</a>", "<a href=\"//origin:47/a\">l</a>", "<a href=\"//ORIGIN:47/b\">",
        "<a href=\"&#47;/origin:47/c\">", "<a href=\"q\" title=\"4 7\">l</a>",
        "<a href=\"y\" class=\"c&amp;d\">", "<b title=\"//origin:47/\">x</b><a href=\"z\">",
    };
    const std::string around = "<span class=\"pre\">x</span><p>t</p>";
    for (size_t lead = 0; lead < 64; lead++) {
        std::string input(lead, 't');
        for (const std::string &link : links)
            input += around + link + around;
        SCOPED_TRACE(testing::PrintToString(input));
        const seen loud = tokenize(input, {});
        const std::string want = keyed_hrefs(loud.tags, keys);
        ASSERT_NE(want.find("=//ORIGIN:47/b;"), std::string::npos);
        for (const options &w : keyed_widths(&keys)) {
            const seen whole = tokenize(input, {}, w);
            ASSERT_EQ(whole.raw, input);
            ASSERT_EQ(hrefs(whole.tags), want) << w.vector_bytes;
            for (size_t cut : {input.size() / 3, input.size() / 2 + 7, input.size() - 20}) {
                const seen s = tokenize(input, {cut}, w);
                ASSERT_EQ(s.raw, input) << cut;
                ASSERT_EQ(keyed_hrefs(s.tags, keys), want) << w.vector_bytes << " cut at " << cut;
            }
        }
    }
}

// Past the hold limit a quiet tokenizer overflows a tag by its bytes and what it records,
// never by where the input is cut or which way the tag was read; an attribute passed over
// is not counted.
TEST(Quiet, LongTagsOverflowByTheirBytesAlone)
{
    struct {
        std::string input;
        size_t limit;
        // The names of the overflowed tags run together, first for the quiet tokenizer with the
        // href filter, then for the one that records everything. With a limit of 200, "a" against
        // "ap" means that `<p class=a id=b>` overflows only when its two attributes are counted.
        std::string overflowed, loud_overflowed;
    } cases[] = {
        // so small a limit that any attribute's record outgrows it
        {"<p class=\"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvv\">x</p><i>y</i>", 24, "p", "p"},
        {"<a href=\"uuuuuuuuuuuuuuuuuuuuuuuuuuuuuu\">x</a><b class=c>y</b>", 24, "ab", "ab"},
        {"<p class=v>short</p><i class=\"w\">x</i>", 24, "pi", "pi"},
        // room for one record: the attributes passed over are not counted (the <p> stays
        // whole), though as any attribute each needs that room left where it begins
        {"<a href=u class=\"vvvv\" id=w title='t'>x</a><p class=a id=b>y</p>", 200, "a", "ap"},
        {"<a href=u class=\"" + std::string(190, 'v') + "\">x</a>", 200, "a", "a"},
        // nothing recorded, but its bytes alone are more than may be held
        {"<p class=\"" + std::string(300, 'v') + "\">x</p><i>y</i>", 200, "p", "p"},
        {"a</" + std::string(300, 'p') + ">b<i>y</i>", 200, std::string(300, 'p'),
         std::string(300, 'p')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        options quiet;
        quiet.quiet = true;
        quiet.wanted = wants_href;
        quiet.limit = c.limit;
        options loud;
        loud.limit = c.limit;
        // Includes end tags, which is how the 300 letters p get into the result: they are the name
        // of a single end tag.
        auto overflowed = [](const seen &s) {
            std::string out;
            for (const tag_seen &t : s.tags)
                if (t.overflowed)
                    out += t.name;
            return out;
        };
        EXPECT_EQ(overflowed(tokenize(c.input, {}, loud)), c.loud_overflowed);
        // The limit applies from the first byte of the tag, so a cut before, inside or after a
        // long tag must give the same list.
        for (size_t cut = 0; cut <= c.input.size(); cut++) {
            seen s = tokenize(c.input, {cut}, quiet);
            ASSERT_EQ(s.raw, c.input) << "cut at " << cut;
            ASSERT_EQ(overflowed(s), c.overflowed) << "cut at " << cut;
        }
    }
}

/* ---- hold limit -------------------------------------------------------------------- */

TEST(HoldLimit, LongTagPassesThroughWholeAndInOrder)
{
    options o;
    o.limit = 64;
    // Well over 1000 bytes against a limit of 64, fed in pieces of seven, so the limit is passed
    // many feeds before the tag ends.
    const std::string tag = "<script src=\"" + std::string(1000, 'x') + "\" a=b>";
    const std::string input = "t" + tag + "<b>x</b>" + "</script><i>";
    std::vector<size_t> cuts;
    for (size_t at = 7; at < input.size(); at += 7)
        cuts.push_back(at);
    seen s = tokenize(input, cuts, o);
    EXPECT_EQ(s.raw, input);
    // Equality means that the whole tag came this way, including the first bytes that were held
    // before the limit was passed and the final ">".
    EXPECT_EQ(s.tag_bytes, tag.size());
    // The start and end tags of script, then i. `<b>` is missing because it is text inside the
    // script.
    ASSERT_EQ(s.tags.size(), 3u);
    EXPECT_TRUE(s.tags[0].overflowed);
    EXPECT_EQ(s.tags[0].name, "script");
    EXPECT_EQ(s.tags[0].raw, "");
    EXPECT_TRUE(s.tags[0].attributes.empty());
    // still script data after it: the <b> is text
    EXPECT_EQ(s.tags[0].text_after, H5_STATE_SCRIPT_DATA);
    EXPECT_EQ(s.tags[1].name, "script");
    EXPECT_FALSE(s.tags[1].overflowed);
    EXPECT_EQ(s.tags[2].name, "i");
}

TEST(HoldLimit, BytesGoOnBeforeTheTagEnds)
{
    // Fed in pieces, an overflowing tag is handed on as it streams, not held to its end.
    options o;
    o.limit = 100;
    // Built by hand because the test has to look at the sink between feeds, which tokenize does
    // not allow. The input is a single tag with decoding off, so the text and markup callbacks
    // left null have nothing to receive.
    seen s;
    h5_sink sink = {on_text, nullptr, on_tag, on_tag_bytes, nullptr, nullptr, nullptr};
    h5_options opt;
    h5_default_options(&opt);
    opt.hold_limit = o.limit;
    h5_tokenizer *t = h5_create(&opt, &sink, &s);
    // 45 bytes: four before the value, 40 in it and the closing quote.
    const std::string piece = " a=\"" + std::string(40, 'v') + "\"";
    h5_feed(t, "<p", 2);
    for (int i = 0; i < 100; i++)
        h5_feed(t, piece.data(), piece.size());
    // At most the last piece may still be held back, so after 100 pieces at least 2 + 99 * 45 =
    // 4457 bytes must have been handed on.
    EXPECT_GE(s.tag_bytes, 2 + 99 * piece.size());
    // Bytes flow early, but the tag itself is not reported until its ">" arrives.
    EXPECT_TRUE(s.tags.empty());
    h5_feed(t, ">", 1);
    h5_finish(t);
    h5_destroy(t);
    ASSERT_EQ(s.tags.size(), 1u);
    EXPECT_TRUE(s.tags[0].overflowed);
    EXPECT_EQ(s.raw.size(), 2 + 100 * piece.size() + 1);
}

TEST(HoldLimit, OverflowedFontStillBreaksOut)
{
    options o;
    o.limit = 64;
    // `size` makes font leave SVG just as `color` does, and it stands behind 200 bytes of another
    // value, far past the limit of 64. The tokenizer therefore has to go on noticing attribute
    // names in a tag it no longer holds. The first cut falls right after "<font" and the other two
    // inside the long value.
    const std::string input = "<svg><font x=\"" + std::string(200, 'y') + "\" size=3><style><b>";
    seen s = tokenize(input, {10, 100, 200}, o);
    EXPECT_EQ(s.raw, input);
    ASSERT_GE(s.tags.size(), 3u);
    EXPECT_TRUE(s.tags[1].overflowed);
    // Raw text after style is the proof that font closed the svg; inside it, data would follow.
    EXPECT_EQ(s.tags[2].text_after, H5_STATE_RAWTEXT);
}

TEST(HoldLimit, ManyAttributesStayBounded)
{
    // Two bytes per attribute: the records would outgrow the limit long before the bytes.
    options o;
    o.limit = 4096;
    std::string input = "<a";
    for (int i = 0; i < 20000; i++)
        input += " b";
    input += "><i>";
    seen s = tokenize(input, {}, o);
    EXPECT_EQ(s.raw, input);
    // Overflowing concerns the one tag: the next is read in the normal way and reported whole.
    ASSERT_EQ(s.tags.size(), 2u);
    EXPECT_TRUE(s.tags[0].overflowed);
    EXPECT_EQ(s.tags[1].name, "i");
}

TEST(HoldLimit, OutcomeDoesNotDependOnTheCuts)
{
    // Whether a tag overflows, what the tree knowledge makes of it and how much comment
    // data is kept depend on the bytes alone.
    options o;
    // Small enough that a limit counted by feeds instead of by bytes would show up as a different
    // trace at some cut.
    o.limit = 24;
    const std::string inputs[] = {
        "<svg><font a=\"vvvvvvvvvvvvvvvvvvvv\" size=3><style><b>",
        "<svg><font size=\"vvvvvvvvvvvvvvvvvvvvvvvv\"><style><b>",
        "<math><annotation-xml x=yyyyyyyyyyyyyy encoding=text/html><style><b>",
        "<a b=\"&amp;&amp;&amp;&amp;&amp;&amp;\" c>x<a d=e>",
        "<!-- comment data longer than the limit \xc3\xa9\xc3\xa9 -->",
        "<!DOCTYPE html PUBLIC \"a very long public identifier\">",
    };
    for (const std::string &input : inputs) {
        SCOPED_TRACE(input);
        expect_same_for_every_cut(input, o);
    }
    // In both font inputs `size` has to be noticed although the tag overflows: in the first it
    // comes after a long value, in the second its own value is the long one.
    EXPECT_EQ(tokenize(inputs[0], {}, o).trace, "<svg><font~><style>T'<b>'");
    EXPECT_EQ(tokenize(inputs[2], {}, o).trace, "<math><annotation-xml~><style>T'<b>'");
    // Comment data is cut off at the limit: the text shown, with its leading space, is exactly 24
    // bytes. The raw bytes are still passed on in full, as the check above has confirmed.
    EXPECT_EQ(tokenize(inputs[4], {}, o).trace, "!{ comment data longer tha}");
}

TEST(HoldLimit, HugeTagNameIsKeptInPartAndMatchesNothing)
{
    const std::string input = "<script" + std::string(100000, 'x') + "><b>";
    seen s = tokenize(input, {50000});
    EXPECT_EQ(s.raw, input);
    ASSERT_EQ(s.tags.size(), 2u);
    // The complete name would be 6 + 100000 bytes long, so a smaller size shows that just a part
    // was kept.
    EXPECT_LT(s.tags[0].name.size(), 100006u);
    // A name that begins with "script" must not be taken for script once it has been shortened, so
    // data follows and `<b>` is a tag.
    EXPECT_EQ(s.tags[0].text_after, H5_STATE_DATA);
    EXPECT_EQ(s.tags[1].name, "b");
}

/* ---- XHTML ------------------------------------------------------------------------- */

struct XhtmlCase {
    const char *name;
    std::string input;
    std::string trace;
};

// Prints the case's name in test messages, as for StateCase.
void PrintTo(const XhtmlCase &c, std::ostream *os) { *os << c.name; }

class Xhtml : public ::testing::TestWithParam<XhtmlCase> {};

// The trace written by hand fixes the meaning, and the cut check then holds each position to it.
TEST_P(Xhtml, ReadsByXmlRules)
{
    const XhtmlCase &c = GetParam();
    options o;
    o.xhtml = true;
    EXPECT_EQ(tokenize(c.input, {}, o).trace, c.trace);
    expect_same_for_every_cut(c.input, o);
}

// A comment ends at "-->" alone, so `<!-->x-->` holds ">x" and "--!>" is part of the data. In the
// processing instruction the backslash keeps the compiler from reading two question marks and ">"
// as a trigraph; its first "?" belongs to the data. In the DOCTYPE the quoted "]>" does not end
// the internal subset.
INSTANTIATE_TEST_SUITE_P(
    Table, Xhtml,
    ::testing::Values(
        XhtmlCase{"script_is_markup", "<script><b>x</b></script>", "<script><b>'x'</b></script>"},
        XhtmlCase{"cdata_anywhere", "<p><![CDATA[<a>]]></p>", "<p>[[C'<a>']]</p>"},
        XhtmlCase{"comment_ends_at_dashes", "<!-->x--><!--a--!>b-->",
                  "!{>x}!{a--!>b}"},
        XhtmlCase{"processing_instruction", "<?xml version=\"1.0\"?><?a > b?\?>",
                  "?{xml version=\"1.0\"}?{a > b?}"},
        XhtmlCase{"names_keep_case", "<svg viewBox='0'><foreignObject/></svg>",
                  "<svg><foreignObject></svg>"},
        XhtmlCase{"doctype_subset", "<!DOCTYPE html [<!ENTITY a \"]>\">]><p>",
                  "D{html}<p>"}));

TEST(Xhtml, AttributeNamesAsWrittenAndLowerCased)
{
    options o;
    o.xhtml = true;
    seen s = tokenize("<svg viewBox=\"0\" viewbox=\"1\">", {}, o);
    ASSERT_EQ(s.tags.size(), 1u);
    ASSERT_EQ(s.tags[0].attributes.size(), 2u);
    // `name` keeps the case as written, while `lname` is in lower case in XHTML too, so code that
    // ignores case can use it in both modes.
    EXPECT_EQ(s.tags[0].attributes[0].name, "viewBox");
    EXPECT_EQ(s.tags[0].attributes[0].lname, "viewbox");
    // XML names differ by case: not a duplicate
    EXPECT_EQ(s.tags[0].attributes[1].duplicate, 0);
}

TEST(Xhtml, LineEndsAndTabsInValuesReadAsSpaces)
{
    const std::string input = "<a href=\"a\r\nb\tc\nd&#10;\">";
    options o;
    o.xhtml = true;
    seen x = tokenize(input, {11}, o);
    // The cut at 11 falls between CR and LF, which must still count as one line end. XHTML turns
    // it, the tab and the plain line feed into spaces, but the line feed written as `&#10;` stays
    // one; HTML keeps the tab and turns CR LF into a line feed.
    seen h = tokenize(input, {11});
    ASSERT_EQ(x.tags.size(), 1u);
    ASSERT_EQ(h.tags.size(), 1u);
    EXPECT_EQ(x.tags[0].attributes[0].value, "a b c d\n");
    EXPECT_EQ(h.tags[0].attributes[0].value, "a\nb\tc\nd\n");
}

/* ---- attributes -------------------------------------------------------------------- */

TEST(Attributes, ValuesOffsetsQuotesAndDuplicates)
{
    // HREF and href are one name in HTML, so the second is a duplicate, yet it is still reported
    // with its value. The cut at 13 falls inside the first `&amp;`.
    const std::string input =
        "<A HREF=\"x&amp;y\" href='z' c=d&lt e f=&notit=1 g=\"&notit;&#x80;\" h=>";
    seen s = tokenize(input, {13});
    ASSERT_EQ(s.tags.size(), 1u);
    const tag_seen &t = s.tags[0];
    EXPECT_EQ(t.raw, input);
    // `d&lt` decodes without a semicolon, whereas `&notit` stays as written because a letter
    // follows the "not" that would match. `&#x80;` becomes the euro sign, U+20AC. `e` and `h=`
    // both have an empty value, and the quote field alone tells them apart.
    struct expected {
        const char *name, *value, *written;
        int quote, duplicate;
    } rows[] = {
        {"href", "x&y", "x&amp;y", H5_DOUBLE, 0},
        {"href", "z", "z", H5_SINGLE, 1},
        {"c", "d<", "d&lt", H5_UNQUOTED, 0},
        {"e", "", "", H5_NO_VALUE, 0},
        {"f", "&notit=1", "&notit=1", H5_UNQUOTED, 0},
        {"g", "&notit;\xe2\x82\xac", "&notit;&#x80;", H5_DOUBLE, 0},
        {"h", "", "", H5_UNQUOTED, 0},
    };
    // Has to be an assertion that stops the test, as the loop below uses the same index for both
    // arrays.
    ASSERT_EQ(t.attributes.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < t.attributes.size(); i++) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(t.attributes[i].name, rows[i].name);
        EXPECT_EQ(t.attributes[i].value, rows[i].value);
        EXPECT_EQ(t.attributes[i].written, rows[i].written);
        EXPECT_EQ(t.attributes[i].quote, rows[i].quote);
        EXPECT_EQ(t.attributes[i].duplicate, rows[i].duplicate);
    }
}

TEST(Attributes, ManyDistinctAndRepeatedNames)
{
    // Past the few compared in turn, names go through a hash table: same answers.
    std::string input = "<a";
    // i % 150 gives n0 to n149 twice over, so n0 stands at index 0 and again at 150, and the
    // second half consists of duplicates throughout.
    for (int i = 0; i < 300; i++)
        input += " n" + std::to_string(i % 150) + "=v";
    input += ">";
    seen s = tokenize(input, {});
    ASSERT_EQ(s.tags.size(), 1u);
    ASSERT_EQ(s.tags[0].attributes.size(), 300u);
    for (size_t i = 0; i < 300; i++)
        EXPECT_EQ(s.tags[0].attributes[i].duplicate, i >= 150 ? 1 : 0) << i;
}

// An end tag's attributes mean nothing to a browser's tree, but the sink is given them as it is
// for a start tag. must_report does not demand this of a quiet tokenizer.
TEST(Attributes, EndTagsReportTheirs)
{
    seen s = tokenize("</p class=x>", {});
    ASSERT_EQ(s.tags.size(), 1u);
    EXPECT_TRUE(s.tags[0].end);
    ASSERT_EQ(s.tags[0].attributes.size(), 1u);
    EXPECT_EQ(s.tags[0].attributes[0].name, "class");
}

}  // namespace
