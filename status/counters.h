/* The counters of each configuration section and rule, shown on the server's status page
 * (status/counters.cpp).
 *
 * A section is a configuration section (the server's, a virtual host's, a <Location>, a
 * <Directory>...) that holds a Velmark directive; it is numbered at its first one while the
 * configuration is read, and a rule at its VelmarkURLMap line. A response counts in the
 * section whose directives it was configured by last (the innermost one), a rewritten value
 * under the rule that rewrote it, wherever that rule's section applies.
 *
 * The counts live in one block of shared memory that the parent makes once the
 * configuration is read and before it starts its children, so that every child process
 * adds to the same numbers. A response adds a handful of atomic operations: its own
 * counts are gathered in its filter_ctx and added once, when it ends; a rule's count is
 * added as the output goes down and when the response ends (count_rule). Every restart, graceful or not, makes a new block:
 * the counts start again from zero with the configuration that the restart read. */
#ifndef VELMARK_COUNTERS_H
#define VELMARK_COUNTERS_H

#include <time.h>

#include "../velmark.h"

/* Why a response passed unfiltered. */
enum pass_reason {
    PASS_PARTIAL,       /* 206 Partial Content or a Content-Range: a slice of a page */
    PASS_NO_TRANSFORM,  /* Cache-Control: no-transform */
    PASS_TYPE,          /* a Content-Type that is not HTML */
    PASS_ENCODING,      /* a Content-Encoding that nothing ahead of the filter undoes */
    PASS_NOT_HTML,      /* no Content-Type, and the body's first bytes are not HTML */
    PASS_REASONS
};

/* Hooks: the numbering's start, the block, the warnings of each section, the status page. */
void counters_register_hooks();

/* From every directive handler: numbers the section on its first Velmark directive. */
void counters_note_section(cmd_parms *cmd, dir_conf *conf);
/* From VelmarkURLMap, once the rule is made: numbers the rule. */
void counters_note_rule(dir_conf *conf, url_rule *rule);

/* A response that the filter did not take, and why. */
void count_passed(const dir_conf *conf, int reason);
/* A response taken on: its counts go to its section when it ends (counts_end) or, where
 * it never sees its end of stream, when its request is done. */
void counts_begin(filter_ctx *ctx);
/* The end of stream of a response taken on: its counts, with the bytes still held in
 * ctx->out, go to its section, before the end of the body goes down to the client. */
void counts_end(filter_ctx *ctx);

/* The per-rule counts of the block, null where there is none (configuration test, the
 * in-process tests). */
extern uint64_t *rule_counts;

/* The values the rule counted last rewrote, added to its count in the block. */
static inline void counts_add_rule(filter_ctx *ctx)
{
    response_counts *rc = &ctx->counts;
    if (rc->pending && rule_counts)
        __atomic_fetch_add(&rule_counts[rc->pending_rule->counter], rc->pending,
                           __ATOMIC_RELAXED);
    rc->pending = 0;
}

/* n values that the rule rewrote in the response. Added to the block when another rule
 * rewrites one, when the output goes down and when the response ends, not value by value:
 * the block's counts are shared by every thread, and an atomic add on a line that the
 * other threads' rewrites keep taking costs a transfer between cores each time (most of a
 * page's links go by one rule). */
static inline void count_rule(filter_ctx *ctx, const url_rule *rule, int n)
{
    response_counts *rc = &ctx->counts;
    rc->values += n;
    if (rc->pending_rule != rule) {
        counts_add_rule(ctx);
        rc->pending_rule = rule;
    }
    rc->pending += static_cast<uint64_t>(n);
}

/* The body bytes a brigade holds: what one pass down the chain sends, a few buckets. */
static inline uint64_t counts_bytes(apr_bucket_brigade *bb)
{
    uint64_t n = 0;
    for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);
         b = APR_BUCKET_NEXT(b))
        if (b->length != static_cast<apr_size_t>(-1))
            n += b->length;
    return n;
}

/* A monotonic clock in nanoseconds, read from the vDSO: a few nanoseconds, no system call. */
static inline int64_t counts_clock()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/* The time spent in the filter is the time between its entry and its return less what the
 * filters behind it take: the clock is read where the filter is entered and left, and on
 * each side of a pass down the chain. */
static inline void counts_enter(filter_ctx *ctx)
{
    ctx->counts.nanoseconds -= counts_clock();
}
static inline void counts_leave(filter_ctx *ctx)
{
    ctx->counts.nanoseconds += counts_clock();
}

#endif
