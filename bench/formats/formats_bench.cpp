// The other field formats on a uniform depth-7 three-dimensional tree with
// a sphere fraction and a rotating vector (about 2.4 million cells): zov
// written to and read from memory beside the snapshot dump of the same
// tree, a 1024-pixel PPM slice, an ESRI grid written at 1/512 and read
// back, and a 1024 x 1024 binary PGM read. Prints cells/s or samples/s and
// MB/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "colormap.h"
#include "formats/dump.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "grid/tree-common.h"
#include "grid/tree.h"
#include "formats/input.h"
#include "formats/output_field.h"
#include "formats/snapshot_gen.h"
#include "formats/zov.h"

namespace oc {
namespace {

// The benchmarks below time writing and reading field formats on one tree that they share. The
// first to run builds it through set_up, and later ones get the same State back from state(), so
// the build happens once per process and outside the timed loops. Writers send their output to
// /dev/null, and readers take bytes prepared in memory, which keeps disk speed out of the figures.
// Readers are handed the same fields that the writers sample, so the order of registration
// matters.
struct State {
  bool ready = false;
  scalar f;
  double cells = 0;
  std::string zov;
};

State& state() {
  static State s;
  return s;
}

// Everything a stream writer produced, in memory.
struct Memory {
  char* data = nullptr;
  size_t size = 0;
  // Must stay declared after data and size: members initialise in declaration order, so with fp
  // first their own initialisers would run after the stream had been given their addresses.
  FILE* fp = open_memstream(&data, &size);
  // The stream owns the buffer's growth until it is closed, so the close comes before the free.
  // After take() only the free is left to do.
  ~Memory() {
    if (fp) fclose(fp);
    free(data);
  }
  // Closing flushes the stream and settles data and size, so they are read only afterwards. Call
  // it once: fp is null from then on.
  std::string take() {
    fclose(fp);
    fp = nullptr;
    return std::string(data, size);
  }
};

State& set_up() {
  State& s = state();
  if (s.ready) return s;
  events_allocate();
  init_field_tables();
  tree_methods();
  init_constant_fields();
  // Depth 7 gives 2^7 = 128 cells along each side, hence the 128 x 128 x 128 leaves in the reader
  // rates below.
  gen::uniform_tree(7);
  s.f = gen::sphere_fraction("f");
  gen::rotation_field("u");
  s.cells = double(gen::tree_cells());
  // Kept for the whole run: it is the input of BM_input_zov and gives both zov benchmarks their
  // byte count.
  Memory m;
  output_zov(m.fp, all, nullptr, false);
  s.zov = m.take();
  s.ready = true;
  return s;
}

void BM_output_zov(benchmark::State& bs) {
  State& s = set_up();
  for (auto _ : bs) {
    FILE* null = fopen("/dev/null", "w");
    output_zov(null, all, nullptr, false);
    // Closing inside the loop counts the final flush of buffered output in the time.
    fclose(null);
  }
  // The counter is multiplied by the iterations and divided by the elapsed time, so one pass's
  // cell count is enough.
  bs.counters["cells/s"] = benchmark::Counter(s.cells, benchmark::Counter::kIsIterationInvariantRate);
  bs.counters["MB/s"] = benchmark::Counter(s.zov.size() / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_dump_same_tree(benchmark::State& bs) {
  State& s = set_up();
  for (auto _ : bs) {
    FILE* null = fopen("/dev/null", "w");
    dump(nullptr, all, null, false);
    fclose(null);
  }
  bs.counters["cells/s"] = benchmark::Counter(s.cells, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_input_zov(benchmark::State& bs) {
  State& s = set_up();
  for (auto _ : bs) {
    // A new stream each pass starts again at byte 0; it reads the string in place.
    FILE* fp = fmemopen(s.zov.data(), s.zov.size(), "r");
    input_zov(fp, all, nullptr);
    fclose(fp);
  }
  bs.counters["cells/s"] = benchmark::Counter(s.cells, benchmark::Counter::kIsIterationInvariantRate);
  bs.counters["MB/s"] = benchmark::Counter(s.zov.size() / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_restore_same_tree(benchmark::State& bs) {
  State& s = set_up();
  Memory m;
  dump(nullptr, all, m.fp, false);
  std::string bytes = m.take();
  for (auto _ : bs) {
    FILE* fp = fmemopen(bytes.data(), bytes.size(), "r");
    restore(nullptr, all, fp);
    fclose(fp);
  }
  bs.counters["cells/s"] = benchmark::Counter(s.cells, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_output_ppm(benchmark::State& bs) {
  State& s = set_up();
  const double box[2][3] = {{0., 0., 0.}, {1., 1., 0.}};
  const bool linear = bs.range(0);
  for (auto _ : bs) {
    FILE* null = fopen("/dev/null", "w");
    output_ppm(s.f, null, 1024, nullptr, 0., 1., 0., 0.5, linear, box, {-1}, jet, nullptr);
    fclose(null);
  }
  bs.counters["pixels/s"] = benchmark::Counter(1024. * 1024., benchmark::Counter::kIsIterationInvariantRate);
}

std::string grd_text() {
  State& s = set_up();
  Memory m;
  const double box[2][2] = {{0., 0.}, {1., 1.}};
  output_grd(s.f, m.fp, 1. / 512, false, box, {-1});
  return m.take();
}

void BM_output_grd(benchmark::State& bs) {
  State& s = set_up();
  const double box[2][2] = {{0., 0.}, {1., 1.}};
  for (auto _ : bs) {
    FILE* null = fopen("/dev/null", "w");
    output_grd(s.f, null, 1. / 512, false, box, {-1});
    fclose(null);
  }
  bs.counters["samples/s"] = benchmark::Counter(512. * 512., benchmark::Counter::kIsIterationInvariantRate);
}

void BM_input_grd(benchmark::State& bs) {
  State& s = set_up();
  // Made before the loop, while no pass has yet loaded into s.f, the field it is sampled from.
  std::string text = grd_text();
  for (auto _ : bs) {
    FILE* fp = fmemopen(text.data(), text.size(), "r");
    input_grd(s.f, fp, nullptr, true, false, false, 1);
    fclose(fp);
  }
  bs.counters["leaves/s"] = benchmark::Counter(128. * 128. * 128., benchmark::Counter::kIsIterationInvariantRate);
  bs.counters["MB/s"] = benchmark::Counter(text.size() / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_input_pgm(benchmark::State& bs) {
  State& s = set_up();
  std::string image = "P5\n1024 1024\n255\n";
  // The cast keeps the low byte: k = 37 gives 259, stored as 3. As 7 is odd, 256 consecutive
  // pixels take 256 different values.
  for (int k = 0; k < 1024 * 1024; k++) image.push_back(static_cast<char>(k * 7));
  for (auto _ : bs) {
    FILE* fp = fmemopen(image.data(), image.size(), "r");
    input_pgm(s.f, fp, 0., 0., 1.);
    fclose(fp);
  }
  bs.counters["leaves/s"] = benchmark::Counter(128. * 128. * 128., benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_output_zov)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dump_same_tree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_input_zov)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_restore_same_tree)->Unit(benchmark::kMillisecond);
// The argument becomes the linear flag, so the slice is timed without and with it.
BENCHMARK(BM_output_ppm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_output_grd)->Unit(benchmark::kMillisecond);
// The two readers given s.f run last, after the writers that sample the sphere fraction from it.
BENCHMARK(BM_input_grd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_input_pgm)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace oc

BENCHMARK_MAIN();
