/* The libxml2 engine: libxml2's HTML push parser reads the page, and its event handlers
 * write the document out again in UTF-8 with the rewritten values. */
#ifndef VELMARK_LIBXML2_H
#define VELMARK_LIBXML2_H

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include "../velmark.h"
#include "../output/output.h"
#include "../encoding/encoding.h"
#include "charset.h"

/* The parser is fed in blocks of this size counted from the body's first byte, so that
 * what it makes of a page depends on the page's bytes alone and never on where the
 * back-end's packets or the proxy's buckets happen to be cut. A FLUSH feeds what is held
 * as far as it may be cut, and the next block counts from there: the claim holds between
 * flushes. */
#define FEED_BLOCK   8192u
/* A block is cut ahead of a tag it would cut, and never so that the next one starts with
 * "</"; to tell, the bytes after the block are looked at too. */
#define FEED_LOOKAHEAD 2u

/* The most input the parser may keep before the filter gives up parsing the page: what it
 * has not parsed yet (a tag, a comment, a script without "</"), and the text of one script
 * that it keeps whole while inside it. */
#define PARSER_HOLD_LIMIT (32u * 1024u * 1024u)

/* What of the body the engine has seen. */
enum {
    STATE_WAITING = 0,  /* no byte yet: no parser */
    STATE_PARSING,      /* the first block started the parser */
    STATE_RAW,          /* no parser could be had, or it was given up: bytes pass unparsed */
    STATE_FINISHED      /* end of stream: the parser has had its final call */
};

/* The engine's state for one response (filter_ctx::engine_state). */
struct xml_parse {
    htmlSAXHandler *sax;
    htmlParserCtxtPtr parser;
    decoder dec;
    /* Feeding in blocks: bytes not yet handed to the parser. */
    char *block;
    apr_size_t block_used;
    int state;
    /* The Content-Type the response came with, which the engine relabels as soon as it
     * takes the response on: charset detection reads the charset in it. */
    const char *content_type;
    /* A FLUSH waits for the META window (the first block): what of the page has come, read
     * to see whether its head has ended; made at the first such FLUSH. */
    struct head_watch *head;
};

/* The handlers (libxml2/serialize.cpp); their user data is the filter_ctx. */
void make_sax_handler_slots(htmlSAXHandler *sax);
void on_start_element(void *ctx, const xmlChar *name, const xmlChar **attrs);
void on_end_element(void *ctx, const xmlChar *name);
void on_characters(void *ctx, const xmlChar *text, int len);
void on_cdata(void *ctx, const xmlChar *text, int len);
void on_comment(void *ctx, const xmlChar *text);
int is_empty_element(const char *name);

#endif
