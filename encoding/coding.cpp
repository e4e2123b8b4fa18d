/* Content codings. The filter reads only bodies that reach it uncompressed; INFLATE, where it
 * runs ahead of velmark, unpacks gzip and nothing else. A client asks for more (a browser
 * for "gzip, deflate, br, zstd") and the proxy passes its Accept-Encoding on, so a back-end
 * that prefers brotli would answer with a body that velmark can only pass on unrewritten.
 * On a request whose response velmark may rewrite, the back-end is therefore offered only
 * what the chain can undo; what the client accepts still decides what the front-end sends,
 * since its value is put back before DEFLATE, behind velmark, looks at it. */
#include <string.h>

#include "coding.h"
#include "../ascii.h"

#include "http_request.h"
#include "apr_strings.h"

namespace {

/* The codings that INFLATE undoes (it looks for gzip alone, under either name). */
const char *const inflate_codings[] = {"gzip", "x-gzip", nullptr};

int same_nocase(const char *a, apr_size_t n, const char *b)
{
    return strlen(b) == n && strncasecmp(a, b, n) == 0;
}

/* Whether an entry's parameters (the text after its first ';') hold q=0, which refuses the
 * coding. */
int refused(const char *p, const char *end)
{
    while (p < end) {
        while (p < end && (is_http_space(*p) || *p == ';'))
            p++;
        if (p < end && (*p == 'q' || *p == 'Q')) {
            const char *q = p + 1;
            while (q < end && is_http_space(*q))
                q++;
            if (q < end && *q == '=') {
                for (q++; q < end && is_http_space(*q); q++)
                    ;
                if (q == end || *q != '0')
                    return 0;
                for (q++; q < end && (*q == '0' || *q == '.'); q++)
                    ;
                return q == end || is_http_space(*q) || *q == ';';
            }
        }
        while (p < end && *p != ';')
            p++;
    }
    return 0;
}

int kept(const char *coding, apr_size_t n, int inflate_ahead)
{
    if (same_nocase(coding, n, "identity"))
        return 1;
    if (inflate_ahead)
        for (const char *const *c = inflate_codings; *c; c++)
            if (same_nocase(coding, n, *c))
                return 1;
    return 0;
}

/* velmark's own filter record, or mod_filter's harness declared under its name. */
int is_velmark(const ap_filter_t *f, const ap_filter_rec_t *velmark)
{
    return f->frec == velmark || (f->frec->name && strcasecmp(f->frec->name, "velmark") == 0);
}

/* Puts the client's Accept-Encoding back on the request once the back-end has been asked:
 * the first brigade of the response arrives after the proxy built its request. Its type
 * puts it ahead of DEFLATE, a content-set filter that compresses by the client's value
 * (one of the same type would come behind the DEFLATE that SetOutputFilter added first). */
apr_status_t restore_accept_encoding(ap_filter_t *f, apr_bucket_brigade *bb)
{
    const char *client = static_cast<const char *>(f->ctx);
    if (client)
        apr_table_set(f->r->headers_in, "Accept-Encoding", client);
    else
        apr_table_unset(f->r->headers_in, "Accept-Encoding");
    ap_remove_output_filter(f);
    return ap_pass_brigade(f->next, bb);
}

/* A filter record of our own that is never registered by name, as mod_filter's harnesses
 * are not: nothing but this hook may put it into a chain. */
ap_filter_rec_t *restore_filter()
{
    static ap_filter_rec_t rec = [] {
        ap_filter_rec_t made;
        memset(&made, 0, sizeof(made));
        made.name = "velmark_accept_encoding";
        made.filter_func.out_func = restore_accept_encoding;
        made.ftype = static_cast<ap_filter_type>(AP_FTYPE_CONTENT_SET - 1);
        return made;
    }();
    return &rec;
}

}  // namespace

const char *trimmed_accept_encoding(apr_pool_t *pool, const char *client, int inflate_ahead)
{
    if (!client)
        return "identity";
    const apr_size_t n = strlen(client);
    char *out = static_cast<char *>(apr_palloc(pool, n + sizeof("identity")));
    apr_size_t used = 0;
    for (const char *p = client, *end = client + n; p < end;) {
        const char *comma = static_cast<const char *>(memchr(p, ',', end - p));
        const char *stop = comma ? comma : end;
        while (p < stop && is_http_space(*p))
            p++;
        const char *last = stop;
        while (last > p && is_http_space(last[-1]))
            last--;
        const char *token = p;
        while (p < last && *p != ';' && !is_http_space(*p))
            p++;
        if (kept(token, p - token, inflate_ahead) && !refused(p, last)) {
            if (used) {
                memcpy(out + used, ", ", 2);
                used += 2;
            }
            memcpy(out + used, token, last - token);
            used += last - token;
        }
        p = comma ? comma + 1 : end;
    }
    if (!used)
        return "identity";
    out[used] = '\0';
    return out;
}

void trim_accept_encoding(request_rec *r)
{
    ap_filter_rec_t *velmark = ap_get_output_filter_handle("velmark");
    ap_filter_rec_t *inflate = ap_get_output_filter_handle("inflate");
    int inflate_ahead = 0;
    const ap_filter_t *f = r->output_filters;
    for (; f; f = f->next) {
        if (is_velmark(f, velmark))
            break;
        if (inflate && f->frec == inflate)
            inflate_ahead = 1;
    }
    if (!f)
        return;

    const char *client = apr_table_get(r->headers_in, "Accept-Encoding");
    const char *sent = trimmed_accept_encoding(r->pool, client, inflate_ahead);
    if (client && strcmp(client, sent) == 0)
        return;
    apr_table_set(r->headers_in, "Accept-Encoding", sent);
    ap_add_output_filter_handle(restore_filter(), const_cast<char *>(client), r, r->connection);

    const dir_conf *conf =
        static_cast<const dir_conf *>(ap_get_module_config(r->per_dir_config, &velmark_module));
    if (conf && conf->log_verbose)
        ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                      "%s: Accept-Encoding to the back-end: %s (the client sent %s)",
                      log_page(r), sent, client ? client : "none");
}
