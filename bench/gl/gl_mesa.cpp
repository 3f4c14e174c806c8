/*
 * Renders the benchmark workloads through OSMesa into a buffer in main memory. One context and its
 * buffer are shared by the whole file: mesa_open must succeed before any draw or clear call, and
 * mesa_close ends their use. The workload templates issue their GL calls through MesaGl, and each
 * draw wrapper first sets the lighting state it needs, so the cases can run in any order.
 */
#include "gl_mesa.h"

#include <GL/osmesa.h>

#include <vector>

namespace oc::bench {

namespace {

OSMesaContext context;
std::vector<unsigned char> buffer;

struct MesaGl {
  static void begin(unsigned mode) { glBegin(mode); }
  static void end() { glEnd(); }
  static void vertex(double x, double y, double z) { glVertex3d(x, y, z); }
  static void normal(double x, double y, double z) { glNormal3d(x, y, z); }
  static void clear() { glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT); }
  // Mesa defers drawing: finishing makes each pass render for real.
  static void finish() { glFinish(); }
};

}  // namespace

bool mesa_open(std::string* renderer) {
  context = OSMesaCreateContextExt(OSMESA_RGBA, 24, 0, 0, nullptr);
  if (!context) {
    *renderer = "no OSMesa context";
    return false;
  }
  // Four bytes per RGBA pixel: 2400 * 2400 * 4 = 23,040,000. OSMesa draws straight into this
  // memory, so the vector must not be resized while the context uses it.
  buffer.assign(size_t(frame_size) * frame_size * 4, 0);
  if (!OSMesaMakeCurrent(context, buffer.data(), GL_UNSIGNED_BYTE, frame_size, frame_size)) {
    OSMesaDestroyContext(context);
    *renderer = "OSMesaMakeCurrent failed";
    return false;
  }
  *renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  glViewport(0, 0, frame_size, frame_size);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glDisable(GL_DITHER);
  // The fourth component of position is 0, which makes the light directional.
  const GLfloat position[4] = {0, 0, 50, 0}, diffuse[4] = {0.8f, 0.8f, 0.8f, 1};
  glLightfv(GL_LIGHT0, GL_POSITION, position);
  glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
  glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
  glEnable(GL_LIGHT0);
  glEnable(GL_NORMALIZE);
  glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
  glEnable(GL_COLOR_MATERIAL);
  glColor3f(0.9f, 0.6f, 0.3f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  return true;
}

void mesa_close() {
  // The context goes first because it refers to the buffer's memory.
  OSMesaDestroyContext(context);
  buffer.clear();
  buffer.shrink_to_fit();
}

void mesa_full_frame(int pass) {
  glDisable(GL_LIGHTING);
  draw_full_frame<MesaGl>(pass);
}

void mesa_small_triangles(const TriangleSet& t, int pass) {
  glEnable(GL_LIGHTING);
  draw_small_triangles<MesaGl>(t, pass);
}

void mesa_thin_lines(const std::vector<double>& lines, int pass) {
  glDisable(GL_LIGHTING);
  draw_thin_lines<MesaGl>(lines, pass);
}

void mesa_clear() { clear_frame<MesaGl>(); }

}  // namespace oc::bench
