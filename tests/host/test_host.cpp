/* The stand-in host behind tests/host/test_host.h. Where the module's behaviour depends on
 * what httpd does (regex defaults, ap_pregsub's limit and escapes, the filter chain's
 * links), this follows httpd 2.4; everything else is as small as the module allows. */
#include "test_host.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cctype>
#include <map>
#include <set>
#include <stdexcept>

// pcre2.h needs the unit width before it is included. With 8, the plain pcre2_ names stand for the
// byte-wise library, so every length and offset below counts bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "apr_hooks.h"
#include "apr_strings.h"
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include "http_core.h"
#include "http_protocol.h"
#include "http_request.h"

/* ---- process state -------------------------------------------------------------- */

namespace {

// Null until init() has run, which is also how init() knows that it has. Filter records live here
// for the whole process, and each Request's pool is a child of it.
apr_pool_t *process_pool;
std::map<std::string, ap_filter_rec_t *> filter_records;  // lower-cased name -> record
// The way back from the request_rec that the module hands to a host function to the Request that
// records what happened. An entry exists from the end of Request's constructor until its pool has
// been destroyed.
std::map<const request_rec *, vtest::Request *> live_requests;
// Lines logged with a null request, or with one that has no entry in live_requests.
std::vector<vtest::LogLine> unowned_log;
std::vector<vtest::LogLine> server_log;

/* The module calls back through C code (libxml2, APR): no exception may cross it. */
[[noreturn]] void fatal(const char *what)
{
    // Ends the process instead of throwing, since the callers may be running beneath C frames.
    fprintf(stderr, "test host: %s\n", what);
    abort();
}

std::string lower(const char *s)
{
    // The cast to unsigned char matters for bytes above 127: where char is signed they would reach
    // tolower as negative values, which it does not accept.
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

/* A filter that only passes everything on, for the records tests put into the chain. */
apr_status_t forward_filter(ap_filter_t *f, apr_bucket_brigade *bb)
{
    return ap_pass_brigade(f->next, bb);
}

/* The end of every chain: records what arrives in its Request, then empties the brigade
 * as the network would. */
apr_status_t sink_filter(ap_filter_t *f, apr_bucket_brigade *bb)
{
    // The Request constructor puts its own address into the sink's ctx. Each brigade counts as one
    // pass, even an empty one.
    vtest::Request *req = static_cast<vtest::Request *>(f->ctx);
    req->passes++;
    for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);
         b = APR_BUCKET_NEXT(b)) {
        // EOS, FLUSH and ERROR buckets are metadata too, so the general metadata test has to come
        // after these three or it would swallow them all as META.
        if (APR_BUCKET_IS_EOS(b)) {
            req->kinds.push_back("EOS");
        }
        else if (APR_BUCKET_IS_FLUSH(b)) {
            req->kinds.push_back("FLUSH");
        }
        else if (AP_BUCKET_IS_ERROR(b)) {
            req->kinds.push_back("ERROR");
            req->error_statuses.push_back(static_cast<ap_bucket_error *>(b->data)->status);
        }
        else if (APR_BUCKET_IS_METADATA(b)) {
            req->kinds.push_back("META");
        }
        else {
            const char *bytes;
            apr_size_t n;
            // Reading can change a bucket in place and put the unread rest behind it. The loop
            // takes the next bucket only after the read, so it meets that rest as well.
            if (apr_bucket_read(b, &bytes, &n, APR_BLOCK_READ) != APR_SUCCESS)
                fatal("the sink could not read a bucket the filter passed");
            // For large bodies only the size is kept: output stays empty and kinds gets no DATA
            // entries, while metadata buckets are still listed.
            if (req->count_only) {
                req->output_bytes += n;
                continue;
            }
            req->output.append(bytes, n);
            req->kinds.push_back("DATA");
        }
    }
    // Destroys the buckets but leaves the brigade itself usable, so the sender can fill it again,
    // as filter_counted_pieces does.
    apr_brigade_cleanup(bb);
    return APR_SUCCESS;
}

ap_filter_rec_t *make_record(const char *name, ap_out_filter_func func)
{
    // Zeroed, so a record made without an init function has a null one. A second record under the
    // same name, in whatever case, replaces the first in the map; filters already made keep their
    // pointer to the old one.
    ap_filter_rec_t *rec = static_cast<ap_filter_rec_t *>(
        apr_pcalloc(process_pool, sizeof(ap_filter_rec_t)));
    rec->name = apr_pstrdup(process_pool, name);
    rec->filter_func.out_func = func;
    rec->ftype = AP_FTYPE_RESOURCE;
    filter_records[lower(name)] = rec;
    return rec;
}

// Compared by address to find the end of a chain, in ap_add_output_filter_handle and
// Request::chain.
ap_filter_rec_t *sink_record;

/* A data bucket whose read fails, as a broken file or socket bucket would. */
apr_status_t failing_read(apr_bucket *, const char **str, apr_size_t *len, apr_read_type_e)
{
    *str = nullptr;
    *len = 0;
    return APR_EGENERAL;
}

// Marked as data, not metadata, so that a filter will try to read it. It owns nothing, hence the
// no-op destroy, and it can be neither set aside, split nor copied.
const apr_bucket_type_t failing_type = {
    "VTEST_FAILING", 5, apr_bucket_type_t::APR_BUCKET_DATA, apr_bucket_destroy_noop,
    failing_read, apr_bucket_setaside_notimpl, apr_bucket_split_notimpl,
    apr_bucket_copy_notimpl,
};

}  // namespace

/* ---- the host functions ---------------------------------------------------------- */

/* The names ap_exists_config_define knows (set_config_define). */
static std::set<std::string> config_defines;

void vtest::set_config_define(const std::string &name, bool on)
{
    if (on)
        config_defines.insert(name);
    else
        config_defines.erase(name);
}

extern "C" {

/* Regular expressions, as httpd 2.4 wraps PCRE2. */

#define AP_PREGSUB_MAXLEN (HUGE_STRING_LEN * 8)

/* httpd's defaults, which RegexDefaultOptions changes there. */
static int default_cflags = AP_REG_DEFAULT;

AP_DECLARE(int) ap_regcomp_get_default_cflags(void)
{
    return default_cflags;
}

AP_DECLARE(void) ap_regcomp_set_default_cflags(int cflags)
{
    default_cflags = cflags;
}

AP_DECLARE(int) ap_regcomp(ap_regex_t *preg, const char *pattern, int cflags)
{
    // The process defaults are added to the caller's flags, never taken in their place. A caller
    // that wants exactly its own flags has to pass AP_REG_NO_DEFAULT.
    if (!(cflags & AP_REG_NO_DEFAULT))
        cflags |= default_cflags;
    // Set for every pattern: two groups of one pattern may carry the same name.
    uint32_t options = PCRE2_DUPNAMES;
    if (cflags & AP_REG_ICASE)
        options |= PCRE2_CASELESS;
    if (cflags & AP_REG_NEWLINE)
        options |= PCRE2_MULTILINE;
    if (cflags & AP_REG_DOTALL)
        options |= PCRE2_DOTALL;
    if (cflags & AP_REG_DOLLAR_ENDONLY)
        options |= PCRE2_DOLLAR_ENDONLY;

    int errcode;
    PCRE2_SIZE erroffset;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     options, &errcode, &erroffset, nullptr);
    // Both fields are stored before the result is checked, so after a refused pattern re_pcre is
    // null and re_erroffset tells where compilation stopped. re_nsub is set only on success.
    preg->re_erroffset = erroffset;
    preg->re_pcre = code;
    if (!code)
        return AP_REG_INVARG;
    uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    preg->re_nsub = static_cast<int>(groups);
    return 0;
}

AP_DECLARE(void) ap_regfree(ap_regex_t *preg)
{
    // PCRE2 accepts a null code here, and the pointer is cleared afterwards, so freeing the same
    // ap_regex_t twice does no harm.
    pcre2_code_free(static_cast<pcre2_code *>(preg->re_pcre));
    preg->re_pcre = nullptr;
}

static apr_status_t regex_cleanup(void *preg)
{
    ap_regfree(static_cast<ap_regex_t *>(preg));
    return APR_SUCCESS;
}

AP_DECLARE(ap_regex_t *) ap_pregcomp(apr_pool_t *p, const char *pattern, int cflags)
{
    ap_regex_t *preg = static_cast<ap_regex_t *>(apr_palloc(p, sizeof(ap_regex_t)));
    if (ap_regcomp(preg, pattern, cflags) != 0)
        return nullptr;
    // The compiled code comes from PCRE2's own allocator, not from the pool, so without this
    // cleanup it would outlive the pool. It is registered only once compilation has succeeded. The
    // last argument makes the cleanup do nothing in a child process about to exec.
    apr_pool_cleanup_register(p, preg, regex_cleanup, apr_pool_cleanup_null);
    return preg;
}

AP_DECLARE(void) ap_pregfree(apr_pool_t *p, ap_regex_t *preg)
{
    ap_regfree(preg);
    // The cleanup is withdrawn because the code is already freed; the structure itself stays in
    // the pool until the pool goes.
    apr_pool_cleanup_kill(p, preg, regex_cleanup);
}

AP_DECLARE(int) ap_regexec_len(const ap_regex_t *preg, const char *buff, apr_size_t len,
                               apr_size_t nmatch, ap_regmatch_t *pmatch, int eflags)
{
    // Each flag is translated singly, since the AP_REG_ and PCRE2_ constants are separate sets of
    // bits. The subject is given by length, so buff needs no terminating zero.
    uint32_t options = 0;
    if (eflags & AP_REG_NOTBOL)
        options |= PCRE2_NOTBOL;
    if (eflags & AP_REG_NOTEOL)
        options |= PCRE2_NOTEOL;
    if (eflags & AP_REG_NOTEMPTY)
        options |= PCRE2_NOTEMPTY;
    if (eflags & AP_REG_NOTEMPTY_ATSTART)
        options |= PCRE2_NOTEMPTY_ATSTART;
    if (eflags & AP_REG_ANCHORED)
        options |= PCRE2_ANCHORED;

    const pcre2_code *code = static_cast<const pcre2_code *>(preg->re_pcre);
    // Sized from the pattern, so there is room for every group and a successful match never
    // returns 0, PCRE2's sign for too few pairs.
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
    if (!md)
        return AP_REG_ESPACE;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(buff), len, 0, options, md, nullptr);
    int result;
    if (rc >= 0) {
        uint32_t pairs = pcre2_get_ovector_count(md);
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        // rc is one more than the highest group that took part. For (a)|(b) against "a" with
        // nmatch 10, rc is 2 and there are 3 pairs: entries 0 and 1 get offsets, and entries 2 to
        // 9 are set to -1 below, so the caller never reads leftovers from an earlier match.
        apr_size_t i = 0;
        for (; i < nmatch && i < pairs && i < static_cast<apr_size_t>(rc); i++) {
            /* PCRE2_UNSET for a group that did not take part becomes -1, as in httpd. */
            pmatch[i].rm_so = static_cast<int>(ov[2 * i]);
            pmatch[i].rm_eo = static_cast<int>(ov[2 * i + 1]);
        }
        for (; i < nmatch; i++)
            pmatch[i].rm_so = pmatch[i].rm_eo = -1;
        result = 0;
    }
    else if (rc == PCRE2_ERROR_NOMATCH) {
        result = AP_REG_NOMATCH;
    }
    else if (rc == PCRE2_ERROR_NOMEMORY) {
        result = AP_REG_ESPACE;
    }
    else {
        // Any other PCRE2 error, such as a match limit being reached, ends up here, so a caller
        // can tell it from a plain mismatch.
        result = AP_REG_ASSERT;
    }
    pcre2_match_data_free(md);
    return result;
}

AP_DECLARE(int) ap_regexec(const ap_regex_t *preg, const char *string, apr_size_t nmatch,
                           ap_regmatch_t *pmatch, int eflags)
{
    return ap_regexec_len(preg, string, strlen(string), nmatch, pmatch, eflags);
}

/* $0-$9 take the group's text (nothing for a group that did not take part); a backslash
 * takes the next character literally. NULL when the result would reach the limit. */
AP_DECLARE(char *) ap_pregsub(apr_pool_t *p, const char *input, const char *source,
                              apr_size_t nmatch, ap_regmatch_t pmatch[])
{
    // A null input or source, or more groups than httpd's maximum, is refused before any text is
    // built.
    if (!input || !source || nmatch > AP_MAX_REG_MATCH)
        return nullptr;
    std::string out;
    for (const char *s = input; *s;) {
        char c = *s++;
        // With group 1 holding "ab", the input x$1\$ becomes xab$: the digit picks the group, and
        // the backslash makes the second dollar plain. A dollar without a digit after it is copied
        // as it is, and a number at or beyond nmatch adds nothing.
        if (c == '$' && isdigit(static_cast<unsigned char>(*s))) {
            apr_size_t no = static_cast<apr_size_t>(*s++ - '0');
            if (no < nmatch && pmatch[no].rm_so >= 0 && pmatch[no].rm_so < pmatch[no].rm_eo)
                out.append(source + pmatch[no].rm_so, pmatch[no].rm_eo - pmatch[no].rm_so);
        }
        else {
            // A backslash at the very end has nothing to escape and is kept itself.
            if (c == '\\' && *s)
                c = *s++;
            out.push_back(c);
        }
        // Checked after each step, so a long group is noticed as soon as it is added.
        // HUGE_STRING_LEN is 8192 in httpd, so a result of 65535 bytes still passes and one of
        // 65536 gives null.
        if (out.size() >= AP_PREGSUB_MAXLEN)
            return nullptr;
    }
    return apr_pstrmemdup(p, out.data(), out.size());
}

AP_DECLARE(char *) ap_strcasestr(const char *s1, const char *s2)
{
    // The comparison comes before the test for the end of s1, so an empty s2 matches at once, even
    // in an empty s1.
    const size_t n = strlen(s2);
    for (const char *p = s1;; p++) {
        if (strncasecmp(p, s2, n) == 0)
            return const_cast<char *>(p);
        if (!*p)
            return nullptr;
    }
}

/* Logging: every level is let through (the request's log level is TRACE8) and recorded. */

AP_DECLARE(void) ap_log_rerror_(const char *, int, int, int level, apr_status_t,
                                const request_rec *r, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The text is formatted in the request's pool, or in the process pool when there is no
    // request. The mask strips the flag bits that httpd packs into the level, leaving a plain
    // value that Request::messages can compare.
    apr_pool_t *pool = r ? r->pool : process_pool;
    vtest::LogLine line{level & APLOG_LEVELMASK, apr_pvsprintf(pool, fmt, args)};
    va_end(args);
    auto it = live_requests.find(r);
    if (it != live_requests.end())
        it->second->log.push_back(line);
    else
        unowned_log.push_back(line);
}

/* What is logged for a server rather than a request: the directives' warnings while
 * configure() reads its lines. */
AP_DECLARE(void) ap_log_error_(const char *, int, int, int level, apr_status_t, const server_rec *,
                               const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    server_log.push_back(vtest::LogLine{level & APLOG_LEVELMASK, apr_pvsprintf(process_pool, fmt, args)});
    va_end(args);
}

/* Configuration. */

AP_DECLARE(int) ap_exists_config_define(const char *name)
{
    return config_defines.count(name) != 0;
}

AP_DECLARE_NONSTD(const char *) ap_set_flag_slot(cmd_parms *cmd, void *struct_ptr, int arg)
{
    // The command table's cmd_data reaches this function as cmd->info, through run_line, and holds
    // the byte offset of an int within the configuration structure.
    const long offset = reinterpret_cast<long>(cmd->info);
    *reinterpret_cast<int *>(static_cast<char *>(struct_ptr) + offset) = arg ? 1 : 0;
    return nullptr;
}

/* Requests and filters. */

AP_DECLARE(void) ap_set_content_type(request_rec *r, const char *ct)
{
    // Keeps the pointer, not a copy, so the string must last as long as the request. The counter
    // goes up on every call, also when the type stays the same.
    r->content_type = ct;
    auto it = live_requests.find(r);
    if (it != live_requests.end())
        it->second->content_type_calls++;
}

AP_DECLARE(ap_filter_rec_t *) ap_register_output_filter(const char *name,
                                                        ap_out_filter_func filter_func,
                                                        ap_init_filter_func filter_init,
                                                        ap_filter_type ftype)
{
    // make_record gives a default type, which is then overwritten. From here on
    // ap_get_output_filter_handle finds the filter by name.
    ap_filter_rec_t *rec = make_record(name, filter_func);
    rec->filter_init_func = filter_init;
    rec->ftype = ftype;
    return rec;
}

/* The module registers an insert_filter hook; the stand-in runs no request phases, so the
 * tests call the hook's function themselves. */
AP_DECLARE(void) ap_hook_insert_filter(ap_HOOK_insert_filter_t *, const char *const *,
                                       const char *const *, int)
{
}

/* The counters' hooks (status/counters.cpp): the stand-in reads no configuration and
 * starts no children, so no block of counters is made and nothing is counted. */
AP_DECLARE(void) ap_hook_pre_config(ap_HOOK_pre_config_t *, const char *const *,
                                    const char *const *, int)
{
}

AP_DECLARE(void) ap_hook_post_config(ap_HOOK_post_config_t *, const char *const *,
                                     const char *const *, int)
{
}

AP_DECLARE(void) ap_hook_error_log(ap_HOOK_error_log_t *, const char *const *,
                                   const char *const *, int)
{
}

AP_DECLARE(char *) ap_runtime_dir_relative(apr_pool_t *p, const char *fname)
{
    return apr_pstrdup(p, fname);
}

AP_DECLARE(int) ap_rwrite(const void *, int n, request_rec *)
{
    // Reports all n bytes as written, though nothing is kept.
    return n;
}

AP_DECLARE_NONSTD(int) ap_rprintf(request_rec *, const char *, ...)
{
    return 0;
}

AP_DECLARE(char *) ap_escape_html2(apr_pool_t *p, const char *s, int)
{
    return apr_pstrdup(p, s);
}

/* A filter added to a request goes in at the end of its chain, ahead of the sink. */
AP_DECLARE(ap_filter_t *) ap_add_output_filter_handle(ap_filter_rec_t *frec, void *ctx,
                                                      request_rec *r, conn_rec *c)
{
    ap_filter_t *f = static_cast<ap_filter_t *>(apr_pcalloc(r->pool, sizeof(ap_filter_t)));
    f->frec = frec;
    f->ctx = ctx;
    f->r = r;
    f->c = c;
    // The walk holds the address of the link rather than the filter before it, so an empty chain
    // or one that starts with the sink needs no case of its own. With velmark then the sink in the
    // chain, the new filter lands between them.
    ap_filter_t **link = &r->output_filters;
    while (*link && (*link)->frec != sink_record)
        link = &(*link)->next;
    f->next = *link;
    *link = f;
    return f;
}

AP_DECLARE(ap_filter_rec_t *) ap_get_output_filter_handle(const char *name)
{
    auto it = filter_records.find(lower(name));
    // An unknown name gets a pass-through record, which is stored, so asking again returns the
    // same one. This lets a test put a filter of any name into a chain.
    return it != filter_records.end() ? it->second : make_record(name, forward_filter);
}

AP_DECLARE(apr_status_t) ap_pass_brigade(ap_filter_t *next, apr_bucket_brigade *bb)
{
    // Passing on is a direct call, so one send runs down the whole chain before it returns. The
    // sink passes nothing on, so a null next means that a filter was linked without a successor.
    if (!next)
        fatal("a brigade was passed beyond the end of the chain");
    return next->frec->filter_func.out_func(next, bb);
}

AP_DECLARE_NONSTD(apr_status_t) ap_filter_flush(apr_bucket_brigade *bb, void *ctx)
{
    // ctx is the filter that receives the brigade, not the one that is writing.
    return ap_pass_brigade(static_cast<ap_filter_t *>(ctx), bb);
}

AP_DECLARE(void) ap_remove_output_filter(ap_filter_t *f)
{
    request_rec *r = f->r;
    // Only the link that leads to f changes; f->next stays, so a filter that removes itself while
    // running can still pass its brigade on. The removal is recorded by name below.
    for (ap_filter_t **link = &r->output_filters; *link; link = &(*link)->next) {
        if (*link == f) {
            *link = f->next;
            break;
        }
    }
    auto it = live_requests.find(r);
    if (it != live_requests.end())
        it->second->removed.push_back(f->frec->name);
}

AP_DECLARE_NONSTD(apr_status_t) ap_fputstrs(ap_filter_t *f, apr_bucket_brigade *bb, ...)
{
    va_list args;
    va_start(args, bb);
    // APR calls ap_filter_flush with f when it has to empty the brigade along the way. Otherwise
    // the strings stay in bb, and the caller must still pass it on.
    apr_status_t rv = apr_brigade_vputstrs(bb, ap_filter_flush, f, args);
    va_end(args);
    return rv;
}

AP_DECLARE_NONSTD(apr_status_t) ap_fprintf(ap_filter_t *f, apr_bucket_brigade *bb,
                                           const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    apr_status_t rv = apr_brigade_vprintf(bb, ap_filter_flush, f, fmt, args);
    va_end(args);
    return rv;
}

/* The error bucket, as httpd defines it: metadata that reads as no bytes. */

static apr_status_t error_bucket_read(apr_bucket *, const char **str, apr_size_t *len,
                                      apr_read_type_e)
{
    *str = nullptr;
    *len = 0;
    return APR_SUCCESS;
}

static void error_bucket_destroy(void *data)
{
    // Copies of the bucket share one ap_bucket_error, which is freed when the last of them goes.
    // Its message text belongs to a pool and is not freed here.
    if (apr_bucket_shared_destroy(data))
        apr_bucket_free(data);
}

AP_DECLARE_DATA const apr_bucket_type_t ap_bucket_type_error = {
    "ERROR", 5, apr_bucket_type_t::APR_BUCKET_METADATA, error_bucket_destroy,
    error_bucket_read, apr_bucket_setaside_notimpl, apr_bucket_split_notimpl,
    apr_bucket_shared_copy,
};

AP_DECLARE(apr_bucket *) ap_bucket_error_make(apr_bucket *b, int error, const char *buf,
                                              apr_pool_t *p)
{
    // The structure comes from the bucket allocator, to match the apr_bucket_free in
    // error_bucket_destroy, while the text is copied into the pool. Start and length are both 0,
    // so the bucket counts as no bytes.
    ap_bucket_error *h = static_cast<ap_bucket_error *>(
        apr_bucket_alloc(sizeof(ap_bucket_error), b->list));
    h->status = error;
    h->data = buf ? apr_pstrdup(p, buf) : nullptr;
    b = apr_bucket_shared_make(b, h, 0, 0);
    b->type = &ap_bucket_type_error;
    return b;
}

AP_DECLARE(apr_bucket *) ap_bucket_error_create(int error, const char *buf, apr_pool_t *p,
                                                apr_bucket_alloc_t *list)
{
    apr_bucket *b = static_cast<apr_bucket *>(apr_bucket_alloc(sizeof(*b), list));
    // The links, free function and allocator have to be in place before ap_bucket_error_make,
    // which allocates from b->list.
    APR_BUCKET_INIT(b);
    b->free = apr_bucket_free;
    b->list = list;
    return ap_bucket_error_make(b, error, buf, p);
}

}  // extern "C"

/* ---- the test API ------------------------------------------------------------------ */

namespace {

std::vector<std::string> library_messages;

/* libxml2 reports what it cannot hand to a SAX handler (encoding and memory errors) here;
 * the parser's own complaints about markup are silenced by the module's options. */
void record_library_message(void *, const char *fmt, ...)
{
    // One call adds at most 1023 characters; anything longer is cut.
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    /* Bounded, so that a fuzzer that never clears it keeps flat memory. */
    if (!library_messages.empty() && library_messages.back().back() != '\n') {
        // libxml2 may deliver one message in several calls, so text is joined to the last entry
        // until that ends in a newline: "bad " and then "input\n" make one entry. The size is
        // checked before joining, so an entry can pass 4096 by one piece.
        if (library_messages.back().size() < 4096)
            library_messages.back() += text;
    }
    else if (library_messages.size() < 256) {
        library_messages.push_back(text);
    }
}

/* libxml2's allocator while failure is on: every allocation fails, so that no parser can be
 * created. Blocks allocated before keep being freed with the C library's free. */
void *refuse_malloc(size_t) { return nullptr; }
void *refuse_realloc(void *, size_t) { return nullptr; }
char *refuse_strdup(const char *) { return nullptr; }

}  // namespace

namespace vtest {

void fail_xml_allocations(bool on)
{
    // Comes first so that libxml2 sets itself up with a working allocator. The switch holds for
    // the whole process until it is called with false.
    init();
    if (on)
        xmlMemSetup(free, refuse_malloc, refuse_realloc, refuse_strdup);
    else
        xmlMemSetup(free, malloc, realloc, strdup);
}

void init()
{
    if (process_pool)
        return;
    // The order counts: APR has to be running before a pool is made, and the process pool has to
    // exist before make_record and the module's hook registration, which both allocate from it.
    apr_initialize();
    /* Frees what configurations kept in the process pool hold, compiled patterns included,
     * so that a leak checker sees only what the module itself leaks. */
    atexit(apr_terminate);
    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, record_library_message);
    apr_pool_create(&process_pool, nullptr);
    /* Where APR-util keeps the optional hooks that the module registers, as httpd sets it. */
    apr_hook_global_pool = process_pool;
    // Index 0 matches the single slot that each Request gives its per_dir_config vector; a
    // different index would read past that slot.
    velmark_module.module_index = 0;
    sink_record = make_record("VTEST_SINK", sink_filter);
    velmark_module.register_hooks(process_pool);
}

apr_pool_t *global_pool()
{
    init();
    return process_pool;
}

std::vector<LogLine> &startup_log()
{
    // Handed out by reference, so a test can clear it. configure() also empties it at each call.
    return server_log;
}

std::vector<LogLine> &stray_log()
{
    return unowned_log;
}

std::vector<std::string> &parser_messages()
{
    return library_messages;
}

/* Words of a directive line, split as the host's configuration reader does. */
static std::vector<std::string> split_words(const std::string &line)
{
    // The line: Name "a \"b" \d gives the words Name, a "b and \d. Inside quotes a backslash is
    // dropped only before the same quote character, so the backslashes of a regular expression
    // survive. An empty pair of quotes gives an empty word, and a quote that is never closed takes
    // the rest of the line.
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
            i++;
        if (i >= line.size())
            break;
        std::string word;
        char quote = line[i];
        if (quote == '"' || quote == '\'') {
            for (i++; i < line.size() && line[i] != quote; i++) {
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == quote)
                    i++;
                word.push_back(line[i]);
            }
            i++;
        }
        else {
            // A quote in the middle of an unquoted word is an ordinary character; only one at the
            // start opens quoting.
            while (i < line.size() && !isspace(static_cast<unsigned char>(line[i])))
                word.push_back(line[i++]);
        }
        words.push_back(word);
    }
    return words;
}

static const command_rec *find_command(const std::string &name)
{
    // The table ends at the entry with a null name. Directive names match in any case, as in
    // httpd.
    for (const command_rec *c = velmark_cmds; c->name; c++)
        if (strcasecmp(c->name, name.c_str()) == 0)
            return c;
    return nullptr;
}

using take3_fn = const char *(*)(cmd_parms *, void *, const char *, const char *, const char *);
using flag_fn = const char *(*)(cmd_parms *, void *, int);

/* Runs one line against conf, as line `number` of config_file; returns the refusal or
 * nullptr. */
static const char *run_line(apr_pool_t *p, dir_conf *conf, const std::string &line,
                            unsigned number)
{
    std::vector<std::string> words = split_words(line);
    if (words.empty())
        return nullptr;
    const command_rec *cmd = find_command(words[0]);
    if (!cmd)
        return apr_psprintf(p, "Invalid command '%s'", words[0].c_str());
    const size_t n = words.size() - 1;

    cmd_parms parms;
    // Fields not set below stay zero, so a handler that reads another one sees null or 0.
    memset(&parms, 0, sizeof(parms));
    parms.pool = p;
    parms.temp_pool = p;
    parms.info = cmd->cmd_data;
    parms.cmd = cmd;
    ap_directive_t directive;
    memset(&directive, 0, sizeof(directive));
    directive.directive = cmd->name;
    directive.filename = vtest::config_file;
    directive.line_num = number;
    parms.directive = &directive;
    // Static, so it starts zeroed and a pointer to it stays good after this call. All directives
    // share it.
    static server_rec server;
    parms.server = &server;

    // Arguments that were not given come out as null, which is how a handler with optional ones
    // learns of their absence.
    auto arg = [&](size_t i) { return i < n ? words[i + 1].c_str() : nullptr; };
    size_t least = 0, most = 0;
    switch (cmd->args_how) {
    case TAKE1: least = most = 1; break;
    case TAKE2: least = most = 2; break;
    case TAKE3: least = most = 3; break;
    case TAKE12: least = 1; most = 2; break;
    case TAKE23: least = 2; most = 3; break;
    case TAKE123: least = 1; most = 3; break;
    case TAKE13: least = 1; most = 3; break;
    case FLAG: {
        if (n != 1 || (strcasecmp(arg(0), "on") != 0 && strcasecmp(arg(0), "off") != 0))
            return apr_psprintf(p, "%s must be On or Off", cmd->name);
        // The handler gets 1 or 0 rather than the word; anything but on or off, in any case, was
        // refused above. The pointer is cast back to the handler's own type before the call.
        flag_fn fn = reinterpret_cast<flag_fn>(reinterpret_cast<void (*)(void)>(cmd->func));
        return fn(&parms, conf, strcasecmp(arg(0), "on") == 0);
    }
    case ITERATE: {
        /* Once per word, as the host calls it. */
        if (n == 0)
            return apr_psprintf(p, "%s requires at least one argument, %s", cmd->name,
                                cmd->errmsg);
        using take1_fn = const char *(*)(cmd_parms *, void *, const char *);
        // Stops at the first word refused; the words before it have already taken effect on conf.
        take1_fn fn = reinterpret_cast<take1_fn>(reinterpret_cast<void (*)(void)>(cmd->func));
        for (size_t i = 0; i < n; i++)
            if (const char *refused = fn(&parms, conf, arg(i)))
                return refused;
        return nullptr;
    }
    default:
        return apr_psprintf(p, "%s: argument kind %d is not supported here", cmd->name,
                            static_cast<int>(cmd->args_how));
    }
    if (n < least || n > most)
        return apr_psprintf(p, "%s takes %zu to %zu arguments, %s", cmd->name, least, most,
                            cmd->errmsg);
    take3_fn fn = reinterpret_cast<take3_fn>(reinterpret_cast<void (*)(void)>(cmd->func));
    return fn(&parms, conf, arg(0), arg(1), arg(2));
}

dir_conf *configure(apr_pool_t *p, const std::vector<std::string> &lines, std::string *error)
{
    init();
    dir_conf *conf = static_cast<dir_conf *>(velmark_module.create_dir_config(p, nullptr));
    // Emptied after the configuration is created, so startup_log() then holds just what this set
    // of lines caused to be logged.
    server_log.clear();
    unsigned number = 0;
    for (const std::string &line : lines) {
        // Numbers start at 1 and count the entries of lines, blank ones included. The first
        // refusal ends the run, and the half-filled configuration is left to the pool.
        if (const char *refusal = run_line(p, conf, line, ++number)) {
            if (error)
                *error = refusal;
            return nullptr;
        }
    }
    if (error)
        error->clear();
    return conf;
}

dir_conf *merge(apr_pool_t *p, const dir_conf *base, const dir_conf *add)
{
    init();
    // The hook takes plain void pointers, so the const has to be cast away here.
    return static_cast<dir_conf *>(velmark_module.merge_dir_config(
        p, const_cast<dir_conf *>(base), const_cast<dir_conf *>(add)));
}

Piece data(const std::string &bytes) { return Piece{Piece::DATA, bytes, 0}; }
Piece flush() { return Piece{Piece::FLUSH, {}, 0}; }
Piece eos() { return Piece{Piece::EOS, {}, 0}; }
Piece error(int status) { return Piece{Piece::ERROR, {}, status}; }
Piece failing_read() { return Piece{Piece::FAILING_READ, {}, 0}; }

Request::Request(const dir_conf *conf, const char *content_type, bool proxy, int proto)
{
    init();
    // A child pool for everything the request allocates, so the destructor can free it in one
    // stroke. The process pool would take it along too.
    apr_pool_create(&pool, process_pool);

    server_rec *s = static_cast<server_rec *>(apr_pcalloc(pool, sizeof(server_rec)));
    s->log.level = APLOG_TRACE8;
    conn_rec *c = static_cast<conn_rec *>(apr_pcalloc(pool, sizeof(conn_rec)));
    c->pool = pool;
    c->base_server = s;
    c->bucket_alloc = apr_bucket_alloc_create(pool);

    r = static_cast<request_rec *>(apr_pcalloc(pool, sizeof(request_rec)));
    r->pool = pool;
    r->connection = c;
    r->server = s;
    r->log = &s->log;
    r->proxyreq = proxy ? PROXYREQ_REVERSE : PROXYREQ_NONE;
    r->proto_num = proto;
    // proto is major times 1000 plus minor: 1001 becomes HTTP/1.1.
    r->protocol = apr_psprintf(pool, "HTTP/%d.%d", proto / 1000, proto % 1000);
    r->content_type = content_type ? apr_pstrdup(pool, content_type) : nullptr;
    r->status = HTTP_OK;
    r->uri = apr_pstrdup(pool, "/page.html");
    r->unparsed_uri = apr_pstrdup(pool, vtest::request_uri);
    r->headers_in = apr_table_make(pool, 4);
    r->headers_out = apr_table_make(pool, 8);
    r->err_headers_out = apr_table_make(pool, 4);
    r->subprocess_env = apr_table_make(pool, 4);
    r->notes = apr_table_make(pool, 4);
    // The vector has one slot, at the module's index 0. It holds conf itself, not a copy, so the
    // configuration must outlive the Request.
    void **vector = static_cast<void **>(apr_pcalloc(pool, sizeof(void *)));
    vector[0] = const_cast<dir_conf *>(conf);
    r->per_dir_config = reinterpret_cast<ap_conf_vector_t *>(vector);

    ap_filter_t *sink = static_cast<ap_filter_t *>(apr_pcalloc(pool, sizeof(ap_filter_t)));
    sink->frec = sink_record;
    // The sink writes through this pointer and live_requests keeps it as well, so the Request has
    // to stay at one address for as long as it lives.
    sink->ctx = this;
    sink->r = r;
    sink->c = c;

    filter = static_cast<ap_filter_t *>(apr_pcalloc(pool, sizeof(ap_filter_t)));
    // The lookup finds the record that the module registered in init(). Its filter_init_func is
    // not run here.
    filter->frec = ap_get_output_filter_handle("velmark");
    filter->next = sink;
    filter->r = r;
    filter->c = c;
    r->output_filters = filter;

    live_requests[r] = this;
}

Request::~Request()
{
    /* The pool's cleanups may still log (and free the parser): keep the record until then. */
    apr_pool_destroy(pool);
    live_requests.erase(r);
}

static ap_filter_t *new_filter(Request *req, const char *name, ap_filter_t *next)
{
    // Sets only the new filter's own link forward; the caller has to point the filter before it at
    // the result.
    ap_filter_t *f = static_cast<ap_filter_t *>(apr_pcalloc(req->pool, sizeof(ap_filter_t)));
    f->frec = ap_get_output_filter_handle(name);
    f->next = next;
    f->r = req->r;
    f->c = req->r->connection;
    return f;
}

ap_filter_t *Request::add_ahead(const char *name)
{
    // Goes directly before the filter under test, so after adding A and then B the chain reads A,
    // B, velmark.
    ap_filter_t **link = &r->output_filters;
    while (*link && *link != filter)
        link = &(*link)->next;
    ap_filter_t *f = new_filter(this, name, filter);
    *link = f;
    return f;
}

ap_filter_t *Request::add_behind(const char *name)
{
    // Goes directly behind the filter under test, so the latest one added comes first: A and then
    // B gives velmark, B, A.
    ap_filter_t *f = new_filter(this, name, filter->next);
    filter->next = f;
    return f;
}

std::vector<std::string> Request::chain() const
{
    std::vector<std::string> names;
    for (ap_filter_t *f = r->output_filters; f && f->frec != sink_record; f = f->next)
        names.push_back(f->frec->name);
    return names;
}

apr_status_t Request::send(const std::vector<Piece> &pieces)
{
    apr_bucket_alloc_t *list = r->connection->bucket_alloc;
    apr_bucket_brigade *bb = apr_brigade_create(pool, list);
    for (const Piece &piece : pieces) {
        apr_bucket *b = nullptr;
        switch (piece.kind) {
        case Piece::DATA:
            // With no free function given, APR copies the bytes, so the pieces may go away after
            // the call.
            b = apr_bucket_heap_create(piece.bytes.data(), piece.bytes.size(), nullptr, list);
            break;
        case Piece::FLUSH: b = apr_bucket_flush_create(list); break;
        case Piece::EOS: b = apr_bucket_eos_create(list); break;
        case Piece::ERROR: b = ap_bucket_error_create(piece.status, nullptr, pool, list); break;
        case Piece::FAILING_READ:
            // Built by hand because APR has no maker for this type. The length of 1 keeps it from
            // looking empty, which could let a filter skip the read that is meant to fail.
            b = static_cast<apr_bucket *>(apr_bucket_alloc(sizeof(*b), list));
            APR_BUCKET_INIT(b);
            b->free = apr_bucket_free;
            b->list = list;
            b->type = &failing_type;
            b->length = 1;
            b->start = 0;
            b->data = nullptr;
            break;
        }
        APR_BRIGADE_INSERT_TAIL(bb, b);
    }
    // The head of the chain is looked up at each send, so filters added ahead see the data first,
    // and one that has removed itself is passed by on later sends.
    apr_status_t rv = ap_pass_brigade(r->output_filters, bb);
    // Also frees buckets that a filter left in the brigade, as it may after an error. The status
    // returned is the chain's own.
    apr_brigade_destroy(bb);
    return rv;
}

std::vector<std::string> Request::messages(int level) const
{
    std::vector<std::string> out;
    for (const LogLine &line : log)
        if (line.level == level)
            out.push_back(line.message);
    return out;
}

std::vector<std::string> Request::folded_kinds() const
{
    std::vector<std::string> out;
    // Only neighbouring DATA entries are merged: DATA, DATA, FLUSH, DATA becomes DATA, FLUSH,
    // DATA. A test can then compare the order without depending on how the data was divided into
    // buckets.
    for (const std::string &k : kinds)
        if (!(k == "DATA" && !out.empty() && out.back() == "DATA"))
            out.push_back(k);
    return out;
}

std::string filter_whole(const dir_conf *conf, const std::string &body, const char *ctype)
{
    Request req(conf, ctype);
    req.send({data(body), eos()});
    return req.output;
}

size_t filter_counted(const dir_conf *conf, const char *body, size_t n, const char *ctype)
{
    Request req(conf, ctype);
    req.count_only = true;
    apr_bucket_alloc_t *list = req.r->connection->bucket_alloc;
    apr_bucket_brigade *bb = apr_brigade_create(req.pool, list);
    // The bucket points straight at body without copying it, so the host adds no copy of the
    // input; body must stay unchanged during the call.
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_immortal_create(body, n, list));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(list));
    ap_pass_brigade(req.r->output_filters, bb);
    apr_brigade_destroy(bb);
    return req.output_bytes;
}

size_t filter_counted_pieces(const dir_conf *conf, const char *body, size_t n, const char *ctype,
                             size_t piece, void (*between)(const char *, size_t))
{
    Request req(conf, ctype);
    req.count_only = true;
    apr_bucket_alloc_t *list = req.r->connection->bucket_alloc;
    apr_bucket_brigade *bb = apr_brigade_create(req.pool, list);
    // piece must be above 0, or from would never advance. A body of 10 bytes with piece 4 goes out
    // as 4, 4 and 2 bytes, and an empty one as EOS alone.
    for (size_t from = 0; from < n; from += piece) {
        size_t len = std::min(piece, n - from);
        // Called before every piece but the first, when the pass of the piece before it has
        // returned: with 10 bytes and piece 4, at offsets 4 and 8.
        if (from && between)
            between(body + from, len);
        // A transient bucket promises its bytes only until the pass returns, so a filter that
        // holds on to data has to set it aside. The callback can show whether it did, by changing
        // memory already sent.
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_transient_create(body + from, len, list));
        ap_pass_brigade(req.r->output_filters, bb);
        apr_brigade_cleanup(bb);
    }
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(list));
    ap_pass_brigade(req.r->output_filters, bb);
    apr_brigade_destroy(bb);
    return req.output_bytes;
}

std::string filter_split(const dir_conf *conf, const std::string &body, const char *ctype,
                         const std::vector<size_t> &cuts, bool brigade_per_piece)
{
    Request req(conf, ctype);
    std::vector<Piece> pieces;
    size_t from = 0;
    // For "abcdef" the cuts 2, 2 and 5 give "ab", an empty piece, "cde" and "f". Equal cuts are
    // therefore a way to send an empty data bucket. A cut that goes back or lies beyond the body
    // throws before anything is sent.
    for (size_t cut : cuts) {
        if (cut < from || cut > body.size())
            throw std::invalid_argument("cuts must ascend within the body");
        pieces.push_back(data(body.substr(from, cut - from)));
        from = cut;
    }
    pieces.push_back(data(body.substr(from)));
    if (brigade_per_piece) {
        // Every piece travels in its own brigade, with EOS in one more, so the filter has to carry
        // its state from call to call. Otherwise all buckets arrive in a single call.
        for (const Piece &p : pieces)
            req.send({p});
        req.send({eos()});
    }
    else {
        pieces.push_back(eos());
        req.send(pieces);
    }
    return req.output;
}

}  // namespace vtest
