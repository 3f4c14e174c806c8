// The GL types and enumerant values of the software GL, with the values of
// the OpenGL 1.x interface so that callers written for it work unchanged.
#pragma once

namespace oc {

using GLenum = unsigned int;
using GLbitfield = unsigned int;
using GLboolean = unsigned char;
using GLint = int;
using GLuint = unsigned int;
using GLsizei = int;
using GLfloat = float;
using GLdouble = double;
using GLvoid = void;

inline constexpr GLboolean GL_FALSE = 0;
inline constexpr GLboolean GL_TRUE = 1;

// Errors
inline constexpr GLenum GL_NO_ERROR = 0;
// glGetError is documented to return GL_NO_ERROR whatever happens, so a caller that compares its
// result with these codes never takes the error branch.
inline constexpr GLenum GL_INVALID_ENUM = 0x0500;
inline constexpr GLenum GL_INVALID_VALUE = 0x0501;
inline constexpr GLenum GL_INVALID_OPERATION = 0x0502;
inline constexpr GLenum GL_STACK_OVERFLOW = 0x0503;
inline constexpr GLenum GL_STACK_UNDERFLOW = 0x0504;
inline constexpr GLenum GL_OUT_OF_MEMORY = 0x0505;
inline constexpr GLenum GL_INVALID_FRAMEBUFFER_OPERATION = 0x0506;

// Primitive modes
inline constexpr GLenum GL_POINTS = 0;
// The modes count up from GL_POINTS at 0, so zero is a valid mode and cannot stand for "no
// primitive open".
inline constexpr GLenum GL_LINES = 1;
inline constexpr GLenum GL_LINE_LOOP = 2;
inline constexpr GLenum GL_LINE_STRIP = 3;
// glBegin does not list this mode, nor GL_TRIANGLE_STRIP or GL_QUAD_STRIP; a lone triangle can go
// through GL_TRIANGLE_FAN or GL_POLYGON.
inline constexpr GLenum GL_TRIANGLES = 4;
inline constexpr GLenum GL_TRIANGLE_STRIP = 5;
inline constexpr GLenum GL_TRIANGLE_FAN = 6;
inline constexpr GLenum GL_QUADS = 7;
inline constexpr GLenum GL_QUAD_STRIP = 8;
inline constexpr GLenum GL_POLYGON = 9;

// Matrices and queries
inline constexpr GLenum GL_MODELVIEW = 0x1700;
inline constexpr GLenum GL_PROJECTION = 0x1701;
// Query name for glGetFloatv, distinct from the GL_MODELVIEW selector of glMatrixMode. Both are
// plain unsigned ints, so the compiler accepts one in place of the other.
inline constexpr GLenum GL_MODELVIEW_MATRIX = 0x0BA6;
inline constexpr GLenum GL_PROJECTION_MATRIX = 0x0BA7;
inline constexpr GLenum GL_VIEWPORT = 0x0BA2;

// Buffers
inline constexpr GLbitfield GL_DEPTH_BUFFER_BIT = 0x0100;
// A separate bit from GL_DEPTH_BUFFER_BIT, so glClear can take both at once: 0x4000 | 0x0100 =
// 0x4100.
inline constexpr GLbitfield GL_COLOR_BUFFER_BIT = 0x4000;

// Lighting and materials
inline constexpr GLenum GL_LIGHTING = 0x0B50;
inline constexpr GLenum GL_LIGHT_MODEL_TWO_SIDE = 0x0B52;
inline constexpr GLenum GL_LIGHT_MODEL_AMBIENT = 0x0B53;
inline constexpr GLenum GL_COLOR_MATERIAL = 0x0B57;
// Same number as GL_COLOR_BUFFER_BIT; the argument position alone tells them apart, since GLenum
// and GLbitfield are the same type.
inline constexpr GLenum GL_LIGHT0 = 0x4000;
inline constexpr GLenum GL_AMBIENT = 0x1200;
inline constexpr GLenum GL_DIFFUSE = 0x1201;
inline constexpr GLenum GL_SPECULAR = 0x1202;
inline constexpr GLenum GL_POSITION = 0x1203;
inline constexpr GLenum GL_AMBIENT_AND_DIFFUSE = 0x1602;
inline constexpr GLenum GL_FRONT = 0x0404;
inline constexpr GLenum GL_BACK = 0x0405;
// The faces are enumerants, not bits: GL_FRONT | GL_BACK gives 0x0405, which is GL_BACK again, so
// both faces need this value.
inline constexpr GLenum GL_FRONT_AND_BACK = 0x0408;

// Capabilities, shading and hints
inline constexpr GLenum GL_LINE_SMOOTH = 0x0B20;
// glEnable and glDisable ignore their argument, so this has no effect on culling; glColorMaterial
// picks the faces drawn.
inline constexpr GLenum GL_CULL_FACE = 0x0B44;
inline constexpr GLenum GL_DEPTH_TEST = 0x0B71;
inline constexpr GLenum GL_NORMALIZE = 0x0BA1;
inline constexpr GLenum GL_DITHER = 0x0BD0;
inline constexpr GLenum GL_BLEND = 0x0BE2;
inline constexpr GLenum GL_POLYGON_OFFSET_FILL = 0x8037;
inline constexpr GLenum GL_PERSPECTIVE_CORRECTION_HINT = 0x0C50;
inline constexpr GLenum GL_POLYGON_SMOOTH_HINT = 0x0C53;
inline constexpr GLenum GL_DONT_CARE = 0x1100;
inline constexpr GLenum GL_FASTEST = 0x1101;
inline constexpr GLenum GL_NICEST = 0x1102;
inline constexpr GLenum GL_FLAT = 0x1D00;
inline constexpr GLenum GL_SMOOTH = 0x1D01;

// Textures
inline constexpr GLenum GL_TEXTURE_1D = 0x0DE0;
inline constexpr GLenum GL_TEXTURE_2D = 0x0DE1;
// glTexParameteri is ignored, so the filter and wrap values below do not change how the texture is
// sampled.
inline constexpr GLenum GL_TEXTURE_MAG_FILTER = 0x2800;
inline constexpr GLenum GL_TEXTURE_MIN_FILTER = 0x2801;
inline constexpr GLenum GL_TEXTURE_WRAP_S = 0x2802;
inline constexpr GLenum GL_TEXTURE_WRAP_T = 0x2803;
inline constexpr GLenum GL_NEAREST = 0x2600;
inline constexpr GLenum GL_LINEAR = 0x2601;
inline constexpr GLenum GL_CLAMP = 0x2900;
inline constexpr GLenum GL_REPEAT = 0x2901;
inline constexpr GLenum GL_CLAMP_TO_EDGE = 0x812F;

// Pixel formats and types
inline constexpr GLenum GL_UNSIGNED_BYTE = 0x1401;
// With GL_RGB, the layout glTexImage1D expects: 256 texels of 3 floats, 768 floats in all.
inline constexpr GLenum GL_FLOAT = 0x1406;
inline constexpr GLenum GL_RGB = 0x1907;
inline constexpr GLenum GL_RGBA = 0x1908;

}  // namespace oc
