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

}  // namespace oc
