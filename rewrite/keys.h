/* Many keys looked for in one pass over a text: an automaton over the keys (visible ASCII,
 * matched ASCII case aside) that tells, for each key the text holds, where it first stands.
 * Made once from the keys of a section's rules; read by every response at once. */
#ifndef VELMARK_REWRITE_KEYS_H
#define VELMARK_REWRITE_KEYS_H

#include <stdint.h>

#include "apr_pools.h"

struct key_automaton;

/* The automaton of n keys (keys[i] of lens[i] bytes, none empty), in pool. */
key_automaton *key_automaton_make(apr_pool_t *pool, const char *const *keys,
                                  const apr_size_t *lens, uint32_t n);
uint32_t key_automaton_count(const key_automaton *a);

/* One reader's record of a pass: which keys the text holds (found[0..nfound), in the order
 * their first ends were met) and where each first stands (first[k], valid where
 * seen[k] == pass). Made for the most keys it will be used with; no pass clears it. */
struct key_scan {
    uint32_t *seen;
    uint32_t *first;
    uint32_t *found;
    uint32_t nfound;
    uint32_t pass;
    uint32_t size;
};
void key_scan_init(apr_pool_t *pool, key_scan *s, uint32_t keys);

/* The keys of a that the len bytes of text hold, into s; stops once it has found them all. */
void key_automaton_scan(const key_automaton *a, key_scan *s, const char *text, apr_size_t len);

/* The same over len more bytes of the text that s was last made for, standing at offset
 * `at` of it: keys found there join those found before, with their places in the text. */
void key_automaton_scan_more(const key_automaton *a, key_scan *s, const char *text,
                             apr_size_t len, apr_size_t at);

static inline int key_scan_holds(const key_scan *s, uint32_t key)
{
    return s->seen[key] == s->pass;
}

#endif
