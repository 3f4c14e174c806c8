/*
 * Records GL drawing calls as arrays of positions, normals, colors and indices instead of drawing
 * them. Between vertex_buffer_setup and vertex_buffer_free the vertex_buffer_gl functions store
 * into the one global VertexBuffer; outside that span they go straight to GL. A glBegin fixes the
 * transform and the first vertex, each vertex call adds a transformed position, and glEnd turns
 * the range into line or triangle indices. The batch types write the same kind of data in bulk for
 * outlines and triangles, and share the transform, the vertex count and the byte limit with the
 * single calls.
 */
#include "viewer/vertexbuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "gl/fb_tiny.h"
#include "gl/trackball.h"
#include "viewer/view.h"

namespace oc {

VertexBufferRecord VertexBuffer = {
    nullptr, nullptr, nullptr, nullptr, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Leaves limit and vertex_base as they are, and replaces the four array pointers without freeing
// old ones, so an earlier capture has to be freed first. A type or dim of -1 means that no
// primitive or vertex has set it yet.
void vertex_buffer_setup() {
  VertexBuffer.position = array_new();
  VertexBuffer.normal = array_new();
  VertexBuffer.color = array_new();
  VertexBuffer.index = array_new();
  VertexBuffer.type = -1;
  VertexBuffer.dim = -1;
  VertexBuffer.nvertex = 0;
  VertexBuffer.mode = 0;
  VertexBuffer.mixed = 0;
  VertexBuffer.bytes = 0;
  VertexBuffer.overflow = 0;
}

void vertex_buffer_append(Array* array, const void* data, int64_t size) {
  // A piece is stored whole or not at all, and bytes sums the pieces of all the arrays. A limit of
  // 0 or less means none. With a limit of 100 and 96 bytes used, a 12-byte position is dropped and
  // overflow is set.
  if (VertexBuffer.limit > 0 && VertexBuffer.bytes + size > VertexBuffer.limit) {
    VertexBuffer.overflow = 1;
    return;
  }
  VertexBuffer.bytes += size;
  // array_append without the call while the array has room (same growth
  // rule otherwise).
  if (array->length + size < array->capacity) {
    memcpy(static_cast<char*>(array->data) + array->length, data, size_t(size));
    array->length += size;
  } else {
    array_append(array, data, size);
  }
}

void vertex_buffer_free() {
  // A second call does nothing, and the null pointers send later drawing calls back to GL.
  if (!VertexBuffer.position) return;
  array_free(VertexBuffer.position);
  array_free(VertexBuffer.normal);
  array_free(VertexBuffer.color);
  array_free(VertexBuffer.index);
  VertexBuffer.position = VertexBuffer.normal = VertexBuffer.color = VertexBuffer.index = nullptr;
}

namespace {

// c := a x b, column-major 4 x 4.
void multiply(const float a[16], const float b[16], float c[16]) {
  // c is written while a and b are still being read, so it must be a different array from both.
  for (int col = 0; col < 4; col++)
    for (int row = 0; row < 4; row++) {
      float s = 0;
      for (int k = 0; k < 4; k++) s += a[k * 4 + row] * b[col * 4 + k];
      c[col * 4 + row] = s;
    }
}

// Indices of one primitive, gathered and appended in chunks.
struct IndexBatch {
  int v[256];
  int n = 0;
  void add(int i) {
    if (n == 256) flush();
    // Indices count from vertex_base: vertex 105 with a base of 100 is stored as 5.
    v[n++] = i - VertexBuffer.vertex_base;
  }
  void flush() {
    if (n) vertex_buffer_append(VertexBuffer.index, v, n * int64_t(sizeof(int)));
    n = 0;
  }
  ~IndexBatch() { flush(); }
};

// The capture transform of the last primitive and what it was made from:
// while the modelview, the light and the camera stay the same, the next
// primitive reuses it (reading the modelview again would only recompute
// the same light direction).
struct CaptureTransform {
  bool valid = false;
  double modelview[16], light_position[4], light_direction[3];
  float tx, ty, quat[4];
  float result[16];
} last_transform;

bool same_transform(const FbTinyState& gl, const oculen* v) {
  const CaptureTransform& t = last_transform;
  return t.valid && !memcmp(t.modelview, gl.modelview0, sizeof t.modelview) &&
         !memcmp(t.light_position, gl.Light0.position, sizeof t.light_position) &&
         !memcmp(t.light_direction, gl.Light0.direction, sizeof t.light_direction) &&
         t.tx == v->tx && t.ty == v->ty && !memcmp(t.quat, v->quat, sizeof t.quat);
}

void capture_vertex(float x, float y, float z) {
  // Applies the upper three rows with w = 1; the fourth row is not used, so the transform must be
  // affine.
  const float* m = VertexBuffer.modelview;
  const float p[3] = {m[0] * x + m[4] * y + m[8] * z + m[12],
                      m[1] * x + m[5] * y + m[9] * z + m[13],
                      m[2] * x + m[6] * y + m[10] * z + m[14]};
  vertex_buffer_append(VertexBuffer.position, p, sizeof p);
  // Counted even when the limit refused the position, so once overflow is set the indices may pass
  // the end of the stored positions.
  VertexBuffer.nvertex++;
}

// Sets VertexBuffer.modelview for the next primitive.
void take_transform() {
  const oculen* v = get_view();
  const FbTinyState& gl = fb_tiny_state();
  if (!same_transform(gl, v)) {
    float M[16];
    glGetFloatv(GL_MODELVIEW_MATRIX, M);
    // Undo the camera of draw(): R^T x T(-tx, -ty, 3) x M.
    float T[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -v->tx, -v->ty, 3, 1};
    float r[4][4];
    gl_build_rotmatrix(r, v->quat);
    float RT[16];
    // Swapping row and column stores the transpose, which for a rotation is the inverse.
    for (int col = 0; col < 4; col++)
      for (int row = 0; row < 4; row++) RT[col * 4 + row] = r[row][col];
    float TM[16];
    multiply(T, M, TM);
    multiply(RT, TM, VertexBuffer.modelview);
    CaptureTransform& t = last_transform;
    memcpy(t.modelview, gl.modelview0, sizeof t.modelview);
    memcpy(t.light_position, gl.Light0.position, sizeof t.light_position);
    memcpy(t.light_direction, gl.Light0.direction, sizeof t.light_direction);
    t.tx = v->tx;
    t.ty = v->ty;
    memcpy(t.quat, v->quat, sizeof t.quat);
    memcpy(t.result, VertexBuffer.modelview, sizeof t.result);
    t.valid = true;
  } else {
    memcpy(VertexBuffer.modelview, last_transform.result, sizeof last_transform.result);
  }
}

}  // namespace

void vertex_buffer_glBegin(GLenum mode) {
  if (!VertexBuffer.index) {
    glBegin(mode);
    return;
  }
  // Taken once per primitive: a matrix change between glBegin and glEnd has no effect on its
  // vertices.
  take_transform();

  VertexBuffer.mode = int(mode);
  // Each mode has its own start field, which vertex_buffer_glEnd reads to find the primitive's
  // range, from first up to nvertex.
  const int first = VertexBuffer.nvertex;
  switch (mode) {
    case GL_LINES: VertexBuffer.lines = first; break;
    case GL_LINE_LOOP: VertexBuffer.line_loop = first; break;
    case GL_LINE_STRIP: VertexBuffer.line_strip = first; break;
    case GL_TRIANGLE_FAN: VertexBuffer.fan = first; break;
    case GL_QUADS: VertexBuffer.quads = first; break;
    case GL_POLYGON: VertexBuffer.polygon = first; break;
    default:
      fprintf(stderr, "glBegin (%d) not implemented yet\n", int(mode));
      fflush(stderr);
      break;
  }
}

void vertex_buffer_glVertex3d(double x, double y, double z) {
  if (!VertexBuffer.position) {
    glVertex3d(x, y, z);
    return;
  }
  if (VertexBuffer.dim < 3) VertexBuffer.dim = 3;
  capture_vertex(float(x), float(y), float(z));
}

void vertex_buffer_glVertex2d(double x, double y) {
  if (!VertexBuffer.position) {
    glVertex3d(x, y, 0);
    return;
  }
  if (VertexBuffer.dim < 2) VertexBuffer.dim = 2;
  capture_vertex(float(x), float(y), 0);
}

void vertex_buffer_glColor3f(float r, float g, float b) {
  if (!VertexBuffer.color) {
    glColor3f(r, g, b);
    return;
  }
  const float c[3] = {r, g, b};
  // One color is stored per call, not per vertex, so colors line up with positions only when the
  // caller gives one for each vertex.
  vertex_buffer_append(VertexBuffer.color, c, sizeof c);
}

void vertex_buffer_glEnd() {
  if (!VertexBuffer.index) {
    glEnd();
    return;
  }
  const int mode = VertexBuffer.mode, n = VertexBuffer.nvertex;
  VertexBuffer.mode = 0;
  // Type 0 is lines and 1 is triangles; the first primitive settles it for the capture.
  int type;
  switch (mode) {
    case GL_LINES: case GL_LINE_STRIP: case GL_LINE_LOOP: type = 0; break;
    case GL_TRIANGLE_FAN: case GL_QUADS: case GL_POLYGON: type = 1; break;
    default:
      VertexBuffer.type = -1;
      return;
  }
  if (VertexBuffer.type == -1) {
    VertexBuffer.type = type;
  } else if (VertexBuffer.type != type) {
    // One result holds one kind of primitive: the later kind is left out.
    if (!VertexBuffer.mixed) {
      fprintf(stderr, "glEnd(): a capture cannot mix lines and triangles\n");
      fflush(stderr);
    }
    VertexBuffer.mixed = 1;
    return;
  }
  IndexBatch batch;
  switch (mode) {
    case GL_LINES:
      for (int i = VertexBuffer.lines; i + 1 < n; i += 2) batch.add(i), batch.add(i + 1);
      break;
    case GL_LINE_STRIP:
      for (int i = VertexBuffer.line_strip; i < n - 1; i++) batch.add(i), batch.add(i + 1);
      break;
    case GL_LINE_LOOP: {
      const int f = VertexBuffer.line_loop;
      for (int i = f; i < n - 1; i++) batch.add(i), batch.add(i + 1);
      // Four vertices give the three pairs of the strip and this closing pair, eight indices in
      // all.
      if (n > f) batch.add(n - 1), batch.add(f);
      break;
    }
    case GL_TRIANGLE_FAN: {
      const int f = VertexBuffer.fan;
      for (int i = f + 1; i < n - 1; i++) batch.add(f), batch.add(i), batch.add(i + 1);
      break;
    }
    case GL_QUADS:
      // Splits a quad along the diagonal q, q + 2 into two triangles; a last group of fewer than
      // four vertices is left out.
      for (int q = VertexBuffer.quads; q + 3 < n; q += 4) {
        batch.add(q), batch.add(q + 1), batch.add(q + 2);
        batch.add(q), batch.add(q + 2), batch.add(q + 3);
      }
      break;
    case GL_POLYGON: {
      const int f = VertexBuffer.polygon;
      // A fan around the first vertex, right for convex polygons: five vertices give j = 0 to 2,
      // three triangles, and fewer than three vertices give none.
      for (int j = 0; j <= n - f - 3; j++)
        batch.add(f), batch.add(f + j + 1), batch.add(f + j + 2);
      break;
    }
  }
}

void vertex_buffer_reserve(Array* array, int64_t bytes) {
  if (VertexBuffer.limit > 0) bytes = std::min(bytes, VertexBuffer.limit - VertexBuffer.bytes);
  // One byte over: an append grows the array when it would reach capacity.
  const int64_t want = array->length + bytes + 1;
  if (bytes <= 0 || want <= array->capacity) return;
  void* grown = realloc(array->data, size_t(want));
  OC_CHECK(grown != nullptr);
  array->data = grown;
  array->capacity = want;
  // Filled at once, a large array faults in with far fewer traps in large
  // pages than one per 4 KiB page.
  constexpr uintptr_t huge = uintptr_t(2) << 20;
  // Only whole 2 MiB pages inside the new space are advised: if that space runs from 3 MiB to 9.5
  // MiB, from is 4 MiB and to is 8 MiB. Starting at the old length leaves out pages that hold only
  // earlier data.
  const uintptr_t from = (uintptr_t(grown) + uintptr_t(array->length) + huge - 1) & ~(huge - 1);
  const uintptr_t to = (uintptr_t(grown) + uintptr_t(want)) & ~(huge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

OutlineBatch::OutlineBatch() {
  OC_CHECK(outline_batch_usable());
  // One transform serves the whole batch, so the matrix and the camera must not change while it
  // collects outlines.
  take_transform();
  memcpy(m_, VertexBuffer.modelview, sizeof m_);
}

void OutlineBatch::flush() {
  if (n_ == 0) return;
  const int first = VertexBuffer.nvertex;
  for (int k = 0; k < n_; k++) {
    const double* b = box_ + 4 * k;
    float* p = position_ + 12 * k;
    outline_corner(m_, p, b[0], b[1]);
    outline_corner(m_, p + 3, b[2], b[1]);
    outline_corner(m_, p + 6, b[2], b[3]);
    outline_corner(m_, p + 9, b[0], b[3]);
  }
  // Each loop's lines: its four sides, the last one back to its first corner.
  for (int k = 0; k < n_; k++) {
    // With first = 8 and a base of 0, loop 1 has f = 12 and the pairs 12-13, 13-14, 14-15 and
    // 15-12.
    const int f = first + 4 * k - VertexBuffer.vertex_base;
    int* i = index_ + 8 * k;
    i[0] = f, i[1] = f + 1, i[2] = f + 1, i[3] = f + 2;
    i[4] = f + 2, i[5] = f + 3, i[6] = f + 3, i[7] = f;
  }
  vertex_buffer_append(VertexBuffer.position, position_, 12 * n_ * int64_t(sizeof(float)));
  vertex_buffer_append(VertexBuffer.index, index_, 8 * n_ * int64_t(sizeof(int)));
  VertexBuffer.nvertex += 4 * n_;
  // Leaves the record as single calls would after their last glEnd: line_loop at the last loop's
  // first corner and mode back at 0.
  VertexBuffer.line_loop = VertexBuffer.nvertex - 4;
  VertexBuffer.mode = 0;
  if (VertexBuffer.dim < 2) VertexBuffer.dim = 2;
  if (VertexBuffer.type == -1) VertexBuffer.type = 0;
  n_ = 0;
}

// Makes room for n outlines to be written straight into the arrays, at 48 bytes of positions and
// 32 of indices each. Nothing is counted until commit, so no other append may come in between: it
// would write to the same place or move the arrays.
bool OutlineArrays::open(int64_t n) {
  if (!outline_batch_usable()) return false;
  const int64_t positions = 12 * n * int64_t(sizeof(float));
  const int64_t indices = 8 * n * int64_t(sizeof(int));
  if (VertexBuffer.limit > 0 && VertexBuffer.bytes + positions + indices > VertexBuffer.limit)
    return false;
  if (int64_t(VertexBuffer.nvertex) + 4 * n > INT32_MAX) return false;
  take_transform();
  memcpy(m_, VertexBuffer.modelview, sizeof m_);
  Array* p = VertexBuffer.position;
  Array* i = VertexBuffer.index;
  if (n > 0) {
    vertex_buffer_reserve(p, positions);
    vertex_buffer_reserve(i, indices);
  }
  position_ = reinterpret_cast<float*>(static_cast<char*>(p->data) + p->length);
  index_ = reinterpret_cast<int*>(static_cast<char*>(i->data) + i->length);
  first_ = VertexBuffer.nvertex - VertexBuffer.vertex_base;
  return true;
}

// m is the number of outlines really written, at most the n given to open. The direct writes did
// not pass through vertex_buffer_append, so the lengths and the byte count are raised here.
void OutlineArrays::commit(int64_t m) {
  if (m == 0) return;
  const int64_t positions = 12 * m * int64_t(sizeof(float));
  const int64_t indices = 8 * m * int64_t(sizeof(int));
  VertexBuffer.position->length += positions;
  VertexBuffer.index->length += indices;
  VertexBuffer.bytes += positions + indices;
  VertexBuffer.nvertex += int(4 * m);
  VertexBuffer.line_loop = VertexBuffer.nvertex - 4;
  VertexBuffer.mode = 0;
  if (VertexBuffer.dim < 2) VertexBuffer.dim = 2;
  if (VertexBuffer.type == -1) VertexBuffer.type = 0;
}

void TriangleBatch::add(const float normals[3][3], const float (*colors)[3],
                        const double points[3][3]) {
  // One flag covers the whole batch, so a change between colored and plain triangles ends it, as a
  // full batch does.
  if (n_ == size || (n_ > 0 && colored_ != (colors != nullptr))) flush();
  // Taken at the first triangle and kept, since flush does not reset it; later triangles use the
  // same matrix.
  if (!transform_taken_) {
    take_transform();
    memcpy(m_, VertexBuffer.modelview, sizeof m_);
    transform_taken_ = true;
  }
  colored_ = colors != nullptr;
  const int first = VertexBuffer.nvertex;
  float* normal = normal_ + 9 * n_;
  float* color = color_ + 9 * n_;
  float* position = position_ + 9 * n_;
  for (int q = 0; q < 3; q++) {
    for (int a = 0; a < 3; a++) normal[3 * q + a] = normals[q][a];
    if (colors)
      for (int a = 0; a < 3; a++) color[3 * q + a] = colors[q][a];
    // The transform of a captured vertex, term by term as for any other.
    const float x = float(points[q][0]), y = float(points[q][1]), z = float(points[q][2]);
    position[3 * q] = m_[0] * x + m_[4] * y + m_[8] * z + m_[12];
    position[3 * q + 1] = m_[1] * x + m_[5] * y + m_[9] * z + m_[13];
    position[3 * q + 2] = m_[2] * x + m_[6] * y + m_[10] * z + m_[14];
  }
  int* index = index_ + 3 * n_;
  for (int q = 0; q < 3; q++) index[q] = first + q - VertexBuffer.vertex_base;
  n_++;
  // Counted now although the positions are appended only in flush, so flush has to run before a
  // vertex is captured by other means.
  VertexBuffer.nvertex += 3;
  VertexBuffer.polygon = first;
  VertexBuffer.mode = 0;
  if (VertexBuffer.dim < 3) VertexBuffer.dim = 3;
  if (VertexBuffer.type == -1) VertexBuffer.type = 1;
}

void TriangleBatch::flush() {
  if (n_ == 0) return;
  constexpr int64_t piece = 3 * sizeof(float);
  // Nine pieces of 12 bytes and 12 bytes of indices make 120 bytes for a colored triangle; without
  // colors it is 84.
  const int64_t per_triangle = (colored_ ? 9 : 6) * piece + 3 * int64_t(sizeof(int));
  if (VertexBuffer.limit <= 0 || VertexBuffer.bytes + n_ * per_triangle <= VertexBuffer.limit) {
    vertex_buffer_append(VertexBuffer.normal, normal_, 3 * n_ * piece);
    if (colored_) vertex_buffer_append(VertexBuffer.color, color_, 3 * n_ * piece);
    vertex_buffer_append(VertexBuffer.position, position_, 3 * n_ * piece);
    vertex_buffer_append(VertexBuffer.index, index_, 3 * n_ * int64_t(sizeof(int)));
  } else {
    // Near the limit: piece by piece in the order of the single calls, so
    // that the same pieces are left out.
    for (int t = 0; t < n_; t++) {
      for (int q = 0; q < 3; q++) {
        const int at = 9 * t + 3 * q;
        vertex_buffer_append(VertexBuffer.normal, normal_ + at, piece);
        if (colored_) vertex_buffer_append(VertexBuffer.color, color_ + at, piece);
        vertex_buffer_append(VertexBuffer.position, position_ + at, piece);
      }
      // The indices take 12 bytes like the other pieces, so once one piece is refused the rest are
      // too.
      vertex_buffer_append(VertexBuffer.index, index_ + 3 * t, 3 * int64_t(sizeof(int)));
    }
  }
  n_ = 0;
}

}  // namespace oc
