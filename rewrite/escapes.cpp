/* Relative URLs that climb out of the published prefix. A relative URL resolves against the
 * page's URL, and the page has two: the back-end's, against which the application wrote it,
 * and the front-end's, one path deeper or shallower. Below the prefix the two agree; a URL
 * whose ".." segments climb above it leaves the published path on the front-end, where the
 * back-end meant a URL of its own (Trac's "../../chrome/common/feed.png" on /wiki/TracRss).
 * Such a URL is resolved against the back-end's URL of the request (or the page's
 * <base href>), mapped by the link rules as an absolute URL, else as a root-relative path,
 * and written as the rules give it. A URL that stays inside keeps its bytes; one that no
 * rule maps stays as it is.
 *
 * The back-end's URL is the proxy's: r->filename is "proxy:http://host:port/path?query"
 * for a request mod_proxy serves. The published prefix is the path of the <Location>
 * section that holds the rules (dir_conf's prefix). Without either nothing is resolved. */
#include <string.h>

#include "rewrite.h"

#include "apr_strings.h"

/* What one response's relative URLs resolve against; made at the first that may climb. */
struct escape_state {
    int usable;               /* a prefix, and the front-end's page path */
    const char *front_dir;    /* the front-end page's directory: "/trac/wiki/" */
    const char *origin;       /* the back-end's "http://host:port", or null */
    const char *back_dir;     /* the back-end page's directory: "/wiki/" */
    int base_seen;            /* the first <base href> has been taken */
};

static inline int is_slash(char c)
{
    return c == '/' || c == '\\';
}

/* "." or "%2e" in any case; ".." with either dot so written. */
static int dots_in(const char *s, apr_size_t n)
{
    int dots = 0;
    for (apr_size_t i = 0; i < n;) {
        if (s[i] == '.') {
            i++;
        }
        else if (i + 3 <= n && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') {
            i += 3;
        }
        else {
            return 0;
        }
        dots++;
    }
    return dots;
}

/* The length of a value's path part: up to its query or fragment. */
static apr_size_t path_length(const char *v, apr_size_t len)
{
    apr_size_t i = 0;
    while (i < len && v[i] != '?' && v[i] != '#')
        i++;
    return i;
}

static int has_scheme(const char *v, apr_size_t len)
{
    unsigned char c = static_cast<unsigned char>(v[0]);
    if (!((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))
        return 0;
    for (apr_size_t i = 1; i < len; i++) {
        c = static_cast<unsigned char>(v[i]);
        if (c == ':')
            return 1;
        if (!(((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.'))
            return 0;
    }
    return 0;
}

int url_may_climb_slow(const char *v, apr_size_t len)
{
    while (len && (v[0] == ' ' || v[0] == '\t' || v[0] == '\n' || v[0] == '\r' || v[0] == '\f')) {
        v++;
        len--;
    }
    if (!len || is_slash(v[0]) || v[0] == '?' || v[0] == '#' || has_scheme(v, len))
        return 0;
    const apr_size_t n = path_length(v, len);
    for (apr_size_t i = 0; i < n;) {
        apr_size_t j = i;
        while (j < n && !is_slash(v[j]))
            j++;
        if (dots_in(v + i, j - i) == 2)
            return 1;
        i = j + 1;
    }
    return 0;
}

const char *resolve_relative(apr_pool_t *pool, const char *dir, const char *ref, apr_size_t len)
{
    while (len && (ref[0] == ' ' || ref[0] == '\t' || ref[0] == '\n' || ref[0] == '\r' ||
                   ref[0] == '\f')) {
        ref++;
        len--;
    }
    while (len && (ref[len - 1] == ' ' || ref[len - 1] == '\t' || ref[len - 1] == '\n' ||
                   ref[len - 1] == '\r' || ref[len - 1] == '\f'))
        len--;
    const apr_size_t dir_len = strlen(dir);
    const apr_size_t n = path_length(ref, len);
    /* The merged path, "dir" then the reference's path, never grows by the removal of its
     * dot segments; the rest is added after them. */
    char *merged = static_cast<char *>(apr_palloc(pool, dir_len + n + 1));
    memcpy(merged, dir, dir_len);
    memcpy(merged + dir_len, ref, n);
    const apr_size_t m = dir_len + n;
    char *out = static_cast<char *>(apr_palloc(pool, m + 2 + (len - n)));
    apr_size_t o = 0;
    /* Segment by segment after the leading slash, as a browser's URL parser takes them: ".."
     * drops the last segment (none above the root), "." is nothing, and either one at the
     * end leaves the path ending in a slash. */
    apr_size_t i = merged[0] == '/' ? 1 : 0;
    for (;;) {
        apr_size_t j = i;
        while (j < m && !is_slash(merged[j]))
            j++;
        const int last = j >= m;
        const int dots = dots_in(merged + i, j - i);
        if (dots == 2) {
            while (o > 0 && out[o - 1] != '/')
                o--;
            if (o > 0)
                o--;
            if (last)
                out[o++] = '/';
        }
        else if (dots == 1) {
            if (last)
                out[o++] = '/';
        }
        else {
            out[o++] = '/';
            memcpy(out + o, merged + i, j - i);
            o += j - i;
        }
        if (last)
            break;
        i = j + 1;
    }
    if (!o)
        out[o++] = '/';
    memcpy(out + o, ref + n, len - n);
    out[o + len - n] = '\0';
    return out;
}

/* The directory of a path: up to its last slash, before any query or fragment. */
static const char *dir_of(apr_pool_t *pool, const char *path)
{
    const apr_size_t n = path_length(path, strlen(path));
    apr_size_t k = n;
    while (k > 0 && path[k - 1] != '/')
        k--;
    return k ? apr_pstrmemdup(pool, path, k) : "/";
}

int inside_prefix(const char *prefix, const char *path)
{
    const apr_size_t n = strlen(prefix);
    if (strncmp(path, prefix, n) != 0)
        return 0;
    if (n && prefix[n - 1] == '/')
        return 1;
    const char c = path[n];
    return c == '\0' || c == '/' || c == '?' || c == '#';
}

/* "scheme://authority" of an absolute URL, and where its path begins (null: no authority). */
static const char *origin_of(apr_pool_t *pool, const char *url, const char **path)
{
    const char *sep = strstr(url, "://");
    if (!sep)
        return nullptr;
    const char *p = sep + 3;
    while (*p && *p != '/' && *p != '?' && *p != '#')
        p++;
    *path = *p == '/' ? p : "/";
    return apr_pstrmemdup(pool, url, p - url);
}

static escape_state *escape_state_of(filter_ctx *ctx)
{
    if (ctx->escapes)
        return ctx->escapes;
    request_rec *r = ctx->f->r;
    escape_state *st = static_cast<escape_state *>(apr_pcalloc(r->pool, sizeof(escape_state)));
    ctx->escapes = st;
    const char *front = r->parsed_uri.path ? r->parsed_uri.path : r->uri;
    if (!ctx->conf->prefix || !front || front[0] != '/')
        return st;
    st->front_dir = dir_of(r->pool, front);
    st->usable = 1;
    if (r->filename && strncmp(r->filename, "proxy:", 6) == 0) {
        const char *path;
        st->origin = origin_of(r->pool, r->filename + 6, &path);
        if (st->origin)
            st->back_dir = dir_of(r->pool, path);
    }
    return st;
}

int escape_base_wanted(filter_ctx *ctx)
{
    const escape_state *st = escape_state_of(ctx);
    return st->usable && !st->base_seen;
}

void escape_note_base(filter_ctx *ctx, const char *original, const char *rewritten)
{
    escape_state *st = escape_state_of(ctx);
    if (st->base_seen || !st->usable)
        return;
    st->base_seen = 1;
    apr_pool_t *pool = ctx->f->r->pool;
    const apr_size_t orig_len = strlen(original);
    /* The back-end's: what the application's relative URLs resolve against. */
    if (st->origin) {
        const char *path;
        if (has_scheme(original, orig_len)) {
            const char *origin = origin_of(pool, original, &path);
            st->origin = origin;
            st->back_dir = origin ? dir_of(pool, path) : nullptr;
        }
        else if (original[0] == '/' && original[1] == '/') {
            const char *scheme_end = strstr(st->origin, "://");
            const char *url = apr_pstrcat(pool, apr_pstrmemdup(pool, st->origin,
                                                               scheme_end - st->origin),
                                          ":", original, nullptr);
            st->origin = origin_of(pool, url, &path);
            st->back_dir = dir_of(pool, path);
        }
        else if (original[0] == '/') {
            st->back_dir = dir_of(pool, original);
        }
        else if (orig_len) {
            st->back_dir = dir_of(pool, resolve_relative(pool, st->back_dir, original, orig_len));
        }
        if (!st->back_dir)
            st->origin = nullptr;
    }
    /* The front-end's: what the browser resolves the same URLs against. A base on another
     * origin (or one the rules made absolute) takes them out of this server's paths. */
    const apr_size_t len = strlen(rewritten);
    if (has_scheme(rewritten, len) || (rewritten[0] == '/' && rewritten[1] == '/'))
        st->usable = 0;
    else if (rewritten[0] == '/')
        st->front_dir = dir_of(pool, rewritten);
    else if (len)
        st->front_dir = dir_of(pool, resolve_relative(pool, st->front_dir, rewritten, len));
}

const char *climbing_url_mapped(filter_ctx *ctx, const char *value, apr_size_t len,
                                apr_size_t *result_len, const url_rule **rule,
                                const value_place *where)
{
    escape_state *st = escape_state_of(ctx);
    if (!st->usable || !st->origin)
        return nullptr;
    apr_pool_t *scratch = ctx->scratch;
    if (!scratch) {
        apr_pool_create(&ctx->scratch, ctx->f->r->pool);
        scratch = ctx->scratch;
    }
    const char *front = resolve_relative(scratch, st->front_dir, value, len);
    if (inside_prefix(ctx->conf->prefix, front))
        return nullptr;
    const char *path = resolve_relative(scratch, st->back_dir, value, len);
    const char *absolute = apr_pstrcat(scratch, st->origin, path, nullptr);
    const char *mapped = link_rules_result(ctx, absolute, strlen(absolute), result_len, rule);
    if (!mapped)
        mapped = link_rules_result(ctx, path, strlen(path), result_len, rule);
    if (mapped && ctx->conf->log_verbose) {
        /* Why the link changed, then the line every rewritten value gets. */
        ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, ctx->f->r,
                      "%s: H/UP: %s climbs above %s; the back-end's %s, substituting %s",
                      log_page(ctx->f->r), apr_pstrmemdup(scratch, value, len),
                      ctx->conf->prefix, absolute, mapped);
        note_rewrite(ctx, where, *rule,
                     rewrite_view{value, 0, value, len, mapped, *result_len, value + len, 0});
    }
    return mapped;
}

const char *climbing_front_path(filter_ctx *ctx, const char *value, apr_size_t len,
                                apr_pool_t *pool)
{
    escape_state *st = escape_state_of(ctx);
    if (!st->usable)
        return nullptr;
    const char *front = resolve_relative(pool, st->front_dir, value, len);
    return inside_prefix(ctx->conf->prefix, front) ? nullptr : front;
}
