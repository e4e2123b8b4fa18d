/* The regular expressions of the rules, compiled and matched with PCRE2 itself: the host's
 * wrappers match without limits, and one rule with nested repeats such as "^(a+)+$" then
 * holds a worker for seconds on a single link (2^n ways to split a run of n letters).
 * Where the library has a compiler for this processor, a rule is matched by machine code
 * (about a third of the interpreter's instructions on a link), otherwise by the interpreter.
 *
 * Each application of a rule to one text is bounded twice:
 *   - at each start position, by PCRE2's match limit (REGEX_MATCH_LIMIT steps, counted by
 *     the machine code in its own way: "^(a+)+$" over "a{28}b" stops after about 0.3 ms of
 *     machine code, 2 ms of interpreter on the development machine), and the memory of
 *     its backtracking: the machine code's stack (32 KB of the thread's, then one of
 *     REGEX_JIT_STACK_MAX bytes made for the request when a search outgrows that), and a
 *     search that outgrows it is run again by the interpreter under its depth limit
 *     (REGEX_DEPTH_LIMIT nested backtracking points, a few megabytes), so that what the
 *     interpreter matches still matches (quoted strings of tens of kilobytes do);
 *   - over all start positions, since PCRE2 restarts its count at each one: a callout that
 *     the pattern passes through at every start position gives up once the application's
 *     searches spent about twice their budget of processor time: REGEX_BUDGET_BASE plus
 *     REGEX_BUDGET_PER_BYTE_NS per byte of the text, plus REGEX_BUDGET_PER_SEARCH for each
 *     search after the first (1 ms on a link; per byte at least 25 times what an ordinary
 *     search of a long script text costs). Only the time inside the searches counts, not the
 *     replacing between them, so a rule with a match every few bytes is not cut short.
 *     A search reads the clock at each start position it tries and, if it tried any, once
 *     at its end: most searches try none (the text lacks what a match must begin with; the
 *     scan that tells is linear in the text and never backtracks), and most of the rest
 *     try only one (an anchored pattern over a link), so the application's very first
 *     start position goes untimed, held to the match limit alone. Once the budget is
 *     spent, each further search is charged the processor time it took, so that a costly
 *     position before each match cannot escape it. The searches of an application thus
 *     stop after about twice their budget, plus at most two start positions' match limits
 *     (that first one and the one running when the budget ran out); a link searched by an
 *     anchored pattern reads no clock at all.
 * A search that is stopped leaves the text as it was for that rule; one warning per rule and
 * response names the rule. The searches of a whole response are bounded too, per rule and in
 * all (what one response's searches spend, below). */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define HAVE_MEMCHECK_H 1
#endif
#endif

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "rewrite.h"

#include "apr_strings.h"

static const uint32_t REGEX_MATCH_LIMIT = 100000;
static const uint32_t REGEX_FIRST_TRY_LIMIT = 100;
static const uint32_t REGEX_DEPTH_LIMIT = 50000;
static const int64_t REGEX_BUDGET_BASE = 1000;        /* microseconds of processor time */
static const int64_t REGEX_BUDGET_PER_BYTE_NS = 1000;  /* nanoseconds */
static const int64_t REGEX_BUDGET_PER_SEARCH = 10;     /* microseconds */
/* The machine code's backtracking stack, made for a request only once a search needed more
 * than the 32 KB of the thread's own stack that the machine code has without one (reserving
 * it costs a request a third of a 10 KB page's whole rewriting): reserved at its most, its
 * pages taken as they are used. About 1 KB per 40 characters of "(?:a|b)*c", where the
 * interpreter's depth limit allows 25 KB of text. */
static const size_t REGEX_JIT_STACK_START = 32 * 1024;
static const size_t REGEX_JIT_STACK_MAX = 1024 * 1024;

/* ---- compiling ------------------------------------------------------------------------ */

static apr_status_t free_code(void *code)
{
    pcre2_code_free(static_cast<pcre2_code *>(code));
    return APR_SUCCESS;
}

/* Items that must open a pattern, "(*UTF)" or "(*LIMIT_MATCH=9)": the callout goes after
 * them. */
static const char *const leading_items[] = {
    "UTF", "UCP", "CR", "LF", "CRLF", "ANYCRLF", "ANY", "NUL", "BSR_ANYCRLF", "BSR_UNICODE",
    "NOTEMPTY", "NOTEMPTY_ATSTART", "NO_AUTO_POSSESS", "NO_DOTSTAR_ANCHOR", "NO_JIT",
    "NO_START_OPT", "LIMIT_MATCH", "LIMIT_DEPTH", "LIMIT_HEAP", "LIMIT_RECURSION", nullptr,
};

static apr_size_t leading_length(const char *pattern)
{
    apr_size_t at = 0;
    while (pattern[at] == '(' && pattern[at + 1] == '*') {
        apr_size_t name = at + 2, e = name;
        while ((pattern[e] >= 'A' && pattern[e] <= 'Z') || pattern[e] == '_')
            e++;
        int known = 0;
        for (const char *const *item = leading_items; *item && !known; item++)
            known = strlen(*item) == e - name && memcmp(*item, pattern + name, e - name) == 0;
        if (!known)
            break;
        if (pattern[e] == '=') {
            e++;
            while (pattern[e] >= '0' && pattern[e] <= '9')
                e++;
        }
        if (pattern[e] != ')')
            break;
        at = e + 1;
    }
    return at;
}

static int count_callout(pcre2_callout_enumerate_block *, void *count)
{
    ++*static_cast<int *>(count);
    return 0;
}

static pcre2_code *compile(const char *pattern, uint32_t options, int *error,
                           PCRE2_SIZE *offset)
{
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options,
                         error, offset, nullptr);
}

/* The machine code reads a subject in whole words, past its end into bytes nobody wrote,
 * and decides nothing on them; valgrind's memcheck cannot tell and reports each read. A
 * server run under memcheck matches by the interpreter, so that its report shows what is
 * ours (memcheck alone answers for the validity bits of a byte; other tools, callgrind's
 * counts among them, see the machine code). */
static bool under_memcheck()
{
#ifdef HAVE_MEMCHECK_H
    if (RUNNING_ON_VALGRIND) {
        unsigned char probe = 0, bits = 0;
        return VALGRIND_GET_VBITS(&probe, &bits, 1) == 1;
    }
#endif
    return false;
}

static uint32_t capture_count(const pcre2_code *code)
{
    uint32_t n = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &n);
    return n;
}

const char *rule_regex_compile(apr_pool_t *pool, const char *pattern, int cflags,
                               ap_regex_t **result)
{
    /* The options the host's ap_regcomp gives, its configured defaults included
     * (RegexDefaultOptions), so that a pattern means here what it means elsewhere in the
     * server's configuration. */
    if (!(cflags & AP_REG_NO_DEFAULT))
        cflags |= ap_regcomp_get_default_cflags();
    uint32_t options = PCRE2_DUPNAMES;
    if (cflags & AP_REG_ICASE)
        options |= PCRE2_CASELESS;
    if (cflags & AP_REG_NEWLINE)
        options |= PCRE2_MULTILINE;
    if (cflags & AP_REG_DOTALL)
        options |= PCRE2_DOTALL;
    if (cflags & AP_REG_DOLLAR_ENDONLY)
        options |= PCRE2_DOLLAR_ENDONLY;

    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *plain = compile(pattern, options, &error, &offset);
    if (!plain) {
        PCRE2_UCHAR text[160];
        if (pcre2_get_error_message(error, text, sizeof text) < 0)
            strcpy(reinterpret_cast<char *>(text), "unknown error");
        return apr_psprintf(pool, "%s at offset %lu", reinterpret_cast<const char *>(text),
                            static_cast<unsigned long>(offset));
    }

    /* The same pattern with a callout in front, inside a group so that it heads every
     * alternative. A pattern whose end the group cannot close (a trailing "#" comment under
     * (?x), an open \Q) is matched as written, under the per-position limits alone. */
    const apr_size_t lead = leading_length(pattern);
    const char *wrapped = apr_pstrcat(pool, apr_pstrndup(pool, pattern, lead), "(?C)(?:",
                                      pattern + lead, ")", nullptr);
    pcre2_code *code = compile(wrapped, options, &error, &offset);
    if (code && capture_count(code) != capture_count(plain)) {
        pcre2_code_free(code);
        code = nullptr;
    }
    /* An anchored pattern's search has one start position, which the first search of an
     * application leaves untimed: the callout only costs it the call (a third of a link's
     * search). That search takes the pattern as written, where the pattern has no callouts
     * of its own that would read the budget. */
    uint32_t all = 0;
    pcre2_pattern_info(plain, PCRE2_INFO_ALLOPTIONS, &all);
    int own_callouts = 0;
    pcre2_callout_enumerate(plain, count_callout, &own_callouts);
    const int keep_plain = code && (all & PCRE2_ANCHORED) && !own_callouts;
    if (!code) {
        code = plain;
        plain = nullptr;
    }
    else if (!keep_plain) {
        pcre2_code_free(plain);
        plain = nullptr;
    }
    apr_pool_cleanup_register(pool, code, free_code, apr_pool_cleanup_null);
    /* Machine code where the library has a compiler for this processor: several times fewer
     * instructions per search. A pattern it refuses (or no executable memory) is matched by
     * the interpreter, as pcre2_match does by itself then. */
    uint32_t jit = 0;
    rule_regex *rx = static_cast<rule_regex *>(apr_pcalloc(pool, sizeof(rule_regex)));
    if (pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit && !under_memcheck())
        rx->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    /* Matched the way the whole pattern is, so that both searches take the same path. */
    if (plain && rx->jit && pcre2_jit_compile(plain, PCRE2_JIT_COMPLETE) != 0) {
        pcre2_code_free(plain);
        plain = nullptr;
    }
    if (plain) {
        apr_pool_cleanup_register(pool, plain, free_code, apr_pool_cleanup_null);
        rx->plain = plain;
    }
    pcre2_pattern_info(code, PCRE2_INFO_ALLOPTIONS, &all);
    rx->utf = (all & PCRE2_UTF) != 0;
    pcre2_pattern_info(code, PCRE2_INFO_MINLENGTH, &rx->min_length);

    rx->regex.re_pcre = code;
    rx->regex.re_nsub = static_cast<int>(capture_count(code));
    *result = &rx->regex;
    return nullptr;
}

int rule_regex_same(const url_rule *a, const url_rule *b)
{
    uint32_t options_a = 0, options_b = 0;
    pcre2_pattern_info(static_cast<const pcre2_code *>(a->from.regex->re_pcre),
                       PCRE2_INFO_ARGOPTIONS, &options_a);
    pcre2_pattern_info(static_cast<const pcre2_code *>(b->from.regex->re_pcre),
                       PCRE2_INFO_ARGOPTIONS, &options_b);
    return options_a == options_b && strcmp(a->source, b->source) == 0;
}

/* ---- what every match holds ---------------------------------------------------------- */

/* The characters of a class from just after its '[', or null where it holds what is not
 * read here (a POSIX class, \Q): returns the byte after its ']'. */
static const char *skip_class(const char *p)
{
    if (*p == '^')
        p++;
    if (*p == ']')
        p++;   /* a ']' first is one of the class */
    for (; *p; p++) {
        if (*p == ']')
            return p + 1;
        if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '='))
            return nullptr;
        if (*p == '\\') {
            if (!p[1] || p[1] == 'Q' || p[1] == 'E')
                return nullptr;
            p++;
        }
    }
    return nullptr;
}

/* A group from just after its '(': what may follow "(?" here is a group of its own (no
 * option setting, comment or call); returns the byte after its ')', or null. */
static const char *skip_group(const char *p)
{
    int depth = 1;
    while (*p) {
        const char c = *p;
        if (c == '\\') {
            if (!p[1] || p[1] == 'Q' || p[1] == 'E')
                return nullptr;
            p += 2;
        }
        else if (c == '[') {
            if (!(p = skip_class(p + 1)))
                return nullptr;
        }
        else if (c == '(') {
            if (p[1] == '*' || (p[1] == '?' && !(p[2] && strchr(":=!><|P'", p[2]))))
                return nullptr;
            depth++;
            p++;
        }
        else if (c == ')') {
            p++;
            if (!--depth)
                return p;
        }
        else {
            p++;
        }
    }
    return nullptr;
}

/* The escapes that stand for one character of a set, or for a position: read as neither a
 * literal nor anything longer than themselves. */
static int is_short_escape(char c)
{
    return c && strchr("dDwWsSbBAzZGhHvVRKXC", c) != nullptr;
}

apr_size_t regex_anchored_prefix(const url_rule *rule, char *out, apr_size_t max)
{
    const char *p = rule->source;
    if (*p != '^' || strchr(p, '|'))
        return 0;
    uint32_t options = 0;
    pcre2_pattern_info(static_cast<const pcre2_code *>(rule->from.regex->re_pcre),
                       PCRE2_INFO_ARGOPTIONS, &options);
    if (options & (PCRE2_MULTILINE | PCRE2_EXTENDED | PCRE2_EXTENDED_MORE | PCRE2_LITERAL))
        return 0;
    apr_size_t n = 0;
    for (p++; n < max;) {
        char c;
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
            (*p && strchr("/:-_@%,;=~!#&'\"<> ", *p)))
            c = *p++;
        else if (p[0] == '\\' && p[1] > ' ' && p[1] <= '~' && !((p[1] >= 'a' && p[1] <= 'z') ||
                 (p[1] >= 'A' && p[1] <= 'Z') || (p[1] >= '0' && p[1] <= '9'))) {
            c = p[1];
            p += 2;
        }
        else
            break;
        if (*p == '?' || *p == '*' || *p == '{')
            break;   /* that one may be missing */
        out[n++] = c;
        if (*p == '+')
            break;
    }
    return n;
}

const char *regex_required_text(apr_pool_t *pool, const char *pattern, apr_size_t *len)
{
    *len = 0;
    std::string run, best;
    int last_literal = 0;   /* the byte before was a literal that joined run */
    const auto end_run = [&] {
        if (run.size() > best.size())
            best = run;
        run.clear();
        last_literal = 0;
    };
    /* A quantifier makes the atom before it optional or repeated: a literal so quantified
     * leaves the run, and so does everything after it. */
    const auto quantified = [&] {
        if (last_literal && !run.empty())
            run.pop_back();
        end_run();
    };
    /* Only visible ASCII is kept: a space or control character ends the run (and stays
     * quantifiable). */
    const auto literal = [&](char c) {
        if (c < '!' || c > '~') {
            end_run();
            last_literal = 1;
        }
        else {
            run += c;
            last_literal = 1;
        }
    };
    const char *p = pattern;
    while (*p) {
        const char c = *p;
        if (c == '\\') {
            const char n = p[1];
            if (!n || (n & 0x80))
                return nullptr;
            if (is_short_escape(n)) {
                end_run();
                p += 2;
                continue;
            }
            if ((n >= '0' && n <= '9') || (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z'))
                return nullptr;   /* \x.., \Q, a back reference...: not read here */
            literal(n);
            p += 2;
        }
        else if (c == '|') {
            return nullptr;       /* an alternative at the top: nothing is in every match */
        }
        else if (c == '(') {
            if (p[1] == '*' || (p[1] == '?' && !(p[2] && strchr(":=!><|P'", p[2]))))
                return nullptr;   /* a verb, option setting, comment or call */
            end_run();
            if (!(p = skip_group(p + 1)))
                return nullptr;
        }
        else if (c == '[') {
            end_run();
            if (!(p = skip_class(p + 1)))
                return nullptr;
        }
        else if (c == '?' || c == '*' || c == '+') {
            quantified();
            p++;
        }
        else if (c == '{') {
            /* {n}, {n,}, {n,m}, {,m}: a quantifier; any other '{' is not read here */
            const char *q = p + 1;
            while ((*q >= '0' && *q <= '9') || *q == ',' || *q == ' ')
                q++;
            if (*q != '}' || q == p + 1)
                return nullptr;
            quantified();
            p = q + 1;
        }
        else if (c == '.' || c == '^' || c == '$' || c == ')') {
            if (c == ')')
                return nullptr;
            end_run();
            p++;
        }
        else {
            if (c & 0x80)
                return nullptr;
            literal(c);
            p++;
        }
    }
    end_run();
    if (best.empty())
        return nullptr;
    *len = best.size();
    return apr_pstrmemdup(pool, best.data(), best.size());
}

/* ---- matching --------------------------------------------------------------------------- */

static int64_t clock_us(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

/* The budget counts the thread's own processor time, so that a worker the system did not run
 * meanwhile (a loaded machine, a debugger) does not stop a sound search. That clock costs a
 * system call, the monotonic one does not: the callout reads the monotonic clock, and the
 * thread's clock only once what was left of the budget has passed by the wall, to see how
 * much of it was really spent. Until the first such reading the search has spent at most
 * what was left; it stops once it spent that much more.
 *
 * Most applications never reach a callout (the start-up optimizations reject the text: a
 * link that does not begin as an anchored pattern does), so the search's first reading is
 * taken at its first callout, not before the search: a deadline of 0 says none was taken.
 * What comes before the first callout is a scan for the code units a match must have, linear
 * in the text and without backtracking. Until the thread's clock is read, the search's
 * start is deadline - left.
 *
 * Most of the rest try a single start position (an anchored pattern over a link), which the
 * match limit bounds by itself, so the clock of an application starts at the second start
 * position of its first search (deadline UNTIMED_POSITION before it): the one untimed
 * position is held to the match limit. Later searches are timed from their first.
 *
 * A search that ran past the wall's deadline is charged what was left, though it may have
 * spent more: the start position that was running when the deadline passed. Were every later
 * search of the application charged that way, each given its REGEX_BUDGET_PER_SEARCH, a text
 * with one costly start position before each match would never be stopped. So once the
 * budget is spent, a search's thread clock is read at its first callout (cpu_mark
 * CPU_AT_FIRST_CALLOUT before it) and at its end, and it is charged what it spent. */
static const int64_t UNTIMED_POSITION = -1;
static const int64_t CPU_AT_FIRST_CALLOUT = -1;

static int check_budget(pcre2_callout_block *, void *data)
{
    regex_budget *b = static_cast<regex_budget *>(data);
    if (b->deadline == UNTIMED_POSITION) {
        b->deadline = 0;
        return 0;
    }
    const int64_t now = clock_us(CLOCK_MONOTONIC);
    if (!b->deadline) {
        b->deadline = now + b->left;
        if (b->cpu_mark == CPU_AT_FIRST_CALLOUT) {
            const int64_t cpu = clock_us(CLOCK_THREAD_CPUTIME_ID);
            b->cpu_mark = cpu ? cpu : 1;
        }
    }
    if (now <= b->deadline)
        return 0;
    const int64_t cpu = clock_us(CLOCK_THREAD_CPUTIME_ID);
    if (!b->cpu_mark) {
        b->cpu_mark = cpu ? cpu : 1;
        b->deadline = now + b->left;
        return 0;
    }
    const int64_t spent = cpu - b->cpu_mark;
    if (spent >= b->left)
        return PCRE2_ERROR_CALLOUT;
    b->deadline = now + (b->left - spent);
    return 0;
}

/* What one request matches with, made at its first match and kept until its end, so that
 * no match allocates: PCRE2 keeps its backtracking frames in the match data and reuses
 * them, and the machine code its stack. */
struct regex_request {
    pcre2_match_data *match;
    pcre2_match_context *context;
    pcre2_jit_stack *jit_stack;
};

static const char request_key[] = "velmark-regex";

static apr_status_t free_request(void *data)
{
    regex_request *rq = static_cast<regex_request *>(data);
    pcre2_match_data_free(rq->match);
    pcre2_match_context_free(rq->context);
    pcre2_jit_stack_free(rq->jit_stack);
    return APR_SUCCESS;
}

/* One per request, shared by the filter instances of its responses (an internal redirect's
 * among them); each instance keeps a pointer to it in its context. */
static regex_request *request_state(filter_ctx *ctx)
{
    if (ctx->regex_state)
        return static_cast<regex_request *>(ctx->regex_state);
    request_rec *r = ctx->f->r;
    void *data = nullptr;
    apr_pool_userdata_get(&data, request_key, r->pool);
    if (data)
        return static_cast<regex_request *>(ctx->regex_state = data);
    regex_request *rq = static_cast<regex_request *>(apr_pcalloc(r->pool, sizeof(regex_request)));
    rq->match = pcre2_match_data_create(AP_MAX_REG_MATCH, nullptr);
    rq->context = pcre2_match_context_create(nullptr);
    apr_pool_cleanup_register(r->pool, rq, free_request, apr_pool_cleanup_null);
    if (!rq->match || !rq->context)
        return nullptr;   /* tried again at the next match; the cleanup frees what was had */
    pcre2_set_match_limit(rq->context, REGEX_FIRST_TRY_LIMIT);
    pcre2_set_depth_limit(rq->context, REGEX_DEPTH_LIMIT);
    apr_pool_userdata_setn(rq, request_key, nullptr, r->pool);
    ctx->regex_state = rq;
    return rq;
}

/* One warning per rule and response (an internal redirect's response shares the pool of
 * the request it replaces, hence the request in the key). */
static void warn_stopped(filter_ctx *ctx, const url_rule *rule, int rc)
{
    request_rec *r = ctx->f->r;
    char key[80];
    snprintf(key, sizeof key, "velmark-regex-stopped-%p-%p", static_cast<const void *>(rule),
             static_cast<const void *>(r));
    void *seen = nullptr;
    apr_pool_userdata_get(&seen, key, r->pool);
    if (seen)
        return;
    apr_pool_userdata_set(rule, key, nullptr, r->pool);

    const char *why;
    PCRE2_UCHAR text[160];
    if (rc == PCRE2_ERROR_CALLOUT)
        why = "its search outran its time budget";
    else if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT)
        why = rc == PCRE2_ERROR_MATCHLIMIT ? "it backtracked past the match limit"
                                           : "it nested deeper than the depth limit";
    else if (rc == PCRE2_ERROR_NOMEMORY)
        why = "there was no memory to match it";
    else if (pcre2_get_error_message(rc, text, sizeof text) >= 0)
        why = apr_pstrdup(r->pool, reinterpret_cast<const char *>(text));
    else
        why = "matching failed";
    ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                  "%s: Rule for \"%s\" left a text unchanged: %s (logged once per rule and "
                  "response)", log_page(r),
                  rule->source, why);
}

/* ---- what one response's searches spend ------------------------------------------------ */

/* The budget of one application bounds one value or text; a page of a hundred thousand links
 * each held to the match limit would still cost seconds. So a response also keeps, for each
 * rule and for all rules together, the time its searches took: a rule that has taken
 * RULE_RESPONSE_BUDGET_MS is not tried again in the response, and once all of them together
 * have taken RESPONSE_BUDGET_MS none is. Either way the texts it would have searched stay as
 * they came, as where one search is stopped.
 *
 * No clock is read for that on an ordinary search. Each search is tried first under a match
 * limit of REGEX_FIRST_TRY_LIMIT steps at each start position (no search of the benchmark's
 * pages reaches it, and a nested repeat over a run of letters does within its first steps), and
 * charged what the application's budget timed of it (its later start positions). A search
 * that reaches that limit is made again under the full one between two readings of the
 * monotonic clock, and charged that. So what goes uncharged is, per search, one start
 * position of at most REGEX_FIRST_TRY_LIMIT steps: no more than an ordinary search costs.
 *
 * The wall's time is checked against the thread's own processor time before it stops
 * anything: once a meter has been charged a quarter of its limit, the thread's clock is read
 * (a system call, once per meter), and when the charge reaches the limit, what the thread ran
 * since then bounds what the searches can have taken of it, so that a worker the system did
 * not run meanwhile is not cut short. */
static const int64_t RULE_RESPONSE_BUDGET_MS = 250;
static const int64_t RESPONSE_BUDGET_MS = 1000;

struct spend_meter {
    int64_t spent;       /* nanoseconds charged */
    int64_t at_mark;     /* spent when the thread's clock was read (cpu_mark) */
    int64_t cpu_mark;    /* that reading; 0: not read yet */
    int64_t next_check;  /* spent at which the thread's clock is read again */
};

struct rule_spend {
    const url_rule *rule;
    spend_meter meter;
    int stopped;
};

struct regex_spend {
    spend_meter all;
    int stopped;         /* every rule: all of them used up RESPONSE_BUDGET */
    uint32_t mask;       /* slots - 1 (a power of two) */
    uint32_t count;
    rule_spend *slot;    /* open addressing by the rule's address */
};

static int64_t clock_ns(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/* Charges ns to the meter; whether it has now spent its limit of processor time. */
static int meter_over(spend_meter *m, int64_t ns, int64_t limit)
{
    m->spent += ns;
    if (m->spent < limit / 4 || (m->cpu_mark && m->spent < m->next_check))
        return 0;
    const int64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    if (!m->cpu_mark) {
        m->cpu_mark = cpu ? cpu : 1;
        m->at_mark = m->spent;
        m->next_check = limit;
        return 0;
    }
    if (m->spent - m->at_mark > cpu - m->cpu_mark)
        m->spent = m->at_mark + (cpu - m->cpu_mark);
    if (m->spent >= limit)
        return 1;
    /* Some of the charge was time the thread did not run: read it again a sixteenth of the
     * limit later, not at every search from here on. */
    m->next_check = m->spent + limit / 16;
    return 0;
}

static rule_spend *slot_of(regex_spend *sp, const url_rule *rule)
{
    uint32_t i = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(rule) >> 4) * 0x9E3779B1u);
    for (;; i++) {
        rule_spend *s = &sp->slot[i & sp->mask];
        if (s->rule == rule || !s->rule)
            return s;
    }
}

/* The rule's meter in the response's record, both made at first need (the table doubles from
 * 16 rules: a few allocations per response however many rules search). */
static rule_spend *spend_of(filter_ctx *ctx, const url_rule *rule)
{
    regex_spend *sp = ctx->regex_spend;
    apr_pool_t *pool = ctx->f->r->pool;
    if (!sp) {
        sp = static_cast<regex_spend *>(apr_pcalloc(pool, sizeof(regex_spend)));
        sp->mask = 15;
        sp->slot = static_cast<rule_spend *>(apr_pcalloc(pool, 16 * sizeof(rule_spend)));
        ctx->regex_spend = sp;
    }
    rule_spend *s = slot_of(sp, rule);
    if (s->rule)
        return s;
    if (2 * (sp->count + 1) > sp->mask + 1) {
        regex_spend grown = *sp;
        grown.mask = 2 * sp->mask + 1;
        grown.slot = static_cast<rule_spend *>(
            apr_pcalloc(pool, (grown.mask + 1) * static_cast<apr_size_t>(sizeof(rule_spend))));
        for (uint32_t i = 0; i <= sp->mask; i++)
            if (sp->slot[i].rule)
                *slot_of(&grown, sp->slot[i].rule) = sp->slot[i];
        *sp = grown;
        s = slot_of(sp, rule);
    }
    s->rule = rule;
    sp->count++;
    return s;
}

/* Charges one search of the rule; logs the rule, or all of them, once the time is used up. */
static void charge(filter_ctx *ctx, rule_spend *s, int64_t ns)
{
    regex_spend *sp = ctx->regex_spend;
    request_rec *r = ctx->f->r;
    char by[512];
    if (meter_over(&sp->all, ns, RESPONSE_BUDGET_MS * 1000000)) {
        sp->stopped = 1;
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                      "%s: All regular-expression rules' searches stopped for the rest of the "
                      "response: together they used up the %d ms of searching one response may "
                      "take (the last search by %s), and the links and texts they would have "
                      "searched pass as they came", log_page(r),
                      static_cast<int>(RESPONSE_BUDGET_MS), rule_text(s->rule, by, sizeof by));
    }
    else if (meter_over(&s->meter, ns, RULE_RESPONSE_BUDGET_MS * 1000000)) {
        s->stopped = 1;
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                      "%s: A rule's searches stopped for the rest of the response: %s used up "
                      "the %d ms of searching one rule may take in one response, and the links "
                      "and texts it would have searched pass as they came", log_page(r),
                      rule_text(s->rule, by, sizeof by),
                      static_cast<int>(RULE_RESPONSE_BUDGET_MS));
    }
}

/* Readies the budget for one more search of its application: whether the application had
 * spent it all before. */
static int begin_search(regex_budget *budget, apr_size_t len)
{
    budget->deadline = 0;
    budget->cpu_mark = 0;
    const int spent_all = budget->allowed && budget->used >= budget->allowed;
    if (!budget->allowed) {
        budget->allowed =
            REGEX_BUDGET_BASE + static_cast<int64_t>(len) * REGEX_BUDGET_PER_BYTE_NS / 1000;
        budget->deadline = UNTIMED_POSITION;
    }
    else
        budget->allowed += REGEX_BUDGET_PER_SEARCH;
    if (spent_all)
        budget->cpu_mark = CPU_AT_FIRST_CALLOUT;
    budget->left = budget->allowed > budget->used ? budget->allowed - budget->used : 0;
    return spent_all;
}

/* What the search took of the budget. A search that ran past the wall's deadline is taken to
 * have spent all that was left. */
static void end_search(regex_budget *budget, int spent_all)
{
    if (spent_all) {
        if (budget->cpu_mark > 0)
            budget->used += clock_us(CLOCK_THREAD_CPUTIME_ID) - budget->cpu_mark;
    }
    else if (budget->cpu_mark)
        budget->used = budget->allowed;
    else if (budget->deadline > 0)
        budget->used += clock_us(CLOCK_MONOTONIC) - (budget->deadline - budget->left);
}

/* One search of the text under the budget readied for it. */
static int run_search(regex_request *rq, const rule_regex *rx, regex_budget *budget,
                      PCRE2_SPTR subject, apr_size_t len)
{
    const pcre2_code *code = static_cast<const pcre2_code *>(rx->regex.re_pcre);
    /* The first search of an anchored pattern: its one start position goes untimed, and the
     * budget stays as the callout would have left it. */
    if (rx->plain && budget->deadline == UNTIMED_POSITION)
        code = static_cast<const pcre2_code *>(rx->plain);
    else
        pcre2_set_callout(rq->context, check_budget, budget);
    /* The machine code called directly skips pcre2_match's checks of its arguments, which
     * are ours and sound, and its check that the text is valid UTF-8, which a (*UTF)
     * pattern needs: those go through pcre2_match. Code the JIT refused is interpreted. */
    int rc = PCRE2_ERROR_JIT_BADOPTION;
    if (rx->jit && !rx->utf)
        rc = pcre2_jit_match(code, subject, len, 0, 0, rq->match, rq->context);
    if (rc == PCRE2_ERROR_JIT_BADOPTION)
        rc = pcre2_match(code, subject, len, 0, 0, rq->match, rq->context);
    /* The machine code ran out of the thread's stack: again on a stack of its own, if one
     * can be had (a (*UTF) pattern's text has been checked by now); out of that too, the
     * interpreter takes the same search under the depth limit. Both within what is left of
     * the same budget. */
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT && !rq->jit_stack) {
        rq->jit_stack =
            pcre2_jit_stack_create(REGEX_JIT_STACK_START, REGEX_JIT_STACK_MAX, nullptr);
        if (rq->jit_stack) {
            pcre2_jit_stack_assign(rq->context, nullptr, rq->jit_stack);
            rc = pcre2_jit_match(code, subject, len, 0, 0, rq->match, rq->context);
        }
    }
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(code, subject, len, 0, PCRE2_NO_JIT, rq->match, rq->context);
    return rc;
}

int rule_regex_search(filter_ctx *ctx, const url_rule *rule, regex_budget *budget,
                      const char *text, apr_size_t len, apr_size_t nmatch, ap_regmatch_t *pmatch)
{
    regex_request *rq = request_state(ctx);
    if (!rq) {
        warn_stopped(ctx, rule, PCRE2_ERROR_NOMEMORY);
        return REGEX_STOPPED;
    }
    const rule_regex *rx = regex_of(rule);
    if (regex_too_short(rx, len))
        return AP_REG_NOMATCH;
    rule_spend *spend = spend_of(ctx, rule);
    if (spend->stopped || ctx->regex_spend->stopped)
        return REGEX_STOPPED;
    const PCRE2_SPTR subject = reinterpret_cast<PCRE2_SPTR>(text);
    const regex_budget before = *budget;
    int spent_all = begin_search(budget, len);
    int rc = run_search(rq, rx, budget, subject, len);
    end_search(budget, spent_all);
    int64_t ns = (budget->used - before.used) * 1000;
    /* Past the first try's limit at some start position: the search is made again under the
     * full limit, its application's budget as it was before the first try, and the response
     * is charged the time it takes by the clock. */
    if (rc == PCRE2_ERROR_MATCHLIMIT) {
        const int64_t started = clock_ns(CLOCK_MONOTONIC);
        pcre2_set_match_limit(rq->context, REGEX_MATCH_LIMIT);
        *budget = before;
        spent_all = begin_search(budget, len);
        rc = run_search(rq, rx, budget, subject, len);
        end_search(budget, spent_all);
        pcre2_set_match_limit(rq->context, REGEX_FIRST_TRY_LIMIT);
        ns += clock_ns(CLOCK_MONOTONIC) - started;
    }
    if (ns)
        charge(ctx, spend, ns);
    if (rc == PCRE2_ERROR_NOMATCH)
        return AP_REG_NOMATCH;
    if (rc < 0) {
        warn_stopped(ctx, rule, rc);
        return REGEX_STOPPED;
    }
    /* As the host's ap_regexec_len fills them, for ap_pregsub: a group that did not take
     * part, or that the vector had no room for, is -1. */
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(rq->match);
    apr_size_t filled = rc == 0 ? pcre2_get_ovector_count(rq->match) : static_cast<apr_size_t>(rc);
    apr_size_t i = 0;
    for (; i < nmatch && i < filled; i++) {
        pmatch[i].rm_so = static_cast<int>(ov[2 * i]);
        pmatch[i].rm_eo = static_cast<int>(ov[2 * i + 1]);
    }
    for (; i < nmatch; i++)
        pmatch[i].rm_so = pmatch[i].rm_eo = -1;
    return 0;
}
