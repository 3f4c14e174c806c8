// Worker threads for loops whose result does not depend on how they are
// split: the count comes from the OCULEN_THREADS setting (0: every core).
#pragma once

#include <thread>
#include <vector>

namespace oc {

// The number of threads a loop may use (at least 1): OCULEN_THREADS from
// the environment, else the build's default; 0 stands for every core. An
// unusable value prints one line on stderr and the default holds.
int worker_threads();

// Runs f(n) for n in [0, count) on up to worker_threads() threads, each
// taking the indices n = t, t + threads, ...; f must not depend on which
// thread runs it.
template <class F>
void parallel_for(int count, F&& f) {
  int threads = worker_threads();
  if (threads > count) threads = count;
  if (threads <= 1) {
    for (int n = 0; n < count; n++) f(n);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (int t = 1; t < threads; t++)
    pool.emplace_back([&, t] {
      for (int n = t; n < count; n += threads) f(n);
    });
  for (int n = 0; n < count; n += threads) f(n);
  for (std::thread& th : pool) th.join();
}

}  // namespace oc
