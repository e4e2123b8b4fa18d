/* The directives and the URL rules they build. Handlers run only while the server
 * reads its configuration; what they build lives in the configuration pool and is only
 * read afterwards, by every request at once. */
#include <stddef.h>
#include <string.h>

#include <initializer_list>

#include "../velmark.h"
#include "../ascii.h"
#include "../output/output.h"
#include "../rewrite/rewrite.h"
#include "checks.h"
#include "../status/counters.h"

#include "apr_strings.h"

// Turns each directive line into settings on the dir_conf of the section being read. The table at
// the end binds every directive word to a handler; the handler checks its words and either stores
// the result and returns null, or returns a message with which the host refuses the line. Doubtful
// but acceptable lines go through the check and warn functions, which log and refuse nothing. URL
// rules take the longest path: flags, pattern, warnings, then the section's chain and the lookup
// sets built beside it. Lines of one section share one dir_conf, so their order matters: rules
// queue up, fixups add up, and a later doctype or engine replaces an earlier one.
static const char doctype_html[] = "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n";
// The texts are static, so a section can point at them without a copy. Each ends in a newline,
// which keeps the page's own markup off the declaration's line. The missing system identifier
// matters: browsers show a page with this Transitional declaration in quirks mode, while the
// Strict one above gives standards mode.
static const char doctype_html_legacy[] =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";
static const char doctype_xhtml[] =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n";
static const char doctype_xhtml_legacy[] =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";

// Letter case counts: R and r are different letters. A line without a flags word passes null,
// which holds no letter.
static int has_letter(const char *letters, char c)
{
    return letters && strchr(letters, c) != nullptr;
}

/* The path that a <Location> section publishes, for the rules written in it: where relative
 * URLs may not climb above (rewrite/escapes.cpp). A section by regular expression, or one
 * of another kind, names no prefix. */
static const char *location_prefix(const cmd_parms *cmd)
{
    // The section is the direct parent in the host's directive tree; sections further out are not
    // looked at.
    const ap_directive_t *section = cmd->directive ? cmd->directive->parent : nullptr;
    // The name is compared whole, so <LocationMatch fails here, and the leading ~ catches the
    // other way to write a section by regular expression, as in <Location ~ "^/app">. The path
    // must also start with a slash to serve as a prefix.
    if (!section || strcasecmp(section->directive, "<Location") != 0 || !cmd->path ||
        cmd->path[0] != '/' || section->args[0] == '~')
        return nullptr;
    return cmd->path;
}

/* VelmarkURLMap from to [flags] */
static const char *set_url_map(cmd_parms *cmd, void *cfg, const char *from, const char *to,
                               const char *letters)
{
    dir_conf *conf = static_cast<dir_conf *>(cfg);
    counters_note_section(cmd, conf);
    // Zeroed memory is relied on below: next ends the chain, from_len stays 0 for a regular
    // expression, and conf_file stays null if there is no directive record.
    url_rule *rule = static_cast<url_rule *>(apr_pcalloc(cmd->pool, sizeof(url_rule)));

    // h, e and c work by absence: each one given takes a use away, so a line without flags applies
    // to links, events and scripts. The other letters switch something on. For example "Rhi" gives
    // RULE_EVENTS, RULE_SCRIPT and RULE_REGEX, and i then becomes a compile option below.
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
    // Kept with the rule so that a later line's warning can name the file and line of the earlier
    // rule that shadows it.
    if (cmd->directive) {
        rule->conf_file = cmd->directive->filename;
        rule->conf_line = cmd->directive->line_num;
    }

    if (flags & RULE_REGEX) {
        // i and s become compile options and leave no bit in the rule's flags, so they have no
        // effect on a literal rule.
        int options = 0;
        if (has_letter(letters, 'i'))
            options |= AP_REG_ICASE;
        if (has_letter(letters, 's'))
            options |= AP_REG_NEWLINE;
        /* Compiled here rather than by the host's ap_pregcomp, so that every match can be
         * given limits (rewrite/regex.cpp). A rule that cannot match must not stand in the
         * chain: refuse the line, so that the configuration test names the file and line. */
        const char *why = rule_regex_compile(cmd->pool, from, options, &rule->from.regex);
        // A null reason means the pattern compiled. Returning here leaves the chain and the sets
        // as they were, since the rule has not joined them yet.
        if (why)
            return apr_psprintf(cmd->pool,
                                "VelmarkURLMap: regular expression \"%s\" does not compile: %s",
                                from, why);
    }
    else {
        // RULE_REGEX decides which member of from holds the pattern, so test that flag before
        // reading either. The literal text shares the copy in source, and its length is stored
        // only in this branch.
        rule->from.text = rule->source;
        rule->from_len = strlen(rule->from.text);
    }
    rule->to = apr_pstrdup(cmd->pool, to);
    rule->to_len = strlen(rule->to);
    rule_key_set(cmd->pool, rule);
    // Must come before the rule is linked in: the shadow check walks conf->rules as the rules
    // ahead of this one, and a rule already in the chain would be reported as shadowed by itself.
    check_url_rule(cmd, conf, rule, letters);
    counters_note_rule(conf, rule);

    // A null prefix leaves the stored one alone, so a rule with no usable <Location> around it
    // does not erase what is there.
    if (const char *prefix = location_prefix(cmd))
        conf->prefix = prefix;
    // New rules go to the end, because for links the first match wins and the order of the lines
    // is the order of trial. Holding the address of the pointer lets an empty chain and a filled
    // one take the same path.
    url_rule **tail = &conf->rules;
    while (*tail)
        tail = &(*tail)->next;
    *tail = rule;
    rule_keys_add(cmd->pool, conf, rule);
    // One rule can enter both sets: with no flags it goes into the link set and the text set. With
    // h, e and c all given it enters neither, yet still stands in the chain.
    if (rule->flags & RULE_LINKS)
        link_set_add(cmd->pool, conf, rule);
    if (rule->flags & (RULE_EVENTS | RULE_SCRIPT))
        text_set_add(cmd->pool, conf, rule);
    return nullptr;
}

/* VelmarkDoctype (auto|HTML|XHTML|text) [legacy|x...] */
static const char *set_doctype(cmd_parms *cmd, void *cfg, const char *kind, const char *variant)
{
    dir_conf *conf = static_cast<dir_conf *>(cfg);
    counters_note_section(cmd, conf);
    // Legacy has a meaning for html and xhtml; the auto and free text branches look at the first
    // letter of the second word instead.
    int legacy = variant && strcasecmp(variant, "legacy") == 0;

    check_doctype(cmd, kind, variant);
    // Cleared first, so that a later line in the same section undoes an earlier auto.
    conf->doctype_auto = 0;
    if (strcasecmp(kind, "auto") == 0) {
        /* A text of its own, so that the merge tells it from "not configured". */
        conf->doctype = apr_pstrdup(cmd->pool, "");
        conf->doctype_auto = 1;
        // Any second word that starts with x will do: "auto xml" selects tag_end_xhtml, while
        // "auto" alone or "auto legacy" selects tag_end_html.
        conf->empty_tag_end =
            (variant && (variant[0] == 'x' || variant[0] == 'X')) ? tag_end_xhtml : tag_end_html;
    }
    else if (strcasecmp(kind, "xhtml") == 0) {
        conf->empty_tag_end = tag_end_xhtml;
        conf->doctype = legacy ? doctype_xhtml_legacy : doctype_xhtml;
    }
    else if (strcasecmp(kind, "html") == 0) {
        conf->empty_tag_end = tag_end_html;
        conf->doctype = legacy ? doctype_html_legacy : doctype_html;
    }
    else {
        // Whatever is not one of the three keywords is taken as the declaration itself, with no
        // newline added. An empty word lands here too and stores an empty text, with doctype_auto
        // left at 0.
        conf->doctype = apr_pstrdup(cmd->pool, kind);
        conf->empty_tag_end =
            (variant && (variant[0] == 'x' || variant[0] == 'X')) ? tag_end_xhtml : tag_end_html;
    }
    return nullptr;
}

/* VelmarkFixups word [word [word]] */
static const char *set_fixups(cmd_parms *cmd, void *cfg, const char *w1, const char *w2,
                              const char *w3)
{
    static const struct {
        const char *word;
        int bit;
    } fixups[] = {{"lowercase", FIXUP_LOWERCASE}, {"dospath", FIXUP_DOSPATH}, {"reset", FIXUP_RESET}};

    dir_conf *conf = static_cast<dir_conf *>(cfg);
    counters_note_section(cmd, conf);
    for (const char *word : {w1, w2, w3}) {
        // The host passes null for words the line does not have.
        if (!word || !*word)
            continue;
        const char *meant = nullptr;
        int known = 0;
        for (const auto &fx : fixups) {
            if (strcmp(word, fx.word) == 0) {
                // Bits are added, so words on one line and on several lines of a section combine,
                // and repeating a word changes nothing.
                conf->fixups |= fx.bit;
                known = 1;
                break;
            }
            // A match in the wrong letter case sets no bit; it just supplies the hint. "DosPath"
            // fails strcmp against all three words, matches dospath here, and ends in a warning
            // that suggests "dospath".
            if (strcasecmp(word, fx.word) == 0)
                meant = fx.word;
        }
        if (!known)
            warn_unknown_fixup(cmd, word, meant);
    }
    return nullptr;
}

/* VelmarkEngine libxml2|html5 */
static const char *set_engine(cmd_parms *cmd, void *cfg, const char *name)
{
    dir_conf *conf = static_cast<dir_conf *>(cfg);
    counters_note_section(cmd, conf);
    // Letter case is ignored here, unlike in the fixups, and an unknown name stops the
    // configuration instead of being passed over, leaving conf->engine as it was.
    if (strcasecmp(name, "libxml2") == 0)
        conf->engine = ENGINE_LIBXML2;
    else if (strcasecmp(name, "html5") == 0)
        conf->engine = ENGINE_HTML5;
    else
        return apr_psprintf(cmd->pool, "VelmarkEngine: \"%s\" is no engine (libxml2 or html5)",
                            name);
    return nullptr;
}

/* ---- the administrator's places ------------------------------------------------------ */

/* A copy in lower case: both engines hand names over in lower case. */
static char *lower_copy(apr_pool_t *pool, const char *name)
{
    char *copy = apr_pstrdup(pool, name);
    // Folds ASCII letters alone, whatever the locale: "onClick" becomes "onclick", and bytes of
    // UTF-8 characters stay as they are.
    for (char *p = copy; *p; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p += 'a' - 'A';
    return copy;
}

/* What HTML allows in an attribute name: anything but controls, space, quotes, ">", "/"
 * and "=". */
static int is_attribute_name(const char *name)
{
    if (!*name)
        return 0;
    // Read as unsigned bytes on purpose: where char is signed, a byte such as 0xC3 would be
    // negative, count as below 0x20, and have a non-ASCII name refused.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        if (*p <= 0x20 || *p == 0x7F || *p == '"' || *p == '\'' || *p == '>' || *p == '/' ||
            *p == '=')
            return 0;
    return 1;
}

/* A letter, then letters, digits, "-", "_", "." or ":". */
static int is_element_name(const char *name)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // An empty name fails here as well, since its terminator is no letter. "h1" passes and "1h"
    // does not.
    if (!letter(*name))
        return 0;
    for (const char *p = name + 1; *p; p++)
        if (!letter(*p) && !(*p >= '0' && *p <= '9') && *p != '-' && *p != '_' && *p != '.' &&
            *p != ':')
            return 0;
    return 1;
}

/* VelmarkLinks element attribute [attribute...]: called once per attribute. */
static const char *add_links(cmd_parms *cmd, void *cfg, const char *element, const char *attribute)
{
    dir_conf *conf = static_cast<dir_conf *>(cfg);
    counters_note_section(cmd, conf);
    if (strcmp(element, "*") != 0 && !is_element_name(element))
        return apr_psprintf(cmd->pool,
                            "VelmarkLinks: \"%s\" is no element name (a letter, then letters, "
                            "digits, -, _, . or :) nor * for every element",
                            element);
    if (!is_attribute_name(attribute))
        return apr_psprintf(cmd->pool,
                            "VelmarkLinks: \"%s\" is no attribute name (no space, quote, =, >, / "
                            "or control character)",
                            attribute);
    // The names are folded once here, so places are stored in one spelling however the line wrote
    // them; "*" goes through unchanged.
    add_link_place(cmd->pool, conf, lower_copy(cmd->pool, element),
                   lower_copy(cmd->pool, attribute));
    return nullptr;
}

/* VelmarkScriptTypes type... | none: called once per word. The section's list replaces the
 * enclosing section's; "none" empties it. */
static const char *add_script_type(cmd_parms *cmd, void *cfg, const char *word)
{
    dir_conf *conf = static_cast<dir_conf *>(cfg);
    // Created before the word is looked at, so that "none" on its own leaves an empty array. That
    // differs from null, which means the section has no list of its own.
    if (!conf->script_types)
        conf->script_types = apr_array_make(cmd->pool, 4, sizeof(const char *));
    if (strcasecmp(word, "none") == 0)
        return nullptr;
    const char *slash = strchr(word, '/');
    const apr_size_t n = strlen(word);
    // Both sides of the slash must hold something, and strcspn must reach the end without meeting
    // a delimiter. For "text/css;charset=utf-8" it stops at 8 of 22 characters, so the parameter
    // gets the line refused.
    if (!slash || slash == word || !slash[1] || strcspn(word, " \t;,\"'()<>@") != n)
        return apr_psprintf(cmd->pool,
                            "VelmarkScriptTypes: \"%s\" is no media type (type/subtype, "
                            "without parameters)", word);
    if (strcasecmp(word, "text/html") == 0 || strcasecmp(word, "application/xhtml+xml") == 0)
        return apr_psprintf(cmd->pool,
                            "VelmarkScriptTypes: %s is read as HTML, not as script text", word);
    char *type = apr_pstrdup(cmd->pool, word);
    // Media types are compared without regard to letter case, so the list keeps one spelling.
    for (char *p = type; *p; p++)
        *p = lower(static_cast<unsigned char>(*p));
    *static_cast<const char **>(apr_array_push(conf->script_types)) = type;
    return nullptr;
}

/* VelmarkEvents all | attribute...: called once per word. */
static const char *add_events(cmd_parms *cmd, void *cfg, const char *attribute)
{
    dir_conf *conf = static_cast<dir_conf *>(cfg);
    counters_note_section(cmd, conf);
    if (!is_attribute_name(attribute))
        return apr_psprintf(cmd->pool,
                            "VelmarkEvents: \"%s\" is no attribute name (no space, quote, =, >, "
                            "/ or control character)",
                            attribute);
    const char *name = lower_copy(cmd->pool, attribute);
    const added_places *places = conf->places;
    // Compared after folding, so "ALL" counts as well. Words arrive one call at a time, which is
    // why the conflict is looked for in both directions, against what the section has gathered so
    // far.
    const int all = strcmp(name, "all") == 0;
    /* "all" with names in one section is a mistake either way: the names say that only
     * those are meant, "all" that every on... attribute is. */
    if (all && places && places->events && places->events->nelts)
        return apr_psprintf(cmd->pool,
                            "VelmarkEvents: \"all\" stands alone, but this section also names "
                            "\"%s\"",
                            reinterpret_cast<const char *const *>(places->events->elts)[0]);
    if (!all && places && places->events_all)
        return apr_psprintf(cmd->pool,
                            "VelmarkEvents: \"all\" stands alone, but this section also names "
                            "\"%s\"",
                            name);
    add_event_place(cmd->pool, conf, name);
    return nullptr;
}

/* VelmarkMeta, VelmarkExtended, VelmarkStripComments, VelmarkLogVerbose On|Off */
static const char *set_flag(cmd_parms *cmd, void *cfg, int on)
{
    // The wrapper exists for this call; the host's function then stores the value. VelmarkAudit
    // and VelmarkStylesheets are bound to the host's function directly and do without it.
    counters_note_section(cmd, static_cast<dir_conf *>(cfg));
    return ap_set_flag_slot(cmd, cfg, on);
}

/* The host declares its handler slot without a prototype when it is compiled as C++. */
#define HANDLER(fn) reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(fn))
// An offset dressed as a pointer, not an address: the host hands it back in cmd->info, and
// ap_set_flag_slot writes an int that far into the dir_conf. A field named here must therefore be
// an int.
#define FLAG_SLOT(field) reinterpret_cast<void *>(offsetof(dir_conf, field))

// The macro in each entry fixes how the host calls the handler: TAKE forms call once and pass null
// for words left out, ITERATE forms call once per word, and ITERATE2 repeats the first word with
// each later one. A handler's parameters must agree with its macro, because the HANDLER cast
// silences the compiler. The entry with a null name ends the table and must stay last.
const command_rec velmark_cmds[] = {
    AP_INIT_TAKE23("VelmarkURLMap", HANDLER(set_url_map), nullptr, RSRC_CONF | ACCESS_CONF,
                   "Map URL From To"),
    AP_INIT_TAKE12("VelmarkDoctype", HANDLER(set_doctype), nullptr, RSRC_CONF | ACCESS_CONF,
                   "auto, or (HTML|XHTML) [Legacy]"),
    AP_INIT_TAKE123("VelmarkFixups", HANDLER(set_fixups), nullptr, RSRC_CONF | ACCESS_CONF,
                    "Options are lowercase, dospath"),
    AP_INIT_FLAG("VelmarkMeta", HANDLER(set_flag), FLAG_SLOT(fix_meta),
                 RSRC_CONF | ACCESS_CONF, "Fix META http-equiv elements"),
    AP_INIT_FLAG("VelmarkExtended", HANDLER(set_flag), FLAG_SLOT(map_scripts),
                 RSRC_CONF | ACCESS_CONF, "Map URLs in Javascript and CSS"),
    AP_INIT_FLAG("VelmarkStripComments", HANDLER(set_flag), FLAG_SLOT(strip_comments),
                 RSRC_CONF | ACCESS_CONF, "Strip out comments"),
    AP_INIT_FLAG("VelmarkLogVerbose", HANDLER(set_flag), FLAG_SLOT(log_verbose),
                 RSRC_CONF | ACCESS_CONF, "Verbose Logging (use with LogLevel Info)"),
    AP_INIT_FLAG("VelmarkAudit", HANDLER(ap_set_flag_slot), FLAG_SLOT(audit),
                 RSRC_CONF | ACCESS_CONF,
                 "Log, per page, the links that still leave the published path"),
    AP_INIT_FLAG("VelmarkStylesheets", HANDLER(ap_set_flag_slot), FLAG_SLOT(stylesheets),
                 RSRC_CONF | ACCESS_CONF,
                 "On or Off: rewrite the URLs in text/css responses by the link rules too"),
    AP_INIT_ITERATE("VelmarkScriptTypes", HANDLER(add_script_type), nullptr,
                    RSRC_CONF | ACCESS_CONF,
                    "Media types (text/javascript, application/json ...) whose bodies the "
                    "script rules rewrite, or none"),
    AP_INIT_TAKE1("VelmarkEngine", HANDLER(set_engine), nullptr, RSRC_CONF | ACCESS_CONF,
                  "libxml2 (parse and write the page anew) or html5 (tokenize as browsers do, "
                  "copy what is not rewritten)"),
    AP_INIT_ITERATE2("VelmarkLinks", HANDLER(add_links), nullptr, RSRC_CONF | ACCESS_CONF,
                     "element attribute [attribute...]: attributes that hold a URL (element * "
                     "for every element)"),
    AP_INIT_ITERATE("VelmarkEvents", HANDLER(add_events), nullptr, RSRC_CONF | ACCESS_CONF,
                    "all | attribute...: attributes that hold an event handler's script (all: "
                    "every attribute whose name starts with on)"),
    {nullptr, nullptr, nullptr, 0, NO_ARGS, nullptr},
};
