// The drawing commands on a uniform 64^3 tree (512^2 in the quadtree
// build), captured as the display server runs them: nanoseconds per drawn
// cell (per drawn polygon, square or segment).
#include <benchmark/benchmark.h>

#include <cmath>

#include "viewer/draw.h"
#include "vof/fractions.h"
#include "grid_fixture.h"

namespace oc {
namespace {

const int side = dimension == 3 ? 64 : 512;

// The tree, a sphere's (disc's) volume fraction and a colour field.
struct Scene {
  Scene() {
    grid_startup();
    init_grid(side);
    scalar phi = new_vertex_scalar("phi");
    scalar c = new_scalar("c");
    static LoopSite site;
    Stencil(site, 0, true).write(phi).run();
    double h = 1. / side;
    foreach_vertex([&](const Point& v) {
      double x = (v.i - GHOSTS) * h - 0.5, y = (v.j - GHOSTS) * h - 0.5;
      double z = dimension == 3 ? (index_along(v, 2) - GHOSTS) * h - 0.5 : 0;
      field_ref(phi, v) = 0.3 - std::sqrt(x * x + y * y + z * z);
    });
    fractions(phi, c, no_face_fractions, 0);
    scalar f = new_scalar("f");
    static LoopSite fill;
    Stencil(fill).write(f).run();
    foreach_leaf([&](const Point& p) { field_ref(f, p) = p.i + p.j; });
    get_view();
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

// Runs one captured command per iteration; reports ns per drawn cell.
template <class F>
void captured(benchmark::State& state, F&& command) {
  scene();
  int64_t drawn = 0;
  for (auto _ : state) {
    vertex_buffer_setup();
    int before = get_view()->ndrawn;
    bool ok = command();
    drawn += get_view()->ndrawn - before;
    benchmark::DoNotOptimize(ok);
    vertex_buffer_free();
  }
  state.counters["cells"] = double(drawn) / state.iterations();
  // Seconds per (drawn / 1e9) cells: nanoseconds per cell.
  state.counters["ns_per_cell"] = benchmark::Counter(
      double(drawn) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_squares_flat(benchmark::State& state) {
  captured(state, [] {
    SquaresParams p;
    p.color = "f";
    p.max = 2 * side;  // a given range: no statistics pass
    p.alpha = 0.5 + 0.25 / side;
    return squares(p);
  });
}
BENCHMARK(BM_squares_flat)->Unit(benchmark::kMillisecond);

// The same with the range from the field's statistics over every leaf.
void BM_squares_flat_auto_range(benchmark::State& state) {
  captured(state, [] {
    SquaresParams p;
    p.color = "f";
    p.alpha = 0.5 + 0.25 / side;
    return squares(p);
  });
}
BENCHMARK(BM_squares_flat_auto_range)->Unit(benchmark::kMillisecond);

void BM_squares_linear(benchmark::State& state) {
  captured(state, [] {
    SquaresParams p;
    p.color = "f";
    p.max = 2 * side;
    p.linear = true;
    p.alpha = 0.5 + 0.25 / side;
    return squares(p);
  });
}
BENCHMARK(BM_squares_linear)->Unit(benchmark::kMillisecond);

void BM_draw_vof(benchmark::State& state) {
  captured(state, [] {
    DrawVofParams p;
    p.c = "c";
    return draw_vof(p);
  });
}
BENCHMARK(BM_draw_vof)->Unit(benchmark::kMillisecond);

void BM_draw_vof_coloured(benchmark::State& state) {
  captured(state, [] {
    DrawVofParams p;
    p.c = "c";
    p.color = "f";
    p.max = 2 * side;
    p.linear = true;
    return draw_vof(p);
  });
}
BENCHMARK(BM_draw_vof_coloured)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace oc

BENCHMARK_MAIN();
