/* VelmarkAudit: the links of a page that still leave the published path once the rules have
 * had them, in one log line per page. A link leaves when it names the origin of a rule (the
 * back-end's, which the rules were written to map), when it is a root-relative path outside
 * the section's prefix, or when it is a relative path that climbs above the prefix on the
 * front-end. The line is rate-limited per server process: a page (its path, without the
 * query) is named at most once in 60 seconds, and no more than AUDIT_LINES_PER_MINUTE lines
 * are written in a minute of the clock, the ones held back counted in the next line. */
#include <atomic>

#include <string.h>

#include "rewrite.h"

#include "apr_strings.h"
#include "apr_time.h"

/* The links one line names; the rest are counted. */
#define AUDIT_LISTED 12
/* The bytes of a link the line shows. */
#define AUDIT_VALUE_BYTES 120
#define AUDIT_LINES_PER_MINUTE 30
/* Pages remembered per process for the once-a-minute limit (by a hash of their path). */
#define AUDIT_PAGE_SLOTS 256

struct audit_state {
    int count;                     /* links that leave */
    int origins;                   /* of rule_origins */
    const char **rule_origins;     /* "scheme://authority" of the literal link rules */
    apr_size_t *origin_lens;
    char *list;                    /* the listed links, as the line shows them */
    apr_size_t list_used;
};

/* The origins the section's literal link rules name: what a link that still holds one
 * points at. Regular expressions name none that can be told. */
static audit_state *audit_state_of(filter_ctx *ctx)
{
    if (ctx->audit)
        return ctx->audit;
    apr_pool_t *pool = ctx->f->r->pool;
    audit_state *st = static_cast<audit_state *>(apr_pcalloc(pool, sizeof(audit_state)));
    int n = 0;
    for (const url_rule *rule = ctx->conf->rules; rule; rule = rule->next)
        n++;
    st->rule_origins = static_cast<const char **>(apr_pcalloc(pool, (n + 1) * sizeof(char *)));
    st->origin_lens = static_cast<apr_size_t *>(apr_pcalloc(pool, (n + 1) * sizeof(apr_size_t)));
    for (const url_rule *rule = ctx->conf->rules; rule; rule = rule->next) {
        if ((rule->flags & (RULE_LINKS | RULE_REGEX)) != RULE_LINKS)
            continue;
        const char *sep = strstr(rule->from.text, "://");
        if (!sep || sep == rule->from.text)
            continue;
        const char *end = sep + 3;
        while (*end && *end != '/' && *end != '?' && *end != '#')
            end++;
        st->rule_origins[st->origins] = rule->from.text;
        st->origin_lens[st->origins++] = end - rule->from.text;
    }
    st->list = static_cast<char *>(apr_palloc(pool, AUDIT_LISTED * (2 * AUDIT_VALUE_BYTES + 40)));
    st->list[0] = '\0';
    ctx->audit = st;
    return st;
}

static int starts_nocase(const char *v, apr_size_t len, const char *p, apr_size_t n)
{
    return len >= n && strncasecmp(v, p, n) == 0;
}

/* Why a link leaves, or null. */
static const char *why_it_leaves(filter_ctx *ctx, audit_state *st, const char *v, apr_size_t len)
{
    for (int i = 0; i < st->origins; i++) {
        const char *origin = st->rule_origins[i];
        const apr_size_t n = st->origin_lens[i];
        if (starts_nocase(v, len, origin, n) && (len == n || strchr("/?#", v[n])))
            return "a rule's origin";
        /* the same origin without its scheme */
        const char *authority = strstr(origin, "//");
        const apr_size_t m = n - (authority - origin);
        if (starts_nocase(v, len, authority, m) && (len == m || strchr("/?#", v[m])))
            return "a rule's origin";
    }
    const char *prefix = ctx->conf->prefix;
    if (!prefix)
        return nullptr;
    if (len && v[0] == '/' && (len < 2 || (v[1] != '/' && v[1] != '\\'))) {
        const apr_size_t n = strlen(prefix);
        const int inside = len >= n && memcmp(v, prefix, n) == 0 &&
                           (prefix[n - 1] == '/' || len == n || strchr("/?#", v[n]));
        return inside ? nullptr : "outside the prefix";
    }
    if (url_may_climb(v, len)) {
        if (!ctx->scratch)
            apr_pool_create(&ctx->scratch, ctx->f->r->pool);
        const int climbs = climbing_front_path(ctx, v, len, ctx->scratch) != nullptr;
        apr_pool_clear(ctx->scratch);
        if (climbs)
            return "climbs above the prefix";
    }
    return nullptr;
}

/* The value as the line shows it: quoted, cut at AUDIT_VALUE_BYTES, with what could not
 * stand in a log line escaped. */
static void list_value(audit_state *st, const char *v, apr_size_t len, const char *why)
{
    char *out = st->list + st->list_used;
    apr_size_t o = 0;
    if (st->list_used)
        out[o++] = ',', out[o++] = ' ';
    out[o++] = '"';
    const apr_size_t shown = len < AUDIT_VALUE_BYTES ? len : AUDIT_VALUE_BYTES;
    for (apr_size_t i = 0; i < shown; i++) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        if (c == '"' || c == '\\') {
            out[o++] = '\\';
            out[o++] = static_cast<char>(c);
        }
        else if (c < 0x20 || c == 0x7f) {
            out[o++] = '?';
        }
        else {
            out[o++] = static_cast<char>(c);
        }
    }
    if (shown < len)
        o += apr_cpystrn(out + o, "...", 4) - (out + o);
    out[o++] = '"';
    o += apr_snprintf(out + o, 32, " (%s)", why);
    st->list_used += o;
}

void audit_link(filter_ctx *ctx, const char *value, apr_size_t len)
{
    audit_state *st = audit_state_of(ctx);
    while (len && (*value == ' ' || *value == '\t' || *value == '\n' || *value == '\r' ||
                   *value == '\f')) {
        value++;
        len--;
    }
    const char *why = why_it_leaves(ctx, st, value, len);
    if (!why)
        return;
    if (st->count++ < AUDIT_LISTED)
        list_value(st, value, len, why);
}

/* ---- the rate limit --------------------------------------------------------------- */

static std::atomic<uint64_t> page_slots[AUDIT_PAGE_SLOTS];   /* hash << 32 | second logged */
static std::atomic<uint64_t> minute_lines;                   /* minute << 32 | lines */
static std::atomic<uint32_t> held_back;

static uint32_t path_hash(const char *s)
{
    uint32_t h = 2166136261u;
    for (; *s; s++)
        h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
    return h;
}

/* Whether the line about this page may be written now. Two threads may both take a slot
 * or a line at once: the limit is loose by that much, never stuck. */
static int may_log(const char *path)
{
    const uint64_t now = static_cast<uint64_t>(apr_time_sec(apr_time_now())) & 0xffffffffu;
    const uint64_t h = path_hash(path);
    std::atomic<uint64_t> &slot = page_slots[h % AUDIT_PAGE_SLOTS];
    const uint64_t last = slot.load(std::memory_order_relaxed);
    if ((last >> 32) == h && last != 0 && now - (last & 0xffffffffu) < 60)
        return 0;   /* this page had its line less than a minute ago */
    const uint64_t minute = now / 60;
    uint64_t seen = minute_lines.load();
    for (;;) {
        const uint64_t lines = (seen >> 32) == minute ? (seen & 0xffffffffu) : 0;
        if (lines >= AUDIT_LINES_PER_MINUTE) {
            held_back++;
            return 0;
        }
        if (minute_lines.compare_exchange_weak(seen, minute << 32 | (lines + 1)))
            break;
    }
    slot.store(h << 32 | now, std::memory_order_relaxed);
    return 1;
}

void audit_report(filter_ctx *ctx)
{
    audit_state *st = ctx->audit;
    if (!st || !st->count)
        return;
    request_rec *r = ctx->f->r;
    if (!may_log(r->uri ? r->uri : ""))
        return;
    const uint32_t held = held_back.exchange(0);
    const char *prefix = ctx->conf->prefix ? ctx->conf->prefix : "(no <Location> path)";
    ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                  "Audit: %d link%s on %s %s still leave%s the published path %s: %s%s%s",
                  st->count, st->count == 1 ? "" : "s", r->method, r->unparsed_uri,
                  st->count == 1 ? "s" : "", prefix, st->list,
                  st->count > AUDIT_LISTED ? apr_psprintf(r->pool, ", and %d more",
                                                          st->count - AUDIT_LISTED) : "",
                  held ? apr_psprintf(r->pool, " (%u audit lines of other pages held back)",
                                      held) : "");
}
