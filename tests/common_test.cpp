/*
 * Exercises the support code piece by piece: growing arrays, the record of piped child processes,
 * cleanup callbacks, matrices, log files, timers and the reporting of fatal signals. Many tests
 * look at the internal tables as well as at results, so a change of layout shows up here too. The
 * pipe table and the callback list are shared by the whole process; tests that fill them finish by
 * emptying them, and the slot numbers they expect depend on that. Code that ends the process runs
 * in a child through EXPECT_EXIT.
 */
#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace oc {
namespace {

TEST(Array, GrowthRule) {
  struct Case {
    int64_t first, second;  // bytes appended to an empty array, then more
    int64_t capacity;       // capacity afterwards
  } cases[] = {
      {4, 0, 4096},        // small append reserves 4096
      {5000, 0, 5000},     // a large one reserves exactly its size
      {4092, 4, 8192},     // length + count == capacity grows
      {4000, 95, 4096},    // stays below capacity
      {10000, 1, 20000},   // a large array doubles
  };
  for (const Case& c : cases) {
    Array* a = array_new();
    std::vector<char> bytes(c.first + c.second, 'x');
    array_append(a, bytes.data(), c.first);
    // Skipped for a zero count, so that those rows show the capacity left by the first append
    // alone.
    if (c.second) array_append(a, bytes.data(), c.second);
    EXPECT_EQ(a->capacity, c.capacity) << c.first << "+" << c.second;
    EXPECT_EQ(a->length, c.first + c.second);
    array_free(a);
  }
}

TEST(Array, ManySmallAppendsReallocateLogarithmically) {
  Array* a = array_new();
  const float triple[3] = {1, 2, 3};
  int growths = 0;
  int64_t capacity = 0;
  for (int i = 0; i < 1000000; i++) {
    array_append(a, triple, sizeof triple);
    if (a->capacity != capacity) growths++, capacity = a->capacity;
  }
  // Doubling from 4096 first exceeds 12,000,000 bytes at 4096 * 2^12, which makes 13 growths
  // including the first allocation.
  EXPECT_LE(growths, 20);  // 12 MB in 4096-byte steps would be 2930
  EXPECT_LE(a->capacity, 2 * a->length + 4096);
  array_free(a);
}

TEST(Array, AppendReturnsTheCopyAndShrinkHandsOverTheData) {
  Array* a = array_new();
  int v = 42;
  // The pointer leads into the array's own storage, so it is read before anything else is appended
  // that might move the data.
  int* at = static_cast<int*>(array_append(a, &v, sizeof v));
  EXPECT_EQ(*at, 42);
  // This call ends the life of the record: a must not be used afterwards, and the caller frees the
  // data.
  int* data = static_cast<int*>(array_shrink(a));
  EXPECT_EQ(data[0], 42);
  free(data);
  free(array_shrink(array_new()));  // empty: no crash, record freed
}

TEST(QpopenPipes, ClosedEntriesStayAndNewOnesGoBehind) {
  FILE* a = qpopen({"cat"}, "w", {.stdout_file = "/dev/null"});
  ASSERT_NE(a, nullptr);
  // qpopen has already recorded the stream, so slots 0 and 1 now both hold it and closing it once
  // must mark both.
  qpopen_record(a);  // the same stream twice
  FILE* b = qpopen({"cat"}, "w", {.stdout_file = "/dev/null"});
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(qpclose(a), 0);
  EXPECT_EQ(qpopen_pipes[0], qpopen_closed);
  EXPECT_EQ(qpopen_pipes[1], qpopen_closed);
  EXPECT_EQ(qpopen_pipes[2], b);
  // Closed slots are not reused and later entries do not move, so this stream lands in slot 3 with
  // the null terminator behind it.
  FILE* c = qpopen({"cat"}, "w", {.stdout_file = "/dev/null"});
  EXPECT_EQ(qpopen_pipes[3], c);
  EXPECT_EQ(qpopen_pipes[4], nullptr);
  EXPECT_EQ(qpopen({"no-such-program-here"}, "w"), nullptr);
  EXPECT_EQ(qpopen_pipes[4], nullptr);  // a failed start records nothing
  // The sweep closes the streams still open, b and c, and releases the table, which is why neither
  // may be closed again here.
  qpopen_sweep();
  EXPECT_EQ(qpopen_pipes, nullptr);
  EXPECT_FALSE(process_owns(b));
  EXPECT_FALSE(process_owns(c));
}

TEST(QpopenPipes, CloseOfAnUnrecordedStreamStillReturnsItsStatus) {
  // process_open starts the child without entering it in the qpopen table, so the next qpopen gets
  // slot 0.
  FILE* unrecorded = process_open({"false"}, "r");
  ASSERT_NE(unrecorded, nullptr);
  FILE* recorded = qpopen({"true"}, "r");
  ASSERT_NE(recorded, nullptr);
  // The result is a wait status rather than an exit code, hence the decoding with the W macros.
  int status = qpclose(unrecorded);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(qpopen_pipes[0], recorded);  // untouched
  EXPECT_EQ(qpclose(recorded), 0);
  EXPECT_EQ(qpopen_pipes[0], qpopen_closed);
  EXPECT_EQ(qpclose(tmpfile()), -1);  // not a pipe: closed, no status
  // The table still holds a closed marker; sweeping it lets a later test begin at slot 0 again.
  qpopen_sweep();
}

int calls[3];
void second() { calls[1]++; }
void first() {
  calls[0]++;
  free_solver_func_add(second);  // registered during the sweep: still called
}

// first extends the list while it is being walked, so the run has to look at the current list
// after each call instead of a length or pointer taken at the start.
TEST(FreeSolverFuncs, RunInOrderIncludingLateRegistrations) {
  free_solver_func_add(first);
  free_solver_funcs_run();
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 1);
  EXPECT_EQ(free_solver_funcs, nullptr);
}

// A matrix from its rows, owned by the caller (matrix_free).
double** matrix_of(int n, const std::vector<double>& values) {
  double** m = static_cast<double**>(matrix_new(n, n, sizeof(double)));
  for (int r = 0; r < n; r++)
    for (int c = 0; c < n; c++) m[r][c] = values[r * n + c];
  return m;
}

TEST(Matrix, OneBlockOfRows) {
  double** m = static_cast<double**>(matrix_new(3, 5, sizeof(double)));
  // The row pointers step through one contiguous block, five doubles apart, so m[0] also addresses
  // the whole matrix.
  for (int r = 0; r < 3; r++) EXPECT_EQ(m[r], m[0] + 5 * r);
  matrix_free(m);
  // An empty matrix must still be something matrix_free accepts.
  matrix_free(matrix_new(0, 0, sizeof(double)));
}

// The inverse replaces the matrix in place, and the result is the smallest absolute pivot, or 0 on
// failure. Each pivot must be strictly above pivmin: for the diagonal 2, 4 with pivmin 2, the
// pivot 2 is refused. Not-a-number fails that comparison too.
TEST(Matrix, Inverse) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    int n;
    std::vector<double> m, inverse;  // inverse empty: not checked
    double pivmin, result;
  } cases[] = {
      {"diagonal", 2, {2, 0, 0, 4}, {0.5, 0, 0, 0.25}, 0., 2.},
      {"permutation: rows and columns swapped back", 3,
       {0, 1, 0, 0, 0, 1, 1, 0, 0}, {0, 0, 1, 1, 0, 0, 0, 1, 0}, 0., 1.},
      {"dense with pivoting", 3,
       {1, 2, 3, 0, 1, 4, 5, 6, 0}, {-24, 18, 5, 20, -15, -4, -5, 4, 1}, 0., 1. / 24},  // pivots 6, 4, -1/24
      {"zero matrix fails at the first pivot", 2, {0, 0, 0, 0}, {}, 0., 0.},
      {"singular", 2, {1, 2, 2, 4}, {}, 1e-12, 0.},
      {"pivot not above the threshold", 2, {2, 0, 0, 4}, {}, 2., 0.},
      {"not a number", 2, {nan, nan, nan, nan}, {}, 0., 0.},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double** m = matrix_of(c.n, c.m);
    EXPECT_NEAR(matrix_inverse(m, c.n, c.pivmin), c.result, 1e-12);
    for (size_t k = 0; k < c.inverse.size(); k++)
      EXPECT_NEAR(m[k / c.n][k % c.n], c.inverse[k], 1e-12) << k;
    matrix_free(m);
  }
  // Beyond the small sizes the work arrays are allocated.
  const int big = 20;
  std::vector<double> values(big * big, 0.);
  // Row k has its one entry in column k + 1, wrapping at the end, so no pivot lies on the
  // diagonal. The inverse has the reciprocals at the transposed places: row 19 holds 20 in column
  // 0, giving 1/20 at row 0, column 19.
  for (int k = 0; k < big; k++) values[k * big + (k + 1) % big] = k + 1.;  // a cycle
  double** m = matrix_of(big, values);
  EXPECT_NEAR(matrix_inverse(m, big, 0.), 1., 1e-12);
  for (int k = 0; k < big; k++) EXPECT_NEAR(m[(k + 1) % big][k], 1. / (k + 1), 1e-12);
  matrix_free(m);

  double** one = matrix_of(1, {7});
  // With no pivots to compare, the running minimum keeps its starting value of 1e30.
  EXPECT_EQ(matrix_inverse(one, 0, 0.), 1e30);
  EXPECT_EQ(one[0][0], 7);  // n = 0 touches nothing
  matrix_free(one);
}

// Gives a test a fresh working directory, so relative file names cannot meet files from elsewhere.
// The working directory belongs to the whole process and must be restored.
class InTemporaryFolder : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/common_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
    ASSERT_EQ(chdir(name), 0);
  }
  void TearDown() override {
    // Leave the folder before deleting it, so that later tests do not run in a directory that no
    // longer exists.
    ASSERT_EQ(chdir("/"), 0);
    process_run({"rm", "-rf", folder_});
  }
  std::string folder_;
};

TEST_F(InTemporaryFolder, LfopenAddsTheProcessIndex) {
  FILE* f = lfopen("out", "w");
  ASSERT_NE(f, nullptr);
  // Close-on-exec keeps the log descriptor out of programs started later.
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fclose(f);
  EXPECT_EQ(access("out-0", F_OK), 0);
  std::string long_name(200, 'n');  // longer than any fixed buffer would hold
  f = lfopen(long_name.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(access((long_name + "-0").c_str(), F_OK), 0);
  EXPECT_EQ(lfopen("missing/log", "w"), nullptr);
}

Timer started_seconds_ago(double seconds) {
  Timer timer = timer_start();
  long whole = long(seconds), micro = long((seconds - whole) * 1e6);
  timer.wall_start.tv_sec -= whole;
  // Borrow a second when the microseconds would go negative: taking 500000 from 200000 becomes
  // 1200000 - 500000 = 700000, with one second less.
  if (timer.wall_start.tv_usec < micro) {
    timer.wall_start.tv_sec--;
    timer.wall_start.tv_usec += 1000000;
  }
  timer.wall_start.tv_usec -= micro;
  return timer;
}

TEST(Timer, ElapsedCountsSecondsAndMicroseconds) {
  double elapsed = timer_elapsed(started_seconds_ago(1.5));
  EXPECT_GE(elapsed, 1.5);
  // The spare second allows for a slow machine.
  EXPECT_LT(elapsed, 2.5);
}

TEST(Timer, MeasureCountsLeavesOnlyWhenNoUpdatesAreGiven) {
  Timer timer = started_seconds_ago(2.);
  // With zero updates the callback's leaf count is used and multiplied by the steps: 8 * 10 = 80.
  // A given update count already covers the whole run, so below it is divided by the time without
  // the factor of 10.
  Timing s = timer_measure(timer, 10, 0, [] { return int64_t(8); });
  EXPECT_EQ(s.total_cells, 8);
  EXPECT_NEAR(s.speed, 80. / s.real, 1e-9);
  EXPECT_GE(s.real, 2.);
  EXPECT_GE(s.cpu, 0.);
  EXPECT_EQ(s.stat_min + s.stat_avg + s.stat_max, 0.);
  EXPECT_EQ(s.memory, 0);

  bool counted = false;
  s = timer_measure(timer, 10, 1000, [&] {
    counted = true;
    return int64_t(8);
  });
  EXPECT_FALSE(counted);
  EXPECT_EQ(s.total_cells, 1000);
  EXPECT_NEAR(s.speed, 1000. / s.real, 1e-9);

  timer = timer_start();
  timer.wall_start.tv_sec += 10;  // a clock set back: no speed
  EXPECT_EQ(timer_measure(timer, 10, 5, [] { return int64_t(0); }).speed, -1.);
}

TEST(Timer, SummaryLine) {
  FILE* out = tmpfile();
  Timing s{};
  s.cpu = 0.5;
  s.real = 2.;
  s.speed = 40.;
  timer_print_line(out, "Quadtree", 10, s, 3);
  // Values that need rounding show the precision: four significant digits for the time, three for
  // the speed.
  s.real = 1.23456;
  s.speed = 123456.;
  timer_print_line(out, "Octree", 7, s, 0);
  char text[256] = {};
  // Also flushes what was written, which must happen before the same stream is read.
  rewind(out);
  EXPECT_GT(fread(text, 1, sizeof text - 1, out), 0u);
  fclose(out);
  EXPECT_STREQ(text,
               "\n# Quadtree, 10 steps, 0.5 CPU, 2 real, 40 points.step/s, 3 var\n"
               "\n# Octree, 7 steps, 0.5 CPU, 1.235 real, 1.23e+05 points.step/s, 0 var\n");
}

TEST(FloatingPointDiagnostics, CodeNamesByMeaning) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {
      {FPE_FLTDIV, "FPE_FLTDIV"}, {FPE_FLTINV, "FPE_FLTINV"}, {FPE_FLTOVF, "FPE_FLTOVF"},
      {FPE_FLTUND, "FPE_FLTUND"}, {FPE_FLTRES, "FPE_FLTRES"}, {FPE_FLTSUB, "FPE_FLTSUB"},
      {FPE_INTDIV, "FPE_INTDIV"}, {FPE_INTOVF, "FPE_INTOVF"}, {0, "FPE_UNKNOWN"},
      {99, "FPE_UNKNOWN"},
  };
  // An index has meaning only as a position in fe_code_name, so the two are checked together;
  // unlisted codes must lead to the unknown entry.
  for (const Case& c : cases) EXPECT_STREQ(fe_code_name[fe_code_index(c.code)], c.name) << c.code;
}

// fhdl reports on standard output; the death test sees standard error.
void fhdl_to_stderr(int sig, int code, int raised) {
  dup2(2, 1);
  siginfo_t info{};
  info.si_code = code;
  // Flags left by earlier arithmetic would appear in the report, so they are cleared before the
  // wanted ones are raised.
  feclearexcept(FE_ALL_EXCEPT);
  feraiseexcept(raised);
  fhdl(sig, &info, nullptr);
}

TEST(FloatingPointDiagnostics, ReporterPrintsTheFlagsAndAborts) {
  EXPECT_EXIT(fhdl_to_stderr(SIGFPE, FPE_FLTDIV, FE_DIVBYZERO), testing::KilledBySignal(SIGABRT),
              "^signal:  SIGFPE with code FPE_FLTDIV\n"
              "invalid flag:    0x0000\n"
              "divByZero flag:  0x0002\n$");
  EXPECT_EXIT(fhdl_to_stderr(SIGFPE, FPE_FLTINV, FE_INVALID | FE_DIVBYZERO),
              testing::KilledBySignal(SIGABRT),
              "^signal:  SIGFPE with code FPE_FLTINV\n"
              "invalid flag:    0x0001\n"
              "divByZero flag:  0x0002\n$");
  // A signal other than SIGFPE gets its number printed instead of the flags, and still aborts.
  EXPECT_EXIT(fhdl_to_stderr(SIGSEGV, 0, 0), testing::KilledBySignal(SIGABRT),
              "^Signal is not SIGFPE, it's 11.\n$");
}

// No terminal program can be found: the handlers must not open any.
void without_terminals() { setenv("PATH", "/nonexistent", 1); }

// The comma expressions run in the child, so the changed PATH does not reach other tests.
// caught_abort returns to its caller, unlike the other two handlers, so exit(0) supplies the
// status there.
TEST(CrashHandlers, ReportAndExitWithTheirStatus) {
  EXPECT_EXIT((without_terminals(), caught_fpe(SIGFPE)), testing::ExitedWithCode(1),
              "^Caught signal 8 \\(Floating Point Exception\\)\n$");
  EXPECT_EXIT((without_terminals(), caught_segfault(SIGSEGV)), testing::ExitedWithCode(2),
              "^Caught signal 11 \\(Segmentation Fault\\)\n$");
  EXPECT_EXIT((without_terminals(), caught_abort(SIGABRT), exit(0)), testing::ExitedWithCode(0),
              "^Caught signal 6 \\(Aborted\\)\n$");
}

}  // namespace
}  // namespace oc
