/* The html5 engine's own declarations: what decides, from the Content-Type and the first
 * bytes of a body, whether the engine can read the body's bytes as they are. */
#ifndef VELMARK_HTML5_H
#define VELMARK_HTML5_H

#include <stddef.h>

#include "apr_pools.h"

/* Bytes a browser looks at for a META charset before it decides. */
#define CHARSET_SNIFF_BYTES 1024u

/* What the first bytes say of the body's charset. */
struct charset_verdict {
    int ascii;           /* 1: ASCII bytes mean ASCII (UTF-8, windows-125x, Shift_JIS...) */
    int utf8;            /* 1: the page is read as UTF-8 */
    const char *source;  /* where the answer came from, for the log: "the byte-order mark" */
    char label[48];      /* the charset named there (empty where none was named) */
};

/* Decides from the response's Content-Type (may be null) and the first n bytes of the body.
 * Returns 0 when it cannot tell yet and more bytes would help; with complete set (the
 * body is no longer, or no more may be waited for) it always decides. */
int decide_charset(apr_pool_t *pool, const char *content_type, const char *bytes, size_t n,
                   int complete, charset_verdict *v);

#endif
