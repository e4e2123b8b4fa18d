/* The script engine: a response whose type VelmarkScriptTypes names (a script, JSON) is
 * gathered whole in the text buffer and, at its end, rewritten by the script rules in rule
 * order, as the text of an inline script is; every byte the rules leave alone is written as
 * it came. A rule may match anywhere, across any cut of the body, so nothing is written
 * before the end: a FLUSH waits. A body past the text limit, or holding a NUL, is written as
 * it came. */
#include <string.h>

#include "apr_strings.h"

#include "script.h"
#include "../output/output.h"
#include "../rewrite/rewrite.h"

int is_script_type(const dir_conf *conf, const char *content_type)
{
    if (!conf->script_types || !content_type)
        return 0;
    const apr_size_t n = strcspn(content_type, "; \t");
    const char *const *types = reinterpret_cast<const char *const *>(conf->script_types->elts);
    for (int i = 0; i < conf->script_types->nelts; i++)
        if (strlen(types[i]) == n && strncasecmp(types[i], content_type, n) == 0)
            return 1;
    return 0;
}

/* The engine's whole state: whether the body outgrew the buffer and now passes as it comes. */
struct script_state {
    int spilling;
};

static script_state *state_of(filter_ctx *ctx)
{
    if (!ctx->engine_state)
        ctx->engine_state = apr_pcalloc(ctx->f->r->pool, sizeof(script_state));
    return static_cast<script_state *>(ctx->engine_state);
}

static void script_begin(filter_ctx *ctx)
{
    state_of(ctx);
}

static void script_feed(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    script_state *st = state_of(ctx);
    /* A byte stays free for the terminating NUL. */
    if (!st->spilling && (n >= TEXT_LIMIT - ctx->used || !buf_append(ctx, bytes, n))) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                      "%s: Script body longer than %u bytes: written as it came, without "
                      "rewriting", log_page(ctx->f->r), TEXT_LIMIT);
        out_write(ctx, ctx->buf, ctx->used);
        ctx->used = 0;
        st->spilling = 1;
    }
    if (st->spilling)
        out_write(ctx, bytes, n);
}

static void script_flush(filter_ctx *) {}

static void script_finish(filter_ctx *ctx)
{
    script_state *st = state_of(ctx);
    if (!st->spilling && ctx->used) {
        /* The rules work on NUL-terminated text and would lose what follows a NUL. */
        if (memchr(ctx->buf, 0, ctx->used))
            out_write(ctx, ctx->buf, ctx->used);
        else
            rewrite_script_text(ctx, &response_body_place);
    }
    ctx->used = 0;
}

static void script_flush_in_window(filter_ctx *) {}

const engine_ops script_engine = {"script",     script_begin,  script_feed,
                                  script_flush, script_finish, script_flush_in_window};
