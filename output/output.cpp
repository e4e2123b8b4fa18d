/* The output brigade: heap buckets filled to the brim, passed down the chain a socket
 * write's worth at a time (output.h). */
#include <string.h>

#include "output.h"
#include "../status/counters.h"

const char doctype_none[] = "";
const char tag_end_html[] = ">";
const char tag_end_xhtml[] = " />";

void pass_output(filter_ctx *ctx)
{
    if (!APR_BRIGADE_EMPTY(ctx->out)) {
        if (!ctx->counts.done) {
            ctx->counts.bytes_out += counts_bytes(ctx->out);
            counts_add_rule(ctx);
        }
        /* The filters behind take their own time. */
        counts_leave(ctx);
        ap_pass_brigade(ctx->f->next, ctx->out);
        counts_enter(ctx);
        apr_brigade_cleanup(ctx->out);
        ctx->out_passed = 1;
    }
    ctx->out_held = 0;
}

/* The write that did not fit the last bucket: what fits goes there, the rest into new
 * buckets, and the gathered output goes down before a bucket past a socket write's worth
 * (or, until some has gone, past the first bucket) is begun. */
void out_write_more(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    apr_bucket_brigade *out = ctx->out;
    char *at;
    if (const apr_size_t room = out_room(ctx, &at)) {
        const apr_size_t take = n < room ? n : room;
        memcpy(at, bytes, take);
        APR_BRIGADE_LAST(out)->length += take;
        bytes += take;
        n -= take;
    }
    while (n) {
        if (ctx->out_held >= (ctx->out_passed ? OUT_PASS_SIZE : OUT_BUCKET_SIZE))
            pass_output(ctx);
        char *buf = static_cast<char *>(apr_bucket_alloc(OUT_BUCKET_SIZE, out->bucket_alloc));
        apr_bucket *b = apr_bucket_heap_create(buf, OUT_BUCKET_SIZE, apr_bucket_free,
                                               out->bucket_alloc);
        const apr_size_t take = n < OUT_BUCKET_SIZE ? n : OUT_BUCKET_SIZE;
        memcpy(buf, bytes, take);
        b->length = take;
        APR_BRIGADE_INSERT_TAIL(out, b);
        ctx->out_held += OUT_BUCKET_SIZE;
        bytes += take;
        n -= take;
    }
}
