/* The start-up warnings of config/checks.h. They run once per directive line while the
 * server reads its configuration, never while it serves. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "checks.h"
#include "../rewrite/rewrite.h"

#include "apr_lib.h"
#include "apr_strings.h"

/* Every letter VelmarkURLMap reads; any other is passed over. */
static const char flag_letters[] = "hec^$RLisxn";

static void warn(cmd_parms *cmd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* One warning, headed by the line's file and number as the host read them. Logged for no
 * server: while the configuration is read a virtual host's record has no log level yet (it
 * takes the main server's only once all is read), and the host drops what is logged for it.
 * Without one the host writes at its default level (warnings and above) to its standard
 * error: the console, which is what `httpd -t` shows, and once the error log is open (from
 * the second reading at start and at every restart on) the error log. */
static void warn(cmd_parms *cmd, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const char *text = apr_pvsprintf(cmd->temp_pool, fmt, args);
    va_end(args);
    const ap_directive_t *d = cmd->directive;
    ap_log_error(APLOG_MARK, APLOG_WARNING, 0, nullptr, "%s:%u: %s",
                 d && d->filename ? d->filename : "(no file)", d ? d->line_num : 0u, text);
}

/* "a", "a and b", "a, b and c". */
static std::string listed(const std::vector<std::string> &items)
{
    std::string out;
    for (size_t i = 0; i < items.size(); i++) {
        if (i)
            out += i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

static void add_once(std::vector<std::string> &items, const std::string &item)
{
    if (std::find(items.begin(), items.end(), item) == items.end())
        items.push_back(item);
}

/* What a rule is applied to, by its flags. */
static std::string uses_of(unsigned int flags)
{
    std::vector<std::string> uses;
    if (flags & RULE_LINKS)
        uses.push_back("links");
    if (flags & RULE_EVENTS)
        uses.push_back("events");
    if (flags & RULE_SCRIPT)
        uses.push_back("scripts");
    return uses.empty() ? "nothing" : listed(uses);
}

/* The letters of `which` that the word holds, as a list ("^ and $"). */
static std::string present(const char *letters, const char *which)
{
    std::vector<std::string> found;
    for (const char *w = which; *w; w++)
        if (strchr(letters, *w))
            found.push_back(std::string(1, *w));
    return listed(found);
}

static void check_letters(cmd_parms *cmd, const url_rule *rule, const char *letters)
{
    if (!letters)
        return;
    std::vector<std::string> unknown;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(letters); *p; p++) {
        if (strchr(flag_letters, *p))
            continue;
        char shown[8];
        if (*p > 0x20 && *p < 0x7F)
            snprintf(shown, sizeof shown, "%c", *p);
        else
            snprintf(shown, sizeof shown, "\\x%02X", *p);
        add_once(unknown, shown);
    }
    const unsigned int flags = rule->flags;
    if (!unknown.empty())
        warn(cmd, "VelmarkURLMap flags \"%s\": %s %s (h e c ^ $ R L i s x n); this rule applies to %s",
             letters, listed(unknown).c_str(), unknown.size() == 1 ? "is no flag" : "are no flags",
             uses_of(flags).c_str());

    /* Flags that do nothing where they stand. */
    const int regex = (flags & RULE_REGEX) != 0;
    std::string which;
    if (regex && !(which = present(letters, "^$")).empty())
        warn(cmd, "VelmarkURLMap flags \"%s\": %s %s nothing in a regular-expression rule "
                  "(anchors belong in the pattern)",
             letters, which.c_str(), which.size() == 1 ? "does" : "do");
    if (!regex && !(which = present(letters, "is")).empty())
        warn(cmd, "VelmarkURLMap flags \"%s\": %s %s only with R, and this rule is literal",
             letters, which.c_str(), which.size() == 1 ? "works" : "work");
    if (!regex && (flags & RULE_AT_END) && (flags & RULE_LINKS))
        warn(cmd, "VelmarkURLMap flags \"%s\": $ counts only in events and scripts; in links "
                  "this rule matches every link that begins with its text",
             letters);
    if ((flags & RULE_LAST) && !(flags & RULE_EVENTS))
        warn(cmd, "VelmarkURLMap flags \"%s\": L counts only in events, which this rule leaves "
                  "alone",
             letters);
}

/* $0 to $9 in the replacement, read as the host's expansion reads them: a backslash takes
 * the next character as it is. */
static void check_groups(cmd_parms *cmd, const url_rule *rule)
{
    const int regex = (rule->flags & RULE_REGEX) != 0;
    const int groups = regex ? static_cast<int>(rule->from.regex->re_nsub) : 0;
    std::vector<std::string> beyond;
    for (const char *p = rule->to; *p; p++) {
        if (*p == '$' && p[1] >= '0' && p[1] <= '9') {
            if (!regex || p[1] - '0' > groups)
                add_once(beyond, std::string(p, 2));
            p++;
        }
        else if (regex && *p == '\\' && p[1]) {
            p++;
        }
    }
    if (beyond.empty())
        return;
    const std::string names = listed(beyond);
    if (!regex) {
        warn(cmd, "VelmarkURLMap \"%s\" \"%s\": without R the replacement is plain text: %s %s "
                  "written as it stands",
             rule->source, rule->to, names.c_str(), beyond.size() == 1 ? "is" : "are");
        return;
    }
    warn(cmd, "VelmarkURLMap \"%s\" \"%s\": %s %s no group (the pattern has %s): %s to "
              "nothing, and the rest of the replacement stays",
         rule->source, rule->to, names.c_str(), beyond.size() == 1 ? "names" : "name",
         groups == 0 ? "none" : groups == 1 ? "1" : apr_itoa(cmd->temp_pool, groups),
         beyond.size() == 1 ? "it expands" : "they expand");
}

/* A literal rule's text that holds what only a regular expression means. */
static void check_literal_text(cmd_parms *cmd, const url_rule *rule)
{
    if (rule->flags & RULE_REGEX)
        return;
    const char *from = rule->from.text;
    const size_t n = rule->from_len;
    std::vector<std::string> signs;
    if (from[0] == '^')
        signs.push_back("^ at the start");
    for (const char *seq : {"(?", ".*", ".+"})
        if (strstr(from, seq))
            signs.push_back(seq);
    for (const char *p = from; *p; p++)
        if (*p == '\\' && p[1] && strchr("./?()[]dws", p[1]))
            add_once(signs, std::string(p++, 2));
    if (n > 1 && from[n - 1] == '$' && from[n - 2] != '\\')
        signs.push_back("$ at the end");
    if (!signs.empty())
        warn(cmd, "VelmarkURLMap \"%s\" reads like a regular expression (%s) but has no R flag: "
                  "it is matched as literal text, those characters included",
             from, listed(signs).c_str());
}

/* Whether every link that rule b would rewrite is taken by rule a, tried before it: for links
 * the first rule that matches is the only one. A literal rule matches a link that begins
 * with its text, in any ASCII case. */
static int takes_every_link_of(const url_rule *a, const url_rule *b)
{
    if (!(a->flags & RULE_REGEX)) {
        if (!a->from_len)
            return 1;
        if (b->flags & RULE_REGEX || a->from_len > b->from_len)
            return 0;
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        for (apr_size_t i = 0; i < a->from_len; i++)
            if (fold(a->from.text[i]) != fold(b->from.text[i]))
                return 0;
        return 1;
    }
    return (b->flags & RULE_REGEX) && rule_regex_same(a, b);
}

static void check_shadowed(cmd_parms *cmd, const dir_conf *conf, const url_rule *rule)
{
    if (!(rule->flags & RULE_LINKS))
        return;
    for (const url_rule *earlier = conf->rules; earlier; earlier = earlier->next) {
        if (!(earlier->flags & RULE_LINKS) || !takes_every_link_of(earlier, rule))
            continue;
        const unsigned int rest = rule->flags & (RULE_EVENTS | RULE_SCRIPT);
        warn(cmd, "VelmarkURLMap \"%s\" \"%s\": shadowed%s: the rule at %s:%u (\"%s\" -> \"%s\") "
                  "comes first and takes every link this one matches, so this one %s; put it "
                  "ahead of that one",
             rule->source, rule->to, rest ? " in links" : "",
             earlier->conf_file ? earlier->conf_file : "(no file)", earlier->conf_line,
             earlier->source, earlier->to,
             rest ? apr_pstrcat(cmd->temp_pool, "applies to ", uses_of(rest).c_str(), " only",
                                nullptr)
                  : "can never apply");
        return;
    }
}

void check_url_rule(cmd_parms *cmd, const dir_conf *conf, const url_rule *rule,
                    const char *letters)
{
    check_letters(cmd, rule, letters);
    check_groups(cmd, rule);
    check_literal_text(cmd, rule);
    check_shadowed(cmd, conf, rule);
}

/* One declaration and nothing else: "<!DOCTYPE", then anything up to its ">", white space
 * around it. */
static int is_declaration(const char *text)
{
    while (apr_isspace(*text))
        text++;
    if (strncasecmp(text, "<!doctype", 9) != 0)
        return 0;
    const char *end = strchr(text, '>');
    if (!end)
        return 0;
    for (end++; *end; end++)
        if (!apr_isspace(*end))
            return 0;
    return 1;
}

void check_doctype(cmd_parms *cmd, const char *kind, const char *variant)
{
    const int html = strcasecmp(kind, "html") == 0, xhtml = strcasecmp(kind, "xhtml") == 0;
    if (html || xhtml) {
        if (variant && strcasecmp(variant, "legacy") != 0)
            warn(cmd, "VelmarkDoctype %s \"%s\": the second word is passed over (only Legacy "
                      "counts): the declaration written is %s",
                 kind, variant, html ? "HTML 4.01 Strict" : "XHTML 1.0 Strict");
        return;
    }
    const int is_auto = strcasecmp(kind, "auto") == 0;
    if (!is_auto && *kind && !is_declaration(kind))
        warn(cmd, "VelmarkDoctype \"%s\" is no document type declaration (<!DOCTYPE ...>) nor "
                  "auto, html or xhtml: it is written ahead of the page as it stands, so pages "
                  "start with the text \"%s\"",
             kind, kind);
    if (variant && variant[0] != 'x' && variant[0] != 'X')
        warn(cmd, "VelmarkDoctype %s%s%s \"%s\": the second word is passed over (only one "
                  "starting with x asks for <br />): empty elements end with >",
             is_auto ? "" : "\"", kind, is_auto ? "" : "\"", variant);
}

void warn_unknown_fixup(cmd_parms *cmd, const char *word, const char *meant)
{
    warn(cmd, "VelmarkFixups \"%s\" is no fixup (lowercase, dospath, reset; letter case counts): "
              "passed over%s",
         word, meant ? apr_pstrcat(cmd->temp_pool, "; write ", meant, nullptr) : "");
}
