/* The libxml2 engine: the body, decoded to UTF-8, is read by the html5 tokenizer as a browser
 * reads it, and libxml2's HTML push parser builds the document from the canonical markup
 * that reading gives (tokens.cpp); the parser's event handlers (serialize.cpp) write the
 * document anew. The first block decides the charset and may promote META elements. */
#include <string.h>

#include "libxml2.h"
#include "../rewrite/rewrite.h"

#include "http_protocol.h"
#include "apr_strings.h"

static inline xml_parse *X(filter_ctx *ctx)
{
    return static_cast<xml_parse *>(ctx->engine_state);
}
static inline const xml_parse *X(const filter_ctx *ctx)
{
    return static_cast<const xml_parse *>(ctx->engine_state);
}

/* Recover silently from malformed markup, drop blank text nodes, never touch the network;
 * the filter decodes the body, and a charset META is no news to the parser. */
static const int parser_options =
    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NOBLANKS |
    HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC;


static htmlSAXHandler *make_sax_handler(apr_pool_t *pool)
{
    htmlSAXHandler *sax = static_cast<htmlSAXHandler *>(apr_pcalloc(pool, sizeof(htmlSAXHandler)));
    make_sax_handler_slots(sax);
    tokens_sax_slots(sax);
    return sax;
}

static apr_status_t free_parser(void *parser)
{
    htmlFreeParserCtxt(static_cast<htmlParserCtxtPtr>(parser));
    return APR_SUCCESS;
}

/* Without a parser the body goes out unparsed rather than not at all: as it came when no
 * parser could be had, decoded to UTF-8 when the parser was given up on. */
static void pass_through(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    if (X(ctx)->dec.kind != DECODE_LIBXML)
        n = decode(&X(ctx)->dec, ctx->f->r->pool, bytes, n, &bytes);
    out_write(ctx, bytes, n);
}

/* The page's decoded bytes, read by the tokenizer; what it reads goes on to libxml2. */
static void parse(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    if (X(ctx)->state == STATE_RAW) {
        pass_through(ctx, bytes, n);
        return;
    }
    if (X(ctx)->state != STATE_PARSING)
        return;
    n = decode(&X(ctx)->dec, ctx->f->r->pool, bytes, n, &bytes);
    if (n)
        feed_tokens(ctx, bytes, n);
}

/* The tokenizer reads UTF-8: a charset that detection leaves to libxml2 is decoded here
 * too, by its name in the C library, else read as UTF-8 (invalid bytes replaced). */
static void decode_all(request_rec *r, charset_choice *cs, const char *bytes, apr_size_t n)
{
    if (cs->dec.kind != DECODE_LIBXML)
        return;
    /* The opening bytes of an XML declaration pass for a UTF-8 signature; the encoding it
     * names decides, as libxml2 would have decided. */
    if (n > 6 && memcmp(bytes, "<?xml ", 6) == 0) {
        const char *end = static_cast<const char *>(memchr(bytes, '>', n));
        const char *enc = end ? static_cast<const char *>(memmem(bytes, end - bytes, "encoding=", 9))
                              : nullptr;
        if (enc && (enc[9] == '"' || enc[9] == '\'')) {
            const char *value = enc + 10;
            const char *close = static_cast<const char *>(memchr(value, enc[9], end - value));
            if (close && close - value < 64) {
                const char *label = apr_pstrndup(r->pool, value, close - value);
                /* A declaration readable as ASCII is no page in UTF-16 or UTF-32. */
                const int wide = strncasecmp(label, "utf-16", 6) == 0 ||
                                 strncasecmp(label, "utf16", 5) == 0 ||
                                 strncasecmp(label, "utf-32", 6) == 0 ||
                                 strncasecmp(label, "utf32", 5) == 0 ||
                                 strncasecmp(label, "ucs", 3) == 0;
                if (wide) {
                    memset(&cs->dec, 0, sizeof(cs->dec));
                    cs->dec.kind = DECODE_UTF8;
                    return;
                }
                if (charset_label_usable(label) && decoder_open_iconv(&cs->dec, r->pool, label))
                    return;
            }
        }
    }
    const char *name = nullptr;
    if (cs->enc != XML_CHAR_ENCODING_NONE && cs->enc != XML_CHAR_ENCODING_UTF8 &&
        cs->enc != XML_CHAR_ENCODING_ERROR)
        name = xmlGetCharEncodingName(cs->enc);
    if (name && decoder_open_iconv(&cs->dec, r->pool, name))
        return;
    memset(&cs->dec, 0, sizeof(cs->dec));
    cs->dec.kind = DECODE_UTF8;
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

/* The first block decides the charset, may promote META elements, and starts the
 * tokenizer and the parser. */
static void start_parse(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    request_rec *r = ctx->f->r;
    const dir_conf *conf = ctx->conf;

    charset_choice cs = detect_encoding_for(r, X(ctx)->content_type, bytes, n, conf->log_verbose);
    decode_all(r, &cs, bytes, n);
    meta_span *span = nullptr;
    /* The META window is this block: once it is read, output may go. */
    ctx->meta_open = 0;
    if (conf->fix_meta) {
        header_marks marks;
        mark_url_headers(ctx, &marks);
        span = promote_meta(r, bytes, n, conf->log_verbose, ctx->out_passed);
        rewrite_new_url_headers(ctx, &marks);
    }

    X(ctx)->parser = htmlCreatePushParserCtxt(X(ctx)->sax, ctx, nullptr, 0, nullptr,
                                           XML_CHAR_ENCODING_NONE);
    if (!X(ctx)->parser || !start_tokens(ctx)) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "%s: Cannot create the HTML parser (out of memory?): "
                      "passing the body through unchanged", log_page(r));
        if (X(ctx)->parser)
            htmlFreeParserCtxt(X(ctx)->parser);
        X(ctx)->parser = nullptr;
        /* Under the label it came with, unless a flush has sent the headers already. */
        ap_set_content_type(r, X(ctx)->content_type);
        X(ctx)->state = STATE_RAW;
        X(ctx)->dec.kind = DECODE_LIBXML;
        pass_through(ctx, bytes, n);
        return;
    }
    X(ctx)->state = STATE_PARSING;
    X(ctx)->dec = cs.dec;
    apr_pool_cleanup_register(r->pool, X(ctx)->parser, free_parser, apr_pool_cleanup_null);
    /* The parser reads the tokenizer's UTF-8, and nothing may switch its decoder. */
    xmlSwitchToEncoding(X(ctx)->parser, xmlFindCharEncodingHandler("UTF-8"));
    int refused = xmlCtxtUseOptions(X(ctx)->parser, parser_options);
    if (refused)
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r, "%s: Unsupported parser opts %x",
                      log_page(r), refused);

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
    if (X(ctx)->state == STATE_WAITING)
        start_parse(ctx, bytes, n);
    else
        parse(ctx, bytes, n);
}

/* The first block is held whole (with the bytes the META stage looks past its end); after
 * it the body goes to the tokenizer as it comes, which reads it the same wherever it is
 * cut. */
static const apr_size_t block_window = FEED_BLOCK + FEED_LOOKAHEAD;

static void feed_bytes(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    xml_parse *xp = X(ctx);
    if (xp->state != STATE_WAITING) {
        parse(ctx, bytes, n);
        return;
    }
    if (!xp->block)
        xp->block = static_cast<char *>(apr_palloc(ctx->f->r->pool, block_window));
    apr_size_t take = block_window - xp->block_used;
    if (take > n)
        take = n;
    memcpy(xp->block + xp->block_used, bytes, take);
    xp->block_used += take;
    if (xp->block_used < block_window)
        return;
    start_parse(ctx, xp->block, FEED_BLOCK);
    parse(ctx, xp->block + FEED_BLOCK, FEED_LOOKAHEAD);
    xp->block_used = 0;
    parse(ctx, bytes + take, n - take);
}

/* A first block cut short by a flush or the end of the body. */
static void start_with_held(filter_ctx *ctx)
{
    xml_parse *xp = X(ctx);
    if (xp->state == STATE_WAITING && xp->block_used) {
        const apr_size_t n = xp->block_used;
        xp->block_used = 0;
        feed_block(ctx, xp->block, n);
    }
}

static void finish(filter_ctx *ctx)
{
    xml_parse *xp = X(ctx);
    start_with_held(ctx);
    if (xp->state == STATE_PARSING) {
        const char *rest;
        apr_size_t n = decode_finish(&xp->dec, ctx->f->r->pool, &rest);
        if (n)
            feed_tokens(ctx, rest, n);
        finish_tokens(ctx);
        /* After <plaintext> everything is text to a browser, the end tags libxml2 would add
         * too; a response the back-end broke off ends where it broke, as it would without
         * the filter, not with end tags that make it look complete. */
        if (xp->text_mode == TEXT_STOPPED || ctx->broken_off)
            xp->tags_off = 1;
        htmlParseChunk(xp->parser, nullptr, 0, 1);
        /* The parser's memory goes now rather than with the request. */
        apr_pool_cleanup_run(ctx->f->r->pool, xp->parser, free_parser);
        xp->parser = nullptr;
    }
    else if (xp->state == STATE_RAW && xp->dec.kind != DECODE_LIBXML) {
        const char *rest;
        apr_size_t n = decode_finish(&xp->dec, ctx->f->r->pool, &rest);
        out_write(ctx, rest, n);
    }
    /* Whatever comes after end of stream is dropped. */
    xp->state = STATE_FINISHED;
}


/* ---- the engine's operations --------------------------------------------- */

static xml_parse *state_of(filter_ctx *ctx)
{
    if (!ctx->engine_state) {
        request_rec *r = ctx->f->r;
        xml_parse *xp = static_cast<xml_parse *>(apr_pcalloc(r->pool, sizeof(xml_parse)));
        xp->sax = make_sax_handler(r->pool);
        ctx->engine_state = xp;
    }
    return X(ctx);
}

static void xml_flush(filter_ctx *ctx);

static void xml_feed(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    xml_parse *xp = state_of(ctx);
    if (xp->state != STATE_FINISHED)
        feed_bytes(ctx, bytes, n);
    /* Still in the first block, with a FLUSH waiting: it waits only until the head ends. */
    if (ctx->meta_open && ctx->flush_held && xp->head && head_watch_feed(xp->head, bytes, n))
        xml_flush(ctx);
}

/* What the tokenizer has read is handed to libxml2 and written; what it holds (a tag not
 * yet ended, the few bytes it must see to tell what follows "<") stays held. A flush
 * before the first full block makes the first block, the one that decides the charset
 * and promotes META elements, a short one. */
static void xml_flush(filter_ctx *ctx)
{
    xml_parse *xp = state_of(ctx);
    if (xp->state == STATE_FINISHED)
        return;
    start_with_held(ctx);
    if (xp->state == STATE_PARSING)
        push_all(ctx);
}

/* The page is written in UTF-8, and labelled so before any byte: a FLUSH ahead of the
 * first block sends the headers, a HEAD has no body at all and must carry the Content-Type
 * the GET would. */
static void xml_begin(filter_ctx *ctx)
{
    request_rec *r = ctx->f->r;
    state_of(ctx)->content_type = r->content_type;
    ap_set_content_type(r, "text/html;charset=utf-8");
    ctx->meta_open = ctx->conf->fix_meta;
}

/* A FLUSH the frame holds for the META window: the first block is started short, as a
 * FLUSH starts it, where the page's head has ended in it already; otherwise what comes is
 * watched for the head's end. */
static void xml_flush_in_window(filter_ctx *ctx)
{
    xml_parse *xp = state_of(ctx);
    if (xp->state != STATE_WAITING)
        return;
    if (!xp->head) {
        xp->head = head_watch_create(ctx->f->r->pool);
        if (!xp->head) {
            /* Without the watch the window would hold the FLUSH to its end: it goes now. */
            xml_flush(ctx);
            return;
        }
        if (head_watch_feed(xp->head, xp->block, xp->block_used))
            xml_flush(ctx);
    }
}

static void xml_finish(filter_ctx *ctx)
{
    state_of(ctx);
    finish(ctx);
}

const engine_ops libxml2_engine = {"libxml2",  xml_begin,  xml_feed,
                                   xml_flush,  xml_finish, xml_flush_in_window};
