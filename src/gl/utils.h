// GL utilities on top of the software GL: the initial state of a view, the
// perspective projection, the view frustum and its sphere tests, small
// 4 x 4 float matrix operations (GL column-major order), and the PPM and
// PNG writers of a framebuffer with down-sampling.
#pragma once

#include <cstdio>

#include "gl/gl_defs.h"

namespace oc {

struct Frustum {
  float modelview[16];
  float projection[16];
  // Unit normals and offsets of the clip planes right, left, top, bottom,
  // near, far, in object coordinates: x is inside plane k when
  // plane_normal[k] . x + plane_offset[k] >= 0.
  float plane_normal[6][3];
  float plane_offset[6];
  int width;  // viewport width in pixels
};

// The GL state of a new framebuffer: the light at (0, 0, 50, 0) with
// diffuse 0.8, and both faces drawn.
void init_gl();

// Loads the perspective projection of the given vertical field of view
// (degrees) into GL_PROJECTION, which stays the matrix mode.
void gl_perspective(double fovy, double aspect, double zNear, double zFar);

// Fills the frustum from the current matrices and framebuffer (and so
// refreshes the light direction).
void gl_get_frustum(Frustum* f);

// 0 when the sphere is outside the frustum, -1 when it crosses a plane, 1
// when it is inside.
int sphere_in_frustum(const Frustum* f, double x, double y, double z, double r);

// Apparent diameter in pixels of a sphere; 0 when its centre is in the eye
// plane.
float sphere_diameter(const Frustum* f, double x, double y, double z, double r);

// Window coordinates of an object point; returns 0 (outputs untouched)
// when its clip w is 0, else 1.
int gl_project(const float modelview[16], const float projection[16], const int viewport[4],
               float* winx, float* winy, float* winz, float objx, float objy, float objz);

// a := a x b.
void matrix_multiply(float a[16], const float b[16]);

// v := m x v.
void vector_multiply(float v[4], const float m[16]);

// Aborts with a message when the GL reports an error.
void gl_check_error();

// The same for an error code already read: returns for GL_NO_ERROR, else
// prints the code's message (none for an unknown code) and aborts.
void gl_check_error_code(GLenum error);

// Writes the RGBA framebuffer (row 0 at the bottom) as a binary PPM, each
// output pixel the mean of a samples x samples block (samples clamped to
// 1..4).
void gl_write_image(FILE* fp, const unsigned char* image, int width, int height, int samples);

// The same as an 8-bit RGB PNG; failures are reported on stderr.
void gl_write_image_png(FILE* fp, const unsigned char* image, int width, int height, int samples);

// Debugging aid: draws the 1D texture on a 100 x 100 pixel square at the
// lower left of the frame.
void gl_draw_texture();

}  // namespace oc
