// The view record: the camera, background, image size and supersampling,
// the software framebuffer, the frustum and the expression cache of the
// viewer; the frame that every drawing command opens through `draw`; the
// camera commands and image saving; and the confinement of the file names
// that clients give to the commands.
#pragma once

#include <cstdio>

#include "gl/utils.h"
#include "gl/tiny.h"

namespace oc {

struct CachedExpression;

// Moves a position (x, y, z) in place before it is drawn.
using view_map = void (*)(double p[3]);

// Everything about how the domain is looked at and rendered.
struct oculen {
  float tx, ty, sx, sy, sz;
  float quat[4];
  float fov;
  float tz, near, far;  // near < far selects the perspective of tz

  unsigned char camera_from_file;  // the rotation came from a ".qom" file
  unsigned char reversed;          // mirror parity of the open frame

  float bg[3];
  float line_offset;
  float res;

  unsigned width, height;  // framebuffer pixels: image size x samples
  unsigned samples;

  Framebuffer* framebuffer;
  Frustum frustum;
  view_map map;

  int ndrawn;
  unsigned char frame_open;

  CachedExpression* cache;  // ended by a null text; null: no cache
  int maxlen;               // capacity of the cache
};

// The process-global view; null until get_view.
extern oculen* _view;

// Largest framebuffer, in pixels (image width x height x samples^2), that
// `view` agrees to allocate: a client asking for more gets an error instead
// of stalling the server or exhausting its memory. The setting
// OCULEN_FRAMEBUFFER_MAX_PIXELS.
extern unsigned long long view_max_pixels;
// Largest expression cache that `view` agrees to make (each cached
// expression keeps a field): the setting OCULEN_EXPRESSION_CACHE_MAX.
extern int view_max_cache;

// `_view`, created on first use: the defaults, a 2400 x 2400 framebuffer
// (made current), the GL state of init_gl, and destroy_view registered in
// the clean-up registry.
oculen* get_view();
// A separate record with the same defaults (not registered).
oculen* oculen_new();
// Frees the record's framebuffer, its cached expressions and the record.
void oculen_destroy(oculen* view);
// Frees `_view`, which must exist.
void destroy_view();

// Opens the frame when none is open (projection, camera, clearing), then
// moves the projection 0.0001 further away so that each later command of
// the frame lies behind the earlier ones. Returns `_view`.
oculen* draw();
// Closes the open frame and opens a new one.
void clear();

// The parameters of `view`, with the defaults of the command language.
struct ViewParams {
  float tx = 0, ty = 0, fov = 0;
  float quat[4] = {0, 0, 0, 0};
  float sx = 1, sy = 1, sz = 1;
  unsigned width = 800, height = 800, samples = 4;
  float bg[3] = {0, 0, 0};
  float theta = 0, phi = 0, psi = 0;
  bool relative = false;
  float tz = 0, near = 0, far = 0, res = 0;
  char* camera = nullptr;
  int cache = 0;
  float p1x = 0, p1y = 0, p2x = 0, p2y = 0;
};

// Sets the camera, the background, the image size and the expression
// cache, then clears the frame. Everything is checked before anything is
// stored: an unreadable or invalid camera file, or a camera name that is
// no preset, is fatal (status 1); a value that is not finite, a
// framebuffer above view_max_pixels or one that cannot be made, a cache
// above view_max_cache give null with a message. Either way the record is
// left as it was.
oculen* view(const ViewParams& p, view_map map = nullptr, oculen* record = nullptr);

// Push / pop a translation of the modelview. The push of a value that is
// not finite and the pop when nothing was pushed are refused (false, with
// a message).
bool begin_translate(float x, float y, float z);
bool end_translate();
// Push / pop the reflection about the plane n.x = alpha; each toggles the
// mirror parity. Refused as begin_translate and end_translate are.
bool begin_mirror(const double n[3], double alpha);
bool end_mirror();

// Moves the camera linearly from the view saved at `start` to the given
// targets (a target of exactly 0 keeps the saved value) while the
// simulation time t lies in [start, end]. Values that are not finite are
// refused (false, with a message, nothing stored).
bool travelling(const float quat[4], double start, double end, float tx, float ty, float fov);

// Writes the framebuffer, down-sampled by `samples`, to the file (format
// from its suffix, else `format`) or, without a file, to the stream
// (standard output when null). PPM and PNG directly, other formats through
// open_image. False, with a message, when nothing could be written.
bool save(const char* file, const char* format = "ppm", const char* options = nullptr,
          FILE* stream = nullptr, oculen* view = nullptr);

// True when a file name from a client stays inside the working directory:
// relative, without ".." components, and resolving (through any symlink)
// to a place inside it, and names a regular file or nothing yet; also for
// the name with `suffix` appended when one is given (for files derived
// from it). Prints "%s: not a file of the working directory\n" or "%s:
// not a regular file\n" otherwise.
bool client_file_ok(const char* name, const char* suffix = nullptr);

// Opens a file that a client names for reading: confined as by
// client_file_ok and a regular file, opened without blocking (a FIFO must
// not hold the server). Null either when it is refused (*refused set, the
// reason printed) or when it cannot be opened (*refused clear, errno set,
// nothing printed).
FILE* client_file_read(const char* name, bool* refused);

}  // namespace oc
