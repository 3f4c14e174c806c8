#include "viewer/vertexbuffer.h"

#include <cstdio>

#include "gl/fb_tiny.h"
#include "gl/trackball.h"
#include "viewer/view.h"

namespace oc {

VertexBufferRecord VertexBuffer = {
    nullptr, nullptr, nullptr, nullptr, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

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
  if (VertexBuffer.limit > 0 && VertexBuffer.bytes + size > VertexBuffer.limit) {
    VertexBuffer.overflow = 1;
    return;
  }
  VertexBuffer.bytes += size;
  array_append(array, data, size);
}

void vertex_buffer_free() {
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
  for (int col = 0; col < 4; col++)
    for (int row = 0; row < 4; row++) {
      float s = 0;
      for (int k = 0; k < 4; k++) s += a[k * 4 + row] * b[col * 4 + k];
      c[col * 4 + row] = s;
    }
}

void append_index(int i) {
  const int v = i - VertexBuffer.vertex_base;
  vertex_buffer_append(VertexBuffer.index, &v, sizeof v);
}

void capture_vertex(float x, float y, float z) {
  const float* m = VertexBuffer.modelview;
  const float p[3] = {m[0] * x + m[4] * y + m[8] * z + m[12],
                      m[1] * x + m[5] * y + m[9] * z + m[13],
                      m[2] * x + m[6] * y + m[10] * z + m[14]};
  vertex_buffer_append(VertexBuffer.position, p, sizeof p);
  VertexBuffer.nvertex++;
}

}  // namespace

void vertex_buffer_glBegin(GLenum mode) {
  if (!VertexBuffer.index) {
    glBegin(mode);
    return;
  }
  float M[16];
  glGetFloatv(GL_MODELVIEW_MATRIX, M);
  const oculen* v = get_view();
  // Undo the camera of draw(): R^T x T(-tx, -ty, 3) x M.
  float T[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -v->tx, -v->ty, 3, 1};
  float r[4][4];
  gl_build_rotmatrix(r, v->quat);
  float RT[16];
  for (int col = 0; col < 4; col++)
    for (int row = 0; row < 4; row++) RT[col * 4 + row] = r[row][col];
  float TM[16];
  multiply(T, M, TM);
  multiply(RT, TM, VertexBuffer.modelview);

  VertexBuffer.mode = int(mode);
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
  vertex_buffer_append(VertexBuffer.color, c, sizeof c);
}

void vertex_buffer_glEnd() {
  if (!VertexBuffer.index) {
    glEnd();
    return;
  }
  const int mode = VertexBuffer.mode, n = VertexBuffer.nvertex;
  VertexBuffer.mode = 0;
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
  switch (mode) {
    case GL_LINES:
      for (int i = VertexBuffer.lines; i + 1 < n; i += 2) append_index(i), append_index(i + 1);
      break;
    case GL_LINE_STRIP:
      for (int i = VertexBuffer.line_strip; i < n - 1; i++) append_index(i), append_index(i + 1);
      break;
    case GL_LINE_LOOP: {
      const int f = VertexBuffer.line_loop;
      for (int i = f; i < n - 1; i++) append_index(i), append_index(i + 1);
      if (n > f) append_index(n - 1), append_index(f);
      break;
    }
    case GL_TRIANGLE_FAN: {
      const int f = VertexBuffer.fan;
      for (int i = f + 1; i < n - 1; i++) append_index(f), append_index(i), append_index(i + 1);
      break;
    }
    case GL_QUADS:
      for (int q = VertexBuffer.quads; q + 3 < n; q += 4) {
        append_index(q), append_index(q + 1), append_index(q + 2);
        append_index(q), append_index(q + 2), append_index(q + 3);
      }
      break;
    case GL_POLYGON: {
      const int f = VertexBuffer.polygon;
      for (int j = 0; j <= n - f - 3; j++)
        append_index(f), append_index(f + j + 1), append_index(f + j + 2);
      break;
    }
  }
}

}  // namespace oc
