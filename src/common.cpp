/*
 * Holds two process-wide registries, of pipes and of clean-up functions, beside helpers for byte
 * arrays, timing and dense matrices, and the crash reports. A stream from qpopen enters a
 * NULL-ended table, is marked there by qpclose, and whatever is still open is closed by
 * qpopen_sweep. Clean-up functions wait as raw pointers in an Array until free_solver_funcs_run.
 * Neither registry takes a lock, so threads must not use one at the same time. The crash reports
 * use fixed buffers and direct system calls, because a signal may interrupt malloc or stdio
 * halfway.
 */
#include "common.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "check.h"

extern char** environ;

namespace oc {

Array* array_new() { return static_cast<Array*>(calloc(1, sizeof(Array))); }

void array_free(Array* a) {
  free(a->data);
  free(a);
}

// `elements` must not point into the array itself, since growing may move the data before the copy
// is made.
void* array_append(Array* a, const void* elements, int64_t size) {
  if (a->length + size >= a->capacity) {
    // Capacity at least doubles, which keeps repeated small appends cheap. With 4000 of 4096 bytes
    // used, appending 96 already grows it to 8192, because reaching the capacity counts as full.
    a->capacity += std::max<int64_t>({4096, size, a->capacity});
    void* grown = realloc(a->data, a->capacity);
    OC_CHECK(grown != nullptr);
    a->data = grown;
  }
  char* at = static_cast<char*>(a->data) + a->length;
  if (size > 0) memcpy(at, elements, size);
  a->length += size;
  return at;
}

void* array_shrink(Array* a) {
  // For an empty array realloc may return null, which is then the result and not a failure.
  void* data = realloc(a->data, a->length);
  // A failed shrink keeps the larger block rather than losing the data.
  if (!data && a->length > 0) data = a->data;
  free(a);
  return data;
}

FILE** qpopen_pipes = nullptr;

void qpopen_record(FILE* stream) {
  size_t n = 0;
  if (qpopen_pipes)
    while (qpopen_pipes[n]) n++;
  // Room for the new entry and the terminator: with 3 entries present, 5 slots are needed. Closed
  // entries are not reused.
  FILE** grown = static_cast<FILE**>(realloc(qpopen_pipes, (n + 2) * sizeof(FILE*)));
  OC_CHECK(grown != nullptr);
  qpopen_pipes = grown;
  qpopen_pipes[n] = stream;
  qpopen_pipes[n + 1] = nullptr;
}

// Entries are overwritten rather than removed, because a later stream may get the same address and
// a stale entry would then stand for it.
void qpopen_mark_closed(FILE* stream) {
  if (!qpopen_pipes) return;
  for (FILE** p = qpopen_pipes; *p; p++)
    if (*p == stream) *p = qpopen_closed;
}

FILE* qpopen(const std::vector<std::string>& argv, const char* mode,
             const SpawnOptions& options) {
  FILE* stream = process_open(argv, mode, options);
  if (stream) qpopen_record(stream);
  return stream;
}

int qpclose(FILE* stream) {
  qpopen_mark_closed(stream);
  if (process_owns(stream)) return process_close(stream);
  fclose(stream);
  return -1;
}

void qpopen_sweep() {
  if (!qpopen_pipes) return;
  // qpclose changes entries in place and never moves the table, so p stays valid through the loop.
  for (FILE** p = qpopen_pipes; *p; p++)
    if (*p != qpopen_closed) qpclose(*p);
  free(qpopen_pipes);
  qpopen_pipes = nullptr;
}

Array* free_solver_funcs = nullptr;

void free_solver_func_add(free_solver_func f) {
  if (!free_solver_funcs) free_solver_funcs = array_new();
  array_append(free_solver_funcs, &f, sizeof f);
}

void free_solver_funcs_run() {
  if (!free_solver_funcs) return;
  // Re-read the registry after each call: a clean-up may register another.
  for (int64_t i = 0; i < free_solver_funcs->length / int64_t(sizeof(free_solver_func)); i++)
    static_cast<free_solver_func*>(free_solver_funcs->data)[i]();
  array_free(free_solver_funcs);
  free_solver_funcs = nullptr;
}

FILE* lfopen(const char* name, const char* mode) {
  std::string indexed = std::string(name) + "-0";
  std::string closing = std::string(mode) + "e";  // close-on-exec
  return fopen(indexed.c_str(), closing.c_str());
}

double zero(double, double, double) { return 0.; }

Perf perf;

Timer timer_start() {
  Timer timer{};
  timer.cpu_start = clock();
  gettimeofday(&timer.wall_start, nullptr);
  return timer;
}

double timer_elapsed(Timer timer) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // The microsecond part may be negative and corrects the seconds: from 10.9 s to 12.1 s gives 2 -
  // 0.8 = 1.2.
  return double(now.tv_sec - timer.wall_start.tv_sec) +
         double(now.tv_usec - timer.wall_start.tv_usec) / 1e6;
}

void timer_print_line(FILE* out, const char* tree_kind, int i, const Timing& timing, int nvar) {
  fprintf(out, "\n# %s, %d steps, %g CPU, %.4g real, %.3g points.step/s, %d var\n", tree_kind,
          i, timing.cpu, timing.real, timing.speed, nvar);
  fflush(out);
}

void* matrix_new(int n, int p, size_t size) {
  OC_CHECK(n >= 0 && p >= 0);
  char** rows = static_cast<char**>(malloc(std::max(n, 1) * sizeof(char*)));
  char* block = static_cast<char*>(malloc(std::max<size_t>(size_t(n) * size_t(p) * size, 1)));
  OC_CHECK(rows != nullptr && block != nullptr);
  if (n == 0) rows[0] = block;  // matrix_free finds the block through row 0
  for (int r = 0; r < n; r++) rows[r] = block + size_t(r) * size_t(p) * size;
  return rows;
}

// Row 0 must still point to the start of the block, so callers may swap elements between rows but
// not the row pointers.
void matrix_free(void* m) {
  char** rows = static_cast<char**>(m);
  free(rows[0]);
  free(rows);
}

double matrix_inverse(double** m, int n, double pivmin) {
  if (n < 1) return 1e30;
  // Called per cell by fitting code: small matrices need no allocation.
  int small[3 * 16];
  std::vector<int> large(n > 16 ? 3 * n : 0);
  int* mark = n > 16 ? large.data() : small;
  int* pivot_row = mark + n;
  int* pivot_column = pivot_row + n;
  // A mark of -1 means the row and column have not held a pivot yet; 0 means they have.
  std::fill(mark, mark + n, -1);
  double smallest = 1e30;
  for (int s = 0; s < n; s++) {
    double largest = 0.;
    int row = -1, column = -1;
    for (int j = 0; j < n; j++)
      if (mark[j] != 0)
        for (int k = 0; k < n; k++)
          if (mark[k] == -1 && std::fabs(m[j][k]) >= largest) {
            largest = std::fabs(m[j][k]);
            row = j;
            column = k;
          }
    if (column < 0) return 0.;  // only NaNs left: no usable pivot
    mark[column]++;
    // Brings the pivot onto the diagonal. Elements are swapped, not row pointers, which keeps the
    // matrix fit for matrix_free.
    if (row != column)
      for (int l = 0; l < n; l++) std::swap(m[row][l], m[column][l]);
    pivot_row[s] = row;
    pivot_column[s] = column;
    double* pr = m[column];
    // An all-zero remainder still yields a pivot, because the search accepts equality with 0, and
    // is turned away here when pivmin is 0 or more.
    if (std::fabs(pr[column]) <= pivmin) return 0.;
    smallest = std::min(smallest, std::fabs(pr[column]));
    double inverse = 1. / pr[column];
    // The inverse is built in the space of the matrix: the pivot's place takes 1 before scaling
    // and so ends as 1 / pivot. A 1 x 1 matrix holding 4 becomes 0.25.
    pr[column] = 1.;
    for (int l = 0; l < n; l++) pr[l] *= inverse;
    for (int r = 0; r < n; r++)
      if (r != column) {
        double* rr = m[r];
        double d = rr[column];
        rr[column] = 0.;
        for (int l = 0; l < n; l++) rr[l] -= d * pr[l];
      }
  }
  // Row swaps of the matrix become column swaps of its inverse, undone last to first. For rows (0,
  // 2) and (4, 0), the reduction leaves (0.25, 0) and (0, 0.5), and the swap gives (0, 0.25) and
  // (0.5, 0).
  for (int s = n - 1; s >= 0; s--)
    if (pivot_row[s] != pivot_column[s])
      for (int k = 0; k < n; k++) std::swap(m[k][pivot_row[s]], m[k][pivot_column[s]]);
  return smallest;
}

const char* const fe_code_name[10] = {
    "FPE_NOOP",   "FPE_FLTDIV", "FPE_FLTINV", "FPE_FLTOVF", "FPE_FLTUND",
    "FPE_FLTRES", "FPE_FLTSUB", "FPE_INTDIV", "FPE_INTOVF", "FPE_UNKNOWN"};

int fe_code_index(int code) {
  // By meaning: the numbers of the codes differ between platforms.
  switch (code) {
    case FPE_FLTDIV: return 1;
    case FPE_FLTINV: return 2;
    case FPE_FLTOVF: return 3;
    case FPE_FLTUND: return 4;
    case FPE_FLTRES: return 5;
    case FPE_FLTSUB: return 6;
    case FPE_INTDIV: return 7;
    case FPE_INTOVF: return 8;
    default: return 9;
  }
}

namespace {

// Text built without allocation or stdio, for signal handlers.
class SignalText {
 public:
  SignalText& operator<<(const char* s) {
    while (*s && n_ < sizeof buffer_) buffer_[n_++] = *s++;
    return *this;
  }
  SignalText& operator<<(long v) {
    char digits[24];
    int k = 0;
    // Negating in unsigned arithmetic avoids overflow for the smallest long. Digits come out
    // lowest first and are then copied backwards: -42 is held as "24-".
    unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do digits[k++] = char('0' + u % 10); while (u /= 10);
    if (v < 0) digits[k++] = '-';
    while (k > 0 && n_ < sizeof buffer_) buffer_[n_++] = digits[--k];
    return *this;
  }
  // "0x%04X"
  SignalText& hex4(unsigned v) {
    char s[16] = "0x";
    int k = 2;
    // Values above 0xffff get eight digits, others four, so 26 prints as 0x001A.
    for (int shift = v > 0xffff ? 28 : 12; shift >= 0; shift -= 4)
      s[k++] = "0123456789ABCDEF"[(v >> shift) & 0xf];
    s[k] = 0;
    return *this << s;
  }
  const char* c_str() {
    // A full buffer gives up its last character to the terminator.
    buffer_[n_ < sizeof buffer_ ? n_ : sizeof buffer_ - 1] = 0;
    return buffer_;
  }
  void write_to(int fd) const {
    size_t done = 0;
    while (done < n_) {
      ssize_t w = write(fd, buffer_ + done, n_ - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += size_t(w);
    }
  }

 private:
  char buffer_[256];
  size_t n_ = 0;
};

// Looks the program up on PATH like the shell would, into path.
bool find_program(const char* program, char* path, size_t size) {
  const char* dirs = "/usr/bin:/bin";
  // Reads environ directly because getenv is not guaranteed to be usable in a signal handler.
  for (char** e = environ; e && *e; e++)
    if (!strncmp(*e, "PATH=", 5)) {
      dirs = *e + 5;
      break;
    }
  size_t length = strlen(program);
  for (const char* d = dirs;; d++) {
    const char* end = strchr(d, ':');
    size_t n = end ? size_t(end - d) : strlen(d);
    if (n + length + 2 <= size) {
      // An empty PATH entry stands for the current directory.
      if (n == 0) {
        path[0] = '.';
        n = 1;
      } else {
        memcpy(path, d, n);
      }
      path[n] = '/';
      memcpy(path + n + 1, program, length + 1);
      if (access(path, X_OK) == 0) return true;
    }
    if (!end) return false;
    d = end;
  }
}

// In a child: default signal handling, an empty mask, only the standard
// descriptors, then the program.
[[noreturn]] void exec_child(const char* path, char* const argv[]) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  // Needed because ignored signals stay ignored across execve; the signal mask below is inherited
  // too.
  for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  close_range(3, ~0u, 0);
  execve(path, argv, environ);
  // Reached only if execve fails; _exit leaves the parent's buffered output and exit handlers
  // alone.
  _exit(127);
}

void wait_child(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void report_signal(int sig, const char* what) {
  SignalText text;
  text << "Caught signal " << long(sig) << " (" << what << ")\n";
  text.write_to(2);
}

}  // namespace

void gdb_terminals() {
  char terminal[PATH_MAX];
  if (!find_program("xterm", terminal, sizeof terminal)) return;
  SignalText pid;
  // Taken before forking, so the debugger attaches to this process and not to a child.
  pid << long(getpid());
  char e[] = "-e", debugger[] = "gdb", attach[] = "-p", plotter[] = "gnuplot", plot[] = "plot",
       input[] = "-";
  char* const debug_argv[] = {terminal, e, debugger, attach, const_cast<char*>(pid.c_str()),
                              nullptr};
  char* const plot_argv[] = {terminal, e, plotter, plot, input, nullptr};

  // The debugger's terminal runs in the background: an intermediate child
  // leaves it to init, so that nothing is left to reap.
  pid_t child = _Fork();
  if (child == 0) {
    if (_Fork() == 0) exec_child(terminal, debug_argv);
    _exit(0);
  }
  if (child > 0) wait_child(child);

  child = _Fork();
  if (child == 0) exec_child(terminal, plot_argv);
  // Waiting here keeps the process alive for the debugger until the plot terminal ends.
  if (child > 0) wait_child(child);
}

void caught_fpe(int sig) {
  report_signal(sig, "Floating Point Exception");
  gdb_terminals();
  _exit(1);
}

void caught_segfault(int sig) {
  report_signal(sig, "Segmentation Fault");
  gdb_terminals();
  _exit(2);
}

void caught_abort(int sig) {
  report_signal(sig, "Aborted");
  gdb_terminals();
}

void fhdl(int sig, siginfo_t* info, void*) {
  int raised = fetestexcept(FE_ALL_EXCEPT);
  SignalText text;
  if (sig == SIGFPE) {
    // Without signal information the code is taken as 0, which is reported as FPE_UNKNOWN.
    text << "signal:  SIGFPE with code " << fe_code_name[fe_code_index(info ? info->si_code : 0)]
         << "\n";
    text << "invalid flag:    ";
    text.hex4((raised & FE_INVALID) ? 1 : 0) << "\n";
    text << "divByZero flag:  ";
    text.hex4((raised & FE_DIVBYZERO) ? 2 : 0) << "\n";
  } else {
    text << "Signal is not SIGFPE, it's " << long(sig) << ".\n";
  }
  text.write_to(1);
  abort();
}

}  // namespace oc
