/* The counters of each section and rule: numbered while the configuration is read, counted
 * in memory that the parent shares with every child, shown by mod_status on server-status
 * (HTML) and server-status?auto (one "Key: value" line each). */
#include <string.h>

#include "counters.h"

#include "http_core.h"
#include "http_protocol.h"
#include "apr_optional_hooks.h"
#include "apr_shm.h"
#include "apr_strings.h"

/* mod_status's optional hook, as httpd 2.4 declares it in mod_status.h: the minimal host
 * that scripts/setup.sh installs keeps no module's header, and the hook is found by its
 * name at run time, so the two declarations it takes are written here. Where mod_status is
 * not loaded, nothing calls it. */
#define AP_STATUS_SHORT 0x1   /* the ?auto form */
typedef int ap_HOOK_status_hook_t(request_rec *r, int flags);

uint64_t *rule_counts;

namespace {

/* One section's counts in the shared block; a line of its own for each, so that children
 * counting in different sections do not contend for one. */
struct alignas(64) section_counts {
    uint64_t filtered;
    uint64_t passed[PASS_REASONS];
    uint64_t values;
    uint64_t bytes_in;
    uint64_t bytes_out;
    uint64_t nanoseconds;
    uint64_t warnings;
    uint64_t errors;
};

/* What the status page says of a section. */
struct section_record {
    const char *name;       /* "<Location "/app/">", or the server's */
    const char *file;
    int line;
    const dir_conf *conf;   /* its own record, which holds its own rules; null for slot 0 */
};

/* The sections numbered while the configuration is read, slot 0 standing for responses
 * outside every section with a Velmark directive; made anew in the configuration pool at
 * every reading. */
apr_array_header_t *sections;
unsigned int rules_numbered;
int numbering;

/* The shared block: one section_counts per section, then one count per rule (slot 0 for
 * rules made outside the numbering). */
section_counts *section_block;
int section_total;

struct pass_name {
    const char *key;    /* ?auto */
    const char *label;  /* HTML */
};
const pass_name pass_names[PASS_REASONS] = {
    {"PassedPartial", "partial content"},
    {"PassedNoTransform", "no-transform"},
    {"PassedType", "content type"},
    {"PassedEncoding", "content encoding"},
    {"PassedNotHTML", "not sniffed as HTML"},
};

inline void add(uint64_t *counter, uint64_t n)
{
    if (n)
        __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}

inline uint64_t get(const uint64_t *counter)
{
    return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

section_counts *counts_of(int section)
{
    if (!section_block || section < 0 || section >= section_total)
        return nullptr;
    return &section_block[section];
}

int start_numbering(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *)
{
    sections = apr_array_make(pconf, 8, sizeof(section_record));
    section_record *outside = static_cast<section_record *>(apr_array_push(sections));
    *outside = section_record{"responses outside every section with a Velmark directive",
                              nullptr, 0, nullptr};
    rules_numbered = 0;
    numbering = 1;
    section_block = nullptr;
    rule_counts = nullptr;
    section_total = 0;
    return OK;
}

/* Once the configuration is read, in the parent, before it starts its children: they
 * inherit the block's mapping. Anonymous memory where the platform has it, else a file in
 * the runtime directory. The block goes with the configuration pool, at the next restart. */
int make_block(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *s)
{
    numbering = 0;
    const int total = sections ? sections->nelts : 0;
    /* APR keeps the segment's size at its start: the base it hands out is 8 bytes past a
     * page, and the sections are moved up to their own line. */
    const apr_size_t size = alignof(section_counts) + total * sizeof(section_counts) +
                            (rules_numbered + 1) * sizeof(uint64_t);
    apr_shm_t *shm = nullptr;
    apr_status_t rv = apr_shm_create(&shm, size, nullptr, pconf);
    if (rv == APR_ENOTIMPL) {
        const char *file = ap_runtime_dir_relative(pconf, "velmark-counters");
        apr_shm_remove(file, pconf);
        rv = apr_shm_create(&shm, size, file, pconf);
    }
    if (rv != APR_SUCCESS) {
        ap_log_error(APLOG_MARK, APLOG_ERR, rv, s,
                     "No shared memory of %lu bytes for velmark's counters: responses are "
                     "filtered, but server-status shows no counts",
                     static_cast<unsigned long>(size));
        return OK;
    }
    char *base = static_cast<char *>(apr_shm_baseaddr_get(shm));
    memset(base, 0, size);
    const uintptr_t skew = reinterpret_cast<uintptr_t>(base) % alignof(section_counts);
    section_block = reinterpret_cast<section_counts *>(
        base + (skew ? alignof(section_counts) - skew : 0));
    rule_counts = reinterpret_cast<uint64_t *>(section_block + total);
    section_total = total;
    return OK;
}

/* Warnings and errors that the module logs for a request, in the request's section: the
 * error log's own hook, which the host runs for every line it writes, so that only what the
 * log level lets through is counted. */
void count_log_line(const ap_errorlog_info *info, const char *)
{
    if (!section_block || !info->r || info->module_index != velmark_module.module_index ||
        info->level < 0 || info->level > APLOG_WARNING || !info->r->per_dir_config)
        return;
    const dir_conf *conf = static_cast<const dir_conf *>(
        ap_get_module_config(info->r->per_dir_config, &velmark_module));
    if (section_counts *c = counts_of(conf ? conf->section : 0))
        add(info->level == APLOG_WARNING ? &c->warnings : &c->errors, 1);
}

/* ---- the status page ------------------------------------------------------------ */

struct row {
    const char *key;     /* ?auto */
    const char *label;   /* HTML */
    uint64_t value;
};

int rows_of(const section_counts *c, row *rows)
{
    int n = 0;
    rows[n++] = row{"Filtered", "filtered", get(&c->filtered)};
    for (int i = 0; i < PASS_REASONS; i++)
        rows[n++] = row{pass_names[i].key, pass_names[i].label, get(&c->passed[i])};
    rows[n++] = row{"Values", "values rewritten", get(&c->values)};
    rows[n++] = row{"BytesIn", "bytes in", get(&c->bytes_in)};
    rows[n++] = row{"BytesOut", "bytes out", get(&c->bytes_out)};
    rows[n++] = row{"Microseconds", "microseconds in the filter", get(&c->nanoseconds) / 1000};
    rows[n++] = row{"Warnings", "warnings logged", get(&c->warnings)};
    rows[n++] = row{"Errors", "errors logged", get(&c->errors)};
    return n;
}

const char *where_of(apr_pool_t *pool, const section_record *s)
{
    return s->file ? apr_psprintf(pool, "%s:%d", s->file, s->line) : "";
}

/* A rule as its line wrote it. */
const char *rule_text(apr_pool_t *pool, const url_rule *rule)
{
    return apr_psprintf(pool, "%s -> %s%s", rule->source, rule->to,
                        (rule->flags & RULE_REGEX) ? " (regular expression)" : "");
}

int any_counted(const section_counts *c)
{
    row rows[16];
    const int n = rows_of(c, rows);
    for (int i = 0; i < n; i++)
        if (rows[i].value)
            return 1;
    return 0;
}

void show_short(request_rec *r)
{
    const section_record *recs = reinterpret_cast<const section_record *>(sections->elts);
    ap_rprintf(r, "VelmarkSections: %d\n", section_total - 1);
    for (int i = 0; i < section_total; i++) {
        const section_counts *c = &section_block[i];
        if (i == 0 && !any_counted(c))
            continue;
        ap_rprintf(r, "VelmarkSection%d: %s\n", i, recs[i].name);
        if (recs[i].file)
            ap_rprintf(r, "VelmarkSection%dWhere: %s\n", i, where_of(r->pool, &recs[i]));
        row rows[16];
        const int n = rows_of(c, rows);
        for (int k = 0; k < n; k++)
            ap_rprintf(r, "VelmarkSection%d%s: %" APR_UINT64_T_FMT "\n", i, rows[k].key,
                       rows[k].value);
        int j = 0;
        for (const url_rule *rule = recs[i].conf ? recs[i].conf->rules : nullptr; rule;
             rule = rule->next) {
            j++;
            ap_rprintf(r, "VelmarkSection%dRule%d: %s\n", i, j, rule_text(r->pool, rule));
            if (rule->conf_file)
                ap_rprintf(r, "VelmarkSection%dRule%dWhere: %s:%u\n", i, j, rule->conf_file,
                           rule->conf_line);
            ap_rprintf(r, "VelmarkSection%dRule%dValues: %" APR_UINT64_T_FMT "\n", i, j,
                       get(&rule_counts[rule->counter]));
        }
    }
}

void show_html(request_rec *r)
{
    const section_record *recs = reinterpret_cast<const section_record *>(sections->elts);
    ap_rputs("<hr />\n<h2>velmark</h2>\n", r);
    for (int i = 0; i < section_total; i++) {
        const section_counts *c = &section_block[i];
        if (i == 0 && !any_counted(c))
            continue;
        ap_rprintf(r, "<h3>%d: %s</h3>\n", i, ap_escape_html(r->pool, recs[i].name));
        if (recs[i].file)
            ap_rprintf(r, "<p>%s</p>\n", ap_escape_html(r->pool, where_of(r->pool, &recs[i])));
        ap_rputs("<table>\n<tr>", r);
        row rows[16];
        const int n = rows_of(c, rows);
        for (int k = 0; k < n; k++)
            ap_rprintf(r, "<th>%s</th>", rows[k].label);
        ap_rputs("</tr>\n<tr>", r);
        for (int k = 0; k < n; k++)
            ap_rprintf(r, "<td>%" APR_UINT64_T_FMT "</td>", rows[k].value);
        ap_rputs("</tr>\n</table>\n", r);
        const url_rule *rule = recs[i].conf ? recs[i].conf->rules : nullptr;
        if (!rule)
            continue;
        ap_rputs("<table>\n<tr><th>rule</th><th>line</th><th>values rewritten</th></tr>\n", r);
        for (; rule; rule = rule->next)
            ap_rprintf(r,
                       "<tr><td><code>%s</code></td><td>%u</td><td>%" APR_UINT64_T_FMT
                       "</td></tr>\n",
                       ap_escape_html(r->pool, rule_text(r->pool, rule)), rule->conf_line,
                       get(&rule_counts[rule->counter]));
        ap_rputs("</table>\n", r);
    }
}

int show_counters(request_rec *r, int flags)
{
    if (!section_block)
        return OK;
    if (flags & AP_STATUS_SHORT)
        show_short(r);
    else
        show_html(r);
    return OK;
}

/* A section directive as its first line reads, `<Location "/app/">`. */
const char *section_name(apr_pool_t *pool, const ap_directive_t *d)
{
    const char *args = d->args ? d->args : "";
    apr_size_t n = strlen(args);
    while (n && (args[n - 1] == '>' || args[n - 1] == ' '))
        n--;
    return apr_pstrcat(pool, d->directive, n ? " " : "", apr_pstrndup(pool, args, n), ">",
                       nullptr);
}

/* Publishes a response's counts, once. */
void publish(filter_ctx *ctx, int64_t nanoseconds)
{
    response_counts *rc = &ctx->counts;
    if (rc->done)
        return;
    rc->done = 1;
    counts_add_rule(ctx);
    section_counts *c = counts_of(ctx->conf->section);
    if (!c)
        return;
    add(&c->filtered, 1);
    add(&c->values, rc->values);
    add(&c->bytes_in, rc->bytes_in);
    add(&c->bytes_out, rc->bytes_out);
    add(&c->nanoseconds, nanoseconds > 0 ? static_cast<uint64_t>(nanoseconds) : 0);
}

apr_status_t publish_at_cleanup(void *v)
{
    filter_ctx *ctx = static_cast<filter_ctx *>(v);
    publish(ctx, ctx->counts.nanoseconds);
    return APR_SUCCESS;
}

}  // namespace

void counters_note_section(cmd_parms *cmd, dir_conf *conf)
{
    if (!numbering || conf->section)
        return;
    const ap_directive_t *d = cmd->directive;
    const ap_directive_t *parent = d ? d->parent : nullptr;
    section_record *rec = static_cast<section_record *>(apr_array_push(sections));
    if (parent)
        *rec = section_record{section_name(cmd->pool, parent), parent->filename,
                              parent->line_num, conf};
    else
        *rec = section_record{"server config", d ? d->filename : nullptr,
                              d ? d->line_num : 0, conf};
    conf->section = sections->nelts - 1;
}

void counters_note_rule(dir_conf *, url_rule *rule)
{
    if (numbering)
        rule->counter = ++rules_numbered;
}

void count_passed(const dir_conf *conf, int reason)
{
    if (section_counts *c = counts_of(conf->section))
        add(&c->passed[reason], 1);
}

void counts_begin(filter_ctx *ctx)
{
    apr_pool_cleanup_register(ctx->f->r->pool, ctx, publish_at_cleanup, apr_pool_cleanup_null);
}

void counts_end(filter_ctx *ctx)
{
    ctx->counts.bytes_out += counts_bytes(ctx->out);
    publish(ctx, ctx->counts.nanoseconds + counts_clock());
}

void counters_register_hooks()
{
    ap_hook_pre_config(start_numbering, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(make_block, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_error_log(count_log_line, nullptr, nullptr, APR_HOOK_MIDDLE);
    APR_OPTIONAL_HOOK(ap, status_hook, show_counters, nullptr, nullptr, APR_HOOK_MIDDLE);
}
