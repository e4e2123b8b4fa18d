/* libxml2's event handlers, which write the document out again in UTF-8, rewriting
 * attribute values, script and style text and comments in the shared text buffer.
 *
 * Every byte of every page passes through here: text goes out in runs between the bytes
 * that need an entity, and nothing is copied into the buffer that no rule or fixup will
 * look at. */
#include <stdlib.h>
#include <string.h>

#include "libxml2.h"
#include "../rewrite/rewrite.h"

/* The void elements of HTML, which have no end tag. libxml2 2.9 does not know the newer
 * ones (source, track, wbr) and keeps what follows them as their content: written with an
 * end tag, `<source></source>` would read as a stray end tag in a browser. */
static const char *const empty_elements[] = {
    "br", "link", "img", "hr", "input", "meta", "base", "area", "param", "col", "frame",
    "isindex", "basefont", "source", "track", "wbr", "embed", "keygen", nullptr,
};

int is_empty_element(const char *name)
{
    for (const char *const *e = empty_elements; *e; e++)
        if (same_name(name, *e))
            return 1;
    return 0;
}

/* ---- escaping ----------------------------------------------------------------- */

struct entity {
    const char *text;
    unsigned char len;
};

static const entity *entity_of(unsigned char c)
{
    static const entity quot = {"&quot;", 6}, amp = {"&amp;", 5}, lt = {"&lt;", 4},
                        gt = {"&gt;", 4};
    switch (c) {
    case '"': return &quot;
    case '&': return &amp;
    case '<': return &lt;
    case '>': return &gt;
    default: return nullptr;
    }
}

/* One flag per byte value: does it need an entity? */
static const struct escape_table {
    unsigned char needs[256];
    constexpr escape_table() : needs()
    {
        needs['"'] = needs['&'] = needs['<'] = needs['>'] = 1;
    }
} escapes;

static void write_escaped(filter_ctx *ctx, const char *text, apr_size_t n)
{
    apr_size_t run = 0;
    for (apr_size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!escapes.needs[c])
            continue;
        const entity *e = entity_of(c);
        out_write(ctx, text + run, i - run);
        out_write(ctx, e->text, e->len);
        run = i + 1;
    }
    out_write(ctx, text + run, n - run);
}

/* ---- handlers ----------------------------------------------------------------- */

void on_characters(void *vctx, const xmlChar *text, int len)
{
    if (len > 0)
        write_escaped(static_cast<filter_ctx *>(vctx), reinterpret_cast<const char *>(text), len);
}



/* prefix, name and suffix in one write where the name is short, as names are. */
static void write_tag_name(filter_ctx *ctx, const char *prefix, const char *name,
                           const char *suffix)
{
    char tag[64];
    apr_size_t p = strlen(prefix), n = strlen(name), s = strlen(suffix);
    if (p + n + s > sizeof(tag)) {
        out_write(ctx, prefix, p);
        out_write(ctx, name, n);
        out_write(ctx, suffix, s);
        return;
    }
    memcpy(tag, prefix, p);
    memcpy(tag + p, name, n);
    memcpy(tag + p + n, suffix, s);
    out_write(ctx, tag, p + n + s);
}

static void write_attribute(filter_ctx *ctx, const char *name, const char *value, apr_size_t n)
{
    write_tag_name(ctx, " ", name, "=\"");
    write_escaped(ctx, value, n);
    out_putc(ctx, '"');
}

void on_start_element(void *vctx, const xmlChar *xname, const xmlChar **attrs)
{
    const char *name = reinterpret_cast<const char *>(xname);
    write_start_tag(static_cast<filter_ctx *>(vctx), name,
                    reinterpret_cast<const char *const *>(attrs), is_empty_element(name));
}

/* The attributes are name/value pairs ended by a null name, a value null where the
 * attribute has none; each name is one a browser reads back as the same attribute when it
 * stands after a space and before "=". */
void write_start_tag(filter_ctx *ctx, const char *name, const char *const *attrs, int empty)
{
    const dir_conf *conf = ctx->conf;
    if (!attrs || !attrs[0]) {
        write_tag_name(ctx, "<", name, empty ? conf->empty_tag_end : ">");
        return;
    }
    write_tag_name(ctx, "<", name, "");

    const tag_rules *tag = tag_rules_of(ctx, name, attrs);
    for (const char *const *a = attrs; a[0]; a += 2) {
        const char *aname = a[0];
        const char *value = a[1];
        if (!value) {
            write_tag_name(ctx, " ", aname, "");
            continue;
        }
        apr_size_t n = strlen(value);
        const int kind = attribute_kind(ctx, tag, aname);
        if (kind == VALUE_PLAIN && !conf->fixups) {
            write_attribute(ctx, aname, value, n);
            continue;
        }
        ctx->used = 0;
        const value_place where = {name, aname};
        if (!buf_append(ctx, value, n + 1)) {
            /* Short of the limit, memory ran out, and the buffer has said so. */
            if (n >= TEXT_LIMIT)
                log_long_value(ctx, &where, n);
            write_attribute(ctx, aname, value, n);
            continue;
        }
        if (kind != VALUE_PLAIN)
            rewrite_value(ctx, kind, &where);
        if (conf->fixups)
            apply_fixups(conf->fixups, ctx->buf);
        write_attribute(ctx, aname, ctx->buf, strlen(ctx->buf));
    }
    ctx->used = 0;
    out_puts(ctx, empty ? conf->empty_tag_end : ">");
}

value_place gathered_text_place(const filter_ctx *ctx)
{
    const xml_parse *x = static_cast<const xml_parse *>(ctx->engine_state);
    const xmlChar *name = x && x->parser ? x->parser->name : nullptr;
    return value_place{name ? reinterpret_cast<const char *>(name) : "script", nullptr};
}

/* Script text is gathered only where a rule may rewrite it; otherwise it goes out at once,
 * which puts the same bytes in the same place. */
static int gathers(const filter_ctx *ctx)
{
    return ctx->conf->map_scripts && ctx->have_script_rules;
}

/* Whether the parser is in a style element's text, which the link rules rewrite as a style
 * sheet with VelmarkStylesheets. */
static int in_style(const filter_ctx *ctx)
{
    if (!rewrites_styles(ctx))
        return 0;
    return static_cast<const xml_parse *>(ctx->engine_state)->in_style;
}

/* The gathered text of a script or style element (`style`: a style element's), rewritten and
 * written out. */
static void write_gathered(filter_ctx *ctx, int style, const value_place *where)
{
    if (style)
        css_rewrite_text(ctx, where);
    if (gathers(ctx))
        rewrite_script_text(ctx, where);
    else
        out_write(ctx, ctx->buf, ctx->used);
    ctx->used = 0;
}

void on_end_element(void *vctx, const xmlChar *xname)
{
    const char *name = reinterpret_cast<const char *>(xname);
    write_end_tag(static_cast<filter_ctx *>(vctx), name, is_empty_element(name));
}

void write_end_tag(filter_ctx *ctx, const char *name, int empty)
{
    if (ctx->used) {
        const value_place where = {name, nullptr};
        write_gathered(ctx, rewrites_styles(ctx) && strcasecmp(name, "style") == 0, &where);
    }
    ctx->overflowed = 0;
    if (!empty)
        write_tag_name(ctx, "</", name, ">");
}

void on_cdata(void *vctx, const xmlChar *xtext, int len)
{
    filter_ctx *ctx = static_cast<filter_ctx *>(vctx);
    const char *text = reinterpret_cast<const char *>(xtext);
    if (len <= 0)
        return;
    const int style = in_style(ctx);
    if ((!gathers(ctx) && !style) || ctx->overflowed) {
        out_write(ctx, text, len);
        return;
    }
    /* Keep a byte for the terminating NUL of the flush. */
    const int too_long = static_cast<apr_size_t>(len) >= TEXT_LIMIT - ctx->used;
    if (too_long || !buf_append(ctx, text, len)) {
        /* Short of the limit, memory ran out, and the buffer has said so. */
        if (too_long)
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                          "%s: Script or style text longer than %u bytes: the rest of this "
                          "element is written without rewriting",
                          log_page(ctx->f->r), TEXT_LIMIT);
        if (ctx->used) {
            const value_place where = gathered_text_place(ctx);
            write_gathered(ctx, style, &where);
        }
        ctx->overflowed = 1;
        out_write(ctx, text, len);
    }
}

void on_comment(void *vctx, const xmlChar *xtext)
{
    filter_ctx *ctx = static_cast<filter_ctx *>(vctx);
    const char *text = reinterpret_cast<const char *>(xtext);
    if (ctx->conf->strip_comments)
        return;
    if (gathers(ctx)) {
        /* A comment inside gathered script text would otherwise jump ahead of it. */
        if (ctx->used) {
            const value_place where = gathered_text_place(ctx);
            rewrite_script_text(ctx, &where);
            ctx->used = 0;
        }
        apr_size_t n = strlen(text);
        if (n + 8 < TEXT_LIMIT && buf_append(ctx, "<!--", 4) && buf_append(ctx, text, n) &&
            buf_append(ctx, "-->", 3)) {
            rewrite_script_text(ctx, &comment_place);
            ctx->used = 0;
            return;
        }
        ctx->used = 0;
        if (n + 8 >= TEXT_LIMIT)
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                          "%s: Comment longer than %u bytes: written without rewriting",
                          log_page(ctx->f->r), TEXT_LIMIT);
    }
    out_puts(ctx, "<!--");
    out_puts(ctx, text);
    out_puts(ctx, "-->");
}

/* VelmarkDoctype auto: the page's own DOCTYPE, as it named itself. libxml2 reports it
 * before any element, as its first event; a second one, or one inside the document, is
 * reported too, but browsers ignore it, and so does the output. */
static void on_doctype(void *vctx, const xmlChar *xname, const xmlChar *public_id,
                       const xmlChar *system_id)
{
    filter_ctx *ctx = static_cast<filter_ctx *>(vctx);
    if (!ctx->conf->doctype_auto)
        return;
    htmlParserCtxtPtr parser = static_cast<xml_parse *>(ctx->engine_state)->parser;
    request_rec *r = ctx->f->r;
    /* Open elements: one inside the document. A note: one after the first, also where a
     * fresh parser took over after the end of the html element. */
    if (!parser || parser->nameNr > 0 || apr_table_get(r->notes, "velmark-doctype"))
        return;
    apr_table_setn(r->notes, "velmark-doctype", "1");
    const char *name = reinterpret_cast<const char *>(xname);
    const char *pub = reinterpret_cast<const char *>(public_id);
    const char *sys = reinterpret_cast<const char *>(system_id);
    /* An identifier holding one kind of quote was written in the other. */
    auto quote = [](const char *id) { return strchr(id, '"') ? "'" : "\""; };
    out_puts(ctx, "<!DOCTYPE");
    if (name) {
        out_puts(ctx, " ");
        out_puts(ctx, name);
    }
    if (pub) {
        out_puts(ctx, " PUBLIC ");
        out_puts(ctx, quote(pub));
        out_puts(ctx, pub);
        out_puts(ctx, quote(pub));
    }
    if (sys) {
        out_puts(ctx, pub ? " " : " SYSTEM ");
        out_puts(ctx, quote(sys));
        out_puts(ctx, sys);
        out_puts(ctx, quote(sys));
    }
    out_puts(ctx, ">\n");
}

void make_sax_handler_slots(htmlSAXHandler *sax)
{
    sax->internalSubset = on_doctype;
    sax->startElement = on_start_element;
    sax->endElement = on_end_element;
    sax->characters = on_characters;
    sax->comment = on_comment;
    sax->cdataBlock = on_cdata;
}
