// The viewer core on a uniform tree of about two million leaves (depth 7
// in three dimensions; a million at depth 10 in two): compiling expressions
// into fields (leaves per second, beside a hand-written loop computing the
// same values), capturing geometry (vertices per second) and running
// command lines (lines per second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>

#include "viewer/expression.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "grid/stencils.h"
#include "grid/tree-common.h"
#include "grid/tree.h"
#include "viewer/commands.h"
#include "formats/snapshot_gen.h"
#include "grid/utils.h"
#include "viewer/vertexbuffer.h"
#include "viewer/view.h"

namespace oc {
namespace {

// Measures the viewer's expression compiler, geometry capture and command parser on one uniform
// tree carrying a rotation field u. The benchmarks share that tree and the global view, and each
// calls set_up first, whichever of them runs first or alone. What an iteration creates, be it a
// field, a vertex buffer or a mirror, it also removes, so later iterations and benchmarks meet the
// same state. Results are given as rates, from the work of one iteration times the number of
// iterations.
void set_up() {
  // The library may call a benchmark function several times while it settles the iteration count,
  // so the tree is built on the first call only.
  static bool done = false;
  if (done) return;
  done = true;
  events_allocate();
  init_field_tables();
  tree_methods();
  init_constant_fields();
  gen::uniform_tree(dimension == 3 ? 7 : 10);
  gen::rotation_field("u");
  get_view();
}

double leaves() { return double(grid->leaves.n); }

void compile(benchmark::State& state, const char* text) {
  set_up();
  for (auto _ : state) {
    bool is_new;
    int s = compile_expression(text, &is_new);
    if (s < 0) state.SkipWithError("compile failed");
    // An index of -1 ends a field list. Deleting the result makes the next iteration create its
    // field anew and keeps fields from piling up.
    scalar list[2] = {{s}, {-1}};
    delete_fields(list);
  }
  // kIsRate divides by the elapsed time; at depth 7 in three dimensions an iteration counts 2^21 =
  // 2,097,152 leaves.
  state.counters["leaves/s"] =
      benchmark::Counter(leaves() * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CompileSpeed(benchmark::State& state) { compile(state, "sqrt(u.x^2 + u.y^2)"); }
BENCHMARK(BM_CompileSpeed)->Unit(benchmark::kMillisecond);

// Unlike the speed expression, this one reads neighbours on both sides of the cell and uses the
// cell size, the position and a condition.
void BM_CompileStencilExpression(benchmark::State& state) {
  compile(state, "(u.x[1] - u.x[-1]) / (2 * Delta) + (x > 0.5 && y < 0.5 ? 1 : 0)");
}
BENCHMARK(BM_CompileStencilExpression)->Unit(benchmark::kMillisecond);

// The same speed computed by a loop written out by hand, for comparison.
void BM_HandWrittenSpeed(benchmark::State& state) {
  set_up();
  scalar ux = lookup_field("u.x"), uy = lookup_field("u.y");
  for (auto _ : state) {
    scalar s = new_scalar("s");
    static LoopSite site;
    {
      Stencil st(site);
      st.read(ux).read(uy).write(s).run();
      foreach_leaf([&](const Point& p) {
        field_ref(s, p) = std::sqrt(std::pow(field(ux, p), 2) + std::pow(field(uy, p), 2));
      });
    }
    scalar list[2] = {s, {-1}};
    // Restriction is inside the timed loop, so the rate covers filling the coarser cells as well
    // as the leaf loop.
    restriction(list);
    delete_fields(list);
  }
  state.counters["leaves/s"] =
      benchmark::Counter(leaves() * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandWrittenSpeed)->Unit(benchmark::kMillisecond);

void BM_CaptureQuads(benchmark::State& state) {
  set_up();
  clear();
  const int quads = 250000;
  for (auto _ : state) {
    vertex_buffer_setup();
    for (int q = 0; q < quads; q++) {
      // Each quad has its own begin and end, so an iteration pays for 250,000 pairs and 1,000,000
      // vertices, with one colour call per four vertices.
      vertex_buffer_glBegin(GL_QUADS);
      vertex_buffer_glColor3f(1, 0, 0);
      vertex_buffer_glVertex3d(q, 0, 0);
      vertex_buffer_glVertex3d(q, 1, 0);
      vertex_buffer_glVertex3d(q, 1, 1);
      vertex_buffer_glVertex3d(q, 0, 1);
      vertex_buffer_glEnd();
    }
    // The length has to be read before the buffer is freed on the next line.
    benchmark::DoNotOptimize(VertexBuffer.index->length);
    vertex_buffer_free();
  }
  state.counters["vertices/s"] =
      benchmark::Counter(4. * quads * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureQuads)->Unit(benchmark::kMillisecond);

void BM_ProcessLine(benchmark::State& state) {
  set_up();
  const std::string line =
      "begin_mirror(n = {1, 0, 0}, alpha = 0.5) # a comment with \"quotes\"";
  for (auto _ : state) {
    // process_line takes writable text, so each iteration gets a fresh copy and the original stays
    // whole; the copying is part of the time.
    std::string copy = line;
    benchmark::DoNotOptimize(process_line(copy.data()));
    // Closes the mirror the line has just opened; without it, mirrors would nest one deeper with
    // every iteration.
    end_mirror();
  }
  state.counters["lines/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessLine);

}  // namespace
}  // namespace oc

BENCHMARK_MAIN();
