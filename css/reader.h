/* A streaming reader of style sheets that finds the URLs in them as a browser's CSS
 * tokenizer does, and hands every input byte back exactly once, in order: a caller that
 * copies all it is given reproduces the input byte for byte, and changes only the URLs it
 * chooses to.
 *
 * What is a URL (CSS Syntax Level 3 tokenization, CSS Values 4):
 *   url(x)  url( x )           a url token: its text between the white space
 *   url("x")  src('x')         the string that a url( or src( function opens with
 *   @import "x"                the string right after @import (white space and comments
 *                              between); @import url(x) is the url token above
 *   image-set("x" 1x, ...)     the strings directly inside image-set() and
 *                              -webkit-image-set() (not those of a type() inside it)
 * Not URLs: a namespace's name (`@namespace svg url(http://www.w3.org/2000/svg)` declares
 * a name, which must stay as written), strings elsewhere, and everything inside comments
 * and other strings. Names are compared after their escapes are decoded and in any ASCII
 * case (`U\52L(` is url(); `xurl(`, `#url(`, `@url(` and `5url(` are not). A url token
 * that turns bad (a quote, '(' or white space inside it, a line break escaped) and a
 * string cut by a line break are no URLs: they pass as they came.
 *
 * Input: the bytes of an ASCII-compatible charset (UTF-8, Latin-1, windows-1252 ...); the
 * reader looks only at ASCII, and passes every other byte on as part of whatever it is in.
 * A URL's value is decoded (escapes resolved, a NUL or an escaped zero as U+FFFD, written
 * in UTF-8) and its other bytes are as they came.
 *
 * Streaming: css_feed() any number of times, then css_finish(). The reader holds only the
 * URL it is inside, up to hold_limit bytes as written; one that outgrows it passes as it
 * came (overflow() says so once per URL), and so does what is held at css_finish() (a
 * url token or string the end of input cuts: a browser reads it to the end, but the
 * caller may not know it is whole). Plain C++: no host, so tests and fuzzers drive it
 * alone. */
#ifndef VELMARK_CSS_READER_H
#define VELMARK_CSS_READER_H

#include <stddef.h>

/* How a URL was written: in a url token, or between quotes. */
enum css_quote {
    CSS_UNQUOTED = 0,
    CSS_DOUBLE = '"',
    CSS_SINGLE = '\''
};

/* Every callback is called synchronously from css_feed / css_finish; the pointers handed to
 * them are valid until they return. */
struct css_sink {
    /* Bytes that are no URL, as they came. */
    void (*text)(void *user, const char *raw, size_t n);
    /* One URL: raw is what was written (inside the quotes of a string; a url token's
     * text without the white space around it), value what CSS reads (NUL-terminated at
     * value_len). The caller writes either back. */
    void (*url)(void *user, const char *raw, size_t raw_len, const char *value,
                size_t value_len, int quote);
    /* A URL outgrew hold_limit: its bytes go on through text(). May be null. */
    void (*overflow)(void *user, size_t hold_limit);
};

struct css_reader;

/* Null if memory could not be had. The sink is copied. */
css_reader *css_create(const css_sink *sink, void *user, size_t hold_limit);
void css_destroy(css_reader *r);

void css_feed(css_reader *r, const char *bytes, size_t n);
/* End of input: what is held is handed on as text. The reader may be fed again after it,
 * as a new style sheet (the content of the next style attribute, say). */
void css_finish(css_reader *r);

#endif
