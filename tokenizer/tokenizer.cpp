/* The streaming HTML tokenizer (see tokenizer.h for what it delivers and what its tree
 * knowledge covers).
 *
 * Bytes and where they go: every byte of a feed lies either before `mark` (already handed on,
 * or copied into `held`) or after it, in the span that belongs to the current destination
 * (raw_mode): text of a kind, a held construct, a streamed markup construct, or the bytes
 * of an overflowed tag. A destination change hands on the span first, so order is kept and
 * nothing is handed on twice. A held construct is resolved as a whole: into a tag (its raw
 * bytes are held + span), into text, or into a markup construct that then streams.
 *
 * Decoded output (character data in decoded mode, attribute values, comment and DOCTYPE
 * data) is a separate stream built alongside: character references are resolved by a small
 * machine that looks at each byte before the state does, and newlines are normalised as
 * the input stream is (CR LF and CR read as LF) by looking at the byte before each LF.
 *
 * The parts, in the order this file includes them into one translation unit (the per-byte
 * calls between them inline): buffers.inc, the growable buffers; record.inc, the states and
 * the tokenizer's record; sink.inc, what goes to the sink and when; elements.inc, the
 * elements known by name; open_elements.inc, the HTML elements open outside foreign
 * content; tree.inc, the tree knowledge; tags.inc, tags and attributes; references.inc, character references;
 * vector.inc, what the vector kernels offer, and kernels_sse2.inc, kernels_avx2.inc,
 * kernels_avx512.inc and kernels_portable.inc, the kernels of each instruction set;
 * scanners.inc, the byte scanners; grammar.inc, the start tag's syntax as every fast path
 * reads it; fast_tag.inc, the fast tag reading; span.inc, 64 bytes at
 * a time; keys.inc, link tags that hold no key; dispatch.inc, the algorithms that read a
 * vector at a time (vector_paths.inc) built for each kernel set, and the choice among them;
 * machine.inc, the state machine. The public calls follow them here.
 */
#include "tokenizer.h"
#include "../ascii.h"
#include "../blocks.h"

#include <array>
#include <stdlib.h>
#include <string.h>

/* The vector kernels built (vector.inc): SSE2 where the compiler targets it, AVX2 and
 * AVX-512BW beside it on x86-64, chosen among at run time. H5_PORTABLE_KERNELS builds the
 * portable ones alone, to measure them where they are not the default. */
#if defined(__SSE2__) && !defined(H5_PORTABLE_KERNELS)
#define H5_SSE2 1
#endif
#if defined(H5_SSE2) && defined(__x86_64__) && defined(__GNUC__)
#define H5_AVX2 1
#endif

#include "buffers.inc"
#include "record.inc"
#include "sink.inc"
#include "elements.inc"
#include "open_elements.inc"
#include "tree.inc"
#include "tags.inc"
#include "references.inc"
#include "vector.inc"
#include "kernels_sse2.inc"
#include "kernels_avx2.inc"
#include "kernels_avx512.inc"
#include "kernels_portable.inc"
#include "scanners.inc"
#include "grammar.inc"
#include "fast_tag.inc"
#include "span.inc"
#include "keys.inc"
#include "dispatch.inc"
#include "machine.inc"

/* ---- the calls --------------------------------------------------------------------- */

void h5_default_options(h5_options *opt)
{
    memset(opt, 0, sizeof *opt);
    opt->tree_rules = 1;
    opt->hold_limit = 16u * 1024u * 1024u;
}

h5_tokenizer *h5_create(const h5_options *opt, const h5_sink *sink, void *user)
{
    h5_tokenizer *t = static_cast<h5_tokenizer *>(calloc(1, sizeof(h5_tokenizer)));
    if (!t)
        return nullptr;
    if (opt)
        t->opt = *opt;
    else
        h5_default_options(&t->opt);
    if (!t->opt.hold_limit)
        t->opt.hold_limit = 16u * 1024u * 1024u;
    if (sink)
        t->sink = *sink;
    t->user = user;
    t->vec = choose_vector_paths(t->opt.vector_bytes);
    memset(t->want_lengths, 0xff, sizeof t->want_lengths);
    set_state(t, S_DATA);
    t->raw_mode = RAW_TEXT;
    /* Room for a tag's first attributes from the start: fast_attribute records only into
     * what is there, and growing is left to the machine's own steps. */
    buf_grow(&t->store, 256);
    /* element_flags reads 16 bytes of the name: the buffer never has fewer */
    buf_grow(&t->name, 64);
    t->attrs = static_cast<attr_rec *>(malloc(16 * sizeof(attr_rec)));
    if (t->attrs)
        t->attr_cap = 16;
    return t;
}

void h5_destroy(h5_tokenizer *t)
{
    if (!t)
        return;
    h5_buf *bufs[] = {&t->held, &t->name, &t->xname, &t->store, &t->last_start, &t->data,
                      &t->dname, &t->pub, &t->sys, &t->chars, &t->stack_names};
    for (h5_buf *b : bufs)
        buf_free(b);
    free(t->attrs);
    free(t->out_attrs);
    free(t->hash);
    free(t->stack);
    free(t);
}

void h5_feed(h5_tokenizer *t, const char *bytes, size_t n)
{
    if (!n || t->finished)
        return;
    t->buf_begin = bytes;
    t->buf_end = bytes + n;
    t->mark = bytes;
    t->skim_refused = nullptr;
    run(t, bytes, bytes + n);
    deliver(t, bytes + n);
    flush_chars(t, 1);
    quiet_flush(t);
    t->base += n;
    t->last_byte = (unsigned char)bytes[n - 1];
    t->buf_begin = t->buf_end = t->mark = nullptr;
}

void h5_finish(h5_tokenizer *t)
{
    if (t->finished)
        return;
    static const char none[1] = {0};
    t->buf_begin = t->buf_end = t->mark = none;
    t->skim_refused = nullptr;
    run_eof(t, none);
    quiet_flush(t);
    t->finished = 1;
}

void h5_set_attribute_filter(h5_tokenizer *t,
                             int (*wanted)(void *user, const char *name, size_t len))
{
    t->wanted = wanted;
    memset(t->wanted_seen, 0, sizeof t->wanted_seen);
    memset(t->want_lengths, 0xff, sizeof t->want_lengths);
    memset(t->skim_tags, 0, sizeof t->skim_tags);
    t->skim_refused = nullptr;
}

void h5_set_attribute_lengths(h5_tokenizer *t, const uint32_t lengths[256])
{
    memcpy(t->want_lengths, lengths, sizeof t->want_lengths);
    memset(t->skim_tags, 0, sizeof t->skim_tags);
    t->skim_refused = nullptr;
}

int h5_set_keys(h5_tokenizer *t, const char *const *keys, const size_t *lens, size_t count)
{
    t->keyed = 0;
    t->key_count = 0;
    t->anchors[0] = '>';
    t->anchors[1] = '&';
    t->anchor_count = 2;
    memset(t->key_bytes, 0, sizeof t->key_bytes);
    if (!keys)
        return 1;
    if (count > H5_MAX_KEYS)
        return 0;
    for (size_t k = 0; k < count; k++) {
        if (!lens[k])
            return 0;
        for (size_t i = 0; i < lens[k] && i < H5_KEY_BYTES; i++)
            if (keys[k][i] < '!' || keys[k][i] > '~')
                return 0;
    }
    for (size_t k = 0; k < count; k++) {
        h5_tokenizer::key_rec &kr = t->keys[k];
        kr.len = uint32_t(lens[k] < H5_KEY_BYTES ? lens[k] : H5_KEY_BYTES);
        for (uint32_t i = 0; i < kr.len; i++) {
            const char c = lower(keys[k][i]);
            kr.text[i] = c;
            t->key_bytes[(unsigned char)c] = true;
            t->key_bytes[(unsigned char)(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c)] = true;
        }
    }
    /* Each key's anchor: its byte of the fewest, a letter's counted twice (it is looked for
     * in both cases), and of those the one most keys hold, so that keys share anchors. */
    uint64_t holds[H5_MAX_KEYS][2];   /* bit c - 64 * half: the key holds byte c (< 128) */
    for (size_t k = 0; k < count; k++) {
        holds[k][0] = holds[k][1] = 0;
        for (uint32_t i = 0; i < t->keys[k].len; i++) {
            const unsigned char c = (unsigned char)t->keys[k].text[i];
            holds[k][c >> 6] |= uint64_t(1) << (c & 63);
        }
    }
    for (size_t k = 0; k < count; k++) {
        h5_tokenizer::key_rec &kr = t->keys[k];
        unsigned best_cost = ~0u;
        size_t best_shared = 0;
        kr.at = 0;
        for (uint32_t i = 0; i < kr.len; i++) {
            const char c = kr.text[i];
            const unsigned cost =
                byte_frequency[(unsigned char)c] * (c >= 'a' && c <= 'z' ? 2u : 1u);
            size_t shared = 0;
            for (size_t j = 0; j < count; j++)
                shared += (holds[j][(unsigned char)c >> 6] >> (c & 63)) & 1;
            if (cost < best_cost || (cost == best_cost && shared > best_shared) ||
                (cost == best_cost && shared == best_shared && c < kr.text[kr.at])) {
                best_cost = cost;
                best_shared = shared;
                kr.at = i;
            }
        }
        const char c = kr.text[kr.at];
        const char cases[2] = {c, char(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c)};
        for (char b : cases)
            if (!memchr(t->anchors, b, size_t(t->anchor_count)))
                t->anchors[t->anchor_count++] = b;
    }
    t->key_count = count;
    t->keyed = 1;
    return 1;
}

void h5_set_quiet(h5_tokenizer *t, int on)
{
    if (!on)
        quiet_flush(t);
    t->quiet = on;
    t->skim_refused = nullptr;
}

void h5_set_state(h5_tokenizer *t, int state, const char *last_start_tag)
{
    static const int map[] = {S_DATA, S_RCDATA, S_RAWTEXT, S_SCRIPT, S_PLAINTEXT, S_CDATA};
    if (state >= 0 && state < int(sizeof map / sizeof map[0]))
        set_state(t, map[state]);
    t->last_start.len = 0;
    if (last_start_tag)
        buf_put(&t->last_start, last_start_tag, strlen(last_start_tag));
}

int h5_current_state(const h5_tokenizer *t)
{
    switch (text_kind_of(t->state)) {
    case H5_TEXT_RCDATA:
        return H5_STATE_RCDATA;
    case H5_TEXT_RAWTEXT:
        return H5_STATE_RAWTEXT;
    case H5_TEXT_SCRIPT:
        return H5_STATE_SCRIPT_DATA;
    case H5_TEXT_PLAINTEXT:
        return H5_STATE_PLAINTEXT;
    case H5_TEXT_CDATA:
        return H5_STATE_CDATA_SECTION;
    default:
        return H5_STATE_DATA;
    }
}
