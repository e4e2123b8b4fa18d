/* ASCII byte classes, as HTML and HTTP read bytes: a byte of 0x80 or above is in none of
 * them, and folding case touches only A-Z. Every part that reads markup or header text
 * takes its classes from here. */
#ifndef VELMARK_ASCII_H
#define VELMARK_ASCII_H

static inline bool is_alpha(unsigned char c) { return unsigned((c | 0x20) - 'a') < 26u; }
static inline bool is_digit(unsigned char c) { return unsigned(c - '0') < 10u; }
static inline bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
static inline bool is_hex(unsigned char c)
{
    return is_digit(c) || unsigned((c | 0x20) - 'a') < 6u;
}

/* ASCII whitespace as HTML reads it: space, tab, LF, FF and CR. */
static inline bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

/* Space and tab: the whitespace between the parts of an HTTP header's value. */
static inline bool is_http_space(unsigned char c) { return c == ' ' || c == '\t'; }

/* A-Z as a-z, every other byte as it is. */
static inline char lower(unsigned char c) { return char(unsigned(c - 'A') < 26u ? c + 32 : c); }

#endif
