// URL-carrying response headers through the filter's frame: both header tables, every line
// of a repeated header, a value whose URLs no rule changes stays the very same string, and
// the page is rewritten as usual afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apr_strings.h"

#include "test_host.h"

namespace {

using vtest::Request;

TEST(Headers, RewrittenOnceAtTheStartOfTheResponse)
{
    vtest::init();
    dir_conf *conf = vtest::configure(vtest::global_pool(), {
        R"(VelmarkURLMap "http://back.example/" "/app/")",
        R"(VelmarkURLMap "//" "//" ec)",
        R"(VelmarkURLMap "/" "/app/" ec)",
    });
    ASSERT_NE(conf, nullptr);
    Request req(conf, "text/html");
    const char *kept = apr_pstrdup(req.pool, "<//cdn.example/x.js>; rel=preload, <a.css>; rel=x");
    apr_table_setn(req.r->headers_out, "Link", kept);
    apr_table_add(req.r->headers_out, "link", "<http://back.example/m.js>; rel=modulepreload");
    apr_table_set(req.r->headers_out, "Refresh", "3;url=/next");
    apr_table_set(req.r->headers_out, "X-Other", "</not-a-place>");
    apr_table_set(req.r->err_headers_out, "Content-Location", "/en/page");
    req.send({vtest::data("<p><a href=\"/x\">x</a></p>"), vtest::eos()});

    const apr_array_header_t *elts = apr_table_elts(req.r->headers_out);
    const apr_table_entry_t *e = reinterpret_cast<const apr_table_entry_t *>(elts->elts);
    std::vector<std::string> links;
    for (int i = 0; i < elts->nelts; i++)
        if (strcasecmp(e[i].key, "Link") == 0) {
            links.push_back(e[i].val);
            if (links.size() == 1) {
                EXPECT_EQ(e[i].val, kept);   // nothing changed: no copy
            }
        }
    EXPECT_EQ(links, (std::vector<std::string>{
                         "<//cdn.example/x.js>; rel=preload, <a.css>; rel=x",
                         "</app/m.js>; rel=modulepreload"}));
    EXPECT_STREQ(apr_table_get(req.r->headers_out, "Refresh"), "3;url=/app/next");
    EXPECT_STREQ(apr_table_get(req.r->headers_out, "X-Other"), "</not-a-place>");
    EXPECT_STREQ(apr_table_get(req.r->err_headers_out, "Content-Location"), "/app/en/page");
    EXPECT_NE(req.output.find("href=\"/app/x\""), std::string::npos) << req.output;
}

}  // namespace
