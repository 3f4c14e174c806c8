// The quadtree forms of the drawing commands: interface segments and
// filled regions, isolines, cell outlines, coloured squares and height
// surfaces, arrows, the domain square and cell labels. Compiled in both
// builds; only the quadtree build has content.
#include "config.h"

#if OCULEN_DIMENSION == 2

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "threads.h"
#include "viewer/draw.h"
#include "viewer/expression.h"
#include "viewer/neighborhood.h"
#include "vof/fractions.h"
#include "vof/geometry.h"
#include "gl/fb_tiny.h"
#include "grid/utils.h"

namespace oc {

namespace {

bool capturing_colors() { return VertexBuffer.color != nullptr; }

// The normal of flat geometry in the x-y plane, towards the eye unless the
// view is mirrored.
void plane_normal(oculen* view) {
  double nz = view->reversed ? -1 : 1;
  if (VertexBuffer.normal) {
    float n[3] = {0, 0, float(nz)};
    vertex_buffer_append(VertexBuffer.normal, n, sizeof n);
  } else {
    glNormal3d(0, 0, nz);
  }
}

// The stencil pass of the interface lines: what cfilter and facet_normal
// read.
void stencil_lines(scalar c, vector s) {
  static LoopSite site;
  Stencil st(site);
  _stencil_cfilter(st, c);
  _stencil_facet_normal(Point{}, c, s);
  st.run();
}

// The segment of the interface line in the visited cell v, from the
// fields c and s; false when the cell holds none (cfilter is taken as
// true).
inline bool line_of(const VisitedCell& v, scalar c, vector s, coord pts[2]) {
  coord n = facet_normal(v.point, c, s);
  return facets(n, line_alpha(val(c, v.point), n), pts) == 2;
}

// The line drawing and region filling of draw_vof on the fraction c.
void draw_interface(oculen* view, scalar c, vector s, const DrawVofParams& p) {
  if (p.filled == 0) {
    begin_draw_lines(view, p.lc, p.lw);
    vertex_buffer_glBegin(GL_LINES);
    stencil_lines(c, s);
    // The values cfilter reads, from dense copies of the well-filled levels.
    DenseField dense(c);
    foreach_visible(view, [&](const VisitedCell& v) {
      double b[27];
      if (!(dense.block(v.point, b) ? cfilter_block(b) : cfilter(v.point, c))) return;
      coord pts[2];
      if (!line_of(v, c, s, pts)) return;
      for (const coord& q : pts) glvertex2d(view, v.x + q.x * v.delta, v.y + q.y * v.delta);
      view->ndrawn++;
    });
    vertex_buffer_glEnd();
    end_draw_lines();
    return;
  }
  vertex_buffer_glColor3f(p.fc[0], p.fc[1], p.fc[2]);
  plane_normal(view);
  {
    static LoopSite site;
    Stencil st(site);
    st.read(c);
    _stencil_facet_normal(Point{}, c, s);
    st.run();
  }
  foreach_visible(view, [&](const VisitedCell& v) {
    double f = val(c, v.point);
    const double h = v.delta / 2;
    bool whole = p.filled > 0 ? f >= 1 : f <= 0;
    if (whole) {
      vertex_buffer_glBegin(GL_QUADS);
      glvertex2d(view, v.x - h, v.y - h);
      glvertex2d(view, v.x + h, v.y - h);
      glvertex2d(view, v.x + h, v.y + h);
      glvertex2d(view, v.x - h, v.y + h);
      vertex_buffer_glEnd();
      view->ndrawn++;
      return;
    }
    if (!(f > 0 && f < 1)) return;
    coord n = facet_normal(v.point, c, s);
    if (p.filled < 0) n = {-n.x, -n.y, -n.z}, f = 1 - f;
    double alpha = line_alpha(f, n);
    double ax = std::fabs(n.x), ay = std::fabs(n.y);
    double sx = n.x < 0 ? -1 : 1, sy = n.y < 0 ? -1 : 1;
    double a = alpha + (ax + ay) / 2;
    double X[5], Y[5];
    int m = 0;
    auto add = [&](double x, double y) { X[m] = x, Y[m] = y, m++; };
    if (a < 0 || a > ax + ay) {
    } else if (a <= ax) {
      if (a <= ay) {
        add(a / ax, 0), add(0, a / ay), add(0, 0);
      } else {
        add(a / ax, 0), add((a - ay) / ax, 1), add(0, 1), add(0, 0);
      }
    } else if (a < ay) {
      add(1, (a - ax) / ay), add(0, a / ay), add(0, 0), add(1, 0);
    } else {
      add(1, (a - ax) / ay), add((a - ay) / ax, 1), add(0, 1), add(0, 0), add(1, 0);
    }
    vertex_buffer_glBegin(GL_POLYGON);
    for (int k = 0; k < m; k++) {
      int q = sx * sy >= 0 ? k : m - 1 - k;
      glvertex2d(view, v.x + sx * (X[q] - 0.5) * v.delta, v.y + sy * (Y[q] - 0.5) * v.delta);
    }
    vertex_buffer_glEnd();
    view->ndrawn++;
  });
}

// draw_vof on the fraction c (found by the caller), its geometry drawn by
// draw_geometry(view).
template <class Draw>
bool draw_vof_with(scalar c, DrawVofParams& p, Draw&& draw_geometry) {
  ColorSetup cs;
  if (!color_setup(cs, p.color, p.min, p.max, p.spread, p.cmap, p.fc, p.linear, p.with_colorbar,
                   p.bar, p.lc, p.lw))
    return false;
  field_operator prolongation = attr(c).prolongation;
  const bool replaced = prolongation != fraction_refine;
  if (replaced) {
    attr(c).prolongation = fraction_refine;
    attr(c).dirty = 1;
  }
  oculen* view = draw();
  draw_geometry(view);
  if (replaced) {
    attr(c).prolongation = prolongation;
    attr(c).dirty = 1;
  }
  color_release(cs);
  return true;
}

bool draw_vof_field(scalar c, vector s, DrawVofParams& p) {
  return draw_vof_with(c, p, [&](oculen* view) { draw_interface(view, c, s, p); });
}

// The faces and leaves whose fractions can differ between consecutive
// levels of an isoline, for every level at once. A side whose two end
// values both exceed the level is 1 and one whose ends both do not is 0;
// a leaf whose four sides are its neighbours' (four leaves of its own
// level inside the domain) is 1 below its lowest vertex value and 0 from
// its highest on. So an item needs filling again only at the levels from
// the first one at or above its lowest value to the first one at or above
// its highest. Leaves next to a finer or coarser cell or the domain
// boundary, whose sides the boundary refresh rewrites, and items with a
// missing value are filled at every level.
class LevelChanges {
 public:
  // levels: non-decreasing, level 0 filled by a whole pass beforehand;
  // n < 2 lists nothing.
  LevelChanges(scalar phi, const double* levels, int n) : levels_(levels), n_(n) {
    face_start_.assign(size_t(n) + 1, 0);
    cell_start_.assign(size_t(n) + 1, 0);
    if (n < 2) return;
    for (int pass = 0; pass < 2; pass++) {
      each_face(phi, [&](const FaceRef& f, int a, int b) {
        if (a < 0) {
          if (pass == 0) always_faces_.push_back(f);
          return;
        }
        for (int k = a; k <= b; k++)
          pass == 0 ? void(face_start_[k + 1]++) : void(faces_[fill_faces_[k]++] = f);
      });
      each_cell(phi, [&](const Point& o, int a, int b) {
        if (a < 0) {
          if (pass == 0) always_cells_.push_back(o);
          return;
        }
        for (int k = a; k <= b; k++)
          pass == 0 ? void(cell_start_[k + 1]++) : void(cells_[fill_cells_[k]++] = o);
      });
      if (pass == 0) {
        for (int k = 0; k < n; k++) {
          face_start_[k + 1] += face_start_[k];
          cell_start_[k + 1] += cell_start_[k];
        }
        faces_.resize(face_start_[n]);
        cells_.resize(cell_start_[n]);
        fill_faces_.assign(face_start_.begin(), face_start_.end() - 1);
        fill_cells_.assign(cell_start_.begin(), cell_start_.end() - 1);
      }
    }
  }

  // The items to fill at level k >= 1, into reused arrays.
  void at(int k, std::vector<FaceRef>& faces, std::vector<Point>& cells) const {
    faces.assign(always_faces_.begin(), always_faces_.end());
    faces.insert(faces.end(), faces_.begin() + face_start_[k], faces_.begin() + face_start_[k + 1]);
    cells.assign(always_cells_.begin(), always_cells_.end());
    cells.insert(cells.end(), cells_.begin() + cell_start_[k], cells_.begin() + cell_start_[k + 1]);
  }

 private:
  // The levels [a, b] (a >= 1) to fill an item again at, given the range
  // [lo, hi] of the values it depends on; a = -1: every level; false:
  // none.
  bool span(double lo, double hi, int& a, int& b) const {
    a = int(std::lower_bound(levels_ + 1, levels_ + n_, lo) - levels_);
    b = int(std::lower_bound(levels_ + 1, levels_ + n_, hi) - levels_);
    b = std::min(b, n_ - 1);
    return a <= b;
  }

  template <class F>
  void each_face(scalar phi, F&& body) const {
    foreach_face([&](const Point& o, int bits) {
      double f0 = val(phi, o);
      for (int axis = 0; axis < 2; axis++) {
        if (!(bits & (1 << axis))) continue;
        double f1 = axis == 0 ? val(phi, offset(o, 0, 1)) : val(phi, offset(o, 1, 0));
        FaceRef f = {o, 1 << axis};
        int a, b;
        if (std::isnan(f0) || std::isnan(f1))
          body(f, -1, -1);
        else if (span(std::min(f0, f1), std::max(f0, f1), a, b))
          body(f, a, b);
      }
    });
  }

  template <class F>
  void each_cell(scalar phi, F&& body) const {
    auto plain_leaf = [](const Point& q) {
      Cell* c = allocated_cell(q);
      return c && c->pid == 0 && is_leaf(c);
    };
    foreach_leaf([&](const Point& o) {
      double v[4] = {val(phi, o), val(phi, offset(o, 1, 0)), val(phi, offset(o, 0, 1)),
                     val(phi, offset(o, 1, 1))};
      bool plain = plain_leaf(offset(o, -1, 0)) && plain_leaf(offset(o, 1, 0)) &&
                   plain_leaf(offset(o, 0, -1)) && plain_leaf(offset(o, 0, 1));
      double lo = v[0], hi = v[0];
      for (double x : v) {
        plain = plain && !std::isnan(x);
        lo = std::min(lo, x), hi = std::max(hi, x);
      }
      int a, b;
      if (!plain)
        body(o, -1, -1);
      else if (span(lo, hi, a, b))
        body(o, a, b);
    });
  }

  const double* levels_;
  int n_;
  std::vector<FaceRef> faces_, always_faces_;
  std::vector<Point> cells_, always_cells_;
  std::vector<size_t> face_start_, cell_start_, fill_faces_, fill_cells_;
};

// The levels of an isoline, non-decreasing, with the place of a value
// among them found from their even spacing and then made exact.
struct Levels {
  const double* at;
  int n;
  // The first k with at[k] >= x (n when there is none).
  int lower(double x) const {
    const double step = n > 1 ? (at[n - 1] - at[0]) / (n - 1) : 0;
    const double guess = step > 0 ? (x - at[0]) / step : 0;
    int k = guess > 0 ? (guess < n ? int(std::ceil(guess)) : n) : 0;
    while (k > 0 && at[k - 1] >= x) k--;
    while (k < n && at[k] < x) k++;
    return k;
  }
};

// The fraction of a leaf at a level from its vertex values, as fractions()
// gives it: o at its lower left corner, r at the next along x, t at the
// next along y, tr at the opposite one.
inline double leaf_fraction_at(double o, double r, double t, double tr, double level) {
  return leaf_fraction(edge_fraction(o, r, level), edge_fraction(o, t, level),
                       edge_fraction(t, tr, level), edge_fraction(r, tr, level), o, t, r, level);
}

// What one cell of a leaf's neighbourhood is to the isoline walk.
enum CellCode : signed char {
  code_absent = -1,  // not allocated
  code_inner = 0,    // a domain cell that is not a leaf
  code_leaf = 1,     // a domain leaf
  code_ghost = 2,    // code_ghost + d: a ghost cell of boundary direction d
};

inline signed char code_of(const Cell* c) {
  if (!c) return code_absent;
  if (c->pid < 0) return static_cast<signed char>(code_ghost - (c->pid + 1));
  return c->pid == 0 && is_leaf(c) ? code_leaf : code_inner;
}

// The fractions of the leaves of one tree level at every isoline level,
// for a level whose cells fill at least a quarter of its index box: each
// leaf keeps those at the levels within the range of its vertex values,
// below which it is 1 and from whose top on it is 0, as fractions() gives
// them. The table also keeps, for every position of the box, what its
// cell is and its vertex value, so that the walk reads a leaf's
// neighbourhood from contiguous rows instead of the tree.
class LeafFractions {
 public:
  // Fills the table of tree level l; false (nothing kept) for a sparse
  // level, a ghost code that does not fit, or a table of more than `most`
  // values.
  bool build(int l, scalar phi, const Levels& levels, size_t most) {
    if (code_ghost + nboundary > 127) return false;
    const Memindex* m = grid->levels[l]->m;
    const int i0 = m->range_i.start, i1 = m->range_i.end;
    int j0 = INT_MAX, j1 = INT_MIN;
    size_t cells = 0;
    for (int i = i0; i < i1; i++) {
      Cell* const* row = index_row(m, i);
      const Memrange& r = index_range_j(m, i);
      if (!row || r.start >= r.end) continue;
      j0 = std::min(j0, r.start), j1 = std::max(j1, r.end);
      for (int j = r.start; j < r.end; j++) cells += row[j - r.start] != nullptr;
    }
    if (!cells) return false;
    i0_ = i0, j0_ = j0, ni_ = i1 - i0, nj_ = j1 - j0;
    const size_t box = size_t(ni_) * size_t(nj_);
    if (cells * 4 < box) return false;
    code_.assign(box, code_absent);
    phi_.assign(box, 0.);
    first_.assign(box, -1);
    start_.assign(box + 1, 0);
    // The rows are the threads' shares (of a box worth starting them for):
    // each position writes only its own entries.
    auto rows = [&](auto&& f) {
      if (box < (size_t(1) << 16))
        for (int a = 0; a < ni_; a++) f(a);
      else
        parallel_for(ni_, f);
    };
    rows([&](int a) {
      Cell* const* row = index_row(m, i0_ + a);
      const Memrange& r = index_range_j(m, i0_ + a);
      if (!row) return;
      for (int j = r.start; j < r.end; j++) {
        const size_t x = size_t(a) * nj_ + size_t(j - j0_);
        code_[x] = code_of(row[j - r.start]);
        if (row[j - r.start]) phi_[x] = value(row[j - r.start], phi);
      }
    });
    // The corner values of the leaf at box position (a, b): o, r (the
    // next along x), t (the next along y), tr; false for no usable leaf.
    auto corners = [&](int a, int b, double v[4]) {
      if (a + 1 >= ni_ || b + 1 >= nj_) return false;
      const size_t x = size_t(a) * nj_ + b, next_i = x + nj_;
      if (code_[x] != code_leaf || code_[x + 1] == code_absent || code_[next_i] == code_absent ||
          code_[next_i + 1] == code_absent)
        return false;
      v[0] = phi_[x], v[1] = phi_[next_i], v[2] = phi_[x + 1], v[3] = phi_[next_i + 1];
      for (int q = 0; q < 4; q++)
        if (std::isnan(v[q])) return false;
      return true;
    };
    rows([&](int a) {
      for (int b = 0; b < nj_; b++) {
        double v[4];
        if (!corners(a, b, v)) continue;
        const double lo = std::min(std::min(v[0], v[1]), std::min(v[2], v[3]));
        const double hi = std::max(std::max(v[0], v[1]), std::max(v[2], v[3]));
        const int first = levels.lower(lo), last = levels.lower(hi) - 1;
        const size_t x = size_t(a) * nj_ + b;
        first_[x] = first;
        start_[x + 1] = uint32_t(last - first + 1);
      }
    });
    for (size_t x = 0; x < box; x++) {
      if (start_[x] > most || start_[x + 1] > most - start_[x]) return false;
      start_[x + 1] += start_[x];
    }
    values_.resize(start_[box]);
    rows([&](int a) {
      for (int b = 0; b < nj_; b++) {
        const size_t x = size_t(a) * nj_ + b;
        double v[4];
        if (first_[x] < 0 || start_[x + 1] == start_[x] || !corners(a, b, v)) continue;
        const double o = v[0], r = v[1], t = v[2], tr = v[3];
        for (uint32_t k = 0; k < start_[x + 1] - start_[x]; k++)
          values_[start_[x] + k] = leaf_fraction_at(o, r, t, tr, levels.at[first_[x] + int(k)]);
      }
    });
    return true;
  }

  // Whether the box holds the positions (i - 2 .. i + 2, j - 2 .. j + 2).
  bool holds_block(int i, int j) const {
    return i - 2 >= i0_ && i + 2 < i0_ + ni_ && j - 2 >= j0_ && j + 2 < j0_ + nj_;
  }
  // What the cell at (i, j) is, and its vertex value (within the box).
  signed char code(int i, int j) const { return code_[index(i, j)]; }
  double phi(int i, int j) const { return phi_[index(i, j)]; }
  // Whether the table holds the fractions of the leaf at (i, j).
  bool holds(int i, int j) const { return first_[index(i, j)] >= 0; }
  // The fractions of the leaf at (i, j), which the table holds: at the
  // levels first .. first + count - 1; 1 before, 0 after.
  struct Range {
    int first;
    uint32_t count;
    const double* values;
    double at(int k) const {
      return k < first ? 1 : uint32_t(k - first) >= count ? 0 : values[k - first];
    }
  };
  Range range(int i, int j) const {
    const size_t x = index(i, j);
    return {first_[x], start_[x + 1] - start_[x], values_.data() + start_[x]};
  }

 private:
  size_t index(int i, int j) const { return size_t(i - i0_) * nj_ + size_t(j - j0_); }
  int i0_ = 0, j0_ = 0, ni_ = 0, nj_ = 0;
  std::vector<signed char> code_;
  std::vector<double> phi_;
  std::vector<int> first_;       // first level of each leaf's range; -1: no leaf
  std::vector<uint32_t> start_;  // where each leaf's values start
  std::vector<double> values_;
};

// The lines of every level of an isoline, from one walk.
// Where the fractions of a visible leaf's 3x3 block are known without the
// tree's boundary refresh, they are worked out from the vertex values at
// every level at once: when the leaf's 5x5 block is leaves of its own
// level, or ghost cells of the box whose values mirror a leaf of the 3x3
// block, each fraction of the 3x3 block is the leaf fraction of its
// vertex values and its sides, and the leaf's own sides give the normal.
// Such a leaf is 1 in all nine cells below the lowest of its block's
// vertex values and 0 from the highest on, where cfilter is false, so
// only the levels in between are worked out. The leaves' fractions come
// from the tables of the well-filled tree levels, or from the tree for
// the others. The segments found are kept per level in walk order. The
// other visited cells are drawn at every level from the fields themselves.
class LevelLines {
 public:
  // levels: non-decreasing finite numbers; the vertex field phi's
  // boundary values up to date.
  LevelLines(scalar phi, scalar c, const double* levels, int n)
      : phi_(phi), c_(c), levels_(levels), n_(n), sizes_(grid->depth) {}

  // The walk, and the segments of every level.
  void gather(oculen* view) {
    ghosts_mirror_ = !Period.x && !Period.y;
    tables_.resize(size_t(grid->depth) + 1);
    tabled_.assign(size_t(grid->depth) + 1, 0);
    for (int l = 0; l <= grid->depth; l++)
      tabled_[l] = tables_[l].build(l, phi_, Levels{levels_, n_}, size_t(1) << 25);
    if (!grid->level_caches_stale) cells_.reserve(size_t(grid->local_leaves));
    foreach_visible(view, [&](const VisitedCell& v) { cells_.push_back(v.point); });
    // Fixed pieces of the walk, whatever the number of threads: each
    // keeps its own segments, read back piece after piece.
    const size_t count = cells_.size();
    const int pieces = count < 4096 ? 1 : 256;
    pieces_.assign(size_t(pieces), Piece{});
    parallel_for(pieces, [&](int m) {
      Piece& piece = pieces_[m];
      const size_t begin = count * m / pieces, end = count * (m + 1) / pieces;
      for (size_t index = begin; index < end; index++)
        if (!work_out(uint32_t(index), piece)) piece.from_fields.push_back(uint32_t(index));
      piece.sort_by_level(n_);
    });
    for (const Piece& piece : pieces_)
      from_fields_.insert(from_fields_.end(), piece.from_fields.begin(), piece.from_fields.end());
  }

  // Whether some visited cells are drawn from the fields.
  bool needs_fields() const { return !from_fields_.empty(); }

  // Level k in walk order: segment(x0, y0, x1, y1) for each segment
  // worked out, cell(v) for each cell drawn from the fields.
  template <class S, class C>
  void emit(int k, S&& segment, C&& cell) const {
    size_t next = 0;
    for (const Piece& piece : pieces_)
      for (size_t m = piece.start[k]; m < piece.start[k + 1]; m++) {
        const Segment& g = piece.segments[m];
        for (; next < from_fields_.size() && from_fields_[next] < g.order; next++)
          cell(visited_at(from_fields_[next]));
        segment(g.x0, g.y0, g.x1, g.y1);
      }
    for (; next < from_fields_.size(); next++) cell(visited_at(from_fields_[next]));
  }

 private:
  struct Segment {
    double x0, y0, x1, y1;
    uint32_t order;  // of its cell in the walk
    int level;
  };
  // The segments of a stretch of the walk, found in walk order, then
  // sorted by level (in walk order within each): level k's are
  // segments[start[k] .. start[k + 1]).
  struct Piece {
    std::vector<Segment> segments;
    std::vector<size_t> start;
    std::vector<uint32_t> from_fields;
    void sort_by_level(int n) {
      start.assign(size_t(n) + 1, 0);
      for (const Segment& g : segments) start[g.level + 1]++;
      for (int k = 0; k < n; k++) start[k + 1] += start[k];
      std::vector<Segment> sorted(segments.size());
      std::vector<size_t> next(start.begin(), start.end() - 1);
      for (const Segment& g : segments) sorted[next[g.level]++] = g;
      segments.swap(sorted);
    }
  };

  // A leaf's 5x5 block read from the tree: codes and vertex values at
  // offsets -2 .. 2.
  struct TreeBlock {
    signed char codes[5][5];
    double phis[5][5];
    TreeBlock(const Point& o, scalar phi) {
      for (int i = -2; i <= 2; i++)
        for (int j = -2; j <= 2; j++) {
          Cell* c = allocated_cell(offset(o, i, j));
          codes[i + 2][j + 2] = code_of(c);
          phis[i + 2][j + 2] = c ? value(c, phi) : 0;
        }
    }
    signed char code(int i, int j) const { return codes[i + 2][j + 2]; }
    double phi(int i, int j) const { return phis[i + 2][j + 2]; }
  };
  // The same from a level's table.
  struct TableBlock {
    const LeafFractions& t;
    int i, j;
    signed char code(int di, int dj) const { return t.code(i + di, j + dj); }
    double phi(int di, int dj) const { return t.phi(i + di, j + dj); }
  };

  // The leaf of the 3x3 block (offsets -1 .. 1 from the centre) whose
  // value the box boundary gives the ghost cell at (gi, gj): the first
  // domain neighbour across a side, else across a corner between two
  // ghosts; false when the boundary functions are not the mirror or the
  // source lies outside the 3x3 block.
  template <class Block>
  bool mirror_source(const Block& b, int gi, int gj, int& si, int& sj) const {
    auto domain = [&](int i, int j) {
      return b.code(i, j) == code_leaf || b.code(i, j) == code_inner;
    };
    auto mirrors = [&](int i, int j) {
      const bc_function* f = attr(c_).boundary;
      return f && f[b.code(i, j) - code_ghost] == symmetry;
    };
    auto inside = [&](int i, int j) { return std::abs(i) <= 1 && std::abs(j) <= 1; };
    for (int a = 0; a < 2; a++)
      for (int d : {-1, +1}) {
        int ni = gi + (a == 0 ? d : 0), nj = gj + (a == 1 ? d : 0);
        if (!domain(ni, nj)) continue;
        si = ni, sj = nj;
        return mirrors(gi, gj) && inside(si, sj);
      }
    for (int da : {-1, +1})
      for (int db : {-1, +1}) {
        int ni = gi + da, nj = gj + db;
        if (!domain(ni, nj) || b.code(gi + da, gj) < code_ghost ||
            b.code(gi, gj + db) < code_ghost)
          continue;
        si = ni, sj = nj;
        return mirrors(gi + da, gj) && mirrors(gi, gj + db) && inside(si, sj);
      }
    return false;
  }

  // The segments of the visited cell `index` at every level, into piece;
  // false when its fractions are not known without the fields.
  bool work_out(uint32_t index, Piece& piece) const {
    const VisitedCell v = visited_at(index);
    const int l = v.point.level;
    if (tabled_[l] && tables_[l].holds_block(v.point.i, v.point.j))
      return work_out_tabled(v, index, tables_[l], piece);
    return work_out_tree(v, index, piece);
  }

  // Where the 3x3 block's cells take their values: false unless the 5x5
  // block is the centre leaf, leaves and (when they may be worked out)
  // ghosts mirroring a leaf of the 3x3 block.
  template <class Block>
  bool sources(const Block& b, bool ghost[3][3], int source[3][3][2]) const {
    for (int i = -2; i <= 2; i++)
      for (int j = -2; j <= 2; j++) {
        const signed char code = b.code(i, j);
        if (code == code_leaf) continue;
        if (code < code_ghost || !ghosts_mirror_ || (i == 0 && j == 0)) return false;
      }
    for (int i = -1; i <= 1; i++)
      for (int j = -1; j <= 1; j++) {
        ghost[i + 1][j + 1] = b.code(i, j) >= code_ghost;
        if (ghost[i + 1][j + 1] &&
            !mirror_source(b, i, j, source[i + 1][j + 1][0], source[i + 1][j + 1][1]))
          return false;
      }
    return true;
  }

  // A leaf of a table's level: its neighbourhood and its leaves' fractions
  // from the table. Outside the levels of the centre and its face
  // neighbours (or their sources) those five are all 1 or all 0 (cells
  // side by side share a corner value), and cfilter is false.
  bool work_out_tabled(const VisitedCell& v, uint32_t index, const LeafFractions& t,
                       Piece& piece) const {
    const int ci = v.point.i, cj = v.point.j;
    bool ghost[3][3];
    int source[3][3][2];
    if (!sources(TableBlock{t, ci, cj}, ghost, source)) return false;
    LeafFractions::Range ranges[3][3];
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) {
        if (ghost[i][j]) continue;
        if (!t.holds(ci + i - 1, cj + j - 1)) return false;
        ranges[i][j] = t.range(ci + i - 1, cj + j - 1);
      }
    int first = INT_MAX, last = INT_MIN;
    for (const auto& m : {std::pair{1, 1}, std::pair{0, 1}, std::pair{2, 1}, std::pair{1, 0},
                          std::pair{1, 2}}) {
      int i = m.first, j = m.second;
      if (ghost[i][j]) {
        const int si = source[i][j][0] + 1, sj = source[i][j][1] + 1;
        i = si, j = sj;
      }
      first = std::min(first, ranges[i][j].first);
      last = std::max(last, ranges[i][j].first + int(ranges[i][j].count) - 1);
    }
    if (first > last) return true;
    const double corner[4] = {t.phi(ci, cj), t.phi(ci + 1, cj), t.phi(ci, cj + 1),
                              t.phi(ci + 1, cj + 1)};
    level_segments(v, index, ghost, source, corner, first, last,
                   [&](int i, int j, int k) { return ranges[i][j].at(k); }, piece);
    return true;
  }

  // A leaf of a sparse level: everything from the tree. Outside the range
  // of the 3x3 block's vertex values its nine cells are all 1 or all 0.
  bool work_out_tree(const VisitedCell& v, uint32_t index, Piece& piece) const {
    const TreeBlock b(v.point, phi_);
    bool ghost[3][3];
    int source[3][3][2];
    if (!sources(b, ghost, source)) return false;
    // Vertex values at offsets -1 .. 2; the nine cells' lowest and highest
    // corner values.
    double V[4][4], lo4[3][3], hi4[3][3];
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) V[i][j] = b.phi(i - 1, j - 1);
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) {
        if (ghost[i][j]) continue;
        const double corner[4] = {V[i][j], V[i + 1][j], V[i][j + 1], V[i + 1][j + 1]};
        double lowest = corner[0], highest = corner[0];
        for (double x : corner) {
          if (std::isnan(x)) return false;
          lowest = std::min(lowest, x), highest = std::max(highest, x);
        }
        lo4[i][j] = lowest, hi4[i][j] = highest;
        lo = std::min(lo, lowest), hi = std::max(hi, highest);
      }
    const Levels levels = {levels_, n_};
    const int first = levels.lower(lo), last = levels.lower(hi) - 1;
    const double corner[4] = {V[1][1], V[2][1], V[1][2], V[2][2]};
    level_segments(v, index, ghost, source, corner, first, last,
                   [&](int i, int j, int k) {
                     const double level = levels_[k];
                     if (level < lo4[i][j]) return 1.;
                     if (level >= hi4[i][j]) return 0.;
                     return leaf_fraction_at(V[i][j], V[i + 1][j], V[i][j + 1], V[i + 1][j + 1],
                                             level);
                   },
                   piece);
    return true;
  }

  // The segments of the visited cell `index` at the levels first .. last,
  // leaf(i, j, k) giving the fraction at level k of the block's leaf
  // (i - 1, j - 1) and corner the centre's vertex values (o, r, t, tr).
  template <class Leaf>
  void level_segments(const VisitedCell& v, uint32_t index, const bool ghost[3][3],
                      const int source[3][3][2], const double corner[4], int first, int last,
                      Leaf&& leaf, Piece& piece) const {
    for (int k = first; k <= last; k++) {
      // The block of fractions in the block order, each worked out when
      // first needed.
      double f[27];
      unsigned known = 0;
      auto fraction = [&](int i, int j) {
        double& out = f[i * 9 + j * 3 + 1];
        if (known & (1u << (i * 3 + j))) return out;
        known |= 1u << (i * 3 + j);
        if (ghost[i][j]) {
          const double x = leaf(source[i][j][0] + 1, source[i][j][1] + 1, k);
          out = source_twice(i, j, source) ? x + x - x : x;
        } else {
          out = leaf(i, j, k);
        }
        return out;
      };
      // A full or empty leaf holds a line only beside a face neighbour of
      // the other kind: most levels end here.
      const double centre = fraction(1, 1);
      if (centre == 0 || centre == 1) {
        bool other = false;
        for (const auto& m : {std::pair{0, 1}, std::pair{2, 1}, std::pair{1, 0}, std::pair{1, 2}}) {
          const double w = fraction(m.first, m.second);
          other = other || (centre == 0 ? w >= 0.996 : w <= 0.004);
        }
        if (!other) continue;
      }
      for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) fraction(i, j);
      if (!cfilter_block(f)) continue;
      const double level = levels_[k];
      const double o = corner[0], r = corner[1], t = corner[2], tr = corner[3];
      coord n = side_normal(edge_fraction(o, t, level), edge_fraction(r, tr, level),
                            edge_fraction(o, r, level), edge_fraction(t, tr, level));
      coord pts[2];
      if (facets(n, line_alpha(f[13], n), pts) != 2) continue;
      piece.segments.push_back({v.x + pts[0].x * v.delta, v.y + pts[0].y * v.delta,
                                v.x + pts[1].x * v.delta, v.y + pts[1].y * v.delta, index, k});
    }
  }

  // A ghost across a corner (its source diagonal to it) takes the value
  // by the corner rule, the sum of two mirrors less the source.
  static bool source_twice(int i, int j, const int source[3][3][2]) {
    return source[i][j][0] + 1 != i && source[i][j][1] + 1 != j;
  }

  scalar phi_, c_;
  const double* levels_;
  int n_;
  bool ghosts_mirror_ = false;
  std::vector<LeafFractions> tables_;  // by tree level
  std::vector<char> tabled_;
  // The cells of the walk, in its order, and their positions as the walk
  // gives them.
  std::vector<Point> cells_;
  draw_detail::LevelSizes sizes_;
  VisitedCell visited_at(uint32_t index) const {
    const Point& p = cells_[index];
    return draw_detail::visited({p.level, p.i, p.j, GHOSTS, 0, nullptr}, sizes_);
  }
  std::vector<Piece> pieces_;
  std::vector<uint32_t> from_fields_;  // walk order
};

// One level k of an isoline's lines: the segments worked out by
// lines, and the cells it leaves to the fields c and s.
void draw_level_lines(oculen* view, scalar c, vector s, const DrawVofParams& p,
                      const LevelLines& lines, int k) {
  begin_draw_lines(view, p.lc, p.lw);
  vertex_buffer_glBegin(GL_LINES);
  if (lines.needs_fields()) stencil_lines(c, s);
  lines.emit(
      k,
      [&](double x0, double y0, double x1, double y1) {
        glvertex2d(view, x0, y0);
        glvertex2d(view, x1, y1);
        view->ndrawn++;
      },
      [&](const VisitedCell& v) {
        coord pts[2];
        if (!cfilter(v.point, c) || !line_of(v, c, s, pts)) return;
        for (const coord& q : pts) glvertex2d(view, v.x + q.x * v.delta, v.y + q.y * v.delta);
        view->ndrawn++;
      });
  vertex_buffer_glEnd();
  end_draw_lines();
}

}  // namespace

bool draw_vof(DrawVofParams p) {
  scalar c = lookup_field(p.c);
  if (c.i < 0) {
    fprintf(stderr, "draw_vof(): no field named '%s'\n", p.c ? p.c : "");
    fflush(stderr);
    return false;
  }
  return draw_vof_field(c, p.s ? lookup_vector(p.s) : no_face_fractions, p);
}

bool isoline(IsolineParams p) {
  DrawVofParams& d = p.vof;
  // Every level's lines are kept until the last level is drawn.
  if (p.n > isoline_max_levels) {
    fprintf(stderr, "isoline(): error: at most %d levels, not %d\n", isoline_max_levels, p.n);
    fflush(stderr);
    return false;
  }
  const char* contour = d.color ? d.color : p.phi;
  ColorSetup cs;
  if (!color_setup(cs, contour, d.min, d.max, d.spread, d.cmap, d.fc, d.linear, d.with_colorbar,
                   d.bar, d.lc, d.lw))
    return false;
  if (cs.field.i < 0) {
    fprintf(stderr, "isoline(): no field to contour\n");
    fflush(stderr);
    return false;
  }
  scalar phi = cs.field;
  scalar fiso = new_scalar("fiso");
  scalar fphi = {-1};
  if (!is_slot(phi) || attr(phi).stagger.x != -1 || attr(phi).stagger.y != -1) {
    fphi = new_vertex_scalar("fphi");
    static LoopSite site;
    Stencil st(site, 0, true);
    for (int di = -1; di <= 0; di++)
      for (int dj = -1; dj <= 0; dj++) st.read(phi, di, dj);
    st.write(fphi);
    st.run();
    foreach_vertex([&](const Point& q) {
      field_ref(fphi, q) = (field(phi, q, -1, -1) + field(phi, q, -1, 0) + field(phi, q, 0, -1) +
                            field(phi, q, 0, 0)) /
                           4;
    });
  }
  scalar vertex_field = fphi.i >= 0 ? fphi : phi;
  vector siso = new_face_vector("siso");
  // The colour only sets the range here, and the range is known: the
  // interface drawing needs no colour of its own.
  DrawVofParams q = d;
  q.edges = false;
  q.color = nullptr;
  q.is_temporary = false;
  q.with_colorbar = false;
  if (p.n <= 1) {
    fractions(vertex_field, fiso, siso, p.val);
    draw_vof_field(fiso, siso, q);
  } else if (cs.max > cs.min) {
    // Levels by their count: a step too small to move the level, or an
    // infinite range, must not loop for ever.
    const double step = (cs.max - cs.min) / (p.n - 1);
    std::vector<double> levels(size_t(p.n));
    for (int k = 0; k < p.n; k++) levels[k] = k == p.n - 1 ? cs.max : cs.min + k * step;
    // Levels that only go up (and are numbers) let every level's lines
    // come from one walk; the fields are filled, level by level, only when
    // some cells must still be drawn from them, and after the first level
    // only what changes from one level to the next.
    bool ordered = std::is_sorted(levels.begin(), levels.end());
    for (double l : levels) ordered = ordered && std::isfinite(l);
    if (ordered && q.filled == 0) {
      {
        // The boundary values of Phi that the fractions read.
        static LoopSite site;
        Stencil(site).read(vertex_field).read(vertex_field, 1, 0).read(vertex_field, 0, 1).run();
      }
      LevelLines lines(vertex_field, fiso, levels.data(), p.n);
      LevelChanges changes(vertex_field, levels.data(), 1);
      std::vector<FaceRef> faces;
      std::vector<Point> leaves;
      for (int k = 0; k < p.n; k++) {
        draw_vof_with(fiso, q, [&](oculen* view) {
          // The walk culls with the frame's view, which is open from here
          // on.
          if (k == 0) {
            lines.gather(view);
            if (lines.needs_fields()) {
              changes = LevelChanges(vertex_field, levels.data(), p.n);
              fractions(vertex_field, fiso, siso, levels[0]);
            }
          } else if (lines.needs_fields()) {
            changes.at(k, faces, leaves);
            fractions_update(vertex_field, fiso, siso, levels[k], faces.data(), faces.size(),
                             leaves.data(), leaves.size());
          }
          draw_level_lines(view, fiso, siso, q, lines, k);
        });
      }
    } else if (ordered) {
      fractions(vertex_field, fiso, siso, levels[0]);
      draw_vof_field(fiso, siso, q);
      LevelChanges changes(vertex_field, levels.data(), p.n);
      std::vector<FaceRef> faces;
      std::vector<Point> leaves;
      for (int k = 1; k < p.n; k++) {
        changes.at(k, faces, leaves);
        fractions_update(vertex_field, fiso, siso, levels[k], faces.data(), faces.size(),
                         leaves.data(), leaves.size());
        draw_vof_field(fiso, siso, q);
      }
    } else {
      for (int k = 0; k < p.n; k++) {
        fractions(vertex_field, fiso, siso, levels[k]);
        draw_vof_field(fiso, siso, q);
      }
    }
  }
  delete_field(fphi);
  color_release(cs);
  scalar list[4] = {siso.x, siso.y, fiso, {-1}};
  delete_fields(list);
  return true;
}

namespace {

// Every active local leaf's outline straight into the capture arrays, the
// subtrees below a fixed level shared among the worker threads: a first
// pass counts the leaves of each subtree, so that each writes its outlines
// where the walk order puts them. False, with nothing drawn, when the
// capture cannot take them all at once.
bool shared_outlines(oculen* view) {
  if (grid->depth + 1 > draw_detail::max_stack) return false;
  struct Subtree {
    draw_detail::Entry e;
    Cell* c;
  };
  std::vector<Subtree> subtrees;
  using draw_detail::Entry;
  draw_detail::unculled_subtrees(std::min(grid->depth, 5),
                                 [&](const Entry& e, Cell* c) { subtrees.push_back({e, c}); });
  const draw_detail::LevelSizes sizes(grid->depth);
  const int count = int(subtrees.size());
  std::vector<int64_t> first(size_t(count) + 1, 0);
  parallel_for(count, [&](int t) {
    int64_t n = 0;
    draw_detail::unculled_leaves_below(subtrees[t].e, subtrees[t].c, sizes,
                                       [&](const VisitedCell&) { n++; });
    first[t + 1] = n;
  });
  for (int t = 0; t < count; t++) first[t + 1] += first[t];
  OutlineArrays arrays;
  if (!arrays.open(first[count])) return false;
  arrays.commit(first[count]);
  parallel_for(count, [&](int t) {
    int64_t k = first[t];
    auto outline = [&](const VisitedCell& v) {
      const double d = v.delta / 2;
      arrays.put(k++, v.x - d, v.y - d, v.x + d, v.y + d);
    };
    draw_detail::unculled_leaves_below(subtrees[t].e, subtrees[t].c, sizes, outline);
  });
  view->ndrawn += int(first[count]);
  return true;
}

}  // namespace

bool cells(const double*, double, const float lc[3], float lw) {
  oculen* view = draw();
  begin_draw_lines(view, lc, lw);
  if (outline_batch_usable() && !view->map) {
    const bool culling = VertexBuffer.culling;
    if (!culling && worker_threads() > 1 && shared_outlines(view)) {
      end_draw_lines();
      return true;
    }
    // Without culling the walk emits at most every local leaf: when the
    // tree knows their count, the outlines go straight into arrays sized
    // once.
    OutlineArrays arrays;
    if (grid && !grid->level_caches_stale && !culling && arrays.open(grid->local_leaves)) {
      const int64_t most = grid->local_leaves;
      int64_t k = 0;
      foreach_unculled_leaf([&](const VisitedCell& v) {
        const double d = v.delta / 2;
        OC_CHECK(k < most);
        arrays.put(k++, v.x - d, v.y - d, v.x + d, v.y + d);
      });
      arrays.commit(k);
      view->ndrawn += int(k);
      end_draw_lines();
      return true;
    }
    // Captured in batches.
    OutlineBatch batch;
    auto outline = [&](const VisitedCell& v) {
      const double d = v.delta / 2;
      batch.add(v.x - d, v.y - d, v.x + d, v.y + d);
      view->ndrawn++;
    };
    if (culling)
      foreach_visible(view, outline);
    else
      foreach_unculled_leaf(outline);
    batch.flush();
    end_draw_lines();
    return true;
  }
  cell_outlines_vertexwise(view);
  end_draw_lines();
  return true;
}

void cell_outlines_vertexwise(oculen* view) {
  foreach_visible(view, [&](const VisitedCell& v) {
    double d = v.delta / 2;
    vertex_buffer_glBegin(GL_LINE_LOOP);
    glvertex2d(view, v.x - d, v.y - d);
    glvertex2d(view, v.x + d, v.y - d);
    glvertex2d(view, v.x + d, v.y + d);
    glvertex2d(view, v.x - d, v.y + d);
    vertex_buffer_glEnd();
    view->ndrawn++;
  });
}

void glvertex_normal3d(oculen* view, Point point, vector fn, double x, double y, double z) {
  double delta = L0 / static_cast<double>(int64_t(1) << point.level);
  double cx = X0 + (point.i - 2 + 0.5) * delta, cy = Y0 + (point.j - 2 + 0.5) * delta;
  double px = (x - cx) / delta, py = (y - cy) / delta;
  auto bilinear = [&](scalar f) {
    double dx = px - attr(f).stagger.x / 2., dy = py - attr(f).stagger.y / 2.;
    int ni = dx > 0 ? 1 : -1, nj = dy > 0 ? 1 : -1;
    double wx = std::fabs(dx), wy = std::fabs(dy);
    return (1 - wy) * ((1 - wx) * val(f, point) + wx * val(f, offset(point, ni, 0))) +
           wy * ((1 - wx) * val(f, offset(point, 0, nj)) + wx * val(f, offset(point, ni, nj)));
  };
  double gx = bilinear(fn.x), gy = bilinear(fn.y);
  if (VertexBuffer.normal) {
    float n[3] = {float(-gx), float(-gy), 1};
    vertex_buffer_append(VertexBuffer.normal, n, sizeof n);
  } else {
    glNormal3d(-gx, -gy, 1);
  }
  double p[3] = {x, y, z};
  if (view->map) view->map(p);
  vertex_buffer_glVertex3d(p[0], p[1], p[2]);
}

bool squares(SquaresParams p) {
  scalar zf = {-1};
  bool z_new = false;
  vector fn = {{-1}, {-1}};
  auto release_height = [&]() {
    if (fn.x.i >= 0) {
      scalar list[3] = {fn.x, fn.y, {-1}};
      delete_fields(list);
    }
    if (z_new) delete_field(zf);
  };
  if (p.z) {
    zf = {compile_expression(p.z, &z_new)};
    if (zf.i < 0) return false;
    fn = new_vector("fn");
    static LoopSite site;
    Stencil st(site);
    st.read(zf, 1, 0).read(zf, -1, 0).read(zf, 0, 1).read(zf, 0, -1);
    st.write(fn.x).write(fn.y);
    st.run();
    foreach_leaf([&](const Point& q) {
      double twice = 2 * L0 / static_cast<double>(int64_t(1) << q.level);
      field_ref(fn.x, q) = (field(zf, q, 1, 0) - field(zf, q, -1, 0)) / twice;
      field_ref(fn.y, q) = (field(zf, q, 0, 1) - field(zf, q, 0, -1)) / twice;
    });
  }
  ColorSetup cs;
  if (!color_setup(cs, p.color, p.min, p.max, p.spread, p.cmap, p.fc, true, p.with_colorbar, p.bar,
                   p.lc, p.lw)) {
    release_height();
    return false;
  }
  oculen* view = draw();
  glShadeModel(GL_SMOOTH);
  const bool field_color = cs.field.i >= 0;
  auto skipped = [&](const Point& q) { return field_color && val(cs.field, q) == nodata; };

  if (!p.linear) {
    plane_normal(view);
    vertex_buffer_glBegin(GL_QUADS);
    foreach_visible(view, [&](const VisitedCell& v) {
      if (skipped(v.point)) return;
      PixelColor c{};
      if (cs.named) c = colormap_color(cs.table, cs.value(v.point), cs.min, cs.max);
      double h = v.delta / 2;
      const double corner[4][2] = {{-h, -h}, {h, -h}, {h, h}, {-h, h}};
      for (const auto& k : corner) {
        if (cs.named) emit_color(c);
        glvertex2d(view, v.x + k[0], v.y + k[1]);
      }
      view->ndrawn++;
    });
    vertex_buffer_glEnd();
  } else {
    const bool capture = capturing_colors();
    begin_colorized(p.fc, !cs.named || !capture, cs.table, cs.named && field_color && !capture);
    if (!p.z) plane_normal(view);
    {
      static LoopSite site;
      Stencil st(site);
      for (int di = -1; di <= 1; di++)
        for (int dj = -1; dj <= 1; dj++) {
          if (field_color) st.read(cs.field, di, dj);
          if (p.z) st.read(zf, di, dj).read(fn.x, di, dj).read(fn.y, di, dj);
        }
      st.run();
    }
    const double range = cs.max - cs.min;
    auto color_of = [&](double value) {
      if (!field_color) return;
      if (capture)
        emit_color(colormap_color(cs.table, value, cs.min, cs.max));
      else
        glTexCoord1d(range > 0 ? std::clamp((value - cs.min) / range, 0., 1.) : 0);
    };
    // The mean of f over the four cells sharing the corner (s, t).
    auto corner_mean = [](scalar f, const Point& q, int s, int t) {
      return (val(f, q) + val(f, offset(q, s, 0)) + val(f, offset(q, s, t)) +
              val(f, offset(q, 0, t))) /
             4;
    };
    static const int corner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    foreach_visible(view, [&](const VisitedCell& v) {
      if (skipped(v.point)) return;
      const Point& q = v.point;
      double h = v.delta / 2;
      auto vertex = [&](double x, double y, double z) {
        if (p.z)
          glvertex_normal3d(view, q, fn, x, y, z);
        else
          glvertex2d(view, x, y);
      };
      double means[4];
      if (field_color)
        for (int k = 0; k < 4; k++) means[k] = corner_mean(cs.field, q, corner[k][0], corner[k][1]);
      vertex_buffer_glBegin(GL_TRIANGLE_FAN);
      if (field_color) color_of((means[0] + means[1] + means[2] + means[3]) / 4);
      vertex(v.x, v.y, p.z ? val(zf, q) : 0);
      for (int k = 0; k <= 4; k++) {
        int c = k % 4;
        if (field_color) color_of(means[c]);
        vertex(v.x + corner[c][0] * h, v.y + corner[c][1] * h,
               p.z ? corner_mean(zf, q, corner[c][0], corner[c][1]) : 0);
      }
      vertex_buffer_glEnd();
      view->ndrawn++;
    });
    glDisable(GL_TEXTURE_1D);
  }
  color_release(cs);
  release_height();
  return true;
}

bool isosurface(IsosurfaceParams) { return true; }

bool vectors(const char* u, double scale, const float lc[3], float lw) {
  char name[80];
  vector v;
  for (int a = 0; a < 2; a++) {
    snprintf(name, sizeof name, "%s.%c", u ? u : "", "xy"[a]);
    v[a] = lookup_field(name);
    if (v[a].i < 0) {
      fprintf(stderr, "vectors(): no field named '%s'\n", name);
      fflush(stderr);
      return false;
    }
  }
  oculen* view = draw();
  const float res = view->res;
  if (view->res < 15.f * view->samples) view->res = 15.f * view->samples;
  begin_draw_lines(view, lc, lw);
  const double f = (scale ? scale : 1) * view->res / view->samples;
  vertex_buffer_glBegin(GL_LINES);
  {
    static LoopSite site;
    Stencil st(site);
    st.read(v.x).read(v.y);
    st.run();
  }
  foreach_visible(view, [&](const VisitedCell& c) {
    double ux = val(v.x, c.point);
    if (ux == nodata) return;
    double a = f * ux, b = f * val(v.y, c.point);
    double tx = c.x + a, ty = c.y + b;
    glvertex2d(view, tx - (a - b / 2) / 5, ty - (a / 2 + b) / 5);
    glvertex2d(view, tx, ty);
    glvertex2d(view, tx, ty);
    glvertex2d(view, tx - (a + b / 2) / 5, ty + (a / 2 - b) / 5);
    glvertex2d(view, c.x, c.y);
    glvertex2d(view, tx, ty);
    view->ndrawn++;
  });
  vertex_buffer_glEnd();
  end_draw_lines();
  view->res = res;
  return true;
}

bool box(bool notics, const float lc[3], float lw) {
  oculen* view = draw();
  begin_draw_lines(view, lc, lw);
  glMatrixMode(GL_MODELVIEW);
  if (!notics) box_tics();
  foreach_level(0, [&](const Point& p) {
    double delta = L0, d = delta / 2;
    double x = X0 + (p.i - 2 + 0.5) * delta, y = Y0 + (p.j - 2 + 0.5) * delta;
    vertex_buffer_glBegin(GL_LINE_LOOP);
    glvertex2d(view, x - d, y - d);
    glvertex2d(view, x + d, y - d);
    glvertex2d(view, x + d, y + d);
    glvertex2d(view, x - d, y + d);
    vertex_buffer_glEnd();
    view->ndrawn++;
  });
  end_draw_lines();
  return true;
}

bool labels(const char* f, const float lc[3], float lw) {
  if (!f) {
    fputs("labels(): no field to label\n", stderr);
    fflush(stderr);
    return false;
  }
  bool is_new = false;
  scalar s = {compile_expression(f, &is_new)};
  if (s.i < 0) return false;
  oculen* view = draw();
  const float res = view->res;
  if (view->res < 150.f * view->samples) view->res = 150.f * view->samples;
  begin_draw_lines(view, lc, lw);
  glMatrixMode(GL_MODELVIEW);
  {
    static LoopSite site;
    Stencil st(site);
    st.read(s);
    st.run();
  }
  const float cw = char_width(), H = gl_StrokeHeight();
  foreach_visible(view, [&](const VisitedCell& c) {
    double v = val(s, c.point);
    if (v == 1e30) return;
    char text[80];
    snprintf(text, sizeof text, "%g", v);
    float scale = 0.8 * c.delta / (cw * strlen(text));
    glPushMatrix();
    glTranslatef(c.x - 0.4 * c.delta, c.y - H * scale / 3, 0);
    glScalef(scale, scale, 1);
    gl_StrokeString(text);
    glPopMatrix();
  });
  end_draw_lines();
  view->res = res;
  if (is_new) delete_field(s);
  return true;
}

}  // namespace oc

#endif  // OCULEN_DIMENSION == 2
