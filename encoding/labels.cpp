/* Charset labels as the charset detection of both engines reads them: which ones name a
 * charset that can be decoded, and the few that browsers read as another. */
#include <iconv.h>
#include <string.h>
#include <strings.h>

#include <libxml/encoding.h>

#include "encoding.h"
#include "../ascii.h"

static inline int is_name_char(unsigned char c)
{
    return is_alnum(c) || c == '_' || c == '-';
}

/* The labels that browsers decode as windows-1252, which gives 0x80-0x9F the euro sign,
 * curly quotes and dashes rather than C1 control characters. */
int is_latin1_label(const char *name)
{
    static const char *const labels[] = {
        "iso-8859-1", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "iso-ir-100",
        "latin1", "l1", "cp819", "ibm819", "csisolatin1", "us-ascii", "ascii",
        "ansi_x3.4-1968", "windows-1252", "cp1252", "x-cp1252",
    };
    for (const char *label : labels)
        if (strcasecmp(name, label) == 0)
            return 1;
    return 0;
}

int is_utf8_label(const char *name)
{
    return strcasecmp(name, "utf-8") == 0 || strcasecmp(name, "utf8") == 0 ||
           strcasecmp(name, "unicode-1-1-utf-8") == 0;
}

int is_wide_label(const char *name)
{
    return strncasecmp(name, "utf-16", 6) == 0 || strncasecmp(name, "utf16", 5) == 0 ||
           strncasecmp(name, "utf-32", 6) == 0 || strncasecmp(name, "utf32", 5) == 0 ||
           strncasecmp(name, "ucs-2", 5) == 0 || strncasecmp(name, "ucs-4", 5) == 0 ||
           strncasecmp(name, "iso-10646-ucs", 13) == 0;
}

/* A label a browser's look-ahead turns into windows-1252: the page is read as most such
 * pages were written. */
int is_user_defined_label(const char *name)
{
    return strcasecmp(name, "x-user-defined") == 0;
}

int charset_label_usable(const char *label)
{
    /* Charset names are letters, digits and a few marks; anything else (a "//" that would
     * hand iconv options, a quote or a bracket left over from a broken page) names none. */
    if (!*label)
        return 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(label); *p; p++)
        if (!is_name_char(*p) && *p != '.' && *p != ':')
            return 0;
    if (is_latin1_label(label) || is_utf8_label(label) || is_wide_label(label) ||
        is_user_defined_label(label))
        return 1;
    if (xmlParseCharEncoding(label) != XML_CHAR_ENCODING_ERROR)
        return 1;
    iconv_t cd = iconv_open("UTF-8", label);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return 0;
    iconv_close(cd);
    return 1;
}
