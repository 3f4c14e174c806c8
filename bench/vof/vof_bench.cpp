// Volume fractions of a sphere (disc) level set and Mixed-Youngs-Centred
// normals over a uniform tree of 64^3 (512^2) leaves: nanoseconds per leaf.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "vof/fractions.h"
#include "vof/geometry.h"
#include "grid_fixture.h"
#include "vof/myc.h"

namespace oc {
namespace {

// Both choices give 262144 leaves, so the quadtree and octree figures rest on equally many cells.
const int side = dimension == 3 ? 64 : 512;

// The tree, the level set and the fraction field, built once.
struct Scene {
  scalar phi, c;
  vector s;
  Scene() {
    grid_startup();
    init_grid(side);
    phi = new_vertex_scalar("phi");
    c = new_scalar("c");
    s = new_face_vector("s");
    static LoopSite site;
    Stencil(site, 0, true).write(phi).run();
    double h = 1. / side;
    foreach_vertex([&](const Point& v) {
      // Subtracting GHOSTS and half the box puts the origin at the centre: with side 64, index
      // GHOSTS gives -0.5 and GHOSTS + 32 gives 0.
      double x = (v.i - GHOSTS) * h - 0.5, y = (v.j - GHOSTS) * h - 0.5;
      double z = dimension == 3 ? (index_along(v, 2) - GHOSTS) * h - 0.5 : 0;
      // Positive inside the sphere of radius 0.3, zero on it and negative outside.
      field_ref(phi, v) = 0.3 - std::sqrt(x * x + y * y + z * z);
    });
    fractions(phi, c, s, 0);
  }
};

// Built on the first call and then shared. The benchmarks call this before their timing loops, so
// the set-up stays out of the measured seconds.
Scene& scene() {
  static Scene s;
  return s;
}

// Wall time of one run of the benchmark body.
template <class F>
double timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Call this after the timing loop: `seconds` is the sum over all iterations, hence the division by
// their number. For 262144 leaves, 10 iterations taking 0.5 s in total give about 191 ns per leaf.
void per_leaf(benchmark::State& state, double seconds) {
  double leaves = static_cast<double>(grid->leaves.n);
  state.counters["leaves"] = leaves;
  state.counters["ns_per_leaf"] = seconds * 1e9 / (leaves * static_cast<double>(state.iterations()));
}

void BM_fractions(benchmark::State& state) {
  Scene& S = scene();
  double seconds = 0;
  for (auto _ : state) seconds += timed([&] { fractions(S.phi, S.c, no_face_fractions, 0); });
  per_leaf(state, seconds);
}
BENCHMARK(BM_fractions)->Unit(benchmark::kMillisecond);

void BM_fractions_into_face_vector(benchmark::State& state) {
  Scene& S = scene();
  double seconds = 0;
  for (auto _ : state) seconds += timed([&] { fractions(S.phi, S.c, S.s, 0); });
  per_leaf(state, seconds);
}
BENCHMARK(BM_fractions_into_face_vector)->Unit(benchmark::kMillisecond);

void BM_mycs_every_leaf(benchmark::State& state) {
  Scene& S = scene();
  static LoopSite site;
  double seconds = 0;
  for (auto _ : state) seconds += timed([&] {
    {
      // The stencil run sits inside the timed body, so its cost is part of the reported time per
      // leaf.
      Stencil st(site);
      _stencil_mycs(Point{}, S.c);
      st.run();
    }
    double sum = 0;
    foreach_leaf([&](const Point& p) {
      coord n = mycs(p, S.c);
      sum += n.x;
    });
    // Without a use of the sum the compiler could drop the normals, and the loop would time
    // nothing.
    benchmark::DoNotOptimize(sum);
  });
  per_leaf(state, seconds);
}
BENCHMARK(BM_mycs_every_leaf)->Unit(benchmark::kMillisecond);

void BM_interface_area(benchmark::State& state) {
  Scene& S = scene();
  double seconds = 0;
  for (auto _ : state) seconds += timed([&] { benchmark::DoNotOptimize(interface_area(S.c)); });
  per_leaf(state, seconds);
}
BENCHMARK(BM_interface_area)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace oc

BENCHMARK_MAIN();
