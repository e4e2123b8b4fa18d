/* The charset a page's opening bytes declare in a META element, found the way a browser
 * looks for it before it decodes anything: markup is skipped over rather than parsed, so a
 * META quoted in a comment, in an attribute value or inside another tag declares nothing,
 * while one in a script's text (which the browser would reach anyway) still counts.
 *
 * The window is the scanned text of the first block (up to 8192 bytes, or what came before
 * the back-end's first flush), not the 1024 bytes a browser's own look-ahead reads: a
 * browser that meets a declaring META further on while parsing reloads the page in that
 * charset, which the filter cannot do once it has started writing, and pages and
 * configurations that relied on the wider window keep working.
 *
 * Every step moves forward over the bytes, so the work is linear in the window; labels are
 * spans of the bytes themselves, and only the label returned is copied. */
#include <string.h>

#include "encoding.h"
#include "../ascii.h"

#include "apr_escape.h"
#include "apr_strings.h"

namespace {

struct span {
    apr_size_t start;
    apr_size_t end;
};

/* A declaration that cannot be read whole within the window gives no charset, as in a
 * browser that runs out of look-ahead bytes. */
enum { ATTR_NONE = 0, ATTR_FOUND = 1, ATTR_CUT = -1 };

enum { CHARSET_NULL = 0, CHARSET_FAILURE, CHARSET_FOUND };

/* The longest label looked up; no charset name comes near it. */
const apr_size_t label_max = 63;

int equals_nocase(const unsigned char *s, span at, const char *word)
{
    const apr_size_t m = strlen(word);
    if (at.end - at.start != m)
        return 0;
    for (apr_size_t i = 0; i < m; i++)
        if (lower(s[at.start + i]) != static_cast<unsigned char>(word[i]))
            return 0;
    return 1;
}

/* The first "charset", in any case, within [from, end); returns end when there is none. */
apr_size_t find_charset_word(const unsigned char *s, apr_size_t from, apr_size_t end)
{
    static const char word[] = "charset";
    for (apr_size_t i = from; i + 7 <= end; i++) {
        apr_size_t k = 0;
        while (k < 7 && lower(s[i + k]) == static_cast<unsigned char>(word[k]))
            k++;
        if (k == 7)
            return i;
    }
    return end;
}

span trimmed(const unsigned char *s, span at)
{
    while (at.start < at.end && is_space(s[at.start]))
        at.start++;
    while (at.end > at.start && is_space(s[at.end - 1]))
        at.end--;
    return at;
}

/* Whether detection can decode by the label; an empty one names nothing. */
int usable(const unsigned char *s, span label)
{
    const apr_size_t m = label.end - label.start;
    if (m == 0 || m > label_max)
        return 0;
    char name[label_max + 1];
    memcpy(name, s + label.start, m);
    name[m] = '\0';
    return charset_label_usable(name);
}

/* One attribute of a tag as the look-ahead reads it: no character references, no quotes
 * inside a name, a value that runs to its closing quote or to a space or '>'. Leaves *pos
 * at the byte the next attribute is looked for from. */
int get_attribute(const unsigned char *s, apr_size_t n, apr_size_t *pos, span *name,
                  span *value)
{
    apr_size_t p = *pos;
    while (p < n && (is_space(s[p]) || s[p] == '/'))
        p++;
    if (p >= n)
        return ATTR_CUT;
    if (s[p] == '>') {
        *pos = p;
        return ATTR_NONE;
    }
    name->start = p;
    value->start = value->end = p;
    /* The first byte of a name may be '=' itself. */
    for (p++;; p++) {
        if (p >= n)
            return ATTR_CUT;
        const unsigned char c = s[p];
        if (c == '=' || is_space(c))
            break;
        if (c == '/' || c == '>') {
            name->end = *pos = p;
            return ATTR_FOUND;
        }
    }
    name->end = p;
    while (p < n && is_space(s[p]))
        p++;
    if (p >= n)
        return ATTR_CUT;
    if (s[p] != '=') {
        *pos = p;
        return ATTR_FOUND;
    }
    p++;
    while (p < n && is_space(s[p]))
        p++;
    if (p >= n)
        return ATTR_CUT;
    if (s[p] == '"' || s[p] == '\'') {
        const void *close = memchr(s + p + 1, s[p], n - p - 1);
        if (!close)
            return ATTR_CUT;
        value->start = p + 1;
        value->end = static_cast<apr_size_t>(static_cast<const unsigned char *>(close) - s);
        *pos = value->end + 1;
        return ATTR_FOUND;
    }
    if (s[p] == '>') {
        *pos = p;
        return ATTR_FOUND;
    }
    value->start = p;
    while (p < n && !is_space(s[p]) && s[p] != '>')
        p++;
    if (p >= n)
        return ATTR_CUT;
    value->end = *pos = p;
    return ATTR_FOUND;
}

/* The label that the value of a content attribute names after "charset=", quoted or not,
 * as browsers read the legacy http-equiv declaration; returns 0 when it names none. */
int content_charset(const unsigned char *s, span value, span *label)
{
    const apr_size_t end = value.end;
    apr_size_t i = value.start;
    for (;;) {
        i = find_charset_word(s, i, end);
        if (i == end)
            return 0;
        i += 7;
        while (i < end && is_space(s[i]))
            i++;
        /* A "charset" without '=' after it: the search goes on from the byte that follows. */
        if (i < end && s[i] == '=')
            break;
    }
    i++;
    while (i < end && is_space(s[i]))
        i++;
    if (i == end)
        return 0;
    if (s[i] == '"' || s[i] == '\'') {
        const void *close = memchr(s + i + 1, s[i], end - i - 1);
        if (!close)
            return 0;
        label->start = i + 1;
        label->end = static_cast<apr_size_t>(static_cast<const unsigned char *>(close) - s);
    }
    else {
        label->start = i;
        while (i < end && !is_space(s[i]) && s[i] != ';')
            i++;
        label->end = i;
    }
    *label = trimmed(s, *label);
    return 1;
}

/* What one META start tag declares. */
struct meta_reading {
    span label;      /* the usable label it declares, when declares */
    int declares;
    span refused;    /* the label it would have declared, had it been usable */
    int refuses;
};

/* Reads the attributes of a META start tag from *pos (just after "<meta") to its '>'.
 * Only the first of each name counts; a label from content counts only beside
 * http-equiv="Content-Type", and a charset attribute outranks it. */
int read_meta(const unsigned char *s, apr_size_t n, apr_size_t *pos, meta_reading *out)
{
    int seen_equiv = 0, seen_content = 0, seen_charset = 0;
    int got_pragma = 0, need_pragma = -1, charset = CHARSET_NULL;
    span label = {0, 0}, failed = {0, 0}, content_refused = {0, 0};
    int have_content_refused = 0;
    memset(out, 0, sizeof *out);
    for (;;) {
        span name, value;
        const int got = get_attribute(s, n, pos, &name, &value);
        if (got == ATTR_CUT)
            return ATTR_CUT;
        if (got == ATTR_NONE)
            break;
        if (equals_nocase(s, name, "http-equiv")) {
            if (seen_equiv++)
                continue;
            got_pragma = equals_nocase(s, value, "content-type");
        }
        else if (equals_nocase(s, name, "content")) {
            if (seen_content++)
                continue;
            span found;
            if (charset != CHARSET_NULL || !content_charset(s, value, &found))
                continue;
            if (usable(s, found)) {
                charset = CHARSET_FOUND;
                label = found;
                need_pragma = 1;
            }
            else if (found.end > found.start) {
                content_refused = found;
                have_content_refused = 1;
            }
        }
        else if (equals_nocase(s, name, "charset")) {
            if (seen_charset++)
                continue;
            const span found = trimmed(s, value);
            need_pragma = 0;
            if (usable(s, found)) {
                charset = CHARSET_FOUND;
                label = found;
            }
            else {
                charset = CHARSET_FAILURE;
                failed = found;
            }
        }
    }
    if (charset == CHARSET_FOUND && (need_pragma == 0 || got_pragma)) {
        out->label = label;
        out->declares = 1;
    }
    else if (charset == CHARSET_FAILURE && failed.end > failed.start) {
        out->refused = failed;
        out->refuses = 1;
    }
    else if (charset == CHARSET_NULL && have_content_refused && got_pragma) {
        out->refused = content_refused;
        out->refuses = 1;
    }
    return ATTR_FOUND;
}

/* Skips the attributes of any other tag, so that what they hold declares nothing. */
int skip_attributes(const unsigned char *s, apr_size_t n, apr_size_t *pos)
{
    for (;;) {
        span name, value;
        const int got = get_attribute(s, n, pos, &name, &value);
        if (got != ATTR_FOUND)
            return got;
    }
}

int starts_meta(const unsigned char *s, apr_size_t n, apr_size_t p)
{
    return n - p >= 6 && lower(s[p + 1]) == 'm' && lower(s[p + 2]) == 'e' &&
           lower(s[p + 3]) == 't' && lower(s[p + 4]) == 'a' &&
           (is_space(s[p + 5]) || s[p + 5] == '/');
}

}  // namespace

const char *prescan_charset(apr_pool_t *pool, const char *bytes, apr_size_t n,
                            const char **refused)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes);
    span first_refused = {0, 0};
    int have_refused = 0;
    if (refused)
        *refused = nullptr;
    for (apr_size_t p = 0; p < n; p++) {
        const void *lt = memchr(s + p, '<', n - p);
        if (!lt)
            break;
        p = static_cast<apr_size_t>(static_cast<const unsigned char *>(lt) - s);
        if (n - p >= 4 && memcmp(s + p, "<!--", 4) == 0) {
            /* The comment's own "--" may close it: "<!-->" is a whole comment. */
            const void *close = memmem(s + p + 2, n - p - 2, "-->", 3);
            if (!close)
                break;
            p = static_cast<apr_size_t>(static_cast<const unsigned char *>(close) - s) + 2;
            continue;
        }
        if (starts_meta(s, n, p)) {
            p += 5;
            meta_reading meta;
            if (read_meta(s, n, &p, &meta) == ATTR_CUT)
                break;
            if (meta.declares)
                return apr_pstrndup(pool, bytes + meta.label.start,
                                    meta.label.end - meta.label.start);
            if (meta.refuses && !have_refused) {
                first_refused = meta.refused;
                have_refused = 1;
            }
            continue;
        }
        if (p + 1 >= n)
            break;
        const apr_size_t q = p + 1 + (s[p + 1] == '/');
        if (q < n && is_alpha(s[q])) {
            /* A start or end tag: its name, then its attributes. */
            while (p < n && !is_space(s[p]) && s[p] != '>')
                p++;
            if (p >= n || skip_attributes(s, n, &p) == ATTR_CUT)
                break;
            continue;
        }
        if (s[p + 1] == '!' || s[p + 1] == '/' || s[p + 1] == '?') {
            const void *gt = memchr(s + p + 1, '>', n - p - 1);
            if (!gt)
                break;
            p = static_cast<apr_size_t>(static_cast<const unsigned char *>(gt) - s);
        }
    }
    if (refused && have_refused) {
        /* For the error log: the page may put anything between the quotes. */
        const apr_size_t m = first_refused.end - first_refused.start;
        const char *label = apr_pstrndup(pool, bytes + first_refused.start,
                                         m > label_max ? label_max : m);
        label = apr_pescape_echo(pool, label, 0);
        *refused = m > label_max ? apr_pstrcat(pool, label, "...", nullptr) : label;
    }
    return nullptr;
}

apr_size_t scanned_length(const char *bytes, apr_size_t len)
{
    if (len == 0)
        return 0;
    const void *nul = memchr(bytes, 0, len - 1);
    return nul ? static_cast<apr_size_t>(static_cast<const char *>(nul) - bytes) : len - 1;
}
