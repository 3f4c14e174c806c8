// Appending small records to an Array (the geometry capture appends float
// triples one at a time) and inverting small dense matrices.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common.h"

namespace oc {
namespace {

void BM_ArrayAppendFloatTriples(benchmark::State& state) {
  const int64_t n = state.range(0);
  int64_t reallocations = 0;
  for (auto _ : state) {
    Array* a = array_new();
    float v[3] = {1.f, 2.f, 3.f};
    int64_t capacity = 0;
    for (int64_t k = 0; k < n; k++) {
      array_append(a, v, sizeof v);
      if (a->capacity != capacity) {
        capacity = a->capacity;
        reallocations++;
      }
    }
    benchmark::DoNotOptimize(a->data);
    array_free(a);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["reallocs_per_run"] = double(reallocations) / double(state.iterations());
}
BENCHMARK(BM_ArrayAppendFloatTriples)->Arg(1 << 20);

void BM_MatrixInverse(benchmark::State& state) {
  const int n = int(state.range(0));
  double** m = static_cast<double**>(matrix_new(n, n, sizeof(double)));
  std::vector<double> a(n * n);
  for (int r = 0; r < n; r++)
    for (int c = 0; c < n; c++) a[r * n + c] = (r == c ? n : 0) + 1. / (1 + r + c);
  for (auto _ : state) {
    // Refilling is part of the figure: it is small beside the elimination.
    for (int r = 0; r < n; r++) std::copy(&a[r * n], &a[r * n] + n, m[r]);
    benchmark::DoNotOptimize(matrix_inverse(m, n, 1e-30));
  }
  matrix_free(m);
}
BENCHMARK(BM_MatrixInverse)->Arg(3)->Arg(4)->Arg(16);

}  // namespace
}  // namespace oc

BENCHMARK_MAIN();
