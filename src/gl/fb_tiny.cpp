/*
 * Implements a small subset of immediate-mode OpenGL in software, drawing into the framebuffer
 * that TinyFramebuffer points to. Matrix, light and attribute calls change one shared state.
 * glVertex3d transforms a vertex at once by the modelview and then the projection matrix, and
 * draws points, lines and quads as soon as they are complete. Fans and polygons are gathered until
 * glEnd, which picks a shading rule from the number of normals, texture coordinates and colours
 * received. Drawing calls therefore belong between glBegin and glEnd, with matrices and light set
 * beforehand.
 */
#include "gl/fb_tiny.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "fatal.h"

namespace oc {

namespace {

constexpr double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// One state for the whole program, with no locking. The names below are bound to its members, so
// resetting it in place keeps them valid.
FbTinyState state;

// The state under the names the checks print.
double* const modelview0 = state.modelview0;
double* const projection0 = state.projection0;
// A reference to the pointer itself: glMatrixMode redirects it to one of the two matrices, and the
// matrix calls write through it.
double*& current = state.current;
int& Mode = state.Mode;
Vec4* const vertex = state.vertex;
double (*const normal)[3] = state.normal;
double (*const color)[3] = state.color;
double* const texcoord = state.texcoord;
int& nvertex = state.nvertex;
int& nnormal = state.nnormal;
int& ncolor = state.ncolor;
int& ntexture = state.ntexture;
unsigned char* const FgColor = state.FgColor;
Light& Light0 = state.Light0;

// Bytes of one saved matrix.
constexpr int SIZE = 16 * sizeof(double);
// Marks the calls that this GL does not implement.
constexpr bool not_implemented = false;

// Sets the stacks to null without freeing them, so a caller that may have pushed matrices must
// free the buffers first. The projection matrix starts as the current one: select GL_MODELVIEW
// before changing the modelview.
void initialise() {
  std::memcpy(state.modelview0, identity, sizeof(identity));
  std::memcpy(state.projection0, identity, sizeof(identity));
  state.current = state.projection0;
  state.modelview_stack = {nullptr, 0};
  state.projection_stack = {nullptr, 0};
  state.Mode = -1;
  state.nvertex = state.nnormal = state.ncolor = state.ntexture = 0;
  state.startv = {0, 0, 0, 1};
  const unsigned char fg[4] = {0, 0, 0, 255}, clear[4] = {255, 255, 255, 0};
  std::memcpy(state.FgColor, fg, 4);
  std::memcpy(state.clear, clear, 4);
  state.LineWidth = 1.0f;
  state.PointSize = 4.0f;
  state.Face = 0;
  std::memset(state.texture, 0, sizeof(state.texture));
  state.constant_normal_shade = 1.0f;
  // The direction stays zero until a light position is set or the modelview matrix is queried.
  // Until then every normal gets the minimum shade, 0.2.
  state.Light0 = {1.0f, {0, 0, 50, 0}, {0, 0, 0}};
}

// The comma expression runs the set-up during static initialisation, so drawing code needs no
// explicit start call.
const bool initialised = (initialise(), true);

void empty_arrays() { nvertex = nnormal = ncolor = ntexture = 0; }

// A value truncated toward zero; values no int can hold (and NaN) give 0
// instead of undefined behaviour.
inline int int_trunc(double v) {
  // Written as a negated range test because comparisons with NaN are false, which sends NaN to 0
  // as well. The lower bound itself also gives 0.
  if (!(v > -2147483648.0 && v < 2147483648.0)) return 0;
  return static_cast<int>(v);
}

// The same kept modulo 256, as a byte.
inline unsigned char byte_trunc(double v) { return static_cast<unsigned char>(int_trunc(v)); }

// Shade of a unit normal: both faces are lit alike.
inline float shade_of(const double n[3]) {
  const double* L = Light0.direction;
  const double d = n[0] * L[0] + n[1] * L[1] + n[2] * L[2];
  // The 0.2 is a floor for surfaces edge-on to the light, and the sum is capped at 1 so that a
  // colour byte cannot overflow. With diffuse 1, a normal at 60 degrees to the light gives 0.5 +
  // 0.2 = 0.7.
  return std::fmin(1.0f, float(std::fabs(d)) * Light0.diffuse + 0.2f);
}

// Texel of a coordinate, clamped to the texture; NaN (which an infinite
// vertex coordinate gives wherever its weight is 0) takes texel 0.
inline const float* texel(double t) {
  // A coordinate of 0.5 gives int(127.5) = 127 and exactly 1 gives 255. The negated test sends NaN
  // to texel 0 together with the negative values.
  const int index = !(t >= 0) ? 0 : t > 1 ? TEXTURE_WIDTH - 1 : int(255 * t);
  return state.texture[index];
}

inline double mix(double b0, double b1, double b2, double a0, double a1, double a2) {
  return b0 * a0 + b1 * a1 + b2 * a2;
}

// Shade at a pixel from the three vertex normals.
inline float pixel_shade(const double n[3][3], double b0, double b1, double b2) {
  // Blending unit normals shortens them: halfway between (1, 0, 0) and (0, 1, 0) the length is
  // about 0.71, which would darken the middle of a triangle without the division. A zero sum is
  // left as it is and gets the shade 0.2.
  double m[3];
  for (int k = 0; k < 3; k++) m[k] = mix(b0, b1, b2, n[0][k], n[1][k], n[2][k]);
  const double length = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
  if (length != 0.)
    for (double& c : m) c /= length;
  return shade_of(m);
}

inline void shade_texel(float s, const float* rgb, unsigned char out[4]) {
  // Truncates twice, first the colour to a whole number and then its shaded value. A component 0.5
  // at shade 0.7 gives 127, then 88.9, stored as 88; a single truncation of 89.25 would give 89.
  for (int k = 0; k < 3; k++) out[k] = byte_trunc(s * float(int_trunc(255 * rgb[k])));
  out[3] = 255;
}

}  // namespace

// --- The six shaders, as inline rules (for the pixel loops) and as
// TinyShader functions (for callers of tiny_triangle) ---

namespace {

inline void constant_normal(const unsigned char c[4], unsigned char out[4]) {
  // Uses the shade left by the latest glNormal3d, or 1 if there was none since the reset. Alpha is
  // copied unshaded.
  const float s = state.constant_normal_shade;
  for (int k = 0; k < 3; k++) out[k] = byte_trunc(s * c[k]);
  out[3] = c[3];
}

inline void constant_normal_texture(const TextureAttributes& a, unsigned char out[4], double b0,
                                    double b1, double b2) {
  shade_texel(state.constant_normal_shade, texel(mix(b0, b1, b2, a.t[0], a.t[1], a.t[2])), out);
}

inline void shade_color(float s, const double c[3][3], unsigned char out[4], double b0, double b1,
                        double b2) {
  for (int k = 0; k < 3; k++)
    out[k] = byte_trunc(s * float(int_trunc(255 * mix(b0, b1, b2, c[0][k], c[1][k], c[2][k]))));
  out[3] = 255;
}

inline void constant_normal_color(const ColorAttributes& a, unsigned char out[4], double b0,
                                  double b1, double b2) {
  shade_color(state.constant_normal_shade, a.c, out, b0, b1, b2);
}

inline void vertex_normal(const NormalAttributes& a, unsigned char out[4], double b0, double b1,
                          double b2) {
  // The base colour is that of the latest glColor3f, the same over the whole fan; the shade alone
  // varies from pixel to pixel.
  const float s = pixel_shade(a.n, b0, b1, b2);
  for (int k = 0; k < 3; k++) out[k] = byte_trunc(s * FgColor[k]);
  out[3] = FgColor[3];
}

inline void vertex_normal_texture(const NormalTextureAttributes& a, unsigned char out[4],
                                  double b0, double b1, double b2) {
  shade_texel(pixel_shade(a.n, b0, b1, b2), texel(mix(b0, b1, b2, a.t[0], a.t[1], a.t[2])), out);
}

inline void vertex_normal_color(const NormalColorAttributes& a, unsigned char out[4], double b0,
                                double b1, double b2) {
  shade_color(pixel_shade(a.n, b0, b1, b2), a.c, out, b0, b1, b2);
}

}  // namespace

// Here attributes points to four colour bytes, not to a record. The other five shaders cast it to
// their own record type, so the caller must pair each shader with the matching one.
int constant_normal_shader(const void* attributes, unsigned char out[4], double, double, double) {
  constant_normal(static_cast<const unsigned char*>(attributes), out);
  return 0;
}

int constant_normal_texture_shader(const void* attributes, unsigned char out[4], double b0,
                                   double b1, double b2) {
  constant_normal_texture(*static_cast<const TextureAttributes*>(attributes), out, b0, b1, b2);
  return 0;
}

int constant_normal_color_shader(const void* attributes, unsigned char out[4], double b0,
                                 double b1, double b2) {
  constant_normal_color(*static_cast<const ColorAttributes*>(attributes), out, b0, b1, b2);
  return 0;
}

int vertex_normal_shader(const void* attributes, unsigned char out[4], double b0, double b1,
                         double b2) {
  vertex_normal(*static_cast<const NormalAttributes*>(attributes), out, b0, b1, b2);
  return 0;
}

int vertex_normal_texture_shader(const void* attributes, unsigned char out[4], double b0,
                                 double b1, double b2) {
  vertex_normal_texture(*static_cast<const NormalTextureAttributes*>(attributes), out, b0, b1, b2);
  return 0;
}

int vertex_normal_color_shader(const void* attributes, unsigned char out[4], double b0, double b1,
                               double b2) {
  vertex_normal_color(*static_cast<const NormalColorAttributes*>(attributes), out, b0, b1, b2);
  return 0;
}

// --- State access ---

const FbTinyState& fb_tiny_state() { return state; }

// The buffers are freed before initialise() overwrites their pointers. References obtained from
// fb_tiny_state() stay valid, and the framebuffer is not touched.
void fb_tiny_reset() {
  std::free(state.modelview_stack.buffer);
  std::free(state.projection_stack.buffer);
  initialise();
}

// --- Matrices ---

namespace {

MatrixStack* current_stack() {
  // No matrix mode is stored: the address in current tells which stack applies.
  return current == modelview0 ? &state.modelview_stack : &state.projection_stack;
}

// The light direction: the first three components of M^T p, normalised.
void update_light_direction() {
  // Normals are stored without being transformed, so the light is brought to them instead: for a
  // rotation the transpose is the inverse. With the identity matrix, the position (0, 0, 50, 0)
  // gives the direction (0, 0, 1). The result must be refreshed after the modelview changes, which
  // the matrix calls do not do themselves.
  const double* m = modelview0;
  const double* p = Light0.position;
  double d[3];
  for (int i = 0; i < 3; i++)
    d[i] = m[4 * i] * p[0] + m[4 * i + 1] * p[1] + m[4 * i + 2] * p[2] + m[4 * i + 3] * p[3];
  const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (length != 0.)
    for (double& c : d) c /= length;
  std::memcpy(Light0.direction, d, sizeof(d));
}

// c = m (x, y, z, w), m in GL order, in double precision.
Vec4 transform(const double* m, Vec4 v) {
  double r[4];
  // Columns are contiguous, so row i is found at m[i], m[4 + i], m[8 + i] and m[12 + i]. The
  // result stays homogeneous: there is no division by w here.
  for (int i = 0; i < 4; i++) r[i] = m[i] * v.x + m[4 + i] * v.y + m[8 + i] * v.z + m[12 + i] * v.w;
  return {r[0], r[1], r[2], r[3]};
}

}  // namespace

void glMatrixMode(GLenum mode) {
  if (mode == GL_MODELVIEW)
    current = modelview0;
  else if (mode == GL_PROJECTION)
    current = projection0;
  else
    OC_CHECK(0);
}

void glLoadIdentity() { std::memcpy(current, identity, sizeof(identity)); }

void glLoadMatrixd(const GLdouble* m) { std::memcpy(current, m, 16 * sizeof(double)); }

// Replaces the current matrix C by C m, so the newest transformation is the first applied to a
// vertex. Each partial sum is rounded to float although the matrix is stored in double. The
// product is built in r because all of the current matrix is still being read.
void glMultMatrixf(const GLfloat* m) {
  double r[16];
  for (int col = 0; col < 4; col++)
    for (int row = 0; row < 4; row++) {
      float sum = 0;
      for (int k = 0; k < 4; k++) sum = float(sum + current[4 * k + row] * double(m[4 * col + k]));
      r[4 * col + row] = sum;
    }
  std::memcpy(current, r, sizeof(r));
}

void glScalef(GLfloat x, GLfloat y, GLfloat z) {
  const float m[16] = {x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1};
  glMultMatrixf(m);
}

void glTranslatef(GLfloat x, GLfloat y, GLfloat z) {
  // The offsets sit in elements 12 to 14, the fourth column in this storage order.
  const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
  glMultMatrixf(m);
}

void glRotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z) {
  // The rotation formula needs a unit axis; the test avoids dividing by zero.
  const float length = std::sqrt(x * x + y * y + z * z);
  if (length > 0) {
    x /= length;
    y /= length;
    z /= length;
  }
  const float a = float(angle * M_PI / 180);
  // Sine and cosine in double precision, then rounded.
  const float s = float(std::sin(double(a))), c = float(std::cos(double(a))), t = 1 - c;
  // Each source row is one column of the matrix. For 90 degrees about z, the first column is about
  // (0, 1, 0), so the x axis turns onto the y axis.
  const float m[16] = {x * x * t + c,     y * x * t + z * s, x * z * t - y * s, 0,
                       x * y * t - z * s, y * y * t + c,     y * z * t + x * s, 0,
                       x * z * t + y * s, y * z * t - x * s, z * z * t + c,     0,
                       0,                 0,                 0,                 1};
  glMultMatrixf(m);
}

// The length counts bytes, not matrices: two pushes take it from 0 to 128 to 256 with 8-byte
// doubles. realloc on the null buffer of an empty stack allocates it.
void glPushMatrix() {
  MatrixStack* s = current_stack();
  void* grown = std::realloc(s->buffer, size_t(s->len) + SIZE);
  if (!grown) fatal(1, "glPushMatrix(): error: out of memory\n");
  s->buffer = static_cast<double*>(grown);
  // The cast makes the offset count in bytes, as the length does.
  std::memcpy(reinterpret_cast<char*>(s->buffer) + s->len, current, SIZE);
  s->len += SIZE;
}

// Popping an empty stack fails the check. The buffer keeps its size while matrices remain and is
// released with the last one, leaving the null pointer that the next push expects.
void glPopMatrix() {
  MatrixStack* s = current_stack();
  OC_CHECK(s->len >= SIZE);
  s->len -= SIZE;
  std::memcpy(current, reinterpret_cast<char*>(s->buffer) + s->len, SIZE);
  if (s->len == 0) {
    std::free(s->buffer);
    s->buffer = nullptr;
  }
}

// --- Queries ---

void glGetFloatv(GLenum pname, GLfloat* params) {
  // This query has a side effect: it recomputes the light direction from the present modelview
  // matrix. After a glRotatef or glLoadMatrixd, the old direction stays in use until this query or
  // a new light position.
  if (pname == GL_MODELVIEW_MATRIX) {
    for (int k = 0; k < 16; k++) params[k] = float(modelview0[k]);
    update_light_direction();
  } else if (pname == GL_PROJECTION_MATRIX) {
    for (int k = 0; k < 16; k++) params[k] = float(projection0[k]);
  } else
    OC_CHECK(not_implemented);
}

void glGetIntegerv(GLenum pname, GLint* params) {
  OC_CHECK(TinyFramebuffer);
  if (pname == GL_VIEWPORT) {
    // The viewport is the whole framebuffer, with its origin at 0, 0.
    params[0] = params[1] = 0;
    params[2] = TinyFramebuffer->width;
    params[3] = TinyFramebuffer->height;
  } else
    OC_CHECK(not_implemented);
}

GLenum glGetError() { return GL_NO_ERROR; }

// --- Light, material, texture, colours ---

void glLightfv(GLenum light, GLenum pname, const GLfloat* params) {
  OC_CHECK(light == GL_LIGHT0);
  if (pname == GL_DIFFUSE) {
    // One diffuse intensity is stored, so coloured light is refused.
    OC_CHECK(params[0] == params[1] && params[1] == params[2]);
    Light0.diffuse = params[0];
  } else if (pname == GL_POSITION) {
    // The position is kept as given; the modelview matrix enters through the direction alone.
    for (int k = 0; k < 4; k++) Light0.position[k] = params[k];
    update_light_direction();
  } else
    OC_CHECK(not_implemented);
}

void glColorMaterial(GLenum face, GLenum) {
  // The face is kept as 1, -1 or 0 and handed to the triangle routine for quads and fans alike.
  // The second argument is ignored.
  if (face == GL_FRONT)
    state.Face = 1;
  else if (face == GL_BACK)
    state.Face = -1;
  else if (face == GL_FRONT_AND_BACK)
    state.Face = 0;
  else
    OC_CHECK(0);
}

void glTexImage1D(GLenum target, GLint level, GLint internalFormat, GLsizei width, GLint border,
                  GLenum format, GLenum type, const GLvoid* data) {
  OC_CHECK(target == GL_TEXTURE_1D && level == 0 && internalFormat == GL_RGB &&
           width == TEXTURE_WIDTH && border == 0 && format == GL_RGB && type == GL_FLOAT);
  // Copies the full size of the texture whatever the arguments, which is why the width, format and
  // type are checked first. The caller's data is not needed afterwards.
  std::memcpy(state.texture, data, sizeof(state.texture));
}

void glClearColor(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha) {
  const float c[4] = {red, green, blue, alpha};
  for (int k = 0; k < 4; k++) state.clear[k] = byte_trunc(255 * c[k]);
}

void glClear(GLbitfield mask) {
  OC_CHECK(TinyFramebuffer);
  framebuffer_clear(TinyFramebuffer, mask & GL_COLOR_BUFFER_BIT, mask & GL_DEPTH_BUFFER_BIT,
                    state.clear);
}

void glLineWidth(GLfloat width) { state.LineWidth = width; }

void glPointSize(GLfloat size) { state.PointSize = size; }

void glColor3f(GLfloat red, GLfloat green, GLfloat blue) {
  OC_CHECK(TinyFramebuffer);
  // The slot count is emptied by glBegin and by each finished point, line pair or quad, and at
  // most NVERTMAX colours fit between two such points.
  OC_CHECK(ncolor < NVERTMAX);
  color[ncolor][0] = red;
  color[ncolor][1] = green;
  color[ncolor][2] = blue;
  ncolor++;
  // Components are expected in 0 to 1. Larger ones wrap instead of saturating: 2 gives 510, stored
  // as 254. Alpha keeps its initial 255.
  FgColor[0] = byte_trunc(255 * red);
  FgColor[1] = byte_trunc(255 * green);
  FgColor[2] = byte_trunc(255 * blue);
}

void glNormal3d(GLdouble nx, GLdouble ny, GLdouble nz) {
  OC_CHECK(TinyFramebuffer);
  OC_CHECK(nnormal < NVERTMAX);
  double n[3] = {nx, ny, nz};
  const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
  if (length != 0.)
    for (double& c : n) c /= length;
  std::memcpy(normal[nnormal++], n, sizeof(n));
  // The shade is computed with the light direction of this moment, so the light must be up to date
  // before the normal is given. A zero normal stays zero and gives 0.2.
  state.constant_normal_shade = shade_of(n);
}

void glTexCoord1d(GLdouble s) {
  OC_CHECK(TinyFramebuffer);
  OC_CHECK(ntexture < NVERTMAX);
  texcoord[ntexture++] = s;
}

// --- Primitives ---

void glBegin(GLenum mode) {
  // A negative mode means that no primitive is open, so nested calls fail here.
  OC_CHECK(Mode < 0);
  Mode = int(mode);
  // Attributes given before glBegin leave the arrays but survive as the foreground colour and the
  // constant shade. That is how flat-coloured primitives are specified.
  empty_arrays();
}

void glVertex3d(GLdouble x, GLdouble y, GLdouble z) {
  OC_CHECK(TinyFramebuffer);
  OC_CHECK(Mode >= 0);
  OC_CHECK(nvertex < NVERTMAX);
  // Vertices are transformed on arrival, so a later matrix change does not move those already
  // given.
  const Vec4 c = transform(projection0, transform(modelview0, {x, y, z, 1}));
  vertex[nvertex++] = c;
  Framebuffer* fb = TinyFramebuffer;
  switch (Mode) {
    case GL_POINTS:
      tiny_point(FgColor, fb, c, state.PointSize);
      empty_arrays();
      break;
    case GL_LINES:
      // The line takes the colour in force when its second vertex arrives.
      if (nvertex == 2) {
        tiny_line(FgColor, fb, vertex[0], vertex[1], state.LineWidth);
        empty_arrays();
      }
      break;
    case GL_LINE_STRIP:
    case GL_LINE_LOOP:
      if (nvertex == 1)
        state.startv = c;
      else {
        // From the second vertex on, each one draws a segment and then moves to slot 0 as the
        // start of the next. Colours are not emptied here, so a long strip is limited to NVERTMAX
        // glColor3f calls.
        tiny_line(FgColor, fb, vertex[0], vertex[1], state.LineWidth);
        vertex[0] = vertex[1];
        nvertex = 1;
      }
      break;
    case GL_QUADS:
      if (nvertex == 4) {
        // Quads are flat: the normal must come before glBegin, and texture coordinates are
        // refused. A colour given per vertex is not blended; the latest one fills the whole quad.
        OC_CHECK(nnormal == 0);
        OC_CHECK(ntexture == 0);
        unsigned char shaded[4];
        // All pixels share one colour, so it is shaded once here and merely copied per pixel.
        constant_normal(FgColor, shaded);
        auto flat = [&shaded](unsigned char out[4], double, double, double) {
          std::memcpy(out, shaded, 4);
          return 0;
        };
        // The quad is cut along the diagonal from vertex 1 to vertex 3. Both triangles keep the
        // winding of the quad, so the face setting treats them alike.
        tiny_triangle_with(vertex[0], vertex[1], vertex[3], state.Face, fb, flat);
        tiny_triangle_with(vertex[1], vertex[2], vertex[3], state.Face, fb, flat);
        empty_arrays();
      }
      break;
    case GL_TRIANGLE_FAN:
    case GL_POLYGON:
      // Nothing is drawn yet: glEnd needs the complete attribute counts to choose a shader.
      break;
    default:
      OC_CHECK(not_implemented);
  }
}

void glVertex3f(GLfloat x, GLfloat y, GLfloat z) { glVertex3d(x, y, z); }

namespace {

void warn(int line, const char* format, int a, int b) {
  fprintf(stderr, "%s:%d: warning: ", "fb_tiny", line);
  fprintf(stderr, format, a, b);
  fflush(stderr);
}

// Draws the fan (v_i, v_i+1, v_0), i = 1 .. nvertex - 2, with the shader
// rule `shade(record, out, b0, b1, b2)` and the record that `fill(record,
// a, b, c)` builds from the attributes of three vertices.
template <class Record, class Fill, class Shade>
void draw_fan(Fill&& fill, Shade&& shade) {
  Framebuffer* fb = TinyFramebuffer;
  for (int i = 1; i + 1 < nvertex; i++) {
    Record record;
    // The attributes must be filled in the order of the vertices passed below, since b0, b1 and b2
    // weight them by position. Five vertices give the triangles (1, 2, 0), (2, 3, 0) and (3, 4,
    // 0).
    fill(record, i, i + 1, 0);
    tiny_triangle_with(vertex[i], vertex[i + 1], vertex[0], state.Face, fb,
                       [&record, &shade](unsigned char out[4], double b0, double b1, double b2) {
                         shade(record, out, b0, b1, b2);
                         return 0;
                       });
  }
}

void copy3(double dst[3][3], const double (*src)[3], int a, int b, int c) {
  std::memcpy(dst[0], src[a], sizeof(dst[0]));
  std::memcpy(dst[1], src[b], sizeof(dst[1]));
  std::memcpy(dst[2], src[c], sizeof(dst[2]));
}

void texcoords3(double dst[3], int a, int b, int c) {
  dst[0] = texcoord[a];
  dst[1] = texcoord[b];
  dst[2] = texcoord[c];
}

// Picks the shader of a fan from the attribute counts and draws it.
void end_fan() {
  // Fewer than three vertices draw nothing, without a warning. Beyond that, a count that fits no
  // rule prints a warning and drops the whole fan: 4 vertices with 4 normals and 1 colour are not
  // drawn.
  if (nvertex < 3) return;
  if (nnormal != 0) {
    if (nnormal != nvertex) return warn(584, "%d != %d\n", nnormal, nvertex);
    // Tested before the colours, so a full set of texture coordinates wins over them. An
    // incomplete set is passed over and the colours decide.
    if (ntexture == nnormal)
      return draw_fan<NormalTextureAttributes>(
          [](NormalTextureAttributes& r, int a, int b, int c) {
            copy3(r.n, normal, a, b, c);
            texcoords3(r.t, a, b, c);
          },
          vertex_normal_texture);
    if (ncolor == 0)
      return draw_fan<NormalAttributes>(
          [](NormalAttributes& r, int a, int b, int c) { copy3(r.n, normal, a, b, c); },
          vertex_normal);
    if (ncolor != nnormal) {
      fprintf(stderr, "%s:%d: warning: %d, %d, %d\n", "fb_tiny", 581, ntexture, ncolor, nnormal);
      fflush(stderr);
      return;
    }
    return draw_fan<NormalColorAttributes>(
        [](NormalColorAttributes& r, int a, int b, int c) {
          copy3(r.n, normal, a, b, c);
          copy3(r.c, color, a, b, c);
        },
        vertex_normal_color);
  }
  if (ntexture == nvertex)
    return draw_fan<TextureAttributes>(
        [](TextureAttributes& r, int a, int b, int c) { texcoords3(r.t, a, b, c); },
        constant_normal_texture);
  // Without per-vertex attributes the colour is constant, so it is shaded once and the record
  // stays empty.
  if (ncolor == 0) {
    struct Flat {};
    unsigned char shaded[4];
    constant_normal(FgColor, shaded);
    return draw_fan<Flat>([](Flat&, int, int, int) {},
                          [&shaded](const Flat&, unsigned char out[4], double, double, double) {
                            std::memcpy(out, shaded, 4);
                          });
  }
  if (ncolor != nvertex) return warn(557, "%d != %d\n", ncolor, nvertex);
  draw_fan<ColorAttributes>(
      [](ColorAttributes& r, int a, int b, int c) { copy3(r.c, color, a, b, c); },
      constant_normal_color);
}

}  // namespace

void glEnd() {
  OC_CHECK(TinyFramebuffer && Mode >= 0);
  // An unfinished line pair or quad is discarded. A loop is closed from slot 0, which holds its
  // last vertex, to the saved first one; drawing must precede the emptying of the arrays below.
  if (Mode == int(GL_TRIANGLE_FAN) || Mode == int(GL_POLYGON))
    end_fan();
  else if (Mode == int(GL_LINE_LOOP) && nvertex > 0)
    tiny_line(FgColor, TinyFramebuffer, vertex[0], state.startv, state.LineWidth);
  Mode = -1;
  empty_arrays();
}

// --- Accepted and ignored ---

void glBindTexture(GLenum, GLuint) {}
void glDisable(GLenum) {}
void glEnable(GLenum) {}
void glFinish() {}
// Writes nothing: the caller's array keeps its earlier contents.
void glGetDoublev(GLenum, GLdouble*) {}
void glHint(GLenum, GLenum) {}
void glLightModeli(GLenum, GLint) {}
// The projection matrix is left unchanged; glLoadMatrixd and glMultMatrixf do act on it.
void glOrtho(GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble) {}
// Flat or smooth shading follows from the attributes given, not from this call.
void glShadeModel(GLenum) {}
void glTexCoord2f(GLfloat, GLfloat) {}
void glTexParameteri(GLenum, GLenum, GLint) {}

}  // namespace oc
