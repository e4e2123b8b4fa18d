/* Force-included into every fuzz build unit. APR computes member offsets in C++ through a
 * member access on a null pointer, which clang's UBSan reports at every brigade operation;
 * offsetof gives the same numbers without that. */
#ifndef VELMARK_FUZZ_APR_OFFSETOF_H
#define VELMARK_FUZZ_APR_OFFSETOF_H
#include <stddef.h>
#include "apr_general.h"
#undef APR_OFFSETOF
#define APR_OFFSETOF(s_type, field) offsetof(s_type, field)
#endif
