/* Many keys in one pass (keys.h): an Aho-Corasick automaton made into a table of next states,
 * over classes of bytes (the bytes no key holds are one class, a letter and its capital are
 * one), with a filter ahead of it that passes over the text where no key can stand.
 *
 * The filter looks for a few pairs of bytes, 16 bytes of text at a time: pairs chosen so that
 * every key holds one of them within its first BACK_MAX + 2 bytes, and so that they are few
 * and rare in script text (a digit or ':' rather than letters, "//" or ". "). A key that holds
 * one at offset j and stands at s puts the pair at s + j: where the first pair is found at c,
 * no key stands before c - back (back the greatest such j), and the table takes over from
 * there, byte by byte, at least up to c and then until it is back at its start. Where no such
 * few pairs can be had (a key of one byte, or too many keys of too many kinds), a table of bits
 * for the pairs keys begin with is looked up at every byte instead. Each entry of the table
 * is the next state with a bit that says whether some key ends there. */
#include "keys.h"

#include <string.h>

#include <vector>

#include "../ascii.h"

static const int PAIRS_MAX = 6;
static const uint32_t BACK_MAX = 30;

struct key_automaton {
    uint32_t keys;
    uint32_t classes;
    const uint32_t *next;       /* states x classes: next state << 1, | 1 where a key ends */
    const int32_t *key_of;      /* the key that ends at a state, -1: none */
    const uint32_t *also;       /* the next state down its fallbacks at which a key ends, 0: none */
    const uint32_t *key_len;
    unsigned char cls[256];
    /* The filter's pairs, each byte with 0x20 set (a letter in lower case, and a few other
     * bytes with it); -1: none, the table of bits below instead. */
    int pairs;
    uint32_t back;
    unsigned char pair_first[PAIRS_MAX], pair_second[PAIRS_MAX];
    uint64_t begins[65536 / 64];   /* bit (b0 | b1 << 8): some key may begin with bytes b0 b1 */
};

static unsigned char upper(unsigned char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

static void set_begins(key_automaton *a, unsigned char b0, unsigned char b1)
{
    for (unsigned char x : {static_cast<unsigned char>(lower(b0)), upper(b0)})
        for (unsigned char y : {static_cast<unsigned char>(lower(b1)), upper(b1)}) {
            const unsigned at = x | static_cast<unsigned>(y) << 8;
            a->begins[at >> 6] |= uint64_t{1} << (at & 63);
        }
}

/* How often a byte (with 0x20 set) stands in script text, roughly: letters and white space
 * most, then the punctuation of code, then '/', then digits, ':' and '-'. */
static unsigned commonness(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || c == ' ')
        return 8;
    if (strchr(".,;(){}=\"'", c))
        return 6;
    if (c == '/')
        return 5;
    if ((c >= '0' && c <= '9') || c == ':' || c == '-')
        return 3;
    return 4;
}

/* The filter's pairs: a few, each rare, that every key holds within its first BACK_MAX + 2
 * bytes; the pair held by most keys not yet covered, for its rarity, first. */
static void choose_pairs(key_automaton *a, const char *const *keys, const apr_size_t *lens,
                         uint32_t n)
{
    a->pairs = -1;
    std::vector<char> covered(n, 0);
    std::vector<uint32_t> count(65536), seen_by(65536, UINT32_MAX);
    uint32_t left = n;
    for (uint32_t k = 0; k < n; k++)
        if (lens[k] < 2)
            return;
    const auto pair_at = [&](uint32_t k, uint32_t j) {
        return (static_cast<unsigned char>(keys[k][j]) | 0x20u) |
               (static_cast<unsigned char>(keys[k][j + 1]) | 0x20u) << 8;
    };
    const auto reach = [&](uint32_t k) {
        return static_cast<uint32_t>(lens[k] - 1 < BACK_MAX + 1 ? lens[k] - 1 : BACK_MAX + 1);
    };
    int chosen = 0;
    while (left) {
        if (chosen == PAIRS_MAX)
            return;
        std::fill(count.begin(), count.end(), 0);
        for (uint32_t k = 0; k < n; k++)
            if (!covered[k])
                for (uint32_t j = 0; j < reach(k); j++) {
                    const uint32_t p = pair_at(k, j);
                    if (seen_by[p] != k * (PAIRS_MAX + 1) + chosen) {
                        seen_by[p] = k * (PAIRS_MAX + 1) + chosen;
                        count[p]++;
                    }
                }
        uint32_t best = 0;
        double best_score = 0;
        for (uint32_t p = 0; p < 65536; p++)
            if (count[p]) {
                const double score = count[p] / double(commonness(p & 0xFF) * commonness(p >> 8));
                if (score > best_score) {
                    best_score = score;
                    best = p;
                }
            }
        a->pair_first[chosen] = static_cast<unsigned char>(best & 0xFF);
        a->pair_second[chosen] = static_cast<unsigned char>(best >> 8);
        chosen++;
        for (uint32_t k = 0; k < n; k++)
            if (!covered[k])
                for (uint32_t j = 0; j < reach(k); j++)
                    if (pair_at(k, j) == best) {
                        covered[k] = 1;
                        left--;
                        break;
                    }
    }
    /* back: for each key, where the first of the chosen pairs stands in it */
    a->back = 0;
    for (uint32_t k = 0; k < n; k++)
        for (uint32_t j = 0; j < reach(k); j++) {
            const uint32_t p = pair_at(k, j);
            int i = 0;
            while (i < chosen && (a->pair_first[i] | static_cast<uint32_t>(a->pair_second[i]) << 8) != p)
                i++;
            if (i < chosen) {
                a->back = j > a->back ? j : a->back;
                break;
            }
        }
    a->pairs = chosen;
}

template <typename T> static T *pool_copy(apr_pool_t *pool, const std::vector<T> &v)
{
    T *copy = static_cast<T *>(apr_palloc(pool, v.size() * sizeof(T) + 1));
    if (!v.empty())
        memcpy(copy, v.data(), v.size() * sizeof(T));
    return copy;
}

key_automaton *key_automaton_make(apr_pool_t *pool, const char *const *keys,
                                  const apr_size_t *lens, uint32_t n)
{
    key_automaton *a = static_cast<key_automaton *>(apr_pcalloc(pool, sizeof(key_automaton)));
    a->keys = n;
    choose_pairs(a, keys, lens, n);
    uint32_t classes = 1;
    for (uint32_t k = 0; k < n; k++)
        for (apr_size_t i = 0; i < lens[k]; i++) {
            const unsigned char c = static_cast<unsigned char>(lower(static_cast<unsigned char>(keys[k][i])));
            if (!a->cls[c])
                a->cls[c] = a->cls[upper(c)] = static_cast<unsigned char>(classes++);
        }
    a->classes = classes;

    /* The trie: go[s * classes + c] its child, 0 none (the start is no one's child). */
    std::vector<uint32_t> go(classes, 0), also(1, 0), len(n);
    std::vector<int32_t> key_of(1, -1);
    for (uint32_t k = 0; k < n; k++) {
        uint32_t s = 0;
        for (apr_size_t i = 0; i < lens[k]; i++) {
            const unsigned c = a->cls[static_cast<unsigned char>(keys[k][i])];
            if (!go[s * classes + c]) {
                go[s * classes + c] = static_cast<uint32_t>(key_of.size());
                go.resize(go.size() + classes, 0);
                key_of.push_back(-1);
                also.push_back(0);
            }
            s = go[s * classes + c];
        }
        if (key_of[s] < 0)
            key_of[s] = static_cast<int32_t>(k);
        len[k] = static_cast<uint32_t>(lens[k]);
        if (lens[k] == 1)
            for (unsigned b = 0; b < 256; b++)
                set_begins(a, static_cast<unsigned char>(keys[k][0]), static_cast<unsigned char>(b));
        else
            set_begins(a, static_cast<unsigned char>(keys[k][0]), static_cast<unsigned char>(keys[k][1]));
    }

    /* Breadth first, each state's missing moves are its fallback's, which is shallower and
     * so complete already. */
    const size_t states = key_of.size();
    std::vector<uint32_t> fail(states, 0), queue;
    queue.reserve(states);
    for (uint32_t c = 0; c < classes; c++)
        if (go[c])
            queue.push_back(go[c]);
    for (size_t q = 0; q < queue.size(); q++) {
        const uint32_t s = queue[q];
        for (uint32_t c = 0; c < classes; c++) {
            const uint32_t u = go[s * classes + c];
            const uint32_t fallback = go[fail[s] * classes + c];
            if (!u) {
                go[s * classes + c] = fallback;
                continue;
            }
            fail[u] = fallback;
            also[u] = key_of[fallback] >= 0 ? fallback : also[fallback];
            queue.push_back(u);
        }
    }
    for (uint32_t &next : go)
        next = next << 1 | (key_of[next] >= 0 || also[next] ? 1u : 0u);
    a->next = pool_copy(pool, go);
    a->key_of = pool_copy(pool, key_of);
    a->also = pool_copy(pool, also);
    a->key_len = pool_copy(pool, len);
    return a;
}

uint32_t key_automaton_count(const key_automaton *a)
{
    return a->keys;
}

void key_scan_init(apr_pool_t *pool, key_scan *s, uint32_t keys)
{
    const apr_size_t n = keys ? keys : 1;
    s->seen = static_cast<uint32_t *>(apr_pcalloc(pool, n * sizeof(uint32_t)));
    s->first = static_cast<uint32_t *>(apr_palloc(pool, n * sizeof(uint32_t)));
    s->found = static_cast<uint32_t *>(apr_palloc(pool, n * sizeof(uint32_t)));
    s->nfound = 0;
    s->pass = 0;
    s->size = keys;
}

/* The keys that end at state st, the text's byte at offset i being their last. Returns 1
 * once every key has been found. */
static inline int keys_end(const key_automaton *a, key_scan *s, uint32_t st, apr_size_t i)
{
    for (uint32_t x = a->key_of[st] >= 0 ? st : a->also[st]; x; x = a->also[x]) {
        const uint32_t k = static_cast<uint32_t>(a->key_of[x]);
        if (s->seen[k] != s->pass) {
            s->seen[k] = s->pass;
            s->first[k] = static_cast<uint32_t>(i + 1 - a->key_len[k]);
            s->found[s->nfound++] = k;
        }
    }
    return s->nfound == a->keys;
}

typedef unsigned char bytes16 __attribute__((vector_size(16)));

static inline bytes16 load16(const unsigned char *p)
{
    bytes16 v;
    memcpy(&v, p, sizeof v);
    return v;
}

/* The offset from i of the first place in the 16 bytes at t + i (and the byte after them)
 * where one of the filter's pairs stands, 16 where none does. */
static inline unsigned pair_candidate(const key_automaton *a, const unsigned char *t, apr_size_t i)
{
    const bytes16 x = load16(t + i) | 0x20, y = load16(t + i + 1) | 0x20;
    bytes16 hit = (bytes16)((x == a->pair_first[0]) & (y == a->pair_second[0]));
    for (int p = 1; p < a->pairs; p++)
        hit |= (bytes16)((x == a->pair_first[p]) & (y == a->pair_second[p]));
    uint64_t half[2];
    memcpy(half, &hit, sizeof half);
    if (half[0])
        return static_cast<unsigned>(__builtin_ctzll(half[0])) / 8;
    if (half[1])
        return 8 + static_cast<unsigned>(__builtin_ctzll(half[1])) / 8;
    return 16;
}

/* From offset i on, the first offset at which the filter finds one of its pairs, or len. */
static inline apr_size_t next_pair(const key_automaton *a, const unsigned char *t, apr_size_t i,
                                   apr_size_t len)
{
    for (; i + 17 <= len; i += 16) {
        const unsigned at = pair_candidate(a, t, i);
        if (at < 16)
            return i + at;
    }
    for (; i + 1 < len; i++)
        for (int p = 0; p < a->pairs; p++)
            if ((t[i] | 0x20) == a->pair_first[p] && (t[i + 1] | 0x20) == a->pair_second[p])
                return i;
    return len;
}

/* Without the filter's pairs: from offset i on, the first offset at which a key may begin,
 * or len - 1. */
static inline apr_size_t next_beginning(const key_automaton *a, const unsigned char *t,
                                        apr_size_t i, apr_size_t len)
{
    while (i + 1 < len) {
        const unsigned pair = t[i] | static_cast<unsigned>(t[i + 1]) << 8;
        if (a->begins[pair >> 6] >> (pair & 63) & 1)
            break;
        i++;
    }
    return i;
}

void key_automaton_scan(const key_automaton *a, key_scan *s, const char *text, apr_size_t len)
{
    if (++s->pass == 0) {
        memset(s->seen, 0, s->size * sizeof(uint32_t));
        s->pass = 1;
    }
    s->nfound = 0;
    key_automaton_scan_more(a, s, text, len, 0);
}

void key_automaton_scan_more(const key_automaton *a, key_scan *s, const char *text,
                             apr_size_t len, apr_size_t at)
{
    if (s->nfound == a->keys)
        return;
    const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
    const uint32_t *next = a->next;
    const uint32_t classes = a->classes;
    uint32_t st = 0;
    apr_size_t table_to = 0;   /* the table reads at least up to here */
    for (apr_size_t i = 0; i < len; i++) {
        if (!st && i >= table_to) {
            if (a->pairs > 0) {
                const apr_size_t c = next_pair(a, t, i, len);
                if (c == len)
                    return;
                table_to = c + 1;
                i = c - i > a->back ? c - a->back : i;
            }
            else {
                i = next_beginning(a, t, i, len);
            }
        }
        const uint32_t e = next[st * classes + a->cls[t[i]]];
        st = e >> 1;
        if ((e & 1) && keys_end(a, s, st, at + i))
            return;
    }
}
