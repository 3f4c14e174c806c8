// One scheduler step with a table of a few events, as a solver runs it once
// per iteration.
#include <benchmark/benchmark.h>

#include "grid/events.h"

namespace oc {
namespace {

int nothing(int, double, Event*) { return 0; }
// Post-increment returns the old value: at 0 it returns 0 and leaves the counter at 1.
int every_step(int* i, double*, Event*) { return (*i)++; }
int every_tenth(int* i, double*, Event*) { return *i += 10; }
int from_zero(int* i, double*, Event*) { return *i = 0; }
int every_half(int*, double* t, Event*) { *t += 0.5; return 0; }
int at_end(int* i, double*, Event*) { return *i = event_end_iteration; }

void BM_EventsStep(benchmark::State& state) {
  events_allocate();
  const char* names[] = {"a", "b", "c", "d", "e"};
  EventExpression first[] = {every_step, from_zero, every_half, at_end, from_zero};
  EventExpression second[] = {nullptr, every_tenth, nullptr, nullptr, every_step};
  for (int k = 0; k < 5; k++) {
    Event ev{};
    ev.name = names[k];
    ev.file = "bench";
    ev.action = nothing;
    ev.expressions[0] = first[k];
    ev.expressions[1] = second[k];
    // Events b and e have a second expression and get 2; the other three get 1.
    ev.expression_count = second[k] ? 2 : 1;
    event_register(ev);
  }
  // Both start from zero before the first events call, which stays outside the timed loop.
  iter = 0;
  t = 0.;
  events(true);
  for (auto _ : state) {
    // The iteration number comes from inext, not from a count of loop passes.
    iter = inext;
    // At 0.01 per pass, the 0.5 added by every_half spans 50 passes.
    t += 0.01;
    benchmark::DoNotOptimize(events(true));
  }
  events_free();
}
BENCHMARK(BM_EventsStep);

}  // namespace
}  // namespace oc

BENCHMARK_MAIN();
