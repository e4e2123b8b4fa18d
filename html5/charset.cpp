/* Whether the html5 engine can read a body's bytes as they are: it tokenizes bytes, so it
 * needs a charset in which every byte below 0x80 is the ASCII character, alone (UTF-8,
 * windows-125x, ISO-8859-x, KOI8, Shift_JIS, EUC-*, GBK, Big5...). UTF-16 and UTF-32 put
 * NULs between the characters of "<a href", the ISO-2022 family and UTF-7 write non-ASCII
 * text with ASCII bytes: those bodies go to the libxml2 engine, which decodes first.
 *
 * The order is a browser's: a byte-order mark, then the Content-Type's charset, then the
 * first bytes (an XML declaration's "<?" in UTF-16 or UTF-32 without a mark, an XML
 * declaration's encoding), then a META
 * charset among the first CHARSET_SNIFF_BYTES bytes. A UTF-16 or UTF-32 label met in the
 * page's own ASCII bytes is read as UTF-8, as browsers read it. */
#include <string.h>
#include <strings.h>

#include "html5.h"
#include "../ascii.h"
#include "../encoding/encoding.h"

/* Labels whose bytes are not ASCII's, by prefix. */
static const char *const non_ascii_labels[] = {
    "utf-16", "utf16", "utf-32", "utf32", "ucs-2", "ucs2", "ucs-4", "ucs4", "unicode",
    "csunicode", "iso-10646-ucs", "iso-2022", "iso2022", "csiso2022", "hz-gb-2312", "utf-7",
    "utf7", "csutf7", "replacement", nullptr,
};

/* Of those, the ones that a page written in ASCII bytes cannot mean. */
static const char *const wide_labels[] = {
    "utf-16", "utf16", "utf-32", "utf32", "ucs-2", "ucs2", "ucs-4", "ucs4", "unicode",
    "csunicode", "iso-10646-ucs", nullptr,
};

static int has_prefix(const char *label, const char *const *list)
{
    for (; *list; list++) {
        size_t n = strlen(*list);
        size_t i = 0;
        while (i < n && lower(static_cast<unsigned char>(label[i])) == (*list)[i])
            i++;
        if (i == n)
            return 1;
    }
    return 0;
}

static void set_label(charset_verdict *v, const char *bytes, size_t n)
{
    if (n >= sizeof(v->label))
        n = sizeof(v->label) - 1;
    memcpy(v->label, bytes, n);
    v->label[n] = 0;
}

static int verdict(charset_verdict *v, int ascii, const char *source)
{
    v->ascii = ascii;
    v->utf8 = ascii && is_utf8_label(v->label);
    v->source = source;
    return 1;
}

/* Offset of needle (lower-case) in the n bytes at hay, ASCII case-insensitively, or -1. */
static long find_lower(const char *hay, size_t n, const char *needle)
{
    size_t m = strlen(needle);
    for (size_t i = 0; i + m <= n; i++) {
        size_t k = 0;
        while (k < m && lower(static_cast<unsigned char>(hay[i + k])) == needle[k])
            k++;
        if (k == m)
            return static_cast<long>(i);
    }
    return -1;
}

/* The label after "charset" or "encoding" at p: spaces, '=', spaces, an optional quote,
 * then the name. Returns its length (0 when there is none) and its start in *label. */
static size_t label_after(const char *p, const char *end, const char **label)
{
    while (p < end && is_space(*p))
        p++;
    if (p >= end || *p != '=')
        return 0;
    p++;
    while (p < end && is_space(*p))
        p++;
    if (p < end && (*p == '"' || *p == '\''))
        p++;
    const char *s = p;
    while (p < end && !is_space(*p) && *p != '"' && *p != '\'' && *p != ';' && *p != '>' &&
           *p != '?')
        p++;
    *label = s;
    return p - s;
}

/* A label named in the page's own ASCII bytes (XML declaration, META). */
static int from_page(charset_verdict *v, const char *label, size_t n, const char *source)
{
    set_label(v, label, n);
    if (has_prefix(v->label, wide_labels)) {
        set_label(v, "UTF-8", 5);
        return verdict(v, 1, source);
    }
    return verdict(v, !has_prefix(v->label, non_ascii_labels), source);
}

int decide_charset(apr_pool_t *pool, const char *content_type, const char *bytes, size_t n,
                   int complete, charset_verdict *v)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(bytes);
    v->label[0] = 0;

    /* A byte-order mark names its charset over any label. */
    if (n < 4 && !complete && (n == 0 || u[0] == 0xEF || u[0] == 0xFE || u[0] == 0xFF || u[0] == 0))
        return 0;
    if (n >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) {
        set_label(v, "UTF-8", 5);
        return verdict(v, 1, "the byte-order mark");
    }
    if (n >= 4 && ((u[0] == 0xFF && u[1] == 0xFE && u[2] == 0 && u[3] == 0) ||
                   (u[0] == 0 && u[1] == 0 && u[2] == 0xFE && u[3] == 0xFF))) {
        set_label(v, "UTF-32", 6);
        return verdict(v, 0, "the byte-order mark");
    }
    if (n >= 2 && ((u[0] == 0xFF && u[1] == 0xFE) || (u[0] == 0xFE && u[1] == 0xFF))) {
        set_label(v, "UTF-16", 6);
        return verdict(v, 0, "the byte-order mark");
    }

    if (content_type) {
        long c = find_lower(content_type, strlen(content_type), "charset");
        if (c >= 0) {
            const char *label;
            const char *end = content_type + strlen(content_type);
            size_t len = label_after(content_type + c + 7, end, &label);
            if (len) {
                set_label(v, label, len);
                return verdict(v, !has_prefix(v->label, non_ascii_labels),
                               "the Content-Type header");
            }
        }
    }

    /* An XML declaration's "<?" in UTF-16 or UTF-32 without a mark. */
    static const struct {
        const char *bytes;
        const char *label;
    } wide_starts[] = {
        {"<\0?\0", "UTF-16LE"}, {"\0<\0?", "UTF-16BE"}, {"<\0\0\0", "UTF-32LE"},
        {"\0\0\0<", "UTF-32BE"},
    };
    for (const auto &w : wide_starts)
        if (n >= 4 && memcmp(bytes, w.bytes, 4) == 0) {
            set_label(v, w.label, strlen(w.label));
            return verdict(v, 0, "the first bytes");
        }

    if (n < CHARSET_SNIFF_BYTES && !complete)
        return 0;
    size_t scan = n < CHARSET_SNIFF_BYTES ? n : CHARSET_SNIFF_BYTES;

    if (scan >= 5 && memcmp(bytes, "<?xml", 5) == 0) {
        const char *end = static_cast<const char *>(memchr(bytes, '>', scan));
        if (end) {
            long e = find_lower(bytes, end - bytes, "encoding");
            const char *label;
            size_t len = e >= 0 ? label_after(bytes + e + 8, end, &label) : 0;
            if (len)
                return from_page(v, label, len, "the XML declaration");
        }
    }
    /* The META look-ahead that charset detection uses, so that both engines find the same
     * declaration (none inside a comment or another tag's attributes). */
    const char *meta = prescan_charset(pool, bytes, scan, nullptr);
    if (meta)
        return from_page(v, meta, strlen(meta), "a META element");
    return verdict(v, 1, "no charset information");
}
