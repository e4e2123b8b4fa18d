/* libFuzzer target: one response through velmark_filter in the in-process host.
 *
 * The input's first five bytes choose the case and the rest is the body:
 *   [0] flags: bit 0 VelmarkExtended, 1 VelmarkMeta, 2 VelmarkStripComments,
 *       3 VelmarkLogVerbose, 4-5 doctype, 6-7 fixups
 *   [1] content type (low 3 bits), HTTP/1.0 (bit 3), not a proxy request (bit 4),
 *       VelmarkEngine html5 (bit 5)
 *   [2] which rules of the dictionary below are configured, one bit each
 *   [3] how the body is cut: piece count (low 4 bits), one brigade per piece (bit 4),
 *       FLUSH between pieces (bit 5), an error bucket ahead of EOS (bit 6), a failing
 *       read in the middle (bit 7)
 *   [4] seed for the cut positions */
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

const char *const rule_lines[8] = {
    "VelmarkURLMap http://back.example/ /front/",
    "VelmarkURLMap /a/ /b/ ^",
    "VelmarkURLMap \"(https?)://([a-z.]+)/\" \"$1://proxy/$2/\" R",
    "VelmarkURLMap \"\" \"<&x\" ec",
    "VelmarkURLMap \"a*\" \"\\\"'$0\" Ri",
    "VelmarkURLMap .html .htm $",
    "VelmarkURLMap java J hL",
    "VelmarkURLMap \"^/\" \"/p/\" Rs",
};

const char *const doctypes[4] = {nullptr, "VelmarkDoctype HTML", "VelmarkDoctype XHTML legacy",
                                 "VelmarkDoctype \"<!DOCTYPE x>\" x"};
const char *const fixups[4] = {nullptr, "VelmarkFixups lowercase", "VelmarkFixups dospath",
                               "VelmarkFixups lowercase dospath"};
const char *const content_types[8] = {
    "text/html",         "text/html; charset=utf-8",  "text/html; charset=ISO-8859-1",
    "text/html; charset=utf-16", "text/html; charset=Shift_JIS", "application/xhtml+xml",
    nullptr,             "text/html; charset=x-unknown-thing",
};

/* The configurations are few: build each once, as the server builds its sections once. */
const dir_conf *conf_for(uint8_t flags, uint8_t rules, bool html5)
{
    static const dir_conf *cache[2][256][256];
    const dir_conf *&slot = cache[html5][flags][rules];
    if (slot)
        return slot;
    std::vector<std::string> lines;
    if (html5) lines.push_back("VelmarkEngine html5");
    if (flags & 1) lines.push_back("VelmarkExtended On");
    if (flags & 2) lines.push_back("VelmarkMeta On");
    if (flags & 4) lines.push_back("VelmarkStripComments On");
    if (flags & 8) lines.push_back("VelmarkLogVerbose On");
    if (doctypes[(flags >> 4) & 3]) lines.push_back(doctypes[(flags >> 4) & 3]);
    if (fixups[flags >> 6]) lines.push_back(fixups[flags >> 6]);
    for (int i = 0; i < 8; i++)
        if (rules & (1 << i))
            lines.push_back(rule_lines[i]);
    std::string error;
    slot = vtest::configure(vtest::global_pool(), lines, &error);
    if (!slot) {
        fprintf(stderr, "fuzz: configuration refused: %s\n", error.c_str());
        abort();
    }
    return slot;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vtest::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const uint8_t flags = data[0], kind = data[1], rules = data[2], cut = data[3];
    uint32_t seed = data[4] * 2654435761u + 1;
    std::string body(reinterpret_cast<const char *>(data + 5), size - 5);

    const dir_conf *conf = conf_for(flags, rules, (kind & 32) != 0);
    vtest::Request req(conf, content_types[kind & 7], !(kind & 16), (kind & 8) ? 1000 : 1001);

    const size_t pieces = (cut & 15) + 1;
    std::vector<size_t> cuts;
    for (size_t i = 1; i < pieces && !body.empty(); i++) {
        seed = seed * 1103515245u + 12345u;
        cuts.push_back((seed >> 8) % (body.size() + 1));
    }
    std::sort(cuts.begin(), cuts.end());

    std::vector<vtest::Piece> brigade;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        size_t to = i < cuts.size() ? cuts[i] : body.size();
        brigade.push_back(vtest::data(body.substr(from, to - from)));
        if ((cut & 32) && i < cuts.size())
            brigade.push_back(vtest::flush());
        /* A body without a Content-Type that does not sniff as HTML is passed on as it
         * came, a bucket that cannot be read included: the host's sink would stop at it. */
        if ((cut & 128) && i == cuts.size() / 2 && content_types[kind & 7])
            brigade.push_back(vtest::failing_read());
        if (cut & 16) {
            req.send(brigade);
            brigade.clear();
        }
        from = to;
    }
    if (cut & 64)
        brigade.push_back(vtest::error(502));
    brigade.push_back(vtest::eos());
    req.send(brigade);

    /* The html5 engine with nothing to change copies every byte, unless the charset sent
     * the page to the libxml2 engine or a read failed. */
    if ((kind & 32) && rules == 0 && !(flags & 0xF4) && !(cut & 128) && req.output != body) {
        bool handed = false;
        for (const auto &line : req.log)
            handed |= line.message.find("libxml2 engine reads it") != std::string::npos ||
                      line.message.find("passed on unchanged") != std::string::npos;
        if (!handed) {
            fprintf(stderr, "fuzz: html5 output differs from input without rules\n");
            abort();
        }
    }
    /* The filter never refuses a response: what it wrote must at least not be bigger than
     * the escaping and the rules can make it (a runaway loop shows up here first). */
    if (req.output.size() > 64 * (body.size() + 1024) + 1024 * 1024) {
        fprintf(stderr, "fuzz: %zu bytes out of %zu in\n", req.output.size(), body.size());
        abort();
    }
    return 0;
}
