/* URL rewriting in place in the text buffer: link attributes by the first rule that
 * matches, event attributes and script, style and comment text by every rule in turn, and
 * the values that hold several URLs or a URL among other text (srcset, ping, a refresh
 * META's content, a style attribute's url() values) piece by piece. The element tables
 * that say which kind a value is are in tables.cpp. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "rewrite.h"
#include "keys.h"
#include "../ascii.h"
#include "../status/counters.h"

#include "apr_hash.h"
#include "apr_strings.h"
#include "http_config.h"

/* ---- messages ------------------------------------------------------------------------ */

static void log_grow_failure(filter_ctx *ctx, const url_rule *rule)
{
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                  "%s: Rule for \"%s\" stopped: the rewritten text would exceed %u bytes",
                  log_page(ctx->f->r), rule->source, TEXT_LIMIT);
}

static void log_expand_failure(filter_ctx *ctx, const url_rule *rule)
{
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                  "%s: Rule for \"%s\": the replacement \"%s\" could not be expanded (too long, or "
                  "a bad reference): match left unchanged", log_page(ctx->f->r),
                  rule->source, rule->to);
}

/* The length of the UTF-8 sequence that starts at p (1 at a stray byte), so that the
 * search moves on after an empty match by one whole character. */
static apr_size_t char_length(const char *p)
{
    unsigned char c = static_cast<unsigned char>(*p);
    apr_size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    for (apr_size_t i = 1; i < n; i++)
        if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80)
            return i;
    return n;
}

/* The pool for one replacement's expansion, made on first use. */
static apr_pool_t *scratch_of(filter_ctx *ctx)
{
    if (!ctx->scratch)
        apr_pool_create(&ctx->scratch, ctx->f->r->pool);
    return ctx->scratch;
}

/* ---- replacing in place -------------------------------------------------------------- */

/* One rule's sweep over the whole text. The rewritten text is written at the buffer's
 * start while the part not yet searched stays behind it, so each byte moves about once
 * however many replacements there are: moving the whole tail at every replacement would
 * cost time that grows with the square of the text (seconds for a few megabytes of
 * script full of URLs). Searching the unsearched part, which no replacement has touched,
 * is searching the rewritten text just after the inserted text. Link rules, which replace
 * once, use the same sweep. */
struct text_pass {
    filter_ctx *ctx;
    apr_size_t out;   /* length of the rewritten text at the buffer's start */
    apr_size_t in;    /* offset of the text not yet searched, a NUL-terminated string */
    apr_size_t end;   /* offset of its NUL */
};

/* The most room a sweep takes ahead of need when it has to move the unsearched text. */
static const apr_size_t PASS_SLACK_MAX = 4u * 1024u * 1024u;

/* The NUL-terminated text at offset base of the buffer (what lies ahead of it stays). */
static text_pass pass_begin(filter_ctx *ctx, apr_size_t base)
{
    apr_size_t len = strlen(ctx->buf + base);
    return text_pass{ctx, base, base, base + len};
}

static const char *pass_rest(const text_pass *tp)
{
    return tp->ctx->buf + tp->in;
}

/* The next n unsearched bytes join the rewritten text unchanged. */
static void pass_keep(text_pass *tp, apr_size_t n)
{
    if (tp->out != tp->in)
        memmove(tp->ctx->buf + tp->out, tp->ctx->buf + tp->in, n);
    tp->out += n;
    tp->in += n;
}

/* Puts t bytes in place of the next m unsearched bytes. Where the gap between the two parts
 * is too small, the unsearched text moves back, by a share of its own length so that the
 * moves add up to a few times the text however often this happens. Returns 0, changing
 * nothing, when the text would outgrow the buffer's limit. */
static int pass_replace(text_pass *tp, apr_size_t m, const char *to, apr_size_t t)
{
    filter_ctx *ctx = tp->ctx;
    apr_size_t gap = tp->in - tp->out;
    if (gap + m < t) {
        apr_size_t need = t - m - gap;
        apr_size_t rest = tp->end - tp->in + 1;
        apr_size_t slack = rest / 8 < PASS_SLACK_MAX ? rest / 8 : PASS_SLACK_MAX;
        ctx->used = static_cast<uint32_t>(tp->end + 1);
        /* Close to the limit, all the room that is left at once: small steps there would
         * each move the whole unsearched text again. */
        apr_size_t room = ctx->used < TEXT_LIMIT ? TEXT_LIMIT - ctx->used : 0;
        if (need > room)
            return 0;
        apr_size_t want = need + slack < room ? need + slack : room;
        if (!buf_reserve(ctx, want) && (want == need || !buf_reserve(ctx, need)))
            return 0;
        apr_size_t shift = ctx->size - ctx->used;
        memmove(ctx->buf + tp->in + shift, ctx->buf + tp->in, rest);
        tp->in += shift;
        tp->end += shift;
        ctx->used = static_cast<uint32_t>(tp->end + 1);
    }
    memcpy(ctx->buf + tp->out, to, t);
    tp->out += t;
    tp->in += m;
    return 1;
}

/* After an empty match the search moves on by one character, as a global substitution
 * does. Returns 0 when there is none left. */
static int pass_step_over(text_pass *tp)
{
    if (tp->in >= tp->end)
        return 0;
    pass_keep(tp, char_length(pass_rest(tp)));
    return 1;
}

/* The unsearched rest joins the rewritten text, which is again one NUL-terminated string. */
static void pass_finish(text_pass *tp)
{
    pass_keep(tp, tp->end - tp->in + 1);
    tp->ctx->used = static_cast<uint32_t>(tp->out);
}

/* Replaces the m bytes at offset s of the NUL-terminated text of length len in the buffer
 * by the t bytes of `to`: a sweep with one replacement. Returns 0, changing nothing, when
 * the text would outgrow the buffer's limit. */
static int replace_at(filter_ctx *ctx, apr_size_t base, apr_size_t len, apr_size_t s,
                      apr_size_t m, const char *to, apr_size_t t)
{
    text_pass tp = {ctx, base + s, base + s, base + len};
    int done = pass_replace(&tp, m, to, t);
    pass_finish(&tp);
    return done;
}

int replace_in_buf(filter_ctx *ctx, apr_size_t len, apr_size_t s, apr_size_t m, const char *to,
                   apr_size_t t)
{
    return replace_at(ctx, 0, len, s, m, to, t);
}

/* ---- link attributes ----------------------------------------------------------------- */

/* ASCII letters only, whatever the server's locale: a C library's case-insensitive compare
 * follows the locale, in which 'I' need not be the capital of 'i'. */
static int starts_with_nocase(const char *value, const char *prefix, apr_size_t n)
{
    for (apr_size_t i = 0; i < n; i++) {
        unsigned char a = static_cast<unsigned char>(value[i]);
        unsigned char b = static_cast<unsigned char>(prefix[i]);
        if (a >= 'A' && a <= 'Z')
            a += 'a' - 'A';
        if (b >= 'A' && b <= 'Z')
            b += 'a' - 'A';
        if (a != b)
            return 0;   /* also at the value's NUL when it is shorter than the prefix */
    }
    return 1;
}

static inline unsigned char fold(unsigned char c)
{
    return static_cast<unsigned>(c - 'A') < 26u ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

/* The link rules of a response in their order, with which of them a link can match by its
 * first byte: a literal rule only a link that begins with its text's first byte, in either
 * case; a regular expression any link at least as long as its shortest match. Most links
 * begin with what no literal rule does ('#', '/'), and most of those are shorter than a
 * pattern written for the back-end's absolute URLs: those are told at once. Past
 * LINK_INDEX_MAX link rules the chain is walked as it is. */
static const int LINK_INDEX_MAX = 64;
struct link_index {
    uint64_t by_first[256];   /* the literal rules that a link beginning with this byte may match */
    uint64_t regex;           /* the regular-expression rules */
    int count;                /* of rules indexed; -1: too many */
    const url_rule *rule[LINK_INDEX_MAX];
    /* A regular expression's: a shorter text needs no search (regex_needs_no_search); and
     * the least and the greatest of those over all of them. */
    uint32_t shortest[LINK_INDEX_MAX];
    uint32_t shortest_least, shortest_most;
    /* A literal rule's: what its replacement holds (link_result's put_in). */
    uint8_t put_in[LINK_INDEX_MAX];
};

static unsigned int put_in_of(const char *to, apr_size_t n)
{
    unsigned int put_in = 0;
    for (apr_size_t i = 0; i < n; i++)
        put_in |= to[i] == '&' ? LINK_PUT_AMP : to[i] == '"' ? LINK_PUT_DQUOTE
                : to[i] == '\'' ? LINK_PUT_SQUOTE : 0;
    return put_in;
}

static __attribute__((noinline)) const link_index *make_link_index(filter_ctx *ctx)
{
    link_index *ix = static_cast<link_index *>(apr_pcalloc(ctx->f->r->pool, sizeof(link_index)));
    for (const url_rule *rule = ctx->conf->rules; rule; rule = rule->next) {
        if (!(rule->flags & RULE_LINKS))
            continue;
        if (ix->count == LINK_INDEX_MAX) {
            ix->count = -1;
            break;
        }
        const int i = ix->count++;
        const uint64_t bit = uint64_t{1} << i;
        ix->rule[i] = rule;
        if (rule->flags & RULE_REGEX) {
            ix->regex |= bit;
            const rule_regex *rx = regex_of(rule);
            const uint32_t shortest = rx->utf ? 0 : rx->min_length;
            ix->shortest[i] = shortest;
            if (ix->regex == bit || shortest < ix->shortest_least)
                ix->shortest_least = shortest;
            if (shortest > ix->shortest_most)
                ix->shortest_most = shortest;
            continue;
        }
        ix->put_in[i] = static_cast<uint8_t>(put_in_of(rule->to, rule->to_len));
        if (!rule->from_len) {
            for (uint64_t &rules : ix->by_first)
                rules |= bit;
        }
        else {
            const unsigned char c = fold(static_cast<unsigned char>(rule->from.text[0]));
            ix->by_first[c] |= bit;
            if (c >= 'a' && c <= 'z')
                ix->by_first[c - ('a' - 'A')] |= bit;
        }
    }
    ctx->link_index = ix;
    return ix;
}

static inline const link_index *link_index_of(filter_ctx *ctx)
{
    return ctx->link_index ? ctx->link_index : make_link_index(ctx);
}

/* The indexed rules that may match the len bytes of text: the regular expressions that need
 * a search, and the literal rules whose text begins as it does. */
static inline uint64_t link_candidates(const filter_ctx *ctx, const link_index *ix,
                                       const char *text, apr_size_t len)
{
    uint64_t rules = ix->by_first[static_cast<unsigned char>(text[0])] | ix->regex;
    if (!ctx->regex_state || len >= ix->shortest_most)
        return rules;
    if (len < ix->shortest_least)
        return rules & ~ix->regex;
    for (uint64_t rx = ix->regex; rx; rx &= rx - 1) {
        const int i = __builtin_ctzll(rx);
        if (len < ix->shortest[i])
            rules &= ~(uint64_t{1} << i);
    }
    return rules;
}

/* What the link rules make of one link: the first rule that matches, and the bytes it puts
 * in place of the ones it matched. A regular expression's replacement lives in the scratch
 * pool until the edit is made. */
struct link_edit {
    const url_rule *rule;
    apr_size_t at, len;
    const char *to;
    apr_size_t to_len;
    int slot;   /* the rule's in the index; -1: not indexed */
};

enum { EDIT_NONE, EDIT_MADE, EDIT_STOP };

/* A regular-expression rule over one link, out of line: its match state is not needed by
 * the links that no search is made for. */
static __attribute__((noinline)) int regex_link_edit(filter_ctx *ctx, const url_rule *rule,
                                                     const char *text, apr_size_t len,
                                                     link_edit *e)
{
    ap_regmatch_t pm[10];
    regex_budget budget = {};
    int rc = rule_regex_search(ctx, rule, &budget, text, len, 10, pm);
    if (rc == REGEX_STOPPED)
        return EDIT_STOP;
    if (rc != 0)
        return EDIT_NONE;
    apr_pool_t *scratch = scratch_of(ctx);
    const char *rep = ap_pregsub(scratch, rule->to, text, 10, pm);
    if (!rep) {
        log_expand_failure(ctx, rule);
        apr_pool_clear(scratch);
        return EDIT_STOP;
    }
    apr_size_t s = pm[0].rm_so, m = pm[0].rm_eo - pm[0].rm_so;
    *e = link_edit{rule, s, m, rep, strlen(rep)};
    return EDIT_MADE;
}

/* One link rule over the len bytes of text (NUL-terminated), whose first byte the caller
 * has found to be the literal text's, in some case. */
static inline __attribute__((always_inline)) int
try_link_rule(filter_ctx *ctx, const url_rule *rule, const char *text, apr_size_t len,
              link_edit *e)
{
    if (rule->flags & RULE_REGEX)
        return regex_link_edit(ctx, rule, text, len, e);
    const apr_size_t n = rule->from_len;
    if (n > len)
        return EDIT_NONE;
    /* Most that match are written in the rule's own case. */
    if (memcmp(text, rule->from.text, n) != 0 && !starts_with_nocase(text, rule->from.text, n))
        return EDIT_NONE;
    *e = link_edit{rule, 0, n, rule->to, rule->to_len};
    return EDIT_MADE;
}

/* ---- many link rules at once --------------------------------------------------------- */

/* A section's link rules numbered in their order. The literal ones stand in a trie over
 * their texts, letter case folded: a node keeps the lowest number of the rules whose text
 * ends there, so that walking a link's bytes down from the root meets every literal rule
 * the link begins with, and the least number met is the first of them, in as many steps as
 * the link's longest match has bytes however many rules there are. The regular expressions
 * are kept in order beside it, each tried only before that literal rule and only where the
 * link holds its key. */
static const uint32_t NO_RULE = UINT32_MAX;

struct trie_node {
    uint32_t child;     /* first child, 0: none (the root is no one's child) */
    uint32_t sibling;   /* next child of the same parent, 0: none */
    uint32_t first;     /* lowest number of a rule whose text ends here, or NO_RULE */
    uint32_t regex;     /* the regular expressions whose matches begin with the text up to
                         * here: the first of them in set->anchored, 0: none */
    unsigned char byte; /* folded */
};

struct set_regex {
    const url_rule *rule;
    uint32_t number;
};

/* A regular expression whose matches begin with a text of the trie: where in set->regex it
 * stands, and the next one of the same node. */
struct anchored_regex {
    uint32_t at;
    uint32_t next;   /* 0: none */
};

struct link_set {
    apr_array_header_t *nodes;     /* trie_node; [0] the root */
    apr_array_header_t *anchored;  /* anchored_regex; [0] unused */
    apr_array_header_t *loose;     /* uint32_t: where the others stand in set->regex */
    uint32_t root[256];            /* the root's child for each folded first byte, 0: none */
    apr_array_header_t *literal;   /* const url_rule *, by number (null for a regex) */
    apr_array_header_t *regex;     /* set_regex, in order */
};

static uint32_t trie_push(link_set *set, unsigned char byte)
{
    trie_node *node = static_cast<trie_node *>(apr_array_push(set->nodes));
    *node = trie_node{0, 0, NO_RULE, 0, byte};
    return static_cast<uint32_t>(set->nodes->nelts - 1);
}

void link_set_add(apr_pool_t *pool, dir_conf *conf, const url_rule *rule)
{
    if (!conf->link_parts) {
        link_set *set = static_cast<link_set *>(apr_pcalloc(pool, sizeof(link_set)));
        set->nodes = apr_array_make(pool, 64, sizeof(trie_node));
        set->literal = apr_array_make(pool, 16, sizeof(const url_rule *));
        set->regex = apr_array_make(pool, 4, sizeof(set_regex));
        set->anchored = apr_array_make(pool, 4, sizeof(anchored_regex));
        apr_array_push(set->anchored);
        set->loose = apr_array_make(pool, 4, sizeof(uint32_t));
        trie_push(set, 0);
        link_part *part = static_cast<link_part *>(apr_palloc(pool, sizeof(link_part)));
        *part = link_part{set, nullptr};
        conf->link_parts = part;
    }
    link_set *set = conf->link_parts->set;
    const uint32_t number = static_cast<uint32_t>(set->literal->nelts);
    *static_cast<const url_rule **>(apr_array_push(set->literal)) =
        rule->flags & RULE_REGEX ? nullptr : rule;
    const char *text = rule->from.text;
    apr_size_t text_len = rule->from_len;
    char prefix[64];
    if (rule->flags & RULE_REGEX) {
        *static_cast<set_regex *>(apr_array_push(set->regex)) = set_regex{rule, number};
        const uint32_t at = static_cast<uint32_t>(set->regex->nelts - 1);
        text_len = regex_anchored_prefix(rule, prefix, sizeof prefix);
        if (!text_len) {
            *static_cast<uint32_t *>(apr_array_push(set->loose)) = at;
            return;
        }
        text = prefix;
    }
    uint32_t at = 0;
    for (apr_size_t i = 0; i < text_len; i++) {
        const unsigned char c = fold(static_cast<unsigned char>(text[i]));
        trie_node *nodes = reinterpret_cast<trie_node *>(set->nodes->elts);
        uint32_t next = at ? nodes[at].child : set->root[c];
        if (at)
            while (next && nodes[next].byte != c)
                next = nodes[next].sibling;
        if (!next) {
            next = trie_push(set, c);
            nodes = reinterpret_cast<trie_node *>(set->nodes->elts);
            if (at) {
                nodes[next].sibling = nodes[at].child;
                nodes[at].child = next;
            }
            else {
                set->root[c] = next;
            }
        }
        at = next;
    }
    trie_node *node = reinterpret_cast<trie_node *>(set->nodes->elts) + at;
    if (rule->flags & RULE_REGEX) {
        /* behind the others of the node: the walk meets each node's in their order */
        anchored_regex *entry = static_cast<anchored_regex *>(apr_array_push(set->anchored));
        const uint32_t me = static_cast<uint32_t>(set->anchored->nelts - 1);
        *entry = anchored_regex{static_cast<uint32_t>(set->regex->nelts - 1), 0};
        const anchored_regex *list = reinterpret_cast<const anchored_regex *>(set->anchored->elts);
        if (!node->regex) {
            node->regex = me;
        }
        else {
            uint32_t last = node->regex;
            while (list[last].next)
                last = list[last].next;
            reinterpret_cast<anchored_regex *>(set->anchored->elts)[last].next = me;
        }
        return;
    }
    if (node->first == NO_RULE)
        node->first = number;   /* numbers only grow: an earlier rule keeps its place */
}

/* A merged configuration's sets of one kind: the enclosed section's, then the enclosing one's. */
template <typename Part> static const Part *parts_merge(apr_pool_t *pool, const Part *base,
                                                        const Part *add)
{
    if (!add || !base)
        return add ? add : base;
    const Part *head = nullptr;
    const Part **tail = &head;
    for (; add; add = add->next) {
        Part *copy = static_cast<Part *>(apr_palloc(pool, sizeof(Part)));
        *copy = Part{add->set, nullptr};
        *tail = copy;
        tail = &copy->next;
    }
    *tail = base;
    return head;
}

const link_part *link_parts_merge(apr_pool_t *pool, const link_part *base, const link_part *add)
{
    return parts_merge(pool, base, add);
}

/* The most anchored regular expressions one link's walk gathers; past it, every regular
 * expression of the set is a candidate. */
static const int WALK_REGEX_MAX = 64;
struct trie_walk {
    uint32_t regex[WALK_REGEX_MAX];   /* where they stand in set->regex, in walk order */
    int regex_count;                  /* -1: too many */
};

/* The number of the first literal rule the len bytes of text begin with, or NO_RULE; and
 * the anchored regular expressions whose text it begins with. */
static uint32_t literal_first(const link_set *set, const char *text, apr_size_t len,
                              trie_walk *walk)
{
    const trie_node *nodes = reinterpret_cast<const trie_node *>(set->nodes->elts);
    const anchored_regex *anchored = reinterpret_cast<const anchored_regex *>(set->anchored->elts);
    uint32_t best = nodes[0].first;
    walk->regex_count = 0;
    if (!len)
        return best;
    uint32_t at = set->root[fold(static_cast<unsigned char>(text[0]))];
    for (apr_size_t i = 1; at; i++) {
        if (nodes[at].first < best)
            best = nodes[at].first;
        for (uint32_t rx = nodes[at].regex; rx && walk->regex_count >= 0; rx = anchored[rx].next)
            if (walk->regex_count == WALK_REGEX_MAX)
                walk->regex_count = -1;
            else
                walk->regex[walk->regex_count++] = anchored[rx].at;
        if (i == len)
            break;
        const unsigned char c = fold(static_cast<unsigned char>(text[i]));
        at = nodes[at].child;
        while (at && nodes[at].byte != c)
            at = nodes[at].sibling;
    }
    return best;
}

/* Whether b's len bytes stand in a (a_len bytes), ASCII case aside. */
static int holds_nocase(const char *a, apr_size_t a_len, const char *b, apr_size_t len)
{
    if (len > a_len)
        return 0;
    const unsigned char first = fold(static_cast<unsigned char>(b[0]));
    for (apr_size_t i = 0; i + len <= a_len; i++)
        if (fold(static_cast<unsigned char>(a[i])) == first && strncasecmp(a + i, b, len) == 0)
            return 1;
    return 0;
}

/* Whether a regular expression's key is missing from the text, where that tells (a pattern read
 * as UTF-8 may match by case a character outside ASCII: tried anyway). */
static int key_absent(const url_rule *rule, const char *text, apr_size_t len)
{
    return rule->key && !regex_of(rule)->utf && !holds_nocase(text, len, rule->key, rule->key_len);
}

/* One regular expression of a set over a link, unless the link is too short or lacks its
 * key. */
static inline int regex_try(filter_ctx *ctx, const url_rule *rule, const char *text,
                            apr_size_t len, link_edit *e)
{
    if (regex_needs_no_search(ctx, rule, len) || key_absent(rule, text, len))
        return EDIT_NONE;
    const int done = regex_link_edit(ctx, rule, text, len, e);
    e->slot = -1;
    return done;
}

/* The set's regular expressions before its rule number `before`, each in turn. */
static int regex_all(filter_ctx *ctx, const link_set *set, uint32_t before, const char *text,
                     apr_size_t len, link_edit *e)
{
    const set_regex *rx = reinterpret_cast<const set_regex *>(set->regex->elts);
    for (const set_regex *end = rx + set->regex->nelts; rx != end && rx->number < before; rx++)
        if (const int done = regex_try(ctx, rx->rule, text, len, e))
            return done;
    return EDIT_NONE;
}

/* The same, of them only those that the walk met and those whose matches need not begin
 * with a text of the trie, in their order. */
static int regex_some(filter_ctx *ctx, const link_set *set, trie_walk *walk, uint32_t before,
                      const char *text, apr_size_t len, link_edit *e)
{
    uint32_t *met = walk->regex;
    const int n = walk->regex_count;
    for (int i = 1; i < n; i++)   /* a few, nearly in order: the walk meets shorter texts first */
        for (int j = i; j > 0 && met[j - 1] > met[j]; j--) {
            const uint32_t t = met[j];
            met[j] = met[j - 1];
            met[j - 1] = t;
        }
    const set_regex *all = reinterpret_cast<const set_regex *>(set->regex->elts);
    const uint32_t *loose = reinterpret_cast<const uint32_t *>(set->loose->elts);
    const uint32_t *loose_end = loose + set->loose->nelts;
    for (int i = 0;;) {
        uint32_t at;
        if (i < n && (loose == loose_end || met[i] < *loose))
            at = met[i++];
        else if (loose != loose_end)
            at = *loose++;
        else
            return EDIT_NONE;
        if (all[at].number >= before)
            return EDIT_NONE;
        if (const int done = regex_try(ctx, all[at].rule, text, len, e))
            return done;
    }
}

/* More link rules than the index holds: each section's set in turn, the first rule of the
 * first set that has one. */
static __attribute__((noinline)) int find_link_edit_sets(filter_ctx *ctx, const char *text,
                                                         apr_size_t len, link_edit *e)
{
    for (const link_part *part = ctx->conf->link_parts; part; part = part->next) {
        const link_set *set = part->set;
        trie_walk walk;
        const uint32_t literal = literal_first(set, text, len, &walk);
        const int done = walk.regex_count < 0 ? regex_all(ctx, set, literal, text, len, e)
                                              : regex_some(ctx, set, &walk, literal, text, len, e);
        if (done != EDIT_NONE)
            return done == EDIT_MADE;
        if (literal != NO_RULE) {
            const url_rule *rule = reinterpret_cast<const url_rule *const *>(set->literal->elts)[literal];
            try_link_rule(ctx, rule, text, len, e);   /* logs it; its text is the link's start */
            e->slot = -1;
            return 1;
        }
    }
    return 0;
}

/* The first link rule that matches the len bytes of text (NUL-terminated) among the
 * candidates; 0 when none does, or a search was stopped or a
 * replacement could not be made (the link then stays as it is). */
static inline __attribute__((always_inline)) int
find_link_edit(filter_ctx *ctx, const link_index *ix, uint64_t rules, const char *text,
               apr_size_t len, link_edit *e)
{
    if (ix->count < 0)
        return find_link_edit_sets(ctx, text, len, e);
    for (; rules; rules &= rules - 1) {
        const int slot = __builtin_ctzll(rules);
        const int done = try_link_rule(ctx, ix->rule[slot], text, len, e);
        e->slot = slot;
        if (done != EDIT_NONE)
            return done == EDIT_MADE;
    }
    return 0;
}

/* The edit about to be made to the len bytes of text. */
static inline rewrite_view link_view(const link_edit &e, const char *text, apr_size_t len)
{
    return rewrite_view{text, e.at, text + e.at, e.len, e.to, e.to_len, text + e.at + e.len,
                        len - e.at - e.len};
}

/* An edit that puts back the bytes it matched (a rule that maps "//" to itself, so that the
 * rules after it leave protocol-relative links alone): the rule takes the link, which stays
 * as it is, and is neither logged nor counted as rewritten. */
static inline int edit_keeps(const link_edit &e, const char *text)
{
    return e.to_len == e.len && memcmp(text + e.at, e.to, e.len) == 0;
}

static void edit_done(filter_ctx *ctx, const link_edit *e)
{
    if (e->rule->flags & RULE_REGEX)
        apr_pool_clear(ctx->scratch);
}

const char *link_rules_result(filter_ctx *ctx, const char *text, apr_size_t len,
                              apr_size_t *result_len, const url_rule **rule)
{
    const link_index *ix = link_index_of(ctx);
    link_edit e;
    if (!find_link_edit(ctx, ix, link_candidates(ctx, ix, text, len), text, len, &e))
        return nullptr;
    const apr_size_t total = len - e.len + e.to_len;
    char *result = static_cast<char *>(apr_palloc(scratch_of(ctx), total + 1));
    memcpy(result, text, e.at);
    memcpy(result + e.at, e.to, e.to_len);
    memcpy(result + e.at + e.to_len, text + e.at + e.len, len - e.at - e.len);
    result[total] = '\0';
    *result_len = total;
    *rule = e.rule;
    return result;
}

/* A relative link that no rule matched and that climbs out of the published prefix, as the
 * rules map what the back-end meant by it; out of line, as few links can climb. */
static __attribute__((noinline)) void rewrite_climbing_link(filter_ctx *ctx, apr_size_t base,
                                                            apr_size_t len,
                                                            const value_place *where)
{
    apr_size_t n;
    const url_rule *rule;
    const char *mapped = climbing_url_mapped(ctx, ctx->buf + base, len, &n, &rule, where);
    if (mapped && replace_at(ctx, base, len, 0, len, mapped, n))
        count_rule(ctx, rule, 1);
    else if (mapped)
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                      "%s: A relative URL of %lu bytes climbs out of %s, but its mapping "
                      "would exceed %u bytes: written as it came", log_page(ctx->f->r),
                      static_cast<unsigned long>(len), ctx->conf->prefix, TEXT_LIMIT);
    if (ctx->scratch)
        apr_pool_clear(ctx->scratch);
}

/* The link rules over the NUL-terminated text at offset base of the buffer. */
static void rewrite_link(filter_ctx *ctx, apr_size_t base, const value_place *where)
{
    const apr_size_t len = strlen(ctx->buf + base);
    const link_index *ix = link_index_of(ctx);
    link_edit e;
    if (!find_link_edit(ctx, ix, link_candidates(ctx, ix, ctx->buf + base, len),
                        ctx->buf + base, len, &e)) {
        if (url_may_climb(ctx->buf + base, len))
            rewrite_climbing_link(ctx, base, len, where);
    }
    else if (!edit_keeps(e, ctx->buf + base)) {
        if (ctx->conf->log_verbose)
            note_rewrite(ctx, where, e.rule, link_view(e, ctx->buf + base, len));
        if (replace_at(ctx, base, len, e.at, e.len, e.to, e.to_len))
            count_rule(ctx, e.rule, 1);
        else
            log_grow_failure(ctx, e.rule);
        edit_done(ctx, &e);
    }
    else {
        edit_done(ctx, &e);
    }
    if (ctx->conf->audit)
        audit_link(ctx, ctx->buf + base, strlen(ctx->buf + base));
}

/* A link that some rule may match, out of line: most links are told by their first bytes. */
static __attribute__((noinline)) int rewrite_link_candidate(filter_ctx *ctx,
                                                            const link_index *ix,
                                                            uint64_t rules, const char *value,
                                                            apr_size_t len, link_result *result,
                                                            const value_place *where,
                                                            int *taken)
{
    link_edit e;
    if (!find_link_edit(ctx, ix, rules, value, len, &e))
        return 0;
    *taken = 1;
    if (edit_keeps(e, value)) {
        edit_done(ctx, &e);
        return 0;
    }
    if (ctx->conf->log_verbose)
        note_rewrite(ctx, where, e.rule, link_view(e, value, len));
    const apr_size_t total = len - e.len + e.to_len;
    ctx->used = 0;
    int made = total < TEXT_LIMIT && buf_reserve(ctx, total + 1);
    if (made) {
        memcpy(ctx->buf, value, e.at);
        memcpy(ctx->buf + e.at, e.to, e.to_len);
        memcpy(ctx->buf + e.at + e.to_len, value + e.at + e.len, len - e.at - e.len);
        ctx->buf[total] = '\0';
        ctx->used = static_cast<uint32_t>(total + 1);
        const int literal = e.slot >= 0 && !(e.rule->flags & RULE_REGEX);
        *result = link_result{total, literal ? ix->put_in[e.slot] : put_in_of(e.to, e.to_len)};
        count_rule(ctx, e.rule, 1);
    }
    else {
        log_grow_failure(ctx, e.rule);
    }
    edit_done(ctx, &e);
    return made;
}

/* The same for a link read where it lies: the result in the buffer. */
static __attribute__((noinline)) int climbing_link_value(filter_ctx *ctx, const char *value,
                                                         apr_size_t len, link_result *result,
                                                         const value_place *where)
{
    apr_size_t n;
    const url_rule *rule;
    const char *mapped = climbing_url_mapped(ctx, value, len, &n, &rule, where);
    ctx->used = 0;
    int made = mapped && n < TEXT_LIMIT && buf_append(ctx, mapped, n + 1);
    if (made) {
        *result = link_result{n, put_in_of(mapped, n)};
        count_rule(ctx, rule, 1);
    }
    if (ctx->scratch)
        apr_pool_clear(ctx->scratch);
    return made;
}

int rewrite_link_value(filter_ctx *ctx, const char *value, apr_size_t len, link_result *result,
                       const value_place *where)
{
    const link_index *ix = link_index_of(ctx);
    const uint64_t rules = ix->count < 0 ? ~uint64_t{0} : link_candidates(ctx, ix, value, len);
    int taken = 0;
    const int made =
        (rules && rewrite_link_candidate(ctx, ix, rules, value, len, result, where, &taken)) ||
        (!taken && url_may_climb(value, len) &&
         climbing_link_value(ctx, value, len, result, where));
    if (ctx->conf->audit)
        audit_link(ctx, made ? ctx->buf : value, made ? result->len : len);
    return made;
}

/* ---- what every match holds ----------------------------------------------------- */

void rule_key_set(apr_pool_t *pool, url_rule *rule)
{
    rule->key = nullptr;
    rule->key_len = 0;
    if (rule->flags & RULE_REGEX) {
        rule->key = regex_required_text(pool, rule->source, &rule->key_len);
        return;
    }
    const char *best = nullptr;
    apr_size_t best_len = 0;
    for (const char *p = rule->from.text; *p;) {
        const char *q = p;
        while (*q >= '!' && *q <= '~')
            q++;
        if (static_cast<apr_size_t>(q - p) > best_len) {
            best = p;
            best_len = q - p;
        }
        p = *q ? q + 1 : q;
    }
    if (best_len) {
        rule->key = apr_pstrmemdup(pool, best, best_len);
        rule->key_len = best_len;
    }
}

/* Two keys that give way to one share at least this much: a shorter text stands in too many
 * links to spare the reading of any. */
static const apr_size_t KEY_SHARED_LEAST = 4;

/* The longest text that a and b both hold (ASCII case aside): its start in a and its
 * length; of several as long, the last in a (where origins differ by a name, the domain
 * after it says more of a link than the scheme before). The keys of a section's rules are a
 * few dozen bytes at most. */
static apr_size_t longest_shared(const char *a, apr_size_t a_len, const char *b,
                                 apr_size_t b_len, apr_size_t *at)
{
    apr_size_t best = 0;
    *at = 0;
    for (apr_size_t i = 0; i < a_len; i++)
        for (apr_size_t j = 0; j < b_len; j++) {
            apr_size_t n = 0;
            while (i + n < a_len && j + n < b_len &&
                   fold(static_cast<unsigned char>(a[i + n])) ==
                       fold(static_cast<unsigned char>(b[j + n])))
                n++;
            if (n && n >= best) {
                best = n;
                *at = i;
            }
        }
    return best;
}

/* Drops the keys that hold the one at i: it stands in them. */
static void drop_holders(rule_keys *k, int i)
{
    int kept = 0;
    for (int j = 0; j < k->count; j++)
        if (j == i || !holds_nocase(k->text[j], k->len[j], k->text[i], k->len[i])) {
            k->text[kept] = k->text[j];
            k->len[kept++] = k->len[j];
        }
    k->count = kept;
}

/* Takes a text that every value of some rule holds into k. */
static void keys_put(rule_keys *k, const char *text, apr_size_t len)
{
    if (k->none)
        return;
    for (int i = 0; i < k->count; i++)
        if (holds_nocase(text, len, k->text[i], k->len[i]))
            return;   /* one already there stands in this one */
    if (k->count < RULE_KEYS_MAX) {
        k->text[k->count] = text;
        k->len[k->count++] = len;
        drop_holders(k, k->count - 1);
        return;
    }
    /* The one it shares the most with gives way to what they share: every value that held
     * either holds that. */
    int best = -1;
    apr_size_t best_len = 0, best_at = 0;
    for (int i = 0; i < k->count; i++) {
        apr_size_t at;
        const apr_size_t n = longest_shared(k->text[i], k->len[i], text, len, &at);
        if (n > best_len) {
            best = i;
            best_len = n;
            best_at = at;
        }
    }
    if (best_len < KEY_SHARED_LEAST) {
        k->none = 1;
        return;
    }
    k->text[best] += best_at;
    k->len[best] = best_len;
    drop_holders(k, best);
}

void rule_keys_add(apr_pool_t *pool, dir_conf *conf, const url_rule *rule)
{
    rule_keys *k = const_cast<rule_keys *>(conf->keys);
    if (!k)
        conf->keys = k = static_cast<rule_keys *>(apr_pcalloc(pool, sizeof(rule_keys)));
    if (!rule->key)
        k->none = 1;
    else
        keys_put(k, rule->key, rule->key_len);
}

const rule_keys *rule_keys_merge(apr_pool_t *pool, const rule_keys *base, const rule_keys *add)
{
    rule_keys *k = static_cast<rule_keys *>(apr_pcalloc(pool, sizeof(rule_keys)));
    const rule_keys *const sides[] = {add, base};
    for (const rule_keys *side : sides) {
        if (!side || side->none) {
            k->none = 1;
            break;
        }
        for (int i = 0; i < side->count; i++)
            keys_put(k, side->text[i], side->len[i]);
    }
    return k;
}

int rule_keys_of(const dir_conf *conf, const char **keys, apr_size_t *lens, int max, int *count)
{
    const rule_keys *k = conf->keys;
    if (!conf->rules) {
        *count = 0;
        return 1;
    }
    if (!k || k->none || k->count > max)
        return 0;
    for (int i = 0; i < k->count; i++) {
        keys[i] = k->text[i];
        lens[i] = k->len[i];
    }
    *count = k->count;
    return 1;
}

/* ---- every occurrence: event attributes and script text ---------------------------- */

enum text_kind { EVENT_TEXT, SCRIPT_TEXT };

/* One response's record of where the keys stand, and the rules a text is to be tried with
 * (rule numbers in order), as large as the largest set of its configuration needs; and the
 * stretches around what the rule being applied put in, where a key that the text did not
 * hold may now stand (offsets from the text's start as the rule leaves it; `reach` the
 * longest key less one byte on either side). The stretches' room grows with need up to
 * WINDOWS_MAX; past that, neighbours are joined, with what lies between them. */
static const uint32_t WINDOWS_MAX = 16384;
struct text_window {
    apr_size_t from, to;
};
struct text_scan {
    key_scan keys;
    uint32_t *order;
    text_window *windows;
    uint32_t window_count, window_room;
    apr_size_t reach;
    apr_pool_t *pool;
};

/* The t bytes put in at offset `at` of the text at base, as the rule's sweep left it. */
static void note_put(filter_ctx *ctx, apr_size_t at, apr_size_t t)
{
    text_scan *ts = ctx->text_scan;
    const apr_size_t from = at > ts->reach ? at - ts->reach : 0, to = at + t + ts->reach;
    if (ts->window_count && from <= ts->windows[ts->window_count - 1].to) {
        ts->windows[ts->window_count - 1].to = to;
        return;
    }
    if (ts->window_count == ts->window_room) {
        if (ts->window_room < WINDOWS_MAX) {
            const uint32_t room = ts->window_room ? 2 * ts->window_room : 64;
            text_window *more =
                static_cast<text_window *>(apr_palloc(ts->pool, room * sizeof(text_window)));
            if (ts->window_count)
                memcpy(more, ts->windows, ts->window_count * sizeof(text_window));
            ts->windows = more;
            ts->window_room = room;
        }
        else {
            for (uint32_t w = 0; w < ts->window_count / 2; w++)
                ts->windows[w] = text_window{ts->windows[2 * w].from, ts->windows[2 * w + 1].to};
            ts->window_count /= 2;
        }
    }
    ts->windows[ts->window_count++] = text_window{from, to};
}

/* The replacement of the next m unsearched bytes of a sweep by t bytes, about to be made:
 * ahead of it the text as rewritten so far, after it the text not yet searched. */
static rewrite_view text_view(const text_pass *tp, apr_size_t base, apr_size_t m,
                              const char *to, apr_size_t t)
{
    const char *buf = tp->ctx->buf;
    return rewrite_view{buf + base, tp->out - base, buf + tp->in, m, to, t, buf + tp->in + m,
                        tp->end - tp->in - m};
}

/* A regular-expression rule over the whole text: every match, left to right; inserted text
 * is never searched again, and each search takes the rest of the text as a string of its
 * own, so that an anchored pattern matches again there. Returns the number of
 * replacements. */
static int apply_regex_rule(filter_ctx *ctx, apr_size_t base, const url_rule *rule,
                            const value_place *where)
{
    const int verbose = ctx->conf->log_verbose;
    int count = 0, failed = 0, stopped = 0;
    ap_regmatch_t pm[10];
    regex_budget budget = {};
    /* The text as it was, kept from the first replacement on: a search given up on its
     * limits leaves the whole text unchanged by this rule. */
    char *original = nullptr;
    text_pass tp = pass_begin(ctx, base);
    const apr_size_t len = tp.end - base;
    for (;;) {
        const char *rest = pass_rest(&tp);
        int rc = rule_regex_exec(ctx, rule, &budget, rest, tp.end - tp.in, 10, pm);
        if (rc == REGEX_STOPPED)
            stopped = 1;
        if (rc != 0)
            break;
        apr_size_t q = pm[0].rm_so, m = pm[0].rm_eo - pm[0].rm_so;
        apr_pool_t *scratch = scratch_of(ctx);
        const char *rep = ap_pregsub(scratch, rule->to, rest, 10, pm);
        if (!rep) {
            if (!failed++)
                log_expand_failure(ctx, rule);
            pass_keep(&tp, q + m);
        }
        else {
            pass_keep(&tp, q);
            const apr_size_t t = strlen(rep);
            if (verbose)
                note_rewrite(ctx, where, rule, text_view(&tp, base, m, rep, t));
            if (!count && !original) {
                original = static_cast<char *>(malloc(len + 1));
                if (original)
                    memcpy(original, ctx->buf + base, len + 1);
            }
            int replaced = pass_replace(&tp, m, rep, t);
            apr_pool_clear(scratch);
            if (!replaced) {
                log_grow_failure(ctx, rule);
                break;
            }
            note_put(ctx, tp.out - t - base, t);
            count++;
        }
        if (m == 0 && !pass_step_over(&tp))
            break;
    }
    pass_finish(&tp);
    if (stopped && count && original) {
        memcpy(ctx->buf + base, original, len + 1);
        ctx->used = static_cast<uint32_t>(base + len);
        if (verbose)
            note_undone(ctx, where, rule, count);
        count = 0;
    }
    free(original);
    return count;
}

/* The first occurrence of the n bytes of needle among the len bytes at hay, or null. The
 * length is known here, and a search that stops at the occurrence keeps a rule's sweep
 * linear also where the C library's string search is made to measure the whole rest of the
 * text first (as under the address sanitizer). */
static const char *find_bytes(const char *hay, apr_size_t len, const char *needle, apr_size_t n)
{
    if (n == 0)
        return hay;
    while (len >= n) {
        const char *p = static_cast<const char *>(memchr(hay, needle[0], len - n + 1));
        if (!p)
            return nullptr;
        if (memcmp(p + 1, needle + 1, n - 1) == 0)
            return p;
        len -= p + 1 - hay;
        hay = p + 1;
    }
    return nullptr;
}

/* A literal rule: every occurrence, by an exact byte search, as its anchors admit. On event
 * attributes the start is tested on the first occurrence only; on script text every
 * occurrence must stand at the start of the text as rewritten so far. None stands before
 * offset `skip` of the text. */
static int apply_literal_rule(filter_ctx *ctx, apr_size_t base, const url_rule *rule,
                              text_kind kind, const value_place *where, apr_size_t skip)
{
    const char *from = rule->from.text;
    const apr_size_t n = rule->from_len, t = rule->to_len;
    int count = 0;

    text_pass tp = pass_begin(ctx, base);
    if (skip > tp.end - base)
        return 0;
    const char *hit = find_bytes(ctx->buf + base + skip, tp.end - base - skip, from, n);
    if (!hit || ((rule->flags & RULE_AT_START) && hit != ctx->buf + base))
        return 0;
    for (;;) {
        pass_keep(&tp, hit - pass_rest(&tp));
        if ((rule->flags & RULE_AT_END) && n < tp.end - tp.in) {
            pass_keep(&tp, n);
        }
        else {
            if (ctx->conf->log_verbose)
                note_rewrite(ctx, where, rule, text_view(&tp, base, n, rule->to, t));
            if (!pass_replace(&tp, n, rule->to, t)) {
                log_grow_failure(ctx, rule);
                break;
            }
            note_put(ctx, tp.out - t - base, t);
            count++;
        }
        if (n == 0 && !pass_step_over(&tp))
            break;
        hit = find_bytes(pass_rest(&tp), tp.end - tp.in, from, n);
        if (!hit)
            break;
        if (kind == SCRIPT_TEXT && (rule->flags & RULE_AT_START) &&
            (tp.out != base || hit != pass_rest(&tp)))
            break;
    }
    pass_finish(&tp);
    return count;
}

/* ---- every rule over a text, their keys found in one pass ------------------------------ */

/* A section's event and script rules in their order. Each rule that has a key stands in
 * the lists of that key (one key for all the rules whose keys are the same, ASCII case
 * aside); the others are tried over every text. A regular expression read as UTF-8 may
 * match by case a character outside ASCII that its key does not name: it is one of those. */
struct text_rule {
    const url_rule *rule;
    int32_t key;      /* -1: none */
    uint32_t key_at;  /* a literal rule's: where its key stands in its text */
};

struct text_compiled {
    const key_automaton *automaton;
    const uint32_t *by_key;      /* the rules of each key, in order: by_key[key_start[k]...] */
    const uint32_t *key_start;   /* keys + 1 */
    const uint32_t *keyless;     /* the rules without a key, in order */
    uint32_t keyless_count;
    uint32_t last_keyed;         /* 1 + the last rule with a key, 0: none */
    apr_size_t longest;          /* of the keys */
};

struct text_set {
    apr_pool_t *pool;
    apr_array_header_t *rules;   /* text_rule */
    apr_array_header_t *keys;    /* const char *: one of each */
    apr_array_header_t *lens;    /* apr_size_t */
    apr_hash_t *key_numbers;     /* the keys in lower case: their numbers (uint32_t) */
    std::once_flag once;
    const text_compiled *compiled;
};

/* The sets of the server's configuration as it is read, compiled when it has been. */
static apr_pool_t *config_pool;
static apr_array_header_t *uncompiled;

static apr_status_t forget_uncompiled(void *)
{
    uncompiled = nullptr;
    return APR_SUCCESS;
}

void text_set_add(apr_pool_t *pool, dir_conf *conf, const url_rule *rule)
{
    if (!conf->text_parts) {
        text_set *set = new (apr_pcalloc(pool, sizeof(text_set))) text_set{};
        set->pool = pool;
        set->rules = apr_array_make(pool, 16, sizeof(text_rule));
        set->keys = apr_array_make(pool, 16, sizeof(const char *));
        set->lens = apr_array_make(pool, 16, sizeof(apr_size_t));
        set->key_numbers = apr_hash_make(pool);
        text_part *part = static_cast<text_part *>(apr_palloc(pool, sizeof(text_part)));
        *part = text_part{set, nullptr};
        conf->text_parts = part;
        if (pool == config_pool) {
            if (!uncompiled) {
                uncompiled = apr_array_make(pool, 8, sizeof(text_set *));
                apr_pool_cleanup_register(pool, nullptr, forget_uncompiled, apr_pool_cleanup_null);
            }
            *static_cast<text_set **>(apr_array_push(uncompiled)) = set;
        }
    }
    text_set *set = conf->text_parts->set;
    text_rule *entry = static_cast<text_rule *>(apr_array_push(set->rules));
    *entry = text_rule{rule, -1, 0};
    if (!rule->key || ((rule->flags & RULE_REGEX) && regex_of(rule)->utf))
        return;
    char *folded = apr_pstrmemdup(pool, rule->key, rule->key_len);
    for (char *c = folded; *c; c++)
        *c = static_cast<char>(fold(static_cast<unsigned char>(*c)));
    const uint32_t *known =
        static_cast<const uint32_t *>(apr_hash_get(set->key_numbers, folded, rule->key_len));
    if (!known) {
        uint32_t *number = static_cast<uint32_t *>(apr_palloc(pool, sizeof(uint32_t)));
        *number = static_cast<uint32_t>(set->keys->nelts);
        *static_cast<const char **>(apr_array_push(set->keys)) = folded;
        *static_cast<apr_size_t *>(apr_array_push(set->lens)) = rule->key_len;
        apr_hash_set(set->key_numbers, folded, rule->key_len, number);
        known = number;
    }
    entry->key = static_cast<int32_t>(*known);
    if (!(rule->flags & RULE_REGEX)) {
        const char *at = strstr(rule->from.text, rule->key);
        entry->key_at = at ? static_cast<uint32_t>(at - rule->from.text) : 0;
    }
}

const text_part *text_parts_merge(apr_pool_t *pool, const text_part *base, const text_part *add)
{
    return parts_merge(pool, base, add);
}

static void text_set_compile(text_set *set)
{
    apr_pool_t *pool = set->pool;
    const text_rule *rules = reinterpret_cast<const text_rule *>(set->rules->elts);
    const uint32_t n = static_cast<uint32_t>(set->rules->nelts);
    const uint32_t keys = static_cast<uint32_t>(set->keys->nelts);
    text_compiled *c = static_cast<text_compiled *>(apr_pcalloc(pool, sizeof(text_compiled)));
    c->automaton = key_automaton_make(pool, reinterpret_cast<const char *const *>(set->keys->elts),
                                      reinterpret_cast<const apr_size_t *>(set->lens->elts), keys);
    uint32_t *start = static_cast<uint32_t *>(apr_pcalloc(pool, (keys + 1) * sizeof(uint32_t)));
    uint32_t *by_key = static_cast<uint32_t *>(apr_palloc(pool, (n + 1) * sizeof(uint32_t)));
    uint32_t *keyless = static_cast<uint32_t *>(apr_palloc(pool, (n + 1) * sizeof(uint32_t)));
    for (uint32_t r = 0; r < n; r++)
        if (rules[r].key >= 0)
            start[rules[r].key + 1]++;
    for (uint32_t k = 0; k < keys; k++) {
        start[k + 1] += start[k];
        const apr_size_t len = reinterpret_cast<const apr_size_t *>(set->lens->elts)[k];
        c->longest = len > c->longest ? len : c->longest;
    }
    uint32_t *fill = static_cast<uint32_t *>(apr_pmemdup(pool, start, (keys + 1) * sizeof(uint32_t)));
    for (uint32_t r = 0; r < n; r++) {
        if (rules[r].key >= 0) {
            by_key[fill[rules[r].key]++] = r;
            c->last_keyed = r + 1;
        }
        else {
            keyless[c->keyless_count++] = r;
        }
    }
    c->by_key = by_key;
    c->key_start = start;
    c->keyless = keyless;
    set->compiled = c;
}

static const text_compiled *compiled_of(text_set *set)
{
    std::call_once(set->once, text_set_compile, set);
    return set->compiled;
}

static int compile_text_sets(apr_pool_t *, apr_pool_t *, apr_pool_t *, server_rec *)
{
    if (uncompiled)
        for (int i = 0; i < uncompiled->nelts; i++)
            compiled_of(reinterpret_cast<text_set **>(uncompiled->elts)[i]);
    uncompiled = nullptr;
    return OK;
}

static int note_config_pool(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *)
{
    config_pool = pconf;
    return OK;
}

void text_sets_register_hooks()
{
    ap_hook_pre_config(note_config_pool, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(compile_text_sets, nullptr, nullptr, APR_HOOK_MIDDLE);
}

static text_scan *text_scan_of(filter_ctx *ctx)
{
    if (ctx->text_scan)
        return ctx->text_scan;
    uint32_t keys = 0, rules = 0;
    for (const text_part *part = ctx->conf->text_parts; part; part = part->next) {
        keys = part->set->keys->nelts > static_cast<int>(keys) ? part->set->keys->nelts : keys;
        rules = part->set->rules->nelts > static_cast<int>(rules) ? part->set->rules->nelts : rules;
    }
    apr_pool_t *pool = ctx->f->r->pool;
    text_scan *ts = static_cast<text_scan *>(apr_palloc(pool, sizeof(text_scan)));
    key_scan_init(pool, &ts->keys, keys);
    ts->order = static_cast<uint32_t *>(apr_palloc(pool, (rules + 1) * sizeof(uint32_t)));
    ts->windows = nullptr;
    ts->window_count = ts->window_room = 0;
    ts->pool = pool;
    return ctx->text_scan = ts;
}

/* The set's rules from number `from` on that are meant for `use` and may match the text as
 * the last scan found it: into ts->order, in order. Returns their number. */
static uint32_t text_candidates(const text_set *set, const text_compiled *c, text_scan *ts,
                                unsigned int use, uint32_t from)
{
    const text_rule *rules = reinterpret_cast<const text_rule *>(set->rules->elts);
    uint32_t n = 0;
    const auto take = [&](uint32_t r) {
        if (r >= from && (rules[r].rule->flags & use))
            ts->order[n++] = r;
    };
    for (uint32_t i = 0; i < c->keyless_count; i++)
        take(c->keyless[i]);
    const uint32_t sorted = n;
    if (from < c->last_keyed)
        for (uint32_t i = 0; i < ts->keys.nfound; i++) {
            const uint32_t k = ts->keys.found[i];
            for (uint32_t j = c->key_start[k]; j < c->key_start[k + 1]; j++)
                take(c->by_key[j]);
        }
    if (n > sorted)
        std::sort(ts->order, ts->order + n);
    return n;
}

/* Whether a rule from number `from` on, meant for `use`, has a key that the text held before
 * the last rule changed it: where it may have gone, only a new search tells. */
static int present_after(const text_set *set, const text_compiled *c, const text_scan *ts,
                         unsigned int use, uint32_t from)
{
    const text_rule *rules = reinterpret_cast<const text_rule *>(set->rules->elts);
    if (from >= c->last_keyed)
        return 0;
    for (uint32_t i = 0; i < ts->keys.nfound; i++) {
        const uint32_t k = ts->keys.found[i];
        for (uint32_t j = c->key_start[k + 1]; j > c->key_start[k]; j--) {
            const uint32_t r = c->by_key[j - 1];
            if (r < from)
                break;
            if (rules[r].rule->flags & use)
                return 1;
        }
    }
    return 0;
}

/* Every rule meant for the kind over the NUL-terminated text at offset base, each over the
 * text as the rules before it left it. The text is searched once for the keys of all of
 * them, and again after a rule changed it, for the rules after that one. */
static void rewrite_every(filter_ctx *ctx, apr_size_t base, unsigned int use, text_kind kind,
                          const value_place *where)
{
    for (const text_part *part = ctx->conf->text_parts; part; part = part->next) {
        const text_set *set = part->set;
        const text_compiled *c = compiled_of(part->set);
        const text_rule *rules = reinterpret_cast<const text_rule *>(set->rules->elts);
        text_scan *ts = text_scan_of(ctx);
        ts->reach = c->longest ? c->longest - 1 : 0;
        uint32_t from = 0, n = 0, i = 0;
        for (int scan = 1;;) {
            if (scan == 1 && from < c->last_keyed) {
                key_automaton_scan(c->automaton, &ts->keys, ctx->buf + base,
                                   strlen(ctx->buf + base));
            }
            else if (scan == 2 && from < c->last_keyed) {
                /* No rule after it has a key that the text held: such a key can only stand
                 * where the rule put text in. */
                const apr_size_t len = strlen(ctx->buf + base);
                for (uint32_t w = 0; w < ts->window_count; w++) {
                    const text_window &win = ts->windows[w];
                    const apr_size_t to = win.to < len ? win.to : len;
                    if (win.from < to)
                        key_automaton_scan_more(c->automaton, &ts->keys, ctx->buf + base + win.from,
                                                to - win.from, win.from);
                }
            }
            if (scan) {
                n = text_candidates(set, c, ts, use, from);
                i = 0;
                scan = 0;
            }
            if (i == n)
                break;
            const uint32_t r = ts->order[i++];
            const url_rule *rule = rules[r].rule;
            ts->window_count = 0;
            int count;
            if (rule->flags & RULE_REGEX) {
                count = apply_regex_rule(ctx, base, rule, where);
            }
            else {
                const int32_t k = rules[r].key;
                const uint32_t at = k >= 0 ? ts->keys.first[k] : 0;
                count = apply_literal_rule(ctx, base, rule, kind, where,
                                           at > rules[r].key_at ? at - rules[r].key_at : 0);
            }
            if (!count)
                continue;
            count_rule(ctx, rule, count);
            if (kind == EVENT_TEXT && (rule->flags & RULE_LAST))
                return;
            from = r + 1;
            scan = present_after(set, c, ts, use, from) ? 1 : 2;
        }
    }
}

/* ---- values that hold URLs among other text ---------------------------------------- */

/* A value whose URLs are pieces of it is written anew behind itself in the buffer: the
 * bytes between the URLs are copied there, and each URL is copied there and rewritten as a
 * text of its own at the end of what was written, where a sweep touches nothing but that
 * piece. The value is read once and each piece moves about once, however many there are.
 * Offsets only: the buffer may move whenever it grows. */
struct value_copy {
    filter_ctx *ctx;
    apr_size_t len;   /* the value's length; it keeps its place at the buffer's start */
    apr_size_t end;   /* end of what has been written behind it */
    int failed;
    const value_place *where;
};

static void log_copy_failure(filter_ctx *ctx, apr_size_t len)
{
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                  "%s: A value of %lu bytes holding several URLs is too long to rewrite within "
                  "%u bytes: written as it came", log_page(ctx->f->r),
                  static_cast<unsigned long>(len), TEXT_LIMIT);
}

static value_copy copy_begin(filter_ctx *ctx, apr_size_t len, const value_place *where)
{
    ctx->used = static_cast<uint32_t>(len + 1);
    return value_copy{ctx, len, len + 1, 0, where};
}

/* The n bytes at offset at of the value, as they are. */
static int copy_keep(value_copy *vc, apr_size_t at, apr_size_t n)
{
    if (vc->failed)
        return 0;
    filter_ctx *ctx = vc->ctx;
    ctx->used = static_cast<uint32_t>(vc->end);
    if (!buf_reserve(ctx, n + 1)) {
        vc->failed = 1;
        log_copy_failure(ctx, vc->len);
        return 0;
    }
    memcpy(ctx->buf + vc->end, ctx->buf + at, n);
    vc->end += n;
    ctx->used = static_cast<uint32_t>(vc->end);
    return 1;
}

/* The n bytes at offset at, rewritten as a link, or by every script rule. */
static void copy_rewritten(value_copy *vc, apr_size_t at, apr_size_t n, int as_link)
{
    apr_size_t start = vc->end;
    if (!copy_keep(vc, at, n))
        return;
    filter_ctx *ctx = vc->ctx;
    ctx->buf[vc->end] = '\0';
    ctx->used = static_cast<uint32_t>(vc->end + 1);
    if (as_link)
        rewrite_link(ctx, start, vc->where);
    else
        rewrite_every(ctx, start, RULE_SCRIPT, SCRIPT_TEXT, vc->where);
    vc->end = start + strlen(ctx->buf + start);
    ctx->used = static_cast<uint32_t>(vc->end);
}

/* A url() whose URL (from offset url to url_end of the value) climbs out of the published
 * prefix: "url(" and its quote as they are, then the URL as the rules map what the
 * back-end meant by it. 0, writing nothing, where it is no such URL, or where the mapped
 * URL would need escapes (a backslash in the value, or an unquoted URL that the result
 * would end). */
static int copy_climbing(value_copy *vc, apr_size_t from, apr_size_t url, apr_size_t url_end,
                         int quoted)
{
    filter_ctx *ctx = vc->ctx;
    const char *v = ctx->buf + url;
    const apr_size_t n = url_end - url;
    if (!url_may_climb(v, n) || memchr(v, '\\', n))
        return 0;
    apr_size_t m;
    const url_rule *rule;
    const char *mapped = climbing_url_mapped(ctx, v, n, &m, &rule, vc->where);
    int done = 0;
    if (mapped && !strpbrk(mapped, quoted ? "\\\"'\n" : "\\\"'() \t\n\f\r") &&
        copy_keep(vc, from, url - from)) {
        ctx->used = static_cast<uint32_t>(vc->end);
        done = buf_reserve(ctx, m + 1);
        if (done) {
            memcpy(ctx->buf + vc->end, mapped, m);
            vc->end += m;
            ctx->used = static_cast<uint32_t>(vc->end);
            count_rule(ctx, rule, 1);
        }
        else {
            vc->failed = 1;
            log_copy_failure(ctx, vc->len);
        }
    }
    if (ctx->scratch)
        apr_pool_clear(ctx->scratch);
    return done;
}

/* The rewritten value takes the original's place; the original stays where writing it
 * anew failed. */
static void copy_finish(value_copy *vc, apr_size_t at)
{
    filter_ctx *ctx = vc->ctx;
    if (!vc->failed)
        copy_keep(vc, at, vc->len - at);
    if (vc->failed) {
        ctx->buf[vc->len] = '\0';
        ctx->used = static_cast<uint32_t>(vc->len + 1);
        return;
    }
    apr_size_t n = vc->end - (vc->len + 1);
    memmove(ctx->buf, ctx->buf + vc->len + 1, n);
    ctx->buf[n] = '\0';
    ctx->used = static_cast<uint32_t>(n + 1);
}

/* Image candidates as browsers split them: separators (whitespace and commas) ahead of a
 * URL, the URL up to whitespace, commas ending it ending the candidate too (a comma inside
 * a URL is part of it), then descriptors up to a comma outside parentheses. */
static void rewrite_srcset(filter_ctx *ctx, const value_place *where)
{
    const apr_size_t len = strlen(ctx->buf);
    value_copy vc = copy_begin(ctx, len, where);
    apr_size_t i = 0;
    while (i < len && !vc.failed) {
        apr_size_t j = i;
        while (j < len && (is_space(ctx->buf[j]) || ctx->buf[j] == ','))
            j++;
        copy_keep(&vc, i, j - i);
        i = j;
        if (i >= len)
            break;
        while (j < len && !is_space(ctx->buf[j]))
            j++;
        apr_size_t k = j;
        while (ctx->buf[k - 1] == ',')
            k--;
        copy_rewritten(&vc, i, k - i, 1);
        if (k < j) {
            copy_keep(&vc, k, j - k);
            i = j;
            continue;
        }
        i = j;
        int in_parens = 0;
        while (j < len) {
            char c = ctx->buf[j++];
            if (in_parens)
                in_parens = c != ')';
            else if (c == '(')
                in_parens = 1;
            else if (c == ',')
                break;
        }
        copy_keep(&vc, i, j - i);
        i = j;
    }
    copy_finish(&vc, i < len ? i : len);
}

/* URLs separated by whitespace, the whitespace kept. */
static void rewrite_url_list(filter_ctx *ctx, const value_place *where)
{
    const apr_size_t len = strlen(ctx->buf);
    value_copy vc = copy_begin(ctx, len, where);
    apr_size_t i = 0;
    while (i < len && !vc.failed) {
        apr_size_t j = i;
        while (j < len && is_space(ctx->buf[j]))
            j++;
        copy_keep(&vc, i, j - i);
        i = j;
        while (j < len && !is_space(ctx->buf[j]))
            j++;
        if (j > i)
            copy_rewritten(&vc, i, j - i, 1);
        i = j;
    }
    copy_finish(&vc, i < len ? i : len);
}

static inline int is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/* The URL of a refresh, where browsers find it: after the time and a ";" or ",", behind an
 * optional "url=" (any case, spaces around "="), inside quotes up to the closing one if it
 * is quoted. A value without a URL, or one browsers would not take for a refresh, stays. */
static void rewrite_refresh(filter_ctx *ctx, const value_place *where)
{
    const char *v = ctx->buf;
    const apr_size_t len = strlen(v);
    apr_size_t i = 0;
    while (i < len && is_space(v[i]))
        i++;
    if (i >= len || (!is_digit(v[i]) && v[i] != '.'))
        return;
    while (i < len && (is_digit(v[i]) || v[i] == '.'))
        i++;
    if (i >= len || (v[i] != ';' && v[i] != ',' && !is_space(v[i])))
        return;
    while (i < len && is_space(v[i]))
        i++;
    if (i < len && (v[i] == ';' || v[i] == ','))
        i++;
    while (i < len && is_space(v[i]))
        i++;
    apr_size_t start = i;
    if (i < len && (v[i] == 'u' || v[i] == 'U')) {
        apr_size_t j = i + 1;
        if (j < len && (v[j] == 'r' || v[j] == 'R') && j + 1 < len &&
            (v[j + 1] == 'l' || v[j + 1] == 'L')) {
            j += 2;
            while (j < len && is_space(v[j]))
                j++;
            if (j < len && v[j] == '=') {
                j++;
                while (j < len && is_space(v[j]))
                    j++;
                start = j;
            }
        }
    }
    apr_size_t end = len;
    if (start < len && (v[start] == '\'' || v[start] == '"')) {
        const char *close = static_cast<const char *>(memchr(v + start + 1, v[start],
                                                             len - start - 1));
        start++;
        if (close)
            end = close - v;
    }
    if (start >= end)
        return;
    value_copy vc = copy_begin(ctx, len, where);
    copy_keep(&vc, 0, start);
    copy_rewritten(&vc, start, end - start, 1);
    copy_finish(&vc, end);
}

static inline int is_name_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' ||
           c == '_' || c == '\\' || c >= 0x80;
}

/* The URL of one rewritten url(...) piece (n bytes), for the audit. */
static void audit_style_url(filter_ctx *ctx, const char *piece, apr_size_t n)
{
    apr_size_t i = 4;   /* "url(" */
    while (i < n && is_space(piece[i]))
        i++;
    char end = ')';
    if (i < n && (piece[i] == '\'' || piece[i] == '"'))
        end = piece[i++];
    apr_size_t j = i;
    while (j < n && piece[j] != end && (end != ')' || !is_space(piece[j])))
        j++;
    audit_link(ctx, piece + i, j - i);
}

/* The url(...) values of a style attribute, quoted or not, each rewritten by every script
 * rule as a text of its own, from "url(" to ")": the rules see each one as they would in a
 * style element, and never the rest of the declarations. A "url(" that ends a longer name is
 * another function; an unterminated one is left alone. */
static void rewrite_style(filter_ctx *ctx, const value_place *where)
{
    const apr_size_t len = strlen(ctx->buf);
    value_copy vc = {};
    int copying = 0;
    apr_size_t i = 0, kept = 0;
    while (i < len) {
        const char *v = ctx->buf;
        const char *paren = static_cast<const char *>(memchr(v + i, '(', len - i));
        if (!paren)
            break;
        apr_size_t p = paren - v;
        i = p + 1;
        if (p < 3 || !starts_with_nocase(v + p - 3, "url", 3) ||
            (p > 3 && is_name_byte(static_cast<unsigned char>(v[p - 4]))))
            continue;
        apr_size_t e = p + 1;
        while (e < len && is_space(v[e]))
            e++;
        apr_size_t url = e, url_end;   /* the URL inside, without its quotes */
        const int quoted = e < len && (v[e] == '\'' || v[e] == '"');
        if (quoted) {
            char quote = v[e++];
            url = e;
            while (e < len && v[e] != quote)
                e += (v[e] == '\\' && e + 1 < len) ? 2 : 1;
            if (e >= len)
                continue;
            url_end = e++;
        }
        else {
            while (e < len && v[e] != ')' && !is_space(v[e]) && v[e] != '\'' && v[e] != '"' &&
                   v[e] != '(')
                e++;
            url_end = e;
        }
        while (e < len && is_space(v[e]))
            e++;
        if (e >= len || v[e] != ')')
            continue;
        e++;
        if (!copying) {
            vc = copy_begin(ctx, len, where);
            copying = 1;
        }
        copy_keep(&vc, kept, p - 3 - kept);
        const apr_size_t piece = vc.end;
        if (copy_climbing(&vc, p - 3, url, url_end, quoted)) {
            kept = url_end;
            if (ctx->conf->audit)
                audit_link(ctx, ctx->buf + piece + (url - (p - 3)), vc.end - piece - (url - (p - 3)));
        }
        else {
            copy_rewritten(&vc, p - 3, e - (p - 3), 0);
            kept = e;
            if (ctx->conf->audit && !vc.failed)
                audit_style_url(ctx, ctx->buf + piece, vc.end - piece);
        }
        i = e;
        if (vc.failed)
            break;
    }
    if (copying)
        copy_finish(&vc, kept);
}

/* A <base href>: a link, and what the page's relative URLs resolve against from here on. */
static void rewrite_base(filter_ctx *ctx, const value_place *where)
{
    if (!escape_base_wanted(ctx)) {
        rewrite_link(ctx, 0, where);
        return;
    }
    const char *original = apr_pstrdup(ctx->f->r->pool, ctx->buf);
    rewrite_link(ctx, 0, where);
    escape_note_base(ctx, original, ctx->buf);
}

/* ---- the stages ---------------------------------------------------------------------- */

void rewrite_value(filter_ctx *ctx, int kind, const value_place *where)
{
    switch (kind) {
    case VALUE_LINK:
        rewrite_link(ctx, 0, where);
        break;
    case VALUE_BASE:
        rewrite_base(ctx, where);
        break;
    case VALUE_EVENT:
        rewrite_every(ctx, 0, RULE_EVENTS, EVENT_TEXT, where);
        break;
    case VALUE_SRCSET:
        rewrite_srcset(ctx, where);
        break;
    case VALUE_URL_LIST:
        rewrite_url_list(ctx, where);
        break;
    case VALUE_REFRESH:
        rewrite_refresh(ctx, where);
        break;
    case VALUE_STYLE:
        /* Its URLs by the link rules, as a style sheet's (VelmarkStylesheets); then each
         * url() by the script rules, as before (VelmarkExtended). */
        if (rewrites_styles(ctx))
            css_rewrite_value(ctx, where);
        if (ctx->conf->map_scripts && ctx->have_script_rules)
            rewrite_style(ctx, where);
        break;
    default:
        break;
    }
}

void rewrite_script_rules(filter_ctx *ctx, const value_place *where)
{
    rewrite_every(ctx, 0, RULE_SCRIPT, SCRIPT_TEXT, where);
}

void apply_fixups(int fixups, char *value)
{
    if (fixups & FIXUP_LOWERCASE)
        for (char *p = value; *p; p++)
            if (*p >= 'A' && *p <= 'Z')
                *p += 'a' - 'A';
    if (fixups & FIXUP_DOSPATH)
        for (char *p = value; *p; p++)
            if (*p == '\\')
                *p = '/';
}
