/* In-process cost of filtering one page, beside the floor that libxml2 itself sets.
 *
 *   inproc MODE PAGE [REPS]         time REPS runs of MODE over PAGE (CPU time); prints
 *                                   "MODE PAGE BYTES OUTBYTES median_s min_s"
 *   inproc callgrind MODE PAGE      one run, with callgrind's counters on for the run only
 *   inproc filter CTYPE OUTDIR FILE...   write each FILE through the filter with no rules
 *                                   (CTYPE "-" means no content type) into OUTDIR, named
 *                                   by its path with every '/' turned into '%'
 *
 * MODE is one of
 *   none     the filter with no rules
 *   rules    the filter with the realistic rule set (VELMARK_RULES names its file)
 *   sax      libxml2's HTML push parse with the filter's options, blocks and five empty
 *            handlers: what no filter built on this parser can go below
 *   serial   the same parse with a minimal serialiser into memory
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <valgrind/callgrind.h>

#include "velmark.h"
#include "test_host.h"

namespace {

std::string read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path);
        exit(2);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/* ---- the libxml2 floor -------------------------------------------------------------- */

/* The same options the filter sets. */
const int parser_options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                           HTML_PARSE_NOBLANKS | HTML_PARSE_NONET;

void empty_start(void *, const xmlChar *, const xmlChar **) {}
void empty_end(void *, const xmlChar *) {}
void empty_chars(void *, const xmlChar *, int) {}
void empty_comment(void *, const xmlChar *) {}

struct sink {
    std::string out;
};

void put_escaped(std::string &out, const char *t, size_t n)
{
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        const char *e;
        switch (t[i]) {
        case '&': e = "&amp;"; break;
        case '<': e = "&lt;"; break;
        case '>': e = "&gt;"; break;
        case '"': e = "&quot;"; break;
        default: continue;
        }
        out.append(t + run, i - run);
        out.append(e);
        run = i + 1;
    }
    out.append(t + run, n - run);
}

void ser_start(void *v, const xmlChar *name, const xmlChar **attrs)
{
    std::string &o = static_cast<sink *>(v)->out;
    o += '<';
    o += reinterpret_cast<const char *>(name);
    if (attrs)
        for (; attrs[0]; attrs += 2) {
            o += ' ';
            o += reinterpret_cast<const char *>(attrs[0]);
            if (attrs[1]) {
                o += "=\"";
                const char *val = reinterpret_cast<const char *>(attrs[1]);
                put_escaped(o, val, strlen(val));
                o += '"';
            }
        }
    o += '>';
}
void ser_end(void *v, const xmlChar *name)
{
    std::string &o = static_cast<sink *>(v)->out;
    o += "</";
    o += reinterpret_cast<const char *>(name);
    o += '>';
}
void ser_chars(void *v, const xmlChar *t, int n)
{
    put_escaped(static_cast<sink *>(v)->out, reinterpret_cast<const char *>(t), n);
}
void ser_cdata(void *v, const xmlChar *t, int n)
{
    static_cast<sink *>(v)->out.append(reinterpret_cast<const char *>(t), n);
}
void ser_comment(void *v, const xmlChar *t)
{
    std::string &o = static_cast<sink *>(v)->out;
    o += "<!--";
    o += reinterpret_cast<const char *>(t);
    o += "-->";
}

/* The filter's block cut: a full block ends ahead of a tag that it would cut. */
size_t block_end(const char *bytes, size_t n)
{
    if (n < FEED_BLOCK)
        return n;
    const char *lt = static_cast<const char *>(memrchr(bytes, '<', FEED_BLOCK));
    if (lt && lt != bytes && !memchr(lt, '>', bytes + FEED_BLOCK - lt))
        return static_cast<size_t>(lt - bytes);
    return FEED_BLOCK;
}

size_t bare_parse(const std::string &page, bool serialise)
{
    htmlSAXHandler sax;
    memset(&sax, 0, sizeof sax);
    sink s;
    if (serialise) {
        s.out.reserve(page.size() + page.size() / 8);
        sax.startElement = ser_start;
        sax.endElement = ser_end;
        sax.characters = ser_chars;
        sax.cdataBlock = ser_cdata;
        sax.comment = ser_comment;
    }
    else {
        sax.startElement = empty_start;
        sax.endElement = empty_end;
        sax.characters = empty_chars;
        sax.cdataBlock = empty_chars;
        sax.comment = empty_comment;
    }
    htmlParserCtxtPtr p =
        htmlCreatePushParserCtxt(&sax, &s, nullptr, 0, nullptr, XML_CHAR_ENCODING_NONE);
    xmlSwitchToEncoding(p, xmlFindCharEncodingHandler("UTF-8"));
    xmlCtxtUseOptions(p, parser_options);
    const char *b = page.data();
    size_t left = page.size();
    while (left) {
        size_t len = block_end(b, left);
        htmlParseChunk(p, b, static_cast<int>(len), 0);
        b += len;
        left -= len;
    }
    htmlParseChunk(p, nullptr, 0, 1);
    htmlFreeParserCtxt(p);
    return s.out.size();
}

/* ---- the filter ----------------------------------------------------------------------- */

/* The rule lines, one directive a line, from the file VELMARK_RULES names (filled in by
 * the benchmark script from bench/rules.conf); lines starting with '#' are comments. */
std::vector<std::string> rule_lines()
{
    const char *path = getenv("VELMARK_RULES");
    if (!path) {
        fprintf(stderr, "VELMARK_RULES must name the rule file\n");
        exit(2);
    }
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    return lines;
}

struct filter_setup {
    apr_pool_t *pool;
    dir_conf *conf;
};

filter_setup make_filter(bool rules)
{
    filter_setup s;
    apr_pool_create(&s.pool, nullptr);
    std::vector<std::string> lines;
    if (rules)
        lines = rule_lines();
    std::string error;
    s.conf = vtest::configure(s.pool, lines, &error);
    if (!s.conf) {
        fprintf(stderr, "configuration refused: %s\n", error.c_str());
        exit(2);
    }
    return s;
}

const char *page_type = "text/html; charset=utf-8";

/* Not inlined, so that callgrind can be told to count this call alone. */
__attribute__((noinline)) size_t run_once(const char *mode, const std::string &page,
                                          const filter_setup *fs)
{
    if (strcmp(mode, "sax") == 0)
        return bare_parse(page, false);
    if (strcmp(mode, "serial") == 0)
        return bare_parse(page, true);
    return vtest::filter_whole(fs->conf, page, page_type).size();
}

/* The thread's CPU time rather than the wall clock: on a shared machine a preempted run
 * would otherwise count the other work's time as ours. */
double now()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

int usage()
{
    fprintf(stderr, "usage: inproc MODE PAGE [REPS] | inproc callgrind MODE PAGE | "
                    "inproc filter CTYPE OUTDIR FILE...\n");
    return 2;
}

bool known_mode(const char *m)
{
    return !strcmp(m, "none") || !strcmp(m, "rules") || !strcmp(m, "sax") ||
           !strcmp(m, "serial");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    vtest::init();
    xmlInitParser();

    if (strcmp(argv[1], "filter") == 0) {
        if (argc < 4)
            return usage();
        filter_setup fs = make_filter(false);
        const char *ctype = strcmp(argv[2], "-") == 0 ? nullptr : argv[2];
        for (int i = 4; i < argc; i++) {
            std::string out = vtest::filter_whole(fs.conf, read_file(argv[i]), ctype);
            std::string name = argv[i];
            std::replace(name.begin(), name.end(), '/', '%');
            std::string path = std::string(argv[3]) + "/" + name;
            std::ofstream(path, std::ios::binary) << out;
        }
        return 0;
    }

    if (strcmp(argv[1], "callgrind") == 0) {
        if (argc < 4 || !known_mode(argv[2]))
            return usage();
        std::string page = read_file(argv[3]);
        filter_setup fs = make_filter(strcmp(argv[2], "rules") == 0);
        /* A warm-up run first, so that one-time initialisation (libxml2's tables, the
         * encoding handlers) is not charged to the page. */
        run_once(argv[2], page, &fs);
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        size_t out = run_once(argv[2], page, &fs);
        CALLGRIND_STOP_INSTRUMENTATION;
        CALLGRIND_DUMP_STATS_AT("page");
        printf("%s %s %zu %zu\n", argv[2], argv[3], page.size(), out);
        return 0;
    }

    if (!known_mode(argv[1]))
        return usage();
    std::string page = read_file(argv[2]);
    int reps = argc > 3 ? atoi(argv[3]) : 7;
    filter_setup fs = make_filter(strcmp(argv[1], "rules") == 0);
    size_t out = run_once(argv[1], page, &fs);
    std::vector<double> times;
    /* Small pages are repeated inside each timed run so that a run lasts long enough for
     * the clock; the figure is per page. */
    int inner = std::max(1, static_cast<int>(4000000 / (page.size() + 1)));
    for (int i = 0; i < reps; i++) {
        double t0 = now();
        for (int k = 0; k < inner; k++)
            run_once(argv[1], page, &fs);
        times.push_back((now() - t0) / inner);
    }
    std::sort(times.begin(), times.end());
    printf("%s %s %zu %zu %.9f %.9f\n", argv[1], argv[2], page.size(), out, times[times.size() / 2],
           times[0]);
    return 0;
}
