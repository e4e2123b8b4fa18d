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
    VALUE_EVENT,        /* an event handler's script: every event rule */
    VALUE_SRCSET,       /* image candidates "URL [descriptor]", comma-separated: each URL as
                         * a link of its own, descriptors and separators kept */
    VALUE_URL_LIST,     /* URLs separated by whitespace (ping): each as a link */
    VALUE_REFRESH,      /* a refresh META's "5; url=...": only the URL, as a link */
    VALUE_STYLE,        /* a style attribute: each url(...) value, by every script rule */
    VALUE_BASE          /* a <base href>: a link, and what the page's relative URLs resolve
                         * against (rewrite/escapes.cpp) */
};

/* What the tables say of one start tag, looked up once per tag: the element's lower-case
 * name, and its attributes as name/value pairs ending at a null name (a value may be null),
 * since what an attribute holds can depend on its neighbours (a META's content). Null where
 * no attribute of the tag holds a URL by the element's own row (attributes named for every
 * element, event and style attributes are told apart by name alone). */
struct tag_rules;
const tag_rules *tag_rules_of(const filter_ctx *ctx, const char *element,
                              const char *const *attrs);
/* The same for a reader that knows the element's namespace: HTML elements by HTML's table
 * alone (<image> read as img), svg elements by their own links, math elements with none;
 * the administrator's places apply in every namespace. */
enum { NS_HTML = 0, NS_SVG, NS_MATH };
const tag_rules *tag_rules_in(const filter_ctx *ctx, int ns, const char *element,
                              const char *const *attrs);
/* The kind of one attribute (lower-case name) of that tag (tag may be null). */
int attribute_kind(const filter_ctx *ctx, const tag_rules *tag, const char *name);
/* The same for a name whose length is known (len bytes, NUL-terminated). */
int attribute_kind_len(const filter_ctx *ctx, const tag_rules *tag, const char *name,
                       apr_size_t len);

int attribute_in(const char *const *list, const char *name);

/* Whether an attribute of this name (lower-case, len bytes, not NUL-terminated) can matter
 * to the rewriting of any element: a place of the element tables or the section's, an
 * event or style attribute the rules reach, what a META's rules read. False answers only
 * for names that attribute_kind would call plain on every element and that no META rule
 * reads, so that a tokenizer may pass over them unrecorded. */
int attribute_may_matter(const filter_ctx *ctx, const char *name, apr_size_t len);
/* The same question asked of many names in one response: what it depends on, taken once. */
struct attribute_filter {
    int every, rows, events, style;
};
void attribute_filter_of(const filter_ctx *ctx, attribute_filter *f);
int attribute_passes(const attribute_filter *f, const char *name, apr_size_t len);
/* The names the filter may pass, by first byte and length: bit n of lengths[c] (n < 32) is
 * set wherever a name of n bytes that begins with c may pass; no name it leaves unset does.
 * Names of 32 bytes or more are not told apart. */
void attribute_filter_lengths(const attribute_filter *f, uint32_t lengths[256]);

/* ---- the administrator's places (VelmarkLinks, VelmarkEvents) --------------------- */

/* One section's additions; built while the configuration is read, merged like the rules,
 * and only read afterwards. */
struct added_places {
    apr_array_header_t *rows;    /* added_row: link attributes per element named */
    apr_array_header_t *every;   /* const char *: link attributes of every element ("*") */
    apr_array_header_t *events;  /* const char *: event-handler attributes */
    int events_all;              /* every attribute whose name starts with "on" */
};

/* Names are lower-case. Each returns 0 when the name was there already. */
int add_link_place(apr_pool_t *pool, dir_conf *conf, const char *element,
                   const char *attribute);
int add_event_place(apr_pool_t *pool, dir_conf *conf, const char *attribute);
/* The enclosed section's additions and the enclosing section's, or whichever side has any. */
added_places *merge_places(apr_pool_t *pool, added_places *base, added_places *add);

/* ---- the text buffer ------------------------------------------------------- */

/* Room for n more bytes beyond `used`. Returns 0, leaving the buffer as it was, when the
 * text would outgrow TEXT_LIMIT or the heap has no bigger block. */
int buf_reserve(filter_ctx *ctx, apr_size_t n);
int buf_append(filter_ctx *ctx, const char *bytes, apr_size_t n);

/* ---- rewriting -------------------------------------------------------------- */

/* Where a value or text stands, for the messages that name it: an attribute of an element
 * (both names), the text of an element (element alone: a script or style), a response
 * header (attribute alone: the header's name), a comment (neither). Names as the engine
 * has them, lower-case. */
struct value_place {
    const char *element;
    const char *attribute;
};
extern const value_place comment_place;
/* Told by their identity: a URL of a style sheet (VelmarkStylesheets), and the body of a
 * script or JSON response (VelmarkScriptTypes). */
extern const value_place stylesheet_place;
extern const value_place response_body_place;

/* The NUL-terminated value in the buffer, rewritten as its kind says (fixups are the
 * caller's). */
void rewrite_value(filter_ctx *ctx, int kind, const value_place *where);
/* A link value's rewriting read from where it lies (len bytes, NUL-terminated), for an
 * engine that copies what it keeps: 1 when a rule replaced part of it, the result then in
 * the buffer (NUL-terminated); 0 when it stays as it is, the buffer unused. The rest of the
 * result is the value's own bytes: an engine that knows what they hold need only look at
 * the replacement's. */
struct link_result {
    apr_size_t len;        /* of the result */
    unsigned int put_in;   /* LINK_PUT_*: which of these the bytes the rule put in hold */
};
#define LINK_PUT_AMP    1u /* '&' */
#define LINK_PUT_DQUOTE 2u /* '"' */
#define LINK_PUT_SQUOTE 4u /* '\'' */
int rewrite_link_value(filter_ctx *ctx, const char *value, apr_size_t len, link_result *result,
                       const value_place *where);
/* Script, style or comment text in the buffer, by every rule meant for it. */
void rewrite_script_rules(filter_ctx *ctx, const value_place *where);
/* The `used` bytes gathered in the buffer, rewritten as script text and written out. */
void rewrite_script_text(filter_ctx *ctx, const value_place *where);
void apply_fixups(int fixups, char *value);
int replace_in_buf(filter_ctx *ctx, apr_size_t len, apr_size_t at, apr_size_t m, const char *to,
                   apr_size_t t);

/* The link rules over the len bytes of text (NUL-terminated): the text as the first rule that
 * matches makes it, in the scratch pool (*result_len its length; *rule that rule), or null
 * where none does. */
const char *link_rules_result(filter_ctx *ctx, const char *text, apr_size_t len,
                              apr_size_t *result_len, const url_rule **rule);

/* ---- relative URLs that climb out of the published prefix (rewrite/escapes.cpp) ---------- */

/* Whether a link (len bytes) may be a relative URL whose ".." segments climb: one that
 * begins with '/', '\', '?' or '#' never is, and most links do, so the test of the rest is
 * out of line. */
int url_may_climb_slow(const char *value, apr_size_t len);
static inline int url_may_climb(const char *value, apr_size_t len)
{
    const char c = len ? value[0] : '/';
    return c != '/' && c != '#' && c != '?' && c != '\\' && url_may_climb_slow(value, len);
}
/* A relative URL that climbs above the published prefix on the front-end, as the link rules
 * map the URL the back-end meant by it: in the scratch pool, or null where it stays inside,
 * no rule maps it, or the request gives no back-end URL or prefix. The caller clears the
 * scratch pool once it has taken the result. */
const char *climbing_url_mapped(filter_ctx *ctx, const char *value, apr_size_t len,
                                apr_size_t *result_len, const url_rule **rule,
                                const value_place *where);
/* The front-end path (in pool) that a relative URL resolves to where it climbs above the
 * published prefix; null where it stays inside or cannot be told. */
const char *climbing_front_path(filter_ctx *ctx, const char *value, apr_size_t len,
                                apr_pool_t *pool);
/* The page's first <base href>, as the back-end wrote it and as it was rewritten; whether
 * one is still wanted (none has been seen, and relative URLs are resolved). */
int escape_base_wanted(filter_ctx *ctx);
void escape_note_base(filter_ctx *ctx, const char *original, const char *rewritten);
/* The path and the rest (query, fragment) of a relative reference of len bytes, resolved
 * against a directory ("/a/b/") as a browser resolves it, in pool. */
const char *resolve_relative(apr_pool_t *pool, const char *dir, const char *ref, apr_size_t len);
/* Whether a path lies in the published prefix (a <Location> path: with or without its
 * trailing slash, as the host matches it). */
int inside_prefix(const char *prefix, const char *path);

/* ---- the audit (rewrite/audit.cpp) ------------------------------------------------------ */

/* VelmarkAudit: one link as it goes out (len bytes), noted when it still leaves the
 * published path; and at the end of the response, the page's log line, rate-limited. */
void audit_link(filter_ctx *ctx, const char *value, apr_size_t len);
void audit_report(filter_ctx *ctx);

/* The URLs in the response's Link, Refresh and Content-Location headers, by the link rules:
 * once per response, while its headers can still change (rewrite/headers.cpp). */
void rewrite_headers(filter_ctx *ctx);

/* The same for the URL headers that META promotion sets later: mark what the headers hold
 * before it, and rewrite what it set afterwards (what was there is rewritten already). */
#define HEADER_MARKS_MAX 16
struct header_marks {
    const char *values[HEADER_MARKS_MAX];
    int count;
    int overflowed;
};
void mark_url_headers(filter_ctx *ctx, header_marks *marks);
void rewrite_new_url_headers(filter_ctx *ctx, const header_marks *marks);

/* ---- what the rules did, told to the error log (rewrite/notes.cpp) ----------------- */

/* One replacement as it is made: the text ahead of it, the bytes replaced, the bytes put in
 * their place, and the text after it (each as long as given; none need be NUL-terminated). */
struct rewrite_view {
    const char *before;
    apr_size_t before_len;
    const char *old;
    apr_size_t old_len;
    const char *with;
    apr_size_t with_len;
    const char *after;
    apr_size_t after_len;
};
/* With VelmarkLogVerbose, the line that says where the rule rewrote what: the caller tests
 * the flag, so that a response without it pays one branch per replacement and no more. */
void note_rewrite(filter_ctx *ctx, const value_place *where, const url_rule *rule,
                  const rewrite_view &view);
/* A tag of the given size that outgrew what the tokenizer holds for one tag, written as it
 * came: longer than TEXT_LIMIT, or (short of it) by what its attributes take once read.
 * name is null for a tag that the page's end cut. */
void log_long_tag(request_rec *r, const char *name, apr_size_t bytes);
/* An attribute's value of len bytes, past what the buffer holds: written as it came. */
void log_long_value(filter_ctx *ctx, const value_place *where, apr_size_t len);
/* "the rule at FILE:LINE", or where it was made outside the configuration "the rule for
 * \"FROM\"", in buf. */
const char *rule_text(const url_rule *rule, char *buf, apr_size_t size);
/* After a rule's replacements in one text were taken back (its search was stopped). */
void note_undone(filter_ctx *ctx, const value_place *where, const url_rule *rule, int count);

/* ---- what every match holds ----------------------------------------------------- */

/* The rule's key: for a literal rule the longest run of visible ASCII in its text, for a
 * regular expression the longest such run of literal characters that a plain reading of the
 * pattern finds in every match (regex_required_text). Once, when the rule is made. */
void rule_key_set(apr_pool_t *pool, url_rule *rule);

/* The link rules of one section compiled as they are read: its literal rules in one trie
 * over their texts, its regular-expression rules in order. A merged configuration tries the
 * enclosed section's set, then the enclosing one's, as its rules stand in that order. */
struct link_set;
struct link_part {
    link_set *set;
    const link_part *next;
};
/* Adds a link rule behind those of the section's own set (made at its first). */
void link_set_add(apr_pool_t *pool, dir_conf *conf, const url_rule *rule);
/* The sets of a merged configuration: add's, then base's. */
const link_part *link_parts_merge(apr_pool_t *pool, const link_part *base, const link_part *add);
/* The rules of one section that apply to event handlers or to script, style and comment
 * text, with their keys in one automaton (rewrite/keys.h): a text is searched once for where
 * any key stands, and a rule runs only over a text that holds its key (a rule without one,
 * over every text). Built as the rules are read, compiled once they all are: after the
 * server's configuration is read, or at first use for one read later (.htaccess). */
struct text_set;
struct text_part {
    text_set *set;
    const text_part *next;
};
void text_set_add(apr_pool_t *pool, dir_conf *conf, const url_rule *rule);
const text_part *text_parts_merge(apr_pool_t *pool, const text_part *base, const text_part *add);
/* The hooks that compile the sets of the server's configuration once it is read. */
void text_sets_register_hooks();
/* The keys of a section's rules: texts such that every rule's key holds one of them, so that
 * a value without any of them holds no rule's key. One for each rule's key where one holds
 * another (a text that holds the longer holds the shorter); past RULE_KEYS_MAX, two keys
 * give way to the longest text they share. Made as the rules are read. */
#define RULE_KEYS_MAX 6
struct rule_keys {
    int none;               /* some rule has no key, or the keys share too little */
    int count;
    const char *text[RULE_KEYS_MAX];
    apr_size_t len[RULE_KEYS_MAX];
};
/* Takes the rule's key into the section's keys (made at its first rule). */
void rule_keys_add(apr_pool_t *pool, dir_conf *conf, const url_rule *rule);
/* The keys of a merged configuration's rules: add's and base's. */
const rule_keys *rule_keys_merge(apr_pool_t *pool, const rule_keys *base, const rule_keys *add);
/* The section's keys: 0 where there are none to give or more than max. */
int rule_keys_of(const dir_conf *conf, const char **keys, apr_size_t *lens, int max, int *count);

/* ---- regular-expression rules (rewrite/regex.cpp) ------------------------------------------ */

/* A search given up on its limits (logged once per rule and response): the text stays. */
#define REGEX_STOPPED (-1)
/* The longest run of visible ASCII ('!' to '~') that every match of the pattern holds, read
 * from its literal characters outside groups, classes and quantifiers; null where the
 * pattern has an alternative at its top level, sets options or verbs, or holds what this
 * reading does not know. Case is the pattern's: a caseless one matches the run in any ASCII
 * case. */
const char *regex_required_text(apr_pool_t *pool, const char *pattern, apr_size_t *len);
/* The text that every match of a rule's pattern begins the subject with (a '^' and plain
 * characters after it, in a pattern without alternatives whose '^' means the start alone),
 * at most max bytes into out: its length, 0 where none is known. */
apr_size_t regex_anchored_prefix(const url_rule *rule, char *out, apr_size_t max);
/* Compiles as the host's ap_regcomp would, for matching with bounded work; null, or why not. */
const char *rule_regex_compile(apr_pool_t *pool, const char *pattern, int cflags,
                               ap_regex_t **result);
/* Whether two regular-expression rules match the same texts the same way: one pattern, compiled
 * with the same options. */
int rule_regex_same(const url_rule *a, const url_rule *b);
/* The search time one application of a rule to a text may take: zeroed before its first
 * search, shared by its later ones. */
struct regex_budget {
    int64_t allowed, used, left, deadline, cpu_mark;
};
/* What a rule's searches need to know of its pattern, asked of PCRE2 once, when the rule is
 * compiled; the rule's from.regex points at the host's record in front. */
struct rule_regex {
    ap_regex_t regex;
    uint32_t min_length;   /* no match is shorter (PCRE2's own bound; 0: none known) */
    int utf;               /* a (*UTF) pattern: its text is checked by pcre2_match */
    int jit;               /* machine code was made for the whole pattern */
    /* The pattern as written, without the budget's callout (a pcre2_code, or null): for an
     * anchored pattern's first search of an application, whose one start position the
     * callout would only let pass untimed. Null where the pattern is not anchored, holds
     * callouts of its own, or was matched as written anyway. */
    const void *plain;
};
static inline const rule_regex *regex_of(const url_rule *rule)
{
    return reinterpret_cast<const rule_regex *>(rule->from.regex);
}
/* A text shorter than any match: what PCRE2's own start-up check answers (in code units,
 * before any callout) without a search; most links are shorter than a rule written for the
 * back-end's absolute URLs. A (*UTF) pattern's text must first be found valid UTF-8 by
 * pcre2_match, which may refuse it. */
static inline int regex_too_short(const rule_regex *rx, apr_size_t len)
{
    return len < rx->min_length && !rx->utf;
}
/* Like ap_regexec_len: 0, AP_REG_NOMATCH or REGEX_STOPPED. */
int rule_regex_search(filter_ctx *ctx, const url_rule *rule, regex_budget *budget,
                      const char *text, apr_size_t len, apr_size_t nmatch, ap_regmatch_t *pmatch);
/* Whether the rule's search of len bytes may be answered "no match" without a call: a text
 * too short for it, once the request has the state a search would have made (made at its
 * first search, or its lack logged there). */
static inline int regex_needs_no_search(const filter_ctx *ctx, const url_rule *rule,
                                        apr_size_t len)
{
    return ctx->regex_state && regex_too_short(regex_of(rule), len);
}
/* rule_regex_search, with what needs no search answered inline. */
static inline int rule_regex_exec(filter_ctx *ctx, const url_rule *rule, regex_budget *budget,
                                  const char *text, apr_size_t len, apr_size_t nmatch,
                                  ap_regmatch_t *pmatch)
{
    if (regex_needs_no_search(ctx, rule, len))
        return AP_REG_NOMATCH;
    return rule_regex_search(ctx, rule, budget, text, len, nmatch, pmatch);
}

/* ---- style text ------------------------------------------------------------- */

/* A URL written back as CSS reads it in its place: between the quote it had (CSS_DOUBLE,
 * CSS_SINGLE), or as a url token's text (CSS_UNQUOTED), with what would end or break it
 * escaped. write(user, bytes, n) takes the pieces in order. */
void css_write_url(const char *value, apr_size_t n, int quote,
                   void (*write)(void *user, const char *bytes, apr_size_t n), void *user);

/* Whether the section rewrites style text by the link rules (VelmarkStylesheets, with link
 * rules to apply). */
static inline int rewrites_styles(const filter_ctx *ctx)
{
    return ctx->conf->stylesheets && ctx->have_link_rules;
}

/* The text of a <style> element in the text buffer (its `used` bytes, no NUL needed), its
 * URLs rewritten by the link rules as a style sheet's are: the result takes its place, in
 * `used` bytes. Text that cannot be rewritten (no memory, or a result past the text limit)
 * stays as it was, with one log line. */
void css_rewrite_text(filter_ctx *ctx, const value_place *where);
/* The same for the NUL-terminated value of a style attribute in the text buffer, which stays
 * NUL-terminated. */
void css_rewrite_value(filter_ctx *ctx, const value_place *where);

#endif
