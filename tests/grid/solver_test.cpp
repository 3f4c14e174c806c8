/*
 * Tests the process-wide state around a simulation: creating and releasing the global tables, the
 * domain settings, timing and performance counts, and the handlers for crashes. Tests that need a
 * tree call init_solver() before init_grid() and end with free_solver(), which releases the grid
 * together with the tables. Elapsed time is simulated by moving a timer's start back, so nothing
 * has to sleep. Code that ends the process or replaces its environment runs in the child process
 * of a death test, and its exit status and error output are checked there.
 */
#include "grid/solver.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "grid/tree.h"

namespace oc {
namespace {

std::vector<int> cleanups;
// Registers a further cleanup while the cleanups are being run. It must still be called, after
// those registered earlier, which gives the order 1, 2, 3.
void cleanup_first() {
  cleanups.push_back(1);
  free_solver_func_add([] { cleanups.push_back(3); });  // registered late
}
void cleanup_second() { cleanups.push_back(2); }

int nothing(int, double, Event*) { return 0; }
// The assignment is also the return value, so this sets the counter to 0 and returns 0.
int from_zero(int* i, double*, Event*) { return *i = 0; }

// Builds one resource of each kind and leaves the releasing to free_solver(), which must also
// reset the global pointers to null.
TEST(Solver, InitAndFreeTheProcessTables) {
  init_solver();
  ASSERT_NE(Events, nullptr);
  EXPECT_TRUE(Events[0].last);
  ASSERT_NE(_attribute, nullptr);
  ASSERT_NE(all, nullptr);
  ASSERT_NE(baseblock, nullptr);
  // A handle of -1 ends a field list, so both lists start out empty but not null.
  EXPECT_EQ(all[0].i, -1);
  EXPECT_EQ(baseblock[0].i, -1);

  // Something of every kind that teardown must release.
  init_grid(2);
  alloc_block_scalar("f", "", 3);
  Event ev{};
  ev.name = "chained";
  ev.action = nothing;
  ev.expressions[0] = from_zero;
  ev.expression_count = 1;
  event_register(ev);
  // The same event is registered twice so that teardown meets two entries with one name.
  event_register(ev);
  free_solver_func_add(cleanup_first);
  free_solver_func_add(cleanup_second);
  // The pipe is left open here, so that free_solver() has to close it and drop it from the list of
  // open pipes.
  FILE* pipe = qpopen({"cat"}, "w", {.stdout_file = "/dev/null"});
  ASSERT_NE(pipe, nullptr);

  free_solver();
  EXPECT_EQ(cleanups, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(free_solver_funcs, nullptr);
  EXPECT_EQ(Events, nullptr);
  EXPECT_EQ(all, nullptr);
  EXPECT_EQ(baseblock, nullptr);
  EXPECT_EQ(_attribute, nullptr);
  EXPECT_EQ(_constant, nullptr);
  EXPECT_EQ(grid, nullptr);
  EXPECT_EQ(qpopen_pipes, nullptr);
  EXPECT_FALSE(process_owns(pipe));
}

TEST(Solver, DomainSettersAndNormalize) {
  origin(-0.5, 1., 2.);
  size(4.);
  EXPECT_EQ(X0, -0.5);
  EXPECT_EQ(Y0, 1.);
  EXPECT_EQ(Z0, 2.);
  EXPECT_EQ(L0, 4.);
  // The domain settings are globals, so the unit box at the origin is put back for the tests that
  // follow.
  origin(0., 0., 0.);
  size(1.);

  struct {
    double x, y, z;
  } p = {3., 4., 12.};
  // In three dimensions the length is sqrt(9 + 16 + 144) = 13. In two dimensions it is 5 and z is
  // neither used nor changed.
  normalize(&p);
  if (dimension == 3) {
    EXPECT_DOUBLE_EQ(p.x, 3. / 13.);
    EXPECT_DOUBLE_EQ(p.y, 4. / 13.);
    EXPECT_DOUBLE_EQ(p.z, 12. / 13.);
  } else {
    EXPECT_DOUBLE_EQ(p.x, 0.6);
    EXPECT_DOUBLE_EQ(p.y, 0.8);
    EXPECT_EQ(p.z, 12.);  // the pair only
  }
}

// Makes a timer that already shows at least the given number of wall seconds, so speeds can be
// computed without waiting.
Timer started_seconds_ago(long seconds) {
  Timer timer = timer_start();
  timer.wall_start.tv_sec -= seconds;
  return timer;
}

class SolverWithTree : public testing::Test {
 protected:
  void SetUp() override {
    init_solver();
    init_grid(2);  // 8 leaves, 4 in the two-dimensional build
  }
  void TearDown() override { free_solver(); }
  const int64_t leaves = dimension == 3 ? 8 : 4;
};

// With a count of 0 the work is taken as steps times leaves. A count above 0 is used as given and
// is not multiplied by the 10 steps.
TEST_F(SolverWithTree, TimingCountsTheLeaves) {
  Timing s = timer_timing(started_seconds_ago(2), 10, 0);
  EXPECT_EQ(s.total_cells, leaves);
  EXPECT_NEAR(s.speed * s.real, 10. * leaves, 1e-6);
  s = timer_timing(started_seconds_ago(2), 10, 1000);
  EXPECT_EQ(s.total_cells, 1000);
  EXPECT_NEAR(s.speed * s.real, 1000., 1e-6);
}

TEST_F(SolverWithTree, PrintsTheSummaryLine) {
  alloc_block_scalar("f", "", 3);
  testing::internal::CaptureStdout();
  timer_print(started_seconds_ago(2), 10, 0);
  std::string line = testing::internal::GetCapturedStdout();
  char kind[16];
  int steps, nvar;
  double cpu, real, speed;
  // Six conversions must succeed. The name of the tree is read up to the first comma.
  ASSERT_EQ(sscanf(line.c_str(), "\n# %15[^,], %d steps, %lf CPU, %lf real, %lf points.step/s, %d var\n",
                   kind, &steps, &cpu, &real, &speed, &nvar), 6)
      << line;
  EXPECT_STREQ(kind, dimension == 3 ? "Octree" : "Quadtree");
  EXPECT_EQ(steps, 10);
  EXPECT_EQ(nvar, 3);
  EXPECT_GE(real, 2.);
  EXPECT_NEAR(speed * real, 10. * leaves, 0.01 * 10 * leaves);  // printed to 3 digits
  EXPECT_EQ(line.back(), '\n');
}

TEST_F(SolverWithTree, PerformanceCountersAddTheLeaves) {
  update_cache();
  // The counters are global and add up over calls, so they are cleared before the two updates are
  // counted.
  perf = {};
  perf.timer = started_seconds_ago(1);
  update_perf();
  update_perf();
  EXPECT_EQ(perf.cells_updated, 2 * leaves);
  EXPECT_EQ(perf.total_cells_updated, 2 * leaves);
  EXPECT_GE(perf.t, 1.);
  EXPECT_DOUBLE_EQ(perf.speed, 2. * leaves / perf.t);
}

// No terminal program can be found: nothing is opened.
void without_terminals() { setenv("PATH", "/nonexistent", 1); }

void describe(Point p) { fprintf(stderr, "debug level %d i %d", p.level, p.i); }

// A level of -1 means that no point is set. gdb() is called twice, but the pattern is anchored at
// both ends and allows only the line from the first call.
TEST(Gdb, DescribesTheLastPointOnlyWhenItIsACell) {
  EXPECT_EXIT(
      {
        without_terminals();
        debug = describe;
        last_point = {};
        last_point.i = 3;
        last_point.level = 1;
        gdb();
        last_point.level = -1;
        gdb();
        exit(0);
      },
      testing::ExitedWithCode(0), "^debug level 1 i 3\n$");
}

TEST(CrashHandlers, InstalledHandlersCatchTheSignals) {
  EXPECT_EXIT((without_terminals(), catch_fpe(), raise(SIGFPE)), testing::ExitedWithCode(1),
              "^Caught signal 8 \\(Floating Point Exception\\)\n$");
  EXPECT_EXIT((without_terminals(), catch_fpe(), raise(SIGSEGV)), testing::ExitedWithCode(2),
              "^Caught signal 11 \\(Segmentation Fault\\)\n$");
  // The abort handler runs once and the abort then goes on.
  EXPECT_EXIT((without_terminals(), catch_fpe(), abort()), testing::KilledBySignal(SIGABRT),
              "^Caught signal 6 \\(Aborted\\)\n$");
  // Here the handlers are installed in the test process itself, so the default actions are
  // restored below. Otherwise a crash in a later test would be taken by them.
  catch_fpe();
  EXPECT_EQ(last_point.level, -1);
  signal(SIGFPE, SIG_DFL);
  signal(SIGSEGV, SIG_DFL);
  signal(SIGABRT, SIG_DFL);
}

}  // namespace
}  // namespace oc
