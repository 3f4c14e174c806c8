/*
 * Sets up fixed-function GL state, does 4 x 4 matrix work, tests spheres against the view and
 * writes framebuffers as images. gl_get_frustum takes a snapshot of the current matrices and
 * viewport width, which the sphere functions then use without asking GL again, so it must be
 * called anew after either changes. Both image writers share one down-sampling walk and differ
 * only in the callbacks they give it.
 */
#include "gl/utils.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gl/fb_tiny.h"
#include "gl/png_writer.h"

namespace oc {

void init_gl() {
  glDisable(GL_CULL_FACE);
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_NORMALIZE);
  glEnable(GL_DITHER);
  glShadeModel(GL_SMOOTH);
  glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_FASTEST);
  glHint(GL_POLYGON_SMOOTH_HINT, GL_FASTEST);
  // With culling off, back faces are visible too; two-sided lighting shades them with the reversed
  // normal.
  glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
  const GLfloat position[4] = {0.0, 0.0, 50.0, 0.0};
  glLightfv(GL_LIGHT0, GL_POSITION, position);
  const GLfloat diffuse[4] = {0.8f, 0.8f, 0.8f, 1.0f};
  glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
  glEnable(GL_LIGHT0);
  glEnable(GL_LIGHTING);
  // The tracked material properties are chosen before tracking is enabled, so that the current
  // colour never overwrites others.
  glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
  glEnable(GL_COLOR_MATERIAL);
}

void gl_perspective(double fovy, double aspect, double zNear, double zFar) {
  // The angle rounded to a float, its tangent in double precision.
  const double f = std::tan(double(float(fovy * M_PI / 360)));
  // h cancels out, leaving m[5] = 1 / f, which is 1 for fovy = 90. Near and far map to -1 and +1:
  // with zNear = 1 and zFar = 3, z = -3 gives clip z 6 - 3 = 3 and w 3. The two distances must
  // differ and zNear must not be 0.
  const double h = f * zNear;
  double m[16] = {0};
  m[0] = zNear / (h * aspect);
  m[5] = zNear / h;
  m[10] = (-zFar - zNear) / (zFar - zNear);
  m[11] = -1;
  m[14] = -(2 * zNear * zFar) / (zFar - zNear);
  glMatrixMode(GL_PROJECTION);
  glLoadMatrixd(m);
}

void matrix_multiply(float a[16], const float b[16]) {
  // The product is built aside because each column of it needs entries of a that writing in place
  // would already have replaced.
  float r[16];
  for (int col = 0; col < 4; col++)
    for (int row = 0; row < 4; row++) {
      float s = 0;
      for (int k = 0; k < 4; k++) s += a[4 * k + row] * b[4 * col + k];
      r[4 * col + row] = s;
    }
  std::memcpy(a, r, sizeof(r));
}

void vector_multiply(float v[4], const float m[16]) {
  float r[4];
  for (int row = 0; row < 4; row++)
    r[row] = m[row] * v[0] + m[4 + row] * v[1] + m[8 + row] * v[2] + m[12 + row] * v[3];
  std::memcpy(v, r, sizeof(r));
}

void gl_check_error() { gl_check_error_code(glGetError()); }

void gl_check_error_code(GLenum error) {
  const char* message = nullptr;
  switch (error) {
    case GL_NO_ERROR: return;
    case GL_INVALID_ENUM: message = "OpenGL: invalid enum\n"; break;
    case GL_INVALID_VALUE: message = "OpenGL: invalid value\n"; break;
    case GL_INVALID_OPERATION: message = "OpenGL: invalid operation\n"; break;
    case GL_STACK_OVERFLOW: message = "OpenGL: stack overflow\n"; break;
    case GL_STACK_UNDERFLOW: message = "OpenGL: stack underflow\n"; break;
    case GL_OUT_OF_MEMORY: message = "OpenGL: out of memory\n"; break;
    case GL_INVALID_FRAMEBUFFER_OPERATION: message = "OpenGL: invalid framebuffer operation\n"; break;
    default: break;
  }
  if (message) {
    fputs(message, stderr);
    fflush(stderr);
  }
  std::abort();
}

void gl_get_frustum(Frustum* f) {
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  gl_check_error();
  f->width = viewport[2];
  glGetFloatv(GL_MODELVIEW_MATRIX, f->modelview);
  gl_check_error();
  glGetFloatv(GL_PROJECTION_MATRIX, f->projection);
  gl_check_error();

  float k[16];
  std::memcpy(k, f->projection, sizeof(k));
  matrix_multiply(k, f->modelview);
  auto row = [&k](int r, int c) { return k[4 * c + r]; };
  // Plane p as (row 3 + sign row axis).
  const int axis[6] = {0, 0, 1, 1, 2, 2};
  // Clip space keeps -w <= x <= w, so the right plane is w - x >= 0 (row 3 minus row 0) and the
  // left one w + x >= 0; y and z follow the same pattern. Using projection x modelview puts the
  // planes in object coordinates.
  const float sign[6] = {-1, 1, -1, 1, 1, -1};
  for (int p = 0; p < 6; p++) {
    float plane[4];
    for (int c = 0; c < 4; c++) plane[c] = row(3, c) + sign[p] * row(axis[p], c);
    // The offset is divided by the normal's length as well, so that plane values are true
    // distances, comparable with a sphere's radius.
    const float length = std::sqrt(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2]);
    if (length > 0)
      for (float& c : plane) c /= length;
    std::memcpy(f->plane_normal[p], plane, 3 * sizeof(float));
    f->plane_offset[p] = plane[3];
  }
}

int sphere_in_frustum(const Frustum* f, double x, double y, double z, double r) {
  bool crossing = false;
  // d is the signed distance of the centre, positive inside. With r = 1, d = -2 ends the search as
  // outside, while 0.5 only marks a crossing, since a later plane may still exclude the sphere. A
  // sphere beyond a corner can pass every plane and be reported as crossing.
  for (int k = 0; k < 6; k++) {
    const float* n = f->plane_normal[k];
    const double d = n[0] * x + n[1] * y + n[2] * z + f->plane_offset[k];
    if (d < -r) return 0;
    if (d < r) crossing = true;
  }
  return crossing ? -1 : 1;
}

float sphere_diameter(const Frustum* f, double x, double y, double z, double r) {
  float e[4] = {float(x), float(y), float(z), 1};
  vector_multiply(e, f->modelview);
  // The radius takes the place of eye x, so the projection yields the radius in normalised units.
  // These span 2 over the width, hence radius x width is the diameter: at 90 degrees and aspect 1,
  // r = 1 at distance 10 in 500 pixels gives 50. Behind the eye the result is negative.
  float c[4] = {float(r), e[1], e[2], e[3]};
  vector_multiply(c, f->projection);
  if (c[3] == 0) return 0;
  return c[0] * f->width / c[3];
}

int gl_project(const float modelview[16], const float projection[16], const int viewport[4],
               float* winx, float* winy, float* winz, float objx, float objy, float objz) {
  float v[4] = {objx, objy, objz, 1};
  vector_multiply(v, modelview);
  vector_multiply(v, projection);
  if (v[3] == 0) return 0;
  *winx = (v[0] / v[3] + 1) * viewport[2] * 0.5f + viewport[0];
  *winy = (v[1] / v[3] + 1) * viewport[3] * 0.5f + viewport[1];
  *winz = (v[2] / v[3] + 1) * 0.5f;
  return 1;
}

namespace {

// Visits the down-sampled pixels of a framebuffer, rows from the top:
// `pixel(rgb)` for each, after `start(w, h)`; a non-zero return of either
// stops the walk.
template <class Start, class Pixel>
void down_sample(const unsigned char* image, int width, int height, int samples, Start&& start,
                 Pixel&& pixel) {
  const int s = samples < 1 ? 1 : samples > 4 ? 4 : samples;
  // Incomplete blocks are dropped at the right and at the top: with height 10 and s = 4, h is 2,
  // the first output row averages rows 4 to 7, and rows 8 and 9 are not used.
  const int w = width / s, h = height / s;
  if (start(w, h)) return;
  const size_t stride = size_t(width) * 4;
  for (int k = 0; k < h; k++) {
    const unsigned char* top = image + size_t(h - 1 - k) * s * stride;
    for (int i = 0; i < w; i++) {
      unsigned sum[3] = {0, 0, 0};
      for (int a = 0; a < s; a++) {
        const unsigned char* p = top + a * stride + size_t(i) * s * 4;
        for (int b = 0; b < s; b++, p += 4)
          for (int c = 0; c < 3; c++) sum[c] += p[c];
      }
      // Dividing twice by s equals one division by s x s, rounded down; the alpha byte is ignored.
      const unsigned char rgb[3] = {static_cast<unsigned char>(sum[0] / s / s),
                                    static_cast<unsigned char>(sum[1] / s / s),
                                    static_cast<unsigned char>(sum[2] / s / s)};
      if (pixel(rgb)) return;
    }
  }
}

}  // namespace

void gl_write_image(FILE* fp, const unsigned char* image, int width, int height, int samples) {
  down_sample(
      image, width, height, samples,
      [fp](int w, int h) {
        fprintf(fp, "P6 %d %d 255\n", w, h);
        return 0;
      },
      [fp](const unsigned char rgb[3]) {
        fwrite(rgb, 1, 3, fp);
        return 0;
      });
}

void gl_write_image_png(FILE* fp, const unsigned char* image, int width, int height, int samples) {
  PngWriter writer{nullptr};
  down_sample(
      image, width, height, samples,
      [&writer, fp](int w, int h) {
        if (png_writer_init(&writer, w, h, fp) == 0) return 0;
        fputs("error: TinyPngOut init failed\n", stderr);
        fflush(stderr);
        // Stops the walk before any pixel reaches a writer that failed to start.
        return 1;
      },
      [&writer](const unsigned char rgb[3]) {
        if (png_writer_write(&writer, rgb, 1) == 0) return 0;
        fputs("error: TinyPngOut write failed\n", stderr);
        fflush(stderr);
        return 1;
      });
  // Reached on every path: after the last pixel, a failed start or a failed write.
  png_writer_abandon(&writer);
}

void gl_draw_texture() {
  if (!TinyFramebuffer) return;
  const double w = TinyFramebuffer->width, h = TinyFramebuffer->height;
  // With both matrices set to identity, the vertices are clip coordinates: for w = 400, x1 = 200 /
  // 400 - 1 = -0.5, which is pixel 100. Both matrices are restored at the end, but the matrix mode
  // is left at GL_MODELVIEW whatever it was before.
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  // Pixel corners (0, 0) and (100, 100) in clip coordinates.
  const double x1 = w > 0 ? 200 / w - 1 : 0, y1 = h > 0 ? 200 / h - 1 : 0;
  glBegin(GL_POLYGON);
  glTexCoord1d(0);
  glVertex3d(-1, -1, 0);
  glTexCoord1d(1);
  glVertex3d(x1, -1, 0);
  glTexCoord1d(1);
  glVertex3d(x1, y1, 0);
  glTexCoord1d(0);
  glVertex3d(-1, y1, 0);
  glEnd();
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
}

}  // namespace oc
