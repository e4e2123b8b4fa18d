/* Large blocks of their own: a buffer that grows to BLOCK_OWN_MAPPING is moved into a mapping
 * of its own, and given back to the system when it is freed. Held in the heap, the tens of
 * megabytes that one hostile text or tag makes a buffer hold stayed with the allocator's
 * arena of the worker thread (its threshold for mapping rises to the largest block freed so
 * far): four workers that each read a 30 MB comment and a tag of 200 MB left a child 300 MB
 * large between requests. Smaller blocks are the heap's, as before: an ordinary page's
 * values and texts never come here.
 *
 * A mapping comes in whole huge pages (BLOCK_HUGE, aligned to them, the kernel asked to back
 * them so): a fresh mapping's every page is a fault the first time it is written, and in
 * 4 KB pages 2 MB of them cost 0.9 ms on the development machine, in one huge page 0.13 ms.
 * It grows into a new mapping, copied (the copies add up to less than its last size).
 *
 * Header only, shared by the tokenizer and the rewriting's text buffer; a block's size is
 * its capacity as the caller keeps it, from block_room. */
#ifndef VELMARK_BLOCKS_H
#define VELMARK_BLOCKS_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

static const size_t BLOCK_OWN_MAPPING = 1u << 20;
static const size_t BLOCK_HUGE = 2u << 20;

/* The capacity to ask block_resize for when want bytes are needed. */
static inline size_t block_room(size_t want)
{
    return want < BLOCK_OWN_MAPPING ? want : (want + BLOCK_HUGE - 1) / BLOCK_HUGE * BLOCK_HUGE;
}

/* A mapping of size bytes (a multiple of BLOCK_HUGE) at an address aligned to BLOCK_HUGE. */
static inline void *block_map(size_t size)
{
    char *raw = static_cast<char *>(mmap(nullptr, size + BLOCK_HUGE, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (raw == MAP_FAILED)
        return nullptr;
    char *p = reinterpret_cast<char *>(
        (reinterpret_cast<uintptr_t>(raw) + BLOCK_HUGE - 1) & ~(uintptr_t)(BLOCK_HUGE - 1));
    if (p > raw)
        munmap(raw, p - raw);
    if (raw + BLOCK_HUGE > p)
        munmap(p + size, raw + BLOCK_HUGE - p);
    madvise(p, size, MADV_HUGEPAGE);   /* where the kernel has no huge pages, a no-op */
    return p;
}

static inline void block_free(void *p, size_t size)
{
    if (p && size >= BLOCK_OWN_MAPPING)
        munmap(p, size);
    else
        free(p);
}

/* The block p of capacity size (0 and null for none) made size_new bytes (from block_room,
 * never less than size), its first bytes kept; null, leaving p as it was, where no memory
 * can be had. */
static inline void *block_resize(void *p, size_t size, size_t size_new)
{
    if (size_new < BLOCK_OWN_MAPPING)
        return realloc(p, size_new);
    void *q = block_map(size_new);
    if (q && p) {
        memcpy(q, p, size);
        block_free(p, size);
    }
    return q;
}

#endif
