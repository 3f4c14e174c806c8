/*
 * Resolves the thread count on first use and keeps it, so later changes to the environment have no
 * effect.
 */
#include "threads.h"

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

}  // namespace

int worker_threads() {
  static const int threads = from_setting();
  return threads;
}

}  // namespace oc
