/*
 * Sets up and tears down the process-wide tables, and connects the grid to the timers, performance
 * counters and crash handlers. The timers take count_leaves as a callback, so they need no
 * knowledge of the tree. catch_fpe and gdb share last_point, whose negative level means there is
 * no cell to describe.
 */
#include "grid/solver.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "grid/tree.h"

namespace oc {

Point last_point;

void init_solver() {
  events_allocate();
  init_field_tables();
}

void free_solver() {
  free_solver_funcs_run();
  free_field_tables();
  events_free();
  free_grid();
  qpopen_sweep();
}

void origin(double x, double y, double z) {
  X0 = x;
  Y0 = y;
  Z0 = z;
}

void size(double L) { L0 = L; }

namespace {

int64_t count_leaves() {
  if (!grid) return 0;
  // The leaf count comes from the cache, so it is brought up to date first.
  update_cache();
  return grid->leaves.n;
}

}  // namespace

Timing timer_timing(Timer timer, int i, int64_t tnc) {
  return timer_measure(timer, i, tnc, count_leaves);
}

void timer_print(Timer timer, int i, int64_t tnc) {
  Timing s = timer_measure(timer, i, tnc, count_leaves);
  timer_print_line(stdout, dimension == 3 ? "Octree" : "Quadtree", i, s, nvar());
}

// Needs an existing grid. Speed is averaged over the whole timed run, not the latest step.
void update_perf() {
  perf.cells_updated += grid->local_leaves;
  perf.total_cells_updated += grid->total_leaves;
  perf.t = timer_elapsed(perf.timer);
  perf.speed = double(perf.total_cells_updated) / perf.t;
}

void gdb() {
  if (last_point.level >= 0 && debug) {
    debug(last_point);
    fputc('\n', stderr);
    fflush(stderr);
  }
  gdb_terminals();
}

void catch_fpe() {
  last_point.level = -1;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = caught_fpe;
  sigaction(SIGFPE, &action, nullptr);
  action.sa_handler = caught_segfault;
  sigaction(SIGSEGV, &action, nullptr);
  action.sa_handler = caught_abort;
  // Set after the other two handlers are installed, so those stay in place after a signal.
  action.sa_flags = SA_RESETHAND;  // the abort goes on the second time
  sigaction(SIGABRT, &action, nullptr);
}

}  // namespace oc
