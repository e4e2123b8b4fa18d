// The Accept-Encoding the back-end is offered: the client's entries for what the chain
// ahead of velmark undoes, byte for byte, and identity when nothing of it is left.
#include <gtest/gtest.h>

#include "test_host.h"
#include "encoding/coding.h"

namespace {

struct TrimCase {
    const char *client;   // null: the client sent none
    int inflate_ahead;
    const char *offered;
};

const TrimCase trim_cases[] = {
    {nullptr, 0, "identity"},
    {nullptr, 1, "identity"},
    {"", 1, "identity"},
    {"gzip, deflate, br, zstd", 0, "identity"},
    {"gzip, deflate, br, zstd", 1, "gzip"},
    {"br;q=1.0, gzip;q=0.8, *;q=0.1", 1, "gzip;q=0.8"},
    {"  GZip ; Q = 0.5 ,identity;q=0.2", 1, "GZip ; Q = 0.5, identity;q=0.2"},
    {"x-gzip, gzip", 1, "x-gzip, gzip"},
    // q=0 refuses a coding, in any spelling of zero; q=0.05 does not.
    {"gzip;q=0, br", 1, "identity"},
    {"gzip; q=0.000, identity;q=0", 1, "identity"},
    {"gzip;q=0.05", 1, "gzip;q=0.05"},
    {"gzip;level=0;q=1", 1, "gzip;level=0;q=1"},
    // A name that merely starts like a kept coding is another coding.
    {"gzipx, identityx, deflate", 1, "identity"},
    {",,, ,", 0, "identity"},
};

TEST(Coding, TrimmedAcceptEncoding)
{
    vtest::init();
    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, vtest::global_pool());
    for (const TrimCase &c : trim_cases) {
        SCOPED_TRACE(c.client ? c.client : "(none)");
        EXPECT_STREQ(trimmed_accept_encoding(pool, c.client, c.inflate_ahead), c.offered);
    }
    apr_pool_destroy(pool);
}

}  // namespace
