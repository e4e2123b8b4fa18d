/* META http-equiv promotion: the http-equiv elements of the first block become response
 * headers; the document's own Content-Type element is cut out of what is parsed, since
 * the filter labels its output itself. Only what a browser reads as a META start tag in
 * HTML content counts: the block is read by the html5 tokenizer, so that markup quoted in a
 * comment, a script, a title or an attribute value sets nothing. The tokenizer reads only
 * the scanned text (the block without its last byte, up to a NUL) and the block is never
 * changed. */
#include <string.h>

#include "encoding.h"

#include "../tokenizer/tokenizer.h"

#include "apr_cstr.h"
#include "apr_strings.h"

/* A header name is a run of letters, digits and hyphens. */
static inline int is_token(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-';
}

/* Headers that frame the message or govern the connection belong to the proxy and the
 * client alone: a page that could add "Transfer-Encoding: chunked" beside the proxy's own
 * would have the body decoded twice and the stream read out of step. */
static const char *const connection_headers[] = {
    "Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Transfer-Encoding",
    "Upgrade", nullptr,
};

/* A page grants itself no more than a browser would grant it: these a browser takes from the
 * server alone (a META Set-Cookie is ignored), and a page that shows its users' markup would
 * otherwise let them set cookies, pin keys, open the site to other origins or redirect it. */
static const char *const server_only_headers[] = {
    "Set-Cookie", "Set-Cookie2", "Strict-Transport-Security", "Public-Key-Pins",
    "Public-Key-Pins-Report-Only", "X-Frame-Options", "X-Content-Type-Options",
    "WWW-Authenticate", "Location", nullptr,
};
static const char *const server_only_prefixes[] = {
    "Access-Control-", "Cross-Origin-", "Proxy-", nullptr,
};

/* What the back-end says of caching stands: a META may add these, never replace them. */
static const char *const caching_headers[] = {
    "Cache-Control", "Pragma", "Expires", "Vary", "Age", nullptr,
};

static int in_list(const char *const *list, const char *name)
{
    for (const char *const *h = list; *h; h++)
        if (apr_cstr_casecmp(name, *h) == 0)
            return 1;
    return 0;
}

static int has_prefix(const char *const *list, const char *name)
{
    for (const char *const *h = list; *h; h++)
        if (apr_cstr_casecmpn(name, *h, strlen(*h)) == 0)
            return 1;
    return 0;
}

/* Which caching headers the back-end sent, one bit per caching_headers entry, taken when a
 * response's first META is promoted: the headers a META set afterwards are not the
 * back-end's, and a later META may replace them as it replaces any other. Kept with the
 * request it was taken for, since an internal redirect's response shares the pool. */
struct backend_caching_note {
    const request_rec *r;
    unsigned mask;
};

static const char caching_key[] = "velmark-meta-backend-caching";

static unsigned backend_caching(request_rec *r)
{
    void *data = nullptr;
    apr_pool_userdata_get(&data, caching_key, r->pool);
    backend_caching_note *note = static_cast<backend_caching_note *>(data);
    if (note && note->r == r)
        return note->mask;
    if (!note) {
        note = static_cast<backend_caching_note *>(apr_palloc(r->pool, sizeof *note));
        apr_pool_userdata_setn(note, caching_key, nullptr, r->pool);
    }
    note->r = r;
    note->mask = 0;
    for (unsigned i = 0; caching_headers[i]; i++)
        if (apr_table_get(r->headers_out, caching_headers[i]) ||
            apr_table_get(r->err_headers_out, caching_headers[i]))
            note->mask |= 1u << i;
    return note->mask;
}

static int sent_by_backend(request_rec *r, const char *name)
{
    const unsigned mask = backend_caching(r);
    for (unsigned i = 0; caching_headers[i]; i++)
        if (apr_cstr_casecmp(name, caching_headers[i]) == 0)
            return (mask >> i) & 1u;
    return 0;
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

/* The header a META element asks for, where it is safe to set. */
static void add_header(request_rec *r, const char *name, const char *value, int verbose,
                       int headers_sent)
{
    const char *refusal = nullptr;
    if (headers_sent) {
        /* Too late to be of use: said always, since the page asked for something the
         * client will not get. */
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                      "%s: Not adding header %s from HTML META: the response's headers were "
                      "sent before the element was read", log_page(r), name);
        return;
    }
    if (in_list(connection_headers, name))
        refusal = "it belongs to the connection";
    else if (in_list(server_only_headers, name) || has_prefix(server_only_prefixes, name))
        refusal = "a browser takes it from the server only";
    else if (sent_by_backend(r, name))
        refusal = "the back-end sent its own";
    else if (!field_value_is_safe(value))
        refusal = "its value holds a line break or control character";
    if (refusal) {
        if (verbose)
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                          "%s: Not adding header %s from HTML META: %s",
                          log_page(r), name, refusal);
        return;
    }
    if (verbose)
        ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "%s: Adding header [%s: %s] from HTML META",
                      log_page(r), name, value);
    apr_table_setn(r->headers_out, apr_pstrdup(r->pool, name), apr_pstrdup(r->pool, value));
}

int promote_meta_element(request_rec *r, const char *const *attrs, int verbose,
                         int headers_sent)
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
    if (apr_cstr_casecmp(equiv, "Content-Type") == 0)
        return 1;
    if (apr_cstr_casecmpn(equiv, "Content-", 8) == 0 || !content)
        return 0;
    add_header(r, equiv, content, verbose, headers_sent);
    return 0;
}

/* ---- the first block, read as a browser reads it ------------------------------------ */

/* The tokenizer hands every byte on exactly once and in order, so counting them gives a
 * tag's offset in the block. */
struct meta_scan {
    request_rec *r;
    int verbose;
    int headers_sent;
    apr_size_t offset;
    meta_span *span;
};

static void count_text(void *user, int, const char *, size_t n)
{
    static_cast<meta_scan *>(user)->offset += n;
}

static void count_bytes(void *user, const char *, size_t n)
{
    static_cast<meta_scan *>(user)->offset += n;
}

static void on_tag(void *user, const h5_tag *tag)
{
    meta_scan *scan = static_cast<meta_scan *>(user);
    const apr_size_t start = scan->offset;
    /* An overflowed tag's bytes went through tag_bytes and are counted already. */
    if (tag->raw)
        scan->offset += tag->raw_len;
    if (tag->end_tag || tag->foreign || !tag->raw || tag->overflowed ||
        !same_name(tag->lname, "meta"))
        return;

    /* Name / value pairs as promote_meta_element takes them; a browser drops an attribute
     * that repeats an earlier name. */
    const char *pairs[2 * 8 + 1];
    const char **attrs = pairs;
    if (tag->attribute_count > 8)
        attrs = static_cast<const char **>(
            apr_palloc(scan->r->pool, (2 * tag->attribute_count + 1) * sizeof(const char *)));
    apr_size_t k = 0;
    for (size_t i = 0; i < tag->attribute_count; i++) {
        const h5_attribute *a = &tag->attributes[i];
        if (a->duplicate)
            continue;
        attrs[k++] = a->lname;
        attrs[k++] = a->value;
    }
    attrs[k] = nullptr;

    if (promote_meta_element(scan->r, attrs, scan->verbose, scan->headers_sent)) {
        if (!scan->span)
            scan->span = static_cast<meta_span *>(apr_palloc(scan->r->pool, sizeof(meta_span)));
        scan->span->start = static_cast<int32_t>(start);
        scan->span->end = static_cast<int32_t>(start + tag->raw_len);
    }
}

meta_span *promote_meta(request_rec *r, const char *bytes, apr_size_t len, int verbose,
                        int headers_sent)
{
    const apr_size_t n = scanned_length(bytes, len);
    if (n == 0)
        return nullptr;

    meta_scan scan = {r, verbose, headers_sent, 0, nullptr};
    h5_sink sink;
    memset(&sink, 0, sizeof sink);
    sink.text = count_text;
    sink.tag = on_tag;
    sink.tag_bytes = count_bytes;
    sink.markup_bytes = count_text;
    h5_options options;
    h5_default_options(&options);

    h5_tokenizer *tokenizer = h5_create(&options, &sink, &scan);
    if (!tokenizer) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "%s: Cannot read the page's META elements (out of memory?): no header "
                      "taken from them", log_page(r));
        return nullptr;
    }
    /* Only tags complete within the scanned text are handed on: the text is fed, never
     * finished, so a tag that runs past its end sets nothing. */
    h5_feed(tokenizer, bytes, n);
    h5_destroy(tokenizer);
    return scan.span;
}

/* ---- the end of the page's head ------------------------------------------------------ */

/* The elements a browser keeps in the head: any other start tag opens the body. */
static const char *const head_elements[] = {
    "html", "head", "base", "basefont", "bgsound", "link", "meta", "title", "noscript",
    "noframes", "style", "script", "template", nullptr,
};

int tag_ends_head(const char *lname, apr_size_t len, int end_tag)
{
    if (end_tag)
        return (len == 4 && (same_name(lname, "head") || same_name(lname, "body") ||
                             same_name(lname, "html"))) ||
               (len == 2 && same_name(lname, "br"));
    for (const char *const *e = head_elements; *e; e++)
        if (same_name(lname, *e))
            return 0;
    return 1;
}

int text_ends_head(const char *text, apr_size_t n)
{
    for (apr_size_t i = 0; i < n; i++) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r')
            return 1;
    }
    return 0;
}

struct head_watch {
    h5_tokenizer *tokenizer;
    int ended;
};

static void watch_text(void *user, int kind, const char *raw, size_t n)
{
    head_watch *w = static_cast<head_watch *>(user);
    if (kind == H5_TEXT_DATA && !w->ended)
        w->ended = text_ends_head(raw, n);
}

static void watch_tag(void *user, const h5_tag *tag)
{
    head_watch *w = static_cast<head_watch *>(user);
    if (!w->ended)
        w->ended = tag_ends_head(tag->lname, tag->name_len, tag->end_tag);
}

static apr_status_t destroy_watch(void *v)
{
    head_watch *w = static_cast<head_watch *>(v);
    if (w->tokenizer)
        h5_destroy(w->tokenizer);
    w->tokenizer = nullptr;
    return APR_SUCCESS;
}

head_watch *head_watch_create(apr_pool_t *pool)
{
    head_watch *w = static_cast<head_watch *>(apr_pcalloc(pool, sizeof(head_watch)));
    h5_sink sink;
    memset(&sink, 0, sizeof sink);
    sink.text = watch_text;
    sink.tag = watch_tag;
    h5_options options;
    h5_default_options(&options);
    w->tokenizer = h5_create(&options, &sink, w);
    if (!w->tokenizer)
        return nullptr;
    apr_pool_cleanup_register(pool, w, destroy_watch, apr_pool_cleanup_null);
    return w;
}

int head_watch_feed(head_watch *w, const char *bytes, apr_size_t n)
{
    if (!w->ended && n)
        h5_feed(w->tokenizer, bytes, n);
    return w->ended;
}
