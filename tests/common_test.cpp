#include "common.h"

#include <gtest/gtest.h>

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
  };
  for (const Case& c : cases) {
    Array* a = array_new();
    std::vector<char> bytes(c.first + c.second, 'x');
    array_append(a, bytes.data(), c.first);
    if (c.second) array_append(a, bytes.data(), c.second);
    EXPECT_EQ(a->capacity, c.capacity) << c.first << "+" << c.second;
    EXPECT_EQ(a->length, c.first + c.second);
    array_free(a);
  }
}

TEST(Array, AppendReturnsTheCopyAndShrinkHandsOverTheData) {
  Array* a = array_new();
  int v = 42;
  int* at = static_cast<int*>(array_append(a, &v, sizeof v));
  EXPECT_EQ(*at, 42);
  int* data = static_cast<int*>(array_shrink(a));
  EXPECT_EQ(data[0], 42);
  free(data);
  free(array_shrink(array_new()));  // empty: no crash, record freed
}

TEST(QpopenPipes, ClosedEntriesStayAndNewOnesGoBehind) {
  FILE* a = qpopen({"cat"}, "w", {.stdout_file = "/dev/null"});
  ASSERT_NE(a, nullptr);
  qpopen_record(a);  // the same stream twice
  FILE* b = qpopen({"cat"}, "w", {.stdout_file = "/dev/null"});
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(qpclose(a), 0);
  EXPECT_EQ(qpopen_pipes[0], qpopen_closed);
  EXPECT_EQ(qpopen_pipes[1], qpopen_closed);
  EXPECT_EQ(qpopen_pipes[2], b);
  FILE* c = qpopen({"cat"}, "w", {.stdout_file = "/dev/null"});
  EXPECT_EQ(qpopen_pipes[3], c);
  EXPECT_EQ(qpopen_pipes[4], nullptr);
  EXPECT_EQ(qpopen({"no-such-program-here"}, "w"), nullptr);
  EXPECT_EQ(qpopen_pipes[4], nullptr);  // a failed start records nothing
  qpopen_sweep();
  EXPECT_EQ(qpopen_pipes, nullptr);
  EXPECT_FALSE(process_owns(b));
  EXPECT_FALSE(process_owns(c));
}

int calls[3];
void second() { calls[1]++; }
void first() {
  calls[0]++;
  free_solver_func_add(second);  // registered during the sweep: still called
}

TEST(FreeSolverFuncs, RunInOrderIncludingLateRegistrations) {
  free_solver_func_add(first);
  free_solver_funcs_run();
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 1);
  EXPECT_EQ(free_solver_funcs, nullptr);
}

}  // namespace
}  // namespace oc
