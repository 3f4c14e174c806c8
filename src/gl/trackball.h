// The virtual trackball: rotations as quaternions (x, y, z, w), w the
// scalar part, all in single precision.
#pragma once

namespace oc {

// Rotation for a drag from (p1x, p1y) to (p2x, p2y), points in -1 .. 1,
// projected onto a sphere of radius 0.8 blended with a hyperbolic sheet.
void gl_trackball(float q[4], float p1x, float p1y, float p2x, float p2y);

// q := the rotation by phi radians about the axis, which is normalised in
// place (when not zero).
void gl_axis_to_quat(float axis[3], float phi, float q[4]);

// dest := the rotation q1 followed by q2. Every 98th call also rescales the
// result so that rounding errors do not pile up.
void gl_add_quats(const float q1[4], const float q2[4], float dest[4]);

// The rotation matrix of a unit quaternion.
void gl_build_rotmatrix(float m[4][4], const float q[4]);

}  // namespace oc
