// Building uniform trees and growing their value blocks: time per cell and
// memory per cell against the cell's own bytes (header plus values).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "grid/tree.h"

namespace oc {
namespace {

// Bytes the allocator hands out right now.
double heap_bytes() {
  // Blocks that malloc maps directly are counted in hblkhd and not in uordblks, so both are added;
  // with only one of them, large arrays could drop out of the total.
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

double resident_bytes() {
  long pages = 0, resident = 0;
  // The second number in statm is the resident size in pages, turned into bytes below at 4096 a
  // page. If the file can't be opened or parsed, the result is 0.
  FILE* f = fopen("/proc/self/statm", "r");
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return static_cast<double>(resident) * 4096.;
}

// Every allocated cell: the level-0 ring plus the child groups.
int64_t allocated_cells() {
  int64_t n = 0;
  int ring = 1;
  // The ring is 5 cells wide along each axis: 25 cells in two dimensions, 125 in three. Deeper
  // levels add whole groups of nchildren cells.
  for (int a = 0; a < dimension; a++) ring *= 5;
  n += ring;
  for (int l = 1; l <= grid->depth; l++) n += grid->levels[l]->groups * nchildren;
  return n;
}

// Bytes reserved by the flat caches (entries arrays).
double cache_bytes() {
  double b = 0;
  // nm is the reserved capacity, so room not yet filled counts too.
  for (const Cache* c : {&grid->leaves, &grid->faces, &grid->vertices, &grid->refined_cells})
    b += static_cast<double>(c->nm) * sizeof(CacheEntry);
  for (const LevelCache* lc : {grid->active_cells, grid->halo_leaves, grid->boundary_cells, grid->masked_cells})
    for (int l = 0; l <= grid->depth; l++) b += static_cast<double>(lc[l].nm) * sizeof(LevelCacheEntry);
  return b;
}

void startup(int fields) {
  init_field_tables();
  init_scalar = cartesian_init_scalar;
  for (int f = 0; f < fields; f++) new_scalar("f");
}

void teardown() {
  // Resetting datasize along with the tables lets the next startup size its cells from its own
  // fields alone.
  free_grid();
  free_field_tables();
  datasize = 0;
  init_scalar = nullptr;
}

// 128^3 is 2,097,152 leaves, 1024^2 is 1,048,576.
const int side = dimension == 3 ? 128 : 1024;

void BM_init_grid(benchmark::State& state) {
  int fields = static_cast<int>(state.range(0));
  double heap = 0, rss = 0, caches = 0, seconds = 0;
  int64_t cells = 0, leaves = 0;
  for (auto _ : state) {
    state.PauseTiming();
    startup(fields);
    // The baseline is taken after startup, so the field tables are not charged to the tree.
    double heap0 = heap_bytes(), rss0 = resident_bytes();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    init_grid(side);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    // These readings need the live tree, so they come before teardown. Each iteration overwrites
    // them and the counters show the last one, while seconds adds up over all iterations.
    heap = heap_bytes() - heap0;
    caches = cache_bytes();
    rss = resident_bytes() - rss0;
    cells = allocated_cells();
    leaves = grid->total_leaves;
    teardown();
    state.ResumeTiming();
  }
  // With 4 fields this is the header plus 32 bytes.
  double own = static_cast<double>(sizeof(Cell) + fields * sizeof(double));
  state.counters["leaves"] = static_cast<double>(leaves);
  state.counters["cells"] = static_cast<double>(cells);
  // cells belongs to a single tree, hence the factor of iterations under the summed time.
  state.counters["ns_per_cell"] = seconds * 1e9 / static_cast<double>(cells * state.iterations());
  state.counters["heap_B_per_cell"] = heap / cells;
  state.counters["rss_B_per_cell"] = rss / cells;
  // Cell storage alone (pools and index) against the cell's own bytes.
  state.counters["storage_over_own"] = (heap - caches) / cells / own;
  state.counters["caches_B_per_cell"] = caches / cells;
}
BENCHMARK(BM_init_grid)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_realloc_scalar(benchmark::State& state) {
  int fields = static_cast<int>(state.range(0));
  int64_t cells = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    startup(fields);
    init_grid(side);
    cells = allocated_cells();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    // Grows each cell by one double: from 8 to 16 bytes of values with one field, from 64 to 72
    // with eight. Only this call lies inside the clock; building the tree and freeing it do not.
    realloc_scalar(sizeof(double));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    teardown();
    state.ResumeTiming();
  }
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["ns_per_cell"] = seconds * 1e9 / static_cast<double>(cells * state.iterations());
}
BENCHMARK(BM_realloc_scalar)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace oc

BENCHMARK_MAIN();
