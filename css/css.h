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

/* Whether the section rewrites style text by the link rules (VelmarkStylesheets, with link
 * rules to apply). */
static inline int rewrites_styles(const filter_ctx *ctx)
{
    return ctx->conf->stylesheets && ctx->have_link_rules;
}

/* The text of a <style> element in the text buffer (its `used` bytes, no NUL needed), its
 * URLs rewritten by the link rules as a style sheet's are: the result takes its place, in
 * `used` bytes. Text that cannot be rewritten (no memory, or a result past the text limit)
 * stays as it was, with one log line. */
void css_rewrite_text(filter_ctx *ctx);

#endif
