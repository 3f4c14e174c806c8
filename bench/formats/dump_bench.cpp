// Restore and dump of a uniform depth-7 three-dimensional snapshot with 4
// fields (about 2.4 million cells, 105 MB), beside reading the same bytes
// with `cat` to /dev/null and writing them with `dd`, in the same run.
// Prints MB/s and cells/s per run and the peak memory of the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "formats/dump.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "grid/tree-common.h"
#include "grid/tree.h"
#include "grid/wavelet.h"
#include "process.h"
#include "formats/snapshot_gen.h"

namespace oc {
namespace {

struct Snapshot {
  std::string dir, file, copy;
  double bytes = 0, cells = 0;
};

Snapshot& snapshot() {
  static Snapshot s;
  return s;
}

// The start-up state of a server with the generated snapshot written.
void set_up() {
  Snapshot& s = snapshot();
  if (!s.file.empty()) return;
  events_allocate();
  init_field_tables();
  tree_methods();
  debug = multigrid_debug;
  init_constant_fields();
  gen::uniform_tree(7);
  gen::sphere_fraction("f");
  gen::rotation_field("u");
  char dir[] = "/tmp/oc-dump-bench-XXXXXX";
  if (!mkdtemp(dir)) abort();
  s.dir = dir;
  s.file = s.dir + "/snapshot";
  s.copy = s.dir + "/copy";
  dump(s.file.c_str(), all, nullptr, false);
  struct stat st;
  stat(s.file.c_str(), &st);
  s.bytes = double(st.st_size);
  s.cells = double(gen::tree_cells());
}

void report(benchmark::State& state) {
  const Snapshot& s = snapshot();
  state.counters["MB/s"] =
      benchmark::Counter(s.bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cells/s"] = benchmark::Counter(s.cells, benchmark::Counter::kIsIterationInvariantRate);
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = double(usage.ru_maxrss) / 1024.;
}

void BM_RawRead(benchmark::State& state) {
  set_up();
  SpawnOptions options;
  options.stdout_file = "/dev/null";
  for (auto _ : state) process_run({"cat", snapshot().file}, options);
  report(state);
}

void BM_Restore(benchmark::State& state) {
  set_up();
  for (auto _ : state) restore(snapshot().file.c_str(), all, nullptr);
  report(state);
}

void BM_RawWrite(benchmark::State& state) {
  set_up();
  SpawnOptions options;
  options.stderr_null = true;
  for (auto _ : state)
    process_run({"dd", "if=" + snapshot().file, "of=" + snapshot().copy, "bs=1M"}, options);
  report(state);
}

void BM_Dump(benchmark::State& state) {
  set_up();
  for (auto _ : state) dump(snapshot().copy.c_str(), all, nullptr, false);
  report(state);
}

// The same dump into /dev/null: the writer's own share, without the file
// system.
void BM_DumpToNull(benchmark::State& state) {
  set_up();
  FILE* null = fopen("/dev/null", "w");
  if (!null) abort();
  setvbuf(null, nullptr, _IOFBF, 1 << 20);
  for (auto _ : state) dump(nullptr, all, null, false);
  fclose(null);
  report(state);
}

// Building the same tree with the grid's own uniform constructor: the
// share of a restore that refinement takes.
void BM_BuildSameTree(benchmark::State& state) {
  set_up();
  for (auto _ : state) init_grid(128);
  report(state);
}

// The subtree sizes that every dump computes first.
void BM_SubtreeSize(benchmark::State& state) {
  set_up();
  scalar size = new_scalar("size");
  for (auto _ : state) subtree_size(size, false);
  scalar list[] = {size, {-1}};
  delete_fields(list);
  report(state);
}

BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Dump)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DumpToNull)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BuildSameTree)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SubtreeSize)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace oc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const oc::Snapshot& s = oc::snapshot();
  if (!s.dir.empty()) {
    fprintf(stderr, "snapshot: %.0f bytes, %.0f cells\n", s.bytes, s.cells);
    std::error_code ignored;
    std::filesystem::remove_all(s.dir, ignored);
  }
  return 0;
}
