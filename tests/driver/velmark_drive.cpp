/* Pages through the filter in the in-process host, for tests that check many pages at once
 * against another reader (the differential test):
 *
 *   velmark_drive CONFIG CONTENT-TYPE OUTDIR FILE...
 *
 * CONFIG holds directive lines (blank lines and lines starting with '#' are skipped). Each
 * FILE goes through the filter whole; its output is written to OUTDIR under the file's base
 * name, and the error-level log lines, if any, to the same name with ".log" added. */
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_host.h"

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

int main(int argc, char **argv)
{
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
