// Parsing long expressions: the arena, the lexer and the heap copy must
// stay linear in the length of the text.
#include <benchmark/benchmark.h>

#include <string>

#include "gl/parser.h"

namespace {

// groups x terms: "(1+x+...+x)*(1+x+...)..." stays within the depth bound.
std::string expression(int groups, int terms) {
  // Odd terms add u.x and even ones multiply by a constant: expression(2, 3) gives
  // (1.5+u.x*2.5e-3)*(1.5+u.x*2.5e-3). A group count below 1 still yields one group.
  std::string group = "(1.5";
  for (int i = 1; i < terms; i++) group += i % 2 ? "+u.x" : "*2.5e-3";
  group += ")";
  std::string text = group;
  for (int g = 1; g < groups; g++) text += "*" + group;
  return text;
}

void BM_ParseNode(benchmark::State& state) {
  // Arguments should be multiples of 4000, since the division drops the remainder while terms/s
  // counts the full argument; 100000 gives 25 groups.
  std::string text = expression(int(state.range(0)) / 4000, 4000);
  for (auto _ : state) {
    oc::Node* tree = oc::parse_node(text.c_str());
    benchmark::DoNotOptimize(tree);
    // Freed in the loop so that trees don't pile up; the time covers parsing and freeing together.
    oc::free_node(tree);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  // With linear parsing this rate stays roughly level from 4000 to 1000000 terms.
  state.counters["terms/s"] = benchmark::Counter(double(state.iterations()) * double(state.range(0)),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseNode)->Arg(4000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_CopyAndFree(benchmark::State& state) {
  std::string text = expression(int(state.range(0)) / 4000, 4000);
  // Parsed once outside the timed loop, so only copying and freeing are measured.
  oc::Node* tree = oc::parse_node(text.c_str());
  for (auto _ : state) {
    oc::Node* copy = oc::copy_node(tree);
    benchmark::DoNotOptimize(copy);
    oc::free_node(copy);
  }
  oc::free_node(tree);
  state.counters["terms/s"] = benchmark::Counter(double(state.iterations()) * double(state.range(0)),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CopyAndFree)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ParseShort(benchmark::State& state) {
  // One short formula mixes calls, powers, a comparison, a conditional, indices and a unary minus.
  const char* text = "sqrt(u.x^2 + u.y^2 + u.z^2) > 0.5 ? log10(p[1,0,-1]) : -f";
  for (auto _ : state) {
    oc::Node* tree = oc::parse_node(text);
    benchmark::DoNotOptimize(tree);
    oc::free_node(tree);
  }
}
BENCHMARK(BM_ParseShort);

}  // namespace

BENCHMARK_MAIN();
