/* Charset detection and decoding for the libxml2 engine: which encoding its parser is
 * created with, and how the filter decodes the body to UTF-8 before the parser sees it. */
#ifndef VELMARK_LIBXML2_CHARSET_H
#define VELMARK_LIBXML2_CHARSET_H

#include <iconv.h>

#include <libxml/encoding.h>

#include "../velmark.h"
#include "../encoding/encoding.h"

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

/* ---- detection ---------------------------------------------------------- */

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

/* Bounded, ASCII case-insensitive search; returns the offset of needle in hay or -1. */
long find_nocase(const char *hay, apr_size_t n, const char *needle, apr_size_t m);

#endif
