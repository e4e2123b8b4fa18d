/* The streaming HTML tokenizer (see tokenizer.h for what it delivers and what its tree
 * knowledge covers).
 *
 * Bytes and where they go: every byte of a feed lies either before `mark` (already handed on,
 * or copied into `held`) or after it, in the span that belongs to the current destination
 * (raw_mode): text of a kind, a held construct, a streamed markup construct, or the bytes
 * of an overflowed tag. A destination change hands on the span first, so order is kept and
 * nothing is handed on twice. A held construct is resolved as a whole: into a tag (its raw
 * bytes are held + span), into text, or into a markup construct that then streams.
 *
 * Decoded output (character data in decoded mode, attribute values, comment and DOCTYPE
 * data) is a separate stream built alongside: character references are resolved by a small
 * machine that looks at each byte before the state does, and newlines are normalised as
 * the input stream is (CR LF and CR read as LF) by looking at the byte before each LF.
 */
#include "tokenizer.h"

#include <array>
#include <stdlib.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define H5_AVX2 1
#endif

/* ---- growable buffers ------------------------------------------------------------ */

namespace {

struct h5_buf {
    char *p;
    size_t len;
    size_t cap;
};

int buf_grow(h5_buf *b, size_t need)
{
    size_t want = b->len + need;
    if (want <= b->cap)
        return 1;
    size_t cap = b->cap ? b->cap : 64;
    while (cap < want)
        cap += cap / 2 + 64;
    char *p = static_cast<char *>(realloc(b->p, cap));
    if (!p)
        return 0;
    b->p = p;
    b->cap = cap;
    return 1;
}

inline int buf_put(h5_buf *b, const char *s, size_t n)
{
    if (!n)
        return 1;
    if (b->len + n > b->cap && !buf_grow(b, n))
        return 0;
    memcpy(b->p + b->len, s, n);
    b->len += n;
    return 1;
}

inline int buf_putc(h5_buf *b, char c)
{
    if (b->len + 1 > b->cap && !buf_grow(b, 1))
        return 0;
    b->p[b->len++] = c;
    return 1;
}

/* n bytes from the feed at s (which ends at e) into b: most names and many values are
 * shorter than 16 bytes, and where both sides have room for 16 one fixed move costs less
 * than a call to memcpy. */
inline int buf_put_short(h5_buf *b, const char *s, size_t n, const char *e)
{
    if (n <= 16 && e - s >= 16 && b->cap - b->len >= 16) {
        memcpy(b->p + b->len, s, 16);
        b->len += n;
        return 1;
    }
    return buf_put(b, s, n);
}

const char replacement[] = "\xEF\xBF\xBD"; /* U+FFFD */

/* ---- the named character references ------------------------------------------------ */

struct entity {
    const char *name;
    unsigned char name_len;
    const char *value;
    unsigned char value_len;
};

const entity entities[] = {
#include "entities.inc"
};
const int entity_count = sizeof(entities) / sizeof(entities[0]);

/* Narrows [lo, hi), names that share their first `depth` bytes, to those whose next byte
 * is c. Names shorter than depth + 1 sort first, so they are passed over too. */
void entity_narrow(int *lo, int *hi, int depth, unsigned char c)
{
    const auto byte_at = [depth](int i) -> unsigned {
        return entities[i].name_len > depth ? (unsigned char)entities[i].name[depth] : 0u;
    };
    int a = *lo, b = *hi;
    while (a < b) {
        int m = (a + b) / 2;
        if (byte_at(m) < c)
            a = m + 1;
        else
            b = m;
    }
    int first = a;
    b = *hi;
    while (a < b) {
        int m = (a + b) / 2;
        if (byte_at(m) <= c)
            a = m + 1;
        else
            b = m;
    }
    *lo = first;
    *hi = a;
}

/* Code points 0x80..0x9F that a numeric reference reads as windows-1252 does. */
const uint16_t c1_replacements[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

size_t utf8_encode(uint32_t c, char *out)
{
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | (c >> 6));
        out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = char(0xE0 | (c >> 12));
        out[1] = char(0x80 | ((c >> 6) & 0x3F));
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (c >> 18));
    out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F));
    out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

/* ---- byte classes ------------------------------------------------------------------ */

inline bool is_alpha(unsigned char c) { return unsigned((c | 0x20) - 'a') < 26u; }
inline bool is_digit(unsigned char c) { return unsigned(c - '0') < 10u; }
inline bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
inline bool is_hex(unsigned char c) { return is_digit(c) || unsigned((c | 0x20) - 'a') < 6u; }
inline bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline char lower(unsigned char c) { return char(unsigned(c - 'A') < 26u ? c + 32 : c); }

/* ---- element knowledge ------------------------------------------------------------- */

enum {
    F_RCDATA = 1u << 0,
    F_RAWTEXT = 1u << 1,
    F_SCRIPT = 1u << 2,
    F_PLAINTEXT = 1u << 3,
    F_BREAKOUT = 1u << 4,      /* a start tag that ends foreign content */
    F_FONT = 1u << 5,          /* breaks out with color, face or size */
    F_SVG_IP = 1u << 6,        /* svg foreignObject, desc, title hold HTML */
    F_MATH_TEXT_IP = 1u << 7,  /* mi mo mn ms mtext */
    F_ANNOTATION_XML = 1u << 8,
    F_MGLYPH = 1u << 9,        /* mglyph, malignmark stay foreign in a text point */
    F_SVG = 1u << 10,
    F_MATH = 1u << 11,
    F_SELECT = 1u << 12,
    F_SELECT_END = 1u << 13,   /* input, keygen, textarea, select end a select */
    F_SPECIAL = 1u << 14,      /* stops an end tag's search for its element */
    F_VOID = 1u << 15,         /* never open: no end tag pops it */
    F_BR_P = 1u << 16,         /* end tags br and p end foreign content */
    F_HTML = 1u << 17,         /* a known HTML element, possibly open outside foreign content */
};

struct element_row {
    const char *name;
    unsigned flags;
};

const element_row element_rows[] = {
    {"a", F_HTML},
    {"address", F_HTML | F_SPECIAL},
    {"annotation-xml", F_ANNOTATION_XML},
    {"applet", F_HTML | F_SPECIAL},
    {"area", F_HTML | F_SPECIAL | F_VOID},
    {"article", F_HTML | F_SPECIAL},
    {"aside", F_HTML | F_SPECIAL},
    {"b", F_HTML | F_BREAKOUT},
    {"base", F_HTML | F_SPECIAL | F_VOID},
    {"basefont", F_HTML | F_SPECIAL | F_VOID},
    {"bgsound", F_HTML | F_SPECIAL | F_VOID},
    {"big", F_HTML | F_BREAKOUT},
    {"blockquote", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"body", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"br", F_HTML | F_SPECIAL | F_VOID | F_BREAKOUT | F_BR_P},
    {"button", F_HTML | F_SPECIAL},
    {"caption", F_HTML | F_SPECIAL},
    {"center", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"code", F_HTML | F_BREAKOUT},
    {"col", F_HTML | F_SPECIAL | F_VOID},
    {"colgroup", F_HTML | F_SPECIAL},
    {"dd", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"desc", F_SVG_IP},
    {"details", F_HTML | F_SPECIAL},
    {"dir", F_HTML | F_SPECIAL},
    {"div", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"dl", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"dt", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"em", F_HTML | F_BREAKOUT},
    {"embed", F_HTML | F_SPECIAL | F_VOID | F_BREAKOUT},
    {"fieldset", F_HTML | F_SPECIAL},
    {"figcaption", F_HTML | F_SPECIAL},
    {"figure", F_HTML | F_SPECIAL},
    {"font", F_HTML | F_FONT},
    {"footer", F_HTML | F_SPECIAL},
    {"foreignobject", F_SVG_IP},
    {"form", F_HTML | F_SPECIAL},
    {"frame", F_HTML | F_SPECIAL | F_VOID},
    {"frameset", F_HTML | F_SPECIAL},
    {"h1", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"h2", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"h3", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"h4", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"h5", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"h6", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"head", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"header", F_HTML | F_SPECIAL},
    {"hgroup", F_HTML | F_SPECIAL},
    {"hr", F_HTML | F_SPECIAL | F_VOID | F_BREAKOUT},
    {"html", F_HTML | F_SPECIAL},
    {"i", F_HTML | F_BREAKOUT},
    {"iframe", F_HTML | F_SPECIAL | F_RAWTEXT},
    {"image", F_HTML | F_VOID},
    {"img", F_HTML | F_SPECIAL | F_VOID | F_BREAKOUT},
    {"input", F_HTML | F_SPECIAL | F_VOID | F_SELECT_END},
    {"keygen", F_HTML | F_SPECIAL | F_VOID | F_SELECT_END},
    {"label", F_HTML},
    {"li", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"link", F_HTML | F_SPECIAL | F_VOID},
    {"listing", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"main", F_HTML | F_SPECIAL},
    {"malignmark", F_MGLYPH},
    {"marquee", F_HTML | F_SPECIAL},
    {"math", F_HTML | F_MATH},
    {"menu", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"meta", F_HTML | F_SPECIAL | F_VOID | F_BREAKOUT},
    {"mglyph", F_MGLYPH},
    {"mi", F_MATH_TEXT_IP},
    {"mn", F_MATH_TEXT_IP},
    {"mo", F_MATH_TEXT_IP},
    {"ms", F_MATH_TEXT_IP},
    {"mtext", F_MATH_TEXT_IP},
    {"nav", F_HTML | F_SPECIAL},
    {"nobr", F_HTML | F_BREAKOUT},
    {"noembed", F_HTML | F_SPECIAL | F_RAWTEXT},
    {"noframes", F_HTML | F_SPECIAL | F_RAWTEXT},
    {"noscript", F_HTML | F_SPECIAL | F_RAWTEXT},
    {"object", F_HTML | F_SPECIAL},
    {"ol", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"p", F_HTML | F_SPECIAL | F_BREAKOUT | F_BR_P},
    {"param", F_HTML | F_SPECIAL | F_VOID},
    {"plaintext", F_HTML | F_SPECIAL | F_PLAINTEXT},
    {"pre", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"ruby", F_HTML | F_BREAKOUT},
    {"s", F_HTML | F_BREAKOUT},
    {"script", F_HTML | F_SPECIAL | F_SCRIPT},
    {"search", F_HTML | F_SPECIAL},
    {"section", F_HTML | F_SPECIAL},
    {"select", F_HTML | F_SPECIAL | F_SELECT | F_SELECT_END},
    {"small", F_HTML | F_BREAKOUT},
    {"source", F_HTML | F_SPECIAL | F_VOID},
    {"span", F_HTML | F_BREAKOUT},
    {"strike", F_HTML | F_BREAKOUT},
    {"strong", F_HTML | F_BREAKOUT},
    {"style", F_HTML | F_SPECIAL | F_RAWTEXT},
    {"sub", F_HTML | F_BREAKOUT},
    {"summary", F_HTML | F_SPECIAL},
    {"sup", F_HTML | F_BREAKOUT},
    {"svg", F_HTML | F_SVG},
    {"table", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"tbody", F_HTML | F_SPECIAL},
    {"td", F_HTML | F_SPECIAL},
    {"template", F_HTML | F_SPECIAL},
    {"textarea", F_HTML | F_SPECIAL | F_RCDATA | F_SELECT_END},
    {"tfoot", F_HTML | F_SPECIAL},
    {"th", F_HTML | F_SPECIAL},
    {"thead", F_HTML | F_SPECIAL},
    {"title", F_HTML | F_SPECIAL | F_RCDATA | F_SVG_IP},
    {"tr", F_HTML | F_SPECIAL},
    {"track", F_HTML | F_SPECIAL | F_VOID},
    {"tt", F_HTML | F_BREAKOUT},
    {"u", F_HTML | F_BREAKOUT},
    {"ul", F_HTML | F_SPECIAL | F_BREAKOUT},
    {"var", F_HTML | F_BREAKOUT},
    {"wbr", F_HTML | F_SPECIAL | F_VOID},
    {"xmp", F_HTML | F_SPECIAL | F_RAWTEXT},
};

const size_t element_count = sizeof(element_rows) / sizeof(element_rows[0]);
const size_t element_slots = 512;  /* a power of two, over four times the rows */

/* The name's two zero-padded words, the second and the length folded into the first: one
 * multiplication spreads the rows over the slots (a few share a neighbourhood). */
inline uint32_t element_hash(uint64_t w0, uint64_t w1, size_t len)
{
    return uint32_t(((w0 ^ (w1 * 31) ^ (uint64_t(len) << 59)) * 0x9E3779B97F4A7C15ull) >> 40);
}

/* Open addressing over the rows, built once at load: one lookup per tag costs a hash of
 * a short name and, mostly, one comparison, of two 8-byte words rather than byte by byte.
 * Slots hold a row number plus one. */
struct element_index {
    uint8_t slot[element_slots];
    uint8_t len[element_count];
    uint64_t word[element_count][2];   /* the name, zero-padded to 16 bytes */
};

const element_index elements = [] {
    element_index x{};
    for (size_t i = 0; i < element_count; i++) {
        size_t n = strlen(element_rows[i].name);
        x.len[i] = uint8_t(n);
        char padded[16] = {};
        memcpy(padded, element_rows[i].name, n);
        memcpy(x.word[i], padded, 16);
        size_t at = element_hash(x.word[i][0], x.word[i][1], n) & (element_slots - 1);
        while (x.slot[at])
            at = (at + 1) & (element_slots - 1);
        x.slot[at] = uint8_t(i + 1);
    }
    return x;
}();

/* name: len bytes, with at least 16 readable from it (the tokenizer's name buffer). */
unsigned element_flags(const char *name, size_t len)
{
    if (len > 14 || len == 0)
        return 0;
    uint64_t w0, w1;
    memcpy(&w0, name, 8);
    memcpy(&w1, name + 8, 8);
    if (len < 8) {
        w0 &= (uint64_t(1) << (8 * len)) - 1;
        w1 = 0;
    } else {
        w1 &= (uint64_t(1) << (8 * (len - 8))) - 1;
    }
    size_t at = element_hash(w0, w1, len) & (element_slots - 1);
    for (; elements.slot[at]; at = (at + 1) & (element_slots - 1)) {
        size_t i = elements.slot[at] - 1u;
        if (elements.len[i] == len && elements.word[i][0] == w0 && elements.word[i][1] == w1)
            return element_rows[i].flags;
    }
    return 0;
}

/* The flags after which the data state does not simply go on. */
constexpr unsigned F_STATEFUL = F_RCDATA | F_RAWTEXT | F_SCRIPT | F_PLAINTEXT | F_SVG | F_MATH |
                                F_SELECT;

/* For each first byte, the lengths (bit n: n bytes) of the elements with such flags: most
 * start tags (span, a, p, code...) are told apart without the lookup. */
const std::array<uint32_t, 256> stateful_lengths = [] {
    std::array<uint32_t, 256> m{};
    for (const element_row &row : element_rows) {
        size_t n = strlen(row.name);
        if ((row.flags & F_STATEFUL) && n < 32)
            m[(unsigned char)row.name[0]] |= 1u << n;
    }
    return m;
}();

/* element_flags(name, len) & F_STATEFUL, with the same 16 readable bytes. */
inline unsigned stateful_flags(const char *name, size_t len)
{
    if (len >= 32 || !((stateful_lengths[(unsigned char)name[0]] >> len) & 1u))
        return 0;
    return element_flags(name, len) & F_STATEFUL;
}

/* ---- tokenizer states ------------------------------------------------------------ */

enum state {
    S_DATA,
    S_RCDATA,
    S_RAWTEXT,
    S_SCRIPT,
    S_PLAINTEXT,
    S_CDATA,
    S_TAG_OPEN,
    S_END_TAG_OPEN,
    S_TAG_NAME,
    S_RCDATA_LT,
    S_RCDATA_END_OPEN,
    S_RAWTEXT_LT,
    S_RAWTEXT_END_OPEN,
    S_SCRIPT_LT,
    S_SCRIPT_END_OPEN,
    S_RAW_END_NAME,           /* end tag name in RCDATA, RAWTEXT, script (raw_return) */
    S_SCRIPT_ESC_START,
    S_SCRIPT_ESC_START_DASH,
    S_SCRIPT_ESC,
    S_SCRIPT_ESC_DASH,
    S_SCRIPT_ESC_DASH_DASH,
    S_SCRIPT_ESC_LT,
    S_SCRIPT_ESC_END_OPEN,
    S_SCRIPT_DESC_START,
    S_SCRIPT_DESC,
    S_SCRIPT_DESC_DASH,
    S_SCRIPT_DESC_DASH_DASH,
    S_SCRIPT_DESC_LT,
    S_SCRIPT_DESC_END,
    S_BEFORE_ATTR_NAME,
    S_ATTR_NAME,
    S_AFTER_ATTR_NAME,
    S_BEFORE_ATTR_VALUE,
    S_ATTR_VALUE_DQ,
    S_ATTR_VALUE_SQ,
    S_ATTR_VALUE_UQ,
    S_AFTER_ATTR_VALUE_Q,
    S_SELF_CLOSING,
    S_BOGUS_COMMENT,
    S_MD_OPEN,
    S_MD_DASH,
    S_MD_DOCTYPE,
    S_MD_CDATA,
    S_COMMENT_START,
    S_COMMENT_START_DASH,
    S_COMMENT,
    S_COMMENT_LT,
    S_COMMENT_LT_BANG,
    S_COMMENT_LT_BANG_DASH,
    S_COMMENT_LT_BANG_DASH_DASH,
    S_COMMENT_END_DASH,
    S_COMMENT_END,
    S_COMMENT_END_BANG,
    S_DOCTYPE,
    S_BEFORE_DOCTYPE_NAME,
    S_DOCTYPE_NAME,
    S_AFTER_DOCTYPE_NAME,
    S_DOCTYPE_KEYWORD,
    S_AFTER_DOCTYPE_PUBLIC_KW,
    S_BEFORE_DOCTYPE_PUBLIC_ID,
    S_DOCTYPE_PUBLIC_ID_DQ,
    S_DOCTYPE_PUBLIC_ID_SQ,
    S_AFTER_DOCTYPE_PUBLIC_ID,
    S_BETWEEN_DOCTYPE_IDS,
    S_AFTER_DOCTYPE_SYSTEM_KW,
    S_BEFORE_DOCTYPE_SYSTEM_ID,
    S_DOCTYPE_SYSTEM_ID_DQ,
    S_DOCTYPE_SYSTEM_ID_SQ,
    S_AFTER_DOCTYPE_SYSTEM_ID,
    S_BOGUS_DOCTYPE,
    S_DOCTYPE_SUBSET,         /* XHTML: the internal subset "[ .. ]" */
    S_DOCTYPE_SUBSET_QUOTED,
    S_CDATA_BRACKET,
    S_CDATA_END,
    S_XCOMMENT,
    S_XCOMMENT_DASH,
    S_XCOMMENT_DASH_DASH,
    S_PI,
    S_PI_QUESTION,
};

enum raw_mode { RAW_TEXT, RAW_HOLD, RAW_MARKUP, RAW_TAG };

enum ref_step_kind { REF_NONE, REF_AMP, REF_NAMED, REF_NUMBER, REF_HEX_START, REF_DEC, REF_HEX };

/* What an overflowed tag keeps of one attribute's name and of its value: enough to tell
 * them apart from the few the tree knowledge looks for. */
const size_t overflow_attr_keep = 64;

/* Depth of tracked foreign content; deeper elements are only counted. */
const size_t max_depth = 1024;

enum {
    E_SVG = 1,
    E_MATH = 2,
    E_HTML = 4,
    E_HTML_IP = 8,
    E_MATH_TEXT_IP = 16,
    E_ANNOTATION_XML = 32,
    E_SPECIAL = 64,
};

struct open_element {
    uint32_t name_off;
    uint16_t name_len;  /* 0xFFFF: too long to be matched */
    uint16_t flags;
};

struct attr_rec {
    size_t name_off, name_len, lname_off, value_off, value_len;
    size_t name_begin, name_end, value_begin, value_end;
    int quote;
    int duplicate;
};

}  // namespace

struct h5_tokenizer {
    h5_options opt;
    h5_sink sink;
    void *user;

    int state;
    int raw_return;         /* S_RCDATA / S_RAWTEXT / S_SCRIPT / S_SCRIPT_ESC for S_RAW_END_NAME */
    int text_kind;

    /* raw bytes */
    int raw_mode;
    int markup_kind;
    const char *mark;
    const char *buf_begin;
    const char *buf_end;
    /* Quiet (h5_set_quiet): text and unreported tags of this feed not yet handed on, one
     * run of the input. */
    int quiet;
    const char *pend;
    size_t pend_n;
    /* Quiet with a filter: the attributes it does not want are read but not recorded. */
    int (*wanted)(void *user, const char *name, size_t len);
    /* Its answers for names of up to eight bytes, by their bytes: a page repeats a few
     * names (class, id, title) over and over. An empty slot has len 0. */
    struct wanted_slot {
        uint64_t word;
        uint32_t len;
        int wanted;
    } wanted_seen[64];
    /* By first byte, the lengths below 32 of the names it may want (bit n: n bytes). */
    uint32_t want_lengths[256];
    /* The keys (h5_set_keys), lower-cased, each found by one of its bytes that pages hold
     * few of: its anchor, at offset `at`. anchors holds '>' and '&', then those bytes, a
     * letter's in both cases. */
    struct key_rec {
        char text[H5_KEY_BYTES];
        uint32_t len, at;
    } keys[H5_MAX_KEYS];
    int keyed;              /* keys are set (none but '&', where key_count is 0) */
    size_t key_count;
    char anchors[2 * H5_MAX_KEYS + 2];
    int anchor_count;
    uint64_t base;          /* stream offset of buf_begin */
    unsigned char last_byte; /* the byte before buf_begin */
    h5_buf held;
    uint64_t con_start;     /* stream offset of the held construct's first byte */
    int holding_tag;
    int finished;

    /* the tag being read */
    int tag_end;
    int self_closing;
    int overflowed;
    int name_truncated;
    int from_raw;           /* an end tag that closed a raw text element */
    h5_buf name;            /* lower-cased, NUL-terminated at emission */
    h5_buf xname;           /* as written (XHTML, and end-tag candidates in raw text) */
    h5_buf store;           /* attribute names and values */
    attr_rec *attrs;
    size_t attr_count, attr_cap;
    int attr_open;
    attr_rec cur;
    int cur_in_value;
    int cur_name_done;
    int cur_ignored;        /* not recorded: the filter does not want it */
    char ov_name[overflow_attr_keep];   /* the attribute being read in an overflowed tag */
    size_t ov_name_len;                 /*   (lengths count past what is kept) */
    char ov_value[overflow_attr_keep];
    size_t ov_value_len;
    h5_attribute *out_attrs;
    size_t out_cap;
    uint32_t *hash;
    size_t hash_cap;
    int font_hint;
    int html_encoding;
    h5_buf last_start;

    /* script double-escape buffer: only "script" matters */
    char tmp[8];
    size_t tmp_len;

    /* markup */
    h5_buf data;
    int truncated;
    h5_buf dname, pub, sys;
    int has_name, has_pub, has_sys, force_quirks;
    char md[8];
    int md_len;
    int kw_which;           /* 0 PUBLIC, 1 SYSTEM */
    int kw_pos;
    int subset_return;
    char subset_quote;

    /* decoded character data */
    h5_buf chars;

    /* character reference */
    int ref;
    int ref_in_attr;
    int ref_prev_state;
    char ref_buf[40];
    int ref_len;
    int ref_lo, ref_hi;
    int ref_match, ref_match_len;
    uint32_t ref_code;

    /* tree knowledge */
    open_element *stack;
    size_t depth, stack_cap;
    size_t deep;
    int deep_flags;
    h5_buf stack_names;
    int in_select;
    /* The '<' of the tag skim last left to the machine in this feed: fast_tag need not
     * try its quiet path there again. */
    const char *skim_refused;
    /* Tags of up to 64 bytes that skim joined to the run and that end at their first '>',
     * two for each of 64 sets chosen by their length and bytes (remembered_tag). */
    struct skim_tag {
        char bytes[64];
        uint64_t len;       /* 0: empty */
    } skim_tags[64][2];
};

namespace {

inline uint64_t offset_of(const h5_tokenizer *t, const char *q)
{
    return t->base + uint64_t(q - t->buf_begin);
}

/* The input byte before q: a LF right after a CR was read as part of it. */
inline bool after_cr(const h5_tokenizer *t, const char *q)
{
    return (q > t->buf_begin ? (unsigned char)q[-1] : t->last_byte) == '\r';
}

/* ---- the sink ------------------------------------------------------------------------ */

/* A quiet tokenizer's held-back run goes out ahead of anything else the sink is told. */
inline void quiet_flush(h5_tokenizer *t)
{
    if (t->pend_n) {
        size_t n = t->pend_n;
        t->pend_n = 0;
        if (t->sink.text)
            t->sink.text(t->user, H5_TEXT_DATA, t->pend, n);
    }
}

inline bool in_feed(const h5_tokenizer *t, const char *raw, size_t n)
{
    return raw >= t->buf_begin && raw + n <= t->buf_end;
}

/* Text of any kind: a quiet tokenizer joins what lies back to back in the feed into one
 * run, handed on when something else is or when the feed ends. The run's growth is the
 * common case, inline (to_text); a run's start and text that is not quiet are out of
 * line. */
__attribute__((noinline)) void to_text_slow(h5_tokenizer *t, int kind, const char *raw, size_t n)
{
    if (t->quiet && in_feed(t, raw, n)) {
        quiet_flush(t);
        t->pend = raw;
        t->pend_n = n;
        return;
    }
    quiet_flush(t);
    if (t->sink.text)
        t->sink.text(t->user, kind, raw, n);
}

inline void to_text(h5_tokenizer *t, int kind, const char *raw, size_t n)
{
    if (t->quiet && t->pend_n && t->pend + t->pend_n == raw && raw + n <= t->buf_end) {
        t->pend_n += n;
        return;
    }
    to_text_slow(t, kind, raw, n);
}

inline void to_chars(h5_tokenizer *t, const char *utf8, size_t n)
{
    quiet_flush(t);
    if (t->sink.chars)
        t->sink.chars(t->user, utf8, n);
}

inline void to_tag(h5_tokenizer *t, const h5_tag *tag)
{
    quiet_flush(t);
    if (t->sink.tag)
        t->sink.tag(t->user, tag);
}

inline void to_tag_bytes(h5_tokenizer *t, const char *raw, size_t n)
{
    quiet_flush(t);
    if (t->sink.tag_bytes)
        t->sink.tag_bytes(t->user, raw, n);
}

inline void to_markup_begin(h5_tokenizer *t, int kind)
{
    quiet_flush(t);
    if (t->sink.markup_begin)
        t->sink.markup_begin(t->user, kind);
}

inline void to_markup_bytes(h5_tokenizer *t, int kind, const char *raw, size_t n)
{
    quiet_flush(t);
    if (t->sink.markup_bytes)
        t->sink.markup_bytes(t->user, kind, raw, n);
}

inline void to_markup_end(h5_tokenizer *t, const h5_markup *m)
{
    quiet_flush(t);
    if (t->sink.markup_end)
        t->sink.markup_end(t->user, m);
}

int text_kind_of(int s)
{
    switch (s) {
    case S_RCDATA: case S_RCDATA_LT: case S_RCDATA_END_OPEN:
        return H5_TEXT_RCDATA;
    case S_RAWTEXT: case S_RAWTEXT_LT: case S_RAWTEXT_END_OPEN:
        return H5_TEXT_RAWTEXT;
    case S_SCRIPT: case S_SCRIPT_LT: case S_SCRIPT_END_OPEN: case S_SCRIPT_ESC_START:
    case S_SCRIPT_ESC_START_DASH: case S_SCRIPT_ESC: case S_SCRIPT_ESC_DASH:
    case S_SCRIPT_ESC_DASH_DASH: case S_SCRIPT_ESC_LT: case S_SCRIPT_ESC_END_OPEN:
    case S_SCRIPT_DESC_START: case S_SCRIPT_DESC: case S_SCRIPT_DESC_DASH:
    case S_SCRIPT_DESC_DASH_DASH: case S_SCRIPT_DESC_LT: case S_SCRIPT_DESC_END:
        return H5_TEXT_SCRIPT;
    case S_PLAINTEXT:
        return H5_TEXT_PLAINTEXT;
    case S_CDATA: case S_CDATA_BRACKET: case S_CDATA_END:
        return H5_TEXT_CDATA;
    default:
        return H5_TEXT_DATA;
    }
}

/* ---- decoded output ----------------------------------------------------------------- */

inline void put_chars(h5_tokenizer *t, const char *s, size_t n)
{
    if (t->opt.decode_text)
        buf_put(&t->chars, s, n);
}

void flush_chars(h5_tokenizer *t, int whole_only)
{
    size_t n = t->chars.len;
    if (!n)
        return;
    if (whole_only) {
        /* keep a character the feed cut in two for the next call */
        size_t i = n;
        while (i > 0 && (t->chars.p[i - 1] & 0xC0) == 0x80 && n - i < 3)
            i--;
        if (i > 0) {
            unsigned char lead = (unsigned char)t->chars.p[i - 1];
            size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (want > n - (i - 1))
                n = i - 1;
        }
    }
    if (n && t->sink.chars)
        to_chars(t, t->chars.p, n);
    memmove(t->chars.p, t->chars.p + n, t->chars.len - n);
    t->chars.len -= n;
}

/* Decoded character data of a text state: NUL read as `nul` (U+0000 in data and CDATA,
 * U+FFFD elsewhere), CR and CR LF as LF. The run stops short of nothing: callers pass
 * spans that may hold those bytes. */
void put_text_run(h5_tokenizer *t, const char *s, size_t n, int nul_is_fffd)
{
    const char *e = s + n;
    while (s < e) {
        const char *q = s;
        while (q < e && *q != '\0' && *q != '\r' && *q != '\n')
            q++;
        buf_put(&t->chars, s, size_t(q - s));
        if (q == e)
            break;
        if (*q == '\0') {
            if (nul_is_fffd)
                buf_put(&t->chars, replacement, 3);
            else
                buf_putc(&t->chars, '\0');
        } else if (*q == '\r' || !after_cr(t, q)) {
            buf_putc(&t->chars, '\n');
        }
        s = q + 1;
    }
}

/* Data of a comment, PI or DOCTYPE part: at most hold_limit bytes. */
inline void data_put(h5_tokenizer *t, h5_buf *b, const char *s, size_t n)
{
    if (b->len + n > t->opt.hold_limit) {
        t->truncated = 1;
        n = b->len < t->opt.hold_limit ? t->opt.hold_limit - b->len : 0;
    }
    if (!buf_put(b, s, n))
        t->truncated = 1;
}

/* One input byte of such data, as the input stream reads it. */
void data_byte(h5_tokenizer *t, h5_buf *b, const char *q)
{
    char c = *q;
    if (c == '\0')
        data_put(t, b, replacement, 3);
    else if (c == '\r')
        data_put(t, b, "\n", 1);
    else if (c != '\n' || !after_cr(t, q))
        data_put(t, b, q, 1);
}

/* A run of such data with no special byte but possibly CR, LF and NUL. */
void data_run(h5_tokenizer *t, h5_buf *b, const char *s, const char *e)
{
    while (s < e) {
        const char *q = s;
        while (q < e && *q != '\0' && *q != '\r' && *q != '\n')
            q++;
        if (q > s)
            data_put(t, b, s, size_t(q - s));
        if (q == e)
            break;
        data_byte(t, b, q);
        s = q + 1;
    }
}

/* ---- raw bytes ------------------------------------------------------------------ */

void overflow_tag(h5_tokenizer *t);

/* What a tag's attributes take, counted by what they hold so that the point where a tag
 * outgrows the limit depends on its bytes alone, never on where the feeds cut it. */
inline size_t attr_memory(const h5_tokenizer *t)
{
    return t->store.len + t->attr_count * (sizeof(attr_rec) + sizeof(h5_attribute));
}

/* Hands the span [mark, q) to the current destination. */
void deliver(h5_tokenizer *t, const char *q)
{
    size_t n = size_t(q - t->mark);
    if (!n)
        return;
    switch (t->raw_mode) {
    case RAW_TEXT:
        if (t->sink.text)
            to_text(t, t->text_kind, t->mark, n);
        break;
    case RAW_HOLD:
        if (t->holding_tag && (t->overflowed || t->held.len + n > t->opt.hold_limit)) {
            overflow_tag(t);
            if (t->sink.tag_bytes)
                to_tag_bytes(t, t->mark, n);
        } else if (!buf_put(&t->held, t->mark, n)) {
            if (t->holding_tag) {
                overflow_tag(t);
                if (t->sink.tag_bytes)
                    to_tag_bytes(t, t->mark, n);
            } else if (t->sink.text) {
                /* a short construct that could not be held: its bytes go on as text */
                to_text(t, t->text_kind, t->mark, n);
            }
        }
        break;
    case RAW_MARKUP:
        if (t->sink.markup_bytes)
            to_markup_bytes(t, t->markup_kind, t->mark, n);
        break;
    case RAW_TAG:
        if (t->sink.tag_bytes)
            to_tag_bytes(t, t->mark, n);
        break;
    }
    t->mark = q;
}

void text_mode(h5_tokenizer *t, const char *q, int kind)
{
    deliver(t, q);
    t->raw_mode = RAW_TEXT;
    t->text_kind = kind;
}

inline __attribute__((always_inline)) void hold_begin(h5_tokenizer *t, const char *q)
{
    if (t->raw_mode == RAW_TEXT && t->quiet && t->pend_n && t->pend + t->pend_n == t->mark) {
        /* quiet text right after the run: it joins it (what deliver would do, sooner) */
        t->pend_n += size_t(q - t->mark);
        t->mark = q;
    } else {
        deliver(t, q);
    }
    t->raw_mode = RAW_HOLD;
    t->holding_tag = 0;
    t->held.len = 0;
    t->con_start = offset_of(t, q);
}

/* The held bytes turn out to be text: the span goes on as text of the same kind. */
void hold_to_text(h5_tokenizer *t, int kind)
{
    t->raw_mode = RAW_TEXT;
    t->text_kind = kind;
    if (t->held.len && t->sink.text)
        to_text(t, kind, t->held.p, t->held.len);
    t->held.len = 0;
    t->holding_tag = 0;
}

/* Releases the first k held bytes as text and keeps holding the rest. */
void hold_release_front(h5_tokenizer *t, size_t k, int kind)
{
    size_t from_held = k < t->held.len ? k : t->held.len;
    if (from_held) {
        if (t->sink.text)
            to_text(t, kind, t->held.p, from_held);
        memmove(t->held.p, t->held.p + from_held, t->held.len - from_held);
        t->held.len -= from_held;
    }
    size_t from_span = k - from_held;
    if (from_span) {
        if (t->sink.text)
            to_text(t, kind, t->mark, from_span);
        t->mark += from_span;
    }
    t->con_start += k;
}

void hold_to_markup(h5_tokenizer *t, int kind)
{
    flush_chars(t, 0);
    if (t->sink.markup_begin)
        to_markup_begin(t, kind);
    if (t->held.len && t->sink.markup_bytes)
        to_markup_bytes(t, kind, t->held.p, t->held.len);
    t->held.len = 0;
    t->raw_mode = RAW_MARKUP;
    t->markup_kind = kind;
    t->holding_tag = 0;
    t->data.len = 0;
    t->truncated = 0;
}

void markup_reset_doctype(h5_tokenizer *t)
{
    t->dname.len = t->pub.len = t->sys.len = 0;
    t->has_name = t->has_pub = t->has_sys = t->force_quirks = 0;
}

/* Data cut at the limit may end inside a character: that part goes too. */
void trim_partial_character(h5_buf *b)
{
    size_t i = b->len, back = 0;
    while (i > 0 && back < 3 && ((unsigned char)b->p[i - 1] & 0xC0) == 0x80) {
        i--;
        back++;
    }
    if (i == 0)
        return;
    unsigned char lead = (unsigned char)b->p[i - 1];
    size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (want > back + 1)
        b->len = i - 1;
}

/* The construct ends before q: its last bytes go out, then its end. */
void markup_finish(h5_tokenizer *t, const char *q, int eof)
{
    deliver(t, q);
    if (t->truncated) {
        trim_partial_character(&t->data);
        trim_partial_character(&t->dname);
        trim_partial_character(&t->pub);
        trim_partial_character(&t->sys);
    }
    h5_markup m;
    memset(&m, 0, sizeof m);
    m.kind = t->markup_kind;
    m.eof = eof;
    buf_putc(&t->data, '\0');
    m.data = t->data.p ? t->data.p : "";
    m.data_len = t->data.len ? t->data.len - 1 : 0;
    m.truncated = t->truncated;
    if (m.kind == H5_DOCTYPE) {
        buf_putc(&t->dname, '\0');
        buf_putc(&t->pub, '\0');
        buf_putc(&t->sys, '\0');
        if (t->has_name && t->dname.p) {
            m.doctype_name = t->dname.p;
            m.doctype_name_len = t->dname.len - 1;
        }
        if (t->has_pub && t->pub.p) {
            m.public_id = t->pub.p;
            m.public_id_len = t->pub.len - 1;
        }
        if (t->has_sys && t->sys.p) {
            m.system_id = t->sys.p;
            m.system_id_len = t->sys.len - 1;
        }
        m.force_quirks = t->force_quirks;
    }
    if (t->sink.markup_end)
        to_markup_end(t, &m);
    t->data.len = 0;
    t->raw_mode = RAW_TEXT;
    t->text_kind = H5_TEXT_DATA;
    t->state = S_DATA;
}

/* ---- tags -------------------------------------------------------------------------- */

void tag_begin(h5_tokenizer *t, int end_tag)
{
    t->holding_tag = 1;
    t->tag_end = end_tag;
    t->self_closing = 0;
    t->overflowed = 0;
    t->name_truncated = 0;
    t->from_raw = 0;
    t->name.len = 0;
    t->xname.len = 0;
    t->store.len = 0;
    t->attr_count = 0;
    t->attr_open = 0;
    t->cur_in_value = 0;
    t->cur_name_done = 0;
    t->cur_ignored = 0;
    t->font_hint = 0;
    t->html_encoding = 0;
}

inline void keep_part(char *to, size_t *len, const char *s, size_t n)
{
    if (*len < overflow_attr_keep)
        memcpy(to + *len, s, n < overflow_attr_keep - *len ? n : overflow_attr_keep - *len);
    *len += n;
}

/* Past the limit: the held bytes go on as they came, the attributes read so far are let
 * go, and the one being read continues in the small parts an overflowed tag keeps. */
void overflow_tag(h5_tokenizer *t)
{
    if (t->raw_mode == RAW_HOLD) {
        if (t->held.len && t->sink.tag_bytes)
            to_tag_bytes(t, t->held.p, t->held.len);
        t->held.len = 0;
        t->raw_mode = RAW_TAG;
    }
    if (t->overflowed)
        return;
    t->overflowed = 1;
    t->ov_name_len = t->ov_value_len = 0;
    if (t->attr_open && t->store.p && !t->cur_ignored) {
        size_t name_len = t->cur_name_done ? t->cur.name_len : t->store.len - t->cur.name_off;
        keep_part(t->ov_name, &t->ov_name_len, t->store.p + t->cur.name_off, name_len);
        if (t->cur_in_value)
            keep_part(t->ov_value, &t->ov_value_len, t->store.p + t->cur.value_off,
                      t->store.len - t->cur.value_off);
    }
    t->attr_count = 0;
    t->store.len = 0;
}

/* Storage for the tag's attributes, bounded by the hold limit. Past it the tag is
 * overflowed: the bytes that follow are only looked at. */
inline void store_put(h5_tokenizer *t, const char *s, size_t n)
{
    if (!n || t->cur_ignored)
        return;
    if (!t->overflowed) {
        if (attr_memory(t) + n <= t->opt.hold_limit &&
            (t->store.len + n <= t->store.cap || buf_grow(&t->store, n))) {
            memcpy(t->store.p + t->store.len, s, n);
            t->store.len += n;
            return;
        }
        overflow_tag(t);
    }
    if (!t->attr_open)
        return;
    if (t->cur_in_value)
        keep_part(t->ov_value, &t->ov_value_len, s, n);
    else if (!t->cur_name_done)
        keep_part(t->ov_name, &t->ov_name_len, s, n);
}

/* Tag name bytes: `lowered` into the name, `written` into the XHTML name. A name longer
 * than any element's by far is kept only in part, and then matches no table. */
const size_t max_name_len = 64 * 1024;

inline void name_put(h5_tokenizer *t, const char *lowered, const char *written, size_t n)
{
    if (t->name_truncated)
        return;
    if (t->name.len + n > max_name_len || !buf_put(&t->name, lowered, n) ||
        (t->opt.xhtml && !buf_put(&t->xname, written, n)))
        t->name_truncated = 1;
}

void attr_start(h5_tokenizer *t, const char *q)
{
    if (!t->overflowed &&
        attr_memory(t) + sizeof(attr_rec) + sizeof(h5_attribute) > t->opt.hold_limit)
        overflow_tag(t);
    memset(&t->cur, 0, sizeof t->cur);
    t->cur.name_off = t->store.len;
    t->cur.name_begin = t->cur.name_end = size_t(offset_of(t, q) - t->con_start);
    t->cur.quote = H5_NO_VALUE;
    t->attr_open = 1;
    t->cur_in_value = 0;
    t->cur_name_done = 0;
    t->cur_ignored = 0;
    t->ov_name_len = t->ov_value_len = 0;
}

int same_attr_name(const h5_tokenizer *t, const attr_rec *a, const attr_rec *b)
{
    return a->name_len == b->name_len &&
           memcmp(t->store.p + a->name_off, t->store.p + b->name_off, a->name_len) == 0;
}

uint32_t name_hash(const char *s, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ (unsigned char)s[i]) * 16777619u;
    return h;
}

/* Whether the current attribute's name appeared earlier in the tag. Few attributes are
 * compared in turn; many go through a hash table rebuilt for the tag as it grows. */
int attr_is_duplicate(h5_tokenizer *t)
{
    size_t n = t->attr_count;
    if (n < 16) {
        for (size_t i = 0; i < n; i++)
            if (same_attr_name(t, &t->attrs[i], &t->cur))
                return 1;
        return 0;
    }
    size_t want = 64;
    while (want < 2 * (n + 1))
        want *= 2;
    if (want != t->hash_cap || n == 16) {
        /* (re)build over the attributes so far */
        if (want != t->hash_cap) {
            uint32_t *h = static_cast<uint32_t *>(realloc(t->hash, want * sizeof(uint32_t)));
            if (!h) {
                for (size_t i = 0; i < n; i++)
                    if (same_attr_name(t, &t->attrs[i], &t->cur))
                        return 1;
                return 0;
            }
            t->hash = h;
            t->hash_cap = want;
        }
        memset(t->hash, 0xFF, want * sizeof(uint32_t));
        for (size_t i = 0; i < n; i++) {
            if (t->attrs[i].duplicate)
                continue;
            const attr_rec *a = &t->attrs[i];
            size_t slot = name_hash(t->store.p + a->name_off, a->name_len) & (want - 1);
            while (t->hash[slot] != 0xFFFFFFFFu)
                slot = (slot + 1) & (want - 1);
            t->hash[slot] = uint32_t(i);
        }
    }
    size_t mask = t->hash_cap - 1;
    size_t slot = name_hash(t->store.p + t->cur.name_off, t->cur.name_len) & mask;
    while (t->hash[slot] != 0xFFFFFFFFu) {
        if (same_attr_name(t, &t->attrs[t->hash[slot]], &t->cur))
            return 1;
        slot = (slot + 1) & mask;
    }
    t->hash[slot] = uint32_t(n);  /* the attribute about to be added */
    return 0;
}

enum { TREE_NONE = 0, TREE_FONT, TREE_ENCODING };

/* Which of the attributes the tree knowledge reads a name is: font's color, face or size,
 * annotation-xml's encoding. */
inline int tree_attribute(const char *name, size_t len)
{
    if (len == 8)
        return memcmp(name, "encoding", 8) == 0 ? TREE_ENCODING : TREE_NONE;
    if ((len == 5 && memcmp(name, "color", 5) == 0) ||
        (len == 4 && (memcmp(name, "face", 4) == 0 || memcmp(name, "size", 4) == 0)))
        return TREE_FONT;
    return TREE_NONE;
}

/* The filter's answer for the name (lower-cased, len > 0); end is where the readable bytes
 * after name end. The answer depends on the name alone: short names are asked once. */
inline bool filter_wants(h5_tokenizer *t, const char *name, size_t len, const char *end)
{
    if (len < 32 && !((t->want_lengths[(unsigned char)name[0]] >> len) & 1u))
        return false;
    if (len > 8 || end - name < 8)
        return t->wanted(t->user, name, len);
    uint64_t w;
    memcpy(&w, name, 8);
    if (len < 8)
        w &= (uint64_t(1) << (8 * len)) - 1;
    h5_tokenizer::wanted_slot &slot =
        t->wanted_seen[((w ^ len) * 0x9E3779B97F4A7C15ull) >> 58];
    if (slot.len != len || slot.word != w) {
        slot.word = w;
        slot.len = uint32_t(len);
        slot.wanted = t->wanted(t->user, name, len) != 0;
    }
    return slot.wanted;
}

/* Whether a quiet tokenizer's filter leaves the attribute unrecorded. The tree knowledge's
 * own (font's color, face and size, annotation-xml's encoding) are always recorded. */
inline bool ignored_attribute(h5_tokenizer *t, const char *name, size_t len, const char *end)
{
    if (!t->quiet || !t->wanted)
        return false;
    return tree_attribute(name, len) == TREE_NONE && !filter_wants(t, name, len, end);
}

/* Leaving the attribute name: NUL-terminate it (and its lower-cased form in XHTML),
 * decide whether it is a duplicate, and start its value. */
void attr_name_done(h5_tokenizer *t, const char *q)
{
    t->cur.name_end = size_t(offset_of(t, q) - t->con_start);
    t->cur.value_begin = t->cur.value_end = t->cur.name_end;
    if (!t->overflowed) {
        t->cur.name_len = t->store.len - t->cur.name_off;
        store_put(t, "", 1);
    }
    t->cur_name_done = 1;
    if (t->overflowed)
        return;
    t->cur.lname_off = t->cur.name_off;
    if (t->opt.xhtml) {
        t->cur.lname_off = t->store.len;
        for (size_t i = 0; i < t->cur.name_len && !t->overflowed; i++) {
            char c = lower((unsigned char)t->store.p[t->cur.name_off + i]);
            store_put(t, &c, 1);
        }
        store_put(t, "", 1);
    }
    if (!t->overflowed &&
        ignored_attribute(t, t->store.p + t->cur.lname_off, t->cur.name_len,
                          t->store.p + t->store.len)) {
        /* neither its name nor its value is kept, nor counted */
        t->cur_ignored = 1;
        t->store.len = t->cur.name_off;
        return;
    }
    if (!t->overflowed)
        t->cur.duplicate = attr_is_duplicate(t);
    t->cur.value_off = t->store.len;
}

/* The attributes the tree knowledge looks at: font's color, face and size, and the
 * encoding that makes annotation-xml hold HTML. */
inline void note_attribute(h5_tokenizer *t, const char *name, size_t name_len, const char *value,
                           size_t value_len)
{
    const int which = tree_attribute(name, name_len);
    if (which == TREE_ENCODING) {
        if ((value_len == 9 && strncasecmp(value, "text/html", 9) == 0) ||
            (value_len == 21 && strncasecmp(value, "application/xhtml+xml", 21) == 0))
            t->html_encoding = 1;
    } else if (which == TREE_FONT) {
        t->font_hint = 1;
    }
}

void attr_finish(h5_tokenizer *t)
{
    if (!t->attr_open)
        return;
    if (t->cur_ignored) {
        t->cur_ignored = 0;
        t->attr_open = 0;
        t->cur_in_value = 0;
        return;
    }
    if (!t->overflowed) {
        t->cur.value_len = t->store.len - t->cur.value_off;
        note_attribute(t, t->store.p + t->cur.lname_off, t->cur.name_len,
                       t->store.p + t->cur.value_off, t->cur.value_len);
        store_put(t, "", 1);
    }
    t->attr_open = 0;
    t->cur_in_value = 0;
    if (t->overflowed) {
        if (t->ov_name_len <= overflow_attr_keep && t->ov_value_len <= overflow_attr_keep)
            note_attribute(t, t->ov_name, t->ov_name_len, t->ov_value, t->ov_value_len);
        return;
    }
    if (t->attr_count == t->attr_cap) {
        size_t cap = t->attr_cap ? t->attr_cap * 2 : 16;
        attr_rec *a = static_cast<attr_rec *>(realloc(t->attrs, cap * sizeof(attr_rec)));
        if (!a) {
            overflow_tag(t);
            return;
        }
        t->attrs = a;
        t->attr_cap = cap;
    }
    t->attrs[t->attr_count++] = t->cur;
}

void attr_value_begin(h5_tokenizer *t, const char *q, int quote)
{
    t->cur.quote = quote;
    t->cur.value_begin = t->cur.value_end = size_t(offset_of(t, q) - t->con_start);
    t->cur_in_value = 1;
}

void attr_value_end(h5_tokenizer *t, const char *q)
{
    t->cur.value_end = size_t(offset_of(t, q) - t->con_start);
    attr_finish(t);
}

/* ---- tree knowledge ------------------------------------------------------------------ */

void push_element(h5_tokenizer *t, const char *name, size_t len, int flags)
{
    if (t->deep || t->depth == max_depth) {
        t->deep++;
        t->deep_flags = flags & (E_SVG | E_MATH | E_HTML);
        return;
    }
    if (t->depth == t->stack_cap) {
        size_t cap = t->stack_cap ? t->stack_cap * 2 : 16;
        open_element *s = static_cast<open_element *>(realloc(t->stack, cap * sizeof *s));
        if (!s) {
            t->deep++;
            t->deep_flags = flags & (E_SVG | E_MATH | E_HTML);
            return;
        }
        t->stack = s;
        t->stack_cap = cap;
    }
    open_element *e = &t->stack[t->depth];
    e->name_off = uint32_t(t->stack_names.len);
    e->flags = uint16_t(flags);
    if (len < 256 && buf_put(&t->stack_names, name, len))
        e->name_len = uint16_t(len);
    else
        e->name_len = 0xFFFF;
    t->depth++;
}

void pop_to(h5_tokenizer *t, size_t depth)
{
    if (depth < t->depth) {
        t->stack_names.len = t->stack[depth].name_off;
        t->depth = depth;
    }
}

inline int top_flags(const h5_tokenizer *t)
{
    if (t->deep)
        return t->deep_flags;
    return t->depth ? int(t->stack[t->depth - 1].flags) : int(E_HTML);
}

inline bool in_foreign(const h5_tokenizer *t) { return t->deep || t->depth; }

inline bool element_named(const h5_tokenizer *t, const open_element *e, const char *name,
                          size_t len)
{
    return e->name_len == len && memcmp(t->stack_names.p + e->name_off, name, len) == 0;
}

/* A start tag in the current node's context is read by the HTML rules. */
bool html_rules_for_start(const h5_tokenizer *t, unsigned f)
{
    if (!in_foreign(t))
        return true;
    int top = top_flags(t);
    if (top & (E_HTML | E_HTML_IP))
        return true;
    if ((top & E_MATH_TEXT_IP) && !(f & F_MGLYPH))
        return true;
    if ((top & E_ANNOTATION_XML) && (f & F_SVG))
        return true;
    return false;
}

void pop_foreign_for_breakout(h5_tokenizer *t)
{
    while (in_foreign(t) && !(top_flags(t) & (E_HTML | E_HTML_IP | E_MATH_TEXT_IP))) {
        if (t->deep)
            t->deep--;
        else
            pop_to(t, t->depth - 1);
    }
}

int state_for_start(h5_tokenizer *t, const char *name, size_t len, int *foreign)
{
    *foreign = 0;
    if (t->opt.xhtml || !t->opt.tree_rules)
        return S_DATA;
    unsigned f = t->name_truncated ? 0 : element_flags(name, len);
    if (!html_rules_for_start(t, f)) {
        if ((f & F_BREAKOUT) || ((f & F_FONT) && t->font_hint)) {
            pop_foreign_for_breakout(t);
        } else {
            *foreign = 1;
            if (!t->self_closing) {
                int ns = top_flags(t) & (E_SVG | E_MATH);
                int flags = ns;
                if (ns == E_SVG && (f & F_SVG_IP))
                    flags |= E_HTML_IP | E_SPECIAL;
                if (ns == E_MATH && (f & F_MATH_TEXT_IP))
                    flags |= E_MATH_TEXT_IP | E_SPECIAL;
                if (ns == E_MATH && (f & F_ANNOTATION_XML))
                    flags |= E_ANNOTATION_XML | E_SPECIAL | (t->html_encoding ? E_HTML_IP : 0);
                push_element(t, name, len, flags);
            }
            return S_DATA;
        }
    }
    if (t->in_select) {
        if (f & F_SELECT_END) {
            t->in_select = 0;
            if (!(f & F_RCDATA))
                return S_DATA;
        } else {
            return (f & F_SCRIPT) ? S_SCRIPT : S_DATA;
        }
    }
    if (f & (F_SVG | F_MATH)) {
        *foreign = 1;
        if (!t->self_closing)
            push_element(t, name, len, (f & F_SVG) ? E_SVG : E_MATH);
        return S_DATA;
    }
    if (f & F_SELECT) {
        t->in_select = 1;
        return S_DATA;
    }
    if (f & F_RCDATA)
        return S_RCDATA;
    if (f & F_RAWTEXT)
        return S_RAWTEXT;
    if (f & F_SCRIPT)
        return S_SCRIPT;
    if (f & F_PLAINTEXT)
        return S_PLAINTEXT;
    if (in_foreign(t) && !(f & F_VOID))
        push_element(t, name, len, E_HTML | ((f & F_SPECIAL) ? E_SPECIAL : 0));
    return S_DATA;
}

/* An end tag read by the HTML rules while foreign content is open: it closes the nearest
 * open HTML element of its name, unless a special element comes first. */
void html_end_tag(h5_tokenizer *t, const char *name, size_t len, unsigned f)
{
    for (size_t i = t->depth; i-- > 0;) {
        const open_element *e = &t->stack[i];
        if ((e->flags & E_HTML) && element_named(t, e, name, len)) {
            pop_to(t, i);
            return;
        }
        if (e->flags & E_SPECIAL)
            return;
    }
    /* Not open inside the foreign content: a known HTML element is taken to be open
     * further out, and everything inside it closes. */
    if (f & F_HTML)
        pop_to(t, 0);
}

void end_tag_tree(h5_tokenizer *t, const char *name, size_t len, int *foreign)
{
    *foreign = 0;
    if (t->opt.xhtml || !t->opt.tree_rules || t->from_raw || (!t->in_select && !in_foreign(t)))
        return;
    unsigned f = t->name_truncated ? 0 : element_flags(name, len);
    if (t->in_select) {
        if (f & F_SELECT)
            t->in_select = 0;
        return;
    }
    if (t->deep) {
        t->deep--;
        *foreign = !(t->deep_flags & E_HTML);
        return;
    }
    if (top_flags(t) & E_HTML) {
        html_end_tag(t, name, len, f);
        return;
    }
    if (f & F_BR_P) {
        pop_foreign_for_breakout(t);
        html_end_tag(t, name, len, f);
        return;
    }
    *foreign = 1;
    for (size_t i = t->depth; i-- > 0;) {
        const open_element *e = &t->stack[i];
        if (e->flags & E_HTML) {
            html_end_tag(t, name, len, f);
            return;
        }
        if (element_named(t, e, name, len)) {
            pop_to(t, i);
            return;
        }
    }
    if (f & F_HTML)
        pop_to(t, 0);
}

bool cdata_allowed(const h5_tokenizer *t)
{
    if (t->opt.xhtml)
        return true;
    return in_foreign(t) && !(top_flags(t) & E_HTML);
}

void set_state(h5_tokenizer *t, int s)
{
    t->state = s;
    t->text_kind = text_kind_of(s);
}

/* The tag ends with the byte at q ('>'). */
/* Where a tag's raw bytes are when it was not read whole from one feed, or outgrew the
 * hold limit (then they have gone out already and raw is null). */
__attribute__((noinline)) void held_tag_raw(h5_tokenizer *t, const char *after, const char **raw,
                                            size_t *raw_len)
{
    *raw = nullptr;
    *raw_len = 0;
    if (t->raw_mode == RAW_HOLD && !t->overflowed &&
        t->held.len + size_t(after - t->mark) > t->opt.hold_limit)
        overflow_tag(t);
    if (t->raw_mode == RAW_HOLD && !t->overflowed) {
        if (t->held.len == 0) {
            *raw = t->mark;
            *raw_len = size_t(after - t->mark);
        } else if (buf_put(&t->held, t->mark, size_t(after - t->mark))) {
            *raw = t->held.p;
            *raw_len = t->held.len;
        } else {
            overflow_tag(t);
        }
    }
    if (t->overflowed) {
        if (t->raw_mode == RAW_HOLD)
            overflow_tag(t);
        deliver(t, after);
    }
}

/* The state after a start tag, and whether it makes a foreign element: the tree
 * knowledge. Mostly an HTML element outside svg, math and select, which one lookup
 * answers. */
inline int start_tag_state(h5_tokenizer *t, const char *name, size_t len, int *foreign)
{
    if (t->opt.xhtml || !t->opt.tree_rules || t->name_truncated || in_foreign(t) ||
        t->in_select)
        return state_for_start(t, name, len, foreign);
    const unsigned f = element_flags(name, len);
    if (f & (F_SVG | F_MATH | F_SELECT))
        return state_for_start(t, name, len, foreign);
    *foreign = 0;
    return (f & F_RCDATA)      ? S_RCDATA
           : (f & F_RAWTEXT)   ? S_RAWTEXT
           : (f & F_SCRIPT)    ? S_SCRIPT
           : (f & F_PLAINTEXT) ? S_PLAINTEXT
                               : S_DATA;
}

/* Room for n attributes handed on with a tag. */
bool grow_out_attrs(h5_tokenizer *t, size_t n)
{
    h5_attribute *o = static_cast<h5_attribute *>(realloc(t->out_attrs, n * sizeof(h5_attribute)));
    if (!o)
        return false;
    t->out_attrs = o;
    t->out_cap = n;
    return true;
}

void emit_tag(h5_tokenizer *t, const char *q)
{
    attr_finish(t);
    if (t->chars.len)
        flush_chars(t, 0);
    const char *raw;
    size_t raw_len;
    const char *after = q + 1;
    if (t->raw_mode == RAW_HOLD && t->held.len == 0 && !t->overflowed &&
        size_t(after - t->mark) <= t->opt.hold_limit) {
        raw = t->mark;
        raw_len = size_t(after - t->mark);
    } else {
        held_tag_raw(t, after, &raw, &raw_len);
    }
    t->mark = after;
    t->held.len = 0;
    t->holding_tag = 0;

    /* the name buffer, when there is one, has room for its NUL (64 bytes at least) */
    const char *name = "";
    if (t->name.p && (t->name.len < t->name.cap || buf_grow(&t->name, 1))) {
        t->name.p[t->name.len] = '\0';
        name = t->name.p;
    }
    const char *xname = name;
    if (t->opt.xhtml) {
        buf_putc(&t->xname, '\0');
        t->xname.len--;
        if (t->xname.p)
            xname = t->xname.p;
    }

    /* The state that follows, which the tree knowledge decides from the name alone. */
    int foreign = 0;
    int next = S_DATA;
    if (t->tag_end) {
        end_tag_tree(t, name, t->name.len, &foreign);
    } else {
        next = start_tag_state(t, name, t->name.len, &foreign);
        /* Only the raw text states look for the end tag of the last start tag, and only a
         * start tag (or h5_set_state) enters them: other start tags need not be kept. */
        if (next != S_DATA) {
            t->last_start.len = 0;
            if (!t->name_truncated)
                buf_put(&t->last_start, name, t->name.len);
        }
    }
    t->raw_mode = RAW_TEXT;

    /* Quiet: an end tag, or a start tag without attributes after which the data state
     * goes on, joins the text around it. */
    if (t->quiet && raw && (t->tag_end || (t->attr_count == 0 && next == S_DATA)) &&
        in_feed(t, raw, raw_len)) {
        to_text(t, H5_TEXT_DATA, raw, raw_len);
        set_state(t, next);
        return;
    }

    h5_tag tag;
    tag.end_tag = t->tag_end;
    tag.raw = raw;
    tag.raw_len = raw_len;
    tag.name = xname;
    tag.lname = name;
    tag.name_len = t->name.len;
    tag.self_closing = t->self_closing;
    tag.overflowed = t->overflowed;
    tag.attributes = nullptr;
    tag.attribute_count = 0;
    tag.foreign = foreign;

    if (!t->overflowed && t->attr_count) {
        if (t->out_cap >= t->attr_count || grow_out_attrs(t, t->attr_count)) {
            for (size_t i = 0; i < t->attr_count; i++) {
                const attr_rec *a = &t->attrs[i];
                h5_attribute *o = &t->out_attrs[i];
                o->name = t->store.p + a->name_off;
                o->lname = t->store.p + a->lname_off;
                o->name_len = a->name_len;
                o->value = t->store.p + a->value_off;
                o->value_len = a->value_len;
                o->name_begin = a->name_begin;
                o->name_end = a->name_end;
                o->value_begin = a->value_begin;
                o->value_end = a->value_end;
                o->quote = a->quote;
                o->duplicate = a->duplicate;
            }
            tag.attributes = t->out_attrs;
            tag.attribute_count = t->attr_count;
        } else {
            tag.overflowed = 1;
        }
    }

    tag.text_after = next == S_RCDATA        ? H5_STATE_RCDATA
                     : next == S_RAWTEXT     ? H5_STATE_RAWTEXT
                     : next == S_SCRIPT      ? H5_STATE_SCRIPT_DATA
                     : next == S_PLAINTEXT   ? H5_STATE_PLAINTEXT
                                             : H5_STATE_DATA;
    to_tag(t, &tag);
    set_state(t, next);
}

/* ---- character references ------------------------------------------------------------ */

inline void ref_out(h5_tokenizer *t, const char *s, size_t n)
{
    if (t->ref_in_attr)
        store_put(t, s, n);
    else
        put_chars(t, s, n);
}

void ref_start(h5_tokenizer *t, int in_attr)
{
    t->ref = REF_AMP;
    t->ref_in_attr = in_attr;
    t->ref_buf[0] = '&';
    t->ref_len = 1;
    t->ref_lo = 0;
    t->ref_hi = entity_count;
    t->ref_match = -1;
    t->ref_match_len = 0;
    t->ref_code = 0;
}

/* A named reference ends before `next` (-1 at end of input). */
void ref_named_done(h5_tokenizer *t, int next)
{
    t->ref = REF_NONE;
    if (t->ref_match < 0) {
        ref_out(t, t->ref_buf, size_t(t->ref_len));
        return;
    }
    const entity *m = &entities[t->ref_match];
    int consumed = 1 + m->name_len;
    if (t->ref_in_attr && m->name[m->name_len - 1] != ';') {
        int after = consumed < t->ref_len ? (unsigned char)t->ref_buf[consumed] : next;
        if (after == '=' || (after >= 0 && is_alnum((unsigned char)after))) {
            ref_out(t, t->ref_buf, size_t(t->ref_len));
            return;
        }
    }
    ref_out(t, m->value, m->value_len);
    if (consumed < t->ref_len)
        ref_out(t, t->ref_buf + consumed, size_t(t->ref_len - consumed));
}

void ref_number_done(h5_tokenizer *t)
{
    t->ref = REF_NONE;
    uint32_t c = t->ref_code;
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    else if (c >= 0x80 && c <= 0x9F)
        c = c1_replacements[c - 0x80];
    char out[4];
    ref_out(t, out, utf8_encode(c, out));
}

/* Offers byte c to the reference being read; 1 if it took it. */
int ref_step(h5_tokenizer *t, unsigned char c)
{
    switch (t->ref) {
    case REF_AMP:
        if (is_alnum(c)) {
            t->ref = REF_NAMED;
            return ref_step(t, c);
        }
        if (c == '#') {
            t->ref = REF_NUMBER;
            t->ref_buf[t->ref_len++] = '#';
            return 1;
        }
        t->ref = REF_NONE;
        ref_out(t, "&", 1);
        return 0;
    case REF_NAMED: {
        if (is_alnum(c) || c == ';') {
            int lo = t->ref_lo, hi = t->ref_hi;
            int depth = t->ref_len - 1;
            entity_narrow(&lo, &hi, depth, c);
            if (lo < hi) {
                t->ref_lo = lo;
                t->ref_hi = hi;
                t->ref_buf[t->ref_len++] = char(c);
                if (entities[lo].name_len == depth + 1) {
                    t->ref_match = lo;
                    t->ref_match_len = depth + 1;
                }
                return 1;
            }
        }
        ref_named_done(t, c);
        return 0;
    }
    case REF_NUMBER:
        if (c == 'x' || c == 'X') {
            t->ref = REF_HEX_START;
            t->ref_buf[t->ref_len++] = char(c);
            return 1;
        }
        if (is_digit(c)) {
            t->ref = REF_DEC;
            return ref_step(t, c);
        }
        t->ref = REF_NONE;
        ref_out(t, t->ref_buf, size_t(t->ref_len));
        return 0;
    case REF_HEX_START:
        if (is_hex(c)) {
            t->ref = REF_HEX;
            return ref_step(t, c);
        }
        t->ref = REF_NONE;
        ref_out(t, t->ref_buf, size_t(t->ref_len));
        return 0;
    case REF_DEC:
    case REF_HEX: {
        int hex = t->ref == REF_HEX;
        if (hex ? is_hex(c) : is_digit(c)) {
            uint32_t d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
            if (t->ref_code <= 0x10FFFF)
                t->ref_code = t->ref_code * (hex ? 16 : 10) + d;
            return 1;
        }
        ref_number_done(t);
        return c == ';';
    }
    }
    return 0;
}

void ref_eof(h5_tokenizer *t)
{
    switch (t->ref) {
    case REF_NONE:
        return;
    case REF_AMP:
    case REF_NUMBER:
    case REF_HEX_START:
        t->ref = REF_NONE;
        ref_out(t, t->ref_buf, size_t(t->ref_len));
        return;
    case REF_NAMED:
        ref_named_done(t, -1);
        return;
    default:
        ref_number_done(t);
    }
}

/* ---- the states ---------------------------------------------------------------------- */

/* An end tag candidate in raw text ("</" and some letters) is text after all. */
void raw_end_release(h5_tokenizer *t)
{
    int back = t->raw_return;
    if (t->opt.decode_text) {
        put_chars(t, "</", 2);
        put_chars(t, t->xname.p, t->xname.len);
    }
    hold_to_text(t, text_kind_of(back));
    set_state(t, back);
}

void raw_less_than_text(h5_tokenizer *t, const char *text, int back)
{
    put_chars(t, text, strlen(text));
    hold_to_text(t, text_kind_of(back));
    set_state(t, back);
}

void begin_bogus(h5_tokenizer *t, const char *data, size_t n)
{
    hold_to_markup(t, H5_BOGUS_COMMENT);
    data_put(t, &t->data, data, n);
    t->state = S_BOGUS_COMMENT;
}

inline void script_double_escape_letter(h5_tokenizer *t, unsigned char c)
{
    if (t->tmp_len < sizeof t->tmp)
        t->tmp[t->tmp_len++] = lower(c);
}

inline bool tmp_is_script(const h5_tokenizer *t)
{
    return t->tmp_len == 6 && memcmp(t->tmp, "script", 6) == 0;
}

/* Fast scan: the first byte in [p, e) that is one of the given (up to 4, NUL-padded as
 * `none`). */
inline const char *scan(const char *p, const char *e, const bool *stop)
{
    while (p < e && !stop[(unsigned char)*p])
        p++;
    return p;
}

struct stop_table {
    bool b[256];
};

stop_table make_stop(const char *bytes, size_t n)
{
    stop_table s{};
    for (size_t i = 0; i < n; i++)
        s.b[(unsigned char)bytes[i]] = true;
    return s;
}

const stop_table stop_data_dec = make_stop("<&\0\r\n", 5);
const stop_table stop_raw_dec = make_stop("<\0\r\n", 4);
const stop_table stop_plain_dec = make_stop("\0\r\n", 3);
const stop_table stop_script_esc = make_stop("-<\0\r\n", 5);
const stop_table stop_cdata = make_stop("]\0\r\n", 4);
const stop_table stop_tag_name = make_stop("\t\n\f\r />\0ABCDEFGHIJKLMNOPQRSTUVWXYZ", 35);
const stop_table stop_attr_name =
    make_stop("\t\n\f\r />=\0ABCDEFGHIJKLMNOPQRSTUVWXYZ", 36);
/* The next c in [p, e), or e. Text between tags and most values are short: the first
 * sixteen bytes are looked at here, the rest by memchr. */
inline const char *find_byte(const char *p, const char *e, char c)
{
#ifdef __SSE2__
    if (e - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        unsigned bits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
        if (bits)
            return p + __builtin_ctz(bits);
        p += 16;
    }
#endif
    const char *q = static_cast<const char *>(memchr(p, c, size_t(e - p)));
    return q ? q : e;
}

inline const char *find_lt(const char *p, const char *e)
{
    return find_byte(p, e, '<');
}

/* The end of a tag or attribute name in [p, e): the first byte of stop_tag_name, or of
 * stop_attr_name with `attr`. Names are a few bytes, and a byte loop costs several
 * instructions each: sixteen at a time where SSE2 is there, first for the bytes that may
 * stop it (up to space, '/', '>', '=' for an attribute, A-Z), the table then telling
 * whether such a byte does (a control character does not). */
inline const char *scan_name(const char *p, const char *e, bool attr)
{
    const bool *stop = attr ? stop_attr_name.b : stop_tag_name.b;
#ifdef __SSE2__
    const __m128i space = _mm_set1_epi8(0x20), slash = _mm_set1_epi8('/'),
                  gt = _mm_set1_epi8('>'), eq = _mm_set1_epi8(attr ? '=' : '>'),
                  a = _mm_set1_epi8('A'), z = _mm_set1_epi8(25);
    while (e - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, space), v);
        __m128i up = _mm_sub_epi8(v, a);
        up = _mm_cmpeq_epi8(_mm_min_epu8(up, z), up);
        __m128i m = _mm_or_si128(_mm_or_si128(low, up),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, slash),
                                              _mm_or_si128(_mm_cmpeq_epi8(v, gt),
                                                           _mm_cmpeq_epi8(v, eq))));
        unsigned bits = unsigned(_mm_movemask_epi8(m));
        while (bits) {
            const char *q = p + __builtin_ctz(bits);
            if (stop[(unsigned char)*q])
                return q;
            bits &= bits - 1;
        }
        p += 16;
    }
#endif
    return scan(p, e, stop);
}

const stop_table stop_value_dq = make_stop("\"&\0\r\n", 5);
const stop_table stop_value_sq = make_stop("'&\0\r\n", 5);
const stop_table stop_value_uq = make_stop("\t\n\f\r >&\0", 8);
const stop_table stop_value_dq_xml = make_stop("\"&\0\r\n\t", 6);
const stop_table stop_value_sq_xml = make_stop("'&\0\r\n\t", 6);
const stop_table stop_comment = make_stop("<-", 2);
const stop_table stop_bogus = make_stop(">", 1);
const stop_table stop_xcomment = make_stop("-", 1);
const stop_table stop_pi = make_stop("?", 1);

/* A text state's run up to its next special byte: the raw bytes stay in the span; in
 * decoded mode the characters are copied out. Returns the special byte's position. */
inline const char *text_run(h5_tokenizer *t, const char *p, const char *e, char special,
                            const stop_table &dec_stop, int nul_is_fffd)
{
    if (!t->opt.decode_text) {
        if (!special)
            return e;
        const char *q = static_cast<const char *>(memchr(p, special, size_t(e - p)));
        return q ? q : e;
    }
    const char *q = scan(p, e, dec_stop.b);
    if (q > p)
        buf_put(&t->chars, p, size_t(q - p));
    while (q < e && (*q == '\0' || *q == '\r' || *q == '\n')) {
        put_text_run(t, q, 1, nul_is_fffd);
        q++;
        const char *r = scan(q, e, dec_stop.b);
        if (r > q)
            buf_put(&t->chars, q, size_t(r - q));
        q = r;
    }
    return q;
}

/* The first byte in [p, e) that ends a quoted HTML value's plain run: its quote, '&',
 * NUL, CR or LF (stop_value_dq / stop_value_sq). Values are most of a tag's bytes (URLs):
 * sixteen at a time where SSE2 is there, the table for the rest. */
inline const char *scan_quoted_value(const char *p, const char *e, char quote,
                                     const stop_table &st)
{
#ifdef __SSE2__
    const __m128i q = _mm_set1_epi8(quote), amp = _mm_set1_epi8('&'),
                  nul = _mm_setzero_si128(), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    while (e - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, q), _mm_cmpeq_epi8(v, amp)),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, nul),
                                              _mm_or_si128(_mm_cmpeq_epi8(v, cr),
                                                           _mm_cmpeq_epi8(v, lf))));
        int bits = _mm_movemask_epi8(m);
        if (bits)
            return p + __builtin_ctz(unsigned(bits));
        p += 16;
    }
#else
    (void)quote;
#endif
    return scan(p, e, st.b);
}

/* Attribute value bytes up to the next special one, into the value. An XML reader turns
 * each tab and line end written in a value into a space. */
const char *value_run(h5_tokenizer *t, const char *p, const char *e, const stop_table &st,
                      int quoted)
{
    const char *newline = t->opt.xhtml ? " " : "\n";
    for (;;) {
        const char *q = &st == &stop_value_dq   ? scan_quoted_value(p, e, '"', st)
                        : &st == &stop_value_sq ? scan_quoted_value(p, e, '\'', st)
                                                : scan(p, e, st.b);
        if (q > p)
            store_put(t, p, size_t(q - p));
        if (q == e)
            return q;
        unsigned char c = (unsigned char)*q;
        if (c == '\0')
            store_put(t, replacement, 3);
        else if (!quoted)
            return q;
        else if (c == '\r' || c == '\t')
            store_put(t, newline, 1);
        else if (c == '\n') {
            if (!after_cr(t, q))
                store_put(t, newline, 1);
        } else {
            return q;
        }
        p = q + 1;
    }
}

void doctype_emit(h5_tokenizer *t, const char *after, int quirks)
{
    if (quirks)
        t->force_quirks = 1;
    markup_finish(t, after, 0);
}

/* XHTML: a '[' in a DOCTYPE opens the internal subset, read to its ']' */
inline bool doctype_subset(h5_tokenizer *t, unsigned char c, int back)
{
    if (!t->opt.xhtml || c != '[')
        return false;
    t->subset_return = back;
    t->state = S_DOCTYPE_SUBSET;
    return true;
}

/* The attribute at p written name="value" or name='value', its value plain (no '&', NUL,
 * CR or LF), all of it in this feed, with room for it below the hold limit and in the
 * buffers as they are: recorded at once, as attr_start .. attr_value_end would record it.
 * Returns its closing quote, or null (nothing done) for the machine's own steps. */
const char *fast_attribute(h5_tokenizer *t, const char *p, const char *e)
{
    const char *name_end = scan_name(p, e, true);
    if (name_end == p || e - name_end < 3 || *name_end != '=' ||
        (name_end[1] != '"' && name_end[1] != '\''))
        return nullptr;
    const char quote = name_end[1];
    const char *value = name_end + 2;
    const char *value_end = scan_quoted_value(value, e, quote,
                                              quote == '"' ? stop_value_dq : stop_value_sq);
    if (value_end == e || *value_end != quote)
        return nullptr;
    const size_t name_len = size_t(name_end - p), value_len = size_t(value_end - value);
    /* The name has no upper case (the scan stops there): it is its own lower-cased form. */
    if (!t->overflowed && ignored_attribute(t, p, name_len, e)) {
        /* read here only where the machine's attr_start would find room for its record,
         * so that where the tag overflows does not depend on which way it was read */
        if (attr_memory(t) + sizeof(attr_rec) + sizeof(h5_attribute) > t->opt.hold_limit)
            return nullptr;
        t->attr_open = 0;
        t->cur_in_value = 0;
        return value_end;
    }
    const size_t need = name_len + value_len + 2;
    /* room for the short copies' 16 bytes past each part too */
    if (t->overflowed || t->attr_count == t->attr_cap ||
        attr_memory(t) + sizeof(attr_rec) + sizeof(h5_attribute) + need > t->opt.hold_limit ||
        t->store.len + need + 32 > t->store.cap)
        return nullptr;
    /* the record is written in place; attr_is_duplicate reads the name from cur */
    attr_rec *a = &t->attrs[t->attr_count];
    a->name_off = a->lname_off = t->cur.name_off = t->store.len;
    a->name_len = t->cur.name_len = name_len;
    buf_put_short(&t->store, p, name_len, e);
    t->store.p[t->store.len++] = '\0';
    a->duplicate = t->attr_count ? attr_is_duplicate(t) : 0;
    a->value_off = t->store.len;
    a->value_len = value_len;
    buf_put_short(&t->store, value, value_len, e);
    t->store.p[t->store.len++] = '\0';
    const size_t at = size_t(offset_of(t, p) - t->con_start);
    a->name_begin = at;
    a->name_end = at + name_len;
    a->value_begin = a->name_end + 2;
    a->value_end = a->value_begin + value_len;
    a->quote = quote == '"' ? H5_DOUBLE : H5_SINGLE;
    note_attribute(t, t->store.p + a->lname_off, name_len, t->store.p + a->value_off, value_len);
    t->attr_count++;
    t->attr_open = 0;
    t->cur_in_value = 0;
    return value_end;
}

/* The attributes a filter wants of a tag that plain_attributes reads, as they are written. */
struct wanted_attrs {
    struct {
        const char *name, *value;
        size_t name_len, value_len;
        char quote;
    } at[16];
    size_t count;
    int self_closing;   /* the tag ends in "/>" */
};

/* For a quiet tokenizer outside foreign content: the attributes from p (a space after the
 * tag name) to the tag's end, written name="value", name='value' or name alone, spaced,
 * and ending in '>' or "/>". Returns the byte after the '>', or null where the machine
 * must read them.
 *
 * Without `kept` (quiet_tag_end), none of them may be one the filter wants, and their
 * values need no reading: nothing in them is kept, and outside foreign content the tree
 * knowledge reads none of them. With it (link_tag), the ones the filter wants go into
 * kept, at most 16, each with a value in quotes that holds no '&', NUL, CR or LF (so that
 * it reads as written), and none of the tree knowledge's own attributes may be there: the
 * machine would hand those on too. Blind (with no kept), the filter is not asked: for a tag
 * that holds no key, whose wanted attributes join the run with the rest. Inline: skim reads
 * most tags through it. */
template <bool Keep, bool Blind = false>
inline __attribute__((always_inline)) const char *plain_attributes(h5_tokenizer *t,
                                                                  const char *p, const char *e,
                                                                  wanted_attrs *kept)
{
    /* the machine would overflow the tag at its first attribute (attr_start) */
    if (!t->wanted || sizeof(attr_rec) + sizeof(h5_attribute) > t->opt.hold_limit)
        return nullptr;
    for (;;) {
        while (p < e && is_space((unsigned char)*p))
            p++;
        if (p == e)
            return nullptr;
        if (*p == '>')
            return p + 1;
        if (*p == '/') {
            if (e - p < 2 || p[1] != '>')
                return nullptr;
            if (Keep)
                kept->self_closing = 1;
            return p + 2;
        }
        if (*p == '=')
            return nullptr;
        const char *name_end = scan_name(p, e, true);
        if (name_end == p || name_end == e)
            return nullptr;
        const size_t len = size_t(name_end - p);
        const bool wanted = !Blind && filter_wants(t, p, len, e);
        if (wanted ? !Keep : Keep && tree_attribute(p, len) != TREE_NONE)
            return nullptr;
        if (*name_end != '=') {
            if (wanted || (!is_space((unsigned char)*name_end) && *name_end != '>' &&
                           *name_end != '/'))
                return nullptr;
            p = name_end;
            continue;
        }
        if (e - name_end < 2 || (name_end[1] != '"' && name_end[1] != '\''))
            return nullptr;
        const char quote = name_end[1];
        const char *value = name_end + 2, *close;
        if (Keep && wanted) {
            close = scan_quoted_value(value, e, quote,
                                      quote == '"' ? stop_value_dq : stop_value_sq);
            if (close == e || *close != quote || kept->count == 16)
                return nullptr;
            kept->at[kept->count++] = {p, value, len, size_t(close - value), quote};
        } else {
            close = find_byte(value, e, quote);
        }
        if (e - close < 2)
            return nullptr;
        p = close + 1;
        if (!is_space((unsigned char)*p) && *p != '>' && *p != '/')
            return nullptr;
    }
}

/* For a quiet tokenizer outside foreign content and select, at the '<' at lt: the byte
 * after the tag there when it joins the text run, or null where the machine must read it.
 * Such a tag is "</name>", or a start tag of an element after which the data state goes on
 * and whose attributes the filter passes over (plain_attributes), whole in this feed and no
 * longer than the hold limit, so that where the feeds cut it changes nothing. */
inline __attribute__((always_inline)) const char *quiet_tag_end(h5_tokenizer *t,
                                                               const char *lt, const char *e)
{
    if (e - lt < 3)
        return nullptr;
    const char *n = lt + 1;
    const bool end_tag = *n == '/';
    n += end_tag;
    if (!is_alpha((unsigned char)*n))
        return nullptr;
    const char *q = scan_name(n, e, false);
    if (q == e)
        return nullptr;
    const char *after;
    if (*q == '>')
        after = q + 1;
    else if (end_tag || !is_space((unsigned char)*q) || !(after = plain_attributes<false>(t, q, e, nullptr)))
        return nullptr;
    if (size_t(after - lt) > t->opt.hold_limit ||
        (!end_tag && (e - n < 16 || stateful_flags(n, size_t(q - n)))))
        return nullptr;
    return after;
}

/* Fast path for the tags most pages are made of, read from just after their '<' in the
 * data state: a name, then attributes written name, name="value" or name='value', spaces
 * between them, and '>' or "/>" at the end. It makes the very transitions and calls the
 * state machine below would make, without going round the machine once per transition;
 * at anything else (the feed's end, an upper-case letter or NUL in a name, "=" before a
 * name, space around "=", an unquoted value, '&' in a value, no space after a value, "<!",
 * "</" without a letter...) it leaves the state the machine is in at that byte and
 * returns, and the machine goes on from there. HTML only: XHTML keeps case and reads
 * values otherwise. */
const char *fast_tag(h5_tokenizer *t, const char *p, const char *e)
{
    const char *lt = p - 1;
    t->state = S_TAG_OPEN;
    if (p == e)
        return p;
    int end_tag = 0;
    if (*p == '/') {
        t->state = S_END_TAG_OPEN;
        if (++p == e)
            return p;
        end_tag = 1;
    }
    if (!is_alpha((unsigned char)*p))
        return p;
    if (t->quiet && !t->opt.decode_text && !in_foreign(t) && !t->in_select &&
        lt != t->skim_refused) {
        /* Quiet, outside foreign content and select: such a tag is text to the sink, and
         * nothing of it need be kept: it joins the run as the machine would have made it
         * join. */
        if (const char *after = quiet_tag_end(t, lt, e)) {
            t->raw_mode = RAW_TEXT;
            to_text(t, H5_TEXT_DATA, lt, size_t(after - lt));
            t->mark = after;
            set_state(t, S_DATA);
            return after;
        }
    }
    tag_begin(t, end_tag);
    t->state = S_TAG_NAME;
    const char *q = scan_name(p, e, false);
    /* the name is the tag's first: nothing is truncated yet, and HTML keeps no written form */
    if (size_t(q - p) > max_name_len || !buf_put_short(&t->name, p, size_t(q - p), e))
        t->name_truncated = 1;
    p = q;
    if (p == e)
        return p;
    unsigned char c = (unsigned char)*p;
    if (c == '>') {
        emit_tag(t, p);
        return p + 1;
    }
    if (c == '/') {
        t->state = S_SELF_CLOSING;
        p++;
    } else if (is_space(c)) {
        t->state = S_BEFORE_ATTR_NAME;
        p++;
    } else {
        return p;  /* NUL or upper case */
    }
    for (;;) {
        if (t->state == S_SELF_CLOSING) {
            if (p < e && *p == '>') {
                t->self_closing = 1;
                emit_tag(t, p);
                return p + 1;
            }
            return p;
        }
        /* before an attribute name */
        while (p < e && is_space((unsigned char)*p))
            p++;
        if (p == e)
            return p;
        c = (unsigned char)*p;
        if (c == '>') {
            emit_tag(t, p);
            return p + 1;
        }
        if (c == '/') {
            t->state = S_SELF_CLOSING;
            p++;
            continue;
        }
        if (c == '=')
            return p;
        const char *quote_at = fast_attribute(t, p, e);
        if (quote_at) {
            p = quote_at;
            t->state = S_AFTER_ATTR_VALUE_Q;
        } else {
            attr_start(t, p);
            t->state = S_ATTR_NAME;
            q = scan(p, e, stop_attr_name.b);
            if (q > p)
                store_put(t, p, size_t(q - p));
            p = q;
            if (p == e)
                return p;
            c = (unsigned char)*p;
            if (c != '=') {
                if (c == '>') {
                    attr_name_done(t, p);
                    attr_finish(t);
                    emit_tag(t, p);
                    return p + 1;
                }
                if (is_space(c) || c == '/') {
                    attr_name_done(t, p);
                    t->state = S_AFTER_ATTR_NAME;
                }
                return p;
            }
            attr_name_done(t, p);
            t->state = S_BEFORE_ATTR_VALUE;
            if (++p == e)
                return p;
            c = (unsigned char)*p;
            if (c != '"' && c != '\'')
                return p;
            int dq = c == '"';
            attr_value_begin(t, p + 1, dq ? H5_DOUBLE : H5_SINGLE);
            t->state = dq ? S_ATTR_VALUE_DQ : S_ATTR_VALUE_SQ;
            p = value_run(t, p + 1, e, dq ? stop_value_dq : stop_value_sq, 1);
            if (p == e || *p == '&')
                return p;
            attr_value_end(t, p);
            t->state = S_AFTER_ATTR_VALUE_Q;
        }
        if (++p == e)
            return p;
        c = (unsigned char)*p;
        if (c == '>') {
            emit_tag(t, p);
            return p + 1;
        }
        if (c == '/') {
            t->state = S_SELF_CLOSING;
            p++;
        } else if (is_space(c)) {
            t->state = S_BEFORE_ATTR_NAME;
            p++;
        } else {
            return p;
        }
    }
}

/* Whether skim may read on from the data state: quiet HTML outside foreign content and
 * select, with a filter, in text (nothing held) of the data kind. */
inline bool skimming(const h5_tokenizer *t)
{
    return t->quiet && t->wanted && !t->opt.decode_text && !t->opt.xhtml && !in_foreign(t) &&
           !t->in_select && t->raw_mode == RAW_TEXT && t->text_kind == H5_TEXT_DATA &&
           sizeof(attr_rec) + sizeof(h5_attribute) <= t->opt.hold_limit;
}

/* A page repeats a few tags (</span>, <span class="pre">, <p>) thousands of times, and the
 * same bytes read in the same state are the same tag: skim remembers the ones it joined to
 * the run, up to 64 bytes, that end at their first '>'. What made it join them (the data
 * state outside foreign content and select, quiet, the hold limit, the filter's answers)
 * holds wherever skim reads, but for the filter, which h5_set_attribute_filter may change:
 * it forgets them then. A tag is found by the length up to its first '>' and by its first
 * and last bytes; lt has 64 readable bytes. */
/* For each length up to 64: where the tag's last eight bytes begin (its first eight for a
 * shorter tag), and which bytes of those eight are the tag's. Looked up, not branched on:
 * short and long tags alternate on a page. */
struct skim_key_row {
    uint64_t keep;
    uint64_t last_at;
};
const std::array<skim_key_row, 65> skim_key = [] {
    std::array<skim_key_row, 65> k{};
    for (size_t n = 0; n <= 64; n++) {
        k[n].keep = n >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * n)) - 1;
        k[n].last_at = n >= 8 ? n - 8 : 0;
    }
    return k;
}();

inline unsigned skim_set(const char *lt, size_t len)
{
    const skim_key_row &k = skim_key[len];
    uint64_t first, last;
    memcpy(&first, lt, 8);
    memcpy(&last, lt + k.last_at, 8);
    return unsigned((((first & k.keep) ^ ((last & k.keep) * 0x9E3779B97F4A7C15ull) ^ len) *
                     0xC2B2AE3D27D4EB4Full) >> 58);
}

/* The length of the tag at lt up to its first '>', or 0 where there is none in 64 bytes. */
inline size_t first_gt_len(const char *lt)
{
#ifdef __SSE2__
    const __m128i gt = _mm_set1_epi8('>');
    const auto at = [&](int k) {
        return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(lt + k)), gt)));
    };
    uint32_t m = at(0) | at(16) << 16;
    if (m)
        return size_t(__builtin_ctz(m)) + 1;
    m = at(32) | at(48) << 16;
    return m ? size_t(__builtin_ctz(m)) + 33 : 0;
#else
    const void *q = memchr(lt, '>', 64);
    return q ? size_t(static_cast<const char *>(q) - lt) + 1 : 0;
#endif
}

/* Whether the len bytes at a and b are the same (both have 64 readable bytes). */
inline bool same_bytes(const char *a, const char *b, size_t len)
{
#ifdef __SSE2__
    const auto diff = [&](int k) {
        return ~uint32_t(_mm_movemask_epi8(
                   _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + k)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + k))))) &
               0xFFFFu;
    };
    uint64_t d = diff(0) | diff(16) << 16;
    if (len > 32)
        d |= uint64_t(diff(32) | diff(48) << 16) << 32;
    return (d & (len == 64 ? ~uint64_t(0) : (uint64_t(1) << len) - 1)) == 0;
#else
    return memcmp(a, b, len) == 0;
#endif
}

inline const char *remembered_tag(const h5_tokenizer *t, const char *lt, size_t len)
{
    const h5_tokenizer::skim_tag *set = t->skim_tags[skim_set(lt, len)];
    for (int i = 0; i < 2; i++)
        if (set[i].len == len && same_bytes(lt, set[i].bytes, len))
            return lt + len;
    return nullptr;
}

inline void remember_tag(h5_tokenizer *t, const char *lt, size_t len)
{
    h5_tokenizer::skim_tag *set = t->skim_tags[skim_set(lt, len)];
    set[1] = set[0];
    memcpy(set[0].bytes, lt, 64);
    set[0].len = len;
}

/* ---- 64 bytes at a time --------------------------------------------------------------
 *
 * Most of a page, for a quiet tokenizer with a filter, is text and tags that join the run.
 * quiet_span reads 64 bytes at once from the masks of the bytes that shape tags: where the
 * tags and their values are comes from the masks without a branch, and only the names of
 * tags and attributes are looked at one by one. It takes only what quiet_tag_end would
 * take, and stops before the first tag it is not sure of, which the tag-by-tag way then
 * reads. */

/* Bit i for byte i of the 64. */
struct tag_masks {
    uint64_t lt, gt, dq, eq, sl, ws;
    uint64_t low;   /* a-z */
    uint64_t odd;   /* A-Z, NUL and the single quote: never taken outside a value */
    uint64_t key;   /* where a key may stand, or '&' (all set where that is not looked for) */
};

/* The masks of the 64 bytes at p, read W bytes at a time into vectors of type V with the
 * intrinsics whose names begin with P (and end with S where they take the whole register):
 * one text for each vector width. */
#define H5_CLASSIFY(P, S, V, W)                                                              \
    tag_masks m{};                                                                           \
    m.key = ~uint64_t(0);                                                                    \
    for (int k = 0; k < 64 / (W); k++) {                                                     \
        const V v = P##_loadu_##S(reinterpret_cast<const V *>(p + (W) * k));                 \
        const auto bits = [k](int mask) { return uint64_t(uint32_t(mask)) << ((W) * k); };   \
        const V ctl = P##_sub_epi8(v, P##_set1_epi8(9)); /* \t \n \v \f \r: 0..4 */          \
        const V low = P##_sub_epi8(v, P##_set1_epi8('a'));                                   \
        const V up = P##_sub_epi8(v, P##_set1_epi8('A'));                                    \
        m.lt |= bits(P##_movemask_epi8(P##_cmpeq_epi8(v, P##_set1_epi8('<'))));              \
        m.gt |= bits(P##_movemask_epi8(P##_cmpeq_epi8(v, P##_set1_epi8('>'))));              \
        m.dq |= bits(P##_movemask_epi8(P##_cmpeq_epi8(v, P##_set1_epi8('"'))));              \
        m.eq |= bits(P##_movemask_epi8(P##_cmpeq_epi8(v, P##_set1_epi8('='))));              \
        m.sl |= bits(P##_movemask_epi8(P##_cmpeq_epi8(v, P##_set1_epi8('/'))));              \
        m.ws |= bits(P##_movemask_epi8(P##_or_##S(                                           \
            P##_cmpeq_epi8(v, P##_set1_epi8(' ')),                                           \
            P##_andnot_##S(P##_cmpeq_epi8(v, P##_set1_epi8(11)),                             \
                           P##_cmpeq_epi8(P##_min_epu8(ctl, P##_set1_epi8(4)), ctl)))));     \
        m.low |= bits(P##_movemask_epi8(                                                     \
            P##_cmpeq_epi8(P##_min_epu8(low, P##_set1_epi8(25)), low)));                     \
        m.odd |= bits(P##_movemask_epi8(P##_or_##S(                                          \
            P##_cmpeq_epi8(P##_min_epu8(up, P##_set1_epi8(25)), up),                         \
            P##_or_##S(P##_cmpeq_epi8(v, P##_setzero_##S()),                                 \
                       P##_cmpeq_epi8(v, P##_set1_epi8('\''))))));                           \
    }                                                                                        \
    return m

#ifdef __SSE2__
inline tag_masks classify_sse2(const char *p)
{
    H5_CLASSIFY(_mm, si128, __m128i, 16);
}
#endif

#ifdef H5_AVX2
__attribute__((target("avx2"), always_inline)) inline tag_masks classify_avx2(const char *p)
{
    H5_CLASSIFY(_mm256, si256, __m256i, 32);
}

/* With AVX-512BW the 64 bytes are one register, and a comparison gives its mask at once. */
#define H5_IS(c) uint64_t(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c)))
#define H5_WITHIN(from, span)                                                                \
    uint64_t(_mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(from)),              \
                                    _mm512_set1_epi8(span)))
__attribute__((target("avx512bw"), always_inline)) inline tag_masks classify_avx512(const char *p)
{
    const __m512i v = _mm512_loadu_si512(p);
    tag_masks m;
    m.lt = H5_IS('<');
    m.gt = H5_IS('>');
    m.dq = H5_IS('"');
    m.eq = H5_IS('=');
    m.sl = H5_IS('/');
    m.ws = H5_IS(' ') | (H5_WITHIN(9, 4) & ~H5_IS(11));   /* \t \n \f \r */
    m.low = H5_WITHIN('a', 25);
    m.odd = H5_WITHIN('A', 25) | H5_IS(0) | H5_IS('\'');
    m.key = ~uint64_t(0);
    return m;
}
#undef H5_IS
#undef H5_WITHIN
#endif

/* Where in the 64 bytes at p a key's rarest byte or a '&' stands (h5_set_keys), W bytes at a
 * time as H5_CLASSIFY reads them. */
#define H5_KEY_MASK(P, S, V, W)                                                              \
    uint64_t key = 0;                                                                        \
    for (int k = 0; k < 64 / (W); k++) {                                                     \
        const V v = P##_loadu_##S(reinterpret_cast<const V *>(p + (W) * k));                 \
        V hit = P##_setzero_##S();                                                           \
        for (int i = 1; i < t->anchor_count; i++)                                            \
            hit = P##_or_##S(hit, P##_cmpeq_epi8(v, P##_set1_epi8(t->anchors[i])));          \
        key |= uint64_t(uint32_t(P##_movemask_epi8(hit))) << ((W) * k);                      \
    }                                                                                        \
    return key

#ifdef __SSE2__
inline uint64_t key_mask_sse2(const h5_tokenizer *t, const char *p)
{
    H5_KEY_MASK(_mm, si128, __m128i, 16);
}
#endif

#ifdef H5_AVX2
__attribute__((target("avx2"), always_inline)) inline uint64_t key_mask_avx2(const h5_tokenizer *t,
                                                                            const char *p)
{
    H5_KEY_MASK(_mm256, si256, __m256i, 32);
}

__attribute__((target("avx512bw"), always_inline)) inline uint64_t
key_mask_avx512(const h5_tokenizer *t, const char *p)
{
    const __m512i v = _mm512_loadu_si512(p);
    uint64_t key = 0;
    for (int i = 1; i < t->anchor_count; i++)
        key |= _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(t->anchors[i]));
    return key;
}
#endif
#undef H5_KEY_MASK

#ifdef H5_AVX2

const bool have_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
const bool have_avx512 = have_avx2 && __builtin_cpu_supports("avx512bw");
#endif
#undef H5_CLASSIFY

/* Each bit the parity of itself and the bits below it. */
inline uint64_t prefix_xor(uint64_t x)
{
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

#ifdef H5_AVX2
/* The same as one carry-less multiplication by all ones: a few cycles where the shifts take
 * a dozen, one after another, on the way to every window's end. */
__attribute__((target("pclmul"), always_inline)) inline uint64_t prefix_xor_clmul(uint64_t x)
{
    return uint64_t(_mm_cvtsi128_si64(_mm_clmulepi64_si128(
        _mm_set_epi64x(0, int64_t(x)), _mm_set1_epi8(char(0xFF)), 0)));
}
#endif

inline uint64_t below(unsigned n)
{
    return n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
}

/* The same for n in 1..64, without a branch. */
inline uint64_t below1(unsigned n)
{
    return (uint64_t(2) << (n - 1)) - 1;
}

/* The highest set bit of x (not 0: where a tag's '<' must be found below a bit, bit 0 is
 * set too, so that a model gone wrong cuts the span to nothing). */
inline unsigned top_bit(uint64_t x)
{
    return 63u - unsigned(__builtin_clzll(x));
}

/* Why a span stopped before its 64 bytes' end. */
enum span_stop {
    SPAN_CUT = 0,   /* at a tag the 64 bytes cut, or nowhere */
    SPAN_UNSURE,    /* at a tag or byte quiet_tag_end may still take */
    SPAN_REFUSED    /* at a tag quiet_tag_end would not take: a wanted attribute, an element
                       that changes the state, a name it does not read */
};

/* For a quiet tokenizer where skim reads, at p outside any tag with 80 readable bytes: how
 * many of the 64 bytes from p go into the run as they are. A tag there is taken when it is
 * one quiet_tag_end would take, written in the shapes it reads (name="value" with double
 * quotes, name alone), whole in the 64 bytes; the first that is not ends the span, at its
 * '<' (or, for a stray '>', the '>'), and so does a tag the 64 bytes cut: *stop_kind says
 * which.
 *
 * The masks model the bytes as tags whose '<' and '>' alternate with the text between, and
 * values whose quotes come in pairs inside them. Wherever the bytes do not fit that model
 * (a '>' outside a tag, a '<' or '>' inside one, a quote that opens no value or closes it
 * before anything but a space, '/' or '>', an '=' not between a name and a quote, upper
 * case, NUL or a single quote outside a value) a bit of `bad` is set, and nothing from
 * the first such bit on is taken: up to there the model is what quiet_tag_end reads. */
/* What of the masks the span reads first, with the prefix_xor of the caller's choice: where
 * the bytes are in a tag, and where in a value. */
struct span_model {
    uint64_t x;   /* in a tag: from its '<' to before its '>' */
    uint64_t v;   /* in a value: from its opening quote on */
};
#define H5_MODEL(m, PREFIX_XOR)                                                              \
    span_model model;                                                                        \
    model.x = PREFIX_XOR((m).lt | (m).gt);                                                   \
    model.v = PREFIX_XOR((m).dq & model.x)

inline __attribute__((always_inline)) size_t quiet_span(h5_tokenizer *t, const char *p,
                                                        const char *e, const tag_masks &m,
                                                        const span_model &model,
                                                        span_stop *stop_kind)
{
    const uint64_t x = model.x;
    const uint64_t open = m.lt & x;
    uint64_t bad = (m.gt & x) | (m.lt & ~x);
    const uint64_t after_lt = open << 1;
    bad |= (after_lt & ~(m.low | m.sl)) >> 1;               /* "<" not before a letter or "/" */
    bad |= (((after_lt & m.sl) << 1) & ~m.low) >> 2;        /* "</" not before a letter */
    const uint64_t dq = m.dq & x;
    const uint64_t v = model.v;
    const uint64_t opening = dq & v, closing = dq & ~v;
    const uint64_t outside = x & ~v;            /* in a tag, not in a value */
    bad |= (m.gt & v) | (m.odd & outside);
    bad |= opening & ~(m.eq << 1);
    bad |= closing & ~((m.ws | m.gt | m.sl) >> 1);
    const uint64_t eq = m.eq & outside;
    bad |= (eq & ~(opening >> 1)) | (eq & ((m.ws | m.sl) << 1));
    bad |= m.sl & outside & ~after_lt & ~(m.gt >> 1);       /* '/' but in "/>" or "</" */

    unsigned cut = x >> 63 ? top_bit(open | 1) : 64;        /* a tag the 64 bytes cut */
    *stop_kind = SPAN_CUT;
    if (bad) {
        const unsigned b = unsigned(__builtin_ctzll(bad));
        if (b < cut) {
            cut = b && ((x >> (b - 1)) & 1) ? top_bit((open & below1(b + 1)) | 1) : b;
            *stop_kind = SPAN_UNSURE;
        }
    }
    /* each tag's name: "</name>", or a start tag's name before a space or '>' of an element
     * after which the data state goes on */
    const uint64_t name_stop = m.ws | m.sl | m.gt | m.odd;
    for (uint64_t tags = open & below(cut); tags; tags &= tags - 1) {
        const unsigned i = unsigned(__builtin_ctzll(tags));
        const unsigned end_tag = unsigned(m.sl >> (i + 1)) & 1u;
        const unsigned n = i + 1 + end_tag;
        const unsigned stop = unsigned(__builtin_ctzll(name_stop & ~below1(n)));
        if (end_tag ? !((m.gt >> stop) & 1)
                    : !(((m.ws | m.gt) >> stop) & 1) || stateful_flags(p + n, stop - n)) {
            cut = i;
            *stop_kind = SPAN_REFUSED;
            break;
        }
    }
    /* each attribute's name, after a space outside a value: none the filter wants, or none
     * that matters where no key stands in the tags taken */
    if (!(m.key & x & below(cut)))
        return cut;
    const uint64_t attr_stop = m.ws | m.eq | m.gt | m.sl;
    for (uint64_t names = outside & (m.ws << 1) & ~(attr_stop | m.dq) & below(cut); names;
         names &= names - 1) {
        const unsigned i = unsigned(__builtin_ctzll(names));
        const unsigned stop = unsigned(__builtin_ctzll(attr_stop & ~below1(i + 1)));
        if (filter_wants(t, p + i, stop - i, e)) {
            cut = top_bit((open & below1(i + 1)) | 1);
            *stop_kind = SPAN_REFUSED;
            break;
        }
    }
    return cut;
}

/* quiet_span of the 64 bytes at p with the vectors of H5_CLASSIFY's P, S, V and W, CLASSIFY
 * for the masks and PREFIX_XOR for the model; 0 where the 64 bytes hold one tag or none:
 * text and a tag read faster one by one (memchr, remembered tags), and only their '<' is
 * looked for. */
#define H5_SPAN(P, S, V, W, CLASSIFY, KEYS, PREFIX_XOR)                                          \
    uint64_t tags = 0;                                                                       \
    for (int k = 0; k < 64 / (W); k++)                                                       \
        tags |= uint64_t(uint32_t(P##_movemask_epi8(P##_cmpeq_epi8(                          \
                    P##_loadu_##S(reinterpret_cast<const V *>(p + (W) * k)),                 \
                    P##_set1_epi8('<')))))                                                   \
                << ((W) * k);                                                                \
    *stop = SPAN_UNSURE;                                                                     \
    if (!(tags & (tags - 1)))                                                                \
        return 0;                                                                            \
    tag_masks m = CLASSIFY(p);                                                               \
    if (t->keyed)                                                                            \
        m.key = KEYS(t, p);                                                                  \
    H5_MODEL(m, PREFIX_XOR);                                                                 \
    return quiet_span(t, p, e, m, model, stop)

#ifdef __SSE2__
inline size_t quiet_span_sse2(h5_tokenizer *t, const char *p, const char *e, span_stop *stop)
{
    H5_SPAN(_mm, si128, __m128i, 16, classify_sse2, key_mask_sse2, prefix_xor);
}
#endif

#ifdef H5_AVX2
__attribute__((target("avx2,pclmul"))) size_t quiet_span_avx2(h5_tokenizer *t, const char *p,
                                                               const char *e, span_stop *stop)
{
    H5_SPAN(_mm256, si256, __m256i, 32, classify_avx2, key_mask_avx2, prefix_xor_clmul);
}

__attribute__((target("avx512bw,pclmul"))) size_t quiet_span_avx512(h5_tokenizer *t,
                                                                    const char *p,
                                                                    const char *e,
                                                                    span_stop *stop)
{
    const uint64_t tags = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_set1_epi8('<'));
    *stop = SPAN_UNSURE;
    if (!(tags & (tags - 1)))
        return 0;
    tag_masks m = classify_avx512(p);
    if (t->keyed)
        m.key = key_mask_avx512(t, p);
    H5_MODEL(m, prefix_xor_clmul);
    return quiet_span(t, p, e, m, model, stop);
}
#endif
#undef H5_SPAN
#undef H5_MODEL

/* ---- long tags by their masks -------------------------------------------------------
 *
 * A start tag longer than the span is mostly a link. Where no key stands in it, the masks of
 * its first 128 bytes tell at once whether it ends at its first '>' and is written in the
 * shapes quiet_tag_end reads: then it joins the run as plain_attributes would have it join. */

typedef unsigned __int128 bits128;   /* bit i for byte i of 128 */

inline bits128 bits_of(uint64_t lo, uint64_t hi)
{
    return bits128(lo) | (bits128(hi) << 64);
}

inline bits128 below128(unsigned n)
{
    return n >= 128 ? ~bits128(0) : (bits128(1) << n) - 1;
}

/* The lowest set bit of x (not 0). */
inline unsigned low_bit128(bits128 x)
{
    return uint64_t(x) ? unsigned(__builtin_ctzll(uint64_t(x)))
                       : 64u + unsigned(__builtin_ctzll(uint64_t(x >> 64)));
}

/* For the start tag at lt whose first '>' is byte n (n < 128), with the masks a and b of its
 * 128 bytes and the in-value parity v of its double quotes: whether it is written as
 * quiet_span's model has tags (a '<' or a single quote in it, a quote that opens no value or
 * closes one before anything but a space, '/' or '>', an '=' not between a name and a quote,
 * a '/' but before the '>', upper case or NUL outside a value: none of these). */
inline bool plain_long_tag(const tag_masks &a, const tag_masks &b, bits128 v, unsigned n)
{
    const bits128 x = below128(n);   /* in the tag: from its '<' to before its '>' */
    const bits128 lt = bits_of(a.lt, b.lt), gt = bits_of(a.gt, b.gt), dq = bits_of(a.dq, b.dq) & x,
                  eqs = bits_of(a.eq, b.eq), sl = bits_of(a.sl, b.sl), ws = bits_of(a.ws, b.ws),
                  odd = bits_of(a.odd, b.odd);
    const bits128 opening = dq & v, closing = dq & ~v, outside = x & ~v;
    bits128 bad = (lt & x & ~bits128(1)) | (gt & v) | (odd & outside);
    bad |= opening & ~(eqs << 1);
    bad |= closing & ~((ws | gt | sl) >> 1);
    const bits128 eq = eqs & outside;
    bad |= (eq & ~(opening >> 1)) | (eq & ((ws | sl) << 1));
    bad |= sl & outside & ~(gt >> 1);
    return !(bad & below128(n + 1));
}

inline bool key_at_anchor(const h5_tokenizer *t, const char *lt, const char *q, const char *e);

/* The byte after the start tag at lt (128 readable bytes) where it ends at its first '>'
 * within 128 bytes, holds neither a key nor a '&', and plain_long_tag takes it; null
 * otherwise, with *maybe_key set where a key or '&' stands before that '>'. CLASSIFY, KEYS
 * and PREFIX_XOR as for the span. */
#define H5_LONG_TAG(CLASSIFY, KEYS, PREFIX_XOR)                                              \
    const tag_masks a = CLASSIFY(lt), b = CLASSIFY(lt + 64);                                 \
    if (!(a.gt | b.gt))                                                                      \
        return nullptr;                                                                      \
    const unsigned n = low_bit128(bits_of(a.gt, b.gt));                                      \
    for (bits128 hit = bits_of(KEYS(t, lt), KEYS(t, lt + 64)) & below128(n); hit;          \
         hit &= hit - 1) {                                                                   \
        const char *q = lt + low_bit128(hit);                                                \
        if (*q == '&' || key_at_anchor(t, lt, q, lt + n)) {                                  \
            *maybe_key = true;                                                               \
            return nullptr;                                                                  \
        }                                                                                    \
    }                                                                                        \
    const bits128 dq = bits_of(a.dq, b.dq) & below128(n);                                    \
    const uint64_t v_lo = PREFIX_XOR(uint64_t(dq));                                          \
    const uint64_t v_hi = PREFIX_XOR(uint64_t(dq >> 64)) ^ (0 - (v_lo >> 63));               \
    return plain_long_tag(a, b, bits_of(v_lo, v_hi), n) ? lt + n + 1 : nullptr

#ifdef __SSE2__
inline const char *long_tag_sse2(const h5_tokenizer *t, const char *lt, bool *maybe_key)
{
    H5_LONG_TAG(classify_sse2, key_mask_sse2, prefix_xor);
}
#endif

#ifdef H5_AVX2
__attribute__((target("avx2,pclmul"))) const char *long_tag_avx2(const h5_tokenizer *t,
                                                                 const char *lt,
                                                                 bool *maybe_key)
{
    H5_LONG_TAG(classify_avx2, key_mask_avx2, prefix_xor_clmul);
}

__attribute__((target("avx512bw,pclmul"))) const char *long_tag_avx512(const h5_tokenizer *t,
                                                                      const char *lt,
                                                                      bool *maybe_key)
{
    H5_LONG_TAG(classify_avx512, key_mask_avx512, prefix_xor_clmul);
}
#endif
#undef H5_LONG_TAG

/* long_tag_* with the widest vector unit there is; null where there is none. */
inline const char *long_plain_end(const h5_tokenizer *t, const char *lt, bool *maybe_key)
{
#ifdef H5_AVX2
    if (have_avx512 && (t->opt.vector_bytes == 0 || t->opt.vector_bytes >= 64))
        return long_tag_avx512(t, lt, maybe_key);
    if (have_avx2 && t->opt.vector_bytes != 16)
        return long_tag_avx2(t, lt, maybe_key);
#endif
#ifdef __SSE2__
    return long_tag_sse2(t, lt, maybe_key);
#else
    (void)t;
    (void)lt;
    (void)maybe_key;
    return nullptr;
#endif
}

typedef size_t (*span_reader)(h5_tokenizer *, const char *, const char *, span_stop *);

inline size_t no_span(h5_tokenizer *, const char *, const char *, span_stop *stop)
{
    *stop = SPAN_UNSURE;
    return 0;
}

/* quiet_span with the widest vector unit there is (no_span where there is none), chosen
 * once for each skim. */
inline span_reader quiet_bytes(const h5_tokenizer *t)
{
#ifdef H5_AVX2
    if (have_avx512 && (t->opt.vector_bytes == 0 || t->opt.vector_bytes >= 64))
        return quiet_span_avx512;
    if (have_avx2 && t->opt.vector_bytes != 16)
        return quiet_span_avx2;
#endif
#ifdef __SSE2__
    return quiet_span_sse2;
#else
    (void)t;
    return no_span;
#endif
}

/* A quiet tokenizer's way through the data state, from p: text, and the tags that join the
 * run (quiet_tag_end, as fast_tag reads them), go into the run together, and the run is
 * handed on once, so the sink is told just what it would be told tag by tag. Returns the '<' of the first
 * thing the machine must read (or e), the run taken up to the end of the last tag before
 * it. */
const char *skim(h5_tokenizer *t, const char *p, const char *e)
{
    const char *taken = t->mark;
    const char *lt;
    /* quiet_span's tags are 64 bytes at most: within the hold limit */
    const bool spans = t->opt.hold_limit >= 64;
    const span_reader span = quiet_bytes(t);
    for (;;) {
        if (spans && e - p >= 80) {
            /* on while the spans end where their 64 bytes do or cut a tag; a tag they
             * refuse goes to the machine at once */
            span_stop stop;
            if (const size_t n = span(t, p, e, &stop)) {
                taken = p += n;
                if (stop == SPAN_CUT)
                    continue;
            }
            else if (stop == SPAN_CUT && is_alpha((unsigned char)p[1])) {
                /* the 64 bytes cut the start tag they begin with: mostly a link, which
                 * link_tag reads at once */
                lt = p;
                break;
            }
            if (stop == SPAN_REFUSED) {
                lt = p;
                break;
            }
        }
        lt = find_lt(p, e);
        const size_t len = e - lt >= 64 ? first_gt_len(lt) : 0;
        /* A start tag longer than 64 bytes is mostly a link: link_tag reads it at once, and
         * joins it to the run where it has no wanted attribute. */
        if (!len && e - lt >= 64 && is_alpha((unsigned char)lt[1]))
            break;
        const char *after = len ? remembered_tag(t, lt, len) : nullptr;
        if (after) {
            taken = p = after;
            continue;
        }
        after = quiet_tag_end(t, lt, e);
        if (!after)
            break;
        if (len && size_t(after - lt) == len)
            remember_tag(t, lt, len);
        taken = p = after;
    }
    if (lt != e)
        t->skim_refused = lt;
    if (taken != t->mark) {
        to_text(t, H5_TEXT_DATA, t->mark, size_t(taken - t->mark));
        t->mark = taken;
    }
    return lt;
}

/* ---- keys ----------------------------------------------------------------------------
 *
 * Most links of a page are its own ("#id", "../x.html"): no rule changes them, and every rule
 * names what it changes (the back-end's origin, say), so a link tag that holds none of that
 * joins the run like a tag without links. A reference can spell a key, so a tag with a '&'
 * is read as before. */

inline char lower_ascii(char c)
{
    return unsigned(c - 'A') < 26u ? char(c + ('a' - 'A')) : c;
}

/* A page's bytes by how often pages hold them, roughly (per thousand): the anchor of a key is
 * its byte of the fewest. */
const std::array<uint8_t, 256> byte_frequency = [] {
    std::array<uint8_t, 256> f{};
    for (int c = 0; c < 256; c++)
        f[c] = c >= '0' && c <= '9' ? 2 : 1;
    const char common[] = " etaoinsrlcdhpumfgybwvkxjqz<>\"=/\n.-,:_#;()'";
    const uint8_t freq[] = {150, 60, 50, 45, 40, 40, 40, 40, 35, 30, 25, 25, 22, 20, 18,
                            18,  12, 12, 10, 10, 9,  6,  5,  3,  1,  1,  1,  30, 30, 30,
                            20,  20, 20, 10, 8,  5,  3,  3,  2,  2,  2,  2,  2};
    for (size_t i = 0; i + 1 < sizeof common; i++)
        f[(unsigned char)common[i]] = freq[i];
    return f;
}();

/* Whether a key stands at the anchor byte q, within [lt, e). */
inline bool key_at_anchor(const h5_tokenizer *t, const char *lt, const char *q, const char *e)
{
    const char c = lower_ascii(*q);
    for (size_t k = 0; k < t->key_count; k++) {
        const h5_tokenizer::key_rec &kr = t->keys[k];
        if (kr.text[kr.at] != c || size_t(q - lt) < kr.at || size_t(e - (q - kr.at)) < kr.len)
            continue;
        const char *start = q - kr.at;
        uint32_t i = 0;
        while (i < kr.len && lower_ascii(start[i]) == kr.text[i])
            i++;
        if (i == kr.len)
            return true;
    }
    return false;
}

/* keyless_end's reading byte by byte, from p: the first '>', or null at a key or '&' before
 * it, or at e. */
inline const char *keyless_tail(const h5_tokenizer *t, const char *lt, const char *p,
                                const char *e)
{
    for (; p < e; p++) {
        if (*p == '>')
            return p;
        if (memchr(t->anchors + 1, *p, size_t(t->anchor_count - 1)) &&
            (*p == '&' || key_at_anchor(t, lt, p, e)))
            return nullptr;
    }
    return nullptr;
}

/* For the start tag at lt: the first '>' after it when no key and no '&' stands before that
 * '>', or null (the tag may hold a key, or no '>' is in this feed). The anchors are looked
 * for W bytes at a time, N of them (all where N is 0). */
#define H5_KEYLESS(P, S, V, W)                                                               \
    V a[N ? N : 1];                                                                          \
    for (int i = 0; i < (N ? N : 1); i++)                                                    \
        a[i] = P##_set1_epi8(t->anchors[i]);                                                 \
    const char *p = lt + 1;                                                                  \
    for (; e - p >= (W); p += (W)) {                                                         \
        const V v = P##_loadu_##S(reinterpret_cast<const V *>(p));                           \
        V hit = P##_cmpeq_epi8(v, a[0]);                                                     \
        if (N)                                                                               \
            for (int i = 1; i < N; i++)                                                      \
                hit = P##_or_##S(hit, P##_cmpeq_epi8(v, a[i]));                              \
        else                                                                                 \
            for (int i = 1; i < t->anchor_count; i++)                                        \
                hit = P##_or_##S(hit, P##_cmpeq_epi8(v, P##_set1_epi8(t->anchors[i])));      \
        for (uint32_t m = uint32_t(P##_movemask_epi8(hit)); m; m &= m - 1) {                 \
            const char *q = p + __builtin_ctz(m);                                            \
            if (*q == '>')                                                                   \
                return q;                                                                    \
            if (*q == '&' || key_at_anchor(t, lt, q, e))                                     \
                return nullptr;                                                              \
        }                                                                                    \
    }                                                                                        \
    return keyless_tail(t, lt, p, e)

#ifdef H5_AVX2
template <int N>
__attribute__((target("avx2"))) const char *keyless_avx2(const h5_tokenizer *t,
                                                          const char *lt, const char *e)
{
    H5_KEYLESS(_mm256, si256, __m256i, 32);
}
#endif

#ifdef __SSE2__
template <int N>
const char *keyless_sse2(const h5_tokenizer *t, const char *lt, const char *e)
{
    H5_KEYLESS(_mm, si128, __m128i, 16);
}
#endif
#undef H5_KEYLESS

inline const char *keyless_end(const h5_tokenizer *t, const char *lt, const char *e)
{
#ifdef H5_AVX2
    if (have_avx2 && t->opt.vector_bytes != 16) {
        switch (t->anchor_count) {
        case 2: return keyless_avx2<2>(t, lt, e);
        case 3: return keyless_avx2<3>(t, lt, e);
        case 4: return keyless_avx2<4>(t, lt, e);
        default: return keyless_avx2<0>(t, lt, e);
        }
    }
#endif
#ifdef __SSE2__
    switch (t->anchor_count) {
    case 2: return keyless_sse2<2>(t, lt, e);
    case 3: return keyless_sse2<3>(t, lt, e);
    case 4: return keyless_sse2<4>(t, lt, e);
    default: return keyless_sse2<0>(t, lt, e);
    }
#else
    return keyless_tail(t, lt, lt + 1, e);
#endif
}

/* link_tag's tag from lt to after, with no attribute the filter wants or none that holds a
 * key: it joins the run, as quiet_tag_end has it join. */
inline const char *join_link(h5_tokenizer *t, const char *lt, const char *after, const char *e)
{
    if (size_t(after - lt) > t->opt.hold_limit || e - (lt + 1) < 16)
        return nullptr;
    to_text(t, H5_TEXT_DATA, t->mark, size_t(after - t->mark));
    t->mark = after;
    return after;
}

/* For a quiet tokenizer where skim reads, at the '<' at lt of a start tag that skim left to
 * the machine: mostly a link, <a class="..." href="...">. The tag is read here and handed
 * on whole when the element changes no state, the tag is whole in this feed and its
 * attributes are written as plain_attributes keeps the wanted ones: the sink is told just
 * what fast_tag and emit_tag would tell it, in the same order. Read so with no attribute
 * the filter wants, the tag joins the text run, as quiet_tag_end would have it join. Returns
 * the byte after the tag, or null with nothing done. */
const char *link_tag(h5_tokenizer *t, const char *lt, const char *e)
{
    if (e - lt < 16 || !is_alpha((unsigned char)lt[1]))
        return nullptr;
    const char *n = lt + 1;
    const char *q = scan_name(n, e, false);
    const size_t name_len = size_t(q - n);
    if (q == e || !is_space((unsigned char)*q) || name_len > 64 || stateful_flags(n, name_len))
        return nullptr;
    /* A tag that holds no key joins the run whatever the filter wants of it. Its end is the
     * first '>' unless a value holds one: then it is read as any other. */
    bool maybe_key = false;
    if (t->keyed && e - lt >= 128) {
        if (const char *end = long_plain_end(t, lt, &maybe_key))
            return join_link(t, lt, end, e);
    }
    const char *gt;
    if (t->keyed && !maybe_key && (gt = keyless_end(t, lt, e))) {
        const char *end = plain_attributes<false, true>(t, q, e, nullptr);
        if (end == gt + 1)
            return join_link(t, lt, end, e);
    }
    wanted_attrs kept;
    kept.count = 0;
    kept.self_closing = 0;
    const char *after = plain_attributes<true>(t, q, e, &kept);
    if (!after)
        return nullptr;
    const size_t count = kept.count;
    const size_t raw_len = size_t(after - lt);
    if (!count)
        return join_link(t, lt, after, e);
    /* well inside the hold limit, where the machine would keep the tag whole too */
    if (raw_len > 4096 ||
        2 * raw_len + 17 * (sizeof(attr_rec) + sizeof(h5_attribute)) > t->opt.hold_limit)
        return nullptr;

    /* the name and the wanted attributes kept as emit_tag hands them on; nothing is told
     * before all of it has found room */
    t->name.len = 0;
    t->store.len = 0;
    if (!buf_put(&t->name, n, name_len) || !buf_putc(&t->name, '\0') ||
        (t->out_cap < count && !grow_out_attrs(t, count)))
        return nullptr;
    t->name.len--;
    size_t offs[16][2];
    for (size_t i = 0; i < count; i++) {
        const auto &a = kept.at[i];
        offs[i][0] = t->store.len;
        if (!buf_put(&t->store, a.name, a.name_len) || !buf_putc(&t->store, '\0'))
            return nullptr;
        offs[i][1] = t->store.len;
        if (!buf_put(&t->store, a.value, a.value_len) || !buf_putc(&t->store, '\0'))
            return nullptr;
    }
    for (size_t i = 0; i < count; i++) {
        const auto &a = kept.at[i];
        h5_attribute *o = &t->out_attrs[i];
        o->name = o->lname = t->store.p + offs[i][0];
        o->name_len = a.name_len;
        o->value = t->store.p + offs[i][1];
        o->value_len = a.value_len;
        o->name_begin = size_t(a.name - lt);
        o->name_end = o->name_begin + a.name_len;
        o->value_begin = size_t(a.value - lt);
        o->value_end = o->value_begin + a.value_len;
        o->quote = a.quote == '"' ? H5_DOUBLE : H5_SINGLE;
        o->duplicate = 0;
        for (size_t j = 0; j < i; j++)
            if (kept.at[j].name_len == a.name_len &&
                memcmp(kept.at[j].name, a.name, a.name_len) == 0)
                o->duplicate = 1;
    }

    if (lt != t->mark)
        to_text(t, H5_TEXT_DATA, t->mark, size_t(lt - t->mark));
    t->mark = after;
    h5_tag tag;
    tag.end_tag = 0;
    tag.raw = lt;
    tag.raw_len = raw_len;
    tag.name = tag.lname = t->name.p;
    tag.name_len = name_len;
    tag.self_closing = kept.self_closing;
    tag.overflowed = 0;
    tag.attributes = t->out_attrs;
    tag.attribute_count = count;
    tag.foreign = 0;
    tag.text_after = H5_STATE_DATA;
    to_tag(t, &tag);
    set_state(t, S_DATA);
    return after;
}

void run(h5_tokenizer *t, const char *p, const char *e)
{
    while (p < e) {
        if (t->ref) {
            if (ref_step(t, (unsigned char)*p)) {
                p++;
                continue;
            }
        }
        unsigned char c = (unsigned char)*p;
        switch (t->state) {
        case S_DATA:
            /* After a tag that fast_tag read whole, the next run of text is read at once. */
            for (;;) {
                const char *q;
                const char *linked = nullptr;  /* the end of a link link_tag handed on */
                if (t->opt.decode_text) {
                    q = text_run(t, p, e, '<', stop_data_dec, 0);
                    if (q != e && *q == '&') {
                        ref_start(t, 0);
                        p = q + 1;
                        break;
                    }
                } else if (!skimming(t)) {
                    q = find_lt(p, e);
                } else if ((q = skim(t, p, e)) != e) {
                    linked = link_tag(t, q, e);
                }
                if (linked) {
                    p = linked;
                } else {
                    if (q == e) {
                        p = e;
                        break;
                    }
                    hold_begin(t, q);
                    if (t->opt.xhtml) {
                        t->state = S_TAG_OPEN;
                        p = q + 1;
                        break;
                    }
                    p = fast_tag(t, q + 1, e);
                }
                if (t->state != S_DATA || p == e || t->ref)
                    break;
            }
            break;
        case S_RCDATA: {
            const char *q = text_run(t, p, e, '<', stop_data_dec, 1);
            if (q == e) {
                p = e;
                break;
            }
            if (*q == '&') {
                ref_start(t, 0);
                p = q + 1;
                break;
            }
            hold_begin(t, q);
            t->state = S_RCDATA_LT;
            p = q + 1;
            break;
        }
        case S_RAWTEXT:
        case S_SCRIPT: {
            const char *q = text_run(t, p, e, '<', stop_raw_dec, 1);
            if (q == e) {
                p = e;
                break;
            }
            hold_begin(t, q);
            t->state = t->state == S_RAWTEXT ? S_RAWTEXT_LT : S_SCRIPT_LT;
            p = q + 1;
            break;
        }
        case S_PLAINTEXT:
            text_run(t, p, e, 0, stop_plain_dec, 1);
            p = e;
            break;
        case S_CDATA: {
            const char *q;
            if (t->opt.decode_text) {
                q = text_run(t, p, e, ']', stop_cdata, 0);
            } else {
                q = static_cast<const char *>(memchr(p, ']', size_t(e - p)));
                if (!q)
                    q = e;
            }
            if (q == e) {
                p = e;
                break;
            }
            hold_begin(t, q);
            t->state = S_CDATA_BRACKET;
            p = q + 1;
            break;
        }
        case S_CDATA_BRACKET:
            if (c == ']') {
                t->state = S_CDATA_END;
                p++;
            } else {
                put_chars(t, "]", 1);
                hold_to_text(t, H5_TEXT_CDATA);
                t->state = S_CDATA;
            }
            break;
        case S_CDATA_END:
            if (c == ']') {
                put_chars(t, "]", 1);
                hold_release_front(t, 1, H5_TEXT_CDATA);
                p++;
            } else if (c == '>') {
                hold_to_markup(t, H5_CDATA_CLOSE);
                markup_finish(t, p + 1, 0);
                p++;
            } else {
                put_chars(t, "]]", 2);
                hold_to_text(t, H5_TEXT_CDATA);
                t->state = S_CDATA;
            }
            break;

        case S_TAG_OPEN:
            if (c == '!') {
                t->state = S_MD_OPEN;
                p++;
            } else if (c == '/') {
                t->state = S_END_TAG_OPEN;
                p++;
            } else if (is_alpha(c)) {
                tag_begin(t, 0);
                t->state = S_TAG_NAME;
            } else if (c == '?') {
                if (t->opt.xhtml) {
                    hold_to_markup(t, H5_PI);
                    t->state = S_PI;
                    p++;
                } else {
                    begin_bogus(t, "", 0);
                }
            } else {
                put_chars(t, "<", 1);
                hold_to_text(t, H5_TEXT_DATA);
                t->state = S_DATA;
            }
            break;
        case S_END_TAG_OPEN:
            if (is_alpha(c)) {
                tag_begin(t, 1);
                t->state = S_TAG_NAME;
            } else if (c == '>') {
                /* "</>" is dropped by a browser */
                hold_to_text(t, H5_TEXT_DROPPED);
                text_mode(t, p + 1, H5_TEXT_DATA);
                t->state = S_DATA;
                p++;
            } else {
                begin_bogus(t, "", 0);
            }
            break;
        case S_TAG_NAME: {
            const char *q = scan(p, e, stop_tag_name.b);
            if (q > p)
                name_put(t, p, p, size_t(q - p));
            p = q;
            if (p == e)
                break;
            c = (unsigned char)*p;
            if (is_space(c)) {
                t->state = S_BEFORE_ATTR_NAME;
            } else if (c == '/') {
                t->state = S_SELF_CLOSING;
            } else if (c == '>') {
                emit_tag(t, p);
            } else if (c == '\0') {
                name_put(t, replacement, replacement, 3);
            } else {
                char l = lower(c);
                name_put(t, &l, p, 1);
            }
            p++;
            break;
        }

        case S_RCDATA_LT:
        case S_RAWTEXT_LT:
            if (c == '/') {
                t->state = t->state == S_RCDATA_LT ? S_RCDATA_END_OPEN : S_RAWTEXT_END_OPEN;
                p++;
            } else {
                raw_less_than_text(t, "<", t->state == S_RCDATA_LT ? S_RCDATA : S_RAWTEXT);
            }
            break;
        case S_RCDATA_END_OPEN:
        case S_RAWTEXT_END_OPEN:
        case S_SCRIPT_END_OPEN:
        case S_SCRIPT_ESC_END_OPEN: {
            int back = t->state == S_RCDATA_END_OPEN    ? S_RCDATA
                       : t->state == S_RAWTEXT_END_OPEN ? S_RAWTEXT
                       : t->state == S_SCRIPT_END_OPEN  ? S_SCRIPT
                                                        : S_SCRIPT_ESC;
            if (is_alpha(c)) {
                tag_begin(t, 1);
                t->holding_tag = 0;
                t->raw_return = back;
                t->state = S_RAW_END_NAME;
            } else {
                raw_less_than_text(t, "</", back);
            }
            break;
        }
        case S_RAW_END_NAME:
            if (is_alpha(c)) {
                char lc = lower(c);
                if (t->name.len < t->last_start.len && t->last_start.p[t->name.len] == lc) {
                    buf_putc(&t->name, lc);
                    buf_putc(&t->xname, char(c));
                    p++;
                } else {
                    raw_end_release(t);
                }
            } else if ((is_space(c) || c == '/' || c == '>') && t->last_start.len &&
                       t->name.len == t->last_start.len) {
                t->holding_tag = 1;
                t->from_raw = 1;
                if (!t->opt.xhtml)
                    t->xname.len = 0;
                if (c == '>')
                    emit_tag(t, p);
                else
                    t->state = c == '/' ? S_SELF_CLOSING : S_BEFORE_ATTR_NAME;
                p++;
            } else {
                raw_end_release(t);
            }
            break;

        case S_SCRIPT_LT:
            if (c == '/') {
                t->state = S_SCRIPT_END_OPEN;
                p++;
            } else if (c == '!') {
                put_chars(t, "<!", 2);
                p++;
                hold_to_text(t, H5_TEXT_SCRIPT);
                t->state = S_SCRIPT_ESC_START;
            } else {
                raw_less_than_text(t, "<", S_SCRIPT);
            }
            break;
        case S_SCRIPT_ESC_START:
        case S_SCRIPT_ESC_START_DASH:
            if (c == '-') {
                put_chars(t, "-", 1);
                t->state = t->state == S_SCRIPT_ESC_START ? S_SCRIPT_ESC_START_DASH
                                                          : S_SCRIPT_ESC_DASH_DASH;
                p++;
            } else {
                t->state = S_SCRIPT;
            }
            break;
        case S_SCRIPT_ESC:
        case S_SCRIPT_DESC: {
            const char *q = p;
            if (t->opt.decode_text) {
                q = text_run(t, p, e, 0, stop_script_esc, 1);
            } else {
                while (q < e && *q != '-' && *q != '<')
                    q++;
            }
            p = q;
            if (p == e)
                break;
            c = (unsigned char)*p;
            int esc = t->state == S_SCRIPT_ESC;
            if (c == '-') {
                put_chars(t, "-", 1);
                t->state = esc ? S_SCRIPT_ESC_DASH : S_SCRIPT_DESC_DASH;
                p++;
            } else if (esc) {
                hold_begin(t, p);
                t->state = S_SCRIPT_ESC_LT;
                p++;
            } else {
                put_chars(t, "<", 1);
                t->state = S_SCRIPT_DESC_LT;
                p++;
            }
            break;
        }
        case S_SCRIPT_ESC_DASH:
        case S_SCRIPT_ESC_DASH_DASH:
        case S_SCRIPT_DESC_DASH:
        case S_SCRIPT_DESC_DASH_DASH: {
            int esc = t->state == S_SCRIPT_ESC_DASH || t->state == S_SCRIPT_ESC_DASH_DASH;
            int dash_dash = t->state == S_SCRIPT_ESC_DASH_DASH || t->state == S_SCRIPT_DESC_DASH_DASH;
            if (c == '-') {
                put_chars(t, "-", 1);
                t->state = esc ? S_SCRIPT_ESC_DASH_DASH : S_SCRIPT_DESC_DASH_DASH;
                p++;
            } else if (c == '<') {
                if (esc) {
                    hold_begin(t, p);
                    t->state = S_SCRIPT_ESC_LT;
                } else {
                    put_chars(t, "<", 1);
                    t->state = S_SCRIPT_DESC_LT;
                }
                p++;
            } else if (c == '>' && dash_dash) {
                put_chars(t, ">", 1);
                t->state = S_SCRIPT;
                p++;
            } else {
                if (t->opt.decode_text)
                    put_text_run(t, p, 1, 1);
                t->state = esc ? S_SCRIPT_ESC : S_SCRIPT_DESC;
                p++;
            }
            break;
        }
        case S_SCRIPT_ESC_LT:
            if (c == '/') {
                t->state = S_SCRIPT_ESC_END_OPEN;
                p++;
            } else if (is_alpha(c)) {
                t->tmp_len = 0;
                put_chars(t, "<", 1);
                hold_to_text(t, H5_TEXT_SCRIPT);
                t->state = S_SCRIPT_DESC_START;
            } else {
                raw_less_than_text(t, "<", S_SCRIPT_ESC);
            }
            break;
        case S_SCRIPT_DESC_START:
        case S_SCRIPT_DESC_END: {
            int start = t->state == S_SCRIPT_DESC_START;
            if (is_space(c) || c == '/' || c == '>') {
                if (t->opt.decode_text)
                    put_text_run(t, p, 1, 1);
                if (start)
                    t->state = tmp_is_script(t) ? S_SCRIPT_DESC : S_SCRIPT_ESC;
                else
                    t->state = tmp_is_script(t) ? S_SCRIPT_ESC : S_SCRIPT_DESC;
                p++;
            } else if (is_alpha(c)) {
                script_double_escape_letter(t, c);
                put_chars(t, p, 1);
                p++;
            } else {
                t->state = start ? S_SCRIPT_ESC : S_SCRIPT_DESC;
            }
            break;
        }
        case S_SCRIPT_DESC_LT:
            if (c == '/') {
                t->tmp_len = 0;
                put_chars(t, "/", 1);
                t->state = S_SCRIPT_DESC_END;
                p++;
            } else {
                t->state = S_SCRIPT_DESC;
            }
            break;

        case S_BEFORE_ATTR_NAME:
            if (is_space(c)) {
                p++;
            } else if (c == '/' || c == '>') {
                t->state = S_AFTER_ATTR_NAME;
            } else {
                attr_start(t, p);
                if (c == '=') {
                    store_put(t, "=", 1);
                    p++;
                }
                t->state = S_ATTR_NAME;
            }
            break;
        case S_ATTR_NAME: {
            const char *q = scan(p, e, stop_attr_name.b);
            if (q > p)
                store_put(t, p, size_t(q - p));
            p = q;
            if (p == e)
                break;
            c = (unsigned char)*p;
            if (is_space(c) || c == '/' || c == '>') {
                attr_name_done(t, p);
                t->state = S_AFTER_ATTR_NAME;
            } else if (c == '=') {
                attr_name_done(t, p);
                t->state = S_BEFORE_ATTR_VALUE;
                p++;
            } else if (c == '\0') {
                store_put(t, replacement, 3);
                p++;
            } else {
                char l = t->opt.xhtml ? char(c) : lower(c);
                store_put(t, &l, 1);
                p++;
            }
            break;
        }
        case S_AFTER_ATTR_NAME:
            if (is_space(c)) {
                p++;
            } else if (c == '/') {
                attr_finish(t);
                t->state = S_SELF_CLOSING;
                p++;
            } else if (c == '=') {
                t->state = S_BEFORE_ATTR_VALUE;
                p++;
            } else if (c == '>') {
                attr_finish(t);
                emit_tag(t, p);
                p++;
            } else {
                attr_finish(t);
                attr_start(t, p);
                t->state = S_ATTR_NAME;
            }
            break;
        case S_BEFORE_ATTR_VALUE:
            if (is_space(c)) {
                p++;
            } else if (c == '"') {
                attr_value_begin(t, p + 1, H5_DOUBLE);
                t->state = S_ATTR_VALUE_DQ;
                p++;
            } else if (c == '\'') {
                attr_value_begin(t, p + 1, H5_SINGLE);
                t->state = S_ATTR_VALUE_SQ;
                p++;
            } else if (c == '>') {
                attr_value_begin(t, p, H5_UNQUOTED);
                attr_value_end(t, p);
                emit_tag(t, p);
                p++;
            } else {
                attr_value_begin(t, p, H5_UNQUOTED);
                t->state = S_ATTR_VALUE_UQ;
            }
            break;
        case S_ATTR_VALUE_DQ:
        case S_ATTR_VALUE_SQ: {
            int dq = t->state == S_ATTR_VALUE_DQ;
            const char *q = value_run(t, p, e,
                                      t->opt.xhtml ? (dq ? stop_value_dq_xml : stop_value_sq_xml)
                                                   : (dq ? stop_value_dq : stop_value_sq),
                                      1);
            p = q;
            if (p == e)
                break;
            if (*p == '&') {
                ref_start(t, 1);
            } else {
                attr_value_end(t, p);
                t->state = S_AFTER_ATTR_VALUE_Q;
            }
            p++;
            break;
        }
        case S_ATTR_VALUE_UQ: {
            const char *q = value_run(t, p, e, stop_value_uq, 0);
            p = q;
            if (p == e)
                break;
            c = (unsigned char)*p;
            if (c == '&') {
                ref_start(t, 1);
            } else if (c == '>') {
                attr_value_end(t, p);
                emit_tag(t, p);
            } else {
                attr_value_end(t, p);
                t->state = S_BEFORE_ATTR_NAME;
            }
            p++;
            break;
        }
        case S_AFTER_ATTR_VALUE_Q:
            if (is_space(c)) {
                t->state = S_BEFORE_ATTR_NAME;
                p++;
            } else if (c == '/') {
                t->state = S_SELF_CLOSING;
                p++;
            } else if (c == '>') {
                emit_tag(t, p);
                p++;
            } else {
                t->state = S_BEFORE_ATTR_NAME;
            }
            break;
        case S_SELF_CLOSING:
            if (c == '>') {
                t->self_closing = 1;
                emit_tag(t, p);
                p++;
            } else {
                t->state = S_BEFORE_ATTR_NAME;
            }
            break;

        case S_MD_OPEN:
            if (c == '-') {
                t->state = S_MD_DASH;
                p++;
            } else if (c == 'd' || c == 'D' || c == '[') {
                t->md[0] = char(c);
                t->md_len = 1;
                t->state = c == '[' ? S_MD_CDATA : S_MD_DOCTYPE;
                p++;
            } else {
                begin_bogus(t, "", 0);
            }
            break;
        case S_MD_DASH:
            if (c == '-') {
                hold_to_markup(t, H5_COMMENT);
                t->state = t->opt.xhtml ? S_XCOMMENT : S_COMMENT_START;
                p++;
            } else {
                begin_bogus(t, "-", 1);
            }
            break;
        case S_MD_DOCTYPE:
            if (lower(c) == "doctype"[t->md_len]) {
                t->md[t->md_len++] = char(c);
                p++;
                if (t->md_len == 7) {
                    hold_to_markup(t, H5_DOCTYPE);
                    markup_reset_doctype(t);
                    t->state = S_DOCTYPE;
                }
            } else {
                begin_bogus(t, t->md, size_t(t->md_len));
            }
            break;
        case S_MD_CDATA:
            if (c == "[CDATA["[t->md_len]) {
                t->md[t->md_len++] = char(c);
                p++;
                if (t->md_len == 7) {
                    if (cdata_allowed(t)) {
                        hold_to_markup(t, H5_CDATA_OPEN);
                        markup_finish(t, p, 0);
                        set_state(t, S_CDATA);
                        t->text_kind = H5_TEXT_CDATA;
                    } else {
                        begin_bogus(t, "[CDATA[", 7);
                    }
                }
            } else {
                begin_bogus(t, t->md, size_t(t->md_len));
            }
            break;

        case S_BOGUS_COMMENT: {
            const char *q = scan(p, e, stop_bogus.b);
            data_run(t, &t->data, p, q);
            p = q;
            if (p < e) {
                p++;
                markup_finish(t, p, 0);
            }
            break;
        }
        case S_COMMENT_START:
            if (c == '-') {
                t->state = S_COMMENT_START_DASH;
                p++;
            } else if (c == '>') {
                p++;
                markup_finish(t, p, 0);
            } else {
                t->state = S_COMMENT;
            }
            break;
        case S_COMMENT_START_DASH:
            if (c == '-') {
                t->state = S_COMMENT_END;
                p++;
            } else if (c == '>') {
                p++;
                markup_finish(t, p, 0);
            } else {
                data_put(t, &t->data, "-", 1);
                t->state = S_COMMENT;
            }
            break;
        case S_COMMENT: {
            const char *q = scan(p, e, stop_comment.b);
            data_run(t, &t->data, p, q);
            p = q;
            if (p == e)
                break;
            if (*p == '<') {
                data_put(t, &t->data, "<", 1);
                t->state = S_COMMENT_LT;
            } else {
                t->state = S_COMMENT_END_DASH;
            }
            p++;
            break;
        }
        case S_COMMENT_LT:
            if (c == '!') {
                data_put(t, &t->data, "!", 1);
                t->state = S_COMMENT_LT_BANG;
                p++;
            } else if (c == '<') {
                data_put(t, &t->data, "<", 1);
                p++;
            } else {
                t->state = S_COMMENT;
            }
            break;
        case S_COMMENT_LT_BANG:
            if (c == '-') {
                t->state = S_COMMENT_LT_BANG_DASH;
                p++;
            } else {
                t->state = S_COMMENT;
            }
            break;
        case S_COMMENT_LT_BANG_DASH:
            if (c == '-') {
                t->state = S_COMMENT_LT_BANG_DASH_DASH;
                p++;
            } else {
                t->state = S_COMMENT_END_DASH;
            }
            break;
        case S_COMMENT_LT_BANG_DASH_DASH:
            t->state = S_COMMENT_END;
            break;
        case S_COMMENT_END_DASH:
            if (c == '-') {
                t->state = S_COMMENT_END;
                p++;
            } else {
                data_put(t, &t->data, "-", 1);
                t->state = S_COMMENT;
            }
            break;
        case S_COMMENT_END:
            if (c == '>') {
                p++;
                markup_finish(t, p, 0);
            } else if (c == '!') {
                t->state = S_COMMENT_END_BANG;
                p++;
            } else if (c == '-') {
                data_put(t, &t->data, "-", 1);
                p++;
            } else {
                data_put(t, &t->data, "--", 2);
                t->state = S_COMMENT;
            }
            break;
        case S_COMMENT_END_BANG:
            if (c == '-') {
                data_put(t, &t->data, "--!", 3);
                t->state = S_COMMENT_END_DASH;
                p++;
            } else if (c == '>') {
                p++;
                markup_finish(t, p, 0);
            } else {
                data_put(t, &t->data, "--!", 3);
                t->state = S_COMMENT;
            }
            break;

        case S_XCOMMENT: {
            const char *q = scan(p, e, stop_xcomment.b);
            data_run(t, &t->data, p, q);
            p = q;
            if (p < e) {
                t->state = S_XCOMMENT_DASH;
                p++;
            }
            break;
        }
        case S_XCOMMENT_DASH:
            if (c == '-') {
                t->state = S_XCOMMENT_DASH_DASH;
                p++;
            } else {
                data_put(t, &t->data, "-", 1);
                t->state = S_XCOMMENT;
            }
            break;
        case S_XCOMMENT_DASH_DASH:
            if (c == '>') {
                p++;
                markup_finish(t, p, 0);
            } else if (c == '-') {
                data_put(t, &t->data, "-", 1);
                p++;
            } else {
                data_put(t, &t->data, "--", 2);
                t->state = S_XCOMMENT;
            }
            break;
        case S_PI: {
            const char *q = scan(p, e, stop_pi.b);
            data_run(t, &t->data, p, q);
            p = q;
            if (p < e) {
                t->state = S_PI_QUESTION;
                p++;
            }
            break;
        }
        case S_PI_QUESTION:
            if (c == '>') {
                p++;
                markup_finish(t, p, 0);
            } else {
                data_put(t, &t->data, "?", 1);
                if (c == '?')
                    p++;
                else
                    t->state = S_PI;
            }
            break;

        case S_DOCTYPE:
            if (is_space(c))
                p++;
            t->state = S_BEFORE_DOCTYPE_NAME;
            break;
        case S_BEFORE_DOCTYPE_NAME:
            if (is_space(c)) {
                p++;
            } else if (c == '>') {
                p++;
                doctype_emit(t, p, 1);
            } else {
                t->has_name = 1;
                if (c == '\0')
                    data_put(t, &t->dname, replacement, 3);
                else {
                    char l = lower(c);
                    data_put(t, &t->dname, &l, 1);
                }
                t->state = S_DOCTYPE_NAME;
                p++;
            }
            break;
        case S_DOCTYPE_NAME:
            if (is_space(c)) {
                t->state = S_AFTER_DOCTYPE_NAME;
                p++;
            } else if (c == '>') {
                p++;
                doctype_emit(t, p, 0);
            } else if (doctype_subset(t, c, S_AFTER_DOCTYPE_NAME)) {
                p++;
            } else {
                if (c == '\0')
                    data_put(t, &t->dname, replacement, 3);
                else {
                    char l = lower(c);
                    data_put(t, &t->dname, &l, 1);
                }
                p++;
            }
            break;
        case S_AFTER_DOCTYPE_NAME:
            if (is_space(c)) {
                p++;
            } else if (c == '>') {
                p++;
                doctype_emit(t, p, 0);
            } else if (doctype_subset(t, c, S_AFTER_DOCTYPE_NAME)) {
                p++;
            } else if (lower(c) == 'p' || lower(c) == 's') {
                t->kw_which = lower(c) == 's';
                t->kw_pos = 1;
                t->state = S_DOCTYPE_KEYWORD;
                p++;
            } else {
                t->force_quirks = 1;
                t->state = S_BOGUS_DOCTYPE;
            }
            break;
        case S_DOCTYPE_KEYWORD: {
            const char *kw = t->kw_which ? "system" : "public";
            if (lower(c) == kw[t->kw_pos]) {
                p++;
                if (++t->kw_pos == 6)
                    t->state = t->kw_which ? S_AFTER_DOCTYPE_SYSTEM_KW : S_AFTER_DOCTYPE_PUBLIC_KW;
            } else {
                t->force_quirks = 1;
                t->state = S_BOGUS_DOCTYPE;
            }
            break;
        }
        case S_AFTER_DOCTYPE_PUBLIC_KW:
        case S_BEFORE_DOCTYPE_PUBLIC_ID:
        case S_AFTER_DOCTYPE_SYSTEM_KW:
        case S_BEFORE_DOCTYPE_SYSTEM_ID: {
            int sys = t->state == S_AFTER_DOCTYPE_SYSTEM_KW || t->state == S_BEFORE_DOCTYPE_SYSTEM_ID;
            int after_kw = t->state == S_AFTER_DOCTYPE_PUBLIC_KW || t->state == S_AFTER_DOCTYPE_SYSTEM_KW;
            if (is_space(c)) {
                if (after_kw)
                    t->state = sys ? S_BEFORE_DOCTYPE_SYSTEM_ID : S_BEFORE_DOCTYPE_PUBLIC_ID;
                p++;
            } else if (c == '"' || c == '\'') {
                if (sys) {
                    t->has_sys = 1;
                    t->sys.len = 0;
                    t->state = c == '"' ? S_DOCTYPE_SYSTEM_ID_DQ : S_DOCTYPE_SYSTEM_ID_SQ;
                } else {
                    t->has_pub = 1;
                    t->pub.len = 0;
                    t->state = c == '"' ? S_DOCTYPE_PUBLIC_ID_DQ : S_DOCTYPE_PUBLIC_ID_SQ;
                }
                p++;
            } else if (c == '>') {
                p++;
                doctype_emit(t, p, 1);
            } else {
                t->force_quirks = 1;
                t->state = S_BOGUS_DOCTYPE;
            }
            break;
        }
        case S_DOCTYPE_PUBLIC_ID_DQ:
        case S_DOCTYPE_PUBLIC_ID_SQ:
        case S_DOCTYPE_SYSTEM_ID_DQ:
        case S_DOCTYPE_SYSTEM_ID_SQ: {
            int sys = t->state == S_DOCTYPE_SYSTEM_ID_DQ || t->state == S_DOCTYPE_SYSTEM_ID_SQ;
            char quote = (t->state == S_DOCTYPE_PUBLIC_ID_DQ || t->state == S_DOCTYPE_SYSTEM_ID_DQ)
                             ? '"' : '\'';
            if (c == (unsigned char)quote) {
                t->state = sys ? S_AFTER_DOCTYPE_SYSTEM_ID : S_AFTER_DOCTYPE_PUBLIC_ID;
                p++;
            } else if (c == '>') {
                p++;
                doctype_emit(t, p, 1);
            } else {
                data_byte(t, sys ? &t->sys : &t->pub, p);
                p++;
            }
            break;
        }
        case S_AFTER_DOCTYPE_PUBLIC_ID:
        case S_BETWEEN_DOCTYPE_IDS:
            if (is_space(c)) {
                t->state = S_BETWEEN_DOCTYPE_IDS;
                p++;
            } else if (c == '>') {
                p++;
                doctype_emit(t, p, 0);
            } else if (c == '"' || c == '\'') {
                t->has_sys = 1;
                t->sys.len = 0;
                t->state = c == '"' ? S_DOCTYPE_SYSTEM_ID_DQ : S_DOCTYPE_SYSTEM_ID_SQ;
                p++;
            } else if (doctype_subset(t, c, S_AFTER_DOCTYPE_SYSTEM_ID)) {
                p++;
            } else {
                t->force_quirks = 1;
                t->state = S_BOGUS_DOCTYPE;
            }
            break;
        case S_AFTER_DOCTYPE_SYSTEM_ID:
            if (is_space(c)) {
                p++;
            } else if (c == '>') {
                p++;
                doctype_emit(t, p, 0);
            } else if (doctype_subset(t, c, S_AFTER_DOCTYPE_SYSTEM_ID)) {
                p++;
            } else {
                t->state = S_BOGUS_DOCTYPE;
            }
            break;
        case S_BOGUS_DOCTYPE: {
            const char *q = static_cast<const char *>(memchr(p, '>', size_t(e - p)));
            if (!q) {
                p = e;
                break;
            }
            p = q + 1;
            doctype_emit(t, p, 0);
            break;
        }
        case S_DOCTYPE_SUBSET:
            if (c == ']')
                t->state = t->subset_return;
            else if (c == '"' || c == '\'') {
                t->subset_quote = char(c);
                t->state = S_DOCTYPE_SUBSET_QUOTED;
            }
            p++;
            break;
        case S_DOCTYPE_SUBSET_QUOTED:
            if (c == (unsigned char)t->subset_quote)
                t->state = S_DOCTYPE_SUBSET;
            p++;
            break;
        }
    }
}

/* End of input in whatever state the tokenizer is in. */
void run_eof(h5_tokenizer *t, const char *end)
{
    ref_eof(t);
    switch (t->state) {
    case S_TAG_OPEN:
        raw_less_than_text(t, "<", S_DATA);
        break;
    case S_END_TAG_OPEN:
        raw_less_than_text(t, "</", S_DATA);
        break;
    case S_RCDATA_LT:
        raw_less_than_text(t, "<", S_RCDATA);
        break;
    case S_RAWTEXT_LT:
        raw_less_than_text(t, "<", S_RAWTEXT);
        break;
    case S_SCRIPT_LT:
        raw_less_than_text(t, "<", S_SCRIPT);
        break;
    case S_SCRIPT_ESC_LT:
        raw_less_than_text(t, "<", S_SCRIPT_ESC);
        break;
    case S_RCDATA_END_OPEN:
        raw_less_than_text(t, "</", S_RCDATA);
        break;
    case S_RAWTEXT_END_OPEN:
        raw_less_than_text(t, "</", S_RAWTEXT);
        break;
    case S_SCRIPT_END_OPEN:
        raw_less_than_text(t, "</", S_SCRIPT);
        break;
    case S_SCRIPT_ESC_END_OPEN:
        raw_less_than_text(t, "</", S_SCRIPT_ESC);
        break;
    case S_RAW_END_NAME:
        raw_end_release(t);
        break;
    case S_TAG_NAME: case S_BEFORE_ATTR_NAME: case S_ATTR_NAME: case S_AFTER_ATTR_NAME:
    case S_BEFORE_ATTR_VALUE: case S_ATTR_VALUE_DQ: case S_ATTR_VALUE_SQ:
    case S_ATTR_VALUE_UQ: case S_AFTER_ATTR_VALUE_Q: case S_SELF_CLOSING:
        if (t->raw_mode == RAW_HOLD) {
            hold_to_text(t, H5_TEXT_DROPPED);
        } else {
            deliver(t, end);  /* overflowed: its bytes went on as they came */
            t->raw_mode = RAW_TEXT;
            t->text_kind = H5_TEXT_DATA;
        }
        break;
    case S_MD_OPEN:
        begin_bogus(t, "", 0);
        markup_finish(t, end, 1);
        break;
    case S_MD_DASH:
        begin_bogus(t, "-", 1);
        markup_finish(t, end, 1);
        break;
    case S_MD_DOCTYPE:
    case S_MD_CDATA:
        begin_bogus(t, t->md, size_t(t->md_len));
        markup_finish(t, end, 1);
        break;
    case S_CDATA_BRACKET:
        put_chars(t, "]", 1);
        hold_to_text(t, H5_TEXT_CDATA);
        /* fall through */
    case S_CDATA:
        deliver(t, end);
        flush_chars(t, 0);
        if (t->sink.markup_begin)
            to_markup_begin(t, H5_CDATA_CLOSE);
        t->raw_mode = RAW_MARKUP;
        t->markup_kind = H5_CDATA_CLOSE;
        t->data.len = 0;
        t->truncated = 0;
        markup_finish(t, end, 1);
        break;
    case S_CDATA_END:
        put_chars(t, "]]", 2);
        hold_to_text(t, H5_TEXT_CDATA);
        deliver(t, end);
        flush_chars(t, 0);
        if (t->sink.markup_begin)
            to_markup_begin(t, H5_CDATA_CLOSE);
        t->raw_mode = RAW_MARKUP;
        t->markup_kind = H5_CDATA_CLOSE;
        t->data.len = 0;
        t->truncated = 0;
        markup_finish(t, end, 1);
        break;
    case S_BOGUS_COMMENT: case S_COMMENT_START: case S_COMMENT_START_DASH: case S_COMMENT:
    case S_COMMENT_LT: case S_COMMENT_LT_BANG: case S_COMMENT_LT_BANG_DASH:
    case S_COMMENT_LT_BANG_DASH_DASH: case S_COMMENT_END_DASH: case S_COMMENT_END:
    case S_COMMENT_END_BANG: case S_XCOMMENT: case S_PI:
        markup_finish(t, end, 1);
        break;
    case S_XCOMMENT_DASH:
        data_put(t, &t->data, "-", 1);
        markup_finish(t, end, 1);
        break;
    case S_XCOMMENT_DASH_DASH:
        data_put(t, &t->data, "--", 2);
        markup_finish(t, end, 1);
        break;
    case S_PI_QUESTION:
        data_put(t, &t->data, "?", 1);
        markup_finish(t, end, 1);
        break;
    case S_BOGUS_DOCTYPE:
        markup_finish(t, end, 1);
        break;
    case S_DOCTYPE: case S_BEFORE_DOCTYPE_NAME: case S_DOCTYPE_NAME: case S_AFTER_DOCTYPE_NAME:
    case S_DOCTYPE_KEYWORD: case S_AFTER_DOCTYPE_PUBLIC_KW: case S_BEFORE_DOCTYPE_PUBLIC_ID:
    case S_DOCTYPE_PUBLIC_ID_DQ: case S_DOCTYPE_PUBLIC_ID_SQ: case S_AFTER_DOCTYPE_PUBLIC_ID:
    case S_BETWEEN_DOCTYPE_IDS: case S_AFTER_DOCTYPE_SYSTEM_KW: case S_BEFORE_DOCTYPE_SYSTEM_ID:
    case S_DOCTYPE_SYSTEM_ID_DQ: case S_DOCTYPE_SYSTEM_ID_SQ: case S_AFTER_DOCTYPE_SYSTEM_ID:
    case S_DOCTYPE_SUBSET: case S_DOCTYPE_SUBSET_QUOTED:
        t->force_quirks = 1;
        markup_finish(t, end, 1);
        break;
    default:
        break;
    }
    deliver(t, end);
    flush_chars(t, 0);
}

}  // namespace

/* ---- the calls --------------------------------------------------------------------- */

void h5_default_options(h5_options *opt)
{
    memset(opt, 0, sizeof *opt);
    opt->tree_rules = 1;
    opt->hold_limit = 16u * 1024u * 1024u;
}

h5_tokenizer *h5_create(const h5_options *opt, const h5_sink *sink, void *user)
{
    h5_tokenizer *t = static_cast<h5_tokenizer *>(calloc(1, sizeof(h5_tokenizer)));
    if (!t)
        return nullptr;
    if (opt)
        t->opt = *opt;
    else
        h5_default_options(&t->opt);
    if (!t->opt.hold_limit)
        t->opt.hold_limit = 16u * 1024u * 1024u;
    if (sink)
        t->sink = *sink;
    t->user = user;
    memset(t->want_lengths, 0xff, sizeof t->want_lengths);
    set_state(t, S_DATA);
    t->raw_mode = RAW_TEXT;
    /* Room for a tag's first attributes from the start: fast_attribute records only into
     * what is there, and growing is left to the machine's own steps. */
    buf_grow(&t->store, 256);
    /* element_flags reads 16 bytes of the name: the buffer never has fewer */
    buf_grow(&t->name, 64);
    t->attrs = static_cast<attr_rec *>(malloc(16 * sizeof(attr_rec)));
    if (t->attrs)
        t->attr_cap = 16;
    return t;
}

void h5_destroy(h5_tokenizer *t)
{
    if (!t)
        return;
    h5_buf *bufs[] = {&t->held, &t->name, &t->xname, &t->store, &t->last_start, &t->data,
                      &t->dname, &t->pub, &t->sys, &t->chars, &t->stack_names};
    for (h5_buf *b : bufs)
        free(b->p);
    free(t->attrs);
    free(t->out_attrs);
    free(t->hash);
    free(t->stack);
    free(t);
}

void h5_feed(h5_tokenizer *t, const char *bytes, size_t n)
{
    if (!n || t->finished)
        return;
    t->buf_begin = bytes;
    t->buf_end = bytes + n;
    t->mark = bytes;
    t->skim_refused = nullptr;
    run(t, bytes, bytes + n);
    deliver(t, bytes + n);
    flush_chars(t, 1);
    quiet_flush(t);
    t->base += n;
    t->last_byte = (unsigned char)bytes[n - 1];
    t->buf_begin = t->buf_end = t->mark = nullptr;
}

void h5_finish(h5_tokenizer *t)
{
    if (t->finished)
        return;
    static const char none[1] = {0};
    t->buf_begin = t->buf_end = t->mark = none;
    t->skim_refused = nullptr;
    run_eof(t, none);
    quiet_flush(t);
    t->finished = 1;
}

void h5_set_attribute_filter(h5_tokenizer *t,
                             int (*wanted)(void *user, const char *name, size_t len))
{
    t->wanted = wanted;
    memset(t->wanted_seen, 0, sizeof t->wanted_seen);
    memset(t->want_lengths, 0xff, sizeof t->want_lengths);
    memset(t->skim_tags, 0, sizeof t->skim_tags);
    t->skim_refused = nullptr;
}

void h5_set_attribute_lengths(h5_tokenizer *t, const uint32_t lengths[256])
{
    memcpy(t->want_lengths, lengths, sizeof t->want_lengths);
    memset(t->skim_tags, 0, sizeof t->skim_tags);
    t->skim_refused = nullptr;
}

int h5_set_keys(h5_tokenizer *t, const char *const *keys, const size_t *lens, size_t count)
{
    t->keyed = 0;
    t->key_count = 0;
    t->anchors[0] = '>';
    t->anchors[1] = '&';
    t->anchor_count = 2;
    if (!keys)
        return 1;
    if (count > H5_MAX_KEYS)
        return 0;
    for (size_t k = 0; k < count; k++) {
        if (!lens[k])
            return 0;
        for (size_t i = 0; i < lens[k] && i < H5_KEY_BYTES; i++)
            if (keys[k][i] < '!' || keys[k][i] > '~')
                return 0;
    }
    for (size_t k = 0; k < count; k++) {
        h5_tokenizer::key_rec &kr = t->keys[k];
        kr.len = uint32_t(lens[k] < H5_KEY_BYTES ? lens[k] : H5_KEY_BYTES);
        for (uint32_t i = 0; i < kr.len; i++)
            kr.text[i] = lower_ascii(keys[k][i]);
    }
    /* Each key's anchor: its byte of the fewest, a letter's counted twice (it is looked for
     * in both cases), and of those the one most keys hold, so that keys share anchors. */
    uint64_t holds[H5_MAX_KEYS][2];   /* bit c - 64 * half: the key holds byte c (< 128) */
    for (size_t k = 0; k < count; k++) {
        holds[k][0] = holds[k][1] = 0;
        for (uint32_t i = 0; i < t->keys[k].len; i++) {
            const unsigned char c = (unsigned char)t->keys[k].text[i];
            holds[k][c >> 6] |= uint64_t(1) << (c & 63);
        }
    }
    for (size_t k = 0; k < count; k++) {
        h5_tokenizer::key_rec &kr = t->keys[k];
        unsigned best_cost = ~0u;
        size_t best_shared = 0;
        kr.at = 0;
        for (uint32_t i = 0; i < kr.len; i++) {
            const char c = kr.text[i];
            const unsigned cost =
                byte_frequency[(unsigned char)c] * (c >= 'a' && c <= 'z' ? 2u : 1u);
            size_t shared = 0;
            for (size_t j = 0; j < count; j++)
                shared += (holds[j][(unsigned char)c >> 6] >> (c & 63)) & 1;
            if (cost < best_cost || (cost == best_cost && shared > best_shared) ||
                (cost == best_cost && shared == best_shared && c < kr.text[kr.at])) {
                best_cost = cost;
                best_shared = shared;
                kr.at = i;
            }
        }
        const char c = kr.text[kr.at];
        const char cases[2] = {c, char(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c)};
        for (char b : cases)
            if (!memchr(t->anchors, b, size_t(t->anchor_count)))
                t->anchors[t->anchor_count++] = b;
    }
    t->key_count = count;
    t->keyed = 1;
    return 1;
}

void h5_set_quiet(h5_tokenizer *t, int on)
{
    if (!on)
        quiet_flush(t);
    t->quiet = on;
    t->skim_refused = nullptr;
}

void h5_set_state(h5_tokenizer *t, int state, const char *last_start_tag)
{
    static const int map[] = {S_DATA, S_RCDATA, S_RAWTEXT, S_SCRIPT, S_PLAINTEXT, S_CDATA};
    if (state >= 0 && state < int(sizeof map / sizeof map[0]))
        set_state(t, map[state]);
    t->last_start.len = 0;
    if (last_start_tag)
        buf_put(&t->last_start, last_start_tag, strlen(last_start_tag));
}

int h5_current_state(const h5_tokenizer *t)
{
    switch (text_kind_of(t->state)) {
    case H5_TEXT_RCDATA:
        return H5_STATE_RCDATA;
    case H5_TEXT_RAWTEXT:
        return H5_STATE_RAWTEXT;
    case H5_TEXT_SCRIPT:
        return H5_STATE_SCRIPT_DATA;
    case H5_TEXT_PLAINTEXT:
        return H5_STATE_PLAINTEXT;
    case H5_TEXT_CDATA:
        return H5_STATE_CDATA_SECTION;
    default:
        return H5_STATE_DATA;
    }
}
