/* An in-process stand-in for the httpd functions the module calls, so that tests, fuzzers
 * and benchmarks can drive the filter without a server. The module's own code, APR,
 * APR-util, libxml2 and PCRE2 are the real ones; only the host is faked, and only as far
 * as the module uses it:
 *
 *   regex wrappers    ap_regcomp/ap_pregcomp (AP_REG_DOTALL|AP_REG_DOLLAR_ENDONLY added as
 *                     httpd does), ap_regexec(_len) (unused groups set to -1), ap_pregsub
 *                     ($0-$9, "\x" escapes, NULL past 64 KiB), ap_regfree/ap_pregfree
 *   logging           ap_log_rerror_ records (level, message); everything is let through
 *   filter chain      a chain per Request: [filters ahead] -> velmark -> [filters behind]
 *                     -> sink. The sink records what arrives; other named filters forward.
 *   requests          r->uri "/page.html", r->unparsed_uri "/page.html?q=1"
 *   configuration     ap_exists_config_define (set_config_define), ap_set_flag_slot
 *   misc              ap_set_content_type, ap_strcasestr, ap_fputstrs,
 *                     ap_fprintf, ap_filter_flush, the error bucket type (ap_bucket_type_error)
 *   counters          the hooks status/counters.cpp registers are taken and never run: no
 *                     block of counters is made, so nothing is counted in-process
 *
 * Single-threaded: one test at a time in a process.
 */
#ifndef VELMARK_TEST_HOST_H
#define VELMARK_TEST_HOST_H

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "velmark.h"
#include "output/output.h"
#include "encoding/encoding.h"
#include "libxml2/libxml2.h"
#include "rewrite/rewrite.h"

namespace vtest {

/* apr_initialize, xmlInitParser and the module's register_hooks, once per process. */
void init();

/* While on, every allocation libxml2 asks for fails (xmlMemSetup), so that no parser can be
 * created. Turn it off again before the test ends. */
void fail_xml_allocations(bool on);

/* A pool that lives until the process ends, for configurations shared by many requests. */
apr_pool_t *global_pool();

/* A dir_conf built from directive lines such as `VelmarkURLMap "/a/" "/b/" R`, applied in
 * order to one record made by the module's create slot, the lines standing as lines 1, 2...
 * of the file config_file. Words are split as the host splits
 * them (quotes group, a backslash before the quote character escapes it); the argument
 * count is checked against the command's args_how; FLAG takes On or Off. On the first line
 * that is refused, returns nullptr and puts the message into *error (when given). */
dir_conf *configure(apr_pool_t *p, const std::vector<std::string> &lines,
                    std::string *error = nullptr);

constexpr char config_file[] = "test.conf";
/* What ap_exists_config_define answers for name (the server's Define and -D), until set
 * otherwise; none is defined at first. */
void set_config_define(const std::string &name, bool on);

/* The module record's merge slot: base is the enclosing section, add the enclosed one. */
dir_conf *merge(apr_pool_t *p, const dir_conf *base, const dir_conf *add);

/* One element of a brigade handed to the filter. */
struct Piece {
    enum Kind { DATA, FLUSH, EOS, ERROR, FAILING_READ } kind;
    std::string bytes;  /* DATA: the bucket's bytes (a heap bucket) */
    int status;         /* ERROR: the HTTP status of the error bucket */
};
Piece data(const std::string &bytes);
Piece flush();
Piece eos();
Piece error(int status);
Piece failing_read();  /* a data bucket whose read returns APR_EGENERAL */

/* What ap_log_rerror_ was given. */
struct LogLine {
    int level;           /* APLOG_EMERG .. APLOG_TRACE8 */
    std::string message;
};

/* One response through velmark_filter, with its own pool, request, connection and filter
 * chain. Everything the sink receives is recorded here. */
struct Request {
    /* conf is the request's per-directory configuration for the module; content_type may be
     * nullptr (no type known); proxy sets r->proxyreq to PROXYREQ_REVERSE; proto is
     * r->proto_num (1001 = HTTP/1.1, 1000 = HTTP/1.0). */
    Request(const dir_conf *conf, const char *content_type, bool proxy = true, int proto = 1001);
    ~Request();
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    apr_pool_t *pool;
    request_rec *r;
    ap_filter_t *filter;  /* velmark's instance */

    /* Puts a filter with the named record (ap_get_output_filter_handle) into the chain,
     * right ahead of velmark or right behind it. Such a filter passes everything on. */
    ap_filter_t *add_ahead(const char *name);
    ap_filter_t *add_behind(const char *name);
    /* Names of the filter records in the chain from its head to the sink (sink excluded). */
    std::vector<std::string> chain() const;

    /* Hands one brigade made of the pieces to the head of the chain (velmark's instance, or
     * what is first once it removed itself) and returns what that call returned. */
    apr_status_t send(const std::vector<Piece> &brigade);

    std::string output;              /* the data bytes passed to the sink, concatenated */
    /* When set, the sink counts the data bytes in output_bytes and keeps neither them nor
     * the bucket kinds: what a benchmark needs, without a copy that httpd never makes. */
    bool count_only = false;
    size_t output_bytes = 0;
    std::vector<std::string> kinds;  /* "DATA", "FLUSH", "EOS", "ERROR" or "META", per bucket */
    std::vector<int> error_statuses; /* the status of each error bucket that arrived */
    int passes = 0;                  /* how many brigades reached the sink */
    std::vector<LogLine> log;        /* logged for this request, in order */
    std::vector<std::string> removed;/* names of filters taken out by ap_remove_output_filter */
    int content_type_calls = 0;      /* ap_set_content_type calls */

    /* The log lines at exactly this level. */
    std::vector<std::string> messages(int level) const;
    /* kinds with runs of "DATA" folded into one, e.g. {"DATA", "ERROR", "DATA", "EOS"}. */
    std::vector<std::string> folded_kinds() const;
};

/* What the module logged for the server (not for a request) while the last configure()
 * read its lines: the directives' warnings. */
std::vector<LogLine> &startup_log();
/* The URI every Request has, and a message as the module logs it for one: that URI in front. */
inline constexpr const char request_uri[] = "/page.html?q=1";
inline std::string on_page(const std::string &message)
{
    return std::string(request_uri) + ": " + message;
}

/* Log lines not tied to a Request (none are expected from the module). */
std::vector<LogLine> &stray_log();

/* What libxml2 wrote to its generic error channel (encoding and memory errors; its
 * complaints about markup are off), one entry per line, for the tests to read and clear.
 * It keeps the first 256 lines. */
std::vector<std::string> &parser_messages();

/* A case's name as GoogleTest takes it for a parameter: every byte but letters, digits
 * and '_' becomes '_'. */
inline std::string test_name(std::string name)
{
    for (char &c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            c = '_';
    return name;
}

/* The body through the filter as one DATA bucket and EOS in one brigade. */
std::string filter_whole(const dir_conf *conf, const std::string &body,
                         const char *ctype = "text/html");
/* The body through the filter as one bucket that points at it (no copy) and EOS; the
 * output is only counted: the number of data bytes that reached the sink. For benchmarks,
 * which check the output with filter_whole and time this. */
size_t filter_counted(const dir_conf *conf, const char *body, size_t n, const char *ctype);
/* The same, the body handed over in brigades of one transient bucket of at most `piece`
 * bytes each, as a proxy passes what it reads from its back-end; `between` (if set) is given
 * each piece after the first before it goes. */
size_t filter_counted_pieces(const dir_conf *conf, const char *body, size_t n, const char *ctype,
                             size_t piece, void (*between)(const char *, size_t));
/* The same body cut at the given offsets (ascending, each in 0..size): one bucket per
 * piece, all in one brigade then EOS, or each piece in a brigade of its own and EOS last. */
std::string filter_split(const dir_conf *conf, const std::string &body, const char *ctype,
                         const std::vector<size_t> &cuts, bool brigade_per_piece);

}  // namespace vtest

#endif
