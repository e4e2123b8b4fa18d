/* The response headers that carry URLs into the page's world: each <URL> of a Link header
 * (preload and modulepreload are how pages fetch their bundles), the URL of a Refresh
 * header, Content-Location. They are rewritten by the link rules, as a link attribute
 * would be, once per response while the headers can still change. Location is left to the
 * proxy's reverse mapping, which knows the back-end's address better than a rule does. */
#include <string.h>

#include "rewrite.h"
#include "../ascii.h"

#include "apr_strings.h"
#include "apr_tables.h"

namespace {

enum header_kind { HEADER_LINK, HEADER_REFRESH, HEADER_CONTENT_LOCATION };

struct header_row {
    const char *name;
    header_kind kind;
    value_place place;   /* for the messages */
};

const header_row url_headers[] = {
    {"Link", HEADER_LINK, {nullptr, "Link"}},
    {"Refresh", HEADER_REFRESH, {nullptr, "Refresh"}},
    {"Content-Location", HEADER_CONTENT_LOCATION, {nullptr, "Content-Location"}},
    {nullptr, HEADER_LINK, {nullptr, nullptr}},
};

/* One header value being rewritten: the parts of the new value, which point into the old
 * one wherever it stays, so that a value none of whose URLs changes costs no copy. */
struct header_edit {
    filter_ctx *ctx;
    const value_place *where;
    const char *value;
    apr_size_t kept;             /* bytes of value before this offset are in parts */
    apr_array_header_t *parts;   /* struct iovec; null until a URL changes */
};

/* The URL at value[s, e) through the link rules, as a link attribute's value. */
void rewrite_url(header_edit *edit, apr_size_t s, apr_size_t e)
{
    filter_ctx *ctx = edit->ctx;
    const apr_size_t n = e - s;
    if (n == 0)
        return;
    ctx->used = 0;
    if (!buf_append(ctx, edit->value + s, n) || !buf_append(ctx, "", 1))
        return;   /* a header is far below the buffer's limit: only an allocation fails here,
                     and buf_reserve has logged it; the URL stays as it came */
    rewrite_value(ctx, VALUE_LINK, edit->where);
    const apr_size_t m = strlen(ctx->buf);
    if (m == n && memcmp(ctx->buf, edit->value + s, n) == 0)
        return;
    apr_pool_t *pool = ctx->f->r->pool;
    if (!edit->parts)
        edit->parts = apr_array_make(pool, 8, sizeof(struct iovec));
    struct iovec *before = static_cast<struct iovec *>(apr_array_push(edit->parts));
    before->iov_base = const_cast<char *>(edit->value + edit->kept);
    before->iov_len = s - edit->kept;
    struct iovec *url = static_cast<struct iovec *>(apr_array_push(edit->parts));
    url->iov_base = apr_pstrmemdup(pool, ctx->buf, m);
    url->iov_len = m;
    edit->kept = e;
}

/* Each <URL> of a comma-separated list; parameters stay byte for byte, and a comma inside a
 * quoted parameter value does not end an entry. An entry that does not start with '<' is
 * passed over. */
void rewrite_link_header(header_edit *edit)
{
    const char *v = edit->value;
    const apr_size_t n = strlen(v);
    apr_size_t p = 0;
    while (p < n) {
        while (p < n && (is_space(v[p]) || v[p] == ','))
            p++;
        if (p < n && v[p] == '<') {
            const char *close = static_cast<const char *>(memchr(v + p + 1, '>', n - p - 1));
            if (!close)
                return;
            const apr_size_t e = close - v;
            rewrite_url(edit, p + 1, e);
            p = e + 1;
        }
        while (p < n && v[p] != ',') {
            if (v[p] == '"') {
                for (p++; p < n && v[p] != '"'; p++)
                    if (v[p] == '\\' && p + 1 < n)
                        p++;
            }
            p++;
        }
    }
}

/* A value that is one URL or one refresh declaration, through the routine that rewrites the
 * same text in an attribute (a refresh META's content: the URL after the delay). */
void rewrite_whole_value(header_edit *edit, int kind)
{
    filter_ctx *ctx = edit->ctx;
    const apr_size_t n = strlen(edit->value);
    ctx->used = 0;
    if (n == 0 || !buf_append(ctx, edit->value, n + 1))
        return;
    rewrite_value(ctx, kind, edit->where);
    const apr_size_t m = strlen(ctx->buf);
    if (m == n && memcmp(ctx->buf, edit->value, n) == 0)
        return;
    edit->parts = apr_array_make(ctx->f->r->pool, 1, sizeof(struct iovec));
    struct iovec *whole = static_cast<struct iovec *>(apr_array_push(edit->parts));
    whole->iov_base = apr_pstrmemdup(ctx->f->r->pool, ctx->buf, m);
    whole->iov_len = m;
    edit->kept = n;
}

/* Is this value one of those the headers held when they were marked? */
int was_marked(const header_marks *marks, const char *value)
{
    for (int i = 0; i < marks->count; i++)
        if (marks->values[i] == value)
            return 1;
    return marks->overflowed;
}

void rewrite_table(filter_ctx *ctx, apr_table_t *table, const header_marks *marks)
{
    request_rec *r = ctx->f->r;
    const apr_array_header_t *elts = apr_table_elts(table);
    apr_table_entry_t *entries = reinterpret_cast<apr_table_entry_t *>(elts->elts);
    for (int i = 0; i < elts->nelts; i++) {
        apr_table_entry_t *entry = &entries[i];
        if (!entry->key || !entry->val)
            continue;
        const header_row *row = url_headers;
        while (row->name && strcasecmp(entry->key, row->name) != 0)
            row++;
        if (!row->name || (marks && was_marked(marks, entry->val)))
            continue;
        header_edit edit = {ctx, &row->place, entry->val, 0, nullptr};
        switch (row->kind) {
        case HEADER_LINK:
            rewrite_link_header(&edit);
            break;
        case HEADER_REFRESH:
            rewrite_whole_value(&edit, VALUE_REFRESH);
            break;
        case HEADER_CONTENT_LOCATION:
            rewrite_whole_value(&edit, VALUE_LINK);
            break;
        }
        if (!edit.parts)
            continue;
        struct iovec *rest = static_cast<struct iovec *>(apr_array_push(edit.parts));
        rest->iov_base = const_cast<char *>(entry->val + edit.kept);
        rest->iov_len = strlen(entry->val + edit.kept);
        /* Only the value changes: the table's index over the keys stays valid. */
        entry->val = apr_pstrcatv(r->pool, reinterpret_cast<struct iovec *>(edit.parts->elts),
                                  edit.parts->nelts, nullptr);
        if (ctx->conf->log_verbose)
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "%s: Rewrote the %s header: %s",
                          log_page(r), row->name, entry->val);
    }
}

}  // namespace

void rewrite_headers(filter_ctx *ctx)
{
    if (!ctx->have_link_rules)
        return;
    request_rec *r = ctx->f->r;
    rewrite_table(ctx, r->headers_out, nullptr);
    rewrite_table(ctx, r->err_headers_out, nullptr);
    ctx->used = 0;
}

void mark_url_headers(filter_ctx *ctx, header_marks *marks)
{
    marks->count = 0;
    marks->overflowed = 0;
    const apr_array_header_t *elts = apr_table_elts(ctx->f->r->headers_out);
    const apr_table_entry_t *entries = reinterpret_cast<const apr_table_entry_t *>(elts->elts);
    for (int i = 0; i < elts->nelts; i++) {
        if (!entries[i].key || !entries[i].val)
            continue;
        const header_row *row = url_headers;
        while (row->name && strcasecmp(entries[i].key, row->name) != 0)
            row++;
        if (!row->name)
            continue;
        if (marks->count == HEADER_MARKS_MAX) {
            marks->overflowed = 1;  /* too many to tell apart: none is taken for new */
            return;
        }
        marks->values[marks->count++] = entries[i].val;
    }
}

void rewrite_new_url_headers(filter_ctx *ctx, const header_marks *marks)
{
    if (!ctx->have_link_rules)
        return;
    rewrite_table(ctx, ctx->f->r->headers_out, marks);
    ctx->used = 0;
}
