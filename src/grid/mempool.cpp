#include "grid/mempool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "check.h"

namespace oc {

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
  return pool;
}

void mempool_destroy(Mempool* pool) {
  char* chunk = pool->head;
  while (chunk) {
    char* next;
    memcpy(&next, chunk, sizeof next);
    free(chunk);
    chunk = next;
  }
  free(pool);
}

void* mempool_alloc(Mempool* pool) {
  if (!pool->first) {
    char* chunk = static_cast<char*>(malloc(pool->poolsize));
    OC_CHECK(chunk != nullptr);
    char* none = nullptr;
    memcpy(chunk, &none, sizeof none);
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
  void* block = mempool_alloc(pool);
  memset(block, 0, pool->size);
  return block;
}

void mempool_free(Mempool* pool, void* block) {
  FreeBlock* b = static_cast<FreeBlock*>(block);
  b->next = pool->first;
  pool->first = b;
}

}  // namespace oc
