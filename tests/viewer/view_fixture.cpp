/*
 * Enters the scratch folder once the base fixture is set up, and undoes this in reverse: viewer
 * state first, then the old working directory, then the base fixture.
 */
#include "viewer/view_fixture.h"

#include <unistd.h>

#include <climits>

#include "viewer/expression.h"
#include "gl/fb_tiny.h"
#include "viewer/vertexbuffer.h"
#include "viewer/view.h"

namespace oc {

void ViewTest::SetUp() {
  SnapshotTest::SetUp();
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  previous_dir_ = cwd;
  ASSERT_EQ(chdir(path("").c_str()), 0);
}

void ViewTest::TearDown() {
  if (_view) destroy_view();
  vertex_buffer_free();
  fb_tiny_reset();
  ASSERT_EQ(chdir(previous_dir_.c_str()), 0);
  SnapshotTest::TearDown();
}

}  // namespace oc
