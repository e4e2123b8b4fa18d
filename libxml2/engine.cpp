/* The libxml2 engine: the body goes to libxml2's HTML push parser in fixed blocks, and the
 * parser's event handlers (serialize.cpp) write the document anew. Everything here that
 * looks odd is there for the push parser of libxml2 2.9: how blocks are cut, a fresh parser
 * after the end of the html element, the bound on what the parser holds. */
#include <string.h>

#include "libxml2.h"
#include "../rewrite/rewrite.h"

#include "http_protocol.h"
#include "apr_strings.h"

/* Held input up to this length is searched afresh at each push (see rescan_held). */
static const apr_size_t RESCAN_LIMIT = 64 * 1024;

static inline xml_parse *X(filter_ctx *ctx)
{
    return static_cast<xml_parse *>(ctx->engine_state);
}
static inline const xml_parse *X(const filter_ctx *ctx)
{
    return static_cast<const xml_parse *>(ctx->engine_state);
}

/* Recover silently from malformed markup, drop blank text nodes, never touch the network. */
static const int parser_options =
    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NOBLANKS |
    HTML_PARSE_NONET;

/* Where the filter decodes the body, a charset META is no news to the parser. */
static int options_for(const filter_ctx *ctx)
{
    return X(ctx)->dec.kind != DECODE_LIBXML ? parser_options | HTML_PARSE_IGNORE_ENC
                                          : parser_options;
}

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

/* Without a parser the body goes out unparsed rather than not at all: as it came when no
 * parser could be had, decoded to UTF-8 when the parser was given up on. */
static void pass_through(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    if (X(ctx)->dec.kind != DECODE_LIBXML)
        n = decode(&X(ctx)->dec, ctx->f->r->pool, bytes, n, &bytes);
    out_write(ctx, bytes, n);
}

/* libxml2 holds back everything from the start of a construct it has not seen the end of
 * (a tag, a comment, a script without "</"), however long it grows, and inside one script
 * it keeps even what it has parsed. Past the limit the
 * parser is dropped: what it has written stays, script text gathered so far is written,
 * and what it held and the rest of the body follow unparsed, every byte in its place. */
static void check_held(filter_ctx *ctx)
{
    xmlParserInputPtr in = X(ctx)->parser->input;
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
    apr_pool_cleanup_run(ctx->f->r->pool, X(ctx)->parser, free_parser);
    X(ctx)->parser = nullptr;
    X(ctx)->state = STATE_RAW;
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
    while (X(ctx)->state == STATE_PARSING) {
        htmlParserCtxtPtr old = X(ctx)->parser;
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
            (X(ctx)->dec.kind == DECODE_LIBXML && in->buf->encoder))
            return;
        /* Each round must leave less unread, or a page could keep it going. */
        ptrdiff_t rest = in->end - in->cur;
        if (rest >= last)
            return;
        last = rest;
        htmlParserCtxtPtr parser =
            htmlCreatePushParserCtxt(X(ctx)->sax, ctx, nullptr, 0, nullptr, XML_CHAR_ENCODING_NONE);
        if (!parser)
            return;
        apr_pool_cleanup_register(ctx->f->r->pool, parser, free_parser, apr_pool_cleanup_null);
        /* Handed what the filter decoded, it reads UTF-8 as before; left to decode the page
         * itself, it meets the page's own unconverted bytes as the old parser would have. */
        if (X(ctx)->dec.kind != DECODE_LIBXML)
            xmlSwitchToEncoding(parser, xmlFindCharEncodingHandler("UTF-8"));
        else
            parser->charset = old->charset;
        xmlCtxtUseOptions(parser, options_for(ctx));
        X(ctx)->parser = parser;
        htmlParseChunk(parser, reinterpret_cast<const char *>(in->cur), static_cast<int>(rest), 0);
        if (in->buf->raw && xmlBufUse(in->buf->raw))
            htmlParseChunk(parser, reinterpret_cast<const char *>(xmlBufContent(in->buf->raw)),
                           static_cast<int>(xmlBufUse(in->buf->raw)), 0);
        apr_pool_cleanup_run(ctx->f->r->pool, old, free_parser);
    }
}

/* libxml2 remembers how far it searched the held input for the end of a construct and
 * resumes there at the next push; for a comment it can resume past the end it has not seen
 * yet, and then holds the rest of the page until end of stream, where what follows the end
 * of the html element is lost. The search starts afresh where the held input is short. */
static void rescan_held(htmlParserCtxtPtr parser)
{
    xmlParserInputPtr in = parser->input;
    if (in && in->cur && in->end - in->cur < static_cast<ptrdiff_t>(RESCAN_LIMIT))
        parser->checkIndex = 0;
}

static void parse(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    if (X(ctx)->state == STATE_RAW) {
        pass_through(ctx, bytes, n);
        return;
    }
    if (X(ctx)->state != STATE_PARSING)
        return;
    if (X(ctx)->dec.kind != DECODE_LIBXML)
        n = decode(&X(ctx)->dec, ctx->f->r->pool, bytes, n, &bytes);
    if (n) {
        rescan_held(X(ctx)->parser);
        htmlParseChunk(X(ctx)->parser, bytes, static_cast<int>(n), 0);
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

    charset_choice cs = detect_encoding_for(r, X(ctx)->content_type, bytes, n, conf->log_verbose);
    meta_span *span = nullptr;
    /* The META window is this block: once it is read, output may go. */
    ctx->meta_open = 0;
    if (conf->fix_meta) {
        header_marks marks;
        mark_url_headers(ctx, &marks);
        span = promote_meta(r, bytes, n, conf->log_verbose, ctx->out_passed);
        rewrite_new_url_headers(ctx, &marks);
    }

    const int decoded = cs.dec.kind != DECODE_LIBXML;
    X(ctx)->parser = htmlCreatePushParserCtxt(X(ctx)->sax, ctx, nullptr, 0, nullptr,
                                           decoded ? XML_CHAR_ENCODING_NONE : cs.enc);
    if (!X(ctx)->parser) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      "Cannot create the HTML parser (out of memory?): "
                      "passing the body through unchanged");
        /* Under the label it came with, unless a flush has sent the headers already. */
        ap_set_content_type(r, X(ctx)->content_type);
        X(ctx)->state = STATE_RAW;
        pass_through(ctx, bytes, n);
        return;
    }
    X(ctx)->state = STATE_PARSING;
    X(ctx)->dec = cs.dec;
    apr_pool_cleanup_register(r->pool, X(ctx)->parser, free_parser, apr_pool_cleanup_null);
    /* The filter hands over valid UTF-8, and the parser must go on reading it as such: a
     * charset META would otherwise switch its decoder and garble the page's later blocks. */
    if (decoded)
        xmlSwitchToEncoding(X(ctx)->parser, xmlFindCharEncodingHandler("UTF-8"));
    int refused = xmlCtxtUseOptions(X(ctx)->parser, options_for(ctx));
    if (refused)
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r, "Unsupported parser opts %x", refused);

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

static inline int is_name_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == ':';
}

static void feed_block(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    if (X(ctx)->state == STATE_WAITING)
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
        if (X(ctx)->block_used == 0 && n >= block_window) {
            /* A whole block in the bucket: hand it over without copying. */
            apr_size_t len = block_end(bytes);
            feed_block(ctx, bytes, len);
            bytes += len;
            n -= len;
            continue;
        }
        if (!X(ctx)->block)
            X(ctx)->block = static_cast<char *>(apr_palloc(ctx->f->r->pool, block_window));
        apr_size_t take = block_window - X(ctx)->block_used;
        if (take > n)
            take = n;
        memcpy(X(ctx)->block + X(ctx)->block_used, bytes, take);
        X(ctx)->block_used += take;
        bytes += take;
        n -= take;
        if (X(ctx)->block_used == block_window) {
            apr_size_t len = block_end(X(ctx)->block);
            feed_block(ctx, X(ctx)->block, len);
            X(ctx)->block_used = block_window - len;
            memmove(X(ctx)->block, X(ctx)->block + len, X(ctx)->block_used);
        }
    }
}

static void finish(filter_ctx *ctx)
{
    if (X(ctx)->block_used) {
        feed_block(ctx, X(ctx)->block, X(ctx)->block_used);
        X(ctx)->block_used = 0;
    }
    if (X(ctx)->state == STATE_PARSING) {
        resume_after_document_end(ctx, 1);
        const char *rest;
        apr_size_t n = decode_finish(&X(ctx)->dec, ctx->f->r->pool, &rest);
        rescan_held(X(ctx)->parser);
        htmlParseChunk(X(ctx)->parser, rest, static_cast<int>(n), 1);
        /* The parser's memory goes now rather than with the request. */
        apr_pool_cleanup_run(ctx->f->r->pool, X(ctx)->parser, free_parser);
        X(ctx)->parser = nullptr;
    }
    else if (X(ctx)->state == STATE_RAW && X(ctx)->dec.kind != DECODE_LIBXML) {
        const char *rest;
        apr_size_t n = decode_finish(&X(ctx)->dec, ctx->f->r->pool, &rest);
        out_write(ctx, rest, n);
    }
    /* Whatever comes after end of stream is dropped. */
    X(ctx)->state = STATE_FINISHED;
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
    /* Bytes still held for a block go out first: when the parse is given up on in the
     * middle of a bucket, they would otherwise follow the bytes after them. */
    if (xp->state == STATE_RAW && !xp->block_used)
        pass_through(ctx, bytes, n);
    else if (xp->state != STATE_FINISHED)
        feed_bytes(ctx, bytes, n);
    /* Still in the first block, with a FLUSH waiting: it waits only until the head ends. */
    if (ctx->meta_open && ctx->flush_held && xp->head && head_watch_feed(xp->head, bytes, n))
        xml_flush(ctx);
}

/* Whether the parser reads script or style text, where libxml2 would take a "</" at the
 * start of the next push for the element's end. */
static int in_raw_text(const filter_ctx *ctx)
{
    const xml_parse *xp = X(ctx);
    if (xp->state != STATE_PARSING || !xp->parser || !xp->parser->name)
        return 0;
    const xmlChar *name = xp->parser->name;
    return xmlStrcasecmp(name, BAD_CAST "script") == 0 || xmlStrcasecmp(name, BAD_CAST "style") == 0;
}

/* Whether the bytes end with the ">" of a script or style start tag. */
static int ends_raw_text_start(const char *bytes, apr_size_t n)
{
    if (!n || bytes[n - 1] != '>')
        return 0;
    const char *lt = static_cast<const char *>(memrchr(bytes, '<', n));
    if (!lt)
        return 0;
    apr_size_t rest = bytes + n - lt;
    return (rest > 7 && strncasecmp(lt, "<script", 7) == 0 &&
            !is_name_byte(static_cast<unsigned char>(lt[7]))) ||
           (rest > 6 && strncasecmp(lt, "<style", 6) == 0 &&
            !is_name_byte(static_cast<unsigned char>(lt[6])));
}

/* Where a flush may cut the held bytes: by the rules of a full block, except that what
 * follows is not known yet. A tag that is still open stays held (an end tag with a byte in
 * front of it, since its "/" may be the next byte to come); nor is the last byte fed while
 * the parser is in script or style text, since the next push might start with "</". */
static apr_size_t flush_end(const char *bytes, apr_size_t n)
{
    const char *lt = static_cast<const char *>(memrchr(bytes, '<', n));
    if (lt && !memchr(lt, '>', bytes + n - lt)) {
        apr_size_t at = static_cast<apr_size_t>(lt - bytes);
        if (lt + 1 == bytes + n || lt[1] == '/')
            return at ? at - 1 : 0;
        return at;
    }
    return n;
}

/* The bytes held for the next block are parsed as far as they may be cut, and the rest
 * stays held: the next block starts with it. A flush before the first full block makes the
 * first block, the one that decides the charset and promotes META elements, a short one. */
static void xml_flush(filter_ctx *ctx)
{
    xml_parse *xp = state_of(ctx);
    if (!xp->block_used || xp->state == STATE_FINISHED)
        return;
    const apr_size_t len = flush_end(xp->block, xp->block_used);
    apr_size_t fed = 0;
    if (len == xp->block_used) {
        /* All of it is complete: the last byte follows the rest unless the parser is then
         * in script or style text, or the bytes end with the start tag of one. */
        if (len > 1) {
            feed_block(ctx, xp->block, len - 1);
            fed = len - 1;
        }
        if (!in_raw_text(ctx) && !ends_raw_text_start(xp->block, len)) {
            feed_block(ctx, xp->block + fed, len - fed);
            fed = len;
        }
    }
    else if (len) {
        feed_block(ctx, xp->block, len);
        fed = len;
    }
    xp->block_used -= fed;
    memmove(xp->block, xp->block + fed, xp->block_used);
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
