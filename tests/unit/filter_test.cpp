// The filter driven brigade by brigade: the gate, the preparation of the request, and how
// buckets of each kind are treated.
#include <gtest/gtest.h>

#include "test_host.h"

#include "http_protocol.h"

namespace {

using vtest::Request;


TEST(Filter, RewritesAWholePage)
{
    dir_conf *conf = vtest::configure(vtest::global_pool(),
                                      {"VelmarkURLMap http://back/ /app/"});
    ASSERT_NE(conf, nullptr);
    Request req(conf, "text/html");
    req.send({vtest::data("<html><body><a href=\"http://back/x\">x</a></body></html>"),
              vtest::eos()});
    EXPECT_EQ(req.output, "<html><body><a href=\"/app/x\">x</a></body></html>");
    EXPECT_STREQ(req.r->content_type, "text/html;charset=utf-8");
    EXPECT_EQ(req.kinds.back(), "EOS");
}

}  // namespace
