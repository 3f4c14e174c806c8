// The software GL: the immediate-mode OpenGL 1.x subset the viewer draws
// with (two matrix stacks, one directional light, one 1D colour texture,
// primitive assembly and six fragment shaders), rasterising through `tiny`
// into TinyFramebuffer. All of its state is process-global.
#pragma once

#include "gl/geometry.h"
#include "gl/gl_defs.h"
#include "gl/tiny.h"

namespace oc {

// Entries of each per-primitive attribute array.
inline constexpr int NVERTMAX = 1024;
// Texels of the 1D colour texture.
inline constexpr int TEXTURE_WIDTH = 256;

// --- Matrices (GL column-major order) ---

// Selects the matrix the matrix calls act on: GL_MODELVIEW or GL_PROJECTION
// (the projection until the first call).
void glMatrixMode(GLenum mode);
void glLoadIdentity();
void glLoadMatrixd(const GLdouble* m);
// current := current x m, each element summed in single precision.
void glMultMatrixf(const GLfloat* m);
void glScalef(GLfloat x, GLfloat y, GLfloat z);
void glTranslatef(GLfloat x, GLfloat y, GLfloat z);
// Rotation by `angle` degrees about the axis (normalised when not zero).
void glRotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z);
// Saves the current matrix on its mode's stack (no depth limit).
void glPushMatrix();
// Restores and removes the top of the current mode's stack.
void glPopMatrix();

// --- Queries ---

// GL_MODELVIEW_MATRIX (which also moves the light into the current object
// coordinates) or GL_PROJECTION_MATRIX, as 16 floats.
void glGetFloatv(GLenum pname, GLfloat* params);
// GL_VIEWPORT: 0, 0 and the size of the whole current framebuffer.
void glGetIntegerv(GLenum pname, GLint* params);
// Always GL_NO_ERROR: misuse is caught by checks instead.
GLenum glGetError();

// --- Light, material, texture, colours ---

// GL_LIGHT0 only: GL_DIFFUSE (a grey intensity) or GL_POSITION.
void glLightfv(GLenum light, GLenum pname, const GLfloat* params);
// Face selection of the filled primitives: GL_FRONT draws only
// counter-clockwise ones, GL_BACK only clockwise ones, GL_FRONT_AND_BACK
// both; `mode` is ignored.
void glColorMaterial(GLenum face, GLenum mode);
// Loads the 1D RGB float texture of TEXTURE_WIDTH texels (the only upload
// accepted).
void glTexImage1D(GLenum target, GLint level, GLint internalFormat, GLsizei width, GLint border,
                  GLenum format, GLenum type, const GLvoid* data);
void glClearColor(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
// Clears the colour (GL_COLOR_BUFFER_BIT) and/or depth (GL_DEPTH_BUFFER_BIT)
// of the current framebuffer: recorded at once, applied to the pixels when
// they are next drawn or read.
void glClear(GLbitfield mask);
void glLineWidth(GLfloat width);
// Radius of the discs of GL_POINTS, in pixels.
void glPointSize(GLfloat size);
// Appends a vertex colour and sets the flat colour.
void glColor3f(GLfloat red, GLfloat green, GLfloat blue);
// Appends a unit normal and sets the shade of flat-shaded primitives.
void glNormal3d(GLdouble nx, GLdouble ny, GLdouble nz);
// Appends a 1D texture coordinate.
void glTexCoord1d(GLdouble s);

// --- Primitives ---

// Opens a primitive: GL_POINTS, GL_LINES, GL_LINE_LOOP, GL_LINE_STRIP,
// GL_TRIANGLE_FAN, GL_QUADS or GL_POLYGON.
void glBegin(GLenum mode);
// Transforms the vertex to clip space and draws what it completes.
void glVertex3d(GLdouble x, GLdouble y, GLdouble z);
void glVertex3f(GLfloat x, GLfloat y, GLfloat z);
// Draws fans and polygons, closes line loops, and closes the primitive.
void glEnd();

// --- Accepted and ignored, for callers written for a real GL ---

void glBindTexture(GLenum target, GLuint texture);
void glDisable(GLenum cap);
void glEnable(GLenum cap);
void glFinish();
void glGetDoublev(GLenum pname, GLdouble* params);
void glHint(GLenum target, GLenum mode);
void glLightModeli(GLenum pname, GLint param);
void glOrtho(GLdouble left, GLdouble right, GLdouble bottom, GLdouble top, GLdouble zNear,
             GLdouble zFar);
void glShadeModel(GLenum mode);
void glTexCoord2f(GLfloat s, GLfloat t);
void glTexParameteri(GLenum target, GLenum pname, GLint param);

// --- Fragment shaders (TinyShader) and their attribute records ---
// Index k of a record belongs to vertex k of the triangle.

// Flat colour (the record is 4 RGBA bytes) times the last normal's shade.
int constant_normal_shader(const void* attributes, unsigned char color[4], double b0, double b1,
                           double b2);
struct TextureAttributes {
  double t[3];
};
// Interpolated texture coordinate, times the last normal's shade.
int constant_normal_texture_shader(const void* attributes, unsigned char color[4], double b0,
                                   double b1, double b2);
struct ColorAttributes {
  double c[3][3];
};
// Interpolated vertex colour, times the last normal's shade.
int constant_normal_color_shader(const void* attributes, unsigned char color[4], double b0,
                                 double b1, double b2);
struct NormalAttributes {
  double n[3][3];
};
// The flat colour times the shade of the interpolated normal.
int vertex_normal_shader(const void* attributes, unsigned char color[4], double b0, double b1,
                         double b2);
struct NormalTextureAttributes {
  double n[3][3];
  double t[3];
};
// The texel of the interpolated coordinate times the interpolated shade.
int vertex_normal_texture_shader(const void* attributes, unsigned char color[4], double b0,
                                 double b1, double b2);
struct NormalColorAttributes {
  double n[3][3];
  double c[3][3];
};
// The interpolated colour times the interpolated shade.
int vertex_normal_color_shader(const void* attributes, unsigned char color[4], double b0,
                               double b1, double b2);

// --- State, for tests and diagnostics ---

struct MatrixStack {
  double* buffer;  // 16 doubles per saved matrix; null when empty
  int len;         // bytes in use
};

struct Light {
  float diffuse;
  double position[4];
  double direction[3];
};

struct FbTinyState {
  double modelview0[16], projection0[16];
  double* current;
  MatrixStack modelview_stack, projection_stack;
  int Mode;
  Vec4 vertex[NVERTMAX];
  double normal[NVERTMAX][3];
  double color[NVERTMAX][3];
  double texcoord[NVERTMAX];
  int nvertex, nnormal, ncolor, ntexture;
  Vec4 startv;
  unsigned char FgColor[4];
  unsigned char clear[4];
  float LineWidth, PointSize;
  int Face;
  float texture[TEXTURE_WIDTH][3];
  float constant_normal_shade;
  Light Light0;
};

// The whole state of the software GL.
const FbTinyState& fb_tiny_state();

// Puts every piece of the state back to its value at program start
// (releasing the matrix stacks), so that tests can start afresh.
void fb_tiny_reset();

}  // namespace oc
