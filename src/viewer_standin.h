// What the display server takes from the viewer: the geometry-capture
// record, the command language's entry point and the interface table.
// Until the viewer's own module is in the build, viewer_standin.cpp gives
// the servers a command language without commands and an empty interface
// table, so that they run end to end.
#pragma once

#include "common.h"

namespace oc {

// The geometry-capture record; capture is on while its arrays exist.
struct VertexBufferRecord {
  Array* position;  // three floats per vertex
  Array* normal;    // three floats per normal
  Array* color;     // three floats per colour
  Array* index;     // 32-bit vertex indices
  float modelview[16];
  int type;         // -1 none yet, 0 lines, 1 triangles
  int dim;          // largest vertex dimension seen, -1 none
  int vertex_base;
  int nvertex;
  unsigned char culling;
  int line_loop, lines, line_strip, quads, polygon, fan;
  int mode;
};
extern VertexBufferRecord VertexBuffer;

// Executes one command line (edited in place); false when it failed.
bool process_line(char* line);

// A descriptor writer: writes one JSON member into the buffer of `size`
// bytes and returns its length.
using interface_writer = int (*)(char* buffer, int size);
// The writers of the commands offered to clients, ended by null.
extern interface_writer oculen_interface[];

}  // namespace oc
