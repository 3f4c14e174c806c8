// Draws a Scene with Mesa's off-screen renderer. Mesa samples pixels at
// their centres, the software GL at their lower-left corners: the
// projection is shifted by half a pixel so that both sample the same
// points, and the light is set up to give the same shade formula (global
// ambient 0.2 plus the diffuse term, both faces lit alike).
#include <GL/osmesa.h>

#include <cstdlib>

#include "gl/scene.h"

namespace oc {

namespace {

GLenum mode_of(SceneKind kind) {
  switch (kind) {
    case SceneKind::polygon: return GL_POLYGON;
    case SceneKind::lines: return GL_LINES;
    case SceneKind::line_strip: return GL_LINE_STRIP;
    case SceneKind::points: return GL_POINTS;
  }
  return GL_POINTS;
}

}  // namespace

bool reference_render(const Scene& scene, std::vector<unsigned char>& rgba, std::string* why) {
  OSMesaContext context = OSMesaCreateContextExt(OSMESA_RGBA, 24, 0, 0, nullptr);
  if (!context) {
    *why = "OSMesaCreateContextExt failed";
    return false;
  }
  rgba.assign(size_t(scene.width) * scene.height * 4, 0);
  if (!OSMesaMakeCurrent(context, rgba.data(), GL_UNSIGNED_BYTE, scene.width, scene.height)) {
    OSMesaDestroyContext(context);
    *why = "OSMesaMakeCurrent failed";
    return false;
  }
  glViewport(0, 0, scene.width, scene.height);
  glClearColor(0, 0, 0, 0);
  glClearDepth(1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DITHER);
  glShadeModel(GL_SMOOTH);
  glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);

  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  if (scene.lighting) {
    const GLfloat ambient[4] = {0.2f, 0.2f, 0.2f, 1}, none[4] = {0, 0, 0, 1};
    const GLfloat diffuse[4] = {scene.diffuse, scene.diffuse, scene.diffuse, 1};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
    glLightfv(GL_LIGHT0, GL_AMBIENT, none);
    glLightfv(GL_LIGHT0, GL_SPECULAR, none);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
    glLightfv(GL_LIGHT0, GL_POSITION, scene.light_position);
    glEnable(GL_LIGHT0);
    glEnable(GL_LIGHTING);
    glEnable(GL_NORMALIZE);
    glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
    glEnable(GL_COLOR_MATERIAL);
  }
  if (scene.use_texture) {
    glTexImage1D(GL_TEXTURE_1D, 0, GL_RGB, 256, 0, GL_RGB, GL_FLOAT, scene.texture);
    glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  }
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glTranslated(1.0 / scene.width, 1.0 / scene.height, 0);
  glMultMatrixd(scene.projection);
  glMatrixMode(GL_MODELVIEW);
  glLoadMatrixd(scene.modelview);

  for (const ScenePrimitive& p : scene.primitives) {
    if (p.textured) glEnable(GL_TEXTURE_1D);
    // The software GL lights filled primitives only.
    if (scene.lighting && p.kind != SceneKind::polygon) glDisable(GL_LIGHTING);
    glColor3f(p.flat[0], p.flat[1], p.flat[2]);
    if (p.kind == SceneKind::points) {
      glEnable(GL_POINT_SMOOTH);
      glPointSize(2 * p.size);
    } else
      glLineWidth(p.size);
    glBegin(mode_of(p.kind));
    for (const SceneVertex& v : p.v) {
      if (p.colors) glColor3f(v.r, v.g, v.b);
      if (p.normals) glNormal3d(v.nx, v.ny, v.nz);
      if (p.textured) glTexCoord1d(v.t);
      glVertex3d(v.x, v.y, v.z);
    }
    glEnd();
    glDisable(GL_POINT_SMOOTH);
    glDisable(GL_TEXTURE_1D);
    if (scene.lighting) glEnable(GL_LIGHTING);
  }
  glFinish();
  OSMesaDestroyContext(context);
  return true;
}

}  // namespace oc
