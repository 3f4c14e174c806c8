#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "grid/memindex.h"
#include "grid/mempool.h"

namespace oc {
namespace {

TEST(Mempool, ChunksHoldWholeBlocksAndFreedBlocksComeBackFirst) {
  struct Case {
    size_t poolsize, size;
    int per_chunk;  // blocks carved from one chunk
  } cases[] = {
      {64, 64, 1},            // block as large as the pool: one per chunk
      {64, 16, 4},            // 72-byte chunks hold four 16-byte blocks
      {8 << 20, 1 << 19, 1},  // chunks capped at 1 MiB: one 512 KiB block
      {64, 2 << 20, 1},       // a block above the cap still gets a chunk
  };
  for (const Case& c : cases) {
    Mempool* pool = mempool_new(c.poolsize, c.size);
    EXPECT_LE(pool->poolsize, c.size + 8 > mempool_max_chunk ? c.size + 8 : mempool_max_chunk);
    char* first = static_cast<char*>(mempool_alloc(pool));
    for (int n = 1; n < c.per_chunk; n++) {
      char* b = static_cast<char*>(mempool_alloc(pool));
      EXPECT_EQ(b, first + n * c.size) << c.size;  // carved from the same chunk
    }
    EXPECT_EQ(pool->first, nullptr) << "chunk exhausted after " << c.per_chunk;
    char* other = static_cast<char*>(mempool_alloc(pool));
    EXPECT_NE(pool->head, pool->tail);
    memset(other, 0xab, c.size);  // the whole block is usable
    mempool_free(pool, first);
    EXPECT_EQ(mempool_alloc(pool), first);
    mempool_destroy(pool);
  }
}

TEST(Mempool, Alloc0ZeroesARecycledBlock) {
  Mempool* pool = mempool_new(256, 32);
  char* b = static_cast<char*>(mempool_alloc(pool));
  memset(b, 0xff, 32);
  mempool_free(pool, b);
  char* z = static_cast<char*>(mempool_alloc0(pool));
  ASSERT_EQ(z, b);
  for (int i = 0; i < 32; i++) EXPECT_EQ(z[i], 0);
  mempool_destroy(pool);
}

TEST(MempoolDeath, ChecksItsArguments) {
  EXPECT_DEATH(mempool_new(12, 16), "Assertion `poolsize % 8 == 0' failed.");
  EXPECT_DEATH(mempool_new(64, 4), "Assertion `size >= sizeof\\(FreeBlock\\)' failed.");
}

// One array of pointers under one range, the simplest governed set.
struct OneArray {
  Memrange r{};
  void* array = nullptr;  // the array, element i at i - r.start
  MemrangeArray arrays[2] = {{&array, sizeof(void*)}, {nullptr, 0}};
  void*& at(int i) { return static_cast<void**>(array)[i - r.start]; }
};

TEST(Memrange, WidensBothWaysAndFreesFromTheEnds) {
  OneArray a;
  int marker[8];
  memrange_alloc(&a.r, a.arrays, 5);
  a.at(5) = &marker[5];
  memrange_alloc(&a.r, a.arrays, 2);
  EXPECT_EQ(a.r.start, 2);
  EXPECT_EQ(a.r.end, 6);
  EXPECT_EQ(a.at(5), &marker[5]);
  EXPECT_EQ(a.at(3), nullptr);
  EXPECT_EQ(a.at(4), nullptr);
  a.at(2) = &marker[2];
  memrange_alloc(&a.r, a.arrays, 7);
  a.at(7) = &marker[7];
  EXPECT_EQ(a.at(6), nullptr);
  // Middle index: only that element is cleared.
  EXPECT_FALSE(memrange_free(&a.r, a.arrays, 5));
  EXPECT_EQ(a.r.start, 2);
  EXPECT_EQ(a.r.end, 8);
  EXPECT_EQ(a.at(5), nullptr);
  // First index with a gap after it: start skips the gap.
  EXPECT_FALSE(memrange_free(&a.r, a.arrays, 2));
  EXPECT_EQ(a.r.start, 7);
  EXPECT_EQ(a.at(7), &marker[7]);
  EXPECT_TRUE(memrange_free(&a.r, a.arrays, 7));
  EXPECT_EQ(a.r.start, a.r.end);
  EXPECT_EQ(a.array, nullptr);
}

TEST(Memrange, LastIndexMovesTheEndBackOverTheGap) {
  OneArray a;
  int marker[2];
  for (int i : {1, 4}) {
    memrange_alloc(&a.r, a.arrays, i);
    a.at(i) = &marker[i == 1 ? 0 : 1];
  }
  EXPECT_FALSE(memrange_free(&a.r, a.arrays, 4));
  EXPECT_EQ(a.r.start, 1);
  EXPECT_EQ(a.r.end, 2);
  EXPECT_TRUE(memrange_free(&a.r, a.arrays, 1));
}

TEST(MemrangeDeath, FreeOutsideTheRange) {
  OneArray a;
  int marker;
  for (int i : {2, 6}) {
    memrange_alloc(&a.r, a.arrays, i);
    a.at(i) = &marker;
  }
  EXPECT_DEATH(memrange_free(&a.r, a.arrays, 9), "Assertion `i > r->start && i < r->end' failed.");
  memrange_free(&a.r, a.arrays, 6);
  EXPECT_TRUE(memrange_free(&a.r, a.arrays, 2));
}

#if OCULEN_DIMENSION == 3
#define AT(i, j) i, j, 3
#else
#define AT(i, j) i, j
#endif

TEST(Memindex, AssignLookupAndFreeDownToEmpty) {
  Memindex* m = mem_new();
  Cell* c1 = reinterpret_cast<Cell*>(0x1000);
  Cell* c2 = reinterpret_cast<Cell*>(0x2000);
  mem_assign(m, AT(5, 1), c1);
  mem_assign(m, AT(2, 7), c2);
  EXPECT_EQ(m->range_i.start, 2);
  EXPECT_EQ(m->range_i.end, 6);
  EXPECT_EQ(index_row(m, 3), nullptr);
  EXPECT_EQ(index_row(m, 4), nullptr);
  EXPECT_EQ(mem_data(m, AT(5, 1)), c1);
  EXPECT_EQ(mem_data(m, AT(2, 7)), c2);
  EXPECT_EQ(mem_data(m, AT(3, 1)), nullptr);   // empty row
  EXPECT_EQ(mem_data(m, AT(5, 2)), nullptr);   // outside the j range
  EXPECT_EQ(mem_data(m, AT(9, 1)), nullptr);   // outside the i range
  EXPECT_EQ(mem_data(m, AT(-1, 1)), nullptr);
  EXPECT_FALSE(mem_free(m, AT(5, 1)));
  EXPECT_EQ(mem_data(m, AT(5, 1)), nullptr);
  EXPECT_TRUE(mem_free(m, AT(2, 7)));
  EXPECT_EQ(m->range_i.start, m->range_i.end);
  EXPECT_EQ(m->cells, nullptr);
  EXPECT_EQ(m->ranges_j, nullptr);
#if OCULEN_DIMENSION == 3
  EXPECT_EQ(m->ranges_k, nullptr);
#endif
  // An emptied index fills again.
  mem_assign(m, AT(0, 0), c1);
  EXPECT_EQ(mem_data(m, AT(0, 0)), c1);
  mem_destroy(m);
}

// An index built in bulk from its mapping then changed cell by cell: the
// carved arrays move to the heap as they grow or shrink and are never
// freed themselves (the sanitizers catch a free of one).
TEST(Memindex, BulkBuiltArraysGrowShrinkAndEmptyLikeOthers) {
  Memindex* m = mem_new();
  Cell* c[3] = {reinterpret_cast<Cell*>(0x1000), reinterpret_cast<Cell*>(0x2000),
                reinterpret_cast<Cell*>(0x3000)};
  mem_build_rows(m, 2, 5);
#if OCULEN_DIMENSION == 3
  char* base = mem_carve(m, 2 * mem_row_bytes(3) + 3 * mem_column_bytes(2));
  char* at = base;
  mem_build_row_at(m, 2, 0, 3, at);
  mem_build_row_at(m, 4, 1, 4, at);
  Cell** column = mem_build_column_at(m, 2, 1, 3, 5, at);
  column[0] = c[0];
  mem_build_column_at(m, 4, 1, 3, 5, at)[1] = c[1];
  mem_build_column_at(m, 4, 3, 3, 5, at)[0] = c[2];
  EXPECT_EQ(at, base + 2 * mem_row_bytes(3) + 3 * mem_column_bytes(2));
  EXPECT_EQ(index_capacity(column), 2u);
#else
  char* base = mem_carve(m, 2 * mem_row_bytes(2));
  char* at = base;
  Cell** row = mem_build_row_at(m, 2, 1, 3, at);
  row[0] = c[0];
  Cell** other = mem_build_row_at(m, 4, 1, 3, at);
  other[1] = c[1];
  EXPECT_EQ(at, base + 2 * mem_row_bytes(2));
  EXPECT_EQ(index_capacity(row), 2u);
  mem_assign(m, 4, 9, c[2]);  // grows a carved row
  mem_free(m, 4, 9);
#endif
  EXPECT_EQ(mem_data(m, AT(2, 1)), c[0]);
  mem_assign(m, AT(2, 4), c[1]);   // after the end of a carved array
  mem_assign(m, AT(2, -3), c[2]);  // before its start
  mem_assign(m, AT(0, 1), c[2]);   // a new row before the rows
  EXPECT_EQ(mem_data(m, AT(2, 4)), c[1]);
  EXPECT_EQ(mem_data(m, AT(2, -3)), c[2]);
  EXPECT_EQ(mem_data(m, AT(2, 1)), c[0]);
  mem_trim(m);
  EXPECT_EQ(mem_data(m, AT(2, 1)), c[0]);
  // Emptied cell by cell, every array goes; the mapping goes with the index.
  EXPECT_FALSE(mem_free(m, AT(2, -3)));
  EXPECT_FALSE(mem_free(m, AT(2, 4)));
  EXPECT_FALSE(mem_free(m, AT(0, 1)));
  EXPECT_FALSE(mem_free(m, AT(2, 1)));
#if OCULEN_DIMENSION == 3
  EXPECT_FALSE(mem_free(m, 4, 1, 4));
  EXPECT_TRUE(mem_free(m, 4, 3, 3));
#else
  EXPECT_TRUE(mem_free(m, 4, 2));
#endif
  EXPECT_EQ(m->cells, nullptr);
  mem_destroy(m);
}

}  // namespace
}  // namespace oc
