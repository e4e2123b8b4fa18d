/* Records, constants and the operations that the parts of the module share.
 *
 * mod_velmark.cpp      module record, configuration record and merge, the filter
 * config/directives    the seven directives and the URL rules they build
 * encoding/            charset detection, META http-equiv promotion
 * markup/              the parser's event handlers, text buffer, element tables,
 *                      attribute and script rewriting
 */
#ifndef VELMARK_H
#define VELMARK_H

#include <iconv.h>
#include <stdint.h>
#include <string.h>

#include "httpd.h"
#include "http_config.h"
#include "http_log.h"
#include "util_filter.h"
#include "ap_regex.h"
#include "apr_buckets.h"

#include <libxml/HTMLparser.h>
#include <libxml/encoding.h>
#include <libxml/parserInternals.h>

extern "C" {
extern module AP_MODULE_DECLARE_DATA velmark_module;
}
APLOG_USE_MODULE(velmark);

/* ---- URL rules -------------------------------------------------------- */

#define RULE_LINKS    0x01 /* applies to link attributes */
#define RULE_EVENTS   0x02 /* applies to event-handler attributes */
#define RULE_SCRIPT   0x04 /* applies to script, style and comment text */
#define RULE_REGEX    0x08 /* from is a compiled regular expression */
#define RULE_AT_START 0x10 /* literal: only an occurrence at the start of the text */
#define RULE_AT_END   0x20 /* literal: only an occurrence that ends the text */
#define RULE_LAST     0x40 /* event attributes: stop after this rule replaced something */

struct url_rule {
    url_rule *next;
    unsigned int flags;
    union {
        const char *text;   /* literal rule */
        ap_regex_t *regex;  /* RULE_REGEX */
    } from;
    const char *to;
    const char *source;     /* the directive line's from word, for messages */
};

/* ---- per-directory configuration ---------------------------------------- */

#define FIXUP_LOWERCASE 1
#define FIXUP_DOSPATH   2
#define FIXUP_RESET     4

struct dir_conf {
    url_rule *rules;
    const char *doctype;
    const char *empty_tag_end;
    int fixups;
    int map_scripts;
    int fix_meta;
    int strip_comments;
    int log_verbose;
};

/* Shared constant texts; the merge tells "not configured" apart from a configured
 * value by the identity of these objects, not by their content. */
extern const char doctype_none[];
extern const char tag_end_html[];
extern const char tag_end_xhtml[];

extern const command_rec velmark_cmds[];

/* ---- decoding ------------------------------------------------------------ */

/* How the body reaches the parser: decoded to UTF-8 by the filter (which turns every
 * invalid sequence into one U+FFFD), or as it came, with libxml2 told the encoding. */
enum decode_kind {
    DECODE_LIBXML = 0,  /* raw bytes; libxml2 decodes by `enc` */
    DECODE_UTF8,        /* validated; invalid sequences replaced */
    DECODE_CP1252,      /* windows-1252 as browsers read it */
    DECODE_ICONV        /* any other charset the C library converts */
};

struct decoder {
    int kind;
    iconv_t cd;
    unsigned char pending[16];  /* a sequence cut by the end of the previous block */
    apr_size_t pending_len;
    char *out;                  /* converted bytes of the current block */
    apr_size_t out_size;
    unsigned char *join;        /* the pending bytes in front of the next block */
    apr_size_t join_size;
};

int decoder_open_iconv(decoder *d, apr_pool_t *pool, const char *name);
/* Converts one block; the result stays valid until the next call. */
apr_size_t decode(decoder *d, apr_pool_t *pool, const char *bytes, apr_size_t n,
                  const char **result);
/* What is left at end of stream: a replacement for a sequence that never completed. */
apr_size_t decode_finish(decoder *d, apr_pool_t *pool, const char **result);

/* ---- per-response context --------------------------------------------- */

/* The parser is fed in blocks of this size counted from the body's first byte, so that
 * what it makes of a page depends on the page's bytes alone and never on where the
 * back-end's packets or the proxy's buckets happen to be cut. */
#define FEED_BLOCK   8192u
/* A block is cut ahead of a tag it would cut, and never so that the next one starts with
 * "</"; to tell, the bytes after the block are looked at too. */
#define FEED_LOOKAHEAD 2u

/* The most text the buffer holds at once: one attribute value, or the text of one
 * script, style element or comment. Beyond it the text is written out unrewritten. */
#define TEXT_LIMIT   (16u * 1024u * 1024u)

/* The most input the parser may keep before the filter gives up parsing the page: what it
 * has not parsed yet (a tag, a comment, a script without "</"), and the text of one script
 * that it keeps whole while inside it. */
#define PARSER_HOLD_LIMIT (32u * 1024u * 1024u)

struct filter_ctx {
    htmlSAXHandler *sax;
    ap_filter_t *f;
    const dir_conf *conf;
    htmlParserCtxtPtr parser;
    apr_bucket_brigade *out;
    char *buf;
    uint32_t used;
    uint32_t size;

    decoder dec;

    /* Feeding in blocks: bytes not yet handed to the parser. */
    char *block;
    apr_size_t block_used;

    /* Rule kinds present in the chain, worked out once per response. */
    int have_link_rules;
    int have_event_rules;
    int have_script_rules;

    /* Script, style and comment text is being gathered into the buffer. */
    int gathering;
    /* The text of the current element outgrew TEXT_LIMIT: the rest passes unbuffered. */
    int overflowed;
    int state;
};

/* What of the body the filter has seen. */
enum {
    STATE_WAITING = 0,  /* no byte yet: no parser */
    STATE_PARSING,      /* the first block started the parser */
    STATE_RAW,          /* no parser could be had: bytes pass unchanged */
    STATE_FINISHED      /* end of stream: the parser has had its final call */
};

/* ---- encoding/ ---------------------------------------------------------- */

/* The decision of charset detection: the encoding handed to the parser at creation, and
 * how the filter decodes the body for it. */
struct charset_choice {
    xmlCharEncoding enc;
    decoder dec;
};

charset_choice detect_encoding(request_rec *r, const char *bytes, apr_size_t len, int verbose);

struct meta_span {
    int32_t start;
    int32_t end;
};

meta_span *promote_meta(request_rec *r, const char *bytes, apr_size_t len, int verbose);

/* Bounded, ASCII case-insensitive search; returns the offset of needle in hay or -1. */
long find_nocase(const char *hay, apr_size_t n, const char *needle, apr_size_t m);
/* The scanned text of a first block: the chunk without its last byte, ending at a NUL. */
apr_size_t scanned_length(const char *bytes, apr_size_t len);

/* ---- markup/ ------------------------------------------------------------ */

void make_sax_handler_slots(htmlSAXHandler *sax);
void on_start_element(void *ctx, const xmlChar *name, const xmlChar **attrs);
void on_end_element(void *ctx, const xmlChar *name);
void on_characters(void *ctx, const xmlChar *text, int len);
void on_cdata(void *ctx, const xmlChar *text, int len);
void on_comment(void *ctx, const xmlChar *text);

int buf_reserve(filter_ctx *ctx, apr_size_t n);
int buf_append(filter_ctx *ctx, const char *bytes, apr_size_t n);
int is_empty_element(const char *name);
void rewrite_script_text(filter_ctx *ctx);

/* Rewriting (markup/rewrite.cpp). */
const char *const *link_attributes_of(const char *element);
int attribute_in(const char *const *list, const char *name);
int is_event_attribute(const char *name);
/* The value in the buffer, as a link attribute's or an event handler's. */
void rewrite_attribute(filter_ctx *ctx, int is_link);
void rewrite_script_rules(filter_ctx *ctx);
void apply_fixups(int fixups, char *value);
int replace_in_buf(filter_ctx *ctx, apr_size_t len, apr_size_t at, apr_size_t m, const char *to,
                   apr_size_t t);

/* Exact comparison of names from the parser with a table's: the first bytes are compared
 * inline, so that most entries are passed over without a call. */
static inline int same_name(const char *a, const char *b)
{
    return a[0] == b[0] && strcmp(a, b) == 0;
}

/* Writing into the output brigade. */
static inline void out_write(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    if (n)
        apr_brigade_write(ctx->out, ap_filter_flush, ctx->f->next, bytes, n);
}
static inline void out_puts(filter_ctx *ctx, const char *text)
{
    apr_brigade_puts(ctx->out, ap_filter_flush, ctx->f->next, text);
}
static inline void out_putc(filter_ctx *ctx, char c)
{
    apr_brigade_putc(ctx->out, ap_filter_flush, ctx->f->next, c);
}

#endif
