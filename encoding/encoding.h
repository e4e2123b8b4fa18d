/* Charsets and META http-equiv promotion: what the engines learn about a page's bytes
 * before they read it. */
#ifndef VELMARK_ENCODING_H
#define VELMARK_ENCODING_H

#include <iconv.h>

#include <libxml/encoding.h>

#include "../velmark.h"

/* ---- decoding ------------------------------------------------------------ */

/* How the body reaches the parser: decoded to UTF-8 by the filter (which turns every
 * invalid sequence into one U+FFFD), or as it came, with libxml2 told the encoding. */
enum decode_kind {
    DECODE_LIBXML = 0,  /* raw bytes; libxml2 decodes by `enc` */
    DECODE_UTF8,        /* validated; invalid sequences replaced */
    DECODE_CP1252,      /* windows-1252 as browsers read it */
    DECODE_ICONV        /* any other charset the C library converts */
};

struct decoder {
    int kind;
    iconv_t cd;
    unsigned char pending[16];  /* a sequence cut by the end of the previous block */
    apr_size_t pending_len;
    char *out;                  /* converted bytes of the current block */
    apr_size_t out_size;
    unsigned char *join;        /* the pending bytes in front of the next block */
    apr_size_t join_size;
};

int decoder_open_iconv(decoder *d, apr_pool_t *pool, const char *name);
/* Converts one block; the result stays valid until the next call. */
apr_size_t decode(decoder *d, apr_pool_t *pool, const char *bytes, apr_size_t n,
                  const char **result);
/* What is left at end of stream: a replacement for a sequence that never completed. */
apr_size_t decode_finish(decoder *d, apr_pool_t *pool, const char **result);

/* ---- charset detection --------------------------------------------------- */

/* The decision of charset detection: the encoding handed to the parser at creation, and
 * how the filter decodes the body for it. */
struct charset_choice {
    xmlCharEncoding enc;
    decoder dec;
};

charset_choice detect_encoding(request_rec *r, const char *bytes, apr_size_t len, int verbose);
/* The same, with the Content-Type the response came with where the engine has relabelled
 * it already. */
charset_choice detect_encoding_for(request_rec *r, const char *content_type, const char *bytes,
                                   apr_size_t len, int verbose);

/* ---- META promotion ------------------------------------------------------ */

struct meta_span {
    int32_t start;
    int32_t end;
};

/* The http-equiv META elements of a first block become response headers; returns where
 * the page's own Content-Type element stands, or null. */
meta_span *promote_meta(request_rec *r, const char *bytes, apr_size_t len, int verbose);

/* One META start tag as a browser reads it, for an engine that tokenizes: attrs are its
 * attributes as lower-case name / decoded value pairs ending at a null name. Sets the
 * header it asks for where that is safe, and returns 1 when the element is the page's own
 * Content-Type declaration (which sets no header). */
int promote_meta_element(request_rec *r, const char *const *attrs, int verbose);

/* Bounded, ASCII case-insensitive search; returns the offset of needle in hay or -1. */
long find_nocase(const char *hay, apr_size_t n, const char *needle, apr_size_t m);
/* The scanned text of a first block: the chunk without its last byte, ending at a NUL. */
apr_size_t scanned_length(const char *bytes, apr_size_t len);

#endif
