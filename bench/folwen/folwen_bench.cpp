// docweave over a generated 50 MB C source: documentation comments, code,
// string literals, blank lines and empty links, as the framework's sources
// mix them. Prints the conversion rate (bytes_per_second, in MB/s below).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "folwen/docweave.h"

namespace {

std::string generated_source(size_t size) {
  std::string text;
  text.reserve(size + 1024);
  for (int n = 0; text.size() < size; n++) {
    std::string k = std::to_string(n);
    text += "/**\n# Section " + k +
            "\n\nThe function below sums a series; see [Series]( ) and\n"
            "  the [notes](notes.md) for the method.\n*/\n\n"
            "static double series_" + k + " (double x, int n)\n{\n"
            "  // running sum\n"
            "  double s = 0.; /* inline comment */\n"
            "  for (int i = 0; i < n; i++)\n"
            "    s += x*i - \"table\\n\"[i % 6];\n"
            "\n"
            "  fprintf (stderr, \"series %d: %g\\n\", n, s);\n"
            "  return s;\n}\n\n";
  }
  return text;
}

void BM_DocweaveCSource(benchmark::State& state) {
  const size_t size = 50u << 20;
  std::string source = generated_source(size);
  char path[] = "/tmp/docweave-bench-XXXXXX";
  int fd = mkstemp(path);
  FILE* f = fdopen(fd, "w");
  fwrite(source.data(), 1, source.size(), f);
  fclose(f);
  FILE* sink = fopen("/dev/null", "w");
  static char buffer[1 << 16];
  setvbuf(sink, buffer, _IOFBF, sizeof buffer);
  for (auto _ : state) {
    FILE* in = fopen(path, "r");
    oc::DocweaveState s;
    oc::docweave_begin(s, in, "bench.c", 1, sink);
    oc::docweave(s);
    fclose(in);
  }
  fclose(sink);
  remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(source.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DocweaveCSource)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
