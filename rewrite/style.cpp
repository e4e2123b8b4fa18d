/* Style text read as CSS (css/reader.h), for every part that rewrites it: a <style>
 * element's text and a style attribute in both engines, a text/css response in the style
 * sheet engine. Each URL the reader finds is rewritten by the link rules, matched as CSS
 * reads it, and written back in its own quoting. */
#include <stdlib.h>
#include <string.h>

#include "rewrite.h"
#include "../css/reader.h"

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

/* ---- style text in a page ------------------------------------------------------------ */

/* The rewritten text, grown on the heap: the text buffer holds each rewritten URL meanwhile. */
struct text_out {
    const value_place *where;   /* the style element or attribute, for messages */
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
    if (!rewrite_link_value(ctx, value, value_len, &link, o->where)) {
        text_put(o, raw, raw_len);
        return;
    }
    css_write_url(ctx->buf, link.len, quote, text_put, o);
    ctx->used = 0;
}

void css_rewrite_text(filter_ctx *ctx, const value_place *where)
{
    const apr_size_t n = ctx->used;
    /* The reader reads a copy: the link rules write each result into the text buffer. */
    char *text = static_cast<char *>(malloc(n ? n : 1));
    text_out o = {where, ctx, nullptr, 0, 0, !text};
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
                      "%s: Cannot rewrite the URLs of a style element of %lu bytes (out of "
                      "memory, or the result too long): written as it came",
                      log_page(ctx->f->r), static_cast<unsigned long>(n));
        ctx->used = 0;
        if (text)
            buf_append(ctx, text, n);
    }
    free(o.bytes);
    free(text);
}

void css_rewrite_value(filter_ctx *ctx, const value_place *where)
{
    ctx->used = static_cast<uint32_t>(strlen(ctx->buf));
    css_rewrite_text(ctx, where);
    if (!buf_append(ctx, "", 1)) {
        /* No room for the NUL: the text as it was before is no longer there either. */
        ctx->used = 0;
        buf_append(ctx, "", 1);
    }
}
