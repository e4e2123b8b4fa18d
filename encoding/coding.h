/* Content codings: what the back-end may compress a response with, so that the filter can
 * read it (encoding/coding.cpp). */
#ifndef VELMARK_CODING_H
#define VELMARK_CODING_H

#include "../velmark.h"

/* The insert_filter hook, run last: where velmark is in the request's output filters, the
 * proxied request's Accept-Encoding offers the back-end only the codings that the chain
 * ahead of velmark undoes; the client's own value is put back before the filters behind
 * velmark (DEFLATE) read it. */
void trim_accept_encoding(request_rec *r);

/* The Accept-Encoding to send on for a client's value (null when it sent none): its entries
 * for codings that INFLATE undoes (when it runs ahead) and for identity, byte for byte with
 * their q-values; "identity" when none of them is left. */
const char *trimmed_accept_encoding(apr_pool_t *pool, const char *client, int inflate_ahead);

#endif
