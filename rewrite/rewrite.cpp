/* URL rewriting in place in the text buffer: link attributes by the first rule that
 * matches, event attributes and script, style and comment text by every rule in turn. */
#include <stdlib.h>
#include <string.h>

#include "rewrite.h"

#include "apr_strings.h"

/* ---- element tables ----------------------------------------------------------- */

static const char *const href[] = {"href", nullptr};
static const char *const cite[] = {"cite", nullptr};
static const char *const img[] = {"src", "longdesc", "usemap", nullptr};
static const char *const action[] = {"action", nullptr};
static const char *const script[] = {"src", "for", nullptr};
static const char *const input[] = {"src", "usemap", nullptr};
static const char *const src_longdesc[] = {"src", "longdesc", nullptr};
static const char *const object[] = {"classid", "codebase", "data", "usemap", nullptr};
static const char *const profile[] = {"profile", nullptr};
static const char *const background[] = {"background", nullptr};
static const char *const codebase[] = {"codebase", nullptr};

/* What the tables say of one element's start tag. */
struct tag_rules {
    const char *element;
    const char *const *links;
};

static const tag_rules link_attributes[] = {
    {"a", href},          {"img", img},        {"form", action},       {"link", href},
    {"script", script},   {"base", href},      {"area", href},         {"input", input},
    {"frame", src_longdesc}, {"iframe", src_longdesc}, {"object", object}, {"q", cite},
    {"blockquote", cite}, {"ins", cite},       {"del", cite},          {"head", profile},
    {"body", background}, {"applet", codebase}, {nullptr, nullptr},
};

static const char *const event_attributes[] = {
    "onclick",   "ondblclick", "onmousedown", "onmouseup", "onmouseover",
    "onmousemove", "onmouseout", "onkeypress", "onkeydown", "onkeyup", nullptr,
};

static const tag_rules *row_of(const char *element)
{
    for (const tag_rules *row = link_attributes; row->element; row++)
        if (same_name(element, row->element))
            return row;
    return nullptr;
}

const char *const *link_attributes_of(const char *element)
{
    const tag_rules *row = row_of(element);
    return row ? row->links : nullptr;
}

const tag_rules *tag_rules_of(const filter_ctx *ctx, const char *element, const char *const *)
{
    return ctx->have_link_rules ? row_of(element) : nullptr;
}

int attribute_kind(const filter_ctx *ctx, const tag_rules *tag, const char *name)
{
    if (tag && attribute_in(tag->links, name))
        return VALUE_LINK;
    if (ctx->conf->map_scripts && ctx->have_event_rules && is_event_attribute(name))
        return VALUE_EVENT;
    return VALUE_PLAIN;
}

int attribute_in(const char *const *list, const char *name)
{
    for (; *list; list++)
        if (same_name(name, *list))
            return 1;
    return 0;
}

int is_event_attribute(const char *name)
{
    /* Every event name starts "on": most attributes are passed over on their first bytes. */
    return name[0] == 'o' && name[1] == 'n' && attribute_in(event_attributes, name);
}

/* ---- messages ------------------------------------------------------------------------ */

static void log_grow_failure(filter_ctx *ctx, const url_rule *rule)
{
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                  "Rule for \"%s\" stopped: the rewritten text would exceed %u bytes",
                  rule->source, TEXT_LIMIT);
}

static void log_expand_failure(filter_ctx *ctx, const url_rule *rule)
{
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                  "Rule for \"%s\": the replacement \"%s\" could not be expanded (too long, or "
                  "a bad reference): match left unchanged",
                  rule->source, rule->to);
}

/* The length of the UTF-8 sequence that starts at p (1 at a stray byte), so that the
 * search moves on after an empty match by one whole character. */
static apr_size_t char_length(const char *p)
{
    unsigned char c = static_cast<unsigned char>(*p);
    apr_size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    for (apr_size_t i = 1; i < n; i++)
        if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80)
            return i;
    return n;
}

/* ---- replacing in place -------------------------------------------------------------- */

/* One rule's sweep over the whole text. The rewritten text is written at the buffer's
 * start while the part not yet searched stays behind it, so each byte moves about once
 * however many replacements there are: moving the whole tail at every replacement would
 * cost time that grows with the square of the text (seconds for a few megabytes of
 * script full of URLs). Searching the unsearched part, which no replacement has touched,
 * is searching the rewritten text just after the inserted text. Link rules, which replace
 * once, use the same sweep. */
struct text_pass {
    filter_ctx *ctx;
    apr_size_t out;   /* length of the rewritten text at the buffer's start */
    apr_size_t in;    /* offset of the text not yet searched, a NUL-terminated string */
    apr_size_t end;   /* offset of its NUL */
};

/* The most room a sweep takes ahead of need when it has to move the unsearched text. */
static const apr_size_t PASS_SLACK_MAX = 4u * 1024u * 1024u;

static text_pass pass_begin(filter_ctx *ctx)
{
    apr_size_t len = strlen(ctx->buf);
    return text_pass{ctx, 0, 0, len};
}

static const char *pass_rest(const text_pass *tp)
{
    return tp->ctx->buf + tp->in;
}

/* The next n unsearched bytes join the rewritten text unchanged. */
static void pass_keep(text_pass *tp, apr_size_t n)
{
    if (tp->out != tp->in)
        memmove(tp->ctx->buf + tp->out, tp->ctx->buf + tp->in, n);
    tp->out += n;
    tp->in += n;
}

/* Puts t bytes in place of the next m unsearched bytes. Where the gap between the two parts
 * is too small, the unsearched text moves back, by a share of its own length so that the
 * moves add up to a few times the text however often this happens. Returns 0, changing
 * nothing, when the text would outgrow the buffer's limit. */
static int pass_replace(text_pass *tp, apr_size_t m, const char *to, apr_size_t t)
{
    filter_ctx *ctx = tp->ctx;
    apr_size_t gap = tp->in - tp->out;
    if (gap + m < t) {
        apr_size_t need = t - m - gap;
        apr_size_t rest = tp->end - tp->in + 1;
        apr_size_t slack = rest / 8 < PASS_SLACK_MAX ? rest / 8 : PASS_SLACK_MAX;
        ctx->used = static_cast<uint32_t>(tp->end + 1);
        /* Close to the limit, all the room that is left at once: small steps there would
         * each move the whole unsearched text again. */
        apr_size_t room = ctx->used < TEXT_LIMIT ? TEXT_LIMIT - ctx->used : 0;
        if (need > room)
            return 0;
        apr_size_t want = need + slack < room ? need + slack : room;
        if (!buf_reserve(ctx, want) && (want == need || !buf_reserve(ctx, need)))
            return 0;
        apr_size_t shift = ctx->size - ctx->used;
        memmove(ctx->buf + tp->in + shift, ctx->buf + tp->in, rest);
        tp->in += shift;
        tp->end += shift;
        ctx->used = static_cast<uint32_t>(tp->end + 1);
    }
    memcpy(ctx->buf + tp->out, to, t);
    tp->out += t;
    tp->in += m;
    return 1;
}

/* After an empty match the search moves on by one character, as a global substitution
 * does. Returns 0 when there is none left. */
static int pass_step_over(text_pass *tp)
{
    if (tp->in >= tp->end)
        return 0;
    pass_keep(tp, char_length(pass_rest(tp)));
    return 1;
}

/* The unsearched rest joins the rewritten text, which is again one NUL-terminated string. */
static void pass_finish(text_pass *tp)
{
    pass_keep(tp, tp->end - tp->in + 1);
    tp->ctx->used = static_cast<uint32_t>(tp->out);
}

/* Replaces the m bytes at offset s of the NUL-terminated text of length len in the buffer
 * by the t bytes of `to`: a sweep with one replacement. Returns 0, changing nothing, when
 * the text would outgrow the buffer's limit. */
int replace_in_buf(filter_ctx *ctx, apr_size_t len, apr_size_t s, apr_size_t m, const char *to,
                   apr_size_t t)
{
    text_pass tp = {ctx, s, s, len};
    int done = pass_replace(&tp, m, to, t);
    pass_finish(&tp);
    return done;
}

/* ---- link attributes ----------------------------------------------------------------- */

/* ASCII letters only, whatever the server's locale: a C library's case-insensitive compare
 * follows the locale, in which 'I' need not be the capital of 'i'. */
static int starts_with_nocase(const char *value, const char *prefix, apr_size_t n)
{
    for (apr_size_t i = 0; i < n; i++) {
        unsigned char a = static_cast<unsigned char>(value[i]);
        unsigned char b = static_cast<unsigned char>(prefix[i]);
        if (a >= 'A' && a <= 'Z')
            a += 'a' - 'A';
        if (b >= 'A' && b <= 'Z')
            b += 'a' - 'A';
        if (a != b)
            return 0;   /* also at the value's NUL when it is shorter than the prefix */
    }
    return 1;
}

static void rewrite_link(filter_ctx *ctx)
{
    request_rec *r = ctx->f->r;
    const int verbose = ctx->conf->log_verbose;
    for (const url_rule *rule = ctx->conf->rules; rule; rule = rule->next) {
        if (!(rule->flags & RULE_LINKS))
            continue;
        if (rule->flags & RULE_REGEX) {
            ap_regmatch_t pm[10];
            apr_size_t len = strlen(ctx->buf);
            regex_budget budget = {};
            int rc = rule_regex_exec(ctx, rule, &budget, ctx->buf, len, 10, pm);
            if (rc == REGEX_STOPPED)
                return;
            if (rc != 0)
                continue;
            const char *rep = ap_pregsub(r->pool, rule->to, ctx->buf, 10, pm);
            if (!rep) {
                log_expand_failure(ctx, rule);
                return;
            }
            apr_size_t s = pm[0].rm_so, m = pm[0].rm_eo - pm[0].rm_so;
            if (verbose)
                ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "H/RX: match at %s, substituting %s",
                              apr_pstrndup(r->pool, ctx->buf + s, m), rep);
            if (!replace_in_buf(ctx, len, s, m, rep, strlen(rep)))
                log_grow_failure(ctx, rule);
            return;
        }
        apr_size_t n = strlen(rule->from.text);
        if (!starts_with_nocase(ctx->buf, rule->from.text, n))
            continue;
        if (verbose)
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "H: matched %s, substituting %s",
                          rule->from.text, rule->to);
        if (!replace_in_buf(ctx, strlen(ctx->buf), 0, n, rule->to, strlen(rule->to)))
            log_grow_failure(ctx, rule);
        return;
    }
}

/* ---- every occurrence: event attributes and script text ---------------------------- */

enum text_kind { EVENT_TEXT, SCRIPT_TEXT };

/* A regular-expression rule over the whole text: every match, left to right; inserted text
 * is never searched again, and each search takes the rest of the text as a string of its
 * own, so that an anchored pattern matches again there. Returns the number of
 * replacements. */
static int apply_regex_rule(filter_ctx *ctx, const url_rule *rule, text_kind kind)
{
    request_rec *r = ctx->f->r;
    const int verbose = ctx->conf->log_verbose;
    int count = 0, failed = 0, stopped = 0;
    ap_regmatch_t pm[10];
    regex_budget budget = {};
    /* The text as it was, kept from the first replacement on: a search given up on its
     * limits leaves the whole text unchanged by this rule. */
    char *original = nullptr;
    text_pass tp = pass_begin(ctx);
    const apr_size_t len = tp.end;
    for (;;) {
        const char *rest = pass_rest(&tp);
        int rc = rule_regex_exec(ctx, rule, &budget, rest, tp.end - tp.in, 10, pm);
        if (rc == REGEX_STOPPED)
            stopped = 1;
        if (rc != 0)
            break;
        apr_size_t q = pm[0].rm_so, m = pm[0].rm_eo - pm[0].rm_so;
        const char *rep = ap_pregsub(r->pool, rule->to, rest, 10, pm);
        if (!rep) {
            if (!failed++)
                log_expand_failure(ctx, rule);
            pass_keep(&tp, q + m);
        }
        else {
            if (verbose)
                ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "%s: match at %s, substituting %s",
                              kind == EVENT_TEXT ? "E/RX" : "C/RX",
                              apr_pstrndup(r->pool, rest + q, m), rep);
            pass_keep(&tp, q);
            if (!count && !original) {
                original = static_cast<char *>(malloc(len + 1));
                if (original)
                    memcpy(original, ctx->buf, len + 1);
            }
            if (!pass_replace(&tp, m, rep, strlen(rep))) {
                log_grow_failure(ctx, rule);
                break;
            }
            count++;
        }
        if (m == 0 && !pass_step_over(&tp))
            break;
    }
    pass_finish(&tp);
    if (stopped && count && original) {
        memcpy(ctx->buf, original, len + 1);
        ctx->used = static_cast<uint32_t>(len);
        count = 0;
    }
    free(original);
    return count;
}

/* The first occurrence of the n bytes of needle among the len bytes at hay, or null. The
 * length is known here, and a search that stops at the occurrence keeps a rule's sweep
 * linear also where the C library's string search is made to measure the whole rest of the
 * text first (as under the address sanitizer). */
static const char *find_bytes(const char *hay, apr_size_t len, const char *needle, apr_size_t n)
{
    if (n == 0)
        return hay;
    while (len >= n) {
        const char *p = static_cast<const char *>(memchr(hay, needle[0], len - n + 1));
        if (!p)
            return nullptr;
        if (memcmp(p + 1, needle + 1, n - 1) == 0)
            return p;
        len -= p + 1 - hay;
        hay = p + 1;
    }
    return nullptr;
}

/* A literal rule: every occurrence, by an exact byte search, as its anchors admit. On event
 * attributes the start is tested on the first occurrence only; on script text every
 * occurrence must stand at the start of the text as rewritten so far. */
static int apply_literal_rule(filter_ctx *ctx, const url_rule *rule, text_kind kind)
{
    request_rec *r = ctx->f->r;
    const char *from = rule->from.text;
    const apr_size_t n = strlen(from), t = strlen(rule->to);
    int count = 0;

    text_pass tp = pass_begin(ctx);
    const char *hit = find_bytes(ctx->buf, tp.end, from, n);
    if (!hit || ((rule->flags & RULE_AT_START) && hit != ctx->buf))
        return 0;
    for (;;) {
        pass_keep(&tp, hit - pass_rest(&tp));
        if ((rule->flags & RULE_AT_END) && n < tp.end - tp.in) {
            pass_keep(&tp, n);
        }
        else {
            if (ctx->conf->log_verbose)
                ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "%s: matched %s, substituting %s",
                              kind == EVENT_TEXT ? "E" : "C", from, rule->to);
            if (!pass_replace(&tp, n, rule->to, t)) {
                log_grow_failure(ctx, rule);
                break;
            }
            count++;
        }
        if (n == 0 && !pass_step_over(&tp))
            break;
        hit = find_bytes(pass_rest(&tp), tp.end - tp.in, from, n);
        if (!hit)
            break;
        if (kind == SCRIPT_TEXT && (rule->flags & RULE_AT_START) &&
            (tp.out != 0 || hit != pass_rest(&tp)))
            break;
    }
    pass_finish(&tp);
    return count;
}

static void rewrite_every(filter_ctx *ctx, unsigned int use, text_kind kind)
{
    for (const url_rule *rule = ctx->conf->rules; rule; rule = rule->next) {
        if (!(rule->flags & use))
            continue;
        int count = (rule->flags & RULE_REGEX) ? apply_regex_rule(ctx, rule, kind)
                                               : apply_literal_rule(ctx, rule, kind);
        if (kind == EVENT_TEXT && count && (rule->flags & RULE_LAST))
            break;
    }
}

/* ---- the stages ---------------------------------------------------------------------- */

void rewrite_value(filter_ctx *ctx, int kind)
{
    switch (kind) {
    case VALUE_LINK:
        rewrite_link(ctx);
        break;
    case VALUE_EVENT:
        rewrite_every(ctx, RULE_EVENTS, EVENT_TEXT);
        break;
    default:
        break;
    }
}

void rewrite_script_rules(filter_ctx *ctx)
{
    rewrite_every(ctx, RULE_SCRIPT, SCRIPT_TEXT);
}

void apply_fixups(int fixups, char *value)
{
    if (fixups & FIXUP_LOWERCASE)
        for (char *p = value; *p; p++)
            if (*p >= 'A' && *p <= 'Z')
                *p += 'a' - 'A';
    if (fixups & FIXUP_DOSPATH)
        for (char *p = value; *p; p++)
            if (*p == '\\')
                *p = '/';
}
