/* META http-equiv promotion: the http-equiv elements of the first block become response
 * headers; the document's own Content-Type element is cut out of what is parsed, since
 * the filter labels its output itself. Every scan stays inside the scanned text (the
 * block without its last byte, up to a NUL) and the block is never changed. */
#include <string.h>

#include "encoding.h"

#include "apr_strings.h"

static inline int is_alpha(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

static inline int is_token(unsigned char c)
{
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '-';
}

static inline int is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/* The value of the first lower-case "content" at or after `from` that is followed by "=".
 * Null where there is none, or where a quoted value is never closed. */
static const char *content_value(request_rec *r, const char *text, apr_size_t n, apr_size_t from)
{
    apr_size_t p = from;
    for (;;) {
        const char *c = static_cast<const char *>(memmem(text + p, n - p, "content", 7));
        if (!c)
            return nullptr;
        p = (c - text) + 7;
        while (p < n && is_space(text[p]))
            p++;
        if (p < n && text[p] == '=')
            break;
    }
    p++;
    while (p < n && is_space(text[p]))
        p++;
    if (p >= n)
        return "";
    if (text[p] == '"' || text[p] == '\'') {
        const char *close = static_cast<const char *>(memchr(text + p + 1, text[p], n - p - 1));
        if (!close)
            return nullptr;
        return apr_pstrndup(r->pool, text + p + 1, close - (text + p + 1));
    }
    apr_size_t e = p;
    while (e < n && !is_space(text[e]) && text[e] != '>')
        e++;
    return apr_pstrndup(r->pool, text + p, e - p);
}

/* A field value may hold visible characters, spaces and tabs, and nothing that could end
 * the header or start another one. */
static int field_value_is_safe(const char *value)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; p++)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7F)
            return 0;
    return 1;
}

/* Headers that frame the message or govern the connection belong to the proxy and the
 * client alone: a page that could add "Transfer-Encoding: chunked" beside the proxy's own
 * would have the body decoded twice and the stream read out of step. */
static const char *const connection_headers[] = {
    "Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Transfer-Encoding",
    "Upgrade", nullptr,
};

static int is_connection_header(const char *name)
{
    for (const char *const *h = connection_headers; *h; h++)
        if (strcasecmp(name, *h) == 0)
            return 1;
    return 0;
}

/* The header a META element asks for, where it is safe to set. */
static void add_header(request_rec *r, const char *name, const char *value, int verbose)
{
    if (is_connection_header(name)) {
        if (verbose)
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                          "Not adding header %s from HTML META: it belongs to the "
                          "connection",
                          name);
        return;
    }
    if (!field_value_is_safe(value)) {
        if (verbose)
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                          "Not adding header %s from HTML META: its value holds a line "
                          "break or control character",
                          name);
        return;
    }
    if (verbose)
        ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "Adding header [%s: %s] from HTML META",
                      name, value);
    apr_table_setn(r->headers_out, name, value);
}

int promote_meta_element(request_rec *r, const char *const *attrs, int verbose)
{
    const char *equiv = nullptr, *content = nullptr;
    for (const char *const *a = attrs; a[0]; a += 2) {
        if (!equiv && strcmp(a[0], "http-equiv") == 0)
            equiv = a[1];
        else if (!content && strcmp(a[0], "content") == 0)
            content = a[1];
    }
    if (!equiv || !*equiv)
        return 0;
    apr_size_t n = 0;
    while (is_token(static_cast<unsigned char>(equiv[n])))
        n++;
    if (n == 0 || equiv[n])
        return 0;
    if (strcasecmp(equiv, "Content-Type") == 0)
        return 1;
    if (strncasecmp(equiv, "Content-", 8) == 0 || !content)
        return 0;
    add_header(r, apr_pstrdup(r->pool, equiv), apr_pstrdup(r->pool, content), verbose);
    return 0;
}

meta_span *promote_meta(request_rec *r, const char *bytes, apr_size_t len, int verbose)
{
    const apr_size_t n = scanned_length(bytes, len);
    meta_span *span = nullptr;

    for (apr_size_t at = 0; at < n;) {
        long m = find_nocase(bytes + at, n - at, "<meta", 5);
        if (m < 0)
            break;
        const apr_size_t s = at + m;
        const char *gt = static_cast<const char *>(memchr(bytes + s, '>', n - s));
        if (!gt)
            break;
        const apr_size_t end = gt - bytes + 1;

        /* The last http-equiv of the start tag. */
        long he = -1;
        for (apr_size_t from = s; from < end;) {
            long k = find_nocase(bytes + from, end - from, "http-equiv", 10);
            if (k < 0)
                break;
            he = from + k;
            from = he + 1;
        }
        if (he < 0) {
            at = s + 1;
            continue;
        }
        at = end;

        apr_size_t q = he + 11;
        while (q < n && !is_alpha(bytes[q]))
            q++;
        if (q >= n)
            break;
        apr_size_t e = q;
        while (e < n && is_token(bytes[e]))
            e++;
        const char *name = apr_pstrndup(r->pool, bytes + q, e - q);

        if (strncasecmp(name, "Content-Type", 12) == 0) {
            span = static_cast<meta_span *>(apr_palloc(r->pool, sizeof(meta_span)));
            span->start = static_cast<int32_t>(s);
            span->end = static_cast<int32_t>(end);
            continue;
        }
        if (strncasecmp(name, "Content-", 8) == 0)
            continue;

        if (is_connection_header(name)) {
            if (verbose)
                ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                              "Not adding header %s from HTML META: it belongs to the "
                              "connection",
                              name);
            continue;
        }

        const char *value = content_value(r, bytes, n, s);
        if (!value)
            continue;
        if (!field_value_is_safe(value)) {
            if (verbose)
                ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                              "Not adding header %s from HTML META: its value holds a line "
                              "break or control character",
                              name);
            continue;
        }
        if (verbose)
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "Adding header [%s: %s] from HTML META",
                          name, value);
        apr_table_setn(r->headers_out, name, value);
    }
    return span;
}
