/* Pages through the filter in the in-process host, for tests that check many pages at once
 * against another reader (the differential test):
 *
 *   velmark_drive CONFIG CONTENT-TYPE OUTDIR FILE...
 *   velmark_drive --values CONFIG QUERIES ANSWERS
 *
 * CONFIG holds directive lines (blank lines and lines starting with '#' are skipped). Each
 * FILE goes through the filter whole; its output is written to OUTDIR under the file's base
 * name, and the error-level log lines, if any, to the same name with ".log" added.
 *
 * --values asks the shared rewriting routines what becomes of attribute values, as an
 * engine asks them for one start tag: QUERIES holds netstrings ("LEN:BYTES,"), per element
 * its name, its attribute count and the name/value pairs; ANSWERS gets one netstring per
 * attribute, its value as the rules and fixups leave it. */
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_host.h"
#include "rewrite/rewrite.h"

static bool read_file(const char *path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

static bool write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
    return static_cast<bool>(out);
}

/* The next netstring at *at, or false at the end or on a malformed one. */
static bool netstring(const std::string &in, size_t *at, std::string *out)
{
    size_t colon = in.find(':', *at);
    if (colon == std::string::npos)
        return false;
    size_t n = strtoul(in.c_str() + *at, nullptr, 10);
    if (colon + 1 + n >= in.size() || in[colon + 1 + n] != ',')
        return false;
    *out = in.substr(colon + 1, n);
    *at = colon + 2 + n;
    return true;
}

static int answer_values(const dir_conf *conf, const char *queries, const char *answers)
{
    std::string in, out;
    if (!read_file(queries, &in)) {
        fprintf(stderr, "cannot read %s\n", queries);
        return 2;
    }
    /* A response's context, as the frame makes it, for the routines' logging and pool. */
    vtest::Request req(conf, "text/html");
    filter_ctx ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.f = req.filter;
    ctx.conf = conf;
    for (const url_rule *rule = conf->rules; rule; rule = rule->next) {
        ctx.have_link_rules |= (rule->flags & RULE_LINKS) != 0;
        ctx.have_event_rules |= (rule->flags & RULE_EVENTS) != 0;
        ctx.have_script_rules |= (rule->flags & RULE_SCRIPT) != 0;
    }
    size_t at = 0;
    std::string element, count;
    while (at < in.size()) {
        if (!netstring(in, &at, &element) || !netstring(in, &at, &count)) {
            fprintf(stderr, "malformed query at byte %zu\n", at);
            return 2;
        }
        size_t n = strtoul(count.c_str(), nullptr, 10);
        std::vector<std::string> pairs(2 * n);
        for (auto &p : pairs)
            if (!netstring(in, &at, &p)) {
                fprintf(stderr, "malformed query at byte %zu\n", at);
                return 2;
            }
        std::vector<const char *> attrs;
        for (const auto &p : pairs)
            attrs.push_back(p.c_str());
        attrs.push_back(nullptr);
        attrs.push_back(nullptr);
        const tag_rules *tag = tag_rules_of(&ctx, element.c_str(), attrs.data());
        for (size_t i = 0; i < n; i++) {
            const std::string &value = pairs[2 * i + 1];
            const int kind = attribute_kind(&ctx, tag, pairs[2 * i].c_str());
            std::string result = value;
            if (kind != VALUE_PLAIN || conf->fixups) {
                ctx.used = 0;
                if (buf_append(&ctx, value.c_str(), value.size() + 1)) {
                    if (kind != VALUE_PLAIN) {
                        const value_place where = {element.c_str(), pairs[2 * i].c_str()};
                        rewrite_value(&ctx, kind, &where);
                    }
                    if (conf->fixups)
                        apply_fixups(conf->fixups, ctx.buf);
                    result = ctx.buf;
                }
            }
            out += std::to_string(result.size()) + ":" + result + ",";
        }
    }
    return write_file(answers, out) ? 0 : 2;
}

int main(int argc, char **argv)
{
    const bool values = argc == 5 && strcmp(argv[1], "--values") == 0;
    if (values) {
        argv++;
        argc--;
    }
    if (argc < 4) {
        fprintf(stderr, "usage: %s CONFIG CONTENT-TYPE OUTDIR FILE...\n", argv[0]);
        return 2;
    }
    std::string text;
    if (!read_file(argv[1], &text)) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);

    vtest::init();
    std::string error;
    const dir_conf *conf = vtest::configure(vtest::global_pool(), lines, &error);
    if (!conf) {
        fprintf(stderr, "configuration refused: %s\n", error.c_str());
        return 2;
    }
    if (values)
        return answer_values(conf, argv[2], argv[3]);
    int failed = 0;
    for (int i = 4; i < argc; i++) {
        std::string body;
        if (!read_file(argv[i], &body)) {
            fprintf(stderr, "cannot read %s\n", argv[i]);
            failed = 1;
            continue;
        }
        const char *base = strrchr(argv[i], '/');
        std::string out = std::string(argv[3]) + "/" + (base ? base + 1 : argv[i]);
        vtest::Request req(conf, argv[2]);
        req.send({vtest::data(body), vtest::eos()});
        std::string log;
        for (const auto &m : req.messages(APLOG_ERR))
            log += m + "\n";
        if (!write_file(out, req.output) || (!log.empty() && !write_file(out + ".log", log))) {
            fprintf(stderr, "cannot write %s\n", out.c_str());
            failed = 1;
        }
    }
    return failed;
}
