/* Host functions the module may call that the in-process test host does not provide (yet).
 * Weak, so that the test host's own definition wins once it has one. */
#include <apr_lib.h>

#include "httpd.h"

extern "C" {
__attribute__((weak)) int ap_cstr_casecmpn(const char *s1, const char *s2, apr_size_t n)
{
    for (apr_size_t i = 0; i < n; i++) {
        int a = apr_tolower(static_cast<unsigned char>(s1[i]));
        int b = apr_tolower(static_cast<unsigned char>(s2[i]));
        if (a != b)
            return a - b;
        if (!a)
            return 0;
    }
    return 0;
}
}
