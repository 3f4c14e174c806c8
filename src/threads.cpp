#include "threads.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "settings.h"

#ifndef OCULEN_THREADS_DEFAULT
#define OCULEN_THREADS_DEFAULT 0
#endif

namespace oc {

namespace {

int all_cores() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency gives 0 when it cannot tell.
  return n > 0 ? static_cast<int>(n) : 1;
}

int from_setting() {
  int threads = static_cast<int>(setting("OCULEN_THREADS", OCULEN_THREADS_DEFAULT, 0, 4096));
  return threads > 0 ? threads : all_cores();
}

// The resting workers: started once, each waits for the next job (a new
// generation) and runs its share when the job wants that many threads.
// Starting threads for every loop costs about a millisecond on a machine
// of a dozen cores, more than many of the loops themselves.
class Workers {
 public:
  explicit Workers(int count) {
    threads_.reserve(static_cast<size_t>(count));
    for (int t = 1; t <= count; t++) threads_.emplace_back([this, t] { serve(t); });
  }

  int count() const { return static_cast<int>(threads_.size()); }

  // Runs the job with the first threads - 1 workers; the caller holds
  // `busy`.
  void run(int threads, void (*job)(void*, int), void* context) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = job;
      context_ = context;
      wanted_ = threads;
      remaining_ = threads - 1;
      generation_++;
    }
    wake_.notify_all();
    job(context, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return remaining_ == 0; });
  }

  std::mutex busy;

 private:
  void serve(int t) {
    inside_ = true;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (t >= wanted_) continue;
      void (*job)(void*, int) = job_;
      void* context = context_;
      lock.unlock();
      job(context, t);
      lock.lock();
      if (--remaining_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  uint64_t generation_ = 0;
  int wanted_ = 0, remaining_ = 0;
  void (*job_)(void*, int) = nullptr;
  void* context_ = nullptr;
  std::vector<std::thread> threads_;

 public:
  static thread_local bool inside_;
};

thread_local bool Workers::inside_ = false;

// A child that fork() makes holds the calling thread alone, none of the
// workers: its loops start threads of their own.
bool forked_child = false;

// Made at the first loop that wants them and never taken down: the
// workers rest on a condition until the process ends.
Workers* workers() {
  static Workers* w = [] {
    pthread_atfork(nullptr, nullptr, [] { forked_child = true; });
    return new Workers(worker_threads() - 1);
  }();
  return w;
}

void run_on_new_threads(int threads, void (*job)(void*, int), void* context) {
  std::vector<std::thread> started;
  started.reserve(static_cast<size_t>(threads - 1));
  for (int t = 1; t < threads; t++) started.emplace_back([=] { job(context, t); });
  job(context, 0);
  for (std::thread& th : started) th.join();
}

// The threads lent to jobs beside the loops.
std::atomic<int> lent{0};

}  // namespace

int worker_threads() {
  static const int threads = from_setting();
  return threads;
}

int loop_threads() {
  int threads = worker_threads() - lent.load(std::memory_order_relaxed);
  return threads > 1 ? threads : 1;
}

ThreadsBeside::ThreadsBeside(int threads, std::function<void(int)> job) : job_(std::move(job)) {
  lent.fetch_add(threads, std::memory_order_relaxed);
  threads_.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; t++) threads_.emplace_back([this, t] { job_(t); });
}

void ThreadsBeside::join() {
  if (threads_.empty()) return;
  for (std::thread& th : threads_) th.join();
  lent.fetch_sub(static_cast<int>(threads_.size()), std::memory_order_relaxed);
  threads_.clear();
}

namespace thread_detail {

void run_on_threads(int threads, void (*job)(void*, int), void* context) {
  // A loop inside a job (on any of its threads) takes new threads: the
  // workers are all its own.
  if (!Workers::inside_ && !forked_child) {
    Workers* w = workers();
    if (threads - 1 <= w->count() && w->busy.try_lock()) {
      Workers::inside_ = true;
      w->run(threads, job, context);
      Workers::inside_ = false;
      w->busy.unlock();
      return;
    }
  }
  run_on_new_threads(threads, job, context);
}

}  // namespace thread_detail

}  // namespace oc
