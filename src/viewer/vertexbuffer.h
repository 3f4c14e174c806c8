// Geometry capture: the entry points through which the drawing commands
// emit their primitives, recorded in `VertexBuffer` (positions, normals,
// colours, indices) while capture is on, and passed on to the software GL
// otherwise.
#pragma once

#include "common.h"
#include "gl/gl_defs.h"

namespace oc {

// The capture record; capture is on while its arrays exist.
struct VertexBufferRecord {
  Array* position;  // three floats per vertex
  Array* normal;    // three floats per normal, as given
  Array* color;     // three floats (red, green, blue) per colour
  Array* index;     // ints: pairs for lines, triples for triangles
  float modelview[16];  // the model transform without the camera
  int type;             // -1 none yet, 0 lines, 1 triangles
  int dim;              // largest vertex dimension: -1 none, 2 or 3
  int vertex_base;      // subtracted from every index
  int nvertex;
  unsigned char culling;  // the visible-cell traversal culls with the frustum
  int line_loop, lines, line_strip, quads, polygon, fan;  // first vertex of the open one
  int mode;  // GL mode of the open primitive; 0 none
  // Set when one capture ended both lines and triangles: its result
  // cannot be sent as one primitive type.
  unsigned char mixed;
  int64_t limit;           // most bytes the four arrays may hold together; 0: no limit
  int64_t bytes;           // bytes they hold
  unsigned char overflow;  // set when an append would have passed the limit (and was left out)
};

extern VertexBufferRecord VertexBuffer;

// Starts capture: four new empty arrays, type and dim -1, no vertex, no
// bytes (the limit is kept).
void vertex_buffer_setup();
// Appends to one of the capture arrays; past the limit nothing more is
// recorded and the capture is marked as overflowed.
void vertex_buffer_append(Array* array, const void* data, int64_t size);
// Ends capture: frees the arrays (nothing when capture is off).
void vertex_buffer_free();

// Opens a primitive (takes the current model transform).
void vertex_buffer_glBegin(GLenum mode);
// Captures (or draws) one vertex.
void vertex_buffer_glVertex3d(double x, double y, double z);
void vertex_buffer_glVertex2d(double x, double y);
// Captures (or sets) a colour.
void vertex_buffer_glColor3f(float r, float g, float b);
// Closes the primitive: appends the indices of its lines or triangles.
void vertex_buffer_glEnd();

// Makes room for `bytes` more bytes in one capture array at once (no more
// than the limit leaves), so that the appends that follow do not grow it
// step by step.
void vertex_buffer_reserve(Array* array, int64_t bytes);

// The captured position of the two-dimensional vertex (x, y) under the
// model transform m, term by term as for any other vertex.
inline void outline_corner(const float m[16], float* p, double x, double y) {
  const float fx = float(x), fy = float(y), fz = 0;
  p[0] = m[0] * fx + m[4] * fy + m[8] * fz + m[12];
  p[1] = m[1] * fx + m[5] * fy + m[9] * fz + m[13];
  p[2] = m[2] * fx + m[6] * fy + m[10] * fz + m[14];
}

// Square outlines captured many at a time: add(x0, y0, x1, y1) records
// exactly what glBegin(GL_LINE_LOOP), glVertex2d at (x0, y0), (x1, y0),
// (x1, y1), (x0, y1) and glEnd would, with the model transform taken once
// when the batch is made. Only while capture is on and the capture holds
// no triangles (outline_batch_usable()); nothing else may be captured while
// a batch is open.
class OutlineBatch {
 public:
  OutlineBatch();
  ~OutlineBatch() { flush(); }
  OutlineBatch(const OutlineBatch&) = delete;
  OutlineBatch& operator=(const OutlineBatch&) = delete;

  void add(double x0, double y0, double x1, double y1) {
    if (n_ == size) flush();
    double* b = box_ + 4 * n_++;
    b[0] = x0, b[1] = y0, b[2] = x1, b[3] = y1;
  }
  // Appends the outlines gathered so far.
  void flush();

 private:
  static constexpr int size = 256;
  float m_[16];
  int n_ = 0;
  // The squares as given; transformed when appended, apart from the walk
  // that finds them.
  double box_[4 * size];
  float position_[12 * size];
  int index_[8 * size];
};
// Room for up to n square outlines at the end of the capture, filled in
// any order (by several threads at once) with put(k, ...) for every k in
// [0, m), m <= n: after commit(m) the capture holds what m adds to one
// OutlineBatch would have left in it. open() is false, with nothing
// changed, when the capture cannot take n (see OutlineBatch; or past the
// limit).
class OutlineArrays {
 public:
  bool open(int64_t n);
  void commit(int64_t m);
  [[gnu::always_inline]] void put(int64_t k, double x0, double y0, double x1, double y1) const {
    float* p = position_ + 12 * k;
    outline_corner(m_, p, x0, y0);
    outline_corner(m_, p + 3, x1, y0);
    outline_corner(m_, p + 6, x1, y1);
    outline_corner(m_, p + 9, x0, y1);
    const int f = first_ + 4 * int(k);
    int* i = index_ + 8 * k;
    i[0] = f, i[1] = f + 1, i[2] = f + 1, i[3] = f + 2;
    i[4] = f + 2, i[5] = f + 3, i[6] = f + 3, i[7] = f;
  }

 private:
  float m_[16];
  float* position_ = nullptr;
  int* index_ = nullptr;
  int first_ = 0;  // index of the first outline's first vertex
};

// Whether an OutlineBatch may capture now.
inline bool outline_batch_usable() { return VertexBuffer.index && VertexBuffer.type != 1; }

// Triangles captured many at a time: add(normals, colors, points) records
// exactly what glBegin(GL_POLYGON), then for each of the three points its
// normal appended as given, its colour (when colors is not NULL) through
// vertex_buffer_glColor3f and the point through vertex_buffer_glVertex3d,
// then glEnd would, with the model transform taken once, at the first
// triangle. Only while capture is on and the capture holds no lines
// (triangle_batch_usable()); nothing else may be captured while a batch is
// open.
class TriangleBatch {
 public:
  TriangleBatch() = default;
  ~TriangleBatch() { flush(); }
  TriangleBatch(const TriangleBatch&) = delete;
  TriangleBatch& operator=(const TriangleBatch&) = delete;

  void add(const float normals[3][3], const float (*colors)[3], const double points[3][3]);
  // Appends the triangles gathered so far.
  void flush();

 private:
  static constexpr int size = 256;
  bool transform_taken_ = false;
  bool colored_ = false;  // whether the gathered triangles carry colours
  float m_[16];
  int n_ = 0;
  float normal_[9 * size], color_[9 * size], position_[9 * size];
  int index_[3 * size];
};
// Whether a TriangleBatch may capture now.
inline bool triangle_batch_usable() { return VertexBuffer.index && VertexBuffer.type != 0; }

}  // namespace oc
