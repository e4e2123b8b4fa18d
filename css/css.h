/* Style sheets read as CSS: the engine that rewrites the URLs of text/css responses with the
 * link rules (VelmarkStylesheets). How a URL is rewritten and written back is the rewriting's
 * (rewrite/style.cpp), shared with the style text of pages. */
#ifndef VELMARK_CSS_H
#define VELMARK_CSS_H

#include "../velmark.h"

struct value_place;

extern const engine_ops css_engine;

#endif
