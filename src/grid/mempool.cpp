#include "grid/mempool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "check.h"

namespace oc {

namespace {

inline constexpr size_t mapped_chunk = 128 * 1024;

// A new chunk: its link word set to NULL.
char* new_chunk(Mempool* pool) {
  char* chunk;
  if (pool->mapped) {
    // The first chunk fills in as it is used (a pool may hold a few
    // blocks only); later ones are filled in at once.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (pool->head ? MAP_POPULATE : 0);
    void* p = mmap(nullptr, pool->poolsize, PROT_READ | PROT_WRITE, flags, -1, 0);
    OC_CHECK(p != MAP_FAILED);
    chunk = static_cast<char*>(p);
  } else {
    chunk = static_cast<char*>(malloc(pool->poolsize));
    OC_CHECK(chunk != nullptr);
    char* none = nullptr;
    memcpy(chunk, &none, sizeof none);
  }
  return chunk;
}

void free_chunk(const Mempool* pool, char* chunk) {
  if (pool->mapped)
    munmap(chunk, pool->poolsize);
  else
    free(chunk);
}

}  // namespace

Mempool* mempool_new(size_t poolsize, size_t size) {
  OC_CHECK(poolsize % 8 == 0);
  OC_CHECK(size >= sizeof(FreeBlock));
  Mempool* pool = static_cast<Mempool*>(calloc(1, sizeof(Mempool)));
  OC_CHECK(pool != nullptr);
  size_t chunk = poolsize + sizeof(char*);
  if (chunk > mempool_max_chunk) chunk = mempool_max_chunk;
  // However many fields a snapshot brings, a chunk serves at least one block.
  if (chunk < size + sizeof(char*)) chunk = size + sizeof(char*);
  pool->size = size;
  pool->poolsize = chunk;
  pool->mapped = chunk >= mapped_chunk;
  return pool;
}

// The base and the huge page sizes.
inline constexpr size_t page = 4096, huge_page = size_t(2) << 20;

char* map_zeroed(size_t bytes, size_t* mapped) {
  // A mapping of a huge page or more starts at one, so that the kernel can
  // fill it in 2 MiB at a time, where pages of the base size would cost a
  // fault each: it is for memory that is used all through (a last part of
  // less than a huge page takes base pages).
  const bool huge = bytes >= huge_page;
  size_t size = huge ? bytes + huge_page : bytes;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  OC_CHECK(p != MAP_FAILED);
  if (!huge) {
    // Pages of the base size: a huge page costs its clearing at the first
    // touch, and all of it stays resident however little of it is used.
    madvise(p, size, MADV_NOHUGEPAGE);
    *mapped = size;
    return static_cast<char*>(p);
  }
  // The slack before the first huge page and after the end goes back.
  uintptr_t start = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = (start + huge_page - 1) & ~(uintptr_t(huge_page) - 1);
  uintptr_t end = aligned + ((bytes + page - 1) & ~(page - 1));
  if (aligned > start) munmap(p, aligned - start);
  if (start + size > end) munmap(reinterpret_cast<void*>(end), start + size - end);
  madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_HUGEPAGE);
  *mapped = end - aligned;
  return reinterpret_cast<char*>(aligned);
}

char* mempool_reserve(Mempool* pool, size_t blocks) {
  // The link is kept apart: the region's first page is touched first by
  // whichever thread fills it.
  MempoolRegion* region = static_cast<MempoolRegion*>(malloc(sizeof(MempoolRegion)));
  OC_CHECK(region != nullptr);
  region->start = map_zeroed(std::max<size_t>(blocks, 1) * pool->size, &region->bytes);
  region->next = pool->regions;
  pool->regions = region;
  return region->start;
}

void mempool_destroy(Mempool* pool) {
  for (MempoolRegion* region = pool->regions; region;) {
    MempoolRegion* next = region->next;
    munmap(region->start, region->bytes);
    free(region);
    region = next;
  }
  char* chunk = pool->head;
  while (chunk) {
    char* next;
    memcpy(&next, chunk, sizeof next);
    free_chunk(pool, chunk);
    chunk = next;
  }
  free(pool);
}

void* mempool_alloc(Mempool* pool) {
  if (!pool->first) {
    char* chunk = new_chunk(pool);
    if (pool->tail)
      memcpy(pool->tail, &chunk, sizeof chunk);
    else
      pool->head = chunk;
    pool->tail = chunk;
    pool->pos = chunk + sizeof(char*);
    pool->first = reinterpret_cast<FreeBlock*>(pool->pos);
    pool->first->next = nullptr;
  } else if (pool->first->next) {
    FreeBlock* block = pool->first;
    pool->first = block->next;
    return block;
  }
  // The block handed out is the last of the free list: carve the next one,
  // if it still fits in the current chunk. Positions are compared as
  // integers because `pos` may already stand past the chunk.
  FreeBlock* block = pool->first;
  uintptr_t next = reinterpret_cast<uintptr_t>(pool->pos) + pool->size;
  uintptr_t end = reinterpret_cast<uintptr_t>(pool->tail) + pool->poolsize;
  pool->pos = reinterpret_cast<char*>(next);
  if (next + pool->size <= end) {
    pool->first = reinterpret_cast<FreeBlock*>(pool->pos);
    pool->first->next = nullptr;
  } else {
    pool->first = nullptr;
  }
  return block;
}

void* mempool_alloc0(Mempool* pool) {
  // The block about to be carved from a mapped chunk (or from a new one) has
  // never been handed out: its pages are still zero, but for the free-list
  // link that carving writes, which is zero too.
  bool fresh = pool->mapped && (!pool->first || (reinterpret_cast<char*>(pool->first) == pool->pos &&
                                                 !pool->first->next));
  void* block = mempool_alloc(pool);
  if (!fresh) memset(block, 0, pool->size);
  return block;
}

void mempool_free(Mempool* pool, void* block) {
  FreeBlock* b = static_cast<FreeBlock*>(block);
  b->next = pool->first;
  pool->first = b;
}

}  // namespace oc
