// Worker threads for loops whose result does not depend on how they are
// split: the count comes from the OCULEN_THREADS setting (0: every core).
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace oc {

// The number of threads a loop may use (at least 1): OCULEN_THREADS from
// the environment, else the build's default; 0 stands for every core. An
// unusable value prints one line on stderr and the default holds.
int worker_threads();

// The threads a loop of parallel_for or parallel_take takes: worker_threads()
// less those lent to a ThreadsBeside that runs, at least 1.
int loop_threads();

// A job on threads started for it, job(0) .. job(threads - 1), that runs
// beside the caller, which goes on at once; they are lent out of
// worker_threads(): until they are joined, the loops of the process take
// that many threads fewer, so that the two share the cores. The job must
// not run loops of parallel_for or parallel_take itself.
class ThreadsBeside {
 public:
  ThreadsBeside(int threads, std::function<void(int)> job);
  ~ThreadsBeside() { join(); }
  ThreadsBeside(const ThreadsBeside&) = delete;
  ThreadsBeside& operator=(const ThreadsBeside&) = delete;
  // Waits until every thread of the job has returned.
  void join();

 private:
  std::function<void(int)> job_;
  std::vector<std::thread> threads_;
};

namespace thread_detail {

// Runs job(context, t) for t in [0, threads), each on a thread of its own
// and all at the same time, t = 0 on the calling thread; returns when all
// have returned. The others are the process's resting workers when they
// are free (started at the first call), else threads started for the call:
// a job that runs a loop of its own, or a second caller, never waits for
// the workers.
void run_on_threads(int threads, void (*job)(void*, int), void* context);

}  // namespace thread_detail

// A moment's pause in a wait that keeps its core.
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Runs f(n) for n in [0, count) on up to loop_threads() threads, each
// taking the indices n = t, t + threads, ... (threads = the lesser of
// loop_threads() and count), all threads at once; f must not depend on
// which thread runs it.
template <class F>
void parallel_for(int count, F&& f) {
  int threads = loop_threads();
  if (threads > count) threads = count;
  if (threads <= 1) {
    for (int n = 0; n < count; n++) f(n);
    return;
  }
  struct Job {
    F& f;
    int count, threads;
  } job{f, count, threads};
  thread_detail::run_on_threads(
      threads,
      [](void* context, int t) {
        Job& j = *static_cast<Job*>(context);
        for (int n = t; n < j.count; n += j.threads) j.f(n);
      },
      &job);
}

// The threads that parallel_take runs for `count` items: the lesser of
// loop_threads() and count.
inline int parallel_lanes(int count) {
  int threads = loop_threads();
  return threads < count ? threads : count;
}

// Runs f(lane, n) for n in [0, count), for items of uneven cost: each of
// parallel_lanes(count) threads takes the next n that none has taken yet.
// `lane`, in [0, parallel_lanes(count)), is for scratch space of the
// thread's own; what f(lane, n) does must not depend on it.
template <class F>
void parallel_take(int count, F&& f) {
  std::atomic<int> next{0};
  parallel_for(parallel_lanes(count), [&](int lane) {
    for (int n; (n = next.fetch_add(1, std::memory_order_relaxed)) < count;) f(lane, n);
  });
}

}  // namespace oc
