/* The style sheet reader (css/reader.h): a byte-at-a-time machine over the tokenizer's
 * states that decide what is a URL (comments, strings, names and what they open, numbers
 * and their units, url tokens), with runs of plain bytes and of name bytes taken in tight
 * loops. Bytes that are no URL are handed on in runs that lie in the fed bytes; only a URL
 * is copied, into the hold, until its end says what it is. */
#include "reader.h"

#include "../ascii.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>


namespace {

enum state {
    S_DATA = 0,
    S_SLASH,          /* '/': a comment if '*' follows */
    S_COMMENT,
    S_COMMENT_STAR,
    S_STRING,         /* a string that is no URL */
    S_STRING_ESC,
    S_STRING_ESC_CR,
    S_MINUS,          /* '-': a number, a name or a delimiter */
    S_SIGN_DOT,       /* "-." or "+.": a number if a digit follows */
    S_PLUS,
    S_DOT,
    S_BSLASH,         /* '\' at a name's start: the name goes on if no line break follows */
    S_HASH,           /* '#' */
    S_AT,             /* '@' */
    S_LT,             /* '<': "<!--" is one token */
    S_LT_BANG,
    S_LT_BANG_DASH,
    S_NAME,
    S_NAME_ESC,       /* after '\' in a name */
    S_NAME_HEX,
    S_NAME_HEX_CR,
    S_NUMBER,
    S_NUMBER_DOT,     /* digits then '.' */
    S_FRACTION,
    S_NUMBER_E,       /* digits then 'e': an exponent, or the unit's first letter */
    S_NUMBER_E_SIGN,
    S_EXPONENT,
    S_FN_OPEN,        /* the name url or src: its '(' comes next */
    S_FN_SPACE,       /* after url( or src(: white space, then a string or a url token */
    S_URL,            /* in a url token (held) */
    S_URL_ESC,
    S_URL_HEX,
    S_URL_HEX_CR,
    S_URL_SPACE,      /* white space after a url token's text: ')' must follow */
    S_BAD_URL,        /* the rest of a url token gone bad, up to ')' */
    S_BAD_URL_ESC,
    S_USTRING,        /* in a string that is a URL (held) */
    S_USTRING_ESC,
    S_USTRING_ESC_CR,
    S_USTRING_HEX,
    S_USTRING_HEX_CR
};

enum name_kind { NAME_IDENT = 0, NAME_AT, NAME_HASH, NAME_UNIT };
enum function_kind { FN_URL = 1, FN_SRC };

/* The decoded names worth knowing are short: a longer one is none of them. */
#define NAME_KEEP 18

/* Byte classes of the data state. */
enum {
    C_PLAIN = 0,   /* passes and ends nothing */
    C_SPACE,
    C_NAME,        /* starts a name: a letter, '_', or a byte of a non-ASCII character */
    C_DIGIT,
    C_OTHER        /* looked at one by one */
};

struct classes {
    unsigned char of[256];
    bool name[256];  /* a byte a name goes on with */
    /* Bytes the data state passes over in a run: all but those that start a string, a
     * comment, an escape, a hash or at-keyword or "<!--", or open or close a function. Which
     * name stood before a '(' or '\\' is read back from the run. */
    bool skip[256];
    constexpr classes() : of(), name(), skip()
    {
        for (int c = 0; c < 256; c++) {
            skip[c] = true;
            name[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80 ||
                      (c >= '0' && c <= '9') || c == '-';
            of[c] = C_PLAIN;
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80)
                of[c] = C_NAME;
            else if (c >= '0' && c <= '9')
                of[c] = C_DIGIT;
        }
        for (unsigned char c : {' ', '\t', '\n', '\r', '\f'})
            of[c] = C_SPACE;
        /* ';', '{' and '}' end a namespace rule, which C_PLAIN's slow path looks at. */
        for (unsigned char c : {'"', '\'', '/', '(', ')', '-', '+', '.', '\\', '#', '@', '<'})
            of[c] = C_OTHER;
        for (unsigned char c : {'"', '\'', '/', '(', ')', '\\', '#', '@', '<'})
            skip[c] = false;
    }
};
constexpr classes data_class;

inline bool is_name_byte(unsigned char c)
{
    return data_class.name[c];
}
inline bool is_newline(unsigned char c)
{
    return c == '\n' || c == '\r' || c == '\f';
}
inline int hex_value(unsigned char c)
{
    return !is_hex(c) ? -1 : is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
/* What a url token cannot hold unescaped. */
inline bool breaks_url(unsigned char c)
{
    /* A NUL reads as U+FFFD before the tokenizer sees it. */
    return c == '"' || c == '\'' || c == '(' || (c && c <= 0x08) || c == 0x0B ||
           (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

}  // namespace

struct css_reader {
    css_sink sink;
    void *user;
    size_t hold_limit;

    int state;
    int quote;              /* of the string being read */
    int name_kind;
    char name[NAME_KEEP];   /* the name's first bytes, decoded, ASCII lower-cased */
    size_t name_len;        /* all of it, decoded */
    unsigned long code;     /* a hex escape's value so far */
    int hex_digits;
    int function;           /* FN_URL, FN_SRC: what S_FN_SPACE follows */
    unsigned long depth;    /* open functions and parentheses */
    unsigned long image_set;/* the depth inside an image-set(), 0 outside */
    int import;             /* after @import: the next string is a URL */
    int in_namespace;       /* inside @namespace: its URL is a name, not a link */

    /* A URL being read: its bytes as written, and as CSS reads them. */
    int holding;
    int spilling;           /* outgrew the limit: passing as it came */
    int muted;              /* read as a URL, handed on as text (a namespace's name) */
    char *raw;
    size_t raw_len, raw_size;
    size_t raw_end;         /* a url token's text ends here; white space follows */
    char *value;
    size_t value_len, value_size;

    /* The fed bytes not yet handed on. */
    const char *run;
};

namespace {

/* ---- handing bytes on --------------------------------------------------------- */

inline void flush_run(css_reader *r, const char *to)
{
    if (r->run && to > r->run)
        r->sink.text(r->user, r->run, to - r->run);
    r->run = nullptr;
}

bool grow(char **buf, size_t *size, size_t want)
{
    if (want <= *size)
        return true;
    size_t size2 = *size ? *size : 256;
    while (size2 < want)
        size2 *= 2;
    char *b = static_cast<char *>(realloc(*buf, size2));
    if (!b)
        return false;
    *buf = b;
    *size = size2;
    return true;
}

/* The held bytes go on as text, and the rest of the URL passes as it comes (from p). */
void spill(css_reader *r, const char *p)
{
    if (r->raw_len)
        r->sink.text(r->user, r->raw, r->raw_len);
    r->raw_len = r->value_len = 0;
    r->spilling = 1;
    r->run = p;
}

/* A URL begins at p: the bytes before it go on, and what follows is held. */
void begin_hold(css_reader *r, const char *p, int muted)
{
    flush_run(r, p);
    r->holding = 1;
    r->spilling = 0;
    r->muted = muted;
    r->raw_len = r->value_len = 0;
    r->raw_end = 0;
    /* Room for an empty value's NUL. */
    if (!grow(&r->value, &r->value_size, 4))
        spill(r, p);
}

/* One byte of the URL as written (at p in the fed bytes). */
inline void keep_raw(css_reader *r, const char *p)
{
    if (r->spilling)
        return;
    /* A byte as written reads as at most three (a NUL, or "\0" before its end, as U+FFFD):
     * the value's room is taken with the raw byte's, so that keeping a value never fails. */
    if (r->raw_len + 1 > r->hold_limit || !grow(&r->raw, &r->raw_size, r->raw_len + 1) ||
        !grow(&r->value, &r->value_size, 3 * (r->raw_len + 1) + 4)) {
        if (r->sink.overflow)
            r->sink.overflow(r->user, r->hold_limit);
        spill(r, p);
        return;
    }
    r->raw[r->raw_len++] = *p;
}

inline void keep_value(css_reader *r, const char *bytes, size_t n)
{
    if (r->spilling)
        return;
    memcpy(r->value + r->value_len, bytes, n);
    r->value_len += n;
}

/* An escape's code point, written in UTF-8. */
void keep_code_point(css_reader *r, unsigned long cp)
{
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = 0xFFFD;
    char u[4];
    size_t n;
    if (cp < 0x80) {
        u[0] = static_cast<char>(cp);
        n = 1;
    }
    else if (cp < 0x800) {
        u[0] = static_cast<char>(0xC0 | (cp >> 6));
        u[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    }
    else if (cp < 0x10000) {
        u[0] = static_cast<char>(0xE0 | (cp >> 12));
        u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        u[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    }
    else {
        u[0] = static_cast<char>(0xF0 | (cp >> 18));
        u[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        u[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        u[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    keep_value(r, u, n);
}

/* A byte of the URL that CSS reads as itself (a NUL as U+FFFD). */
inline void keep_plain(css_reader *r, const char *p)
{
    keep_raw(r, p);
    if (*p)
        keep_value(r, p, 1);
    else
        keep_code_point(r, 0);
}

/* The URL has ended; what follows it (from p) is passed in a run. */
void end_hold(css_reader *r, const char *p, bool whole)
{
    if (!r->spilling) {
        const size_t text = r->raw_end ? r->raw_end : r->raw_len;
        if (whole && !r->muted) {
            r->value[r->value_len] = 0;
            r->sink.url(r->user, r->raw, text, r->value, r->value_len, r->quote);
            if (text < r->raw_len)
                r->sink.text(r->user, r->raw + text, r->raw_len - text);
        }
        else if (r->raw_len) {
            r->sink.text(r->user, r->raw, r->raw_len);
        }
    }
    /* Spilt bytes are in the run already, which goes on. */
    if (!r->spilling)
        r->run = p;
    r->holding = r->spilling = 0;
    r->raw_len = r->value_len = r->raw_end = 0;
}

/* The byte after a URL's backslash (kept already): the first digit of a hex escape, or a
 * character that stands for itself. */
inline void escape_begins(css_reader *r, const char *p, int hex_state, int back_state)
{
    const int digit = hex_value(static_cast<unsigned char>(*p));
    if (digit >= 0) {
        r->code = digit;
        r->hex_digits = 1;
        r->state = hex_state;
    }
    else {
        keep_value(r, p, 1);
        r->state = back_state;
    }
}

/* ---- names ------------------------------------------------------------------ */

void begin_name(css_reader *r, int kind)
{
    r->state = S_NAME;
    r->name_kind = kind;
    r->name_len = 0;
    r->import = 0;
}

inline void name_char(css_reader *r, unsigned char c)
{
    if (r->name_len < NAME_KEEP)
        r->name[r->name_len] = lower(c);
    r->name_len++;
}

/* A run of n name bytes. */
inline void name_run(css_reader *r, const char *run, size_t n)
{
    for (size_t i = 0; i < n && r->name_len + i < NAME_KEEP; i++)
        r->name[r->name_len + i] = lower(static_cast<unsigned char>(run[i]));
    r->name_len += n;
}

bool name_is(const css_reader *r, const char *word)
{
    const size_t n = strlen(word);
    return r->name_len == n && n <= NAME_KEEP && memcmp(r->name, word, n) == 0;
}

/* The name has ended; next is the byte after it. */
void end_name(css_reader *r, unsigned char next)
{
    r->state = S_DATA;
    if (r->name_kind == NAME_AT) {
        r->import = name_is(r, "import");
        if (name_is(r, "namespace"))
            r->in_namespace = 1;
        return;
    }
    if (r->name_kind != NAME_IDENT || next != '(')
        return;
    if (name_is(r, "url") || name_is(r, "src")) {
        r->function = name_is(r, "url") ? FN_URL : FN_SRC;
        r->state = S_FN_OPEN;
        return;  /* the '(' is read there */
    }
    if (name_is(r, "image-set") || name_is(r, "-webkit-image-set"))
        r->image_set = r->depth + 1;
}

/* The escape's code point in a name. */
void name_escape_done(css_reader *r)
{
    const unsigned long cp = r->code;
    name_char(r, cp > 0 && cp < 0x80 ? static_cast<unsigned char>(cp) : 0x80);
}

}  // namespace

/* ---- the machine ---------------------------------------------------------------- */

static void run(css_reader *r, const char *p, const char *end)
{
    if (!r->holding || r->spilling)
        r->run = p;
    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (r->state) {
        case S_DATA:
            if (!r->import && !r->in_namespace) {
                /* Names, numbers, white space and punctuation in one run. A name only matters
                 * where a '(' or an escape follows it, or where the feed ends in it: it is
                 * read back from the run (a name byte before it in the run would make it
                 * another name, a '#' or '@' stops the run); a number before a name is part
                 * of that run, so "5url(" is no url(. */
                const char *start = p;
                while (p < end && data_class.skip[static_cast<unsigned char>(*p)])
                    p++;
                if (p == end || *p == '(' || *p == '\\') {
                    const char *name = p;
                    while (name > start && is_name_byte(static_cast<unsigned char>(name[-1])))
                        name--;
                    if (name < p) {
                        begin_name(r, NAME_IDENT);
                        name_run(r, name, p - name);
                        continue;  /* S_NAME goes on from p */
                    }
                    if (p == end)
                        break;
                }
            }
            switch (data_class.of[static_cast<unsigned char>(*p)]) {
            case C_SPACE:
                p++;
                continue;
            case C_PLAIN:
                r->import = 0;
                if (*p == ';' || *p == '{' || *p == '}')
                    r->in_namespace = 0;
                p++;
                continue;
            case C_NAME: {
                /* Most names are followed by neither '(' nor an escape, and are no URL's
                 * business: read in one run. */
                const char *name = p;
                while (p < end && is_name_byte(static_cast<unsigned char>(*p)))
                    p++;
                r->import = 0;
                if (p < end && *p != '(' && *p != '\\')
                    continue;
                begin_name(r, NAME_IDENT);
                name_run(r, name, p - name);
                continue;
            }
            case C_DIGIT:
                r->import = 0;
                r->state = S_NUMBER;
                p++;
                continue;
            }
            switch (*p) {
            case '"':
            case '\'':
                r->quote = *p;
                if (r->import || (r->image_set && r->depth == r->image_set)) {
                    r->import = 0;
                    p++;
                    begin_hold(r, p, r->in_namespace);
                    r->state = S_USTRING;
                    continue;
                }
                r->state = S_STRING;
                break;
            case '/':
                r->state = S_SLASH;
                break;
            case '(':
                r->import = 0;
                r->depth++;
                break;
            case ')':
                r->import = 0;
                if (r->depth)
                    r->depth--;
                if (r->depth < r->image_set)
                    r->image_set = 0;
                break;
            case '-':
                r->state = S_MINUS;
                break;
            case '+':
                r->import = 0;
                r->state = S_PLUS;
                break;
            case '.':
                r->import = 0;
                r->state = S_DOT;
                break;
            case '\\':
                begin_name(r, NAME_IDENT);
                r->state = S_BSLASH;
                break;
            case '<':
                r->import = 0;
                r->state = S_LT;
                break;
            case '#':
                r->import = 0;
                r->state = S_HASH;
                break;
            case '@':
                r->import = 0;
                r->state = S_AT;
                break;
            }
            p++;
            continue;

        case S_SLASH:
            if (c == '*') {
                r->state = S_COMMENT;
                p++;
                continue;
            }
            r->import = 0;
            r->state = S_DATA;
            continue;
        case S_COMMENT: {
            const char *star = static_cast<const char *>(memchr(p, '*', end - p));
            if (!star) {
                p = end;
                continue;
            }
            p = star + 1;
            r->state = S_COMMENT_STAR;
            continue;
        }
        case S_COMMENT_STAR:
            r->state = c == '/' ? S_DATA : c == '*' ? S_COMMENT_STAR : S_COMMENT;
            p++;
            continue;

        case S_STRING:
            while (p < end && *p != r->quote && *p != '\\' && !is_newline(*p))
                p++;
            if (p == end)
                continue;
            /* A line break ends the string (a bad string): it is read again as data. */
            if (is_newline(*p)) {
                r->state = S_DATA;
                continue;
            }
            r->state = *p == '\\' ? S_STRING_ESC : S_DATA;
            r->import = 0;
            p++;
            continue;
        case S_STRING_ESC:
            r->state = c == '\r' ? S_STRING_ESC_CR : S_STRING;
            p++;
            continue;
        case S_STRING_ESC_CR:
            r->state = S_STRING;
            if (c == '\n')
                p++;
            continue;

        case S_MINUS:
            if (c >= '0' && c <= '9') {
                r->import = 0;
                r->state = S_NUMBER;
                p++;
            }
            else if (c == '.') {
                r->state = S_SIGN_DOT;
                p++;
            }
            else if (c == '-' || data_class.of[c] == C_NAME) {
                begin_name(r, NAME_IDENT);
                name_char(r, '-');
            }
            else if (c == '\\') {
                /* Decided at the byte after the backslash. */
                begin_name(r, NAME_IDENT);
                name_char(r, '-');
                r->state = S_BSLASH;
                p++;
            }
            else {
                r->import = 0;
                r->state = S_DATA;
            }
            continue;
        case S_PLUS:
            if (c >= '0' && c <= '9') {
                r->state = S_NUMBER;
                p++;
            }
            else if (c == '.') {
                r->state = S_SIGN_DOT;
                p++;
            }
            else {
                r->state = S_DATA;
            }
            continue;
        case S_SIGN_DOT:
        case S_DOT:
            if (c >= '0' && c <= '9') {
                r->state = S_FRACTION;
                p++;
            }
            else {
                r->state = S_DATA;
            }
            continue;
        case S_BSLASH:
            /* A backslash before a line break is a delimiter; before anything else it
             * starts (or goes on with) a name. */
            if (is_newline(c)) {
                r->import = 0;
                r->state = S_DATA;
                continue;
            }
            r->state = S_NAME_ESC;
            continue;
        case S_HASH:
        case S_AT:
            if (c == '\\') {
                begin_name(r, r->state == S_HASH ? NAME_HASH : NAME_AT);
                r->state = S_BSLASH;
                p++;
            }
            else if (is_name_byte(c) && (r->state == S_HASH || !(c >= '0' && c <= '9'))) {
                begin_name(r, r->state == S_HASH ? NAME_HASH : NAME_AT);
            }
            else {
                r->state = S_DATA;
            }
            continue;
        case S_LT:
            r->state = c == '!' ? S_LT_BANG : S_DATA;
            if (c == '!')
                p++;
            continue;
        case S_LT_BANG:
            r->state = c == '-' ? S_LT_BANG_DASH : S_DATA;
            if (c == '-')
                p++;
            continue;
        case S_LT_BANG_DASH:
            if (c == '-') {
                r->state = S_DATA;  /* "<!--": what follows starts afresh */
                p++;
            }
            else {
                r->state = S_MINUS;  /* "<!-" then this byte: the '-' starts what it starts */
            }
            continue;

        case S_NAME: {
            const char *name = p;
            while (p < end && is_name_byte(static_cast<unsigned char>(*p)))
                p++;
            name_run(r, name, p - name);
        }
            if (p == end)
                continue;
            if (*p == '\\') {
                r->state = S_NAME_ESC;
                p++;
                continue;
            }
            end_name(r, static_cast<unsigned char>(*p));
            continue;
        case S_NAME_ESC:
            if (is_newline(c)) {
                /* No escape: the name ended at the backslash, which is a delimiter. */
                end_name(r, '\\');
                r->state = S_DATA;
                continue;
            }
            if (hex_value(c) >= 0) {
                r->code = hex_value(c);
                r->hex_digits = 1;
                r->state = S_NAME_HEX;
            }
            else {
                name_char(r, c >= 0x80 ? 0x80 : c);
                r->state = S_NAME;
            }
            p++;
            continue;
        case S_NAME_HEX:
            if (hex_value(c) >= 0 && r->hex_digits < 6) {
                r->code = r->code * 16 + hex_value(c);
                r->hex_digits++;
                p++;
                continue;
            }
            name_escape_done(r);
            r->state = S_NAME;
            if (is_space(c)) {
                r->state = c == '\r' ? S_NAME_HEX_CR : S_NAME;
                p++;
            }
            continue;
        case S_NAME_HEX_CR:
            r->state = S_NAME;
            if (c == '\n')
                p++;
            continue;

        case S_NUMBER:
            while (p < end && *p >= '0' && *p <= '9')
                p++;
            if (p == end)
                continue;
            if (*p == '.') {
                r->state = S_NUMBER_DOT;
                p++;
                continue;
            }
            /* fall through */
        number_end:
            if (*p == 'e' || *p == 'E') {
                r->state = S_NUMBER_E;
                p++;
                continue;
            }
            if (is_name_byte(static_cast<unsigned char>(*p)) || *p == '\\') {
                begin_name(r, NAME_UNIT);
                continue;
            }
            r->state = S_DATA;
            continue;
        case S_NUMBER_DOT:
            if (c >= '0' && c <= '9') {
                r->state = S_FRACTION;
                p++;
            }
            else {
                r->state = S_DATA;  /* the '.' is a delimiter */
            }
            continue;
        case S_FRACTION:
            while (p < end && *p >= '0' && *p <= '9')
                p++;
            if (p == end)
                continue;
            goto number_end;
        case S_NUMBER_E:
            if (c >= '0' && c <= '9') {
                r->state = S_EXPONENT;
                p++;
            }
            else if (c == '+' || c == '-') {
                r->state = S_NUMBER_E_SIGN;
                p++;
            }
            else {
                /* The 'e' began the unit. */
                begin_name(r, NAME_UNIT);
                name_char(r, 'e');
            }
            continue;
        case S_NUMBER_E_SIGN:
            if (c >= '0' && c <= '9') {
                r->state = S_EXPONENT;
                p++;
            }
            else {
                begin_name(r, NAME_UNIT);
            }
            continue;
        case S_EXPONENT:
            while (p < end && *p >= '0' && *p <= '9')
                p++;
            if (p == end)
                continue;
            if (is_name_byte(static_cast<unsigned char>(*p)) || *p == '\\') {
                begin_name(r, NAME_UNIT);
                continue;
            }
            r->state = S_DATA;
            continue;

        case S_FN_OPEN:
            /* The function's own parenthesis: a url token closes it itself. */
            r->state = S_FN_SPACE;
            p++;
            continue;
        case S_FN_SPACE:
            if (is_space(c)) {
                p++;
                continue;
            }
            r->depth++;
            if (c == '"' || c == '\'') {
                r->quote = c;
                p++;
                begin_hold(r, p, r->in_namespace);
                r->state = S_USTRING;
                continue;
            }
            if (r->function == FN_SRC) {
                r->state = S_DATA;
                continue;
            }
            r->depth--;
            r->quote = CSS_UNQUOTED;
            begin_hold(r, p, r->in_namespace);
            r->state = S_URL;
            continue;

        case S_URL:
            if (c == ')') {
                end_hold(r, p, true);
                r->state = S_DATA;
                p++;
                continue;
            }
            if (is_space(c)) {
                r->raw_end = r->raw_len;
                keep_raw(r, p);
                r->state = S_URL_SPACE;
            }
            else if (c == '\\') {
                keep_raw(r, p);
                r->state = S_URL_ESC;
            }
            else if (breaks_url(c)) {
                end_hold(r, p, false);
                r->state = S_BAD_URL;
                continue;
            }
            else {
                keep_plain(r, p);
            }
            p++;
            continue;
        case S_URL_SPACE:
            if (is_space(c)) {
                keep_raw(r, p);
                p++;
                continue;
            }
            if (c == ')') {
                end_hold(r, p, true);
                r->state = S_DATA;
                p++;
                continue;
            }
            end_hold(r, p, false);
            r->state = S_BAD_URL;
            continue;
        case S_URL_ESC:
            if (is_newline(c)) {
                end_hold(r, p, false);
                r->state = S_BAD_URL;
                continue;
            }
            keep_raw(r, p);
            escape_begins(r, p, S_URL_HEX, S_URL);
            p++;
            continue;
        case S_URL_HEX:
        case S_USTRING_HEX: {
            const int back = r->state == S_URL_HEX ? S_URL : S_USTRING;
            if (hex_value(c) >= 0 && r->hex_digits < 6) {
                r->code = r->code * 16 + hex_value(c);
                r->hex_digits++;
                keep_raw(r, p);
                p++;
                continue;
            }
            keep_code_point(r, r->code);
            r->state = back;
            if (is_space(c)) {
                keep_raw(r, p);
                if (c == '\r')
                    r->state = back == S_URL ? S_URL_HEX_CR : S_USTRING_HEX_CR;
                p++;
            }
            continue;
        }
        case S_URL_HEX_CR:
        case S_USTRING_HEX_CR:
            r->state = r->state == S_URL_HEX_CR ? S_URL : S_USTRING;
            if (c == '\n') {
                keep_raw(r, p);
                p++;
            }
            continue;
        case S_BAD_URL:
            if (c == ')')
                r->state = S_DATA;
            else if (c == '\\')
                r->state = S_BAD_URL_ESC;
            p++;
            continue;
        case S_BAD_URL_ESC:
            /* A backslash before a line break escapes nothing: the break is read again. */
            r->state = S_BAD_URL;
            if (!is_newline(c))
                p++;
            continue;

        case S_USTRING:
            if (c == r->quote) {
                end_hold(r, p, true);
                r->state = S_DATA;
                p++;
                continue;
            }
            if (is_newline(c)) {
                end_hold(r, p, false);
                r->state = S_DATA;
                continue;
            }
            if (c == '\\') {
                keep_raw(r, p);
                r->state = S_USTRING_ESC;
            }
            else {
                keep_plain(r, p);
            }
            p++;
            continue;
        case S_USTRING_ESC:
            keep_raw(r, p);
            if (c == '\r') {
                r->state = S_USTRING_ESC_CR;  /* an escaped line break: nothing */
            }
            else if (is_newline(c)) {
                r->state = S_USTRING;
            }
            else {
                escape_begins(r, p, S_USTRING_HEX, S_USTRING);
            }
            p++;
            continue;
        case S_USTRING_ESC_CR:
            r->state = S_USTRING;
            if (c == '\n') {
                keep_raw(r, p);
                p++;
            }
            continue;
        }
    }
    if (!r->holding || r->spilling)
        flush_run(r, end);
}

css_reader *css_create(const css_sink *sink, void *user, size_t hold_limit)
{
    css_reader *r = static_cast<css_reader *>(calloc(1, sizeof(css_reader)));
    if (!r)
        return nullptr;
    r->sink = *sink;
    r->user = user;
    r->hold_limit = hold_limit ? hold_limit : 1;
    return r;
}

void css_destroy(css_reader *r)
{
    if (!r)
        return;
    free(r->raw);
    free(r->value);
    free(r);
}

void css_feed(css_reader *r, const char *bytes, size_t n)
{
    if (n)
        run(r, bytes, bytes + n);
}

void css_finish(css_reader *r)
{
    /* A name or an escape cut by the end changes nothing that was handed on. */
    if (r->holding) {
        end_hold(r, nullptr, false);
        r->run = nullptr;
    }
    const css_sink sink = r->sink;
    void *user = r->user;
    const size_t limit = r->hold_limit;
    char *raw = r->raw, *value = r->value;
    const size_t raw_size = r->raw_size, value_size = r->value_size;
    memset(r, 0, sizeof(*r));
    r->sink = sink;
    r->user = user;
    r->hold_limit = limit;
    r->raw = raw;
    r->raw_size = raw_size;
    r->value = value;
    r->value_size = value_size;
}
