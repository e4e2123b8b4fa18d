/* The style sheet engine: a text/css response (with VelmarkStylesheets On) goes through the
 * CSS reader, and each URL in it (url(), url("") and src("") functions, @import strings,
 * image-set() candidates) is rewritten by the link rules, matched against the URL as CSS
 * reads it, escapes decoded; every other byte is copied as it came, and so is the
 * Content-Type. */
#include <stdlib.h>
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

/* ---- writing a URL back ------------------------------------------------------------ */

void css_write_url(const char *value, apr_size_t n, int quote,
                   void (*write)(void *user, const char *bytes, apr_size_t n), void *user)
{
    static const char hex[] = "0123456789abcdef";
    apr_size_t run = 0;
    for (apr_size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        /* In a string only its quote, the backslash and line breaks end or change it; a
         * url token also ends at white space and breaks at quotes and parentheses. */
        const int special =
            c == '\\' || c < 0x20 || c == 0x7F ||
            (quote == CSS_UNQUOTED ? c == ' ' || c == '"' || c == '\'' || c == '(' || c == ')'
                                   : c == static_cast<unsigned char>(quote));
        if (!special)
            continue;
        write(user, value + run, i - run);
        char esc[5] = {'\\', 0, 0, 0, 0};
        apr_size_t k = 1;
        if (c < 0x20 || c == 0x7F) {
            /* A hex escape, ended by a space so that what follows cannot extend it. */
            if (c >= 0x10)
                esc[k++] = hex[c >> 4];
            esc[k++] = hex[c & 15];
            esc[k++] = ' ';
        }
        else {
            esc[k++] = static_cast<char>(c);
        }
        write(user, esc, k);
        run = i + 1;
    }
    write(user, value + run, n - run);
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
    if (!ctx->have_link_rules || !rewrite_link_value(ctx, value, value_len, &link)) {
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
                  "A URL in the style sheet runs past %lu bytes: written as it came, "
                  "without rewriting", static_cast<unsigned long>(limit));
}

/* ---- style text in a page ------------------------------------------------------------ */

/* The rewritten text, grown on the heap: the text buffer holds each rewritten URL meanwhile. */
struct text_out {
    filter_ctx *ctx;
    char *bytes;
    apr_size_t len, size;
    int failed;
};

static void text_put(void *user, const char *bytes, apr_size_t n)
{
    text_out *o = static_cast<text_out *>(user);
    if (o->failed || !n)
        return;
    if (o->len + n > o->size) {
        apr_size_t size = o->size ? 2 * o->size : 4096;
        while (size < o->len + n)
            size *= 2;
        char *grown = size < TEXT_LIMIT ? static_cast<char *>(realloc(o->bytes, size)) : nullptr;
        if (!grown) {
            o->failed = 1;
            return;
        }
        o->bytes = grown;
        o->size = size;
    }
    memcpy(o->bytes + o->len, bytes, n);
    o->len += n;
}

static void text_text(void *user, const char *raw, size_t n)
{
    text_put(user, raw, n);
}

static void text_url(void *user, const char *raw, size_t raw_len, const char *value,
                     size_t value_len, int quote)
{
    text_out *o = static_cast<text_out *>(user);
    filter_ctx *ctx = o->ctx;
    link_result link;
    if (!rewrite_link_value(ctx, value, value_len, &link)) {
        text_put(o, raw, raw_len);
        return;
    }
    css_write_url(ctx->buf, link.len, quote, text_put, o);
    ctx->used = 0;
}

void css_rewrite_text(filter_ctx *ctx)
{
    const apr_size_t n = ctx->used;
    /* The reader reads a copy: the link rules write each result into the text buffer. */
    char *text = static_cast<char *>(malloc(n ? n : 1));
    text_out o = {ctx, nullptr, 0, 0, !text};
    const css_sink sink = {text_text, text_url, nullptr};
    css_reader *reader = text ? css_create(&sink, &o, TEXT_LIMIT) : nullptr;
    if (reader) {
        memcpy(text, ctx->buf, n);
        css_feed(reader, text, n);
        css_finish(reader);
        css_destroy(reader);
    }
    else {
        o.failed = 1;
    }
    ctx->used = 0;
    if (o.failed || !buf_append(ctx, o.bytes, o.len)) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                      "Cannot rewrite the URLs of a style element of %lu bytes (out of memory, "
                      "or the result too long): written as it came",
                      static_cast<unsigned long>(n));
        ctx->used = 0;
        if (text)
            buf_append(ctx, text, n);
    }
    free(o.bytes);
    free(text);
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
                      "Cannot create the style sheet reader (out of memory?): passing the "
                      "body through unchanged");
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
