/* The text buffer in which one attribute value, or the text of one script, style element or
 * comment, is rewritten: a block that grows in 8192-byte steps up to TEXT_LIMIT and is
 * released with the request. */
#include <stdlib.h>
#include <string.h>

#include "rewrite.h"
#include "../blocks.h"
#include "../output/output.h"

/* Past a megabyte the block is a mapping of its own (blocks.h), which goes back to the system
 * with the request: a hostile page's 16 MB text would otherwise stay with the worker's heap.
 * The request's cleanup frees it as it stands then. */
struct text_block {
    void *p;
    apr_size_t size;
};

static apr_status_t free_text_block(void *data)
{
    text_block *b = static_cast<text_block *>(data);
    block_free(b->p, b->size);
    return APR_SUCCESS;
}

/* Room for n more bytes beyond `used`. Returns 0, leaving the buffer as it was, when the
 * text would outgrow TEXT_LIMIT or no bigger block can be had. */
int buf_reserve(filter_ctx *ctx, apr_size_t n)
{
    if (ctx->size - ctx->used >= n)
        return 1;
    if (n > TEXT_LIMIT - ctx->used)
        return 0;
    apr_size_t want = static_cast<apr_size_t>(ctx->used) + n;
    /* Past a megabyte the block grows by a quarter at least, so that a text gathered in
     * small pieces is not copied again for every step where realloc has to move it. */
    if (ctx->size >= (1u << 20) && want < ctx->size + ctx->size / 4u)
        want = ctx->size + ctx->size / 4u;
    if (want > TEXT_LIMIT)
        want = TEXT_LIMIT;
    apr_size_t size = block_room((want + 8191) / 8192 * 8192);
    char *block = static_cast<char *>(block_resize(ctx->buf, ctx->size, size));
    if (!block) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ctx->f->r,
                      "%s: Out of memory growing the text buffer to %lu bytes", log_page(ctx->f->r),
                      static_cast<unsigned long>(size));
        return 0;
    }
    if (!ctx->buf_block) {
        apr_pool_t *pool = ctx->f->r->pool;
        ctx->buf_block = static_cast<text_block *>(apr_palloc(pool, sizeof(text_block)));
        apr_pool_cleanup_register(pool, ctx->buf_block, free_text_block, apr_pool_cleanup_null);
    }
    ctx->buf_block->p = ctx->buf = block;
    ctx->buf_block->size = ctx->size = static_cast<uint32_t>(size);
    return 1;
}

int buf_append(filter_ctx *ctx, const char *bytes, apr_size_t n)
{
    if (!buf_reserve(ctx, n))
        return 0;
    memcpy(ctx->buf + ctx->used, bytes, n);
    ctx->used += static_cast<uint32_t>(n);
    return 1;
}

void rewrite_script_text(filter_ctx *ctx, const value_place *where)
{
    if (!buf_append(ctx, "", 1)) {
        /* No room even for the NUL: write what is held as it is. */
        out_write(ctx, ctx->buf, ctx->used);
        return;
    }
    rewrite_script_rules(ctx, where);
    out_puts(ctx, ctx->buf);
}

