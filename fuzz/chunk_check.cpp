/* Same page, same output, however it arrives: each document goes through the filter whole,
 * then cut at every position (small documents), in one-byte pieces, and at seeded random
 * places, in one brigade and in a brigade per piece; every output must equal the whole one.
 *
 *   chunk_check [--every N] [--one-byte N] [--random K] [--seed S] [--max-docs N] FILE|DIR...
 *
 * Built-in cases (the tricky spots of the push parser) always run. Prints one line per
 * mismatch and a closing "N passed, M failed" line; exits 1 on any mismatch. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

struct Case {
    std::string name;
    std::string body;
};

/* Places where a cut used to change, or could change, what libxml2 makes of the bytes. */
std::vector<Case> builtin_cases()
{
    std::vector<Case> c = {
        {"script-comment-write",
         "<html><body><script><!-- document.write(\"<script>x()</script>\"); --></script>"
         "<p>after</p></body></html>"},
        {"end-tags-everywhere",
         "<html><head><style>p{}</style><script>var a='</b>';</script></head><body>"
         "<p>a</p><script>if(a<b){}</script><style>a>b{}</style><textarea></x></textarea>"
         "</body></html>"},
        {"attribute-quotes",
         "<a href='x\"y' title=\"a'b\" data-x=v>t</a><img src=\"a b\" alt=><br/>"},
        {"entities", "<p>&amp;&lt;&gt;&quot;&#x41;&#65;&nosuch;&amp &copy x&</p>"},
        {"comments", "<!-- a --><!---><!-- - -- --><p>x<!--y-->z</p><!-- unterminated"},
        {"doctype-pi", "<!DOCTYPE html><?xml version=\"1.0\"?><html><p>x</p></html>"},
        {"meta-charset", "<html><head><meta charset=\"iso-8859-1\"><title>\xe9</title></head>"
                         "<body>\xe9\xe8</body></html>"},
        {"cut-start-tag", "<p class=\"a b c d e f g h i j k l m n o p q r s t\">x</p>"},
        {"bom", "\xEF\xBB\xBF<p>bom</p>"},
        {"invalid-utf8", "<p title=\"\xff\xfe\">\xc3\x28 \xe2\x82 \xf0\x9f\x98</p>"},
    };
    /* What the html5 tokenizer must hold across a cut: a reference, an end-tag candidate in
     * raw text, a comment's closing dashes, a CDATA section's end, a quoted value. */
    c.push_back({"html5-held",
                 "<p title=\"a&amp;b&#x41;&copy\">&notin;&noti x</p><script>a='</scr'+'ipt>'"
                 "</SCRIPT ><style></styl</style><textarea></textare</textarea><!-- a --!>"
                 "<!-- b --><svg><![CDATA[x]]y]]></svg><a href='http://back.example/q'"
                 " onclick=\"go('http://back.example/')\">x</a>"});
    static const char nul[] = "<p>a\0b</p><p x=\"\0\">\0</p>";
    c.push_back({"nul", std::string(nul, sizeof nul - 1)});
    /* Script ends and tags right at and around a block boundary. */
    for (size_t pad : {8180u, 8183u, 8185u, 8188u, 8190u, 8192u, 8195u}) {
        std::string body = "<html><body><script>" + std::string(pad - 20, 'x') +
                           "</script><p>after</p><style>" + std::string(8170, 'y') +
                           "</style><a href=\"http://back.example/z\">z</a></body></html>";
        c.push_back({"block-edge-" + std::to_string(pad), body});
    }
    return c;
}

bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

void collect(const std::string &path, std::vector<Case> *cases)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        DIR *d = opendir(path.c_str());
        if (!d)
            return;
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const auto &n : names)
            collect(path + "/" + n, cases);
        return;
    }
    const char *dot = strrchr(path.c_str(), '.');
    if (!dot || (strcmp(dot, ".html") && strcmp(dot, ".htm") && strcmp(dot, ".asis")))
        return;
    Case c{path, ""};
    if (read_file(path, &c.body)) {
        if (!strcmp(dot, ".asis")) {
            size_t at = c.body.find("\n\n");
            c.body = at == std::string::npos ? std::string() : c.body.substr(at + 2);
        }
        cases->push_back(c);
    }
}

int passed = 0, failed = 0;

void compare(const Case &c, const std::string &how, const std::string &want,
             const std::string &got)
{
    if (got == want) {
        passed++;
        return;
    }
    failed++;
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at])
        at++;
    fprintf(stderr, "MISMATCH %s (%s): outputs differ from byte %zu (%zu vs %zu bytes)\n",
            c.name.c_str(), how.c_str(), at, want.size(), got.size());
}

}  // namespace

int main(int argc, char **argv)
{
    size_t every_limit = 3000;  // every split position for bodies up to this size
    size_t one_byte_limit = 64 * 1024;  // one-byte pieces for bodies up to this size
    size_t max_docs = 0;                // documents from files: all, or the first N
    int random_sets = 8;
    unsigned seed = 20261220;
    std::vector<Case> cases = builtin_cases();
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--every") && i + 1 < argc)
            every_limit = strtoul(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--max-docs") && i + 1 < argc)
            max_docs = strtoul(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--one-byte") && i + 1 < argc)
            one_byte_limit = strtoul(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--random") && i + 1 < argc)
            random_sets = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = strtoul(argv[++i], nullptr, 10);
        else
            collect(argv[i], &cases);
    }
    const size_t builtin = builtin_cases().size();
    if (max_docs && cases.size() > builtin + max_docs)
        cases.resize(builtin + max_docs);
    vtest::init();

    const std::vector<std::string> rules = {
        "VelmarkExtended On", "VelmarkMeta On", "VelmarkURLMap http://back.example/ /front/",
        "VelmarkURLMap \"(https?)://([a-z.]+)/\" \"$1://proxy/$2/\" R",
        "VelmarkFixups lowercase"};
    std::vector<std::string> html5_rules = {"VelmarkEngine html5", "VelmarkDoctype HTML"};
    html5_rules.insert(html5_rules.end(), rules.begin(), rules.end());
    const std::vector<std::vector<std::string>> confs_lines = {
        {}, rules, {"VelmarkEngine html5"}, html5_rules};
    std::vector<const dir_conf *> confs;
    for (const auto &lines : confs_lines)
        confs.push_back(vtest::configure(vtest::global_pool(), lines));

    std::mt19937 rng(seed);
    size_t bytes = 0;
    for (const Case &c : cases) {
        bytes += c.body.size();
        for (size_t k = 0; k < confs.size(); k++) {
            const dir_conf *conf = confs[k];
            const std::string tag = "conf" + std::to_string(k);
            const std::string want = vtest::filter_whole(conf, c.body);
            /* The html5 engine without rules copies every byte. */
            if (k == 2)
                compare(c, tag + " html5 output is input", c.body, want);
            const size_t n = c.body.size();
            if (n <= every_limit) {
                for (size_t at = 0; at <= n; at++)
                    compare(c, tag + " cut at " + std::to_string(at), want,
                            vtest::filter_split(conf, c.body, "text/html", {at}, at & 1));
            }
            if (n <= one_byte_limit) {
                std::vector<size_t> ones;
                for (size_t at = 1; at < n; at++)
                    ones.push_back(at);
                compare(c, tag + " one-byte pieces", want,
                        vtest::filter_split(conf, c.body, "text/html", ones, true));
            }
            for (int s = 0; s < random_sets; s++) {
                std::vector<size_t> cuts;
                size_t count = 1 + rng() % 40;
                for (size_t i = 0; i < count; i++)
                    cuts.push_back(n ? rng() % (n + 1) : 0);
                std::sort(cuts.begin(), cuts.end());
                compare(c, tag + " random set " + std::to_string(s), want,
                        vtest::filter_split(conf, c.body, "text/html", cuts, s & 1));
            }
        }
    }
    printf("chunk invariance: %zu documents, %zu bytes, seed %u\n", cases.size(), bytes, seed);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
