// The start-up state for tests of the field utilities and snapshot files:
// the grid's start-up state plus the event table, a scratch folder, and the
// display event that the servers register.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "grid/events.h"
#include "grid_fixture.h"

namespace oc {

class SnapshotTest : public GridTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A path in this test's scratch folder.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Everything freed and set up again, as in a new process (the scratch
  // folder stays).
  void fresh_process();
 private:
  std::string dir_;
};

// Registers an event like the servers' display event: no schedule but an
// increment of the iteration.
void register_display_event();

}  // namespace oc
