/* mod_velmark: an output filter that reads HTML as it streams through the server and
 * rewrites the URLs in it by configured rules, so that pages a back-end generates link into
 * the proxy's own URL space.
 *
 * This file holds the module record, the per-directory configuration and its merge, and the
 * frame of the filter "velmark": which responses it takes, what it does to their headers,
 * and how it hands the body's buckets, flushes and end of stream to the engine that reads
 * the page (libxml2/ or html5/). The directives live in config/, charsets and META
 * promotion in encoding/, what both engines rewrite with in rewrite/.
 */
#include <string.h>

#include "velmark.h"
#include "rewrite/rewrite.h"

#include "http_protocol.h"
#include "http_request.h"
#include "apr_strings.h"

/* ---- shared constant texts ---------------------------------------------- */

const char doctype_none[] = "";
const char tag_end_html[] = ">";
const char tag_end_xhtml[] = " />";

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

    const dir_conf *doctype_side = (add->doctype == doctype_none) ? base : add;
    conf->doctype = doctype_side->doctype;
    conf->doctype_auto = doctype_side->doctype_auto;
    conf->places = merge_places(pool, base->places, add->places);
    conf->empty_tag_end =
        (add->empty_tag_end == tag_end_html) ? base->empty_tag_end : add->empty_tag_end;
    conf->engine = add->engine != ENGINE_UNSET ? add->engine : base->engine;

    if (add->fixups & FIXUP_RESET) {
        conf->fixups = add->fixups & ~FIXUP_RESET;
        conf->map_scripts = add->map_scripts;
        conf->fix_meta = add->fix_meta;
        conf->strip_comments = add->strip_comments;
        conf->log_verbose = add->log_verbose;
    }
    else {
        conf->fixups = base->fixups | add->fixups;
        conf->map_scripts = base->map_scripts | add->map_scripts;
        conf->fix_meta = base->fix_meta | add->fix_meta;
        conf->strip_comments = base->strip_comments | add->strip_comments;
        conf->log_verbose = base->log_verbose | add->log_verbose;
    }
    return conf;
}

/* ---- the filter --------------------------------------------------------- */

static int type_is(const char *type, const char *prefix, apr_size_t n)
{
    return strncasecmp(type, prefix, n) == 0;
}

/* The section's engine; an XHTML page is read by XML's rules, which only the html5 engine
 * knows: the libxml2 engine would make markup of a CDATA section's text. */
static const engine_ops *choose_engine(request_rec *r, const dir_conf *conf)
{
    if (!html5_engine.feed)
        return &libxml2_engine;
    if (conf->engine == ENGINE_HTML5)
        return &html5_engine;
    if (r->content_type && type_is(r->content_type, "application/xhtml+xml", 21))
        return &html5_engine;
    return &libxml2_engine;
}

static int init_filter_ctx(ap_filter_t *f)
{
    request_rec *r = f->r;

    ap_filter_rec_t *content_length = ap_get_output_filter_handle("CONTENT_LENGTH");
    for (ap_filter_t *next = f->next; next;) {
        ap_filter_t *after = next->next;
        if (content_length && next->frec == content_length)
            ap_remove_output_filter(next);
        next = after;
    }

    filter_ctx *ctx = static_cast<filter_ctx *>(apr_pcalloc(r->pool, sizeof(filter_ctx)));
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

    if (r->proto_num > 1000 && !r->main && !r->prev &&
        !apr_table_get(r->subprocess_env, "force-response-1.0"))
        r->chunked = 1;

    apr_table_unset(r->headers_out, "Content-Length");
    apr_table_unset(r->headers_out, "ETag");
    if (ctx->engine->begin)
        ctx->engine->begin(ctx);
    return 0;
}

static filter_ctx *get_filter_ctx(ap_filter_t *f)
{
    request_rec *r = f->r;
    if (r->proxyreq && r->content_type &&
        !type_is(r->content_type, "text/html", 9) &&
        !type_is(r->content_type, "application/xhtml+xml", 21)) {
        ap_remove_output_filter(f);
        return nullptr;
    }
    if (!f->ctx) {
        /* A back-end's compressed body would be parsed as HTML and come out as garbage. */
        const char *coding = apr_table_get(r->headers_out, "Content-Encoding");
        if (coding && strcasecmp(coding, "identity") != 0) {
            ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                          "Response has Content-Encoding %s: passing it unchanged; "
                          "put the INFLATE filter ahead of velmark to rewrite it", coding);
            ap_remove_output_filter(f);
            return nullptr;
        }
        init_filter_ctx(f);
    }
    return static_cast<filter_ctx *>(f->ctx);
}

/* What has been written so far goes down the chain now. */
static void pass_output(filter_ctx *ctx)
{
    if (!APR_BRIGADE_EMPTY(ctx->out)) {
        ap_pass_brigade(ctx->f->next, ctx->out);
        apr_brigade_cleanup(ctx->out);
    }
}

static apr_status_t velmark_filter(ap_filter_t *f, apr_bucket_brigade *bb)
{
    filter_ctx *ctx = get_filter_ctx(f);
    if (!ctx)
        return ap_pass_brigade(f->next, bb);

    for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);) {
        if (APR_BUCKET_IS_EOS(b)) {
            if (!ctx->finished)
                ctx->engine->finish(ctx);
            ctx->finished = 1;
            APR_BRIGADE_INSERT_TAIL(ctx->out, apr_bucket_eos_create(ctx->out->bucket_alloc));
            pass_output(ctx);
            b = APR_BUCKET_NEXT(b);
            continue;
        }
        if (APR_BUCKET_IS_METADATA(b)) {
            apr_bucket *next = APR_BUCKET_NEXT(b);
            if (!APR_BUCKET_IS_FLUSH(b)) {
                /* An error bucket tells the core that the response is broken off; it keeps
                 * its place behind what has been written. What the engine holds is written,
                 * and goes down the chain ahead of the error: the core would otherwise meet
                 * the error before any byte and answer a page cut short with a complete
                 * error page, where without the filter the client sees the response break
                 * off. */
                if (AP_BUCKET_IS_ERROR(b) && !ctx->finished) {
                    ctx->engine->flush(ctx);
                    pass_output(ctx);
                }
                APR_BUCKET_REMOVE(b);
                APR_BRIGADE_INSERT_TAIL(ctx->out, b);
            }
            b = next;
            continue;
        }
        const char *bytes = nullptr;
        apr_size_t n = 0;
        if (apr_bucket_read(b, &bytes, &n, APR_BLOCK_READ) != APR_SUCCESS)
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, f->r, "Error in bucket read");
        else if (n && !ctx->finished)
            ctx->engine->feed(ctx, bytes, n);
        b = APR_BUCKET_NEXT(b);
    }
    apr_brigade_cleanup(bb);
    return APR_SUCCESS;
}

/* ---- registration --------------------------------------------------------- */

static void register_hooks(apr_pool_t *)
{
    ap_register_output_filter("velmark", velmark_filter, nullptr, AP_FTYPE_RESOURCE);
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
