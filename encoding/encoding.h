/* Charsets and META http-equiv promotion: what the engines learn about a page's bytes
 * before they read it. */
#ifndef VELMARK_ENCODING_H
#define VELMARK_ENCODING_H

#include "../velmark.h"

/* ---- charsets ---------------------------------------------------------- */

/* The charset label that the first declaring META element of a page's opening bytes names,
 * read as a browser's look-ahead reads it (comments and other tags' attributes skipped,
 * http-equiv="Content-Type" with a content charset or a charset attribute, only labels
 * charset_label_usable accepts), or null. Where none is found, *refused (when not null)
 * gets the first label a META would have declared but that is unusable (for the log: cut to
 * 63 bytes and "...", unprintable bytes escaped), or null. Linear in n; allocates only the
 * label returned. */
const char *prescan_charset(apr_pool_t *pool, const char *bytes, apr_size_t n,
                            const char **refused);
/* Whether detection can decode a page by a charset label (libxml2, iconv or a label
 * browsers read as another charset). */
int charset_label_usable(const char *label);
/* Labels that browsers read as windows-1252 (ISO-8859-1, US-ASCII and their aliases), as
 * UTF-8, as a UTF-16 or UTF-32 charset, and "x-user-defined". */
int is_latin1_label(const char *name);
int is_utf8_label(const char *name);
int is_wide_label(const char *name);
int is_user_defined_label(const char *name);

/* ---- META promotion ------------------------------------------------------ */

struct meta_span {
    int32_t start;
    int32_t end;
};

/* The http-equiv META elements of a first block become response headers; returns where
 * the page's own Content-Type element stands, or null. With headers_sent, no header is set:
 * each one the page asks for is named in a warning instead. */
meta_span *promote_meta(request_rec *r, const char *bytes, apr_size_t len, int verbose,
                        int headers_sent);

/* One META start tag as a browser reads it, for an engine that tokenizes: attrs are its
 * attributes as lower-case name / decoded value pairs ending at a null name. Sets the
 * header it asks for where that is safe, and returns 1 when the element is the page's own
 * Content-Type declaration (which sets no header). */
int promote_meta_element(request_rec *r, const char *const *attrs, int verbose,
                         int headers_sent);

/* Where the page's head has plainly ended, as a browser's tree builder sees it: a start tag
 * of an element it puts into the body (<body> itself among them), an end tag of head, body
 * or html (or </br>), or character data that is not white space. A FLUSH that waits for
 * the META window need not wait past that point. lname is lower-cased, len its length. */
int tag_ends_head(const char *lname, apr_size_t len, int end_tag);
int text_ends_head(const char *text, apr_size_t n);

/* The same question of a page read piece by piece from its first byte: each feed says
 * whether the head has ended in what was read so far. Null if memory could not be had;
 * freed with the pool. */
struct head_watch;
head_watch *head_watch_create(apr_pool_t *pool);
int head_watch_feed(head_watch *w, const char *bytes, apr_size_t n);

/* The scanned text of a first block: the chunk without its last byte, ending at a NUL. */
apr_size_t scanned_length(const char *bytes, apr_size_t len);

#endif
