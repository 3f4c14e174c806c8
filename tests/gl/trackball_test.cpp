// The virtual trackball and quaternion helpers.
#include "gl/trackball.h"

#include <gtest/gtest.h>

#include <cmath>

namespace oc {
namespace {

TEST(TrackballTest, NoDragIsNoRotation) {
  float q[4] = {9, 9, 9, 9};
  gl_trackball(q, 0.3f, -0.2f, 0.3f, -0.2f);
  EXPECT_EQ(0, q[0]);
  EXPECT_EQ(0, q[1]);
  EXPECT_EQ(0, q[2]);
  EXPECT_EQ(1, q[3]);
}

TEST(TrackballTest, DragsGiveUnitQuaternionsAboutTheExpectedAxis) {
  struct Case {
    float p1x, p1y, p2x, p2y;
  } cases[] = {{0, 0, 0.1f, 0}, {-1, 0, 1, 0}, {-1, -1, 1, 1}, {0.5f, 0.5f, 0.6f, 0.5f}};
  for (const Case& c : cases) {
    float q[4];
    gl_trackball(q, c.p1x, c.p1y, c.p2x, c.p2y);
    for (float v : q) EXPECT_TRUE(std::isfinite(v));
    EXPECT_NEAR(1, q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1e-5);
  }
  // A drag to the right turns about -y (the axis is P2 x P1).
  float q[4];
  gl_trackball(q, 0, 0, 0.1f, 0);
  EXPECT_NEAR(0, q[0], 1e-7);
  EXPECT_LT(q[1], 0);
  EXPECT_NEAR(0, q[2], 1e-7);
  // Full width: t is limited to 1, so phi = pi.
  gl_trackball(q, -1, 0, 1, 0);
  EXPECT_NEAR(0, q[3], 1e-6);
}

TEST(TrackballTest, AxisToQuat) {
  float axis[3] = {0, 0, 2}, q[4];
  gl_axis_to_quat(axis, float(M_PI / 2), q);
  EXPECT_EQ(1, axis[2]);
  EXPECT_FLOAT_EQ(float(std::sin(M_PI / 4)), q[2]);
  EXPECT_FLOAT_EQ(float(std::cos(M_PI / 4)), q[3]);
}

TEST(TrackballTest, AddQuatsComposesAndRenormalisesEvery98thCall) {
  float a[4], b[4], d[4];
  float x[3] = {1, 0, 0}, y[3] = {0, 1, 0};
  gl_axis_to_quat(x, float(M_PI / 2), a);
  gl_axis_to_quat(y, float(M_PI / 2), b);
  gl_add_quats(a, b, d);  // call 1
  float m[4][4];
  gl_build_rotmatrix(m, d);
  // Rotate about x first, then y: z goes to -y, then stays -y.
  EXPECT_NEAR(-1, m[1][2] * 1 + 0, 1e-6);

  const float two[4] = {0, 0, 0, 2}, one[4] = {0, 0, 0, 1};
  for (int call = 2; call <= 97; call++) {
    gl_add_quats(two, one, d);
    ASSERT_EQ(2, d[3]) << call;
  }
  gl_add_quats(two, one, d);  // call 98: divided by the squared norm
  EXPECT_EQ(0.5, d[3]);
  gl_add_quats(two, one, d);
  EXPECT_EQ(2, d[3]);
}

TEST(TrackballTest, RotationMatrix) {
  float axis[3] = {0, 0, 1}, q[4], m[4][4];
  gl_axis_to_quat(axis, float(M_PI / 2), q);
  gl_build_rotmatrix(m, q);
  // Rows as given: row 1 column 0 is 2 (xy + zw) = 1.
  EXPECT_NEAR(0, m[0][0], 1e-6);
  EXPECT_NEAR(-1, m[0][1], 1e-6);
  EXPECT_NEAR(1, m[1][0], 1e-6);
  EXPECT_NEAR(1, m[2][2], 1e-6);
  EXPECT_EQ(1, m[3][3]);
  EXPECT_EQ(0, m[0][3]);
  EXPECT_EQ(0, m[3][0]);
}

}  // namespace
}  // namespace oc
