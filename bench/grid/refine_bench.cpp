// Restriction over an adaptive tree against a plain pass over the same cell
// bytes; refinement and adaptation throughput.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "grid/stencils.h"
#include "grid/tree-common.h"

namespace oc {
namespace {

// Times restriction, cell refinement and wavelet adaptation on trees built inside each benchmark.
// A Startup lives for the whole benchmark: it sets up the global field tables and tree methods
// before creating the fields, and frees the grid and the tables at the end, so a tree must be
// built after it and used before it goes. The counters come from a steady clock read around the
// measured call, apart from the library's own timing. Values are written straight into the cells,
// so the benchmarks set the dirty flags themselves where the measured call follows such writes.
struct Startup {
  explicit Startup(int fields) {
    init_field_tables();
    tree_methods();
    init_constant_fields();
    for (int f = 0; f < fields; f++) list.push_back(new_scalar("f"));
  }
  ~Startup() {
    free_grid();
    free_field_tables();
    datasize = 0;
  }
  // Builds a new list on each call, which the caller releases with free(). With no fields the
  // result is null.
  scalar* slist() const {
    scalar* l = nullptr;
    for (scalar s : list) l = list_append(l, s);
    return l;
  }
  std::vector<scalar> list;
};

// A uniform tree refined once more on the half x < 1/2: about a million
// leaves in three dimensions.
void adaptive_tree() {
  // In three dimensions 64^3 = 262,144 leaves; splitting half of them into 8 gives 131,072 +
  // 1,048,576 = 1,179,648.
  init_grid(dimension == 3 ? 64 : 1024);
  std::vector<Point> half;
  // The leaves are gathered first and refined afterwards, because refining changes the very set of
  // leaves being walked.
  foreach_leaf([&](const Point& p) {
    // Taking off GHOSTS makes the index start at 0, so at level 6 the cells 0 to 31 of 64 are
    // kept.
    if (index_along(p, 0) - GHOSTS < (1 << p.level) / 2) half.push_back(p);
  });
  for (const Point& p : half) refine_cell(p, nullptr, 0);
  // The caller reads the active-cell counts directly, so the caches must match the refined tree by
  // then.
  update_cache();
}

void BM_tree_restriction(benchmark::State& state) {
  Startup s(8);
  adaptive_tree();
  // Only leaves get values here; the coarser cells get theirs from the restriction.
  foreach_leaf([&](const Point& p) {
    for (scalar f : s.list) val_ref(f, p) = index_along(p, 0);
  });
  scalar* l = s.slist();
  int64_t cells = 0;
  for (int lv = 0; lv <= grid->depth; lv++) cells += grid->active_cells[lv].n;
  double restrict_s = 0, stream_s = 0;
  double sink = 0;
  for (auto _ : state) {
    // Flags are raised again before t0, so each restriction starts from the same state and the
    // marking is not timed.
    for (scalar f : s.list) _attribute[f.i].dirty = 1;
    auto t0 = std::chrono::steady_clock::now();
    tree_restriction(l);
    auto t1 = std::chrono::steady_clock::now();
    // The same cell bytes, streamed once: every active cell's values.
    for (int lv = 0; lv <= grid->depth; lv++)
      foreach_level_cache(grid->active_cells, lv, [&](const Point& p) {
        const double* v = cell_values(cell_at(p));
        for (size_t f = 0; f < s.list.size(); f++) sink += v[f];
      });
    auto t2 = std::chrono::steady_clock::now();
    restrict_s += std::chrono::duration<double>(t1 - t0).count();
    stream_s += std::chrono::duration<double>(t2 - t1).count();
  }
  // Using the sum keeps the compiler from dropping the streaming loop.
  benchmark::DoNotOptimize(sink);
  double n = static_cast<double>(state.iterations());
  state.counters["leaves"] = static_cast<double>(grid->total_leaves);
  state.counters["cells"] = static_cast<double>(cells);
  // The 8 is the number of fields given to Startup above; the two must change together. Cells are
  // the active ones of all levels, leaves included.
  state.counters["ns_per_cell_field"] = restrict_s / n * 1e9 / (cells * 8.);
  state.counters["over_streaming"] = restrict_s / stream_s;
  free(l);
}
BENCHMARK(BM_tree_restriction)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_refine_cell(benchmark::State& state) {
  Startup s(1);
  int64_t refined = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    init_grid(dimension == 3 ? 32 : 256);
    std::vector<Point> leaves;
    foreach_leaf([&](const Point& p) { leaves.push_back(p); });
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    // Passing all fields makes the refinement handle values too, unlike the null list in
    // adaptive_tree.
    scalar* l = all;
    for (const Point& p : leaves) refine_cell(p, l, 0);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    refined += static_cast<int64_t>(leaves.size());
  }
  state.counters["ns_per_refine"] = seconds * 1e9 / static_cast<double>(refined);
}
BENCHMARK(BM_refine_cell)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_adapt_wavelet(benchmark::State& state) {
  Startup s(1);
  scalar f = s.list[0];
  scalar* l = s.slist();
  // One tolerance for the single field in l.
  double tolerance[1] = {1e-3};
  double seconds = 0;
  int64_t leaves = 0;
  AdaptStats st{};
  for (auto _ : state) {
    state.PauseTiming();
    init_grid(dimension == 3 ? 64 : 512);
    // A sphere (circle) of radius 1/4: refine on it, coarsen elsewhere.
    foreach_leaf([&](const Point& p) {
      double r2 = 0;
      for (int a = 0; a < dimension; a++) {
        // Cell centre relative to the middle of the unit domain: at level 6 the first cell gives
        // 0.5/64 - 0.5 = -0.4921875.
        double x = (index_along(p, a) - GHOSTS + 0.5) / (1 << p.level) - 0.5;
        r2 += x * x;
      }
      val_ref(f, p) = r2 < 1. / 16 ? 1 : 0;
    });
    _attribute[f.i].dirty = 1;
    leaves = grid->total_leaves;
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    // The tree starts at level 6 (64 = 2^6) or 9 (512 = 2^9), so a limit of 7 or 10 leaves room
    // for one finer level.
    st = adapt_wavelet(l, tolerance, dimension == 3 ? 7 : 10, 1, nullptr);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["leaves_before"] = static_cast<double>(leaves);
  // These counts are from the last iteration; each one starts from the same rebuilt tree.
  state.counters["refined"] = st.nf;
  state.counters["coarsened"] = st.nc;
  state.counters["ns_per_leaf"] = seconds * 1e9 / (static_cast<double>(leaves) * state.iterations());
  free(l);
}
BENCHMARK(BM_adapt_wavelet)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace oc

BENCHMARK_MAIN();
