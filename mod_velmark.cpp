/* mod_velmark: an output filter that reads HTML as it streams through the server and
 * rewrites the URLs in it by configured rules, so that pages a back-end generates link into
 * the proxy's own URL space.
 *
 * This file holds the module record, the per-directory configuration and its merge, and the
 * frame of the filter "velmark": which responses it takes, what it does to their headers,
 * and how it hands the body's buckets, flushes and end of stream to the engine that reads
 * the page (libxml2/ or html5/). The directives live in config/, charsets and META
 * promotion in encoding/, what both engines rewrite with in rewrite/, the writer of the
 * output in output/.
 */
#include <string.h>

#include "velmark.h"
#include "output/output.h"
#include "encoding/coding.h"
#include "rewrite/rewrite.h"
#include "css/css.h"
#include "script/script.h"
#include "status/counters.h"

#include "http_protocol.h"
#include "http_request.h"
#include "apr_lib.h"
#include "apr_strings.h"

/* ---- configuration ------------------------------------------------------ */

static void *create_dir_conf(apr_pool_t *pool, char *)
{
    dir_conf *conf = static_cast<dir_conf *>(apr_pcalloc(pool, sizeof(dir_conf)));
    conf->doctype = doctype_none;
    conf->empty_tag_end = tag_end_html;
    return conf;
}

/* Copies of the chain's nodes, in chain order, appended behind *tail. Returns the new tail. */
static url_rule **copy_rules(apr_pool_t *pool, const url_rule *from, url_rule **tail)
{
    for (; from; from = from->next) {
        url_rule *copy = static_cast<url_rule *>(apr_pmemdup(pool, from, sizeof(url_rule)));
        copy->next = nullptr;
        *tail = copy;
        tail = &copy->next;
    }
    return tail;
}

/* The enclosed section's rules apply first, in the order they were configured, then the
 * enclosing section's in theirs: the same order however deeply sections nest. Flags that
 * either side turned on stay on unless the enclosed section says "VelmarkFixups reset". */
static void *merge_dir_conf(apr_pool_t *pool, void *base_v, void *add_v)
{
    const dir_conf *base = static_cast<const dir_conf *>(base_v);
    const dir_conf *add = static_cast<const dir_conf *>(add_v);
    dir_conf *conf = static_cast<dir_conf *>(apr_palloc(pool, sizeof(dir_conf)));

    if (base->rules && add->rules) {
        conf->rules = nullptr;
        copy_rules(pool, base->rules, copy_rules(pool, add->rules, &conf->rules));
    }
    else {
        conf->rules = add->rules ? add->rules : base->rules;
    }
    conf->link_parts = link_parts_merge(pool, base->link_parts, add->link_parts);
    conf->text_parts = text_parts_merge(pool, base->text_parts, add->text_parts);
    conf->keys = base->rules && add->rules ? rule_keys_merge(pool, base->keys, add->keys)
                 : add->rules              ? add->keys
                                           : base->keys;

    const dir_conf *doctype_side = (add->doctype == doctype_none) ? base : add;
    conf->doctype = doctype_side->doctype;
    conf->doctype_auto = doctype_side->doctype_auto;
    conf->places = merge_places(pool, base->places, add->places);
    conf->empty_tag_end =
        (add->empty_tag_end == tag_end_html) ? base->empty_tag_end : add->empty_tag_end;
    conf->engine = add->engine != ENGINE_UNSET ? add->engine : base->engine;
    conf->script_types = add->script_types ? add->script_types : base->script_types;
    conf->prefix = add->prefix ? add->prefix : base->prefix;
    /* A response counts in the innermost section that configured it. */
    conf->section = add->section ? add->section : base->section;

    if (add->fixups & FIXUP_RESET) {
        conf->fixups = add->fixups & ~FIXUP_RESET;
        conf->map_scripts = add->map_scripts;
        conf->fix_meta = add->fix_meta;
        conf->strip_comments = add->strip_comments;
        conf->log_verbose = add->log_verbose;
        conf->audit = add->audit;
        conf->stylesheets = add->stylesheets;
    }
    else {
        conf->fixups = base->fixups | add->fixups;
        conf->map_scripts = base->map_scripts | add->map_scripts;
        conf->fix_meta = base->fix_meta | add->fix_meta;
        conf->strip_comments = base->strip_comments | add->strip_comments;
        conf->log_verbose = base->log_verbose | add->log_verbose;
        conf->audit = base->audit | add->audit;
        conf->stylesheets = base->stylesheets | add->stylesheets;
    }
    return conf;
}

/* ---- the filter --------------------------------------------------------- */

static int type_is(const char *type, const char *prefix, apr_size_t n)
{
    return strncasecmp(type, prefix, n) == 0;
}

/* The frame's record of one response: the context the engines see, and the first bytes of
 * a body without a Content-Type while the frame decides whether it is HTML. */
#define SNIFF_LIMIT 1445u

struct frame_ctx {
    filter_ctx ctx;     /* first: f->ctx points here */
    int sniffing;       /* no Content-Type: the body's first bytes decide */
    apr_size_t held;
    char *head;         /* SNIFF_LIMIT bytes, while sniffing */
};

static frame_ctx *frame_of(filter_ctx *ctx)
{
    return reinterpret_cast<frame_ctx *>(ctx);
}

/* The section's engine; an XHTML page is read by XML's rules, which only the html5 engine
 * knows: the libxml2 engine would make markup of a CDATA section's text. */
static const engine_ops *choose_engine(request_rec *r, const dir_conf *conf)
{
    if (conf->stylesheets && r->content_type && type_is(r->content_type, "text/css", 8))
        return &css_engine;
    if (conf->stylesheets && r->content_type && type_is(r->content_type, "image/svg+xml", 13) &&
        html5_engine.feed)
        return &html5_engine;
    if (is_script_type(conf, r->content_type))
        return &script_engine;
    if (!html5_engine.feed)
        return &libxml2_engine;
    if (conf->engine == ENGINE_HTML5)
        return &html5_engine;
    if (r->content_type && type_is(r->content_type, "application/xhtml+xml", 21))
        return &html5_engine;
    return &libxml2_engine;
}

/* ---- which responses the filter takes ---------------------------------------- */

struct token_search {
    const char *token;
    int found;
};

/* One Cache-Control field: is the token one of its comma-separated directives? */
static int has_token(void *v, const char *, const char *value)
{
    token_search *s = static_cast<token_search *>(v);
    const apr_size_t n = strlen(s->token);
    for (const char *p = value; *p;) {
        p += strspn(p, " \t,");
        const apr_size_t len = strcspn(p, " \t,=");
        if (len == n && strncasecmp(p, s->token, n) == 0) {
            s->found = 1;
            return 0;
        }
        p += len;
        /* A directive's argument, quoted or not, up to the next comma. */
        if (*p == '=') {
            p++;
            if (*p == '"') {
                const char *q = strchr(p + 1, '"');
                p = q ? q + 1 : p + strlen(p);
            }
        }
        p += strcspn(p, ",");
    }
    return 1;
}

static int no_transform(request_rec *r)
{
    token_search s = {"no-transform", 0};
    apr_table_do(has_token, &s, r->headers_out, "Cache-Control", nullptr);
    if (!s.found)
        apr_table_do(has_token, &s, r->err_headers_out, "Cache-Control", nullptr);
    return s.found;
}

/* Whether the filter takes the response on at all; when it does not, the response passes
 * as it came, headers and body. */
static int takes_response(ap_filter_t *f)
{
    request_rec *r = f->r;
    const dir_conf *conf =
        static_cast<const dir_conf *>(ap_get_module_config(r->per_dir_config, &velmark_module));
    /* A slice of a page is no document: parsed whole, it comes out as a different page
     * under the back-end's Content-Range. Slices pass as they are, single or multipart. */
    if (r->status == HTTP_PARTIAL_CONTENT || apr_table_get(r->headers_out, "Content-Range")) {
        count_passed(conf, PASS_PARTIAL);
        return 0;
    }
    if (no_transform(r)) {
        if (conf->log_verbose)
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                          "%s: Response has Cache-Control: no-transform: passing it unchanged",
                          log_page(r));
        count_passed(conf, PASS_NO_TRANSFORM);
        return 0;
    }
    /* Served by a back-end or by this server, only HTML is parsed, and style sheets where
     * the section asks for them: a text file under the filter would come out wrapped in a
     * document. */
    if (r->content_type && !type_is(r->content_type, "text/html", 9) &&
        !type_is(r->content_type, "application/xhtml+xml", 21) &&
        !((type_is(r->content_type, "text/css", 8) ||
           type_is(r->content_type, "image/svg+xml", 13)) &&
          conf->stylesheets) &&
        !is_script_type(conf, r->content_type)) {
        count_passed(conf, PASS_TYPE);
        return 0;
    }
    /* A back-end's compressed body would be parsed as HTML and come out as garbage. */
    const char *coding = apr_table_get(r->headers_out, "Content-Encoding");
    if (coding && strcasecmp(coding, "identity") != 0) {
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                      "%s: Response has Content-Encoding %s, which nothing ahead of velmark "
                      "undoes: passing it unchanged. For gzip put INFLATE ahead of "
                      "velmark (SetOutputFilter INFLATE;velmark;DEFLATE); for another "
                      "coding turn the back-end's compression off (it ignored the "
                      "Accept-Encoding it was sent, or velmark was added by content type, "
                      "too late to trim it)", log_page(r), coding);
        count_passed(conf, PASS_ENCODING);
        return 0;
    }
    return 1;
}

/* A body without a Content-Type is HTML when a browser would sniff it as HTML: after
 * leading whitespace, one of these case-insensitively, then a space or ">". */
static const char *const html_signatures[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
    "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

enum { SNIFF_MORE, SNIFF_HTML, SNIFF_OTHER };

/* What the first n bytes say; `last` when no more will come before the decision. */
static int sniff_html(const char *bytes, apr_size_t n, int last)
{
    apr_size_t i = 0;
    while (i < n && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' ||
                     bytes[i] == '\f' || bytes[i] == '\r'))
        i++;
    int possible = 0;
    if (i == n)
        possible = 1;
    for (const char *sig : html_signatures) {
        if (i == n)
            break;
        const apr_size_t m = strlen(sig);
        apr_size_t k = 0;
        while (k < m && i + k < n && apr_toupper(bytes[i + k]) == sig[k])
            k++;
        if (k < m) {
            possible |= i + k == n;
            continue;
        }
        if (i + m == n) {
            possible = 1;
            continue;
        }
        if (bytes[i + m] == ' ' || bytes[i + m] == '>')
            return SNIFF_HTML;
    }
    return possible && !last && n < SNIFF_LIMIT ? SNIFF_MORE : SNIFF_OTHER;
}

/* ---- the response's context ------------------------------------------------ */

/* The response is filtered: what the rewritten body makes untrue in the headers goes. */
static void take_on(filter_ctx *ctx)
{
    ap_filter_t *f = ctx->f;
    request_rec *r = f->r;
    counts_begin(ctx);
    rewrite_headers(ctx);

    ap_filter_rec_t *content_length = ap_get_output_filter_handle("CONTENT_LENGTH");
    for (ap_filter_t *next = f->next; next;) {
        ap_filter_t *after = next->next;
        if (content_length && next->frec == content_length)
            ap_remove_output_filter(next);
        next = after;
    }

    if (r->proto_num > 1000 && !r->main && !r->prev &&
        !apr_table_get(r->subprocess_env, "force-response-1.0"))
        r->chunked = 1;

    apr_table_unset(r->headers_out, "Content-Length");
    apr_table_unset(r->headers_out, "ETag");
    /* Ranges of the written page cannot be served: nor may the server behind the filter
     * cut the rewritten body by the client's Range as if it were the resource. */
    apr_table_unset(r->headers_out, "Accept-Ranges");
    apr_table_unset(r->headers_in, "Range");
    apr_table_unset(r->headers_in, "Request-Range");
    if (ctx->engine->begin)
        ctx->engine->begin(ctx);
}

static void init_filter_ctx(ap_filter_t *f)
{
    request_rec *r = f->r;

    frame_ctx *frame = static_cast<frame_ctx *>(apr_pcalloc(r->pool, sizeof(frame_ctx)));
    filter_ctx *ctx = &frame->ctx;
    f->ctx = ctx;
    ctx->f = f;
    ctx->out = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    ctx->conf = static_cast<const dir_conf *>(ap_get_module_config(r->per_dir_config, &velmark_module));
    for (const url_rule *rule = ctx->conf->rules; rule; rule = rule->next) {
        ctx->have_link_rules |= (rule->flags & RULE_LINKS) != 0;
        ctx->have_event_rules |= (rule->flags & RULE_EVENTS) != 0;
        ctx->have_script_rules |= (rule->flags & RULE_SCRIPT) != 0;
    }
    ctx->engine = choose_engine(r, ctx->conf);

    if (r->content_type) {
        take_on(ctx);
    }
    else {
        frame->sniffing = 1;
        frame->head = static_cast<char *>(apr_palloc(r->pool, SNIFF_LIMIT));
    }
}

static filter_ctx *get_filter_ctx(ap_filter_t *f)
{
    if (!f->ctx) {
        if (!takes_response(f)) {
            ap_remove_output_filter(f);
            return nullptr;
        }
        init_filter_ctx(f);
    }
    return static_cast<filter_ctx *>(f->ctx);
}

/* A body without a Content-Type, bucket by bucket until its first bytes decide. `b` is the
 * bucket at hand, of which the first *took bytes were kept (all of a bucket kept earlier is
 * gone from the brigade). Returns the decision; for SNIFF_OTHER the brigade has been
 * rebuilt to pass on as it came, from the kept bytes on. */
static int sniff_bucket(filter_ctx *ctx, apr_bucket_brigade *bb, apr_bucket *b,
                        const char *bytes, apr_size_t n, apr_size_t *took)
{
    frame_ctx *frame = frame_of(ctx);
    const int last = APR_BUCKET_IS_METADATA(b);
    *took = 0;
    /* A FLUSH ahead of the first byte (the proxy's, where the back-end sends its headers
     * and its body apart) has nothing to send on: it goes, and the body decides. */
    if (last && !frame->held && APR_BUCKET_IS_FLUSH(b))
        return SNIFF_MORE;
    if (!last) {
        *took = SNIFF_LIMIT - frame->held < n ? SNIFF_LIMIT - frame->held : n;
        memcpy(frame->head + frame->held, bytes, *took);
        frame->held += *took;
    }
    const int verdict = sniff_html(frame->head, frame->held, last);
    if (verdict != SNIFF_OTHER)
        return verdict;
    /* Not HTML: the kept bytes go back in front of what is left of the body. */
    if (*took && *took < n)
        apr_bucket_split(b, *took);
    apr_bucket *rest = last ? b : APR_BUCKET_NEXT(b);
    while (APR_BRIGADE_FIRST(bb) != rest)
        apr_bucket_delete(APR_BRIGADE_FIRST(bb));
    if (frame->held)
        APR_BRIGADE_INSERT_HEAD(bb, apr_bucket_heap_create(frame->head, frame->held, nullptr,
                                                           bb->bucket_alloc));
    return verdict;
}

/* A FLUSH that waited for the META window goes down now that the window has closed,
 * behind everything that can be written of what came before it. */
static void pass_held_flush(filter_ctx *ctx)
{
    if (!ctx->flush_held || ctx->meta_open)
        return;
    ctx->flush_held = 0;
    ctx->engine->flush(ctx);
    APR_BRIGADE_INSERT_TAIL(ctx->out, apr_bucket_flush_create(ctx->out->bucket_alloc));
    pass_output(ctx);
}

static void feed_engine(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    ctx->counts.bytes_in += n;
    ctx->engine->feed(ctx, bytes, n);
    pass_held_flush(ctx);
}

/* Between two flushes the output depends only on the body's bytes; a FLUSH bucket asks for
 * everything that can be parsed and written of what came before it, and passes on behind
 * it, so a page that the back-end sends in stages reaches the client in stages.
 *
 * Except inside the META window: mod_proxy flushes whenever a read from the back-end would
 * block, which with a back-end that writes its headers and its body in two sends is before
 * the body's first byte. Passed on, that FLUSH would send the response's headers before
 * the page's META elements could add to them. It waits until the window closes: at the
 * window's end, or as soon as the page's head has plainly ended. */
static apr_status_t velmark_filter(ap_filter_t *f, apr_bucket_brigade *bb)
{
    filter_ctx *ctx = get_filter_ctx(f);
    if (!ctx)
        return ap_pass_brigade(f->next, bb);

    counts_enter(ctx);
    for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);) {
        const char *bytes = nullptr;
        apr_size_t n = 0;
        if (!APR_BUCKET_IS_METADATA(b) &&
            apr_bucket_read(b, &bytes, &n, APR_BLOCK_READ) != APR_SUCCESS) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, f->r, "%s: Error in bucket read",
                          log_page(f->r));
            b = APR_BUCKET_NEXT(b);
            continue;
        }
        if (frame_of(ctx)->sniffing && (n || APR_BUCKET_IS_METADATA(b))) {
            apr_size_t took;
            const int verdict = sniff_bucket(ctx, bb, b, bytes, n, &took);
            if (verdict == SNIFF_OTHER) {
                count_passed(ctx->conf, PASS_NOT_HTML);
                ap_remove_output_filter(f);
                return ap_pass_brigade(f->next, bb);
            }
            if (verdict == SNIFF_MORE) {
                b = APR_BUCKET_NEXT(b);
                continue;
            }
            frame_of(ctx)->sniffing = 0;
            take_on(ctx);
            const frame_ctx *frame = frame_of(ctx);
            feed_engine(ctx, frame->head, frame->held);
            bytes += took;
            n -= took;
        }
        if (APR_BUCKET_IS_EOS(b)) {
            if (!ctx->finished) {
                ctx->engine->finish(ctx);
                audit_report(ctx);
            }
            ctx->finished = 1;
            ctx->flush_held = 0;
            APR_BRIGADE_INSERT_TAIL(ctx->out, apr_bucket_eos_create(ctx->out->bucket_alloc));
            counts_end(ctx);
            pass_output(ctx);
            b = APR_BUCKET_NEXT(b);
            continue;
        }
        if (APR_BUCKET_IS_METADATA(b)) {
            apr_bucket *next = APR_BUCKET_NEXT(b);
            /* What the engine holds is written ahead of a FLUSH, and ahead of an error
             * bucket: that one tells the core that the response is broken off, and met
             * before any byte it would make the core answer a page cut short with a
             * complete error page, where without the filter the client sees the response
             * break off. */
            const int flush = APR_BUCKET_IS_FLUSH(b), error = AP_BUCKET_IS_ERROR(b);
            if (flush && ctx->meta_open && !ctx->finished) {
                ctx->flush_held = 1;
                ctx->engine->flush_in_window(ctx);
                apr_bucket_delete(b);
                b = next;
                pass_held_flush(ctx);
                continue;
            }
            if (error)
                ctx->broken_off = 1;
            if ((flush || error) && !ctx->finished)
                ctx->engine->flush(ctx);
            if (error) {
                ctx->flush_held = 0;
                pass_output(ctx);
            }
            APR_BUCKET_REMOVE(b);
            APR_BRIGADE_INSERT_TAIL(ctx->out, b);
            if (flush)
                pass_output(ctx);
            b = next;
            continue;
        }
        if (n && !ctx->finished)
            feed_engine(ctx, bytes, n);
        b = APR_BUCKET_NEXT(b);
    }
    apr_brigade_cleanup(bb);
    counts_leave(ctx);
    return APR_SUCCESS;
}

/* ---- registration --------------------------------------------------------- */

static void register_hooks(apr_pool_t *)
{
    ap_register_output_filter("velmark", velmark_filter, nullptr, AP_FTYPE_RESOURCE);
    ap_hook_insert_filter(trim_accept_encoding, nullptr, nullptr, APR_HOOK_LAST);
    counters_register_hooks();
    text_sets_register_hooks();
}

extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA velmark_module = {
    STANDARD20_MODULE_STUFF,
    create_dir_conf,
    merge_dir_conf,
    nullptr,
    nullptr,
    velmark_cmds,
    register_hooks,
    AP_MODULE_FLAG_NONE,
};
}
