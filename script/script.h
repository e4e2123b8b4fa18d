/* Scripts and JSON served on their own (VelmarkScriptTypes): their text rewritten by the
 * rules meant for script text, as inline script text is. */
#ifndef VELMARK_SCRIPT_H
#define VELMARK_SCRIPT_H

#include "../velmark.h"

extern const engine_ops script_engine;

/* Whether the response's media type is one the section names (lower-case, no parameters). */
int is_script_type(const dir_conf *conf, const char *content_type);

#endif
