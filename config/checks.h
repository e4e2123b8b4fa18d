/* What start-up says of a directive line that the module takes otherwise than it plainly
 * reads: flag letters that are no flags or do nothing where they stand, a replacement's
 * group that the pattern lacks, a literal rule written like a regular expression, a rule
 * that an earlier one of its section always takes first, a VelmarkDoctype text that is no
 * declaration, a VelmarkFixups word that is no fixup. Every such line is still accepted as
 * it always was, so that a configuration that worked goes on working; each gets a warning
 * while the configuration is read, naming the line's file and number, the word, and how it
 * is taken. `httpd -t` shows them, and the error log at every start and restart. */
#ifndef VELMARK_CONFIG_CHECKS_H
#define VELMARK_CONFIG_CHECKS_H

#include "../velmark.h"

/* A rule before it joins its section's chain (conf->rules: the section's rules so far);
 * letters as the line gave them, or null. */
void check_url_rule(cmd_parms *cmd, const dir_conf *conf, const url_rule *rule,
                    const char *letters);
/* A VelmarkDoctype line's words (variant may be null). */
void check_doctype(cmd_parms *cmd, const char *kind, const char *variant);
/* A VelmarkFixups word that is none of the fixups; meant: the fixup it names in another
 * letter case, or null. */
void warn_unknown_fixup(cmd_parms *cmd, const char *word, const char *meant);

#endif
