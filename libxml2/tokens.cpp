/* What libxml2 is given to parse: the page as the html5 tokenizer reads it, a browser's
 * reading, written out again in a canonical form that libxml2's parser cannot read any other
 * way. libxml2 still builds and repairs the tree (implied elements, elements it closes), and
 * its events still write the document; but the markup it reads is this:
 *
 *   character data    decoded (every HTML5 reference), with '&' and '<' escaped again;
 *                     a NUL, which a browser drops there, is left out
 *   comments          "<!--" data "-->" for every comment a browser reads, the abrupt
 *                     forms, bogus comments ("<?", "</3", "<!x") and CDATA sections outside
 *                     foreign content among them
 *   CDATA in svg/math its text, as character data
 *   start tags        "<" name ">": libxml2 never sees an attribute. The tag's attributes as
 *                     the browser reads them (names lower-cased, values decoded, the first of
 *                     two of one name) are written by the start event libxml2 reports for
 *                     it, so no attribute name or value can be read differently, and a tag
 *                     with thousands of attributes costs libxml2 nothing (its check for
 *                     duplicates is quadratic)
 *   end tags          "</" name ">", without the attributes a browser drops; "</body>" and
 *                     "</html>" are not given at all: a browser closes nothing for them and
 *                     reads what follows into the body, where libxml2 would end the document
 *   raw text          (script, style, xmp, iframe, noembed, noframes, noscript, plaintext as
 *                     the tree state decides) is not given to libxml2: written as it came
 *                     between the element's start and end events
 *
 * Names: an HTML element whose name is [a-z][a-z0-9-]* keeps it; every other name, and
 * every element of svg or math, is given as "h.", "s." or "m." and the name with its other
 * bytes as "_" and two hex digits ("n." for a MathML annotation-xml that holds HTML). libxml2
 * reads such a name as one element it knows nothing of: no raw text (a style inside svg
 * is markup to a browser), nothing it closes or implies. Before an HTML element, the svg and
 * math elements that a browser has closed by then are closed in libxml2 too, so that the
 * output, read again, has the same elements in the same namespaces; a name longer than
 * libxml2 reads (100 bytes) drops the tag.
 */
#include <stdlib.h>
#include <string.h>

#include "libxml2.h"
#include "../tokenizer/tokenizer.h"
#include "../rewrite/rewrite.h"

static inline xml_parse *X(filter_ctx *ctx)
{
    return static_cast<xml_parse *>(ctx->engine_state);
}

/* The longest name libxml2 reads whole. */
static const size_t FED_NAME_MAX = 100;
/* Script text goes to its handler in pieces of at most this size. */
static const size_t SCRIPT_PIECE = 4096;
/* The canonical stream is pushed once it holds this much. */
static const apr_size_t CANON_PUSH = 16 * 1024;

/* ---- the canonical stream ------------------------------------------------------------- */

static apr_status_t free_block(void *block)
{
    free(block);
    return APR_SUCCESS;
}

/* A block of the heap that holds at least want bytes, grown by doubling from first; the
 * pool frees it with the request. 0 when the heap has none (the block in hand stays). */
static int grow_block(filter_ctx *ctx, void **block, apr_size_t *size, apr_size_t want,
                      apr_size_t first)
{
    if (*size >= want)
        return 1;
    apr_size_t grown_size = *size ? *size : first;
    while (grown_size < want)
        grown_size *= 2;
    void *grown = realloc(*block, grown_size);
    if (!grown)
        return 0;
    apr_pool_t *pool = ctx->f->r->pool;
    if (grown != *block) {
        if (*block)
            apr_pool_cleanup_kill(pool, *block, free_block);
        apr_pool_cleanup_register(pool, grown, free_block, apr_pool_cleanup_null);
    }
    *block = grown;
    *size = grown_size;
    return 1;
}

/* Room for n more bytes; 0 when the heap has none (the bytes are then lost to libxml2, and
 * the page is cut there rather than the server brought down). */
static int canon_reserve(filter_ctx *ctx, apr_size_t n)
{
    xml_parse *xp = X(ctx);
    void *block = xp->canon;
    const int ok = grow_block(ctx, &block, &xp->canon_size, xp->canon_used + n, CANON_PUSH);
    xp->canon = static_cast<char *>(block);
    return ok;
}

static inline void canon_put(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    xml_parse *xp = X(ctx);
    if (xp->canon_size - xp->canon_used < n && !canon_reserve(ctx, n))
        return;
    memcpy(xp->canon + xp->canon_used, bytes, n);
    xp->canon_used += n;
}

/* Markup starts with '<': libxml2 parses the text in front of it now. */
static void canon_markup(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    X(ctx)->text_run = 0;
    X(ctx)->text_words = 0;
    canon_put(ctx, bytes, n);
}

/* libxml2 keeps text until it meets a '<': an empty comment of the engine's own, which is
 * not written, makes it write the text now. */
static void release_text(filter_ctx *ctx)
{
    if (!X(ctx)->text_run)
        return;
    canon_markup(ctx, "<!---->", 7);
    X(ctx)->own_comments++;
}

/* Everything read so far goes out: at a flush. Blanks that may yet end the page stay held,
 * as libxml2 drops those at its end, so that the output does not depend on the flushes. */
void push_all(filter_ctx *ctx)
{
    if (X(ctx)->text_words)
        release_text(ctx);
    push_canon(ctx);
}

/* Hands libxml2 what is held; its events write the output meanwhile. */
void push_canon(filter_ctx *ctx)
{
    xml_parse *xp = X(ctx);
    if (!xp->canon_used || !xp->parser)
        return;
    apr_size_t n = xp->canon_used;
    xp->canon_used = 0;
    htmlParseChunk(xp->parser, xp->canon, static_cast<int>(n), 0);
}

/* ---- character data --------------------------------------------------------------------- */

static const struct text_escapes {
    unsigned char special[256];
    constexpr text_escapes() : special()
    {
        special['&'] = special['<'] = special['\0'] = 1;
    }
} text_escapes;

static void put_text(filter_ctx *ctx, const char *text, apr_size_t n)
{
    xml_parse *xp = X(ctx);
    /* The worst case is "&amp;" for each byte. */
    if (xp->canon_size - xp->canon_used < 5 * n && !canon_reserve(ctx, 5 * n))
        return;
    char *out = xp->canon + xp->canon_used;
    apr_size_t run = 0;
    for (apr_size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!text_escapes.special[c])
            continue;
        memcpy(out, text + run, i - run);
        out += i - run;
        run = i + 1;
        if (c == '&') {
            memcpy(out, "&amp;", 5);
            out += 5;
        }
        else if (c == '<') {
            memcpy(out, "&lt;", 4);
            out += 4;
        }
    }
    memcpy(out, text + run, n - run);
    out += n - run;
    if (!xp->text_words)
        for (apr_size_t i = 0; i < n && !xp->text_words; i++)
            xp->text_words = !strchr(" \t\n\f\r", text[i]);
    xp->elements = 1;
    const apr_size_t added = static_cast<apr_size_t>(out - (xp->canon + xp->canon_used));
    xp->canon_used += added;
    xp->text_run += added;
    if (xp->text_run >= PARSER_TEXT_PUSH)
        release_text(ctx);
    if (xp->canon_used >= CANON_PUSH)
        push_canon(ctx);
}

static void on_chars(void *user, const char *utf8, size_t n)
{
    filter_ctx *ctx = static_cast<filter_ctx *>(user);
    if (X(ctx)->text_mode == TEXT_ESCAPED)
        put_text(ctx, utf8, n);
}

/* Raw text goes out between the element's start event, which libxml2 has reported by now,
 * and its end event. */
static void on_text(void *user, int kind, const char *raw, size_t n)
{
    filter_ctx *ctx = static_cast<filter_ctx *>(user);
    if (kind != H5_TEXT_RAWTEXT && kind != H5_TEXT_SCRIPT && kind != H5_TEXT_PLAINTEXT)
        return;
    switch (X(ctx)->text_mode) {
    case TEXT_SCRIPT:
        /* In pieces, as libxml2 would give them: past the text limit, what was held is
         * rewritten and the rest of the element written as it came. */
        while (n) {
            const size_t piece = n < SCRIPT_PIECE ? n : SCRIPT_PIECE;
            on_cdata(ctx, reinterpret_cast<const xmlChar *>(raw), static_cast<int>(piece));
            raw += piece;
            n -= piece;
        }
        return;
    case TEXT_RAW:
    case TEXT_STOPPED:
        out_write(ctx, raw, n);
        return;
    }
}

/* ---- names ----------------------------------------------------------------------------------- */

static inline int plain_name_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

/* The name libxml2 is given for an element (ns 'h', 's', 'm' or 'n'; 'h' keeps a plain
 * name as it is), into out (FED_NAME_MAX + 1 bytes); 0 when libxml2 could not read it. */
static size_t fed_name(const char *name, size_t len, char ns, char *out)
{
    static const char hex[] = "0123456789abcdef";
    if (ns == 'h' && len && len <= FED_NAME_MAX && name[0] >= 'a' && name[0] <= 'z') {
        size_t i = 1;
        while (i < len && plain_name_byte(static_cast<unsigned char>(name[i])))
            i++;
        if (i == len) {
            memcpy(out, name, len);
            out[len] = '\0';
            return len;
        }
    }
    size_t k = 0;
    out[k++] = ns;
    out[k++] = '.';
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (k + 3 > FED_NAME_MAX)
            return 0;
        if (plain_name_byte(c)) {
            out[k++] = c;
            continue;
        }
        out[k++] = '_';
        out[k++] = hex[c >> 4];
        out[k++] = hex[c & 15];
    }
    out[k] = '\0';
    return k;
}

static inline int is_fed_foreign(const char *fed)
{
    return fed[0] && fed[1] == '.' && fed[0] != 'h';
}

static inline int hex_value(char c)
{
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

/* The element's own name for a name libxml2 reports: what fed_name gave it. */
static const char *real_name(const char *fed, char *out)
{
    if (!fed[0] || fed[1] != '.')
        return fed;
    size_t k = 0;
    for (const char *p = fed + 2; *p; p++) {
        if (*p == '_' && p[1] && p[2]) {
            out[k++] = static_cast<char>(hex_value(p[1]) << 4 | hex_value(p[2]));
            p += 2;
        }
        else {
            out[k++] = *p;
        }
    }
    out[k] = '\0';
    return out;
}

/* Where a browser reads HTML again inside svg or math. */
static int is_integration_point(const char *fed)
{
    static const char *const points[] = {
        "s.foreignobject", "s.desc", "s.title", "m.mi", "m.mo", "m.mn", "m.ms", "m.mtext",
        nullptr,
    };
    if (fed[0] == 'n')
        return 1;
    for (const char *const *p = points; *p; p++)
        if (same_name(fed, *p))
            return 1;
    return 0;
}

/* Whether libxml2 has an svg or math element open; the canonical stream is pushed first,
 * so that its stack is up to date. */
static int foreign_in_libxml2(filter_ctx *ctx)
{
    xml_parse *xp = X(ctx);
    if (!xp->foreign_open)
        return 0;
    push_canon(ctx);
    htmlParserCtxtPtr p = xp->parser;
    for (int i = p->nameNr - 1; i >= 0; i--)
        if (is_fed_foreign(reinterpret_cast<const char *>(p->nameTab[i])))
            return 1;
    xp->foreign_open = 0;
    return 0;
}

/* The namespace of a foreign element libxml2 is given: svg and math name their own; any
 * other takes that of the foreign element libxml2 has open. */
static char foreign_ns(filter_ctx *ctx, const h5_tag *tag)
{
    if (tag->name_len == 3 && same_name(tag->name, "svg"))
        return 's';
    if (tag->name_len == 4 && same_name(tag->name, "math"))
        return 'm';
    if (!foreign_in_libxml2(ctx))
        return 's';
    htmlParserCtxtPtr p = X(ctx)->parser;
    for (int i = p->nameNr - 1; i >= 0; i--) {
        const char *open = reinterpret_cast<const char *>(p->nameTab[i]);
        if (is_fed_foreign(open))
            return open[0] == 'n' ? 'm' : open[0];
    }
    return 's';
}

/* An annotation-xml holds HTML where its encoding says so. */
static int holds_html(const h5_tag *tag)
{
    for (size_t i = 0; i < tag->attribute_count; i++) {
        const h5_attribute *a = &tag->attributes[i];
        if (a->duplicate || strcmp(a->name, "encoding") != 0)
            continue;
        return strcasecmp(a->value, "text/html") == 0 ||
               strcasecmp(a->value, "application/xhtml+xml") == 0;
    }
    return 0;
}

/* Before an HTML element: the svg and math elements libxml2 still has open above the
 * nearest HTML element or integration point, which a browser has closed by now, are closed
 * in libxml2 too. */
static void close_foreign(filter_ctx *ctx)
{
    if (!foreign_in_libxml2(ctx))
        return;
    htmlParserCtxtPtr p = X(ctx)->parser;
    char end[FED_NAME_MAX + 4];
    while (p->nameNr > 0) {
        const char *top = reinterpret_cast<const char *>(p->nameTab[p->nameNr - 1]);
        if (!is_fed_foreign(top) || is_integration_point(top))
            return;
        const int depth = p->nameNr;
        const size_t n = strlen(top);
        end[0] = '<';
        end[1] = '/';
        memcpy(end + 2, top, n);
        end[n + 2] = '>';
        canon_markup(ctx, end, n + 3);
        push_canon(ctx);
        if (p->nameNr >= depth)
            return;
    }
}

/* ---- tags -------------------------------------------------------------------------------------- */

static const char **attribute_pairs(filter_ctx *ctx, const h5_tag *tag)
{
    xml_parse *xp = X(ctx);
    const apr_size_t want = 2 * (tag->attribute_count + 1);
    void *block = xp->attrs;
    const int ok = grow_block(ctx, &block, &xp->attrs_size, want * sizeof(char *),
                              64 * sizeof(char *));
    xp->attrs = static_cast<const char **>(block);
    if (!ok)
        return nullptr;
    apr_size_t k = 0;
    for (size_t i = 0; i < tag->attribute_count; i++) {
        const h5_attribute *a = &tag->attributes[i];
        if (a->duplicate)
            continue;
        xp->attrs[k++] = a->name;
        xp->attrs[k++] = a->quote == H5_NO_VALUE ? nullptr : a->value;
    }
    xp->attrs[k] = nullptr;
    xp->attrs[k + 1] = nullptr;
    return xp->attrs;
}

/* Whether libxml2 has a template open (the canonical stream pushed first). */
static int template_in_libxml2(filter_ctx *ctx)
{
    push_canon(ctx);
    htmlParserCtxtPtr p = X(ctx)->parser;
    for (int i = p->nameNr - 1; i >= 0; i--)
        if (strcmp(reinterpret_cast<const char *>(p->nameTab[i]), "template") == 0)
            return 1;
    return 0;
}

/* A browser's form element pointer, outside templates: set by a form start tag, cleared by
 * any form end tag, however the form itself was closed. While it is set a browser ignores
 * a form start tag, which libxml2 would nest; it is not given to libxml2. Returns whether
 * the tag is to be given. */
static int follow_form_pointer(filter_ctx *ctx, const h5_tag *tag)
{
    if (tag->name_len != 4 || !same_name(tag->name, "form"))
        return 1;
    xml_parse *xp = X(ctx);
    if (template_in_libxml2(ctx))
        return 1;
    if (tag->end_tag) {
        xp->form_pointer = 0;
        return 1;
    }
    if (xp->form_pointer)
        return 0;
    xp->form_pointer = 1;
    return 1;
}

static void start_tag(filter_ctx *ctx, const h5_tag *tag)
{
    xml_parse *xp = X(ctx);
    char ns = 'h';
    if (tag->foreign) {
        ns = foreign_ns(ctx, tag);
        xp->foreign_open = 1;
        if (ns == 'm' && tag->name_len == 14 && same_name(tag->name, "annotation-xml") &&
            holds_html(tag))
            ns = 'n';
    }
    else {
        close_foreign(ctx);
        if (!follow_form_pointer(ctx, tag))
            return;
    }
    const int raw = tag->text_after == H5_STATE_RAWTEXT ||
                    tag->text_after == H5_STATE_SCRIPT_DATA ||
                    tag->text_after == H5_STATE_PLAINTEXT;
    const int script = ns == 'h' && ((tag->name_len == 6 && same_name(tag->name, "script")) ||
                                     (tag->name_len == 5 && same_name(tag->name, "style")));
    char fed[FED_NAME_MAX + 4];
    size_t n;
    /* libxml2 reads the text of every script and style as raw text: one a browser reads as
     * markup gets a name libxml2 knows nothing of. */
    if (script && !raw)
        n = fed_name(tag->name, tag->name_len, 'x', fed);
    else
        n = fed_name(tag->name, tag->name_len, ns, fed);
    if (n && fed[0] == 'x')
        fed[0] = 'h';
    xp->in_style = script && raw && tag->name_len == 5;
    xp->text_mode = tag->text_after == H5_STATE_PLAINTEXT ? TEXT_STOPPED
                    : !raw                                ? TEXT_ESCAPED
                    : script                              ? TEXT_SCRIPT
                                                          : TEXT_RAW;
    if (!n)
        return;
    xp->elements = 1;

    /* In svg and math, "/>" ends the element; on an HTML element a browser ignores it. */
    char open[FED_NAME_MAX + 4];
    size_t len = 0;
    open[len++] = '<';
    memcpy(open + len, fed, n);
    len += n;
    if (ns != 'h' && tag->self_closing)
        open[len++] = '/';
    open[len++] = '>';
    if (!tag->attribute_count && !xp->long_tag && !raw) {
        canon_markup(ctx, open, len);
        return;
    }
    /* The start event libxml2 reports for it writes the tag as the browser read it; raw
     * text follows that event. */
    push_canon(ctx);
    xp->pending = tag;
    xp->pending_fed = fed;
    xp->pending_name = tag->name;
    xp->pending_empty = ns == 'h' && is_empty_element(tag->name);
    xp->pending_seen = 0;
    canon_markup(ctx, open, len);
    push_canon(ctx);
    xp->pending = nullptr;
    if (xp->pending_seen || xp->long_tag)
        return;
    /* libxml2 drops a second html or body start tag; a browser adds its attributes to the
     * element, and so does the output read again if the tag stands there too. */
    if (tag->attribute_count && ((tag->name_len == 4 && same_name(tag->name, "html")) ||
                                 (tag->name_len == 4 && same_name(tag->name, "body")))) {
        const char **attrs = attribute_pairs(ctx, tag);
        if (attrs && !xp->tags_off)
            write_start_tag(ctx, tag->name, attrs, 0);
    }
}

static void end_tag(filter_ctx *ctx, const h5_tag *tag)
{
    xml_parse *xp = X(ctx);
    xp->text_mode = TEXT_ESCAPED;
    /* Before the first element a browser closes nothing; libxml2 would end the document. */
    if (!xp->elements)
        return;
    if ((tag->name_len == 4 && same_name(tag->name, "body")) ||
        (tag->name_len == 4 && same_name(tag->name, "html"))) {
        /* The text before it is written as it would be before the end tag. */
        release_text(ctx);
        return;
    }
    if (!tag->foreign)
        follow_form_pointer(ctx, tag);
    /* Inside svg and math, an end tag closes the nearest open foreign element of its name,
     * down to the first HTML element; past that it is read as an HTML end tag. */
    char fed[FED_NAME_MAX + 4];
    size_t n = 0;
    htmlParserCtxtPtr p = xp->parser;
    char real[FED_NAME_MAX + 1];
    for (int i = foreign_in_libxml2(ctx) ? p->nameNr - 1 : -1; i >= 0; i--) {
        const char *open = reinterpret_cast<const char *>(p->nameTab[i]);
        if (!is_fed_foreign(open))
            break;
        if (strcmp(real_name(open, real), tag->name) == 0) {
            n = strlen(open);
            memcpy(fed, open, n + 1);
            break;
        }
    }
    if (!n)
        n = fed_name(tag->name, tag->name_len, 'h', fed);
    if (!n)
        return;
    char close[FED_NAME_MAX + 4];
    close[0] = '<';
    close[1] = '/';
    memcpy(close + 2, fed, n);
    close[n + 2] = '>';
    canon_markup(ctx, close, n + 3);
}

static void on_tag(void *user, const h5_tag *tag)
{
    filter_ctx *ctx = static_cast<filter_ctx *>(user);
    xml_parse *xp = X(ctx);
    if (tag->overflowed && !tag->end_tag)
        log_long_tag(ctx->f->r, tag->name, xp->long_tag_bytes);
    if (tag->end_tag)
        end_tag(ctx, tag);
    else
        start_tag(ctx, tag);
    xp->long_tag = 0;
}

/* A tag that outgrew what the tokenizer holds: a start tag goes out as it came, where
 * libxml2 has written everything before it; an end tag's bytes are those of its dropped
 * attributes. */
static void on_tag_bytes(void *user, const char *raw, size_t n)
{
    filter_ctx *ctx = static_cast<filter_ctx *>(user);
    xml_parse *xp = X(ctx);
    if (!xp->long_tag) {
        xp->long_tag = n >= 2 && raw[1] == '/' ? 2 : 1;
        xp->long_tag_bytes = 0;
        if (xp->long_tag == 1)
            push_canon(ctx);
    }
    xp->long_tag_bytes += n;
    if (xp->long_tag == 1 && !xp->tags_off)
        out_write(ctx, raw, n);
}

/* ---- comments and DOCTYPEs ------------------------------------------------------------------ */

static int pubid_byte(unsigned char c, char quote)
{
    return c >= 0x20 && c < 0x7f && c != quote && c != '>';
}

static void put_doctype(filter_ctx *ctx, const h5_markup *m)
{
    if (!m->doctype_name || !m->doctype_name_len)
        return;
    for (size_t i = 0; i < m->doctype_name_len; i++)
        if (!plain_name_byte(static_cast<unsigned char>(m->doctype_name[i])))
            return;
    canon_markup(ctx, "<!DOCTYPE ", 10);
    canon_put(ctx, m->doctype_name, m->doctype_name_len);
    const char *ids[2] = {m->public_id, m->system_id};
    const size_t lens[2] = {m->public_id_len, m->system_id_len};
    for (int k = 0; k < 2; k++) {
        if (!ids[k])
            continue;
        const char quote = memchr(ids[k], '"', lens[k]) ? '\'' : '"';
        for (size_t i = 0; i < lens[k]; i++)
            if (!pubid_byte(static_cast<unsigned char>(ids[k][i]), quote))
                return;
        if (k == 0)
            canon_put(ctx, " PUBLIC ", 8);
        else if (!ids[0])
            canon_put(ctx, " SYSTEM ", 8);
        else
            canon_put(ctx, " ", 1);
        canon_put(ctx, &quote, 1);
        canon_put(ctx, ids[k], lens[k]);
        canon_put(ctx, &quote, 1);
    }
    canon_put(ctx, ">", 1);
}

/* A comment's bytes as they came are kept while it is read: past the text limit the
 * tokenizer keeps no more of its data, and the comment goes out as it came. */
static void on_markup_begin(void *user, int kind)
{
    filter_ctx *ctx = static_cast<filter_ctx *>(user);
    if (kind == H5_COMMENT || kind == H5_BOGUS_COMMENT) {
        X(ctx)->comment_used = 0;
        X(ctx)->long_comment = 0;
    }
}

static void on_markup_bytes(void *user, int kind, const char *raw, size_t n)
{
    filter_ctx *ctx = static_cast<filter_ctx *>(user);
    xml_parse *xp = X(ctx);
    if (kind != H5_COMMENT && kind != H5_BOGUS_COMMENT)
        return;
    const int written = !xp->tags_off && !ctx->conf->strip_comments;
    if (xp->long_comment) {
        if (written)
            out_write(ctx, raw, n);
        return;
    }
    if (xp->comment_used + n <= TEXT_LIMIT) {
        void *block = xp->comment;
        const int ok = grow_block(ctx, &block, &xp->comment_size, xp->comment_used + n, 4096);
        xp->comment = static_cast<char *>(block);
        if (ok) {
            memcpy(xp->comment + xp->comment_used, raw, n);
            xp->comment_used += n;
            return;
        }
    }
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                  "%s: Comment longer than %u bytes: written as it came", log_page(ctx->f->r),
                  TEXT_LIMIT);
    xp->long_comment = 1;
    push_all(ctx);
    if (written) {
        out_write(ctx, xp->comment, xp->comment_used);
        out_write(ctx, raw, n);
    }
    xp->comment_used = 0;
}

static void on_markup_end(void *user, const h5_markup *m)
{
    filter_ctx *ctx = static_cast<filter_ctx *>(user);
    switch (m->kind) {
    case H5_COMMENT:
    case H5_BOGUS_COMMENT:
        if (X(ctx)->long_comment) {
            X(ctx)->long_comment = 0;
            return;
        }
        /* Whatever the comment's form, its data reads back as one comment: a browser's
         * comment data never holds "-->" or "--!>", a bogus comment's never holds '>'. */
        canon_markup(ctx, "<!--", 4);
        canon_put(ctx, m->data, m->data_len);
        canon_put(ctx, "-->", 3);
        if (X(ctx)->canon_used >= CANON_PUSH)
            push_canon(ctx);
        return;
    case H5_DOCTYPE:
        put_doctype(ctx, m);
        return;
    default:
        return;
    }
}

/* An svg or math element whose parent in libxml2's tree is HTML (or an integration point)
 * is read as an HTML element when the output is read again: where that element would hold
 * raw text, its start tag is not written (its end tag, written, closes nothing), so that
 * what was markup inside it stays markup. */
static int reads_as_html(htmlParserCtxtPtr p, const char *fed)
{
    static const char *const raw[] = {
        "style", "script", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext",
        "title", "textarea", nullptr,
    };
    if (!is_fed_foreign(fed))
        return 0;
    int i = p->nameNr - 1;
    if (i >= 0 && same_name(reinterpret_cast<const char *>(p->nameTab[i]), fed))
        i--;
    if (i >= 0) {
        const char *parent = reinterpret_cast<const char *>(p->nameTab[i]);
        if (is_fed_foreign(parent) && !is_integration_point(parent))
            return 0;
    }
    char real[FED_NAME_MAX + 1];
    const char *name = real_name(fed, real);
    for (const char *const *r = raw; *r; r++)
        if (same_name(name, *r))
            return 1;
    return 0;
}

/* ---- libxml2's events --------------------------------------------------------------------------- */

static void sax_start_element(void *vctx, const xmlChar *xname, const xmlChar **attrs)
{
    filter_ctx *ctx = static_cast<filter_ctx *>(vctx);
    xml_parse *xp = X(ctx);
    const char *name = reinterpret_cast<const char *>(xname);
    if (xp->tags_off)
        return;
    if (xp->pending && !xp->pending_seen && same_name(name, xp->pending_fed)) {
        xp->pending_seen = 1;
        /* A tag that outgrew the tokenizer has been written as it came. */
        if (xp->long_tag)
            return;
        if (reads_as_html(xp->parser, name))
            return;
        const char **pairs = attribute_pairs(ctx, xp->pending);
        write_start_tag(ctx, xp->pending_name, pairs, xp->pending_empty);
        return;
    }
    char real[FED_NAME_MAX + 1];
    if (name[0] && name[1] == '.') {
        if (!reads_as_html(xp->parser, name))
            write_start_tag(ctx, real_name(name, real), nullptr, 0);
    }
    else {
        on_start_element(vctx, xname, attrs);
    }
}

static void sax_end_element(void *vctx, const xmlChar *xname)
{
    filter_ctx *ctx = static_cast<filter_ctx *>(vctx);
    const char *name = reinterpret_cast<const char *>(xname);
    if (X(ctx)->tags_off) {
        /* Script text gathered so far is still written. */
        if (ctx->used) {
            const value_place where = {name, nullptr};
            rewrite_script_text(ctx, &where);
            ctx->used = 0;
        }
        return;
    }
    char real[FED_NAME_MAX + 1];
    if (name[0] && name[1] == '.')
        write_end_tag(ctx, real_name(name, real), 0);
    else
        on_end_element(vctx, xname);
}

static void sax_comment(void *vctx, const xmlChar *text)
{
    filter_ctx *ctx = static_cast<filter_ctx *>(vctx);
    xml_parse *xp = X(ctx);
    if (xp->own_comments && !text[0]) {
        xp->own_comments--;
        return;
    }
    on_comment(vctx, text);
}

void tokens_sax_slots(htmlSAXHandler *sax)
{
    sax->startElement = sax_start_element;
    sax->endElement = sax_end_element;
    sax->comment = sax_comment;
}

/* ---- the tokenizer ---------------------------------------------------------------------------- */

static apr_status_t destroy_tokenizer(void *tok)
{
    h5_destroy(static_cast<h5_tokenizer *>(tok));
    return APR_SUCCESS;
}

int start_tokens(filter_ctx *ctx)
{
    h5_options opt;
    h5_default_options(&opt);
    opt.decode_text = 1;
    opt.hold_limit = TEXT_LIMIT;
    h5_sink sink;
    memset(&sink, 0, sizeof(sink));
    sink.text = on_text;
    sink.chars = on_chars;
    sink.tag = on_tag;
    sink.tag_bytes = on_tag_bytes;
    sink.markup_begin = on_markup_begin;
    sink.markup_bytes = on_markup_bytes;
    sink.markup_end = on_markup_end;
    h5_tokenizer *tok = h5_create(&opt, &sink, ctx);
    if (!tok)
        return 0;
    apr_pool_cleanup_register(ctx->f->r->pool, tok, destroy_tokenizer, apr_pool_cleanup_null);
    X(ctx)->tok = tok;
    return 1;
}

void feed_tokens(filter_ctx *ctx, const char *utf8, apr_size_t n)
{
    h5_feed(X(ctx)->tok, utf8, n);
}

void finish_tokens(filter_ctx *ctx)
{
    xml_parse *xp = X(ctx);
    h5_finish(xp->tok);
    if (xp->long_tag == 1)
        log_long_tag(ctx->f->r, nullptr, xp->long_tag_bytes);
    /* libxml2 drops text at the very end as blanks; only blanks may go so. */
    push_all(ctx);
    apr_pool_cleanup_run(ctx->f->r->pool, xp->tok, destroy_tokenizer);
    xp->tok = nullptr;
}
