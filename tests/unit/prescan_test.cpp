// The META stage of charset detection reads a page's opening bytes as a browser's look-ahead
// does: against the html5lib encoding cases, and against what detection makes of its result.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

// What a label means to a browser, for comparing the label found with the one expected:
// no label is the default, windows-1252; Latin-1 labels read as windows-1252; UTF-16
// labels in a page readable as ASCII read as UTF-8; spelling differs in case and marks.
std::string meaning(const char *label)
{
    if (!label)
        return "windows1252";
    std::string key;
    for (const char *p = label; *p; p++)
        if (isalnum(static_cast<unsigned char>(*p)))
            key += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    if (key == "iso88591" || key == "latin1" || key == "usascii")
        return "windows1252";
    if (key.compare(0, 5, "utf16") == 0)
        return "utf8";
    return key;
}

struct DatCase {
    std::string data;
    std::string encoding;
};

// A .dat file's cases: the lines between "#data" and "#encoding" without the last line
// break, and the line after "#encoding".
std::vector<DatCase> read_dat(const std::string &name)
{
    std::string path = __FILE__;
    path = path.substr(0, path.rfind('/')) + "/../conformance/html5lib-tests/encoding/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();

    std::vector<DatCase> cases;
    for (size_t at = text.find("#data\n"); at != std::string::npos;) {
        const size_t start = at + 6;
        const size_t mark = text.find("\n#encoding\n", start);
        if (mark == std::string::npos)
            break;
        const size_t label = mark + 11;
        const size_t eol = text.find('\n', label);
        cases.push_back({text.substr(start, mark - start),
                         text.substr(label, (eol == std::string::npos ? text.size() : eol) - label)});
        at = text.find("#data\n", label);
    }
    return cases;
}

bool starts_with_bom(const std::string &s)
{
    return s.compare(0, 3, "\xef\xbb\xbf") == 0;
}

class Html5libEncoding : public ::testing::TestWithParam<const char *> {};

// Each case's data are the opening bytes of a longer page, so the first block's scanned text
// holds all of them up to a full block's. A case whose declaring META lies beyond that window
// is one the filter reads as windows-1252 where a browser would reload it in the declared
// charset: its prescan must find nothing, and the test says which. A case that opens with a
// byte-order mark is decided by the stage for it, ahead of the META stage: it goes through
// detection whole.
TEST_P(Html5libEncoding, PrescanFindsWhatBrowsersFind)
{
    const std::vector<DatCase> cases = read_dat(GetParam());
    ASSERT_FALSE(cases.empty());
    const apr_size_t window = FEED_BLOCK - 1;
    size_t beyond = 0, bom = 0;
    vtest::init();
    for (size_t i = 0; i < cases.size(); i++) {
        const DatCase &c = cases[i];
        SCOPED_TRACE(std::string(GetParam()) + " case " + std::to_string(i + 1) + ": " +
                     c.data.substr(0, 80));
        if (starts_with_bom(c.data)) {
            vtest::Request req(vtest::configure(vtest::global_pool(), {}), "text/html");
            const std::string block = c.data + "\n";
            charset_choice cs = detect_encoding(req.r, block.data(), block.size(), 1);
            EXPECT_EQ(cs.dec.kind, DECODE_UTF8);
            EXPECT_EQ(meaning(c.encoding.c_str()), "utf8");
            EXPECT_EQ(req.messages(APLOG_INFO),
                      std::vector<std::string>{vtest::on_page("Got charset from XML BOM.")});
            bom++;
            continue;
        }
        apr_pool_t *pool;
        apr_pool_create(&pool, nullptr);
        const char *refused = nullptr;
        const apr_size_t n = c.data.size() < window ? c.data.size() : window;
        const char *label = prescan_charset(pool, c.data.data(), n, &refused);
        if (c.data.size() > window) {
            EXPECT_EQ(label, nullptr);
            beyond++;
        }
        else {
            EXPECT_EQ(meaning(label), meaning(c.encoding.c_str()))
                << "found " << (label ? label : "(none)") << ", expected " << c.encoding;
        }
        apr_pool_destroy(pool);
    }
    const std::string file = GetParam();
    // tests1.dat: the two pages with a UTF-8 mark, and the one whose META starts 8317 bytes in.
    EXPECT_EQ(bom, file == "tests1.dat" ? 2u : 0u);
    EXPECT_EQ(beyond, file == "tests1.dat" ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Data, Html5libEncoding,
                         ::testing::Values("tests1.dat", "tests2.dat", "test-yahoo-jp.dat"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name;
                             for (const char *p = info.param; *p && *p != '.'; p++)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// What the look-ahead finds beyond the html5lib cases: the label as the page spells it, and
// the first refused one, reported when nothing else declares a charset.
struct PrescanCase {
    const char *name;
    std::string bytes;
    const char *label;    // found, or nullptr
    std::string refused;  // reported when nothing is found, or empty
};

void PrintTo(const PrescanCase &c, std::ostream *os) { *os << c.name; }

class Prescan : public ::testing::TestWithParam<PrescanCase> {};

TEST_P(Prescan, FindsTheDeclaringMeta)
{
    const PrescanCase &c = GetParam();
    vtest::init();
    apr_pool_t *pool;
    apr_pool_create(&pool, nullptr);
    // The bytes in a buffer of exactly their size, so that a sanitizer build sees any read
    // past the window.
    std::vector<char> exact(c.bytes.begin(), c.bytes.end());
    const char *refused = "unset";
    const char *label = prescan_charset(pool, exact.data(), exact.size(), &refused);
    EXPECT_STREQ(label, c.label);
    EXPECT_EQ(refused ? refused : "", c.refused);
    apr_pool_destroy(pool);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Prescan,
    ::testing::Values(
        PrescanCase{"spelling_kept", "<META CHARSET=UTF-8>", "UTF-8", ""},
        PrescanCase{"slash_after_meta", "<meta/charset=koi8-r>", "koi8-r", ""},
        PrescanCase{"spaces_trimmed", "<meta charset=\" \tkoi8-r \">", "koi8-r", ""},
        PrescanCase{"in_a_comment", "<!-- <meta charset=utf-8> -->", nullptr, ""},
        PrescanCase{"in_a_comment_holding_a_gt", "<!-- a > b <meta charset=utf-8> -->", nullptr,
                    ""},
        PrescanCase{"after_a_short_comment", "<!--><meta charset=utf-8>", "utf-8", ""},
        PrescanCase{"after_a_comment_of_dashes", "<!---><meta charset=utf-8>", "utf-8", ""},
        PrescanCase{"comment_never_closed", "<!-- <meta charset=utf-8>", nullptr, ""},
        PrescanCase{"in_an_attribute_value", "<p title='<meta charset=utf-8>'>", nullptr, ""},
        PrescanCase{"in_an_end_tag", "</p <meta charset=utf-8>", nullptr, ""},
        PrescanCase{"in_a_bogus_end_tag", "</ <meta charset=utf-8>", nullptr, ""},
        PrescanCase{"in_a_processing_instruction", "<?x <meta charset=utf-8>", nullptr, ""},
        PrescanCase{"in_a_doctype", "<!DOCTYPE <meta charset=utf-8>", nullptr, ""},
        PrescanCase{"script_text_is_read", "<script>x='<meta charset=utf-8>'</script>", "utf-8", ""},
        PrescanCase{"cut_by_the_window", "<meta charset=\"utf-8\"", nullptr, ""},
        PrescanCase{"content_unquoted", "<meta http-equiv=Content-Type content=charset=koi8-r>",
                    "koi8-r", ""},
        PrescanCase{"content_quoted_label",
                    "<meta content=\"text/html; charset='koi8-r'\" http-equiv=content-type>",
                    "koi8-r", ""},
        PrescanCase{"content_label_ends_at_semicolon",
                    "<meta http-equiv=content-type content=\"charset=koi8-r;x\">", "koi8-r", ""},
        PrescanCase{"content_charset_without_equals_then_with",
                    "<meta http-equiv=content-type content=\"charset; charset=koi8-r\">",
                    "koi8-r", ""},
        PrescanCase{"content_without_pragma", "<meta content=\"text/html; charset=koi8-r\">",
                    nullptr, ""},
        PrescanCase{"charset_outranks_content",
                    "<meta http-equiv=content-type content=\"charset=koi8-r\" charset=utf-8>",
                    "utf-8", ""},
        PrescanCase{"first_http_equiv_counts",
                    "<meta http-equiv=refresh http-equiv=content-type content=charset=utf-8>",
                    nullptr, ""},
        PrescanCase{"first_charset_counts", "<meta charset=x-klingon charset=utf-8>", nullptr,
                    "x-klingon"},
        PrescanCase{"unknown_then_known", "<meta charset=x-klingon><meta charset=koi8-r>",
                    "koi8-r", ""},
        PrescanCase{"first_unknown_reported",
                    "<meta charset=x-klingon><meta http-equiv=content-type "
                    "content=\"charset=x-vulcan\">",
                    nullptr, "x-klingon"},
        PrescanCase{"unknown_content_with_pragma_reported",
                    "<meta http-equiv=content-type content=\"charset=x-vulcan\">", nullptr,
                    "x-vulcan"},
        PrescanCase{"unknown_content_without_pragma_ignored",
                    "<meta content=\"charset=x-vulcan\">", nullptr, ""},
        PrescanCase{"empty_label_names_nothing", "<meta charset=\"\"><meta charset=\" \">",
                    nullptr, ""},
        PrescanCase{"iconv_options_refused", "<meta charset=\"utf-8//IGNORE\">", nullptr,
                    "utf-8//IGNORE"},
        PrescanCase{"slash_ends_no_unquoted_value", "<meta charset=utf-8/>", nullptr,
                    "utf-8/"},
        PrescanCase{"label_longer_than_any_name_reported_cut",
                    "<meta charset=utf-8" + std::string(100, 'x') + ">", nullptr,
                    "utf-8" + std::string(63 - 5, 'x') + "..."},
        PrescanCase{"control_bytes_reported_escaped", "<meta charset=\"koi8\n-r\x1b\">",
                    nullptr, "koi8\\n-r\\x1b"}),
    [](const ::testing::TestParamInfo<PrescanCase> &info) { return std::string(info.param.name); });

// What detection makes of the look-ahead's result: the log lines it writes and how it then
// decodes the page.
struct DetectCase {
    const char *name;
    std::string block;
    int kind;
    std::vector<std::string> log;  // warnings, errors and (verbose) notes, in order
};

void PrintTo(const DetectCase &c, std::ostream *os) { *os << c.name; }

class MetaStage : public ::testing::TestWithParam<DetectCase> {};

TEST_P(MetaStage, DecidesAndLogs)
{
    const DetectCase &c = GetParam();
    vtest::Request req(vtest::configure(vtest::global_pool(), {}), "text/html");
    // The block's last byte is outside the scanned text.
    const std::string block = c.block + " ";
    charset_choice cs = detect_encoding(req.r, block.data(), block.size(), 1);
    EXPECT_EQ(cs.dec.kind, c.kind);
    std::vector<std::string> log, want;
    for (const vtest::LogLine &l : req.log)
        log.push_back(l.message);
    for (const std::string &l : c.log)
        want.push_back(vtest::on_page(l));
    EXPECT_EQ(log, want);
}

const char default_line[] = "No usable charset information: using old HTTP default LATIN1";

INSTANTIATE_TEST_SUITE_P(
    Table, MetaStage,
    ::testing::Values(
        DetectCase{"commented_out_meta_is_no_information",
                   "<!--<meta charset=utf-8>--><p>caf\xe9", DECODE_CP1252, {default_line}},
        DetectCase{"meta_after_the_comment_decides",
                   "<!--<meta charset=koi8-r>--><meta charset=utf-8>", DECODE_UTF8,
                   {"Got charset utf-8 from HTML META"}},
        DetectCase{"unknown_label_reported_then_default", "<meta charset=x-klingon>",
                   DECODE_CP1252,
                   {"Unsupported charset x-klingon in HTML META", default_line}},
        DetectCase{"unknown_label_passed_over", "<meta charset=x-klingon><meta charset=koi8-r>",
                   DECODE_ICONV, {"Got charset koi8-r from HTML META"}},
        DetectCase{"wide_label_reads_as_utf8", "<meta charset=utf-16le>", DECODE_UTF8,
                   {"Got charset utf-16le from HTML META"}},
        DetectCase{"user_defined_reads_as_windows_1252", "<meta charset=x-user-defined>",
                   DECODE_CP1252, {"Got charset x-user-defined from HTML META"}}),
    [](const ::testing::TestParamInfo<DetectCase> &info) { return std::string(info.param.name); });

}  // namespace
