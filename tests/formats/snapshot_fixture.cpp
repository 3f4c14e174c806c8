/*
 * Gives each snapshot test a grid, an event table and run counters at known values, with events
 * freed before the grid at teardown and restart alike, and registers a display event.
 */
#include "formats/snapshot_fixture.h"

#include <cstdlib>
#include <filesystem>

#include "grid/utils.h"

namespace oc {

namespace {

// The old value decides the result: a counter at 0 returns 0 and becomes 1, and the next call
// returns 1.
int display_increment(int* i, double*, Event*) {
  int before = (*i)++;
  return before != 0;
}

int display_action(int, double, Event*) { return 0; }

void reset_counters() {
  iter = 0;
  t = 0.;
  inext = 0;
  tnext = 0.;
  theta = 1.3;
}

}  // namespace

void SnapshotTest::SetUp() {
  GridTest::SetUp();
  events_allocate();
  reset_counters();
  char name[] = "/tmp/oc-snapshot-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  dir_ = name;
}

void SnapshotTest::TearDown() {
  events_free();
  GridTest::TearDown();
  reset_counters();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void SnapshotTest::fresh_process() {
  events_free();
  GridTest::TearDown();
  reset_counters();
  GridTest::SetUp();
  events_allocate();
}

void register_display_event() {
  Event ev = {};
  ev.expression_count = 1;
  ev.expressions[0] = display_increment;
  ev.action = display_action;
  ev.file = "./display";
  ev.line = 798;
  ev.name = "refresh_display";
  event_register(ev);
}

}  // namespace oc
