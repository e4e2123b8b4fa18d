/* Decoding the body to UTF-8 before the parser sees it.
 *
 * libxml2's own decoders stop the whole parse at the first byte they cannot convert (an
 * undefined windows-1252 byte, a stray byte in Shift_JIS), and told that a page is UTF-8 it
 * switches to Latin-1 at the first invalid byte, garbling everything after it. Here an
 * invalid or undefined sequence costs one U+FFFD and nothing else, as in a browser, and the
 * parser is always handed valid UTF-8. */
#include <errno.h>
#include <string.h>

#include "charset.h"

static const char replacement[] = "\xEF\xBF\xBD";

/* windows-1252 as browsers decode it: 0x80-0x9F as below, every other byte as the same
 * code point; the five bytes the code page leaves undefined map to the C1 controls. */
static const uint16_t cp1252_high[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

static apr_status_t close_iconv(void *cd)
{
    iconv_close(static_cast<iconv_t>(cd));
    return APR_SUCCESS;
}

int decoder_open_iconv(decoder *d, apr_pool_t *pool, const char *name)
{
    iconv_t cd = iconv_open("UTF-8", name);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return 0;
    apr_pool_cleanup_register(pool, cd, close_iconv, apr_pool_cleanup_null);
    d->kind = DECODE_ICONV;
    d->cd = cd;
    return 1;
}

/* Room for n more output bytes. */
static char *reserve(decoder *d, apr_pool_t *pool, apr_size_t used, apr_size_t n)
{
    if (d->out_size - used < n) {
        apr_size_t size = d->out_size ? d->out_size : 16384;
        while (size - used < n)
            size *= 2;
        char *grown = static_cast<char *>(apr_palloc(pool, size));
        if (used)
            memcpy(grown, d->out, used);
        d->out = grown;
        d->out_size = size;
    }
    return d->out + used;
}

/* The UTF-8 sequence that starts at p: its length by its lead byte (1 for ASCII, 0 for a
 * byte that cannot begin one), and in *good how many of its bytes, from the lead on, are
 * still valid within the `avail` bytes there are. */
static int utf8_lead(const unsigned char *p, apr_size_t avail, apr_size_t *good)
{
    unsigned char c = p[0];
    int n;
    unsigned char lo = 0x80, hi = 0xBF;
    *good = 1;
    /* NUL counts as invalid: one U+FFFD, as a browser's tokenizer reads it. */
    if (c < 0x80)
        return c != 0;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    }
    else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    }
    else
        return 0;
    apr_size_t i = 1;
    for (; i < static_cast<apr_size_t>(n) && i < avail; i++) {
        unsigned char b = p[i];
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF))
            break;
    }
    *good = i;
    return n;
}

/* The length of the valid UTF-8 sequence at p, 0 when it is invalid, or -1 when the bytes
 * end before the sequence could be complete. */
static int utf8_sequence(const unsigned char *p, apr_size_t avail)
{
    apr_size_t good;
    int n = utf8_lead(p, avail, &good);
    if (n == 0 || good == static_cast<apr_size_t>(n))
        return n;
    return good == avail ? -1 : 0;
}

/* How many bytes one U+FFFD stands for at an invalid sequence: the lead byte and the
 * continuation bytes that could still have begun a valid character, as browsers count
 * (a character cut short before a byte that cannot continue it is one replacement, not
 * one per byte). */
static apr_size_t bad_sequence_length(const unsigned char *p, apr_size_t avail)
{
    apr_size_t good;
    utf8_lead(p, avail, &good);
    return good;
}

/* Offset of the first byte that is not plain valid UTF-8 from `from` on, or n. */
static apr_size_t valid_prefix(const unsigned char *p, apr_size_t n)
{
    apr_size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t w;
            memcpy(&w, p + i, 8);
            /* Eight ASCII bytes none of which is NUL. */
            if (!(w & 0x8080808080808080ull) &&
                !((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull)) {
                i += 8;
                continue;
            }
        }
        int len = utf8_sequence(p + i, n - i);
        if (len <= 0)
            return i;
        i += len;
    }
    return i;
}

static void decode_utf8(decoder *d, apr_pool_t *pool, const unsigned char *in, apr_size_t n,
                        apr_size_t *used)
{
    apr_size_t i = 0;
    while (i < n) {
        apr_size_t run = valid_prefix(in + i, n - i);
        /* A block that starts with a bad sequence has an empty run, and before the first
         * byte out the output may have no buffer yet: memcpy wants a real pointer even then. */
        if (run) {
            memcpy(reserve(d, pool, *used, run), in + i, run);
            *used += run;
            i += run;
        }
        if (i == n)
            break;
        int len = utf8_sequence(in + i, n - i);
        if (len < 0) {
            /* Completed by the next block, or by nothing at end of stream. */
            d->pending_len = n - i;
            memcpy(d->pending, in + i, n - i);
            return;
        }
        memcpy(reserve(d, pool, *used, 3), replacement, 3);
        *used += 3;
        i += bad_sequence_length(in + i, n - i);
    }
}

static void decode_cp1252(decoder *d, apr_pool_t *pool, const unsigned char *in, apr_size_t n,
                          apr_size_t *used)
{
    char *o = reserve(d, pool, *used, n * 3);
    char *start = o;
    for (apr_size_t i = 0; i < n; i++) {
        unsigned int c = in[i];
        if (c < 0x80 && c) {
            *o++ = static_cast<char>(c);
            continue;
        }
        if (!c) {
            memcpy(o, replacement, 3);
            o += 3;
            continue;
        }
        if (c < 0xA0)
            c = cp1252_high[c - 0x80];
        if (c < 0x800) {
            *o++ = static_cast<char>(0xC0 | (c >> 6));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        }
        else {
            *o++ = static_cast<char>(0xE0 | (c >> 12));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    *used += o - start;
}

/* The NUL characters among the converted bytes from `from` on, each made a U+FFFD. */
static void replace_nuls(decoder *d, apr_pool_t *pool, apr_size_t from, apr_size_t *used)
{
    /* Nothing converted: there may be no output buffer yet. */
    if (*used == from)
        return;
    apr_size_t nuls = 0;
    for (const char *p = d->out + from; (p = static_cast<const char *>(
                                             memchr(p, 0, d->out + *used - p)));
         p++)
        nuls++;
    if (!nuls)
        return;
    reserve(d, pool, *used, nuls * 2);
    /* Back to front, so that every byte moves once. */
    char *src = d->out + *used, *dst = src + nuls * 2;
    while (src > d->out + from) {
        char c = *--src;
        if (c) {
            *--dst = c;
            continue;
        }
        dst -= 3;
        memcpy(dst, replacement, 3);
    }
    *used += nuls * 2;
}

static void decode_iconv(decoder *d, apr_pool_t *pool, const unsigned char *in, apr_size_t n,
                         apr_size_t *used)
{
    const apr_size_t from = *used;
    char *src = const_cast<char *>(reinterpret_cast<const char *>(in));
    size_t left = n;
    while (left) {
        reserve(d, pool, *used, left * 4 + 16);
        char *dst = d->out + *used;
        size_t room = d->out_size - *used;
        size_t rc = iconv(d->cd, &src, &left, &dst, &room);
        *used = dst - d->out;
        if (rc != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG)
            continue;
        if (errno == EINVAL && left < sizeof(d->pending)) {
            d->pending_len = left;
            memcpy(d->pending, src, left);
            break;
        }
        /* An invalid or unconvertible sequence: one replacement, then go on after it. */
        memcpy(reserve(d, pool, *used, 3), replacement, 3);
        *used += 3;
        src++;
        left--;
        iconv(d->cd, nullptr, nullptr, nullptr, nullptr);
    }
    replace_nuls(d, pool, from, used);
}

static void decode_some(decoder *d, apr_pool_t *pool, const unsigned char *in, apr_size_t n,
                        apr_size_t *used)
{
    switch (d->kind) {
    case DECODE_UTF8: decode_utf8(d, pool, in, n, used); break;
    case DECODE_CP1252: decode_cp1252(d, pool, in, n, used); break;
    case DECODE_ICONV: decode_iconv(d, pool, in, n, used); break;
    default: break;
    }
}

apr_size_t decode(decoder *d, apr_pool_t *pool, const char *bytes, apr_size_t n,
                  const char **result)
{
    const unsigned char *in = reinterpret_cast<const unsigned char *>(bytes);
    if (d->kind == DECODE_UTF8 && d->pending_len == 0) {
        /* The common case: valid UTF-8 goes to the parser as it is, without a copy; a
         * sequence cut by the end of the block waits for the next one. */
        apr_size_t ok = valid_prefix(in, n);
        if (ok == n || utf8_sequence(in + ok, n - ok) < 0) {
            d->pending_len = n - ok;
            memcpy(d->pending, in + ok, n - ok);
            *result = bytes;
            return ok;
        }
    }
    if (d->pending_len) {
        /* A sequence held back from the previous block goes in front of this one. */
        apr_size_t total = d->pending_len + n;
        if (d->join_size < total) {
            d->join_size = total < 16384 ? 16384 : total;
            d->join = static_cast<unsigned char *>(apr_palloc(pool, d->join_size));
        }
        memcpy(d->join, d->pending, d->pending_len);
        memcpy(d->join + d->pending_len, in, n);
        in = d->join;
        n = total;
        d->pending_len = 0;
    }
    apr_size_t used = 0;
    decode_some(d, pool, in, n, &used);
    *result = d->out;
    return used;
}

apr_size_t decode_finish(decoder *d, apr_pool_t *pool, const char **result)
{
    apr_size_t used = 0;
    if (d->pending_len) {
        memcpy(reserve(d, pool, 0, 3), replacement, 3);
        used = 3;
        d->pending_len = 0;
    }
    *result = d->out;
    return used;
}
