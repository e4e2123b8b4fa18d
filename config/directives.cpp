/* The directives and the URL rules they build. Handlers run only while the server
 * reads its configuration; what they build lives in the configuration pool and is only
 * read afterwards, by every request at once. */
#include <stddef.h>
#include <string.h>

#include <initializer_list>

#include "../velmark.h"
#include "../rewrite/rewrite.h"

#include "apr_strings.h"

static const char doctype_html[] = "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n";
static const char doctype_html_legacy[] =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";
static const char doctype_xhtml[] =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n";
static const char doctype_xhtml_legacy[] =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";

static int has_letter(const char *letters, char c)
{
    return letters && strchr(letters, c) != nullptr;
}

/* VelmarkURLMap from to [flags] */
static const char *set_url_map(cmd_parms *cmd, void *cfg, const char *from, const char *to,
                               const char *letters)
{
    dir_conf *conf = static_cast<dir_conf *>(cfg);
    url_rule *rule = static_cast<url_rule *>(apr_pcalloc(cmd->pool, sizeof(url_rule)));

    unsigned int flags = 0;
    if (!has_letter(letters, 'h'))
        flags |= RULE_LINKS;
    if (!has_letter(letters, 'e'))
        flags |= RULE_EVENTS;
    if (!has_letter(letters, 'c'))
        flags |= RULE_SCRIPT;
    if (has_letter(letters, '^'))
        flags |= RULE_AT_START;
    if (has_letter(letters, '$'))
        flags |= RULE_AT_END;
    if (has_letter(letters, 'R'))
        flags |= RULE_REGEX;
    if (has_letter(letters, 'L'))
        flags |= RULE_LAST;
    rule->flags = flags;
    rule->source = apr_pstrdup(cmd->pool, from);

    if (flags & RULE_REGEX) {
        int options = 0;
        if (has_letter(letters, 'i'))
            options |= AP_REG_ICASE;
        if (has_letter(letters, 's'))
            options |= AP_REG_NEWLINE;
        /* Compiled here rather than by the host's ap_pregcomp, so that every match can be
         * given limits (rewrite/regex.cpp). A rule that cannot match must not stand in the
         * chain: refuse the line, so that the configuration test names the file and line. */
        const char *why = rule_regex_compile(cmd->pool, from, options, &rule->from.regex);
        if (why)
            return apr_psprintf(cmd->pool,
                                "VelmarkURLMap: regular expression \"%s\" does not compile: %s",
                                from, why);
    }
    else {
        rule->from.text = rule->source;
    }
    rule->to = apr_pstrdup(cmd->pool, to);

    url_rule **tail = &conf->rules;
    while (*tail)
        tail = &(*tail)->next;
    *tail = rule;
    return nullptr;
}

/* VelmarkDoctype (HTML|XHTML|text) [legacy|x...] */
static const char *set_doctype(cmd_parms *cmd, void *cfg, const char *kind, const char *variant)
{
    dir_conf *conf = static_cast<dir_conf *>(cfg);
    int legacy = variant && strcasecmp(variant, "legacy") == 0;

    if (strcasecmp(kind, "xhtml") == 0) {
        conf->empty_tag_end = tag_end_xhtml;
        conf->doctype = legacy ? doctype_xhtml_legacy : doctype_xhtml;
    }
    else if (strcasecmp(kind, "html") == 0) {
        conf->empty_tag_end = tag_end_html;
        conf->doctype = legacy ? doctype_html_legacy : doctype_html;
    }
    else {
        conf->doctype = apr_pstrdup(cmd->pool, kind);
        conf->empty_tag_end =
            (variant && (variant[0] == 'x' || variant[0] == 'X')) ? tag_end_xhtml : tag_end_html;
    }
    return nullptr;
}

/* VelmarkFixups word [word [word]] */
static const char *set_fixups(cmd_parms *, void *cfg, const char *w1, const char *w2,
                              const char *w3)
{
    static const struct {
        const char *word;
        int bit;
    } fixups[] = {{"lowercase", FIXUP_LOWERCASE}, {"dospath", FIXUP_DOSPATH}, {"reset", FIXUP_RESET}};

    dir_conf *conf = static_cast<dir_conf *>(cfg);
    for (const char *word : {w1, w2, w3}) {
        if (!word || !*word)
            continue;
        for (const auto &fx : fixups) {
            if (strcmp(word, fx.word) == 0) {
                conf->fixups |= fx.bit;
                break;
            }
        }
    }
    return nullptr;
}

/* VelmarkEngine libxml2|html5 */
static const char *set_engine(cmd_parms *cmd, void *cfg, const char *name)
{
    dir_conf *conf = static_cast<dir_conf *>(cfg);
    if (strcasecmp(name, "libxml2") == 0)
        conf->engine = ENGINE_LIBXML2;
    else if (strcasecmp(name, "html5") == 0)
        conf->engine = ENGINE_HTML5;
    else
        return apr_psprintf(cmd->pool, "VelmarkEngine: \"%s\" is no engine (libxml2 or html5)",
                            name);
    return nullptr;
}

/* The host declares its handler slot without a prototype when it is compiled as C++. */
#define HANDLER(fn) reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(fn))
#define FLAG_SLOT(field) reinterpret_cast<void *>(offsetof(dir_conf, field))

const command_rec velmark_cmds[] = {
    AP_INIT_TAKE23("VelmarkURLMap", HANDLER(set_url_map), nullptr, RSRC_CONF | ACCESS_CONF,
                   "Map URL From To"),
    AP_INIT_TAKE12("VelmarkDoctype", HANDLER(set_doctype), nullptr, RSRC_CONF | ACCESS_CONF,
                   "(HTML|XHTML) [Legacy]"),
    AP_INIT_TAKE123("VelmarkFixups", HANDLER(set_fixups), nullptr, RSRC_CONF | ACCESS_CONF,
                    "Options are lowercase, dospath"),
    AP_INIT_FLAG("VelmarkMeta", HANDLER(ap_set_flag_slot), FLAG_SLOT(fix_meta),
                 RSRC_CONF | ACCESS_CONF, "Fix META http-equiv elements"),
    AP_INIT_FLAG("VelmarkExtended", HANDLER(ap_set_flag_slot), FLAG_SLOT(map_scripts),
                 RSRC_CONF | ACCESS_CONF, "Map URLs in Javascript and CSS"),
    AP_INIT_FLAG("VelmarkStripComments", HANDLER(ap_set_flag_slot), FLAG_SLOT(strip_comments),
                 RSRC_CONF | ACCESS_CONF, "Strip out comments"),
    AP_INIT_FLAG("VelmarkLogVerbose", HANDLER(ap_set_flag_slot), FLAG_SLOT(log_verbose),
                 RSRC_CONF | ACCESS_CONF, "Verbose Logging (use with LogLevel Info)"),
    AP_INIT_TAKE1("VelmarkEngine", HANDLER(set_engine), nullptr, RSRC_CONF | ACCESS_CONF,
                  "libxml2 (parse and write the page anew) or html5 (tokenize as browsers do, "
                  "copy what is not rewritten)"),
    {nullptr, nullptr, nullptr, 0, NO_ARGS, nullptr},
};
