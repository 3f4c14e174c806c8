// Set-up and teardown of the process-global tables, and the utilities that
// read the grid: the domain setters, the timers that count leaves, the
// performance counters and the debugger hook with its crash handlers.
#pragma once

#include <cmath>
#include <cstdint>

#include "common.h"
#include "config.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"

namespace oc {

// The cell that the debugger hook describes; catch_fpe sets its level to -1
// (no cell).
extern Point last_point;

// The start-up state: `Events` holds only its end marker, `_attribute` one
// zeroed record per slot, `all` and `baseblock` every slot.
void init_solver();

// Tears everything down, in order: the registered clean-ups (including ones
// registered meanwhile), the fields and their lists, the events, the
// attribute and constant tables, the tree, and every pipe still open.
void free_solver();

// Sets the origin of the domain (Z0 also in the two-dimensional build).
void origin(double x, double y, double z);
// Sets the size of the domain.
void size(double L);

// Scales the coordinates (x, y, z; x, y in the two-dimensional build) to a
// unit Euclidean norm.
template <typename Coord>
void normalize(Coord* p) {
  double norm = p->x * p->x + p->y * p->y;
  if constexpr (dimension == 3) norm += p->z * p->z;
  norm = std::sqrt(norm);
  p->x /= norm;
  p->y /= norm;
  if constexpr (dimension == 3) p->z /= norm;
}

// Processor and wall seconds of a run of i steps and its speed for tnc cell
// updates; tnc 0 stands for every leaf of the tree at every step.
Timing timer_timing(Timer timer, int i, int64_t tnc);
// Prints the same as the run summary line on standard output.
void timer_print(Timer timer, int i, int64_t tnc);

// Adds the tree's leaves to the counters of `perf` and refreshes its time
// and speed.
void update_perf();

// Writes the grid's debugging files about `last_point` (when its level is 0
// or more), then opens the debugger terminals (gdb_terminals).
void gdb();

// Sets last_point's level to -1 and installs the crash handlers for
// floating-point exceptions, segmentation faults and (once) aborts.
void catch_fpe();

}  // namespace oc
