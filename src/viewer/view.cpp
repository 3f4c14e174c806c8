/*
 * Keeps the viewer's record and turns the camera commands into state of the software GL. `view`
 * and `travelling` change the stored camera; `draw` loads it into the projection and modelview
 * matrices when no frame is open, and the translations and mirrors are pushed on top of it. Saving
 * an image closes the frame, so the next `draw` clears the picture and starts again from the
 * stored camera. The commands share `_view`, made on first use, and the process-wide matrices, so
 * a begin needs its matching end. File names from clients pass through the confinement checks at
 * the end before they are opened.
 */
#include "viewer/view.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "common.h"
#include "viewer/expression.h"
#include "fatal.h"
#include "gl/fb_tiny.h"
#include "gl/trackball.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "formats/output.h"
#include "settings.h"
#include "viewer/parse.h"

namespace oc {

oculen* _view = nullptr;
unsigned long long view_max_pixels = (unsigned long long)setting(
    "OCULEN_FRAMEBUFFER_MAX_PIXELS", OCULEN_FRAMEBUFFER_MAX_PIXELS, 1, 1ll << 40);
int view_max_cache = int(setting("OCULEN_EXPRESSION_CACHE_MAX", OCULEN_EXPRESSION_CACHE_MAX, 0,
                                 1 << 20));

namespace {

// Overwrites the whole record, its pointers included, without freeing what they held, so it suits
// only a record that owns nothing yet.
void set_defaults(oculen* v) {
  *v = oculen{};
  v->sx = v->sy = v->sz = 1;
  // With the other three components zero, this is the identity rotation.
  v->quat[3] = 1;
  v->fov = 24;
  if constexpr (dimension == 2) {
    v->bg[0] = v->bg[1] = v->bg[2] = 1;
  } else {
    v->bg[0] = 0.3f;
    v->bg[1] = 0.4f;
    v->bg[2] = 0.6f;
  }
  v->line_offset = 0.004f;
  v->res = 1;
  // Framebuffer pixels, not image pixels: with 4 samples per side the default image is 600 x 600.
  v->width = v->height = 2400;
  v->samples = 4;
}

oculen* new_record() {
  // Plain malloc, to be matched by the free in oculen_destroy; set_defaults then gives every field
  // a value.
  oculen* v = static_cast<oculen*>(malloc(sizeof(oculen)));
  OC_CHECK(v);
  set_defaults(v);
  v->framebuffer = framebuffer_new(int(v->width), int(v->height));
  OC_CHECK(v->framebuffer);
  init_gl();
  return v;
}

bool ends_with(const char* s, const char* suffix) {
  size_t n = strlen(s), m = strlen(suffix);
  return n >= m && strcmp(s + n - m, suffix) == 0;
}

// The angle is in radians, as the presets below pass it.
void axis_quat(float x, float y, float z, float angle, float q[4]) {
  float axis[3] = {x, y, z};
  gl_axis_to_quat(axis, angle, q);
}

// The rotation of a ".qom" camera file; fatal when it cannot be read or
// holds no camera.
void read_camera_file(float quat[4], float& fov_out, unsigned char& from_file, const char* name) {
  bool refused;
  FILE* fp = client_file_read(name, &refused);
  if (!fp) {
    // A refused name has already been reported by client_file_read; only a failed open still needs
    // its errno printed.
    if (!refused) perror(name);
    fatal_exit(1);
  }
  char line[81];
  float q[4], fov;
  int nq = 0, nf = 0;
  while ((!nq || !nf) && fgets(line, sizeof line, fp)) {
    if (!nq) nq = sscanf(line, "  q0 = %f q1 = %f q2 = %f q3 = %f", &q[0], &q[1], &q[2], &q[3]);
    if (!nf) nf = sscanf(line, "  fov = %f", &fov);
  }
  fclose(fp);
  // All four rotation values and the field of view must have been read. The outputs are written
  // only past this point, so no half-read camera reaches the caller.
  if (nq != 4 || nf != 1) fatal(1, "%s: not a valid qom file\n", name);
  memcpy(quat, q, sizeof q);
  fov_out = fov;
  from_file = 1;
}

// Every preset is a rotation away from "front", which is a turn by zero. A name that matches none
// is fatal, so the caller never goes on with an unset rotation.
void preset_camera(float quat[4], const char* name) {
  const float pi = float(M_PI);
  if (!strcmp(name, "left"))
    axis_quat(0, 1, 0, -pi / 2, quat);
  else if (!strcmp(name, "right"))
    axis_quat(0, 1, 0, pi / 2, quat);
  else if (!strcmp(name, "top"))
    axis_quat(1, 0, 0, -pi / 2, quat);
  else if (!strcmp(name, "bottom"))
    axis_quat(1, 0, 0, pi / 2, quat);
  else if (!strcmp(name, "front"))
    axis_quat(0, 0, 1, 0, quat);
  else if (!strcmp(name, "back"))
    axis_quat(0, 1, 0, pi, quat);
  else if (!strcmp(name, "iso")) {
    float q1[4], q2[4];
    axis_quat(0, 1, 0, pi / 4, q1);
    axis_quat(1, 0, 0, -pi / 4, q2);
    gl_add_quats(q2, q1, quat);
  } else
    fatal(1, "view(): unknown camera '%s'\n", name);
}

// Whether a framebuffer of that size is allowed; one line on stderr when
// it is not.
bool framebuffer_allowed(unsigned long long width, unsigned long long height) {
  // The two INT_MAX tests come before the product: each side is then below 2^31 and the product
  // below 2^62, so it cannot wrap around and slip under the limit. They also make the casts to int
  // in resize_framebuffer exact.
  if (width > 0 && height > 0 && width <= INT_MAX && height <= INT_MAX &&
      width * height <= view_max_pixels)
    return true;
  fprintf(stderr,
          "view(): error: cannot make a %llu x %llu framebuffer: more than %llu pixels "
          "(OCULEN_FRAMEBUFFER_MAX_PIXELS)\n",
          width, height, view_max_pixels);
  fflush(stderr);
  return false;
}

// Replaces the framebuffer by one of the new size, which is allowed;
// false (the old one kept) when it cannot be made.
bool resize_framebuffer(oculen* v, unsigned long long width, unsigned long long height) {
  // The new framebuffer is made while the old one still exists, so for a moment memory holds both;
  // this is what lets a failure keep the old picture.
  Framebuffer* fb = framebuffer_new(int(width), int(height));
  if (!fb) {
    fprintf(stderr, "view(): error: cannot make a %llu x %llu framebuffer\n", width, height);
    fflush(stderr);
    if (v->framebuffer) {  // the failed attempt may have left none current
      TinyFramebuffer = v->framebuffer;
      tiny_viewport(0, 0, v->framebuffer->width, v->framebuffer->height);
    }
    return false;
  }
  // Nothing after this can fail. The current framebuffer and the viewport move to the new one
  // before init_gl or any drawing runs, since the old one is gone.
  framebuffer_destroy(v->framebuffer);
  TinyFramebuffer = fb;
  tiny_viewport(0, 0, fb->width, fb->height);
  v->framebuffer = fb;
  // These count samples too; the caller must store the matching v->samples, or later divisions by
  // it give a wrong image size.
  v->width = unsigned(width);
  v->height = unsigned(height);
  init_gl();
  return true;
}

// Has to follow each change of the modelview, because the stored frustum is derived from the
// current matrices and would otherwise describe the previous transform.
void refresh_frustum() { gl_get_frustum(&get_view()->frustum); }

}  // namespace

oculen* oculen_new() { return new_record(); }

void oculen_destroy(oculen* v) {
  if (!v) return;
  // The cache and the framebuffer are reached only through the record, so they go before it.
  free_expression_cache(v);
  framebuffer_destroy(v->framebuffer);
  free(v);
}

void destroy_view() {
  OC_CHECK_AT("./view", 0, _view);
  oculen_destroy(_view);
  // Back to null, so that a later get_view builds a new record, and registers its clean-up again,
  // instead of returning freed memory.
  _view = nullptr;
}

oculen* get_view() {
  if (!_view) {
    _view = new_record();
    free_solver_func_add(destroy_view);
  }
  return _view;
}

oculen* draw() {
  oculen* v = get_view();
  if (!v->frame_open) {
    // With near and far both 0, as in a fresh record, this is false: the depth range is then 1 to
    // 5 and the scene is placed 3 in front of the eye, in place of tz.
    const bool perspective = v->far > v->near;
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    const float aspect = float(v->width) / float(v->height);
    if (perspective)
      gl_perspective(v->fov, aspect, v->near, v->far);
    else
      gl_perspective(v->fov, aspect, 1, 5);

    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // Each GL call multiplies on the right, so a vertex meets these steps in reverse: scaled
    // first, then axes swapped for a camera file, rotated, and translated last.
    glTranslatef(v->tx, v->ty, perspective ? v->tz : -3);
    float rotation[4][4];
    gl_build_rotmatrix(rotation, v->quat);
    glMultMatrixf(&rotation[0][0]);
    if (v->camera_from_file) {
      // (x, y, z) -> (z, -y, -x), column-major.
      const GLfloat m[16] = {0, 0, -1, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1};
      glMultMatrixf(m);
    }
    // Dividing by L0 brings the domain to unit size: with L0 = 10 and sx = 1, a length of 10
    // becomes 1.
    glScalef(float(v->sx / L0), float(v->sy / L0), float(v->sz / L0));

    glClearColor(v->bg[0], v->bg[1], v->bg[2], 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Taken once both matrices are complete; the drawing that follows culls against it.
    gl_get_frustum(&v->frustum);
    v->frame_open = 1;
    v->ndrawn = 0;
  }
  // This runs on every call, the one that opens the frame included, so the shift adds up: 0.001
  // after ten calls. It also leaves the projection as the current matrix, which is why callers
  // select GL_MODELVIEW again before they push or pop.
  glMatrixMode(GL_PROJECTION);
  glTranslatef(0, 0, -0.0001f);
  return v;
}

void clear() {
  get_view()->frame_open = 0;
  draw();
}

namespace {

// Values that a message names together.
template <class T>
struct NamedValues {
  const char* name;
  const T* values;
  int count;
};

// True when every value of the list is a finite number; otherwise one line
// on stderr names the first that is not.
template <class T>
bool all_finite(const char* command, std::initializer_list<NamedValues<T>> list) {
  // Infinities and NaN are both rejected. Callers write T out, because it cannot be deduced from
  // nested braces.
  for (const NamedValues<T>& n : list)
    for (int k = 0; k < n.count; k++)
      if (!std::isfinite(n.values[k])) {
        message("%s(): error: %s is not a finite number\n", command, n.name);
        return false;
      }
  return true;
}

// The camera of a record: what `view` works out before committing it.
struct Camera {
  // Image size, samples and cache are left out, since changing them involves allocation, which
  // `view` handles apart. A field added here must be copied in both camera_of and set_camera, or
  // its change is lost.
  float tx, ty, sx, sy, sz, quat[4], fov, tz, near, far, bg[3], res;
  unsigned char camera_from_file;
  view_map map;
};

Camera camera_of(const oculen* v) {
  Camera c;
  c.tx = v->tx, c.ty = v->ty, c.sx = v->sx, c.sy = v->sy, c.sz = v->sz;
  memcpy(c.quat, v->quat, sizeof c.quat);
  c.fov = v->fov, c.tz = v->tz, c.near = v->near, c.far = v->far;
  memcpy(c.bg, v->bg, sizeof c.bg);
  c.res = v->res;
  c.camera_from_file = v->camera_from_file;
  c.map = v->map;
  return c;
}

void set_camera(oculen* v, const Camera& c) {
  v->tx = c.tx, v->ty = c.ty, v->sx = c.sx, v->sy = c.sy, v->sz = c.sz;
  memcpy(v->quat, c.quat, sizeof v->quat);
  v->fov = c.fov, v->tz = c.tz, v->near = c.near, v->far = c.far;
  memcpy(v->bg, c.bg, sizeof v->bg);
  v->res = c.res;
  v->camera_from_file = c.camera_from_file;
  v->map = c.map;
}

}  // namespace

oculen* view(const ViewParams& p, view_map map, oculen* record) {
  oculen* v = record ? record : get_view();
  // Everything is worked out and checked first, and stored only when all
  // of it holds: a view that fails leaves the shared camera as it was.
  if (!all_finite<float>("view", {{"tx", &p.tx, 1},     {"ty", &p.ty, 1},   {"fov", &p.fov, 1},
                                  {"quat", p.quat, 4},   {"sx", &p.sx, 1},   {"sy", &p.sy, 1},
                                  {"sz", &p.sz, 1},      {"bg", p.bg, 3},    {"theta", &p.theta, 1},
                                  {"phi", &p.phi, 1},    {"psi", &p.psi, 1}, {"tz", &p.tz, 1},
                                  {"near", &p.near, 1},  {"far", &p.far, 1}, {"res", &p.res, 1},
                                  {"p1x", &p.p1x, 1},    {"p1y", &p.p1y, 1}, {"p2x", &p.p2x, 1},
                                  {"p2y", &p.p2y, 1}}))
    return nullptr;
  // Works on a copy, so that each early return below leaves the record untouched.
  Camera c = camera_of(v);

  // Zero keeps the current value. A relative change grows with the field of view: at 24, a step of
  // 0.1 adds 0.1 x (3 x 24 + 0.1) = 7.21. The result is held between 0.01 and 100.
  if (p.fov) {
    float fov = p.relative ? c.fov + p.fov * (3 * c.fov + 0.1f) : p.fov;
    c.fov = std::fmin(std::fmax(fov, 0.01f), 100.f);
  }
  if (p.quat[0] || p.quat[1] || p.quat[2] || p.quat[3]) memcpy(c.quat, p.quat, sizeof c.quat);
  if (p.relative) {
    // The step shrinks as the view zooms in: at a field of view of 24, tx = 1 moves by 0.02 x
    // 72.01, about 1.44, and at 1 by about 0.06.
    c.tx += 0.02f * p.tx * (3 * c.fov + 0.01f);
    c.ty += 0.02f * p.ty * (3 * c.fov + 0.01f);
  } else {
    // Here 0 is a real value: unlike the field of view, rotation or background, an omitted tx or
    // ty recentres the view.
    c.tx = p.tx;
    c.ty = p.ty;
  }
  c.sx = p.sx;
  c.sy = p.sy;
  c.sz = p.sz;
  if (p.bg[0] || p.bg[1] || p.bg[2]) memcpy(c.bg, p.bg, sizeof c.bg);

  if (p.camera) {
    // A preset or explicit angles drop the axis swap that `draw` makes for camera files;
    // read_camera_file sets the flag again once its file has proved valid. A named camera takes
    // precedence over the angles.
    c.camera_from_file = 0;
    if (strlen(p.camera) >= 4 && ends_with(p.camera, ".qom"))
      read_camera_file(c.quat, c.fov, c.camera_from_file, p.camera);
    else
      preset_camera(c.quat, p.camera);
  } else if (p.theta || p.phi || p.psi) {
    c.camera_from_file = 0;
    float qx[4], qy[4], qz[4], a[4], b[4];
    axis_quat(1, 0, 0, -p.phi, qx);
    axis_quat(0, 1, 0, p.theta, qy);
    axis_quat(0, 0, 1, p.psi, qz);
    if (p.relative) {
      gl_add_quats(qx, qy, a);
      gl_add_quats(a, qz, b);
      // A relative turn is combined with the current rotation, while the other branch replaces it.
      // c.quat is both input and output here and in the trackball step, so gl_add_quats must
      // tolerate that.
      gl_add_quats(b, c.quat, c.quat);
    } else {
      gl_add_quats(qx, qy, a);
      gl_add_quats(qz, a, c.quat);
    }
  }

  if (map) c.map = map;

  // The drag from p1 to p2 is added to whatever rotation was chosen above; four zeros mean no
  // drag.
  if (p.p1x || p.p1y || p.p2x || p.p2y) {
    float q[4];
    gl_trackball(q, p.p1x, p.p1y, p.p2x, p.p2y);
    gl_add_quats(q, c.quat, c.quat);
  }

  // The defaults, both 0, keep the current projection. tz is taken only together with a valid
  // range, because `draw` ignores it without one.
  if (p.near < p.far) {
    c.near = p.near;
    c.far = p.far;
    c.tz = p.tz;
  }
  if (p.res) c.res = p.res;
  // Finite values can still add up to an infinite one.
  if (!all_finite<float>("view", {{"the camera translation", &c.tx, 1},
                                  {"the camera translation", &c.ty, 1},
                                  {"the field of view", &c.fov, 1},
                                  {"the camera rotation", c.quat, 4}}))
    return nullptr;

  // The stored size includes the samples, while the parameters give image pixels: 2400 / 4 = 600
  // is what p.width is compared with.
  const unsigned image_width = v->width / v->samples, image_height = v->height / v->samples;
  const bool resize = (p.width && p.width != image_width) ||
                      (p.height && p.height != image_height) ||
                      (p.samples && p.samples != v->samples);
  const unsigned samples = p.samples ? p.samples : v->samples;
  // Changing only the samples keeps the image size: a 600-pixel image going from 4 to 2 samples
  // needs 1200 pixels. The product is formed in 64 bits, so a huge request is seen as huge instead
  // of wrapping to a small one.
  const unsigned long long width = (unsigned long long)(p.width ? p.width : image_width) * samples;
  const unsigned long long height =
      (unsigned long long)(p.height ? p.height : image_height) * samples;
  if (resize && !framebuffer_allowed(width, height)) return nullptr;

  // Checked before the resize, so that a refused cache size does not cost the old framebuffer.
  if (p.cache > view_max_cache) {
    message(
        "view(): error: an expression cache of %d is more than the %d allowed "
        "(OCULEN_EXPRESSION_CACHE_MAX)\n",
        p.cache, view_max_cache);
    return nullptr;
  }

  // The last step that can fail: the old framebuffer stays until the new
  // one exists.
  if (resize) {
    if (!resize_framebuffer(v, width, height)) return nullptr;
    // Stored only along with the new framebuffer, to keep width and height multiples of samples.
    v->samples = samples;
  }
  set_camera(v, c);
  // Zero keeps the cache there is.
  if (p.cache) new_expression_cache(v, p.cache);

  clear();
  return v;
}

bool begin_translate(float x, float y, float z) {
  if (!all_finite<float>("begin_translate", {{"x", &x, 1}, {"y", &y, 1}, {"z", &z, 1}}))
    return false;
  // Comes before the push: opening a frame reloads the modelview and would wipe out a translation
  // made earlier.
  draw();
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glTranslatef(x, y, z);
  refresh_frustum();
  return true;
}

namespace {

// A client may end what it never began: the pop of an empty stack is
// refused.
bool can_pop(const char* command, const char* begin) {
  // The stack does not tell a translation from a mirror, so clients must end them in the reverse
  // order of their beginning.
  if (fb_tiny_state().modelview_stack.len > 0) return true;
  fprintf(stderr, "%s(): no %s() to end\n", command, begin);
  fflush(stderr);
  return false;
}

}  // namespace

bool end_translate() {
  draw();
  if (!can_pop("end_translate", "begin_translate")) return false;
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  refresh_frustum();
  return true;
}

bool begin_mirror(const double normal[3], double alpha) {
  if (!all_finite<double>("begin_mirror", {{"n", normal, 3}, {"alpha", &alpha, 1}})) return false;
  double n[3] = {normal[0], normal[1], normal[2]};
  // Scaling to unit length makes alpha a distance along the normal, and the matrix below is a
  // reflection only for a unit vector.
  const double norm =
      std::sqrt(n[0] * n[0] + n[1] * n[1] + (dimension == 3 ? n[2] * n[2] : 0.));
  // A zero normal names no plane: it leaves the modelview as it is.
  if (norm > 0)
    for (int a = 0; a < dimension; a++) n[a] /= norm;
  // (I - 2 n n^T) followed by the translation by -2 alpha n, column-major.
  GLfloat m[16] = {0};
  // For n = (1, 0, 0) and alpha = 0.5, t is (-1, 0, 0) and the reflection negates x, so the
  // translation column becomes (1, 0, 0). A point x goes to 1 - x, which leaves the plane x = 0.5
  // in place.
  const double t[3] = {-2 * alpha * n[0], -2 * alpha * n[1], -2 * alpha * n[2]};
  for (int row = 0; row < 3; row++) {
    double translation = 0;
    for (int col = 0; col < 3; col++) {
      const double a = (row == col ? 1. : 0.) - 2 * n[row] * n[col];
      m[col * 4 + row] = float(a);
      translation += a * t[col];
    }
    m[12 + row] = float(translation);
  }
  m[15] = 1;
  // Finite doubles can be too large for a float: an alpha of 1e39 passes the first check but
  // exceeds the float maximum of about 3.4e38. Refusing before the push leaves the stack and the
  // parity as they were.
  if (!all_finite<float>("begin_mirror", {{"the reflection", m, 16}})) return false;
  oculen* v = draw();
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glMultMatrixf(m);
  refresh_frustum();
  // A reflection swaps the orientation of faces, and a second one inside it swaps it back, hence a
  // toggle and not a set.
  v->reversed = !v->reversed;
  return true;
}

bool end_mirror() {
  draw();
  if (!can_pop("end_mirror", "begin_mirror")) return false;
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  refresh_frustum();
  oculen* v = draw();
  // Reached only after a successful pop, so a refused end does not upset the parity.
  v->reversed = !v->reversed;
  return true;
}

bool travelling(const float quat[4], double start, double end, float tx, float ty, float fov) {
  if (!all_finite<float>("travelling",
                         {{"tx", &tx, 1}, {"ty", &ty, 1}, {"quat", quat, 4}, {"fov", &fov, 1}}))
    return false;
  // The difference is checked as well, since two finite times far apart can have an infinite one,
  // which would spoil the division in blend.
  const double times[3] = {start, end, end - start};
  if (!all_finite<double>("travelling", {{"start", times, 1}, {"end", times + 1, 1},
                                         {"the duration", times + 2, 1}}))
    return false;
  // The time of the last completed call, shared with the saved view by all travellings. Starting
  // at -1 lets a move with start = 0 save its view at t = 0.
  static double told = -1;
  static float saved_tx, saved_ty, saved_fov, saved_quat[4];
  auto save_view = [] {
    oculen* v = get_view();
    saved_tx = v->tx;
    saved_ty = v->ty;
    saved_fov = v->fov;
    memcpy(saved_quat, v->quat, sizeof saved_quat);
  };
  // True on the first call that reaches start, and not on later ones, so the blend keeps the same
  // origin for the whole move.
  if (told < start && start <= t) save_view();
  if (start <= t && t <= end) {
    auto blend = [&](float target, float saved) {
      if (target == 0) return saved;
      if (end == start) return target;  // a move of no duration is a jump
      // With start = 1, end = 3 and t = 1.5, a saved field of view of 24 and a target of 12 give
      // (0.5 x 12 + 1.5 x 24) / 2 = 21.
      return float(((t - start) * target + (end - t) * saved) / (end - start));
    };
    ViewParams p;
    p.tx = blend(tx, saved_tx);
    p.ty = blend(ty, saved_ty);
    p.fov = blend(fov, saved_fov);
    for (int k = 0; k < 4; k++) p.quat[k] = blend(quat[k], saved_quat[k]);
    if (!view(p)) return false;
  }
  // Lets moves follow each other. With one from 0 to 10 called before one from 10 to 20, at t = 10
  // the first call saves its final view and sets told to 10; the second then finds told < start
  // false and starts from that view.
  if (told < end && end <= t) save_view();
  told = t;
  return true;
}

namespace {

bool is_animation(const char* file) {
  // At least one character must precede the suffix: ".mp4" alone is not an animation.
  return strlen(file) >= 5 &&
         (ends_with(file, ".mp4") || ends_with(file, ".ogv") || ends_with(file, ".gif"));
}

bool is_retired_format(const char* format) {
  static const char* const retired[] = {"jor", "gnu", "obj", "kml", "ps",
                                        "eps", "tex", "pdf", "svg", "pgf"};
  for (const char* r : retired)
    if (!strcmp(format, r)) return true;
  return false;
}

void close_frame(oculen* v) {
  // The pixels stay until the next `draw` clears them, so `save` can still write the image after
  // this.
  v->frame_open = 0;
  glFinish();
}

}  // namespace

bool save(const char* file, const char* format, const char* options, FILE* stream, oculen* v) {
  if (!v) v = get_view();
  if (!format) format = "ppm";
  if (file) {
    const char* dot = strrchr(file, '.');
    // The suffix wins over the format argument: "frame.png" is saved as PNG whatever was passed.
    if (dot) format = dot + 1;
  }
  const unsigned char* image = framebuffer_image(v->framebuffer);
  if (!image) return false;
  const int width = int(v->width), height = int(v->height), samples = int(v->samples);

  // PNG comes this way only when convert is found; otherwise it falls through to the built-in
  // writer below.
  if (file && ((!strcmp(format, "png") && which("convert")) || !strcmp(format, "jpg") ||
               is_animation(file))) {
    if (!client_file_ok(file, ".ppm")) return false;
    close_frame(v);
    // Writing to a pipe whose reader has gone then returns an error instead of killing the
    // process.
    ignore_sigpipe();
    FILE* fp = open_image(file, options);
    if (!fp) {
      if (errno) perror(file);  // else open_image has said why
      return false;
    }
    gl_write_image(fp, image, width, height, samples);
    return close_image(file, fp) == 0;
  }

  const bool direct = !strcmp(format, "ppm") || !strcmp(format, "png");
  const bool retired = is_retired_format(format);
  // An unknown format must not cost an existing file of that name.
  if (!direct && !retired) {
    fprintf(stderr, "save(): unknown format '%s'\n", format);
    fflush(stderr);
    return false;
  }
  FILE* fp = stream ? stream : stdout;
  if (file) {
    if (!client_file_ok(file)) return false;
    // The "e" closes the file in programs started by exec, so they do not inherit it.
    fp = fopen(file, "we");
    if (!fp) {
      perror(file);
      return false;
    }
  }
  // With a file name this leaves an empty file and still returns true; the frame stays open.
  if (retired) {
    fprintf(stderr, "save(): error: the '%s' format is no longer supported\n", format);
    fflush(stderr);
    if (file) fclose(fp);
    return true;
  }
  close_frame(v);
  if (!strcmp(format, "ppm"))
    gl_write_image(fp, image, width, height, samples);
  else
    gl_write_image_png(fp, image, width, height, samples);
  bool ok = fflush(fp) == 0 && !ferror(fp);
  // fclose stands first so that the file is closed even when writing has already failed; it can
  // also report an error of its own.
  if (file) ok = fclose(fp) == 0 && ok;
  if (!ok) perror(file ? file : "save()");
  return ok;
}

namespace {

std::string real_path(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  // An empty result stands for a path that cannot be resolved, which `inside` then rejects.
  if (!r) return {};
  std::string s = r;
  free(r);
  return s;
}

bool inside(const std::string& root, const std::string& path) {
  if (path.empty()) return false;
  if (root == "/") return true;
  // The slash test stops a mere common prefix: with root "/home/a", "/home/ab" matches the first 7
  // characters but has 'b' next. A root of "/" is handled above because it already ends in the
  // slash.
  return path == root || (path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

bool confined(const char* name) {
  if (!name || !*name || name[0] == '/') return false;
  // No ".." component.
  for (const char* p = name; *p;) {
    const char* e = strchr(p, '/');
    size_t n = e ? size_t(e - p) : strlen(p);
    // Whole components are compared, so "a/../b" is refused while "a..b" is accepted.
    if (n == 2 && p[0] == '.' && p[1] == '.') return false;
    p += n;
    while (*p == '/') p++;
  }
  const std::string root = real_path(".");
  if (root.empty()) return false;
  // The directory that will hold the file, through any symlinks.
  std::string path = name;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // A directory that does not exist resolves to an empty path and is refused too.
  if (!inside(root, real_path(dir))) return false;
  // The file itself when it exists, or a symlink that leads nowhere yet.
  if (access(path.c_str(), F_OK) == 0) return inside(root, real_path(path));
  struct stat st;
  // access follows links, so ENOENT means either no such name or a dangling link. If lstat still
  // finds something it is such a link, and creating the file through it could land outside the
  // root. errno is read before lstat can change it.
  return errno == ENOENT && lstat(path.c_str(), &st) != 0;
}

}  // namespace

namespace {

// True unless the name exists (through any symlink) and is no regular
// file: a FIFO would hold the server in its open, a directory or a device
// is no file to read or write.
bool regular_or_absent(const char* name) {
  struct stat st;
  return stat(name, &st) != 0 || S_ISREG(st.st_mode);
}

}  // namespace

bool client_file_ok(const char* name, const char* suffix) {
  bool ok = confined(name);
  if (ok && suffix) ok = confined((std::string(name) + suffix).c_str());
  if (!ok) {
    fprintf(stderr, "%s: not a file of the working directory\n", name ? name : "(null)");
    fflush(stderr);
    return false;
  }
  // A named string, because the loop below holds a pointer to its text.
  const std::string derived = suffix ? std::string(name) + suffix : std::string();
  for (const char* n : {name, suffix ? derived.c_str() : nullptr})
    if (n && !regular_or_absent(n)) {
      fprintf(stderr, "%s: not a regular file\n", n);
      fflush(stderr);
      return false;
    }
  return true;
}

FILE* client_file_read(const char* name, bool* refused) {
  *refused = true;
  if (!client_file_ok(name)) return nullptr;
  // Opened without waiting: what the name holds by now may be a FIFO.
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *refused = false;
    return nullptr;
  }
  struct stat st;
  // Examines the opened descriptor, not the name, so the answer holds for the very file that will
  // be read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    fprintf(stderr, "%s: not a regular file\n", name);
    fflush(stderr);
    return nullptr;
  }
  // Non-blocking mode was needed only for the open; the caller gets a stream with ordinary
  // blocking reads, and has to close it.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* fp = fdopen(fd, "r");
  if (!fp) {
    // close may overwrite errno, which the caller reports.
    const int error = errno;
    close(fd);
    errno = error;
    *refused = false;
  }
  return fp;
}

}  // namespace oc
