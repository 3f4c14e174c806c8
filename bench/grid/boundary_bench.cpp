// Cost of the stencil protocol on loops that need no refresh, and of the
// box boundary per ghost cell and field.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "grid/stencils.h"
#include "grid/tree-common.h"

namespace oc {
namespace {

struct Setup {
  explicit Setup(int n, int fields) {
    init_field_tables();
    cartesian_methods();
    for (int f = 0; f < fields; f++) list.push_back(new_scalar("f"));
    init_grid(n);
    out = new_scalar("out");
  }
  ~Setup() {
    free_grid();
    free_field_tables();
    datasize = 0;
  }
  std::vector<scalar> list;
  scalar out;
};

const int loop_side = dimension == 3 ? 64 : 512;

// The loop body both variants run: a neighbour read and a write.
inline void body(scalar f, scalar out) {
  foreach_leaf([&](const Point& p) { field_ref(out, p) = field(f, p, 1) + field(f, p); });
}

void BM_loop_plain(benchmark::State& state) {
  Setup s(loop_side, 1);
  for (auto _ : state) body(s.list[0], s.out);
  state.SetItemsProcessed(state.iterations() * grid->total_leaves);
}
BENCHMARK(BM_loop_plain)->Unit(benchmark::kMillisecond);

void BM_loop_declared(benchmark::State& state) {
  Setup s(loop_side, 1);
  static LoopSite site;
  for (auto _ : state) {
    Stencil(site).read(s.list[0], 1, 0).write(s.out).run();
    body(s.list[0], s.out);
  }
  state.SetItemsProcessed(state.iterations() * grid->total_leaves);
}
BENCHMARK(BM_loop_declared)->Unit(benchmark::kMillisecond);

// Both variants interleaved, so that a busy machine slows both alike:
// the ratio is the cost of the declaration.
void BM_loop_declared_over_plain(benchmark::State& state) {
  Setup s(loop_side, 1);
  static LoopSite site;
  double plain = 0, declared = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    body(s.list[0], s.out);
    auto t1 = std::chrono::steady_clock::now();
    Stencil(site).read(s.list[0], 1, 0).write(s.out).run();
    body(s.list[0], s.out);
    auto t2 = std::chrono::steady_clock::now();
    plain += std::chrono::duration<double>(t1 - t0).count();
    declared += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = declared / plain;
}
BENCHMARK(BM_loop_declared_over_plain)->Unit(benchmark::kMillisecond)->Iterations(1000);

void BM_box_boundary(benchmark::State& state) {
  int fields = static_cast<int>(state.range(0));
  Setup s(dimension == 3 ? 128 : 1024, fields);
  int level = grid->depth;
  int ghosts = grid->boundary_cells[level].n;
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    box_boundary_level(nullptr, all, level);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // The fields of `all`: the requested ones and the loops' output.
  state.counters["ghosts"] = ghosts;
  state.counters["ns_per_ghost_field"] =
      seconds * 1e9 / (static_cast<double>(ghosts) * (fields + 1) * state.iterations());
}
BENCHMARK(BM_box_boundary)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace oc

BENCHMARK_MAIN();
