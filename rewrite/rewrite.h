/* What both engines rewrite with: the element tables that say which attributes hold URLs
 * or event handlers, the text buffer in which a value or text is rewritten, and the one
 * replacement routine that applies the configured rules to it. An engine puts the text
 * into ctx->buf, NUL-terminated, calls one of the rewrite functions and writes ctx->buf. */
#ifndef VELMARK_REWRITE_H
#define VELMARK_REWRITE_H

#include "../velmark.h"

/* ---- element tables ------------------------------------------------------ */

/* What a rule may rewrite in an attribute's value. */
enum value_kind {
    VALUE_PLAIN = 0,    /* nothing: only fixups apply */
    VALUE_LINK,         /* a URL: the first link rule that matches */
    VALUE_EVENT         /* an event handler's script: every event rule */
};

/* What the tables say of one start tag, looked up once per tag: the element's lower-case
 * name, and its attributes as name/value pairs ending at a null name (a value may be null),
 * since what an attribute holds can depend on its neighbours. Null where no attribute of
 * the tag holds a URL (event attributes are told apart by name alone). */
struct tag_rules;
const tag_rules *tag_rules_of(const filter_ctx *ctx, const char *element,
                              const char *const *attrs);
/* The kind of one attribute of that tag (tag may be null). */
int attribute_kind(const filter_ctx *ctx, const tag_rules *tag, const char *name);

/* The link attributes of an element (lower-case name), or null. */
const char *const *link_attributes_of(const char *element);
int attribute_in(const char *const *list, const char *name);
int is_event_attribute(const char *name);

/* ---- the text buffer ------------------------------------------------------- */

/* Room for n more bytes beyond `used`. Returns 0, leaving the buffer as it was, when the
 * text would outgrow TEXT_LIMIT or the heap has no bigger block. */
int buf_reserve(filter_ctx *ctx, apr_size_t n);
int buf_append(filter_ctx *ctx, const char *bytes, apr_size_t n);

/* ---- rewriting -------------------------------------------------------------- */

/* The NUL-terminated value in the buffer, rewritten as its kind says (fixups are the
 * caller's). */
void rewrite_value(filter_ctx *ctx, int kind);
/* Script, style or comment text in the buffer, by every rule meant for it. */
void rewrite_script_rules(filter_ctx *ctx);
/* The `used` bytes gathered in the buffer, rewritten as script text and written out. */
void rewrite_script_text(filter_ctx *ctx);
void apply_fixups(int fixups, char *value);
int replace_in_buf(filter_ctx *ctx, apr_size_t len, apr_size_t at, apr_size_t m, const char *to,
                   apr_size_t t);

/* ---- regular-expression rules (rewrite/regex.cpp) ------------------------------------------ */

/* A search given up on its limits (logged once per rule and response): the text stays. */
#define REGEX_STOPPED (-1)
/* Compiles as the host's ap_regcomp would, for matching with bounded work; null, or why not. */
const char *rule_regex_compile(apr_pool_t *pool, const char *pattern, int cflags,
                               ap_regex_t **result);
/* The search time one application of a rule to a text may take: zeroed before its first
 * search, shared by its later ones. */
struct regex_budget {
    int64_t allowed, used, left, deadline, cpu_mark;
};
/* Like ap_regexec_len: 0, AP_REG_NOMATCH or REGEX_STOPPED. */
int rule_regex_exec(filter_ctx *ctx, const url_rule *rule, regex_budget *budget,
                    const char *text, apr_size_t len, apr_size_t nmatch, ap_regmatch_t *pmatch);

#endif
