/* Style sheets read as CSS: the engine that rewrites the URLs of text/css responses with the
 * link rules (VelmarkStylesheets), and how a rewritten URL is written back. */
#ifndef VELMARK_CSS_H
#define VELMARK_CSS_H

#include "../velmark.h"

extern const engine_ops css_engine;

/* A URL written back as CSS reads it in its place: between the quote it had (CSS_DOUBLE,
 * CSS_SINGLE), or as a url token's text (CSS_UNQUOTED), with what would end or break it
 * escaped. write(user, bytes, n) takes the pieces in order. */
void css_write_url(const char *value, apr_size_t n, int quote,
                   void (*write)(void *user, const char *bytes, apr_size_t n), void *user);

#endif
