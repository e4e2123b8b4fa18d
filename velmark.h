/* The records that every part of the module shares: the rules, the per-directory
 * configuration, the per-response context, and the interface between the filter's frame
 * and its two engines.
 *
 * mod_velmark.cpp      module record, configuration record and merge, the filter's frame
 * config/              the directives and the URL rules they build
 * encoding/            charset labels, META http-equiv promotion (encoding/encoding.h)
 * rewrite/             what both engines rewrite with: element tables, the rules, the one
 *                      replacement routine, the text buffer, relative URLs that climb out
 *                      of the published path, the audit          (rewrite/rewrite.h)
 * output/              the writer of the output brigade that the frame and both engines
 *                      write through, and the texts they write      (output/output.h)
 * tokenizer/           the streaming HTML tokenizer            (tokenizer/tokenizer.h)
 * libxml2/             the engine that parses with libxml2 and writes the document anew
 * html5/               the engine that tokenizes as browsers do and copies what it keeps
 * status/              the counters of each section and rule   (status/counters.h)
 */
#ifndef VELMARK_H
#define VELMARK_H

#include <stdint.h>
#include <string.h>

#include "httpd.h"
#include "http_config.h"
#include "http_log.h"
#include "util_filter.h"
#include "ap_regex.h"
#include "apr_buckets.h"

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
    /* Where the rule's VelmarkURLMap line stands (its file and line), for messages. */
    const char *conf_file;
    unsigned conf_line;
    /* strlen of from.text (0 for RULE_REGEX) and of to, taken with the texts: every link is
     * tried against every literal rule. */
    apr_size_t from_len;
    apr_size_t to_len;
    /* Visible ASCII that every text the rule matches holds (ASCII case aside), so that a
     * text without it need not be tried; null where none is known (rule_key_set). */
    const char *key;
    apr_size_t key_len;
    /* The rule's slot among the counters (status/counters.h); 0 where it was made outside
     * the configuration's reading. */
    unsigned int counter;
};

/* ---- per-directory configuration ---------------------------------------- */

#define FIXUP_LOWERCASE 1
#define FIXUP_DOSPATH   2
#define FIXUP_RESET     4

/* Which engine reads the page. */
enum engine_kind {
    ENGINE_UNSET = 0,   /* not configured here: the enclosing section's, else libxml2 */
    ENGINE_LIBXML2,
    ENGINE_HTML5
};

struct added_places;

struct dir_conf {
    url_rule *rules;
    const char *doctype;
    int doctype_auto;           /* VelmarkDoctype auto: the page's own DOCTYPE, if any */
    const char *empty_tag_end;
    int fixups;
    int map_scripts;
    int fix_meta;
    int strip_comments;
    int log_verbose;
    int stylesheets;            /* VelmarkStylesheets: text/css responses too */
    /* VelmarkScriptTypes: the media types read as script text (lower-case strings), or
     * null where the section names none. */
    apr_array_header_t *script_types;
    int engine;
    int audit;                  /* VelmarkAudit: log the links that still leave the prefix */
    /* The path of the <Location> section that holds the rules (config/directives.cpp):
     * where the application is published, or null where no such section says. */
    const char *prefix;
    added_places *places;       /* VelmarkLinks, VelmarkEvents (rewrite/rewrite.h), or null */
    int section;                /* the section's number among the counters, 0: none */
    /* The link rules compiled for matching all at once (rewrite/rewrite.cpp): one set per
     * section that wrote link rules, the enclosed section's first; made as the rules are
     * read, shared by every response. */
    const struct link_part *link_parts;
    /* The event and script rules, the same way (rewrite/rewrite.h). */
    const struct text_part *text_parts;
    /* The texts that every value the rules change holds (rewrite/rewrite.cpp, rule_keys_of),
     * a few however many rules there are; null while the section has no rules. */
    const struct rule_keys *keys;
};

extern const command_rec velmark_cmds[];

/* ---- per-response context --------------------------------------------- */

/* The most text the buffer holds at once: one attribute value, or the text of one
 * script, style element or comment. Beyond it the text is written out unrewritten. */
#define TEXT_LIMIT   (16u * 1024u * 1024u)

struct filter_ctx;

/* What one response adds to its section's counters (status/counters.h), gathered here and
 * added once, when it ends. */
struct response_counts {
    uint64_t values;        /* values rewritten */
    uint64_t bytes_in;      /* body bytes read */
    uint64_t bytes_out;     /* body bytes written */
    int64_t nanoseconds;    /* in the filter, less the time of the filters behind it */
    int done;               /* added to the section */
    /* Values the rule last counted rewrote since its count was last added to the block
     * (count_rule, counts_add_rule). */
    const url_rule *pending_rule;
    uint64_t pending;
};

/* What the frame asks of an engine. The frame hands it the body's bytes as they come,
 * tells it when the stream must be flushed (a FLUSH bucket, or an error bucket that has to
 * follow everything written so far) and when it ends; the engine writes into ctx->out. */
struct engine_ops {
    const char *name;
    /* Once, when the response is taken on, before any byte and while its headers may still
     * change. May be null. */
    void (*begin)(filter_ctx *ctx);
    /* Bytes of the body, in order. */
    void (*feed)(filter_ctx *ctx, const char *bytes, apr_size_t n);
    /* Write out all that can be written of what was fed so far. */
    void (*flush)(filter_ctx *ctx);
    /* End of stream: write the rest. Nothing is fed afterwards. */
    void (*finish)(filter_ctx *ctx);
    /* A FLUSH came while the META window is open (ctx->meta_open), and the frame holds it:
     * close the window now if what was fed shows that the page's head has ended. Until
     * the window closes, the engine closes it as soon as its bytes show that (the frame's
     * ctx->flush_held says a FLUSH waits). */
    void (*flush_in_window)(filter_ctx *ctx);
};

extern const engine_ops libxml2_engine;
extern const engine_ops html5_engine;

struct filter_ctx {
    ap_filter_t *f;
    const dir_conf *conf;
    apr_bucket_brigade *out;

    /* The text buffer (rewrite/rewrite.h): one value or text being rewritten. */
    char *buf;
    uint32_t used;
    uint32_t size;
    struct text_block *buf_block;   /* what the request's cleanup frees (rewrite/buffer.cpp) */

    /* Rule kinds present in the chain, worked out once per response. */
    int have_link_rules;
    int have_event_rules;
    int have_script_rules;

    /* The text of the current element outgrew TEXT_LIMIT: the rest passes unbuffered. */
    int overflowed;

    /* What one replacement needs (a regular expression's expanded replacement), emptied
     * after each: the request pool would grow with every match of the page. */
    apr_pool_t *scratch;
    /* The link rules indexed by what a link must begin with (rewrite/rewrite.cpp), made at
     * the first link looked at. */
    const struct link_index *link_index;
    /* Where the event and script rules' keys stand in the text being rewritten
     * (rewrite/rewrite.cpp), made at the first such text. */
    struct text_scan *text_scan;
    /* The request's regular-expression match state (rewrite/regex.cpp), found at its first
     * match: the pool's user data costs a third of a match to consult. */
    void *regex_state;
    /* The processor time this response's regular-expression searches have taken, in all
     * and per rule (rewrite/regex.cpp): made at its first search. */
    struct regex_spend *regex_spend;
    /* What relative URLs resolve against (rewrite/escapes.cpp), and the links that still
     * leave the published prefix (rewrite/audit.cpp): made at first need. */
    struct escape_state *escapes;
    struct audit_state *audit;

    /* The engine reading this response, and its own state. */
    const engine_ops *engine;
    void *engine_state;
    /* End of stream has been seen: whatever comes after it is dropped. */
    int finished;
    /* An error bucket came: the back-end broke the response off, and it is not to end as if
     * it were complete. */
    int broken_off;

    /* With VelmarkMeta, the META window is open: an element may still set a header, so
     * nothing may go down the chain, where the first pass sends the response's headers.
     * The engine opens it in begin() and closes it once it has read the window. A FLUSH
     * that comes meanwhile waits (flush_held) and passes when the window closes. */
    int meta_open;
    int flush_held;
    /* How the lines of VelmarkLogVerbose show values (rewrite/notes.cpp): 0 until the first
     * is written. */
    int note_form;

    /* The room of the buckets out_write_more began since the output last went down the
     * chain (all but the last one are full), and whether any output has gone yet. */
    apr_size_t out_held;
    int out_passed;

    response_counts counts;
};

/* The request as the module's messages name it: its URI as the client sent it, cut at a
 * readable length (rewrite/notes.cpp). */
const char *log_page(const request_rec *r);

/* Exact comparison of names with a table's. Names are a few bytes, and most comparisons
 * fail at the first or second byte: a loop costs less than a call to strcmp. */
static inline int same_name(const char *a, const char *b)
{
    while (*a == *b && *a) {
        a++;
        b++;
    }
    return *a == *b;
}

#endif
