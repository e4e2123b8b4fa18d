/* The libxml2 engine: the tokenizer reads the page as a browser does, libxml2's HTML push
 * parser builds the document from that reading, and its event handlers write it out again
 * in UTF-8 with the rewritten values. */
#ifndef VELMARK_LIBXML2_H
#define VELMARK_LIBXML2_H

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include "../velmark.h"
#include "../output/output.h"
#include "../encoding/encoding.h"
#include "charset.h"
#include "../rewrite/rewrite.h"

/* The first bytes of the body are held up to this size, or to the first FLUSH, before the
 * engine starts: they decide the charset and hold the META elements that become headers. */
#define FEED_BLOCK   8192u
/* How far past the first block the META stage looks for the end of a tag it cuts. */
#define FEED_LOOKAHEAD 2u

/* The most text libxml2 is left holding: it keeps text until it meets the next '<', and a
 * page of text without one would stay in its buffer whole. Past this, the engine hands it a
 * '<' of its own (an empty comment that is not written). */
#define PARSER_TEXT_PUSH (64u * 1024u)

struct h5_tokenizer;

/* What of the body the engine has seen. */
enum {
    STATE_WAITING = 0,  /* no byte yet: no parser */
    STATE_PARSING,      /* the first block started the parser */
    STATE_RAW,          /* no parser or tokenizer could be had: bytes pass unparsed */
    STATE_FINISHED      /* end of stream: the parser has had its final call */
};

/* How the text the tokenizer reads next reaches the output. */
enum {
    TEXT_ESCAPED = 0,   /* character data: decoded, escaped again, and parsed by libxml2 */
    TEXT_RAW,           /* raw text of an element a browser reads so: written as it came */
    TEXT_SCRIPT,        /* raw text of script or style: the script text handler has it */
    TEXT_STOPPED        /* after <plaintext>: everything is text, written as it came */
};

/* The engine's state for one response (filter_ctx::engine_state). */
struct xml_parse {
    htmlSAXHandler *sax;
    htmlParserCtxtPtr parser;
    decoder dec;
    /* The first block, until the engine starts. */
    char *block;
    apr_size_t block_used;
    int state;
    /* The Content-Type the response came with, which the engine relabels as soon as it
     * takes the response on: charset detection reads the charset in it. */
    const char *content_type;
    /* A FLUSH waits for the META window (the first block): what of the page has come, read
     * to see whether its head has ended; made at the first such FLUSH. */
    struct head_watch *head;

    /* The tokenizer reads the decoded page; what it reads goes to libxml2 as a canonical
     * stream (libxml2/tokens.cpp), held here until it is pushed. */
    h5_tokenizer *tok;
    char *canon;
    apr_size_t canon_used;
    apr_size_t canon_size;
    /* Bytes of text pushed since the last '<', and whether they hold more than blanks. */
    apr_size_t text_run;
    int text_words;
    int text_mode;
    int in_style;              /* the raw text being read is a style element's */
    /* The start tag being pushed, whose attributes libxml2 never sees: the start event
     * libxml2 reports for it writes these. */
    const struct h5_tag *pending;
    const char *pending_fed;
    const char *pending_name;
    int pending_empty;
    int pending_seen;
    /* The attribute pairs of the pending tag (attrs_size in bytes). */
    const char **attrs;
    apr_size_t attrs_size;
    /* Empty comments of the engine's own that libxml2 will report. */
    apr_size_t own_comments;
    /* A tag longer than the tokenizer holds: 1 a start tag being written as it came, 2 an
     * end tag whose bytes are dropped. */
    int long_tag;
    apr_size_t long_tag_bytes;   /* of it so far */
    /* The bytes of the comment being read, as they came; long_comment: it outgrew the text
     * limit and is being written as it came. */
    char *comment;
    apr_size_t comment_used;
    apr_size_t comment_size;
    int long_comment;
    /* An element or text has been given to libxml2 (which then has an element open). */
    int elements;
    /* An svg or math element has been given to libxml2 since its stack last held none. */
    int foreign_open;
    int form_pointer;          /* a form is the one a browser's form pointer names */
    /* No element events are written any more: the page is broken off, or all text. */
    int tags_off;
};

/* The handlers (libxml2/serialize.cpp); their user data is the filter_ctx. */
void make_sax_handler_slots(htmlSAXHandler *sax);
void on_start_element(void *ctx, const xmlChar *name, const xmlChar **attrs);
void on_end_element(void *ctx, const xmlChar *name);
void on_characters(void *ctx, const xmlChar *text, int len);
void on_cdata(void *ctx, const xmlChar *text, int len);
void on_comment(void *ctx, const xmlChar *text);
int is_empty_element(const char *name);
/* A start tag by name and attribute pairs (null-ended, a null value for an attribute
 * without one), and an end tag; empty: the element has no end tag. */
void write_start_tag(filter_ctx *ctx, const char *name, const char *const *attrs, int empty);
void write_end_tag(filter_ctx *ctx, const char *name, int empty);

/* The tokenizer's side (libxml2/tokens.cpp): starts it for a response (0 when it cannot be
 * had), hands it decoded bytes, ends it, and pushes what it holds for libxml2. */
int start_tokens(filter_ctx *ctx);
void feed_tokens(filter_ctx *ctx, const char *utf8, apr_size_t n);
void finish_tokens(filter_ctx *ctx);
void push_canon(filter_ctx *ctx);
void push_all(filter_ctx *ctx);
/* The SAX slots the engine puts in front of the handlers. */
void tokens_sax_slots(htmlSAXHandler *sax);
/* The element whose text is gathered (the parser's current one), for messages. */
value_place gathered_text_place(const filter_ctx *ctx);

#endif
