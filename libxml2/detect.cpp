/* Charset detection: once per response, over the first block of the body, before the
 * parser exists. The first of five sources that answers decides: a byte-order mark for
 * UTF-8 or UTF-16, the charset parameter of the content type, another encoding signature,
 * an XML declaration, a META element. Without an
 * answer the page is read as browsers read it, as windows-1252. */
#include <string.h>

#include "charset.h"
#include "../ascii.h"

#include "apr_strings.h"

static const char default_message[] =
    "No usable charset information: using old HTTP default LATIN1";

long find_nocase(const char *hay, apr_size_t n, const char *needle, apr_size_t m)
{
    if (m == 0)
        return 0;
    if (m > n)
        return -1;
    const unsigned char first = lower(static_cast<unsigned char>(needle[0]));
    for (apr_size_t i = 0; i + m <= n; i++) {
        if (lower(static_cast<unsigned char>(hay[i])) != first)
            continue;
        apr_size_t k = 1;
        while (k < m && lower(static_cast<unsigned char>(hay[i + k])) ==
                            lower(static_cast<unsigned char>(needle[k])))
            k++;
        if (k == m)
            return static_cast<long>(i);
    }
    return -1;
}

static void choose(charset_choice *cs, xmlCharEncoding enc, int kind)
{
    memset(cs, 0, sizeof(*cs));
    cs->enc = enc;
    cs->dec.kind = kind;
}

/* How a charset name is decoded, or 0 when neither libxml2 nor the C library knows it.
 * libxml2's fixed list of names is consulted first; names outside it (windows-1251,
 * KOI8-R, GBK, Big5...) are found through iconv. */
static int resolve(request_rec *r, const char *name, charset_choice *cs)
{
    if (is_latin1_label(name)) {
        choose(cs, XML_CHAR_ENCODING_8859_1, DECODE_CP1252);
        return 1;
    }
    if (is_utf8_label(name)) {
        choose(cs, XML_CHAR_ENCODING_UTF8, DECODE_UTF8);
        return 1;
    }
    xmlCharEncoding enc = xmlParseCharEncoding(name);
    if (enc == XML_CHAR_ENCODING_NONE) {
        /* An empty name says nothing; libxml2 makes of the page what it can. */
        choose(cs, enc, DECODE_LIBXML);
        return 1;
    }
    choose(cs, enc == XML_CHAR_ENCODING_ERROR ? XML_CHAR_ENCODING_NONE : enc, DECODE_ICONV);
    if (decoder_open_iconv(&cs->dec, r->pool, name))
        return 1;
    if (enc != XML_CHAR_ENCODING_ERROR) {
        choose(cs, enc, DECODE_LIBXML);
        return 1;
    }
    return 0;
}

static charset_choice fallback(request_rec *r)
{
    ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r, "%s: %s", log_page(r), default_message);
    charset_choice cs;
    choose(&cs, XML_CHAR_ENCODING_8859_1, DECODE_CP1252);
    return cs;
}

/* Stage 1: the charset parameter of the content type. */
static int from_header(request_rec *r, const char *content_type, int verbose,
                       charset_choice *cs)
{
    if (!content_type)
        return 0;
    const char *p = ap_strcasestr(content_type, "charset=");
    if (!p)
        return 0;
    p += 8;
    const char *value = apr_pstrndup(r->pool, p, strcspn(p, " ;"));
    if (resolve(r, value, cs)) {
        if (verbose)
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "%s: Got charset %s from HTTP headers",
                          log_page(r), value);
        return 1;
    }
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "%s: Unsupported charset %s in HTTP headers",
                  log_page(r), value);
    return 0;
}

/* Stage 2: an encoding signature at the start of the block. */
static int from_signature(request_rec *r, const char *bytes, apr_size_t len, int verbose,
                          charset_choice *cs)
{
    xmlCharEncoding enc = xmlDetectCharEncoding(reinterpret_cast<const unsigned char *>(bytes),
                                                static_cast<int>(len < 4 ? len : 4));
    if (enc == XML_CHAR_ENCODING_NONE)
        return 0;
    if (verbose)
        ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "%s: Got charset from XML BOM.", log_page(r));
    /* A real byte-order mark decides for certain, and the filter decodes from it. What else
     * libxml2 recognises here (the opening bytes of an XML declaration, UCS-4, EBCDIC) it
     * handles itself. */
    const unsigned char *u = reinterpret_cast<const unsigned char *>(bytes);
    choose(cs, enc, DECODE_LIBXML);
    if (len >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF)
        choose(cs, enc, DECODE_UTF8);
    else if (enc == XML_CHAR_ENCODING_UTF16LE && u[0] == 0xFF)
        decoder_open_iconv(&cs->dec, r->pool, "UTF-16LE");
    else if (enc == XML_CHAR_ENCODING_UTF16BE && u[0] == 0xFE)
        decoder_open_iconv(&cs->dec, r->pool, "UTF-16BE");
    return 1;
}

/* Stage 3: an XML declaration that opens the block. Returns 0 to go on with stage 4. */
static int from_xml_declaration(request_rec *r, const char *bytes, apr_size_t len, int verbose,
                                charset_choice *cs)
{
    if (len < 6 || memcmp(bytes, "<?xml ", 6) != 0)
        return 0;
    apr_size_t decl = 0;
    while (decl < len && bytes[decl] != '>' && bytes[decl] != '\0')
        decl++;
    if (decl == len || bytes[decl] != '>')
        return 0;

    const char *value = nullptr;
    const char *enc = static_cast<const char *>(memmem(bytes, decl, "encoding", 8));
    if (enc) {
        const char *p = enc + 8, *end = bytes + decl;
        while (p < end && !is_alnum(static_cast<unsigned char>(*p)))
            p++;
        const char *q = p;
        while (q < end && *q != '"')
            q++;
        if (p < end && q < end)
            value = apr_pstrndup(r->pool, p, q - p);
    }
    /* A page that opens with an XML declaration is left to libxml2's own decoding. */
    if (!value) {
        if (verbose)
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                          "%s: Implied charset UTF-8 from XML Declaration",
                          log_page(r));
        choose(cs, XML_CHAR_ENCODING_UTF8, DECODE_LIBXML);
        return 1;
    }
    /* Names libxml2 knows it decodes itself; others the filter decodes through iconv. */
    xmlCharEncoding e = xmlParseCharEncoding(value);
    if (e != XML_CHAR_ENCODING_ERROR)
        choose(cs, e, DECODE_LIBXML);
    if (e != XML_CHAR_ENCODING_ERROR || resolve(r, value, cs)) {
        if (verbose)
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "%s: Got charset %s from XML Declaration",
                          log_page(r), value);
        return 1;
    }
    /* Handed an unknown encoding, libxml2 reads the page as Latin-1 and garbles UTF-8
     * text; say so and use the default deliberately. */
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "%s: Unsupported charset %s in XML Declaration",
                  log_page(r), value);
    *cs = fallback(r);
    return 1;
}

/* Stage 4: the first META element of the scanned text that declares a usable charset, as a
 * browser's look-ahead finds it (prescan.cpp); a META that names only an unusable one is
 * reported when no other declares a charset. */
static charset_choice from_meta(request_rec *r, const char *bytes, apr_size_t len, int verbose)
{
    const char *refused = nullptr;
    const char *name = prescan_charset(r->pool, bytes, scanned_length(bytes, len), &refused);
    if (!name) {
        if (refused)
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "%s: Unsupported charset %s in HTML META",
                          log_page(r), refused);
        return fallback(r);
    }

    charset_choice cs;
    if (is_wide_label(name)) {
        /* A META element readable as ASCII proves the page is not UTF-16 or UTF-32; browsers
         * read such a page as UTF-8. */
        if (verbose)
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "%s: Got charset %s from HTML META",
                          log_page(r), name);
        choose(&cs, XML_CHAR_ENCODING_UTF8, DECODE_UTF8);
        return cs;
    }
    if (is_user_defined_label(name)) {
        if (verbose)
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "%s: Got charset %s from HTML META",
                          log_page(r), name);
        choose(&cs, XML_CHAR_ENCODING_8859_1, DECODE_CP1252);
        return cs;
    }
    if (!resolve(r, name, &cs)) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "%s: Unsupported charset %s in HTML META",
                      log_page(r), name);
        return fallback(r);
    }
    if (verbose)
        ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "%s: Got charset %s from HTML META",
                      log_page(r), name);
    return cs;
}

/* A byte-order mark for UTF-8 or UTF-16 decides before everything else, the header's
 * charset included: browsers decode by it, and a server's default charset label is often
 * wrong where the mark cannot be. */
static int from_bom(request_rec *r, const char *bytes, apr_size_t len, int verbose,
                    charset_choice *cs)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(bytes);
    if (len >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF)
        choose(cs, XML_CHAR_ENCODING_UTF8, DECODE_UTF8);
    else if (len >= 2 && u[0] == 0xFF && u[1] == 0xFE) {
        choose(cs, XML_CHAR_ENCODING_UTF16LE, DECODE_LIBXML);
        decoder_open_iconv(&cs->dec, r->pool, "UTF-16LE");
    }
    else if (len >= 2 && u[0] == 0xFE && u[1] == 0xFF) {
        choose(cs, XML_CHAR_ENCODING_UTF16BE, DECODE_LIBXML);
        decoder_open_iconv(&cs->dec, r->pool, "UTF-16BE");
    }
    else
        return 0;
    if (verbose)
        ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "%s: Got charset from XML BOM.", log_page(r));
    return 1;
}

charset_choice detect_encoding(request_rec *r, const char *bytes, apr_size_t len, int verbose)
{
    return detect_encoding_for(r, r->content_type, bytes, len, verbose);
}

charset_choice detect_encoding_for(request_rec *r, const char *content_type, const char *bytes,
                                   apr_size_t len, int verbose)
{
    charset_choice cs;
    choose(&cs, XML_CHAR_ENCODING_NONE, DECODE_LIBXML);
    if (from_bom(r, bytes, len, verbose, &cs))
        return cs;
    if (from_header(r, content_type, verbose, &cs))
        return cs;
    if (from_signature(r, bytes, len, verbose, &cs))
        return cs;
    if (from_xml_declaration(r, bytes, len, verbose, &cs))
        return cs;
    return from_meta(r, bytes, len, verbose);
}
