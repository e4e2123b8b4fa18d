/* The html5 engine: the page's bytes go through a tokenizer that reads them as a browser's
 * does (tokenizer/tokenizer.h), and every byte the rules leave alone is copied out unchanged,
 * in spans of the input. What changes is what the rules change: a link or event attribute's
 * value (matched as the browser reads it, written back quoted and escaped), script and
 * style text and comments with VelmarkExtended, comments dropped with
 * VelmarkStripComments, a DOCTYPE added to a page that has none. The Content-Type stays
 * as the back-end sent it: the page keeps its bytes, so its charset stays true.
 *
 * Holding: the first bytes until the charset is known (CHARSET_SNIFF_BYTES at most); with
 * VelmarkMeta, the output of the first META_WINDOW bytes, so that the headers its META
 * elements ask for are set before the first byte goes down the chain; script, style or
 * comment text a rule may rewrite, up to TEXT_LIMIT; and whatever the tokenizer holds of
 * the construct it is inside. A FLUSH writes all of it but the tokenizer's part. */
#include <string.h>

#include "apr_strings.h"

#include "../ascii.h"
#include "../velmark.h"
#include "../output/output.h"
#include "../rewrite/rewrite.h"
#include "../encoding/encoding.h"
#include "html5.h"
#include "../tokenizer/tokenizer.h"

/* The body bytes whose META elements may still set headers: what the libxml2 engine
 * scans too. */
#define META_WINDOW 8192u

enum {
    PHASE_SNIFF = 0,   /* holding the first bytes until the charset is known */
    PHASE_TOKENIZE,    /* the tokenizer reads the body */
    PHASE_PASS,        /* bytes pass unchanged (no tokenizer could be had) */
    PHASE_DONE         /* end of stream */
};

enum {
    GATHER_NONE = 0,
    GATHER_SCRIPT,     /* the text of a script or style element */
    GATHER_COMMENT,    /* a comment, from "<!--" to its end */
    GATHER_SPILL,      /* past TEXT_LIMIT: the rest of the element or comment passes as is */
    GATHER_STRIP       /* a comment that VelmarkStripComments drops */
};

/* What the text written last ends in, for VelmarkStripComments: a comment taken out from
 * behind it would join it with the text after into markup or a character reference. */
enum {
    JOIN_NONE = 0,
    JOIN_TAG,          /* a '<' that a browser read as text: "<<!-- -->img ..." */
    JOIN_REFERENCE     /* '&' and the name or number bytes after it: "&am<!-- -->p;" */
};

struct html5_state {
    filter_ctx *ctx;
    h5_tokenizer *tok;
    int phase;
    int xhtml;
    int svg;                   /* an SVG document (image/svg+xml), read as XML */

    /* The first bytes, while the charset is not known. */
    char *sniff;
    apr_size_t sniff_used;

    /* The bytes of the h5_feed call under way, and a run of them not yet written: output
     * that lies in them, back to back, goes out as one write. */
    const char *feed_begin;
    const char *feed_end;
    const char *span;
    apr_size_t span_len;

    /* Output held until the META window closes; null when nothing is held. */
    apr_bucket_brigade *held;
    int head_ended;            /* what was read shows that the page's head has ended */
    apr_size_t fed;            /* body bytes handed to the tokenizer */

    int utf8;                  /* the page is read as UTF-8 */
    int doctype_pending;       /* VelmarkDoctype: the first token decides */
    int in_long_tag;           /* inside a tag past the tokenizer's hold limit */
    apr_size_t long_tag_bytes; /* of it so far */
    int gather;
    int gather_kind;           /* GATHER_SCRIPT or GATHER_COMMENT, for the overflow message */
    int gather_style;          /* the gathered text is a style element's */
    int join;                  /* what the last text written could join with (JOIN_*) */
    value_place gather_place;  /* the element whose text is gathered, for messages */

    /* Which attribute names the tokenizer records (the rest no rule can touch). */
    attribute_filter filter;
    /* What every text the rules change holds (rule_keys_of), told to the tokenizer once no
     * META can be promoted any more: a tag without any of it may pass as text. */
    const char *keys[H5_MAX_KEYS];
    apr_size_t key_lens[H5_MAX_KEYS];
    int key_count;
    int keys_pending;

    /* The current tag's attributes as name/value pairs ending at a null name. */
    const char **attrs;
    apr_size_t attrs_size;
};

static inline html5_state *S(filter_ctx *ctx)
{
    return static_cast<html5_state *>(ctx->engine_state);
}

/* The tokenizer need not report what this engine only copies: the tags that neither start
 * nor end anything it watches, and the text between them, come as one run. It must report
 * them while the first token decides the DOCTYPE, while text is gathered, and in XHTML
 * (where a script's start tag without attributes starts gathering). */
static void set_quiet(html5_state *st)
{
    if (st->tok)
        h5_set_quiet(st->tok, !st->xhtml && !st->doctype_pending && st->gather == GATHER_NONE &&
                                  !st->held);
}

static void set_gather(html5_state *st, int gather)
{
    st->gather = gather;
    set_quiet(st);
}

/* ---- output ------------------------------------------------------------------------ */

static void write_out(html5_state *st, const char *bytes, apr_size_t n)
{
    if (!n)
        return;
    if (st->held)
        apr_brigade_write(st->held, nullptr, nullptr, bytes, n);
    else
        out_write(st->ctx, bytes, n);
}

static void flush_span(html5_state *st)
{
    if (st->span_len) {
        write_out(st, st->span, st->span_len);
        st->span_len = 0;
    }
}

/* Output bytes in order. Those that lie in the bytes being fed join the run when they
 * follow it; any others (the tokenizer's own copy of a tag cut between two buckets, the
 * text buffer) are written at once, behind the run. */
static inline void emit(html5_state *st, const char *bytes, apr_size_t n)
{
    /* Mostly the bytes right after the run: text, tag, text... of one feed. */
    const uintptr_t at = reinterpret_cast<uintptr_t>(bytes);
    if (st->span_len && st->span + st->span_len == bytes &&
        at >= reinterpret_cast<uintptr_t>(st->feed_begin) &&
        at + n <= reinterpret_cast<uintptr_t>(st->feed_end)) {
        st->span_len += n;
        return;
    }
    if (!n)
        return;
    if (at >= reinterpret_cast<uintptr_t>(st->feed_begin) &&
        at + n <= reinterpret_cast<uintptr_t>(st->feed_end)) {
        flush_span(st);
        st->span = bytes;
        st->span_len = n;
        return;
    }
    flush_span(st);
    write_out(st, bytes, n);
}

/* The held output goes into the output brigade, and the META window closes: from now on
 * headers may have gone. */
static void release_held(html5_state *st)
{
    if (!st->held)
        return;
    flush_span(st);
    APR_BRIGADE_CONCAT(st->ctx->out, st->held);
    apr_brigade_destroy(st->held);
    st->held = nullptr;
    st->ctx->meta_open = 0;
    set_quiet(st);
}

/* In the META window (where the tokenizer reports every tag and text run): once the page's
 * head has ended, a FLUSH that waits for the window need wait no longer. */
static inline void head_ends(html5_state *st)
{
    st->head_ended = 1;
    if (st->ctx->flush_held)
        release_held(st);
}

/* The code point of the well-formed UTF-8 sequence of two to four bytes at p (n bytes
 * left), with its length in *len; 0 where none starts there. */
static unsigned utf8_sequence(const unsigned char *p, apr_size_t n, apr_size_t *len)
{
    unsigned c = p[0];
    apr_size_t k = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (!k || k > n)
        return 0;
    unsigned cp = c & (0x7F >> k);
    for (apr_size_t i = 1; i < k; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((k == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (k == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    *len = k;
    return cp;
}

/* A value written back between quotes (the caller's): '&' and the quote character as
 * references, so that it reads back as the rewritten value. value is NUL-terminated at n.
 * With as_refs, UTF-8 characters are written as numeric references: the tokenizer decodes
 * references to UTF-8, which a page in another charset would read as other characters. */
static void write_value(html5_state *st, const char *value, apr_size_t n, char quote,
                        int as_refs)
{
    const char *ref = quote == '"' ? "&quot;" : "&#39;";
    const apr_size_t ref_len = quote == '"' ? 6 : 5;
    flush_span(st);
    /* Mostly a URL with neither '&' nor the quote in it: one write (value is NUL-terminated
     * at n). */
    if (!as_refs && !value[strcspn(value, quote == '"' ? "&\"" : "&'")]) {
        write_out(st, value, n);
        return;
    }
    apr_size_t run = 0;
    for (apr_size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '&' || c == static_cast<unsigned char>(quote)) {
            write_out(st, value + run, i - run);
            if (c == '&')
                write_out(st, "&amp;", 5);
            else
                write_out(st, ref, ref_len);
            run = i + 1;
            continue;
        }
        apr_size_t len;
        unsigned cp;
        if (c < 0x80 || !as_refs ||
            !(cp = utf8_sequence(reinterpret_cast<const unsigned char *>(value) + i, n - i,
                                 &len)))
            continue;
        char num[16];
        int k = apr_snprintf(num, sizeof(num), "&#%u;", cp);
        write_out(st, value + run, i - run);
        write_out(st, num, k);
        i += len - 1;
        run = i + 1;
    }
    write_out(st, value + run, n - run);
}

/* ---- DOCTYPE ------------------------------------------------------------------------- */

/* The first token that is not white space, a comment, a byte-order mark or an XML
 * declaration says whether the page has a DOCTYPE; a page without one gets the configured
 * one in front of that token. */
static void decide_doctype(html5_state *st, int page_has_one)
{
    if (!st->doctype_pending)
        return;
    st->doctype_pending = 0;
    set_quiet(st);
    if (!page_has_one) {
        flush_span(st);
        write_out(st, st->ctx->conf->doctype, strlen(st->ctx->conf->doctype));
    }
}

/* Leading white space and a byte-order mark keep the decision open. */
static apr_size_t leading_blank(const char *text, apr_size_t n)
{
    apr_size_t i = 0;
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
            i++;
        else if (c == 0xEF && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0xBB &&
                 static_cast<unsigned char>(text[i + 2]) == 0xBF)
            i += 3;
        else
            break;
    }
    return i;
}

/* ---- gathered text: script, style, comments ---------------------------------------------- */

/* Script text is gathered only where a rule may rewrite it. */
static int gathers(const filter_ctx *ctx)
{
    return ctx->conf->map_scripts && ctx->have_script_rules;
}

/* The gathered text, rewritten, goes out. Text holding a NUL is written as it came: the
 * rules work on NUL-terminated text and would lose what follows it. */
static void write_gathered(html5_state *st)
{
    filter_ctx *ctx = st->ctx;
    if (!ctx->used)
        return;
    if (memchr(ctx->buf, 0, ctx->used)) {
        emit(st, ctx->buf, ctx->used);
        ctx->used = 0;
        return;
    }
    /* A style element's URLs by the link rules first, as in a style sheet; then the rules
     * meant for script text, as before. */
    if (st->gather_style && rewrites_styles(ctx))
        css_rewrite_text(ctx, &st->gather_place);
    if (gathers(ctx) && buf_append(ctx, "", 1)) {
        rewrite_script_rules(ctx, st->gather_kind == GATHER_SCRIPT ? &st->gather_place
                                                                   : &comment_place);
        emit(st, ctx->buf, strlen(ctx->buf));
    }
    else {
        emit(st, ctx->buf, ctx->used);
    }
    ctx->used = 0;
}

static void end_gather(html5_state *st)
{
    if (st->gather == GATHER_SCRIPT || st->gather == GATHER_COMMENT)
        write_gathered(st);
    st->gather_style = 0;
    set_gather(st, GATHER_NONE);
}

static void gather_bytes(html5_state *st, const char *bytes, apr_size_t n)
{
    filter_ctx *ctx = st->ctx;
    /* A byte stays free for the terminating NUL. */
    const int too_long = n >= TEXT_LIMIT - ctx->used;
    if (!too_long && buf_append(ctx, bytes, n))
        return;
    /* Short of the limit, memory ran out, and the buffer has said so. */
    if (too_long && st->gather_kind == GATHER_SCRIPT)
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                      "%s: Script or style text longer than %u bytes: the rest of this element "
                      "is written without rewriting",
                      log_page(ctx->f->r), TEXT_LIMIT);
    else if (too_long)
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                      "%s: Comment longer than %u bytes: written without rewriting",
                      log_page(ctx->f->r), TEXT_LIMIT);
    if (st->gather_kind == GATHER_SCRIPT)
        write_gathered(st);
    else
        emit(st, ctx->buf, ctx->used);
    ctx->used = 0;
    set_gather(st, GATHER_SPILL);
    emit(st, bytes, n);
}

/* ---- the tokenizer's events --------------------------------------------------------------- */

/* What a run of text leaves the last text written ending in (join: before the run). Only
 * the run's last bytes are read: the name or number bytes at its end, and the byte before
 * them. */
static int text_join(const char *raw, size_t n, int join)
{
    size_t i = n;
    while (i && (is_alnum(static_cast<unsigned char>(raw[i - 1])) || raw[i - 1] == '#'))
        i--;
    if (!i)
        return join == JOIN_REFERENCE ? JOIN_REFERENCE : JOIN_NONE;
    if (raw[i - 1] == '&')
        return JOIN_REFERENCE;
    return i == n && raw[i - 1] == '<' ? JOIN_TAG : JOIN_NONE;
}

static void on_text(void *user, int kind, const char *raw, size_t n)
{
    html5_state *st = static_cast<html5_state *>(user);
    if (n)
        st->join = kind == H5_TEXT_DATA ? text_join(raw, n, st->join) : JOIN_NONE;
    if (st->doctype_pending) {
        apr_size_t blank = kind == H5_TEXT_DATA ? leading_blank(raw, n) : 0;
        if (blank < n) {
            emit(st, raw, blank);
            decide_doctype(st, 0);
            raw += blank;
            n -= blank;
        }
    }
    if (st->gather == GATHER_SCRIPT)
        gather_bytes(st, raw, n);
    else
        emit(st, raw, n);
    if (st->held && !st->head_ended && kind == H5_TEXT_DATA && text_ends_head(raw, n))
        head_ends(st);
}

/* A tag that outgrew the tokenizer's hold limit streams through as it came. */
static void on_tag_bytes(void *user, const char *raw, size_t n)
{
    html5_state *st = static_cast<html5_state *>(user);
    st->join = JOIN_NONE;
    decide_doctype(st, 0);
    end_gather(st);
    if (!st->in_long_tag) {
        st->in_long_tag = 1;
        st->long_tag_bytes = 0;
    }
    st->long_tag_bytes += n;
    emit(st, raw, n);
}

/* Said once the tag has passed, when its size is known (null name: the page's end cut it). */
static void end_long_tag(html5_state *st, const char *name)
{
    st->in_long_tag = 0;
    log_long_tag(st->ctx->f->r, name, st->long_tag_bytes);
}

/* Room for the name/value pairs of count attributes and the closing null. */
static const char **attribute_array(html5_state *st, apr_size_t count)
{
    apr_size_t want = 2 * count + 2;
    if (want > st->attrs_size) {
        apr_size_t size = st->attrs_size ? st->attrs_size : 32;
        while (size < want)
            size *= 2;
        st->attrs = static_cast<const char **>(
            apr_palloc(st->ctx->f->r->pool, size * sizeof(const char *)));
        st->attrs_size = size;
    }
    return st->attrs;
}

/* A start tag's META promotion: real <meta> start tags in HTML content, in the window. */
static void promote(html5_state *st, const h5_tag *tag, const char *const *attrs)
{
    filter_ctx *ctx = st->ctx;
    if (!ctx->conf->fix_meta || !st->held || tag->foreign)
        return;
    /* A URL header it sets is rewritten as the back-end's own were. */
    header_marks marks;
    mark_url_headers(ctx, &marks);
    promote_meta_element(ctx->f->r, attrs, ctx->conf->log_verbose, ctx->out_passed);
    rewrite_new_url_headers(ctx, &marks);
}

/* The tag's attributes as name/value pairs, for the META rules: a browser keeps the first
 * of two attributes of one name and drops the other, and the pairs hold what it keeps. */
static const char *const *meta_attributes(html5_state *st, const h5_tag *tag)
{
    const char **attrs = attribute_array(st, tag->attribute_count);
    apr_size_t k = 0;
    for (size_t i = 0; i < tag->attribute_count; i++) {
        const h5_attribute *a = &tag->attributes[i];
        if (a->duplicate)
            continue;
        attrs[k++] = a->name;
        attrs[k++] = a->value;
    }
    attrs[k] = nullptr;
    attrs[k + 1] = nullptr;
    return attrs;
}

/* A start tag: each attribute that a rule or fixup changes is written back; every other
 * byte of the tag goes out as it came. Only a META's attributes are looked at together
 * (its promotion, and what its content is); other elements' are taken one by one. */
static void write_start_tag(html5_state *st, const h5_tag *tag)
{
    filter_ctx *ctx = st->ctx;
    const dir_conf *conf = ctx->conf;
    const char *const *attrs = nullptr;
    if (tag->name_len == 4 && same_name(tag->name, "meta")) {
        attrs = meta_attributes(st, tag);
        promote(st, tag, attrs);
    }
    if (!conf->rules && !conf->fixups) {
        emit(st, tag->raw, tag->raw_len);
        return;
    }

    const tag_rules *rules = tag_rules_in(ctx,
                                          st->svg || tag->foreign == H5_FOREIGN_SVG ? NS_SVG
                                          : tag->foreign == H5_FOREIGN_MATH ? NS_MATH
                                                                            : NS_HTML,
                                          tag->name, attrs);
    apr_size_t at = 0;  /* bytes of the raw tag written so far */
    for (size_t i = 0; i < tag->attribute_count; i++) {
        const h5_attribute *a = &tag->attributes[i];
        if (a->duplicate)
            continue;
        const int kind = attribute_kind_len(ctx, rules, a->name, a->name_len);
        if (kind == VALUE_PLAIN && !conf->fixups)
            continue;
        apr_size_t n;
        /* Where in the new value a '&' or a quote may stand: anywhere, or (in a quoted link)
         * only in the bytes a rule put in. */
        link_result link;
        int whole = 1;
        const value_place where = {tag->name, a->name};
        if (kind == VALUE_LINK && !conf->fixups && a->value_len < TEXT_LIMIT) {
            /* Most links no rule changes: those are read where they lie, never copied. */
            if (!rewrite_link_value(ctx, a->value, a->value_len, &link, &where))
                continue;
            n = link.len;
            whole = 0;
        }
        else {
            ctx->used = 0;
            if (!buf_append(ctx, a->value, a->value_len + 1)) {
                /* Short of the limit, memory ran out, and the buffer has said so. */
                if (a->value_len >= TEXT_LIMIT)
                    log_long_value(ctx, &where, a->value_len);
                continue;
            }
            if (kind != VALUE_PLAIN)
                rewrite_value(ctx, kind, &where);
            if (conf->fixups)
                apply_fixups(conf->fixups, ctx->buf);
            n = strlen(ctx->buf);
        }
        if (n == a->value_len && memcmp(ctx->buf, a->value, n) == 0)
            continue;
        const int quoted = a->quote == H5_DOUBLE || a->quote == H5_SINGLE;
        /* Only a value that held a reference can hold characters the page did not, or (when
         * quoted) a '&' or its own quote. */
        const int had_ref = (!st->utf8 || (quoted && !whole)) &&
                            memchr(tag->raw + a->value_begin, '&',
                                   a->value_end - a->value_begin) != nullptr;
        const int as_refs = !st->utf8 && had_ref;
        if (quoted) {
            /* The value as written gives way to the new one; its quotes stay with the bytes
             * around them. */
            const char quote = a->quote == H5_SINGLE ? '\'' : '"';
            emit(st, tag->raw + at, a->value_begin - at);
            const unsigned int escaped =
                LINK_PUT_AMP | (quote == '"' ? LINK_PUT_DQUOTE : LINK_PUT_SQUOTE);
            if (!whole && !had_ref && !(link.put_in & escaped)) {
                flush_span(st);
                write_out(st, ctx->buf, n);
            }
            else {
                write_value(st, ctx->buf, n, quote, as_refs);
            }
            at = a->value_end;
            continue;
        }
        /* A value without quotes, or an attribute without one, gets a quoted value. */
        const apr_size_t from = a->quote == H5_NO_VALUE ? a->name_end : a->value_begin;
        emit(st, tag->raw + at, from - at);
        flush_span(st);
        if (a->quote == H5_NO_VALUE)
            write_out(st, "=\"", 2);
        else
            write_out(st, "\"", 1);
        write_value(st, ctx->buf, n, '"', as_refs);
        write_out(st, "\"", 1);
        at = a->quote == H5_NO_VALUE ? a->name_end : a->value_end;
    }
    ctx->used = 0;
    emit(st, tag->raw + at, tag->raw_len - at);
}

/* A start tag that may hold something to rewrite, or open text to gather: out of line, so
 * that the tags most pages are made of (end tags, start tags without attributes) take the
 * short way through on_tag. */
static __attribute__((noinline)) void start_tag(html5_state *st, const h5_tag *tag)
{
    filter_ctx *ctx = st->ctx;
    if (tag->attribute_count)
        write_start_tag(st, tag);
    else
        emit(st, tag->raw, tag->raw_len);

    /* The element's text that a rule may rewrite is gathered up to its end tag. In XHTML
     * no element holds raw text: script text there is markup, gathered up to the next tag
     * or comment. */
    if ((!gathers(ctx) && !rewrites_styles(ctx)) || tag->foreign)
        return;
    const char *name = tag->name;
    const int script = tag->name_len == 6 && same_name(name, "script");
    const int style = !script && tag->name_len == 5 && same_name(name, "style");
    if (!(script && gathers(ctx)) && !style)
        return;
    if (st->xhtml ? !tag->self_closing
                  : (script && tag->text_after == H5_STATE_SCRIPT_DATA) ||
                        (style && tag->text_after == H5_STATE_RAWTEXT)) {
        set_gather(st, GATHER_SCRIPT);
        st->gather_kind = GATHER_SCRIPT;
        st->gather_style = style;
        st->gather_place = value_place{script ? "script" : "style", nullptr};
        ctx->used = 0;
    }
}

static void on_tag(void *user, const h5_tag *tag)
{
    html5_state *st = static_cast<html5_state *>(user);
    st->join = JOIN_NONE;
    if (st->doctype_pending)
        decide_doctype(st, 0);
    if (st->gather != GATHER_NONE)
        end_gather(st);
    if (tag->overflowed) {
        /* Its bytes have gone out already, through on_tag_bytes. */
        end_long_tag(st, tag->name);
        return;
    }
    /* A browser drops an end tag's attributes: nothing in them is rewritten. An element
     * whose text may be gathered is a script or style, which these lengths pass over. */
    if (tag->end_tag || (tag->attribute_count == 0 && tag->name_len != 5 && tag->name_len != 6))
        emit(st, tag->raw, tag->raw_len);
    else
        start_tag(st, tag);
    if (st->held && !st->head_ended && tag_ends_head(tag->lname, tag->name_len, tag->end_tag))
        head_ends(st);
}

static void on_markup_begin(void *user, int kind)
{
    html5_state *st = static_cast<html5_state *>(user);
    filter_ctx *ctx = st->ctx;
    if (kind == H5_DOCTYPE)
        decide_doctype(st, 1);
    else if (kind != H5_COMMENT && kind != H5_BOGUS_COMMENT && kind != H5_PI)
        decide_doctype(st, 0);
    if (st->gather == GATHER_SCRIPT && (kind == H5_CDATA_OPEN || kind == H5_CDATA_CLOSE))
        return;  /* XHTML script text: the section's delimiters are part of it */
    end_gather(st);
    const int join = st->join;
    st->join = JOIN_NONE;
    if (kind != H5_COMMENT)
        return;
    if (ctx->conf->strip_comments) {
        /* Taken out, the comment must not join what stood around it: an empty comment
         * keeps them apart where the text before could begin markup or a reference with
         * the text after; otherwise the text after continues the text before. */
        if (join != JOIN_NONE)
            emit(st, "<!---->", 7);
        set_gather(st, GATHER_STRIP);
    }
    else if (gathers(ctx)) {
        set_gather(st, GATHER_COMMENT);
        st->gather_kind = GATHER_COMMENT;
        ctx->used = 0;
    }
}

static void on_markup_bytes(void *user, int, const char *raw, size_t n)
{
    html5_state *st = static_cast<html5_state *>(user);
    switch (st->gather) {
    case GATHER_STRIP:
        return;
    case GATHER_SCRIPT:
    case GATHER_COMMENT:
        gather_bytes(st, raw, n);
        return;
    default:
        emit(st, raw, n);
    }
}

static void on_markup_end(void *user, const h5_markup *m)
{
    html5_state *st = static_cast<html5_state *>(user);
    if (st->gather == GATHER_SCRIPT && (m->kind == H5_CDATA_OPEN || m->kind == H5_CDATA_CLOSE))
        return;
    if (st->gather != GATHER_NONE)
        end_gather(st);
}

/* ---- feeding ------------------------------------------------------------------------------ */

static void tokenize(html5_state *st, const char *bytes, apr_size_t n)
{
    if (st->keys_pending && !st->held) {
        h5_set_keys(st->tok, st->keys, st->key_lens, st->key_count);
        st->keys_pending = 0;
    }
    st->feed_begin = bytes;
    st->feed_end = bytes + n;
    h5_feed(st->tok, bytes, n);
    flush_span(st);
    st->feed_begin = st->feed_end = nullptr;
    st->fed += n;
}

/* Bytes to the tokenizer; the META window closes once its last byte has been read. */
static void feed_tokenizer(html5_state *st, const char *bytes, apr_size_t n)
{
    if (st->held && st->fed < META_WINDOW) {
        apr_size_t first = META_WINDOW - st->fed;
        if (first > n)
            first = n;
        tokenize(st, bytes, first);
        bytes += first;
        n -= first;
    }
    if (st->held && st->fed >= META_WINDOW)
        release_held(st);
    if (n)
        tokenize(st, bytes, n);
}

/* Attributes that no rule, place or META can touch need not be recorded by the tokenizer. */
static int wanted_attribute(void *user, const char *name, size_t len)
{
    return attribute_passes(&static_cast<html5_state *>(user)->filter, name, len);
}

static apr_status_t destroy_tokenizer(void *tok)
{
    h5_destroy(static_cast<h5_tokenizer *>(tok));
    return APR_SUCCESS;
}

/* Where relative links may climb out of the published prefix, the tags that hold one must be
 * read: those with a ".." segment (its dots written as they are or as "%2e"). A rule keyed on
 * "/" alone (the recommended block's root-relative rule) has every tag with a slash read
 * already, which holds them but for a bare ".." or "..\\x". Otherwise ".." is found by '.',
 * which most tags hold: it costs the engine a sixth to a quarter more in-process on pages
 * with many links, and is added only where no such key is. */
static void add_climbing_keys(html5_state *st)
{
    for (int k = 0; k < st->key_count; k++)
        if (st->key_lens[k] == 1 && st->keys[k][0] == '/')
            return;
    static const char *const climbing[] = {"..", "%2e"};
    if (st->key_count + 2 > H5_MAX_KEYS) {
        st->keys_pending = 0;
        return;
    }
    for (const char *key : climbing) {
        st->keys[st->key_count] = key;
        st->key_lens[st->key_count++] = strlen(key);
    }
}

static int start_tokenizer(html5_state *st)
{
    filter_ctx *ctx = st->ctx;
    h5_options opt;
    h5_default_options(&opt);
    opt.xhtml = st->xhtml;
    opt.hold_limit = TEXT_LIMIT;
    h5_sink sink;
    memset(&sink, 0, sizeof(sink));
    sink.text = on_text;
    sink.tag = on_tag;
    sink.tag_bytes = on_tag_bytes;
    sink.markup_begin = on_markup_begin;
    sink.markup_bytes = on_markup_bytes;
    sink.markup_end = on_markup_end;
    st->tok = h5_create(&opt, &sink, st);
    if (!st->tok) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                      "%s: Cannot create the HTML tokenizer (out of memory?): passing the body "
                      "through unchanged", log_page(ctx->f->r));
        release_held(st);
        return 0;
    }
    apr_pool_cleanup_register(ctx->f->r->pool, st->tok, destroy_tokenizer, apr_pool_cleanup_null);
    attribute_filter_of(ctx, &st->filter);
    h5_set_attribute_filter(st->tok, wanted_attribute);
    uint32_t lengths[256];
    attribute_filter_lengths(&st->filter, lengths);
    h5_set_attribute_lengths(st->tok, lengths);
    /* A fixup changes values that hold no key, and the audit reads every link. */
    st->keys_pending = !ctx->conf->fixups && !ctx->conf->audit &&
                       rule_keys_of(ctx->conf, st->keys, st->key_lens, H5_MAX_KEYS,
                                    &st->key_count);
    if (st->keys_pending && ctx->conf->prefix)
        add_climbing_keys(st);
    set_quiet(st);
    return 1;
}

/* The held first bytes decide the charset. A body whose bytes are not ASCII's goes to the
 * libxml2 engine, which decodes it; an XHTML one passes unchanged, since only this engine
 * reads XML's rules. Returns 0 when the libxml2 engine has taken over. */
static int leave_sniff(html5_state *st, const charset_verdict *v)
{
    filter_ctx *ctx = st->ctx;
    request_rec *r = ctx->f->r;
    st->utf8 = v->utf8;
    if (!v->ascii && st->xhtml) {
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                      "%s: XHTML page in %s (by %s), whose bytes are not ASCII: passed on "
                      "unchanged, without rewriting", log_page(r),
                      v->label, v->source);
        release_held(st);
        st->phase = PHASE_PASS;
    }
    else if (!v->ascii) {
        ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                      "%s: Page in %s (by %s), whose bytes are not ASCII: the libxml2 engine "
                      "reads it", log_page(r),
                      v->label, v->source);
        if (st->held)
            apr_brigade_destroy(st->held);
        st->held = nullptr;
        ctx->meta_open = 0;
        ctx->engine = &libxml2_engine;
        ctx->engine_state = nullptr;
        if (libxml2_engine.begin)
            libxml2_engine.begin(ctx);
        if (st->sniff_used)
            libxml2_engine.feed(ctx, st->sniff, st->sniff_used);
        return 0;
    }
    else if (start_tokenizer(st)) {
        st->phase = PHASE_TOKENIZE;
    }
    else {
        st->phase = PHASE_PASS;
    }
    if (st->sniff_used) {
        if (st->phase == PHASE_TOKENIZE)
            feed_tokenizer(st, st->sniff, st->sniff_used);
        else
            write_out(st, st->sniff, st->sniff_used);
    }
    st->sniff_used = 0;
    return 1;
}

/* Bytes in the charset phase: held until the charset is known. Returns the bytes taken;
 * when the libxml2 engine took over, sets *handed. */
static apr_size_t sniff_bytes(html5_state *st, const char *bytes, apr_size_t n, int complete,
                              int *handed)
{
    apr_size_t take = CHARSET_SNIFF_BYTES - st->sniff_used;
    if (take > n)
        take = n;
    memcpy(st->sniff + st->sniff_used, bytes, take);
    st->sniff_used += take;
    charset_verdict v;
    const int full = st->sniff_used == CHARSET_SNIFF_BYTES;
    if (decide_charset(st->ctx->f->r->pool, st->ctx->f->r->content_type, st->sniff,
                       st->sniff_used, complete || full, &v))
        *handed = !leave_sniff(st, &v);
    return take;
}

/* ---- the engine's operations --------------------------------------------------------------- */

static void html5_begin(filter_ctx *ctx)
{
    request_rec *r = ctx->f->r;
    html5_state *st = static_cast<html5_state *>(apr_pcalloc(r->pool, sizeof(html5_state)));
    st->ctx = ctx;
    st->xhtml = r->content_type && strncasecmp(r->content_type, "application/xhtml+xml", 21) == 0;
    /* An SVG document is read by XML's rules too, and every element in it is an svg
     * element; it gets no DOCTYPE, and no META of it sets a header. */
    st->svg = r->content_type && strncasecmp(r->content_type, "image/svg+xml", 13) == 0;
    st->xhtml |= st->svg;
    st->sniff = static_cast<char *>(apr_palloc(r->pool, CHARSET_SNIFF_BYTES));
    st->doctype_pending = !st->svg && !ctx->conf->doctype_auto && ctx->conf->doctype &&
                          ctx->conf->doctype != doctype_none && *ctx->conf->doctype;
    if (ctx->conf->fix_meta && !st->svg) {
        st->held = apr_brigade_create(r->pool, r->connection->bucket_alloc);
        ctx->meta_open = 1;
    }
    ctx->engine_state = st;
}

static void html5_flush_in_window(filter_ctx *ctx);

static void html5_feed(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    if (!ctx->engine_state)
        html5_begin(ctx);
    html5_state *st = S(ctx);
    if (st->phase == PHASE_SNIFF) {
        int handed = 0;
        apr_size_t took = sniff_bytes(st, bytes, n, 0, &handed);
        if (handed) {
            /* The libxml2 engine reads the page from here on, a waiting FLUSH with it. */
            if (ctx->flush_held)
                ctx->engine->flush_in_window(ctx);
            if (took < n)
                ctx->engine->feed(ctx, bytes + took, n - took);
            return;
        }
        bytes += took;
        n -= took;
    }
    if (st->phase == PHASE_TOKENIZE)
        feed_tokenizer(st, bytes, n);
    else if (st->phase == PHASE_PASS)
        write_out(st, bytes, n);
    /* A FLUSH that waits asks for the charset to be decided on what has come, as it would
     * have at once. */
    if (st->phase == PHASE_SNIFF && ctx->flush_held)
        ctx->engine->flush_in_window(ctx);
}

/* What a FLUSH decides first: the charset, on what has come (a flush ahead of the first byte
 * has nothing to write and decides nothing). Returns 0 when the libxml2 engine has taken the
 * page over, which then takes the FLUSH too. */
static int decide_at_flush(filter_ctx *ctx)
{
    if (!ctx->engine_state)
        html5_begin(ctx);
    html5_state *st = S(ctx);
    int handed = 0;
    if (st->phase == PHASE_SNIFF && st->sniff_used)
        sniff_bytes(st, "", 0, 1, &handed);
    return !handed;
}

static void html5_flush(filter_ctx *ctx)
{
    if (!decide_at_flush(ctx)) {
        ctx->engine->flush(ctx);
        return;
    }
    /* Script, style or comment text that a rule may rewrite stays gathered to its end: a
     * URL the flush would cut in two would go out unrewritten, and what is written would
     * depend on when the back-end's packets arrived. A browser runs no script before its
     * end tag, so nothing it could use is held back. */
    if (S(ctx)->phase != PHASE_SNIFF)
        release_held(S(ctx));
}

/* A FLUSH the frame holds for the META window: the window closes if the head has ended in
 * what has come. */
static void html5_flush_in_window(filter_ctx *ctx)
{
    if (!decide_at_flush(ctx)) {
        ctx->engine->flush_in_window(ctx);
        return;
    }
    html5_state *st = S(ctx);
    if (st->phase != PHASE_SNIFF && (st->head_ended || st->phase != PHASE_TOKENIZE))
        release_held(st);
}

static void html5_finish(filter_ctx *ctx)
{
    if (!ctx->engine_state)
        html5_begin(ctx);
    html5_state *st = S(ctx);
    if (st->phase == PHASE_SNIFF) {
        int handed = 0;
        sniff_bytes(st, "", 0, 1, &handed);
        if (handed) {
            ctx->engine->finish(ctx);
            return;
        }
    }
    if (st->phase == PHASE_TOKENIZE) {
        st->feed_begin = st->feed_end = nullptr;
        h5_finish(st->tok);
        if (st->in_long_tag)
            end_long_tag(st, nullptr);
        end_gather(st);
        flush_span(st);
        /* The tokenizer's memory goes now rather than with the request. */
        apr_pool_cleanup_run(ctx->f->r->pool, st->tok, destroy_tokenizer);
        st->tok = nullptr;
    }
    /* A page of blanks and comments alone still gets its DOCTYPE; an empty body none. */
    if (st->doctype_pending && st->fed)
        decide_doctype(st, 0);
    release_held(st);
    st->phase = PHASE_DONE;
}

const engine_ops html5_engine = {"html5",      html5_begin,  html5_feed,
                                 html5_flush,  html5_finish, html5_flush_in_window};
