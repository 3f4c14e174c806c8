// Block pools: equal-sized blocks carved lazily from chunks of at most
// 1 MiB and recycled through a free list. The tree takes its groups of
// sibling cells from one pool per level. Chunks of 128 KiB and more are
// pages mapped for the pool (after the first, mapped filled in one call),
// so that a pool's memory goes back to the system when it is destroyed and
// a new block needs no clearing.
#pragma once

#include <cstddef>

namespace oc {

// A free block starts with the link to the next free block, which is why a
// block is at least 8 bytes.
struct FreeBlock {
  FreeBlock* next;
};

// A mapping of mempool_reserve.
struct MempoolRegion {
  MempoolRegion* next;
  char* start;
  size_t bytes;
};

struct Mempool {
  FreeBlock* first;  // next block to hand out (head of the free list), or NULL
  char* pos;         // last block carved from the current chunk
  size_t size;       // block size in bytes
  size_t poolsize;   // chunk size in bytes, link included
  char* head;        // first chunk
  char* tail;        // last chunk (the one being carved)
  bool mapped;       // chunks are mapped pages (zero when new), not heap blocks
  MempoolRegion* regions;  // mappings of mempool_reserve, the last first
};

// Upper bound on a chunk, link included.
inline constexpr size_t mempool_max_chunk = 1048576;

// An empty pool of `size`-byte blocks in chunks of `poolsize` + 8 bytes
// (at most 1 MiB, but always large enough for one block). Checks that
// `poolsize` is a multiple of 8 and `size` holds a FreeBlock.
Mempool* mempool_new(size_t poolsize, size_t size);
// Frees every chunk and the record.
void mempool_destroy(Mempool* pool);
// A block with undefined contents.
void* mempool_alloc(Mempool* pool);
// A zeroed block.
void* mempool_alloc0(Mempool* pool);
// Address space for `blocks` blocks in one mapping, zero and filled in as
// it is touched, for a caller that hands its blocks out itself (from any
// thread) and uses nearly all of them; they are the pool's, returned to it
// by mempool_free, and the mapping goes when the pool is destroyed. The
// first block.
char* mempool_reserve(Mempool* pool, size_t blocks);
// Fresh zero pages for at least `bytes`, huge ones from a huge page (2 MiB)
// on; the size mapped (for munmap) in `mapped`.
char* map_zeroed(size_t bytes, size_t* mapped);
// Returns a block to the pool: it is the next one handed out.
void mempool_free(Mempool* pool, void* block);

}  // namespace oc
