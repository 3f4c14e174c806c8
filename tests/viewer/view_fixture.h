// The start-up state of the viewer for its tests: the grid's start-up
// state, a scratch folder that is the working directory (client file names
// are confined to it), and the view, the capture record and the software GL
// reset afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "formats/snapshot_fixture.h"

namespace oc {

class ViewTest : public SnapshotTest {
 protected:
  void SetUp() override;
  void TearDown() override;
 private:
  std::string previous_dir_;
};

// Runs f with standard error captured; returns what it printed.
template <class F>
std::string stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace oc
