// What a server does with a snapshot at start-up (restore into `all`, the
// grid's restriction of `all`, the field statistics), for snapshots of a
// small adaptive tree that hold more and more field names. The time per
// field should not grow with the number of fields: each run prints it, and
// the ratio of the largest count's figure to the smallest's comes last
// (1 for work linear in the fields; 16 for work quadratic in them).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "formats/dump.h"
#include "formats/snapshot_gen.h"
#include "grid/cartesian-common.h"
#include "grid/tree.h"
#include "grid/utils.h"

namespace oc {
namespace {

constexpr int smallest = 4096, largest = 65536;

std::string& directory() {
  static std::string dir;
  if (dir.empty()) {
    char name[] = "/tmp/oc-fields-bench-XXXXXX";
    if (!mkdtemp(name)) abort();
    dir = name;
  }
  return dir;
}

// Writes a snapshot of a uniform depth-1 tree with `fields` named fields
// (f0, f1, ...), every value 1, and returns its name.
std::string snapshot_with(int fields) {
  std::string file = directory() + "/fields-" + std::to_string(fields);
  FILE* fp = fopen(file.c_str(), "w");
  if (!fp) abort();
  const int64_t len = fields + 1;
  DumpFileHeader header = {0., len, 0, 1, 1, dump_version, {0., 0., 0.}};
  fwrite(&header, sizeof header, 1, fp);
  std::vector<std::string> names{"size"};
  for (int n = 0; n < fields; n++) names.push_back("f" + std::to_string(n));
  for (const std::string& name : names) {
    uint32_t size = static_cast<uint32_t>(name.size());
    fwrite(&size, sizeof size, 1, fp);
    fwrite(name.data(), 1, size, fp);
  }
  const double origin[4] = {0., 0., 0., 1.};
  fwrite(origin, sizeof origin, 1, fp);
  std::vector<double> values(len, 1.);
  for (int cell = 0; cell <= nchildren; cell++) {
    uint32_t flags = cell == 0 ? 0 : 2;  // the root, then its leaves
    values[0] = cell == 0 ? 1. + nchildren : 1.;
    fwrite(&flags, sizeof flags, 1, fp);
    fwrite(values.data(), sizeof(double), values.size(), fp);
  }
  if (fclose(fp) != 0) abort();
  return file;
}

std::map<int, double>& per_field() {
  static std::map<int, double> seconds;
  return seconds;
}

void BM_StartUpWithFields(benchmark::State& state) {
  const int fields = static_cast<int>(state.range(0));
  const std::string file = snapshot_with(fields);
  double total = 0;
  int runs = 0;
  // Stats go to a file, not the terminal.
  FILE* saved = stderr;
  FILE* quiet = fopen("/dev/null", "w");
  if (!quiet) abort();
  for (auto _ : state) {
    gen::start_tables();
    auto start = std::chrono::steady_clock::now();
    stderr = quiet;
    if (!restore(file.c_str(), all, nullptr)) abort();
    restriction(all);
    fields_stats();
    stderr = saved;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    runs++;
    state.PauseTiming();
    gen::free_tables();
    datasize = 0;
    state.ResumeTiming();
  }
  fclose(quiet);
  per_field()[fields] = total / runs / fields;
  state.counters["us/field"] = 1e6 * per_field()[fields];
}

BENCHMARK(BM_StartUpWithFields)
    ->RangeMultiplier(4)
    ->Range(smallest, largest)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace oc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& seconds = oc::per_field();
  if (seconds.count(oc::smallest) && seconds.count(oc::largest))
    fprintf(stderr, "time per field, %d fields against %d: %.2f (1 linear, 16 quadratic)\n",
            oc::largest, oc::smallest, seconds[oc::largest] / seconds[oc::smallest]);
  std::error_code ignored;
  std::filesystem::remove_all(oc::directory(), ignored);
  return 0;
}
