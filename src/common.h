// Small shared services of the grid library: the growable byte array, the
// pipe and clean-up registries, timers, small dense matrices, per-process
// file names and the crash diagnostics.
#pragma once

#include <fenv.h>
#include <signal.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "process.h"

namespace oc {

// Growable byte array. An append that would reach `capacity` first grows it
// by the larger of 4096 bytes and the append's size.
struct Array {
  void* data;
  int64_t capacity;
  int64_t length;
};

Array* array_new();
void array_free(Array* a);
// Copies `size` bytes to the end (growing first, see Array); returns the
// address of the copy (valid until the next growth).
void* array_append(Array* a, const void* elements, int64_t size);
// Reallocates the data to exactly `length` bytes, frees the record and
// returns the data, which the caller then owns.
void* array_shrink(Array* a);

// Pipes opened for the program, ended by NULL; a closed entry holds
// qpopen_closed. NULL until the first pipe is recorded.
extern FILE** qpopen_pipes;
inline FILE* const qpopen_closed = reinterpret_cast<FILE*>(1);

// Appends a stream to qpopen_pipes (behind any closed entries).
void qpopen_record(FILE* stream);
// Marks every entry equal to the stream closed.
void qpopen_mark_closed(FILE* stream);
// Starts the program from its argument list (see process_open) and records
// the stream; NULL (nothing recorded) when it cannot be started.
FILE* qpopen(const std::vector<std::string>& argv, const char* mode,
             const SpawnOptions& options = {});
// Marks the stream closed in qpopen_pipes, closes it and waits for the
// child; returns its wait status (-1 for a stream the process layer did
// not open, which is then closed as a plain file).
int qpclose(FILE* stream);
// Closes every open entry of qpopen_pipes and frees the registry.
void qpopen_sweep();

// Clean-up registry: functions to run at teardown, in registration order.
using free_solver_func = void (*)();
extern Array* free_solver_funcs;
void free_solver_func_add(free_solver_func f);
// Calls every registered function (including ones registered meanwhile),
// then frees the registry.
void free_solver_funcs_run();

// Opens the file named name-<process index> ("log" gives "log-0": this
// system runs one process). NULL when it cannot be opened.
FILE* lfopen(const char* name, const char* mode);

// A gradient function that flattens every slope.
double zero(double s0, double s1, double s2);

// Timers.
struct Timer {
  clock_t cpu_start;      // processor clock at the start
  struct timeval wall_start;
  double other_time;      // kept for the record layout; nothing uses it
};

struct Timing {
  double cpu;             // processor seconds
  double real;            // wall seconds
  double speed;           // cell updates per wall second, -1 when unknown
  double stat_min, stat_avg, stat_max;  // always 0: one process
  int64_t total_cells;
  int64_t memory;         // always 0
};

// Counters of the cells updated by a run, with its own timer.
struct Perf {
  int64_t cells_updated, total_cells_updated;
  double t;               // wall seconds since perf.timer started
  double speed;
  Timer timer;
};
extern Perf perf;

// A timer started now.
Timer timer_start();
// Wall seconds since the timer started.
double timer_elapsed(Timer timer);

// Measures a run of i steps that updated tnc cells; when tnc is 0 the
// updates are count_leaves() x i and total_cells is the leaf count.
template <typename CountLeaves>
Timing timer_measure(Timer timer, int i, int64_t tnc, CountLeaves count_leaves);

// Writes the run summary line for a tree of the given kind ("Octree" or
// "Quadtree") and flushes the stream.
void timer_print_line(FILE* out, const char* tree_kind, int i, const Timing& timing, int nvar);

// A matrix of n rows of p elements of `size` bytes: n row pointers into one
// block, so that matrix_free needs no dimensions. Contents uninitialised.
void* matrix_new(int n, int p, size_t size);
// Inverts the n x n matrix in place (Gauss-Jordan, full pivoting). Returns
// the smallest pivot magnitude met, 0 (matrix left partly reduced) when a
// pivot is not above pivmin, 1e30 when n < 1.
double matrix_inverse(double** m, int n, double pivmin);
void matrix_free(void* m);

// Floating-point trap control: the C library's where it has it, otherwise
// stand-ins that do nothing and return 0.
#if defined(__GLIBC__)
using ::fedisableexcept;
using ::feenableexcept;
using ::fegetexcept;
#else
inline int fegetexcept() { return 0; }
inline int feenableexcept(int) { return 0; }
inline int fedisableexcept(int) { return 0; }
#endif

// Names of floating-point exception codes, indexed by fe_code_index().
extern const char* const fe_code_name[10];
// The index in fe_code_name of a signal code of SIGFPE (9 when unknown).
int fe_code_index(int code);

// Reports which floating-point exception was raised on standard output,
// then aborts. A handler for sigaction's SA_SIGINFO form; nothing installs
// it.
void fhdl(int sig, siginfo_t* info, void* context);

// Crash handlers. Each reports the signal on standard error and starts the
// debugger terminals (gdb_terminals); caught_fpe then exits with status 1,
// caught_segfault with 2, and caught_abort returns so that the abort goes
// on. They do only what is safe in a signal handler, so they leave out the
// grid's debugging files that gdb() writes, and buffered standard output is
// not flushed.
void caught_fpe(int sig);
void caught_segfault(int sig);
void caught_abort(int sig);

// Opens a terminal with a debugger attached to this process in the
// background and a terminal with a plot window, waiting for the latter.
// Does nothing when no terminal program is found on PATH. Safe in a signal
// handler.
void gdb_terminals();

template <typename CountLeaves>
Timing timer_measure(Timer timer, int i, int64_t tnc, CountLeaves count_leaves) {
  Timing s{};
  s.cpu = double(clock() - timer.cpu_start) / CLOCKS_PER_SEC;
  s.real = timer_elapsed(timer);
  if (tnc) {
    s.total_cells = tnc;
  } else {
    s.total_cells = count_leaves();
    tnc = s.total_cells * i;
  }
  s.speed = s.real > 0. ? double(tnc) / s.real : -1.;
  return s;
}

}  // namespace oc
