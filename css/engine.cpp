/* The style sheet engine: a text/css response (with VelmarkStylesheets On) goes through the
 * CSS reader, and each URL in it (url(), url("") and src("") functions, @import strings,
 * image-set() candidates) is rewritten by the link rules, matched against the URL as CSS
 * reads it, escapes decoded; every other byte is copied as it came, and so is the
 * Content-Type. */
#include <string.h>

#include "css.h"
#include "reader.h"
#include "../output/output.h"
#include "../rewrite/rewrite.h"

struct css_state {
    filter_ctx *ctx;
    css_reader *reader;
    int overflow_logged;
};

static inline css_state *C(filter_ctx *ctx)
{
    return static_cast<css_state *>(ctx->engine_state);
}

/* ---- the reader's events ------------------------------------------------------------ */

static void put(void *user, const char *bytes, apr_size_t n)
{
    out_write(static_cast<filter_ctx *>(user), bytes, n);
}

static void on_text(void *user, const char *raw, size_t n)
{
    out_write(static_cast<css_state *>(user)->ctx, raw, n);
}

static void on_url(void *user, const char *raw, size_t raw_len, const char *value,
                   size_t value_len, int quote)
{
    filter_ctx *ctx = static_cast<css_state *>(user)->ctx;
    link_result link;
    if (!ctx->have_link_rules ||
        !rewrite_link_value(ctx, value, value_len, &link, &stylesheet_place)) {
        out_write(ctx, raw, raw_len);
        return;
    }
    css_write_url(ctx->buf, link.len, quote, put, ctx);
    ctx->used = 0;
}

static void on_overflow(void *user, size_t limit)
{
    css_state *st = static_cast<css_state *>(user);
    if (st->overflow_logged)
        return;
    st->overflow_logged = 1;
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, st->ctx->f->r,
                  "%s: A URL in the style sheet runs past %lu bytes: written as it came, "
                  "without rewriting",
                  log_page(st->ctx->f->r), static_cast<unsigned long>(limit));
}

/* ---- the engine's operations ----------------------------------------------------------- */

static apr_status_t destroy_reader(void *reader)
{
    css_destroy(static_cast<css_reader *>(reader));
    return APR_SUCCESS;
}

static void css_begin(filter_ctx *ctx)
{
    request_rec *r = ctx->f->r;
    css_state *st = static_cast<css_state *>(apr_pcalloc(r->pool, sizeof(css_state)));
    st->ctx = ctx;
    ctx->engine_state = st;
    const css_sink sink = {on_text, on_url, on_overflow};
    st->reader = css_create(&sink, st, TEXT_LIMIT);
    if (!st->reader) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "%s: Cannot create the style sheet reader (out of memory?): passing the "
                      "body through unchanged", log_page(r));
        return;
    }
    apr_pool_cleanup_register(r->pool, st->reader, destroy_reader, apr_pool_cleanup_null);
}

static void css_feed_bytes(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    if (!ctx->engine_state)
        css_begin(ctx);
    if (C(ctx)->reader)
        css_feed(C(ctx)->reader, bytes, n);
    else
        out_write(ctx, bytes, n);
}

/* Everything but the URL the reader is inside has been written: a URL a flush cut in two
 * would go out unrewritten. */
static void css_flush(filter_ctx *) {}

static void css_end(filter_ctx *ctx)
{
    if (!ctx->engine_state)
        css_begin(ctx);
    css_state *st = C(ctx);
    if (!st->reader)
        return;
    css_finish(st->reader);
    apr_pool_cleanup_run(ctx->f->r->pool, st->reader, destroy_reader);
    st->reader = nullptr;
}

static void css_flush_in_window(filter_ctx *) {}

const engine_ops css_engine = {"css",     css_begin, css_feed_bytes,
                               css_flush, css_end,   css_flush_in_window};
