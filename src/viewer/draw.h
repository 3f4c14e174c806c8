// The drawing commands of the viewer and the pieces they share: the
// visible-cell traversal, colour set-up and colour bar, line drawing, the
// vertex/normal/colour emitters, stroke text, the domain box, interface
// drawing, cut planes, isosurfaces and (quadtree build) outlines, arrows,
// labels and isolines. Everything is emitted through the capture layer, so
// one command either records its geometry or rasterises it.
#pragma once

#include "colormap.h"
#include "config.h"
#include "viewer/parse.h"
#include "gl/utils.h"
#include "grid/stencils.h"
#include "viewer/vertexbuffer.h"
#include "viewer/view.h"

namespace oc {

// ---------------------------------------------------------------------------
// Shared pieces

// The view's mirror parity, saved while lines are drawn.
extern unsigned char _reversed;

// The arguments of `colorbar` that the command line cannot set, with the
// values the command language passes.
struct ColorbarOptions {
  float size = 15;
  float pos[2] = {-0.95f, -0.95f};
  const char* caption = "";
  double caption_scale = 1;
  bool horizontal = false, border = false, show_mid = false;
  float font_size = 50;
  const char* number_format = "%g";
  int steps = 50;
};

// Draws the colour scale of cmap over [min, max] in screen coordinates,
// with its end labels, optional middle label and caption. Always true.
bool colorbar(colormap cmap, float size, const float pos[2], const char* caption,
              double caption_scale, double min, double max, bool horizontal, bool border,
              bool show_mid, const float lc[3], float lw, float font_size,
              const char* number_format, int steps);

// Line-drawing preamble: lines are pulled slightly towards the eye, drawn
// in lc with width lw x samples, and not flipped by a mirror.
void begin_draw_lines(oculen* view, const float lc[3], float lw);
// The closing steps of begin_draw_lines.
void end_draw_lines();

// One vertex through the view's map callback.
void glvertex3d(oculen* view, double x, double y, double z);
void glvertex2d(oculen* view, double x, double y);
// One normal, flipped under a camera file or a mirror.
void glnormal3d(oculen* view, double nx, double ny, double nz);
// One colour of colormap bytes.
void emit_color(PixelColor c);
// Loads the colormap as the 1D texture (use_texture) and/or emits the
// constant colour fc.
void begin_colorized(const float fc[3], bool constant_color, const double table[NCMAP][3],
                     bool use_texture);
// The value of s at the offset (xp, yp, zp), in cell sizes, from the centre
// of the cell at point (multilinear).
double interp(Point point, scalar s, double xp, double yp, double zp);
// Moves centre through the view's map callback and grows radius to cover
// the mapped corners of the cube around it.
void mapped_position(oculen* view, double centre[3], double* radius);

// Whether the cell at point carries an interface of c worth drawing.
bool cfilter(Point point, scalar c);
// cfilter from the values of c in the 3^dimension block around the cell,
// in the block order of viewer/neighborhood.h.
bool cfilter_block(const double b[27]);
// The reads of cfilter, declared to a stencil pass.
void _stencil_cfilter(Stencil& stencil, scalar c);

// Position of one visited cell.
struct VisitedCell {
  Point point;
  double delta;
  double x, y, z;  // centre (z = 0 in the quadtree build)
};

// Depth-first walk of the tree with an explicit stack: body(cell) runs for
// every active local leaf (or, when the capture record asks for culling,
// every cell too small on screen to refine further). Cells outside the
// frustum are dropped when culling is on.
template <class F>
void foreach_visible(oculen* view, F&& body);
// The same walk without the subtrees of the cells for which skip(point)
// holds (for a body that would draw nothing in them).
template <class Skip, class F>
void foreach_visible_except(oculen* view, Skip&& skip, F&& body);

// What foreach_visible hands to body when nothing is culled (the capture's
// culling switch off): every active local leaf, in the same order, for
// bodies that draw nearly every leaf. The children of a cell are read from
// its child block in one go, and the child blocks of its children are
// fetched towards the cache as it is entered.
template <class F>
void foreach_unculled_leaf(F&& body);

// The same walk pruned to the cells that the plane n.x = alpha cuts
// (|alpha - n.centre| <= 0.87 Delta); body(cell, a) gets the plane offset
// in cell units. n must be unit.
template <class F>
void foreach_visible_plane(const double n[3], double alpha, F&& body);

// Colour of the coloured commands: the field (or level) that colours the
// geometry, its range and the colormap table.
struct ColorSetup {
  bool named = false;  // a colour text was given
  bool level = false;  // colour by the cell's level
  scalar field = {-1};
  bool is_temporary = false;  // field must be deleted after drawing
  double min = 0, max = 0;
  double table[NCMAP][3];
  // Colour value of a cell: its level or its value of field.
  double value(const Point& p) const;
};

// The colour set-up of the coloured commands. False (the compiler having
// reported) when the colour text does not compile. fc (0, 0, 0) becomes
// white when white_fc. Draws the colour bar when with_colorbar.
bool color_setup(ColorSetup& cs, const char* color, double min, double max, double spread,
                 colormap cmap, float fc[3], bool white_fc, bool with_colorbar,
                 const ColorbarOptions& bar, const float lc[3], float lw);
// Deletes the colour field when the set-up made a temporary one.
void color_release(ColorSetup& cs);

// Deletes one field.
void delete_field(scalar s);

// ---------------------------------------------------------------------------
// Text

// Glyph c at the pen; the pen moves right by its advance.
void gl_StrokeCharacter(int c);
// The string from the pen; a line feed moves back to the line start, one
// line lower. Codes outside the font are skipped.
void gl_StrokeString(const char* s);
// The advance of glyph c (0 outside the font).
float gl_StrokeWidth(int c);
// The advance of the longest line of s.
float gl_StrokeLength(const char* s);
// The font height, 152.381.
float gl_StrokeHeight();

// The advance of "1", by which labels are measured (0 without a font).
float char_width();
// The numbered tics and axis names of the domain box.
void box_tics();

// The string at a corner of the screen: 0 bottom left, 1 top left, 2 top
// right, any other bottom right. size is in characters across the screen.
bool draw_string(const char* str, int pos = 0, float size = 40, const float lc[3] = nullptr,
                 float lw = 1);

// The outline of the domain with (unless notics) tick values and axis
// names. Always true.
bool box(bool notics = false, const float lc[3] = nullptr, float lw = 1);

// ---------------------------------------------------------------------------
// Interface drawing

struct DrawVofParams {
  const char* c = nullptr;
  const char* s = nullptr;
  bool edges = false;
  double larger = 0;
  int filled = 0;
  const char* color = nullptr;
  double min = 0, max = 0, spread = 0;
  bool linear = false;
  colormap cmap = nullptr;
  float fc[3] = {0, 0, 0};
  float lc[3] = {0, 0, 0};
  float lw = 1;
  bool is_temporary = false;
  bool with_colorbar = false;
  ColorbarOptions bar;
};

// The reconstructed interface of the volume fraction named c: cut
// polygons (segments or filled regions in the quadtree build). False when
// c names no field or the colour does not compile.
bool draw_vof(DrawVofParams p);

struct IsolineParams {
  const char* phi = nullptr;
  double val = 0;
  int n = 1;
  DrawVofParams vof;  // edges .. lw, and the colour-bar values
};

// Contour lines (or regions) of phi at val, or at n levels over [min, max]
// of the colour (at most isoline_max_levels; more fail with a message).
// The octree build draws nothing and returns false.
constexpr int isoline_max_levels = 1000;
bool isoline(IsolineParams p);

// ---------------------------------------------------------------------------
// Cut planes and coloured cells

// Outlines of the cut of every leaf by the plane n.x = alpha (every leaf
// in the quadtree build). Always true.
bool cells(const double n[3] = nullptr, double alpha = 0, const float lc[3] = nullptr,
           float lw = 1);

struct SquaresParams {
  const char* color = nullptr;
  const char* z = nullptr;
  double min = 0, max = 0, spread = 0;
  bool linear = false;
  colormap cmap = nullptr;
  float fc[3] = {0, 0, 0};
  float lc[3] = {0, 0, 0};
  double n[3] = {0, 0, 1};
  double alpha = 0;
  float lw = 1;
  bool is_temporary = false;
  bool with_colorbar = false;
  ColorbarOptions bar;
};

// The cut polygons of the plane filled with the colour of a field (the
// quadtree build: the leaf squares, lifted by z). False when color or z
// does not compile.
bool squares(SquaresParams p);

#if OCULEN_DIMENSION == 2
// One vertex of the height surface with its normal from the gradient fn.
void glvertex_normal3d(oculen* view, Point point, vector fn, double x, double y, double z);
// The outlines of cells() one vertex at a time through the general capture
// calls, between begin_draw_lines and end_draw_lines: what cells() falls
// back to when its outlines cannot be captured in batches.
void cell_outlines_vertexwise(oculen* view);
#endif

// ---------------------------------------------------------------------------
// Isosurfaces

struct IsosurfaceParams {
  const char* f = nullptr;
  double v = 0;
  const char* color = nullptr;
  double min = 0, max = 0, spread = 0;
  bool linear = false;
  colormap cmap = nullptr;
  float fc[3] = {0, 0, 0};
  float lc[3] = {0, 0, 0};
  float lw = 1;
  bool is_temporary = false;
  bool with_colorbar = false;
  ColorbarOptions bar;
};

// The surface f = v by marching cubes. False when f is missing or does not
// compile, or the colour does not compile. The quadtree build draws
// nothing and returns true.
bool isosurface(IsosurfaceParams p);

// ---------------------------------------------------------------------------
// Annotations

// Arrows of the vector field u (quadtree build); the octree build prints
// that it has none and returns true.
bool vectors(const char* u, double scale = 1, const float lc[3] = nullptr, float lw = 1);
// The value of f written in every visible cell (quadtree build); the
// octree build prints that it has none and returns false.
bool labels(const char* f, const float lc[3] = nullptr, float lw = 1);

// ---------------------------------------------------------------------------
// Traversals

namespace draw_detail {
struct Entry {
  int level, i, j, k, stage;
  Cell* first;  // the block of the entry's children once it is descended into
};
inline constexpr int max_stack = 64;
inline Point entry_point(const Entry& e) {
#if OCULEN_DIMENSION == 3
  return make_point(e.level, e.i, e.j, e.k);
#else
  return make_point(e.level, e.i, e.j);
#endif
}
// The cell size of each level (L0 / 2^level), for one walk.
struct LevelSizes {
  double delta[max_stack];
  explicit LevelSizes(int depth) {
    for (int l = 0; l <= depth; l++) delta[l] = L0 / static_cast<double>(int64_t(1) << l);
  }
};
inline VisitedCell visited(const Entry& e, const LevelSizes& sizes) {
  VisitedCell v;
  v.point = entry_point(e);
  v.delta = sizes.delta[e.level];
  v.x = X0 + (e.i - 2 + 0.5) * v.delta;
  v.y = Y0 + (e.j - 2 + 0.5) * v.delta;
  v.z = dimension == 3 ? Z0 + (e.k - 2 + 0.5) * v.delta : 0;
  return v;
}
inline Entry child_entry(const Entry& e, int c) {
  if constexpr (dimension == 3)
    return {e.level + 1, 2 * e.i - 2 + c / 4, 2 * e.j - 2 + (c / 2) % 2, 2 * e.k - 2 + c % 2, 0,
            nullptr};
  else
    return {e.level + 1, 2 * e.i - 2 + c / 2, 2 * e.j - 2 + c % 2, e.k, 0, nullptr};
}
inline constexpr double bounding_radius = dimension == 3 ? 0.87 : 0.71;

// The walk itself. first(cell, c, e) decides at the first visit: 0 drop,
// 1 visit as a leaf, 2 descend (when not a leaf). The children of a cell
// are one block of their level (all allocated or none): once the first is
// found, the others are its siblings, without a look-up each.
template <class First, class Body>
void walk(First&& first, Body&& body) {
  if (!grid || grid->depth + 1 > max_stack) {
    OC_CHECK(!grid || grid->depth + 1 <= max_stack);
    return;
  }
  Entry stack[max_stack];
  const LevelSizes sizes(grid->depth);
  int sp = 0;
  Cell* cell = cell_at(grid->levels[0], entry_point(Entry{0, 2, 2, 2, 0, nullptr}));
  if (!cell) return;
  stack[sp++] = {0, 2, 2, 2, 0, nullptr};
  constexpr int last = nchildren - 1;
  // Each pass handles the entry on top, whose cell (when it is at stage 0)
  // is `cell`.
  while (sp > 0) {
    Entry& e = stack[sp - 1];
    if (e.stage == 0) {
      VisitedCell v = visited(e, sizes);
      int what = first(v, cell);
      if (what == 1 || (what == 2 && is_leaf(cell))) {
        sp--;
        if (is_active(cell) && is_local(cell)) body(v);
      } else if (what == 2 && e.level < grid->depth) {
        Entry ch = child_entry(e, 0);
        Cell* block = cell_at(grid->levels[ch.level], entry_point(ch));
        if (!block) {
          sp--;
        } else {
          e.stage = 1;
          e.first = block;
          stack[sp++] = ch;
          cell = block;
          continue;
        }
      } else {
        sp--;
      }
    } else if (e.stage < last) {
      int s = e.stage;
      e.stage = s + 1;
      stack[sp++] = child_entry(e, s);
      cell = sibling(e.first, s);
      continue;
    } else {
      Cell* block = e.first;
      e = child_entry(e, last);
      cell = sibling(block, last);
      continue;
    }
    // Popped: the entry below resumes at its next child (never at stage 0).
  }
}
}  // namespace draw_detail

namespace draw_detail {
// What foreach_visible does at the first visit of a cell (see walk).
inline int visible_first(oculen* view, bool culling, const VisitedCell& v, Cell* c) {
  if (!culling) return 2;
  double centre[3] = {v.x, v.y, v.z};
  double radius = bounding_radius * v.delta;
  if (view->map) mapped_position(view, centre, &radius);
  if (!sphere_in_frustum(&view->frustum, centre[0], centre[1], centre[2], radius)) return 0;
  if (!is_leaf(c) &&
      sphere_diameter(&view->frustum, centre[0], centre[1], centre[2], radius / L0) < view->res)
    return 1;
  return 2;
}
}  // namespace draw_detail

template <class F>
void foreach_visible(oculen* view, F&& body) {
  const bool culling = VertexBuffer.culling;
  auto first = [&](const VisitedCell& v, Cell* c) {
    return draw_detail::visible_first(view, culling, v, c);
  };
  draw_detail::walk(first, body);
}

namespace draw_detail {
// The child block of the cell of e, or null (none, or e at the depth).
inline Cell* child_block(const Entry& e) {
  if (e.level >= grid->depth) return nullptr;
  return cell_at(grid->levels[e.level + 1], entry_point(child_entry(e, 0)));
}

// foreach_unculled_leaf on the subtree of the cell of e.
template <class F>
void unculled_leaves_below(const Entry& root, Cell* cell, const LevelSizes& sizes, F&& body) {
  auto leaf = [&](const Entry& e, const Cell* c) {
    if (is_active(c) && is_local(c)) body(visited(e, sizes));
  };
  // The child blocks of the cells of the block, fetched ahead.
  auto fetch_grandchildren = [&](const Entry& e, Cell* block) {
    if (e.level + 2 > grid->depth) return;
    const TreeLevel* below = grid->levels[e.level + 2];
    for (int c = 0; c < nchildren; c++)
      if (!is_leaf(sibling(block, c)))
        if (Cell* b = cell_at(below, entry_point(child_entry(child_entry(e, c), 0))))
          __builtin_prefetch(b);
  };
  if (is_leaf(cell)) {
    leaf(root, cell);
    return;
  }
  // Each entry is a cell being walked: `stage` is its next child, `first`
  // its child block.
  Entry stack[max_stack];
  int sp = 0;
  if (Cell* block = child_block(root)) {
    stack[sp++] = {root.level, root.i, root.j, root.k, 0, block};
    fetch_grandchildren(root, block);
  }
  while (sp > 0) {
    Entry& e = stack[sp - 1];
    if (e.stage == nchildren) {
      sp--;
      continue;
    }
    const Entry ch = child_entry(e, e.stage);
    Cell* c = sibling(e.first, e.stage++);
    if (is_leaf(c)) {
      leaf(ch, c);
    } else if (Cell* block = child_block(ch)) {
      stack[sp++] = {ch.level, ch.i, ch.j, ch.k, 0, block};
      fetch_grandchildren(ch, block);
    }
  }
}

// f(entry, cell) for the cells of level `split` and the leaves above it
// whose subtrees foreach_unculled_leaf walks, in its order: together their
// subtrees hold every leaf it visits.
template <class F>
void unculled_subtrees(int split, F&& f) {
  Entry stack[max_stack];
  int sp = 0;
  const Entry root{0, 2, 2, 2, 0, nullptr};
  Cell* cell = cell_at(grid->levels[0], entry_point(root));
  if (!cell) return;
  if (split == 0 || is_leaf(cell)) {
    f(root, cell);
    return;
  }
  if (Cell* block = child_block(root)) stack[sp++] = {0, 2, 2, 2, 0, block};
  while (sp > 0) {
    Entry& e = stack[sp - 1];
    if (e.stage == nchildren) {
      sp--;
      continue;
    }
    const Entry ch = child_entry(e, e.stage);
    Cell* c = sibling(e.first, e.stage++);
    if (ch.level == split || is_leaf(c))
      f(ch, c);
    else if (Cell* block = child_block(ch))
      stack[sp++] = {ch.level, ch.i, ch.j, ch.k, 0, block};
  }
}
}  // namespace draw_detail

template <class F>
void foreach_unculled_leaf(F&& body) {
  if (!grid || grid->depth + 1 > draw_detail::max_stack) {
    OC_CHECK(!grid || grid->depth + 1 <= draw_detail::max_stack);
    return;
  }
  const draw_detail::LevelSizes sizes(grid->depth);
  const draw_detail::Entry root{0, 2, 2, 2, 0, nullptr};
  if (Cell* cell = cell_at(grid->levels[0], draw_detail::entry_point(root)))
    draw_detail::unculled_leaves_below(root, cell, sizes, body);
}

template <class Skip, class F>
void foreach_visible_except(oculen* view, Skip&& skip, F&& body) {
  const bool culling = VertexBuffer.culling;
  draw_detail::walk(
      [&](const VisitedCell& v, Cell* c) {
        return skip(v.point) ? 0 : draw_detail::visible_first(view, culling, v, c);
      },
      body);
}

template <class F>
void foreach_visible_plane(const double n[3], double alpha, F&& body) {
  double a = 0;
  draw_detail::walk(
      [&](const VisitedCell& v, Cell*) {
        a = (alpha - (n[0] * v.x + n[1] * v.y + n[2] * v.z)) / v.delta;
        return std::fabs(a) > 0.87 ? 0 : 2;
      },
      [&](const VisitedCell& v) { body(v, a); });
}

}  // namespace oc
