// Relative references resolved as a browser's URL parser resolves them, the links that may
// climb at all, and the published prefix as the host matches a <Location> path.
#include <gtest/gtest.h>

#include <string>

#include "test_host.h"

namespace {

struct Resolution {
    const char *ref, *resolved;
};

// Against the directory "/a/b/".
const Resolution resolutions[] = {
    {"../../../x", "/x"},               // no segment above the root
    {"..", "/a/"},                      // a last ".." or "." leaves a directory
    {"../", "/a/"},
    {".", "/a/b/"},
    {"c/..", "/a/b/"},
    {"c/../d", "/a/b/d"},
    {"c//../d", "/a/b/c/d"},            // ".." drops the empty segment
    {"..%2fx", "/a/b/..%2fx"},          // an escaped slash separates nothing
    {"%2E%2e/x?y=../z#../w", "/a/x?y=../z#../w"},
    {"..\\x", "/a/x"},
    {" ../x\n", "/a/x"},
    {"...", "/a/b/..."},
};

TEST(Escapes, ResolvesAsBrowsersDo)
{
    vtest::init();
    apr_pool_t *pool;
    apr_pool_create(&pool, vtest::global_pool());
    for (const Resolution &c : resolutions)
        EXPECT_STREQ(resolve_relative(pool, "/a/b/", c.ref, strlen(c.ref)), c.resolved) << c.ref;
    apr_pool_destroy(pool);
}

TEST(Escapes, OnlyPathRelativeLinksWithDotDotSegmentsMayClimb)
{
    for (const char *v : {"../x", "a/../x", "%2e%2E", ".%2e/x", "  ../x", "..\\x", "a/.."})
        EXPECT_TRUE(url_may_climb(v, strlen(v))) << v;
    for (const char *v : {"/../x", "\\..\\x", "http://h/../x", "mailto:../x", "#../x", "?../x",
                          "x?y=../z", "x#../z", "..x/y..", "", "index.html"})
        EXPECT_FALSE(url_may_climb(v, strlen(v))) << v;
}

TEST(Escapes, PrefixMatchesAsLocationPaths)
{
    struct {
        const char *prefix, *path;
        int inside;
    } cases[] = {
        {"/trac/", "/trac/x", 1}, {"/trac/", "/trac", 0},    {"/trac/", "/tracx/", 0},
        {"/trac", "/trac", 1},    {"/trac", "/trac/x", 1},   {"/trac", "/trac?q", 1},
        {"/trac", "/tracx", 0},   {"/trac/", "/chrome/x", 0}, {"/", "/x", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(inside_prefix(c.prefix, c.path), c.inside) << c.prefix << " " << c.path;
}

}  // namespace
