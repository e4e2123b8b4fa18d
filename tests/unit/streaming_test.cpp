// The parse keeps pace with the body: what has arrived is written out before end of stream,
// wherever the blocks handed to libxml2 fall in the markup.
#include <gtest/gtest.h>

#include <string>

#include "test_host.h"

namespace {

struct Case {
    const char *name;
    std::string item;  // repeated to make the page
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Streams : public ::testing::TestWithParam<Case> {};

TEST_P(Streams, OutputFollowsInputBeforeEndOfStream)
{
    // The item repeated after every length of padding, so that for one of them a block ends
    // inside the quotes of a start tag.
    const std::string &item = GetParam().item;
    for (size_t pad = 0; pad < item.size(); pad++) {
        std::string body = "<html><body><ul>\n" + std::string(pad, ' ');
        while (body.size() < 128 * 1024)
            body += item;
        vtest::Request req(vtest::configure(vtest::global_pool(), {}), "text/html");
        req.send({vtest::data(body)});
        // All but what the parser may hold for the last unfinished construct is out.
        ASSERT_GT(req.output.size(), body.size() - 16 * 1024) << "padding " << pad;
        req.send({vtest::eos()});
        ASSERT_EQ(req.kinds.back(), "EOS");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Streams,
    ::testing::Values(Case{"quoted href", "<li><a href=\"#x\">g()</a></li>\n"},
                      Case{"nested quoted", "<li><a class=\"r\" href=\"#os.getppid\"><code "
                                            "class=\"d\"><span>getppid()</span></code></a></li>\n"},
                      Case{"single quotes", "<li><a href='#x'>g</a></li>\n"}),
    [](const auto &info) {
        std::string n = info.param.name;
        for (char &c : n)
            if (c == ' ')
                c = '_';
        return n;
    });

}  // namespace
