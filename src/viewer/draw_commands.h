// The drawing commands' rows of the command table: their parameters with
// the defaults of the command language, and the rows that the dispatcher
// of `process_line` reads. The drawing module provides the commands; each
// row is where its drawing function is called.
#pragma once

#include "viewer/parse.h"

namespace oc {

struct DrawVofArgs {
  char *c = nullptr, *s = nullptr;
  bool edges = false;
  double larger = 0;
  int filled = 0;
  char* color = nullptr;
  double min = 0, max = 0, spread = 0;
  bool linear = false;
  float fc[3] = {0, 0, 0}, lc[3] = {0, 0, 0};
  float lw = 1;
};
inline auto params(DrawVofArgs& a) {
  return param_table(param("c", a.c), param("s", a.s), param("edges", a.edges),
                     param("larger", a.larger), param("filled", a.filled),
                     param("color", a.color), param("min", a.min), param("max", a.max),
                     param("spread", a.spread), param("linear", a.linear), param("fc", a.fc),
                     param("lc", a.lc), param("lw", a.lw));
}

struct IsolineArgs {
  char* phi = nullptr;
  double val = 0;
  int n = 1;
  bool edges = false;
  double larger = 0;
  int filled = 0;
  char* color = nullptr;
  double min = 0, max = 0, spread = 0;
  bool linear = false;
  float fc[3] = {0, 0, 0}, lc[3] = {0, 0, 0};
  float lw = 1;
};
inline auto params(IsolineArgs& a) {
  return param_table(param("phi", a.phi), param("val", a.val), param("n", a.n),
                     param("edges", a.edges), param("larger", a.larger),
                     param("filled", a.filled), param("color", a.color), param("min", a.min),
                     param("max", a.max), param("spread", a.spread), param("linear", a.linear),
                     param("fc", a.fc), param("lc", a.lc), param("lw", a.lw));
}

struct CellsArgs {
  double n[3] = {0, 0, 1};
  double alpha = 0;
  float lc[3] = {0, 0, 0};
  float lw = 1;
};
inline auto params(CellsArgs& a) {
  return param_table(param("n", a.n), param("alpha", a.alpha), param("lc", a.lc),
                     param("lw", a.lw));
}

struct VectorsArgs {
  char* u = nullptr;
  double scale = 1;
  float lc[3] = {0, 0, 0};
  float lw = 1;
};
inline auto params(VectorsArgs& a) {
  return param_table(param("u", a.u), param("scale", a.scale), param("lc", a.lc),
                     param("lw", a.lw));
}

struct SquaresArgs {
  char *color = nullptr, *z = nullptr;
  double min = 0, max = 0, spread = 0;
  bool linear = false;
  float fc[3] = {0, 0, 0}, lc[3] = {0, 0, 0};
  double n[3] = {0, 0, 1};
  double alpha = 0;
};
inline auto params(SquaresArgs& a) {
  return param_table(param("color", a.color), param("z", a.z), param("min", a.min),
                     param("max", a.max), param("spread", a.spread), param("linear", a.linear),
                     param("fc", a.fc), param("lc", a.lc), param("n", a.n),
                     param("alpha", a.alpha));
}

struct BoxArgs {
  bool notics = false;
  float lc[3] = {0, 0, 0};
  float lw = 1;
};
inline auto params(BoxArgs& a) {
  return param_table(param("notics", a.notics), param("lc", a.lc), param("lw", a.lw));
}

struct IsosurfaceArgs {
  char* f = nullptr;
  double v = 0;
  char* color = nullptr;
  double min = 0, max = 0, spread = 0;
  bool linear = false;
  float fc[3] = {0, 0, 0}, lc[3] = {0, 0, 0};
  float lw = 1;
};
inline auto params(IsosurfaceArgs& a) {
  return param_table(param("f", a.f), param("v", a.v), param("color", a.color),
                     param("min", a.min), param("max", a.max), param("spread", a.spread),
                     param("linear", a.linear), param("fc", a.fc), param("lc", a.lc),
                     param("lw", a.lw));
}

struct DrawStringArgs {
  char* str = nullptr;
  int pos = 0;
  float size = 40;
  float lc[3] = {0, 0, 0};
  float lw = 1;
};
inline auto params(DrawStringArgs& a) {
  return param_table(param("str", a.str), param("pos", a.pos), param("size", a.size),
                     param("lc", a.lc), param("lw", a.lw));
}

struct LabelsArgs {
  char* f = nullptr;
  float lc[3] = {0, 0, 0};
  float lw = 1;
};
inline auto params(LabelsArgs& a) {
  return param_table(param("f", a.f), param("lc", a.lc), param("lw", a.lw));
}

// The drawing commands' rows, ended by a null name.
extern const Command draw_commands[];

// The rows of the command language: each runs its command with the parsed
// parameters and the fixed values of the arguments that a command line
// cannot set (jet, no colour bar, the default bar layout); the result is
// the row's result.

bool draw_vof(DrawVofArgs& a);
// False in the octree build, after a good parse.
bool isoline(IsolineArgs& a);
bool cells(CellsArgs& a);
bool vectors(VectorsArgs& a);
bool squares(SquaresArgs& a);
bool box(BoxArgs& a);
bool isosurface(IsosurfaceArgs& a);
bool draw_string(DrawStringArgs& a);
bool labels(LabelsArgs& a);

// The drawing commands' rows, ended by a null name.
extern const Command draw_commands[];

}  // namespace oc
