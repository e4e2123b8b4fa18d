/* The keys of the event and script rules found in one pass over a text: the module's own
 * automaton (rewrite/keys.h) beside Vectorscan's literal matcher on the same keys and text,
 * both asked the same thing (for each key, whether and where it first stands, ASCII case
 * aside; the pass ends once every key has been found).
 *
 *   velmark_prefilter TEXT [ROUNDS]             MB/s of each, per key set
 *   velmark_prefilter callgrind own|vs N TEXT   one pass under callgrind, N keys
 *
 * The key sets are those a gateway writes, one origin per back-end ("http://backend-7.
 * internal:8080/", none of them in the text), behind the realistic rules' five keys (the
 * back-end's origin, found in the text, "://127.0.0.1:8080/", and the other spellings of the
 * origin, which it lacks). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <hs/hs.h>
#include <valgrind/callgrind.h>

#include "apr_general.h"
#include "rewrite/keys.h"

namespace {

std::vector<std::string> key_set(int n)
{
    std::vector<std::string> keys = {"://127.0.0.1:8080/", "http://127.0.0.1:8080/",
                                     "https://127.0.0.1:8080/", "//127.0.0.1:8080/",
                                     "http://localhost:8080/"};
    for (int i = 0; i < n; i++)
        keys.push_back("http://backend-" + std::to_string(i) + ".internal:8080/");
    return keys;
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct own_matcher {
    key_automaton *automaton;
    key_scan scan;
    own_matcher(apr_pool_t *pool, const std::vector<std::string> &keys)
    {
        std::vector<const char *> texts;
        std::vector<apr_size_t> lens;
        for (const std::string &k : keys) {
            texts.push_back(k.c_str());
            lens.push_back(k.size());
        }
        automaton = key_automaton_make(pool, texts.data(), lens.data(),
                                       static_cast<uint32_t>(keys.size()));
        key_scan_init(pool, &scan, static_cast<uint32_t>(keys.size()));
    }
    uint32_t run(const std::string &text)
    {
        key_automaton_scan(automaton, &scan, text.data(), text.size());
        return scan.nfound;
    }
};

struct vs_matcher {
    hs_database_t *db = nullptr;
    hs_scratch_t *scratch = nullptr;
    std::vector<unsigned long long> first;
    std::vector<char> seen;
    uint32_t found = 0, keys;
    explicit vs_matcher(const std::vector<std::string> &k) : keys(static_cast<uint32_t>(k.size()))
    {
        std::vector<const char *> texts;
        std::vector<size_t> lens;
        std::vector<unsigned> flags, ids;
        for (size_t i = 0; i < k.size(); i++) {
            texts.push_back(k[i].c_str());
            lens.push_back(k[i].size());
            flags.push_back(HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH);
            ids.push_back(static_cast<unsigned>(i));
        }
        hs_compile_error_t *err = nullptr;
        if (hs_compile_lit_multi(texts.data(), flags.data(), ids.data(), lens.data(),
                                 static_cast<unsigned>(k.size()), HS_MODE_BLOCK, nullptr, &db,
                                 &err) != HS_SUCCESS) {
            fprintf(stderr, "vectorscan: %s\n", err ? err->message : "?");
            exit(2);
        }
        hs_alloc_scratch(db, &scratch);
        first.assign(k.size(), 0);
        seen.assign(k.size(), 0);
    }
    static int on_match(unsigned id, unsigned long long, unsigned long long to, unsigned,
                        void *user)
    {
        vs_matcher *m = static_cast<vs_matcher *>(user);
        if (!m->seen[id]) {
            m->seen[id] = 1;
            m->first[id] = to;
            m->found++;
        }
        return m->found == m->keys;   /* nonzero stops the scan */
    }
    uint32_t run(const std::string &text)
    {
        std::fill(seen.begin(), seen.end(), 0);
        found = 0;
        hs_scan(db, text.data(), static_cast<unsigned>(text.size()), 0, scratch, on_match, this);
        return found;
    }
};

template <typename M> double mb_per_s(M &m, const std::string &text, int rounds)
{
    std::vector<double> t;
    for (int r = 0; r < rounds; r++) {
        const double t0 = now();
        for (int i = 0; i < 20; i++)
            m.run(text);
        t.push_back((now() - t0) / 20);
    }
    std::sort(t.begin(), t.end());
    return text.size() / t[t.size() / 2] / 1e6;
}

template <typename M> M make(apr_pool_t *pool, const std::vector<std::string> &keys);
template <> own_matcher make(apr_pool_t *pool, const std::vector<std::string> &keys)
{
    return own_matcher(pool, keys);
}
template <> vs_matcher make(apr_pool_t *, const std::vector<std::string> &keys)
{
    return vs_matcher(keys);
}

template <typename M> double per_text_ns(apr_pool_t *pool, const std::vector<std::string> &texts,
                                         int rounds)
{
    M m = make<M>(pool, key_set(10));
    std::vector<double> t;
    for (int r = 0; r < rounds; r++) {
        const double t0 = now();
        for (const std::string &s : texts)
            m.run(s);
        t.push_back((now() - t0) / texts.size());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2] * 1e9;
}

std::string read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char **argv)
{
    apr_initialize();
    apr_pool_t *pool;
    apr_pool_create(&pool, nullptr);
    if (argc == 5 && strcmp(argv[1], "callgrind") == 0) {
        const std::string text = read_file(argv[4]);
        const std::vector<std::string> keys = key_set(atoi(argv[3]));
        uint32_t found;
        if (strcmp(argv[2], "own") == 0) {
            own_matcher m(pool, keys);
            m.run(text);
            CALLGRIND_ZERO_STATS;
            CALLGRIND_START_INSTRUMENTATION;
            found = m.run(text);
            CALLGRIND_STOP_INSTRUMENTATION;
        }
        else {
            vs_matcher m(keys);
            m.run(text);
            CALLGRIND_ZERO_STATS;
            CALLGRIND_START_INSTRUMENTATION;
            found = m.run(text);
            CALLGRIND_STOP_INSTRUMENTATION;
        }
        CALLGRIND_DUMP_STATS_AT("pass");
        printf("%s %zu keys, %u found\n", argv[2], keys.size(), found);
        return 0;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: velmark_prefilter TEXT [ROUNDS] | callgrind own|vs N TEXT\n");
        return 2;
    }
    const std::string text = read_file(argv[1]);
    const int rounds = argc > 2 ? atoi(argv[2]) : 7;
    /* Short texts too, as event handlers and a style attribute's url() values are: the
     * text cut in pieces of 64 bytes, each scanned on its own. */
    std::vector<std::string> shorts;
    for (size_t at = 0; at + 64 <= text.size() && shorts.size() < 20000; at += 64)
        shorts.push_back(text.substr(at, 64));
    printf("64-byte texts, %zu of them: own %.0f ns, vectorscan %.0f ns per text (15 keys)\n",
           shorts.size(), per_text_ns<own_matcher>(pool, shorts, rounds),
           per_text_ns<vs_matcher>(pool, shorts, rounds));
    printf("keys  found(own/vs)  own MB/s  vectorscan MB/s\n");
    for (int n : {0, 10, 100, 1000}) {
        const std::vector<std::string> keys = key_set(n);
        own_matcher own(pool, keys);
        vs_matcher vs(keys);
        const uint32_t a = own.run(text), b = vs.run(text);
        /* the same keys, first found at the same places */
        int differ = a != b;
        for (size_t k = 0; k < keys.size(); k++)
            if (key_scan_holds(&own.scan, static_cast<uint32_t>(k)) != (vs.seen[k] != 0) ||
                (vs.seen[k] && own.scan.first[k] + keys[k].size() != vs.first[k]))
                differ = 1;
        printf("%5zu  %u/%u%s  %9.0f  %9.0f\n", keys.size(), a, b, differ ? " DIFFER" : "",
               mb_per_s(own, text, rounds), mb_per_s(vs, text, rounds));
    }
    return 0;
}
