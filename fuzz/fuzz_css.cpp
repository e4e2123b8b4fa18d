/* libFuzzer target: the style sheet reader alone. The input's first byte seeds where the
 * sheet is cut; the rest is the sheet. Every byte must come back once and in order, and the
 * URLs found must be the same whether the sheet comes whole, in pieces or a byte at a time. */
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "css/reader.h"

namespace {

struct Read {
    std::string copy;
    std::vector<std::string> urls;  /* raw, then value, then quote as one string */
};

void on_text(void *user, const char *raw, size_t n)
{
    static_cast<Read *>(user)->copy.append(raw, n);
}

void on_url(void *user, const char *raw, size_t raw_len, const char *value, size_t value_len,
            int quote)
{
    Read *r = static_cast<Read *>(user);
    r->copy.append(raw, raw_len);
    if (value[value_len] != '\0')
        abort();
    r->urls.push_back(std::string(raw, raw_len) + '\x01' + std::string(value, value_len) +
                      '\x01' + char(quote));
}

Read read(const uint8_t *data, size_t size, unsigned seed, size_t limit)
{
    Read out;
    const css_sink sink = {on_text, on_url, nullptr};
    css_reader *r = css_create(&sink, &out, limit);
    if (!r)
        abort();
    size_t at = 0;
    while (at < size) {
        size_t n = size - at;
        if (seed) {
            seed = seed * 1103515245u + 12345u;
            n = 1 + (seed >> 16) % (seed & 1 ? 3 : 64);
            if (n > size - at)
                n = size - at;
        }
        css_feed(r, reinterpret_cast<const char *>(data) + at, n);
        at += n;
    }
    css_finish(r);
    css_destroy(r);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned seed = data[0] | 1u;
    const size_t limit = 16 + (data[0] & 0x3F) * 8;  /* small, so that overflow is met too */
    data++;
    size--;
    const std::string sheet(reinterpret_cast<const char *>(data), size);
    const Read whole = read(data, size, 0, limit);
    const Read cut = read(data, size, seed, limit);
    if (whole.copy != sheet || cut.copy != sheet)
        abort();
    /* A URL the limit spilt may be found whole in neither; below the limit both agree. */
    if (whole.urls != cut.urls)
        abort();
    return 0;
}
