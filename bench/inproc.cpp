/* In-process cost of filtering one page through either engine, beside the floor that libxml2
 * itself sets for the libxml2 engine and the physical floor of reading and copying the page.
 *
 *   inproc MODE PAGE [REPS]         time REPS runs of MODE over PAGE (CPU time); prints
 *                                   "MODE PAGE BYTES OUTBYTES median_s min_s SAME", SAME
 *                                   being 1 when the filter's output is the page byte for
 *                                   byte (what the html5 engine without rules must give,
 *                                   and the libxml2 engine never gives for these pages)
 *   inproc callgrind MODE PAGE      one run, with callgrind's counters on for the run only
 *   inproc filter CTYPE OUTDIR FILE...   write each FILE through the filter with no rules
 *                                   (CTYPE "-" means no content type) into OUTDIR, named
 *                                   by its path with every '/' turned into '%'
 *
 *   inproc engines                  prints "html5 own" when the html5 engine is built in,
 *                                   "html5 fallback" while its sections are read by libxml2
 *
 * With VELMARK_PREFIX=/app/ the section has that published path, as the rules of a
 * <Location "/app/"> have. With VELMARK_EVICT=BYTES in the environment each timed run is one run of the page, after
 * writing to one byte in every 64 of a buffer of BYTES (64000000 is past this machine's
 * caches): what a request costs when its code and data are no longer in the caches, as
 * under httpd, where the next request of a connection is often served on another core.
 *
 * MODE is one of
 *   none     the filter with no rules (the libxml2 engine, the default)
 *   rules    the filter with the realistic rule set (VELMARK_RULES names its file)
 *   h5none   the filter with "VelmarkEngine html5" and no rules
 *   h5rules  the same with the realistic rule set
 *   css      the page as a style sheet (text/css) through "VelmarkStylesheets On", no rules
 *   cssrules the same with the realistic rule set: every URL it finds goes to the rules
 *   sax      libxml2's HTML push parse with the filter's options, blocks and five empty
 *            handlers: what no filter built on this parser can go below
 *   serial   the same parse with a minimal serialiser into memory
 *   memchr   memchr from each '<' of the page to the next: what any tokenizer that stops
 *            at markup has to do at the least
 *   memcpy   one memcpy of the page into a buffer made beforehand: what copying every
 *            byte out costs at the least
 */
#include <stdio.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/mman.h>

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

/* ---- the physical floor --------------------------------------------------------------- */

/* Read by nobody, so that the compiler keeps the scans and copies whose results no one
 * else looks at. */
volatile size_t floor_sink;

size_t memchr_scan(const std::string &page)
{
    const char *p = page.data();
    const char *end = p + page.size();
    size_t marks = 0;
    while ((p = static_cast<const char *>(memchr(p, '<', static_cast<size_t>(end - p))))) {
        marks++;
        p++;
    }
    floor_sink = marks;
    return page.size();
}

size_t memcpy_page(const std::string &page, std::string &copy)
{
    memcpy(&copy[0], page.data(), page.size());
    floor_sink = static_cast<unsigned char>(copy[page.size() / 2]);
    return copy.size();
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
    std::string copy;   /* memcpy's target, as large as the page */
};

const char *page_type = "text/html; charset=utf-8";

bool mode_is(const char *mode, const char *name)
{
    return strcmp(mode, name) == 0;
}

void make_filter(filter_setup &s, const char *mode, size_t page_size)
{
    apr_pool_create(&s.pool, nullptr);
    std::vector<std::string> lines;
    if (mode_is(mode, "h5none") || mode_is(mode, "h5rules"))
        lines.push_back("VelmarkEngine html5");
    if (mode_is(mode, "css") || mode_is(mode, "cssrules")) {
        lines.push_back("VelmarkStylesheets On");
        page_type = "text/css";
    }
    if (mode_is(mode, "rules") || mode_is(mode, "h5rules") || mode_is(mode, "cssrules")) {
        std::vector<std::string> rules = rule_lines();
        lines.insert(lines.end(), rules.begin(), rules.end());
    }
    if (mode_is(mode, "memcpy"))
        s.copy.assign(page_size, '\0');
    std::string error;
    s.conf = vtest::configure(s.pool, lines, &error);
    if (!s.conf) {
        fprintf(stderr, "configuration refused: %s\n", error.c_str());
        exit(2);
    }
    /* The published path a <Location> would give the rules (relative links that may climb
     * out of it are then looked at): VELMARK_PREFIX=/app/ */
    if (const char *prefix = getenv("VELMARK_PREFIX"))
        s.conf->prefix = prefix;
}


/* VELMARK_PIECE=N hands the page over in brigades of N bytes, as a proxy passes what it
 * reads from its back-end; VELMARK_EVICT_PIECE=BYTES writes through that many bytes before
 * each piece after the first, as when the next piece runs on a core whose caches hold other
 * work (with VELMARK_EVICT_HUGE=1 through 2 MB pages, so that the writes leave the TLB as it
 * was and empty only the caches). VELMARK_SOCKET_PIECE=1 instead makes before each piece the socket work a proxy's
 * thread makes between two pieces: the piece is sent through a loopback TCP connection and
 * received into the page where the filter reads it (the kernel writes it there, as it
 * writes the proxy's read buffer), and after every VELMARK_SOCKET_OUT bytes of pieces
 * (131072: the frame's output pass) as many bytes go out through a second connection and
 * are read back at its other end, as the core's writes to the client. */
size_t piece_size;
struct evict_buffer {
    char *p = nullptr;
    size_t n = 0;
    size_t size() const { return n; }
    bool empty() const { return !n; }
    char &operator[](size_t k) { return p[k]; }
    void assign(size_t bytes, char)
    {
        n = bytes;
        if (getenv("VELMARK_EVICT_HUGE")) {
            const size_t huge = 2u << 20;
            n = (bytes + huge - 1) / huge * huge;
            p = static_cast<char *>(aligned_alloc(huge, n));
            madvise(p, n, MADV_HUGEPAGE);
        }
        else
            p = static_cast<char *>(malloc(n));
        memset(p, 0, n);
    }
} piece_evict;
double evict_time;   /* the time spent writing through, taken off the run's */
int socket_fds[4] = {-1, -1, -1, -1};   /* in: send, receive; out: send, receive */
size_t socket_out, socket_out_due;
std::vector<char> socket_buf;

double now();

/* A connected pair of loopback TCP sockets: fds[0] sends, fds[1] receives. */
void tcp_pair(int *fds)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) ||
        listen(l, 1) || getsockname(l, reinterpret_cast<sockaddr *>(&a), &len)) {
        perror("loopback socket");
        exit(2);
    }
    fds[0] = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fds[0], reinterpret_cast<sockaddr *>(&a), sizeof a) ||
        (fds[1] = accept(l, nullptr, nullptr)) < 0) {
        perror("loopback connection");
        exit(2);
    }
    close(l);
}

void send_all(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t k = send(fd, p, n, 0);
        if (k <= 0) {
            perror("send");
            exit(2);
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
}

void recv_all(int fd, char *p, size_t n)
{
    while (n) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) {
            perror("recv");
            exit(2);
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
}

void socket_between(const char *next, size_t len)
{
    double t0 = now();
    /* What comes from the back-end, written by the kernel where the filter reads it. */
    send_all(socket_fds[0], next, len);
    recv_all(socket_fds[1], const_cast<char *>(next), len);
    socket_out_due += len;
    if (socket_out_due >= socket_out) {
        send_all(socket_fds[2], socket_buf.data(), socket_out);
        recv_all(socket_fds[3], socket_buf.data(), socket_out);
        socket_out_due = 0;
    }
    evict_time += now() - t0;
}

void evict_between(const char *next, size_t len)
{
    double t0 = now();
    for (size_t k = 0; k < piece_evict.size(); k += 64)
        piece_evict[k]++;
    /* The piece itself is warm, as a proxy has just read it from its socket. */
    unsigned sum = 0;
    for (size_t k = 0; k < len; k += 64)
        sum += static_cast<unsigned char>(next[k]);
    floor_sink = sum;
    evict_time += now() - t0;
}

/* Not inlined, so that callgrind can be told to count this call alone. */
__attribute__((noinline)) size_t run_once(const char *mode, const std::string &page,
                                          filter_setup *fs)
{
    if (mode_is(mode, "sax"))
        return bare_parse(page, false);
    if (mode_is(mode, "serial"))
        return bare_parse(page, true);
    if (mode_is(mode, "memchr"))
        return memchr_scan(page);
    if (mode_is(mode, "memcpy"))
        return memcpy_page(page, fs->copy);
    if (piece_size)
        return vtest::filter_counted_pieces(fs->conf, page.data(), page.size(), page_type,
                                            piece_size,
                                            socket_out ? socket_between :
                                            piece_evict.empty() ? nullptr : evict_between);
    return vtest::filter_counted(fs->conf, page.data(), page.size(), page_type);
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
                    "inproc filter CTYPE OUTDIR FILE... | inproc engines\n");
    return 2;
}

const char *const modes[] = {"none", "rules", "h5none", "h5rules", "sax", "serial", "memchr",
                             "memcpy", "css", "cssrules"};

bool known_mode(const char *m)
{
    for (const char *name : modes)
        if (mode_is(m, name))
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "engines") == 0) {
        printf("html5 %s\n", html5_engine.feed ? "own" : "fallback");
        return 0;
    }
    if (argc < 3)
        return usage();
    /* The timed runs hand the filter the page as one bucket that points at it and only
     * count what comes out, as httpd makes no copies of its own; the check that the output
     * is the page (filter_whole) copies it in and out. The filter's own blocks for the 20 MB
     * page would be mapped afresh and given back by malloc for every run, so that each run
     * paid the kernel's page faults for them: malloc keeps them here. */
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    vtest::init();
    xmlInitParser();
    if (const char *p = getenv("VELMARK_PIECE"))
        piece_size = strtoul(p, nullptr, 10);
    if (const char *p = getenv("VELMARK_EVICT_PIECE"))
        piece_evict.assign(strtoul(p, nullptr, 10), 0);
    if (getenv("VELMARK_SOCKET_PIECE")) {
        const char *o = getenv("VELMARK_SOCKET_OUT");
        socket_out = o ? strtoul(o, nullptr, 10) : 131072;
        socket_buf.assign(socket_out, 'x');
        tcp_pair(socket_fds);
        tcp_pair(socket_fds + 2);
        for (int fd : socket_fds) {
            int size = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }

    if (strcmp(argv[1], "filter") == 0) {
        if (argc < 4)
            return usage();
        filter_setup fs;
        make_filter(fs, "none", 0);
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
        filter_setup fs;
        make_filter(fs, argv[2], page.size());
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
    filter_setup fs;
    make_filter(fs, argv[1], page.size());
    size_t out = run_once(argv[1], page, &fs);
    bool filters = mode_is(argv[1], "none") || mode_is(argv[1], "rules") ||
                   mode_is(argv[1], "h5none") || mode_is(argv[1], "h5rules") ||
                   mode_is(argv[1], "css") || mode_is(argv[1], "cssrules");
    int same = filters && vtest::filter_whole(fs.conf, page, page_type) == page;
    std::vector<double> times;
    /* Small pages are repeated inside each timed run so that a run lasts long enough for
     * the clock; the figure is per page. The floors run a hundred times as fast as any
     * parse, so they repeat a hundred times as often. */
    double volume = mode_is(argv[1], "memchr") || mode_is(argv[1], "memcpy") ? 4e8 : 4e6;
    int inner = std::max(1, static_cast<int>(volume / static_cast<double>(page.size() + 1)));
    const char *evict_env = getenv("VELMARK_EVICT");
    std::vector<char> evict(evict_env ? strtoul(evict_env, nullptr, 10) : 0);
    if (!evict.empty())
        inner = 1;
    for (int i = 0; i < reps; i++) {
        for (size_t k = 0; k < evict.size(); k += 64)
            evict[k]++;
        evict_time = 0;
        double t0 = now();
        for (int k = 0; k < inner; k++)
            run_once(argv[1], page, &fs);
        times.push_back((now() - t0 - evict_time) / inner);
    }
    std::sort(times.begin(), times.end());
    printf("%s %s %zu %zu %.9f %.9f %d\n", argv[1], argv[2], page.size(), out,
           times[times.size() / 2], times[0], same);
    return 0;
}
