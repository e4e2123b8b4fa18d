/* What the rules did, told to the error log with VelmarkLogVerbose: one line per
 * replacement, naming the page, where the value stood, the rule by its file and line, and
 * the value before and after, each cut at a readable length around the change.
 *
 * The lines are made on the stack and written with one call: a page with many links under
 * a verbose section costs no memory that grows with them. Nothing here runs unless the
 * caller found the section verbose. */
#include <string.h>

#include "rewrite.h"

#include "http_core.h"
#include "apr_strings.h"

const value_place comment_place = {nullptr, nullptr};
const value_place stylesheet_place = {nullptr, nullptr};
const value_place response_body_place = {nullptr, nullptr};

/* The most of the request's URI a line shows. */
static const apr_size_t PAGE_SHOWN = 160;

/* The URI into buf (PAGE_SHOWN + 4 bytes), "..." marking a cut. */
static const char *page_into(const request_rec *r, char *buf)
{
    const char *uri = r->unparsed_uri ? r->unparsed_uri : r->uri;
    if (!uri)
        return "-";
    if (strlen(uri) <= PAGE_SHOWN)
        return uri;
    memcpy(buf, uri, PAGE_SHOWN);
    memcpy(buf + PAGE_SHOWN, "...", 4);
    return buf;
}

const char *log_page(const request_rec *r)
{
    char buf[PAGE_SHOWN + 4];
    const char *page = page_into(r, buf);
    return page == buf ? apr_pstrdup(r->pool, buf) : page;
}

namespace {

/* How much of a value a line shows, in the bytes the error log writes (it escapes control
 * characters, backslashes and bytes past ASCII): the context kept on either side of the
 * change, and the most of the replaced and replacing bytes. An attribute's value or a
 * header is shown whole when it is short; of script, style and comment text only the
 * neighbourhood of the change. */
struct value_room {
    apr_size_t before, after, piece, total;
};
const value_room admin_value = {60, 60, 100, 240};
const value_room admin_text = {40, 40, 100, 200};

/* For velmark-try (Define VELMARK_EXPLAIN): values whole as far as one log line holds two
 * (httpd cuts a line at 8 KiB), and the quote and backslash escaped so that the tool can
 * tell where each value ends whatever it holds. */
const value_room explain_value = {3200, 3200, 3200, 3200};
const value_room explain_text = {80, 80, 3200, 3200};

enum { FORM_UNKNOWN = 0, FORM_ADMIN, FORM_EXPLAIN };

/* The bytes the error log writes for c; in the tester's form also its own escape. */
apr_size_t shown_cost(unsigned char c, int explain)
{
    if (explain && (c == '"' || c == '\\'))
        return c == '"' ? 3 : 4;
    if (c == '\\' || c == '\n' || c == '\r' || c == '\t')
        return 2;
    return c >= 0x20 && c < 0x7f ? 1 : 4;
}

inline int continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

/* A line being made, with the room left in it. */
struct line_out {
    char *p;
    apr_size_t left;   /* bytes, the NUL kept aside */
    int explain;
};

void put_raw(line_out *o, const char *s, apr_size_t n)
{
    if (n > o->left)
        n = o->left;
    memcpy(o->p, s, n);
    o->p += n;
    o->left -= n;
}

void put_bytes(line_out *o, const char *s, apr_size_t n)
{
    for (apr_size_t i = 0; i < n && o->left >= 2; i++) {
        if (o->explain && (s[i] == '"' || s[i] == '\\'))
            *o->p++ = '\\', o->left--;
        *o->p++ = s[i];
        o->left--;
    }
}

/* How many of the n bytes at s fit in room, from the front, ending on a whole character. */
apr_size_t head_fitting(const char *s, apr_size_t n, apr_size_t room, int explain)
{
    apr_size_t i = 0, cost = 0;
    while (i < n && cost + shown_cost(static_cast<unsigned char>(s[i]), explain) <= room)
        cost += shown_cost(static_cast<unsigned char>(s[i++]), explain);
    if (i < n)
        while (i > 0 && continuation(static_cast<unsigned char>(s[i])))
            i--;
    return i;
}

/* The same from the back: how many of the last bytes fit. */
apr_size_t tail_fitting(const char *s, apr_size_t n, apr_size_t room, int explain)
{
    apr_size_t k = 0, cost = 0;
    while (k < n && cost + shown_cost(static_cast<unsigned char>(s[n - 1 - k]), explain) <= room)
        cost += shown_cost(static_cast<unsigned char>(s[n - 1 - k++]), explain);
    if (k < n)
        while (k > 0 && continuation(static_cast<unsigned char>(s[n - k])))
            k--;
    return k;
}

/* One side of the change, quoted: the end of the text before it, the middle (what was
 * replaced, or what replaced it), the start of the text after it. "..." outside the quotes
 * marks a cut. */
void put_side(line_out *o, const value_room &room, const rewrite_view &v, const char *mid,
              apr_size_t mid_len)
{
    apr_size_t shown_mid = head_fitting(mid, mid_len, room.piece, o->explain);
    apr_size_t budget = room.total;
    apr_size_t mid_cost = 0;
    for (apr_size_t i = 0; i < shown_mid; i++)
        mid_cost += shown_cost(static_cast<unsigned char>(mid[i]), o->explain);
    budget = budget > mid_cost ? budget - mid_cost : 0;
    apr_size_t before_room = room.before < budget ? room.before : budget;
    apr_size_t shown_before = tail_fitting(v.before, v.before_len, before_room, o->explain);
    for (apr_size_t i = v.before_len - shown_before; i < v.before_len; i++)
        budget -= shown_cost(static_cast<unsigned char>(v.before[i]), o->explain);
    apr_size_t shown_after = 0;
    if (shown_mid == mid_len)
        shown_after = head_fitting(v.after, v.after_len,
                                   room.after < budget ? room.after : budget, o->explain);
    if (shown_before < v.before_len)
        put_raw(o, "...", 3);
    put_raw(o, "\"", 1);
    put_bytes(o, v.before + v.before_len - shown_before, shown_before);
    put_bytes(o, mid, shown_mid);
    put_bytes(o, v.after, shown_after);
    put_raw(o, "\"", 1);
    if (shown_mid < mid_len || shown_after < v.after_len)
        put_raw(o, "...", 3);
    *o->p = '\0';
}

/* "<a href>", "<script> text", "Link header", "comment"; names cut at 64 bytes. */
const char *place_text(const value_place *where, char *buf, apr_size_t size)
{
    if (where == &stylesheet_place)
        return "style sheet url()";
    if (where == &response_body_place)
        return "response body";
    if (!where || (!where->element && !where->attribute))
        return "comment";
    if (!where->element)
        apr_snprintf(buf, size, "%.64s header", where->attribute);
    else if (!where->attribute)
        apr_snprintf(buf, size, "<%.64s> text", where->element);
    else
        apr_snprintf(buf, size, "<%.64s %.64s>", where->element, where->attribute);
    return buf;
}

int form_of(filter_ctx *ctx)
{
    if (ctx->note_form == FORM_UNKNOWN)
        ctx->note_form = ap_exists_config_define("VELMARK_EXPLAIN") ? FORM_EXPLAIN : FORM_ADMIN;
    return ctx->note_form;
}

}  // namespace

const char *rule_text(const url_rule *rule, char *buf, apr_size_t size)
{
    if (rule->conf_file)
        apr_snprintf(buf, size, "the rule at %s:%u", rule->conf_file, rule->conf_line);
    else
        apr_snprintf(buf, size, "the rule for \"%.100s\"", rule->source);
    return buf;
}

void note_rewrite(filter_ctx *ctx, const value_place *where, const url_rule *rule,
                  const rewrite_view &view)
{
    const int explain = form_of(ctx) == FORM_EXPLAIN;
    const int text = where != &stylesheet_place && (!where || !where->attribute);
    const value_room &room = explain ? (text ? explain_text : explain_value)
                                     : (text ? admin_text : admin_value);
    /* Each side fits its room plus the quotes and cut marks. */
    char old_side[3300 * 2], new_side[3300 * 2];
    line_out o = {old_side, sizeof old_side - 1, explain};
    put_side(&o, room, view, view.old, view.old_len);
    line_out n = {new_side, sizeof new_side - 1, explain};
    put_side(&n, room, view, view.with, view.with_len);

    char page[PAGE_SHOWN + 4], place[160], by[512];
    request_rec *r = ctx->f->r;
    ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "%s: %s rewritten by %s: %s -> %s",
                  page_into(r, page), place_text(where, place, sizeof place),
                  rule_text(rule, by, sizeof by), old_side, new_side);
}

void note_undone(filter_ctx *ctx, const value_place *where, const url_rule *rule, int count)
{
    char page[PAGE_SHOWN + 4], place[160], by[512];
    request_rec *r = ctx->f->r;
    ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                  "%s: %s: %s took back its %d replacement%s above: its search was "
                  "stopped, and the text stays as it came",
                  page_into(r, page), place_text(where, place, sizeof place),
                  rule_text(rule, by, sizeof by), count, count == 1 ? "" : "s");
}

void log_long_value(filter_ctx *ctx, const value_place *where, apr_size_t len)
{
    request_rec *r = ctx->f->r;
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                  "%s: Attribute %.64s of <%.64s> holds %lu bytes, more than the %u that can be "
                  "rewritten: written as it came",
                  log_page(r), where->attribute, where->element, static_cast<unsigned long>(len),
                  TEXT_LIMIT);
}

void log_long_tag(request_rec *r, const char *name, apr_size_t size)
{
    const unsigned long bytes = static_cast<unsigned long>(size);
    if (!name)
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "%s: A tag of %lu bytes, cut by the end of the page, outgrew the %u "
                      "bytes one tag may hold: written as it came, without rewriting",
                      log_page(r), bytes, TEXT_LIMIT);
    else if (size > TEXT_LIMIT)
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "%s: A <%.64s> tag of %lu bytes, longer than the %u one tag may hold: "
                      "written as it came, without rewriting",
                      log_page(r), name, bytes, TEXT_LIMIT);
    else
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "%s: A <%.64s> tag of %lu bytes holds more attributes than one tag may: "
                      "their names, values and bookkeeping outgrew %u bytes (or memory ran "
                      "short): written as it came, without rewriting",
                      log_page(r), name, bytes, TEXT_LIMIT);
}
