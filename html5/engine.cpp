/* The html5 engine. Until its tokenizer lands, a section that asks for it is read by the
 * libxml2 engine. */
#include "../velmark.h"

const engine_ops html5_engine = {"html5", nullptr, nullptr, nullptr, nullptr};
