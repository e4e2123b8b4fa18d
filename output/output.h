/* The output: what the frame and both engines write the page into. The frame passes it down
 * the chain at a FLUSH, an error and end of stream; the engines and the text buffer write
 * through out_write and its kin. */
#ifndef VELMARK_OUTPUT_H
#define VELMARK_OUTPUT_H

#include "../velmark.h"

/* The texts of VelmarkDoctype's none and of an empty element's end in HTML and XHTML, shared
 * by the configuration and the engines; the merge tells "not configured" apart from a configured
 * value by the identity of these objects, not by their content. */
extern const char doctype_none[];
extern const char tag_end_html[];
extern const char tag_end_xhtml[];

/* Writing into the output brigade. The bytes are copied into heap buckets, filled to the
 * brim, and the brigade goes down the chain only when it holds a socket write's worth
 * (out_write_more), or at a FLUSH, an error or end of stream. Each pass can cost the core a
 * writev and the client a wake-up: the plain proxy passes on every 8 KB read from the
 * back-end, and those writes are most of its CPU time; gathering OUT_PASS_SIZE makes a
 * sixteenth as many. That is twice the 64 KB the core keeps unwritten before it blocks on
 * the client, which it then does only where the socket takes less than half a pass: through
 * a reverse proxy a 1 MB page costs a few percent less CPU in 128 KB passes than in 64 KB
 * ones, in 32 KB ones a fifth more, in 256 KB ones no less than in 128. A bucket pointing into
 * the engine's bytes would have to be copied by the core whenever the socket would block.
 * The first bucket goes down as soon as it is full, so that the first byte does not wait
 * for a socket write's worth of parsing; and mod_proxy's FLUSH, sent whenever the back-end
 * has nothing more ready, sends on what is gathered of a slow page. */
#define OUT_BUCKET_SIZE APR_BUCKET_BUFF_SIZE
#define OUT_PASS_SIZE (16u * OUT_BUCKET_SIZE)

/* The write that did not fit the last bucket (out_write). */
void out_write_more(filter_ctx *ctx, const char *bytes, apr_size_t n);
/* What has been written so far goes down the chain now. */
void pass_output(filter_ctx *ctx);

/* The room left in the output's last bucket, when that is a heap bucket of ours alone
 * (*at: where the room begins); 0 otherwise. */
static inline apr_size_t out_room(const filter_ctx *ctx, char **at)
{
    apr_bucket *last = APR_BRIGADE_LAST(ctx->out);
    if (last == APR_BRIGADE_SENTINEL(ctx->out) || !APR_BUCKET_IS_HEAP(last))
        return 0;
    apr_bucket_heap *h = static_cast<apr_bucket_heap *>(last->data);
    const apr_size_t end = static_cast<apr_size_t>(last->start) + last->length;
    if (h->refcount.refcount != 1 || end >= h->alloc_len)
        return 0;
    *at = h->base + end;
    return h->alloc_len - end;
}

static inline void out_write(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    char *at;
    if (n && n <= out_room(ctx, &at)) {
        memcpy(at, bytes, n);
        APR_BRIGADE_LAST(ctx->out)->length += n;
        return;
    }
    if (n)
        out_write_more(ctx, bytes, n);
}
static inline void out_puts(filter_ctx *ctx, const char *text)
{
    out_write(ctx, text, strlen(text));
}
static inline void out_putc(filter_ctx *ctx, char c)
{
    out_write(ctx, &c, 1);
}

#endif
