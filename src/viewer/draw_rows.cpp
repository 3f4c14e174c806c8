// The drawing commands as rows of the command language: parsed parameters
// in, the command's own arguments out.
#include <cstring>

#include "viewer/draw.h"
#include "viewer/draw_commands.h"

namespace oc {

namespace {
// Arrays cannot be assigned, so the elements are copied as a block. N and T are deduced from both
// sides, so a differing length or element type fails to compile instead of overrunning.
template <int N, class T>
void copy(T (&to)[N], const T (&from)[N]) {
  memcpy(to, from, sizeof to);
}
}  // namespace

bool draw_vof(DrawVofArgs& a) {
  DrawVofParams p;
  p.c = a.c;
  p.s = a.s;
  p.edges = a.edges;
  p.larger = a.larger;
  p.filled = a.filled;
  p.color = a.color;
  p.min = a.min, p.max = a.max, p.spread = a.spread;
  p.linear = a.linear;
  copy(p.fc, a.fc);
  copy(p.lc, a.lc);
  p.lw = a.lw;
  // The parameter type picks the overload: a DrawVofParams reaches the drawing function, while a
  // DrawVofArgs would call this row again.
  return draw_vof(p);
}

bool isoline(IsolineArgs& a) {
  // The field comes in as phi, so the nested vof parameters receive just the styling; their c and
  // s are not set here.
  IsolineParams p;
  p.phi = a.phi;
  p.val = a.val;
  p.n = a.n;
  p.vof.edges = false;
  p.vof.larger = a.larger;
  p.vof.filled = a.filled;
  p.vof.color = a.color;
  p.vof.min = a.min, p.vof.max = a.max, p.vof.spread = a.spread;
  p.vof.linear = a.linear;
  copy(p.vof.fc, a.fc);
  copy(p.vof.lc, a.lc);
  p.vof.lw = a.lw;
  return isoline(p);
}

bool cells(CellsArgs& a) { return cells(a.n, a.alpha, a.lc, a.lw); }

bool vectors(VectorsArgs& a) { return vectors(a.u, a.scale, a.lc, a.lw); }

bool squares(SquaresArgs& a) {
  SquaresParams p;
  p.color = a.color;
  p.z = a.z;
  p.min = a.min, p.max = a.max, p.spread = a.spread;
  p.linear = a.linear;
  copy(p.fc, a.fc);
  copy(p.lc, a.lc);
  copy(p.n, a.n);
  p.alpha = a.alpha;
  // SquaresArgs has no line width, so a command line cannot change this one.
  p.lw = 1;
  return squares(p);
}

bool box(BoxArgs& a) { return box(a.notics, a.lc, a.lw); }

bool isosurface(IsosurfaceArgs& a) {
  IsosurfaceParams p;
  p.f = a.f;
  p.v = a.v;
  p.color = a.color;
  p.min = a.min, p.max = a.max, p.spread = a.spread;
  p.linear = a.linear;
  copy(p.fc, a.fc);
  copy(p.lc, a.lc);
  p.lw = a.lw;
  return isosurface(p);
}

bool draw_string(DrawStringArgs& a) { return draw_string(a.str, a.pos, a.size, a.lc, a.lw); }

bool labels(LabelsArgs& a) { return labels(a.f, a.lc, a.lw); }

}  // namespace oc
