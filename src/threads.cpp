#include "threads.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifndef OCULEN_THREADS_DEFAULT
#define OCULEN_THREADS_DEFAULT 0
#endif

namespace oc {

namespace {

int all_cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

int from_setting() {
  int threads = OCULEN_THREADS_DEFAULT;
  if (const char* env = getenv("OCULEN_THREADS")) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(env, &end, 10);
    if (*env && !*end && errno == 0 && v >= 0 && v <= 4096)
      threads = static_cast<int>(v);
    else
      fprintf(stderr, "OCULEN_THREADS: '%s' is not a thread count (0 .. 4096), using %d\n", env,
              threads);
  }
  return threads > 0 ? threads : all_cores();
}

}  // namespace

int worker_threads() {
  static const int threads = from_setting();
  return threads;
}

}  // namespace oc
