/* mod_velmark: an output filter that parses HTML as it streams through the server, writes
 * it out again in UTF-8 and rewrites the URLs in it by configured rules, so that pages a
 * back-end generates link into the proxy's own URL space.
 *
 * This file holds the module record, the per-directory configuration and its merge, and
 * the filter "velmark" that drives the HTML push parser. The directives live in config/,
 * charset detection and META promotion in encoding/, the parser's event handlers and the
 * rewriting in markup/.
 */
#include <string.h>

#include "velmark.h"

#include "http_protocol.h"
#include "http_request.h"
#include "apr_strings.h"

/* ---- shared constant texts ---------------------------------------------- */

const char doctype_none[] = "";
const char tag_end_html[] = ">";
const char tag_end_xhtml[] = " />";

/* Recover silently from malformed markup, drop blank text nodes, never touch the network. */
static const int parser_options =
    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NOBLANKS |
    HTML_PARSE_NONET;

/* Where the filter decodes the body, a charset META is no news to the parser. */
static int options_for(const filter_ctx *ctx)
{
    return ctx->dec.kind != DECODE_LIBXML ? parser_options | HTML_PARSE_IGNORE_ENC
                                          : parser_options;
}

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

    conf->doctype = (add->doctype == doctype_none) ? base->doctype : add->doctype;
    conf->empty_tag_end =
        (add->empty_tag_end == tag_end_html) ? base->empty_tag_end : add->empty_tag_end;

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

static htmlSAXHandler *make_sax_handler(apr_pool_t *pool)
{
    htmlSAXHandler *sax = static_cast<htmlSAXHandler *>(apr_pcalloc(pool, sizeof(htmlSAXHandler)));
    make_sax_handler_slots(sax);
    return sax;
}

static apr_status_t free_parser(void *parser)
{
    htmlFreeParserCtxt(static_cast<htmlParserCtxtPtr>(parser));
    return APR_SUCCESS;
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
    ctx->sax = make_sax_handler(r->pool);
    ctx->f = f;
    ctx->out = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    ctx->conf = static_cast<const dir_conf *>(ap_get_module_config(r->per_dir_config, &velmark_module));
    for (const url_rule *rule = ctx->conf->rules; rule; rule = rule->next) {
        ctx->have_link_rules |= (rule->flags & RULE_LINKS) != 0;
        ctx->have_event_rules |= (rule->flags & RULE_EVENTS) != 0;
        ctx->have_script_rules |= (rule->flags & RULE_SCRIPT) != 0;
    }

    if (r->proto_num > 1000 && !r->main && !r->prev &&
        !apr_table_get(r->subprocess_env, "force-response-1.0"))
        r->chunked = 1;

    apr_table_unset(r->headers_out, "Content-Length");
    apr_table_unset(r->headers_out, "ETag");
    return 0;
}

static int type_is(const char *type, const char *prefix, apr_size_t n)
{
    return strncasecmp(type, prefix, n) == 0;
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

/* Without a parser the body goes out unparsed rather than not at all: as it came when no
 * parser could be had, decoded to UTF-8 when the parser was given up on. */
static void pass_through(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    if (ctx->dec.kind != DECODE_LIBXML)
        n = decode(&ctx->dec, ctx->f->r->pool, bytes, n, &bytes);
    out_write(ctx, bytes, n);
}

/* libxml2 holds back everything from the start of a construct it has not seen the end of
 * (a tag, a comment, a script without "</"), however long it grows, and inside one script
 * it keeps even what it has parsed. Past the limit the
 * parser is dropped: what it has written stays, script text gathered so far is written,
 * and what it held and the rest of the body follow unparsed, every byte in its place. */
static void check_held(filter_ctx *ctx)
{
    xmlParserInputPtr in = ctx->parser->input;
    if (!in || !in->cur || in->end - in->base <= static_cast<ptrdiff_t>(PARSER_HOLD_LIMIT))
        return;
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                  "The page holds a tag, comment or script text longer than %u bytes: the rest "
                  "of it is passed on without parsing or rewriting",
                  PARSER_HOLD_LIMIT);
    if (ctx->used) {
        rewrite_script_text(ctx);
        ctx->used = 0;
    }
    out_write(ctx, reinterpret_cast<const char *>(in->cur), in->end - in->cur);
    if (in->buf && in->buf->raw && xmlBufUse(in->buf->raw))
        out_write(ctx, reinterpret_cast<const char *>(xmlBufContent(in->buf->raw)),
                  xmlBufUse(in->buf->raw));
    apr_pool_cleanup_run(ctx->f->r->pool, ctx->parser, free_parser);
    ctx->parser = nullptr;
    ctx->state = STATE_RAW;
}

/* libxml2's push parser stops for good at the first thing after the end of the html
 * element that is neither a comment nor blanks, and would drop the rest of the page (a
 * script or text a server appends after "</html>"). Browsers read such content into the
 * body; here a fresh parser takes over where the old one stopped, so the content is written
 * and rewritten like the rest. What the old parser has not read yet goes on to the new one
 * unchanged: the filter's own UTF-8 when the filter decodes, else the page's bytes as they
 * came, as long as libxml2 had not begun converting them (a page it reads as UTF-8). */
static void resume_after_document_end(filter_ctx *ctx, int at_end)
{
    ptrdiff_t last = PTRDIFF_MAX;
    while (ctx->state == STATE_PARSING) {
        htmlParserCtxtPtr old = ctx->parser;
        /* After blanks past the end it stops reading until the next push, and would meet
         * what follows them only at end of stream, too late to hand it on. */
        while (old->instate == XML_PARSER_EPILOG && old->input && old->input->cur &&
               old->input->cur < old->input->end) {
            const xmlChar *before = old->input->cur;
            htmlParseChunk(old, nullptr, 0, 0);
            if (old->instate == XML_PARSER_EPILOG && old->input->cur == before)
                break;
        }
        /* At end of stream it may still be waiting for a second byte to tell what follows. */
        int stopped = old->instate == XML_PARSER_EOF && old->errNo == XML_ERR_DOCUMENT_END;
        int waiting = at_end && old->instate == XML_PARSER_EPILOG;
        xmlParserInputPtr in = old->input;
        if (!(stopped || waiting) || !in || !in->buf || !in->cur || in->cur >= in->end ||
            (ctx->dec.kind == DECODE_LIBXML && in->buf->encoder))
            return;
        /* Each round must leave less unread, or a page could keep it going. */
        ptrdiff_t rest = in->end - in->cur;
        if (rest >= last)
            return;
        last = rest;
        htmlParserCtxtPtr parser =
            htmlCreatePushParserCtxt(ctx->sax, ctx, nullptr, 0, nullptr, XML_CHAR_ENCODING_NONE);
        if (!parser)
            return;
        apr_pool_cleanup_register(ctx->f->r->pool, parser, free_parser, apr_pool_cleanup_null);
        /* Handed what the filter decoded, it reads UTF-8 as before; left to decode the page
         * itself, it meets the page's own unconverted bytes as the old parser would have. */
        if (ctx->dec.kind != DECODE_LIBXML)
            xmlSwitchToEncoding(parser, xmlFindCharEncodingHandler("UTF-8"));
        else
            parser->charset = old->charset;
        xmlCtxtUseOptions(parser, options_for(ctx));
        ctx->parser = parser;
        htmlParseChunk(parser, reinterpret_cast<const char *>(in->cur), static_cast<int>(rest), 0);
        if (in->buf->raw && xmlBufUse(in->buf->raw))
            htmlParseChunk(parser, reinterpret_cast<const char *>(xmlBufContent(in->buf->raw)),
                           static_cast<int>(xmlBufUse(in->buf->raw)), 0);
        apr_pool_cleanup_run(ctx->f->r->pool, old, free_parser);
    }
}

static void parse(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    if (ctx->state == STATE_RAW) {
        pass_through(ctx, bytes, n);
        return;
    }
    if (ctx->state != STATE_PARSING)
        return;
    if (ctx->dec.kind != DECODE_LIBXML)
        n = decode(&ctx->dec, ctx->f->r->pool, bytes, n, &bytes);
    if (n) {
        htmlParseChunk(ctx->parser, bytes, static_cast<int>(n), 0);
        resume_after_document_end(ctx, 0);
        check_held(ctx);
    }
}

/* Bytes of a byte-order mark at the start of the first block: the charset is known by
 * then, and the parser would take the mark for text and start the body ahead of the head. */
static apr_size_t bom_length(const charset_choice &cs, const char *bytes, apr_size_t n)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(bytes);
    if (cs.dec.kind == DECODE_UTF8 && n >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF)
        return 3;
    if (cs.dec.kind == DECODE_ICONV && n >= 2 &&
        ((cs.enc == XML_CHAR_ENCODING_UTF16LE && u[0] == 0xFF && u[1] == 0xFE) ||
         (cs.enc == XML_CHAR_ENCODING_UTF16BE && u[0] == 0xFE && u[1] == 0xFF)))
        return 2;
    return 0;
}

/* The first block decides the charset, may promote META elements, and starts the parser. */
static void start_parse(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    request_rec *r = ctx->f->r;
    const dir_conf *conf = ctx->conf;

    charset_choice cs = detect_encoding(r, bytes, n, conf->log_verbose);
    meta_span *span = conf->fix_meta ? promote_meta(r, bytes, n, conf->log_verbose) : nullptr;

    const int decoded = cs.dec.kind != DECODE_LIBXML;
    ctx->parser = htmlCreatePushParserCtxt(ctx->sax, ctx, nullptr, 0, nullptr,
                                           decoded ? XML_CHAR_ENCODING_NONE : cs.enc);
    if (!ctx->parser) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "Cannot create the HTML parser (out of memory?): "
                      "passing the body through unchanged");
        ctx->state = STATE_RAW;
        pass_through(ctx, bytes, n);
        return;
    }
    ctx->state = STATE_PARSING;
    ctx->dec = cs.dec;
    apr_pool_cleanup_register(r->pool, ctx->parser, free_parser, apr_pool_cleanup_null);
    /* The filter hands over valid UTF-8, and the parser must go on reading it as such: a
     * charset META would otherwise switch its decoder and garble the page's later blocks. */
    if (decoded)
        xmlSwitchToEncoding(ctx->parser, xmlFindCharEncodingHandler("UTF-8"));
    int refused = xmlCtxtUseOptions(ctx->parser, options_for(ctx));
    if (refused)
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r, "Unsupported parser opts %x", refused);

    ap_set_content_type(r, "text/html;charset=utf-8");
    out_puts(ctx, conf->doctype);

    apr_size_t skip = bom_length(cs, bytes, n);
    if (span && static_cast<apr_size_t>(span->start) >= skip) {
        parse(ctx, bytes + skip, span->start - skip);
        parse(ctx, bytes + span->end, n - span->end);
    }
    else {
        parse(ctx, bytes + skip, n - skip);
    }
}

static void feed_block(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    if (ctx->state == STATE_WAITING)
        start_parse(ctx, bytes, n);
    else
        parse(ctx, bytes, n);
}

/* Where a full block ends: ahead of a tag that the block would cut, if any. libxml2's push
 * parser misreads an end tag cut between two pushes, and a start tag cut inside a quoted
 * attribute value makes it lose track of the quotes: it then finds no end to the tag and
 * holds back the whole rest of the page, so nothing streams and nothing is written until
 * end of stream. A tag longer than a block is still cut. */
static apr_size_t block_end(const char *bytes)
{
    const char *lt = static_cast<const char *>(memrchr(bytes, '<', FEED_BLOCK));
    if (lt && lt != bytes && !memchr(lt, '>', bytes + FEED_BLOCK - lt)) {
        /* An end tag keeps a byte in front of it: at the very start of a push, libxml2 takes
         * "</" inside script text for the element's end and drops a "</p>" there. */
        if (lt[1] == '/' && lt - bytes >= 2)
            return static_cast<apr_size_t>(lt - bytes) - 1;
        return static_cast<apr_size_t>(lt - bytes);
    }
    /* Nor may the next block start with "</" (the bytes after the block are looked at). */
    if (bytes[FEED_BLOCK] == '<' && bytes[FEED_BLOCK + 1] == '/')
        return FEED_BLOCK - 1;
    return FEED_BLOCK;
}

/* Bytes a block is cut by: the block and the two that follow it. */
static const apr_size_t block_window = FEED_BLOCK + FEED_LOOKAHEAD;

static void feed_bytes(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    while (n) {
        if (ctx->block_used == 0 && n >= block_window) {
            /* A whole block in the bucket: hand it over without copying. */
            apr_size_t len = block_end(bytes);
            feed_block(ctx, bytes, len);
            bytes += len;
            n -= len;
            continue;
        }
        if (!ctx->block)
            ctx->block = static_cast<char *>(apr_palloc(ctx->f->r->pool, block_window));
        apr_size_t take = block_window - ctx->block_used;
        if (take > n)
            take = n;
        memcpy(ctx->block + ctx->block_used, bytes, take);
        ctx->block_used += take;
        bytes += take;
        n -= take;
        if (ctx->block_used == block_window) {
            apr_size_t len = block_end(ctx->block);
            feed_block(ctx, ctx->block, len);
            ctx->block_used = block_window - len;
            memmove(ctx->block, ctx->block + len, ctx->block_used);
        }
    }
}

static void finish(filter_ctx *ctx)
{
    if (ctx->block_used) {
        feed_block(ctx, ctx->block, ctx->block_used);
        ctx->block_used = 0;
    }
    if (ctx->state == STATE_PARSING) {
        resume_after_document_end(ctx, 1);
        const char *rest;
        apr_size_t n = decode_finish(&ctx->dec, ctx->f->r->pool, &rest);
        htmlParseChunk(ctx->parser, rest, static_cast<int>(n), 1);
        /* The parser's memory goes now rather than with the request. */
        apr_pool_cleanup_run(ctx->f->r->pool, ctx->parser, free_parser);
        ctx->parser = nullptr;
    }
    else if (ctx->state == STATE_RAW && ctx->dec.kind != DECODE_LIBXML) {
        const char *rest;
        apr_size_t n = decode_finish(&ctx->dec, ctx->f->r->pool, &rest);
        out_write(ctx, rest, n);
    }
    /* Whatever comes after end of stream is dropped. */
    ctx->state = STATE_FINISHED;
}

static apr_status_t velmark_filter(ap_filter_t *f, apr_bucket_brigade *bb)
{
    filter_ctx *ctx = get_filter_ctx(f);
    if (!ctx)
        return ap_pass_brigade(f->next, bb);

    for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);) {
        if (APR_BUCKET_IS_EOS(b)) {
            finish(ctx);
            APR_BRIGADE_INSERT_TAIL(ctx->out, apr_bucket_eos_create(ctx->out->bucket_alloc));
            ap_pass_brigade(f->next, ctx->out);
            apr_brigade_cleanup(ctx->out);
            b = APR_BUCKET_NEXT(b);
            continue;
        }
        if (APR_BUCKET_IS_METADATA(b)) {
            apr_bucket *next = APR_BUCKET_NEXT(b);
            if (!APR_BUCKET_IS_FLUSH(b)) {
                /* An error bucket tells the core that the response is broken off; it keeps
                 * its place behind what has been written. The bytes still held for the
                 * first block are parsed, and what is written goes down the chain ahead of
                 * the error: the core would otherwise meet the error before any byte and
                 * answer a page cut short with a complete error page, where without the
                 * filter the client sees the response break off. */
                if (AP_BUCKET_IS_ERROR(b)) {
                    if (ctx->block_used) {
                        feed_block(ctx, ctx->block, ctx->block_used);
                        ctx->block_used = 0;
                    }
                    if (!APR_BRIGADE_EMPTY(ctx->out)) {
                        ap_pass_brigade(f->next, ctx->out);
                        apr_brigade_cleanup(ctx->out);
                    }
                }
                APR_BUCKET_REMOVE(b);
                APR_BRIGADE_INSERT_TAIL(ctx->out, b);
            }
            b = next;
            continue;
        }
        const char *bytes = nullptr;
        apr_size_t n = 0;
        if (apr_bucket_read(b, &bytes, &n, APR_BLOCK_READ) != APR_SUCCESS) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, f->r, "Error in bucket read");
        }
        else if (n) {
            /* Bytes still held for a block go out first: when the parse is given up on in
             * the middle of a bucket, they would otherwise follow the bytes after them. */
            if (ctx->state == STATE_RAW && !ctx->block_used)
                pass_through(ctx, bytes, n);
            else if (ctx->state != STATE_FINISHED)
                feed_bytes(ctx, bytes, n);
        }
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
