// The quadtree forms of the drawing commands: interface segments and
// filled regions, isolines, cell outlines, coloured squares and height
// surfaces, arrows, the domain square and cell labels. Compiled in both
// builds; only the quadtree build has content.
#include "config.h"

#if OCULEN_DIMENSION == 2

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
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

// The visible cells, in the order of the walk. Lines over so many cells
// read cfilter's blocks from dense copies of the levels.
struct AllVisible {
  static constexpr bool dense = true;
  template <class F>
  void operator()(oculen* view, F&& body) const {
    foreach_visible(view, body);
  }
};

// The line drawing and region filling of draw_vof on the fraction c. The
// lines visit the cells that visit(view, body) hands to body: all the
// visible cells, or those of them that can hold a line.
template <class Walk>
void draw_interface(oculen* view, scalar c, vector s, const DrawVofParams& p, Walk&& visit) {
  if (p.filled == 0) {
    begin_draw_lines(view, p.lc, p.lw);
    vertex_buffer_glBegin(GL_LINES);
    {
      static LoopSite site;
      Stencil st(site);
      _stencil_cfilter(st, c);
      _stencil_facet_normal(Point{}, c, s);
      st.run();
    }
    // The values cfilter reads, from dense copies of the well-filled levels.
    DenseField dense(c);
    visit(view, [&](const VisitedCell& v) {
      double b[27];
      constexpr bool use_dense = std::remove_reference_t<Walk>::dense;
      if (!(use_dense && dense.block(v.point, b) ? cfilter_block(b) : cfilter(v.point, c))) return;
      coord n = facet_normal(v.point, c, s);
      coord pts[2];
      if (facets(n, line_alpha(val(c, v.point), n), pts) != 2) return;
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

// draw_vof on the fraction c (found by the caller).
template <class Walk = AllVisible>
bool draw_vof_field(scalar c, vector s, DrawVofParams& p, Walk&& visit = {}) {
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
  draw_interface(view, c, s, p, visit);
  if (replaced) {
    attr(c).prolongation = prolongation;
    attr(c).dirty = 1;
  }
  color_release(cs);
  return true;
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

// The visible cells at which the lines of an isoline can lie, for every
// level after the first, from one walk. A visible leaf whose 5x5 block is
// leaves of its own level inside the domain reads, through cfilter, nine
// leaves that are all 1 below the lowest value of Phi at the 16 vertices
// of its 3x3 block and all 0 from the highest on, and cfilter is false on
// such a block: it is visited only at the levels in between. Other cells
// and blocks with a missing value are visited at every level.
class VisitPlan {
 public:
  VisitPlan(scalar phi, const double* levels, int n) : phi_(phi), levels_(levels), n_(n) {}

  // Visits the cells that can hold a line at level k >= 1 in walk order.
  template <class F>
  void visit(oculen* view, int k, F&& body) {
    if (!built_) build(view);
    size_t m = start_[k], end = start_[k + 1];
    for (uint32_t a : always_) {
      for (; m < end && bucketed_[m] < a; m++) body(cells_[bucketed_[m]]);
      body(cells_[a]);
    }
    for (; m < end; m++) body(cells_[bucketed_[m]]);
  }

 private:
  void build(oculen* view) {
    built_ = true;
    auto plain_leaf = [](const Point& q) {
      Cell* c = allocated_cell(q);
      return c && c->pid == 0 && is_leaf(c);
    };
    std::vector<int> first, last;  // the levels of each bucketed cell
    start_.assign(size_t(n_) + 1, 0);
    foreach_visible(view, [&](const VisitedCell& v) {
      const Point& o = v.point;
      Cell* cell = allocated_cell(o);
      bool plain = cell && cell->pid == 0 && is_leaf(cell);
      for (int di = -2; di <= 2 && plain; di++)
        for (int dj = -2; dj <= 2 && plain; dj++) plain = plain_leaf(offset(o, di, dj));
      double lo = 0, hi = 0;
      if (plain) {
        lo = hi = val(phi_, o);
        for (int di = -1; di <= 2; di++)
          for (int dj = -1; dj <= 2; dj++) {
            double x = val(phi_, offset(o, di, dj));
            plain = plain && !std::isnan(x);
            lo = std::min(lo, x), hi = std::max(hi, x);
          }
      }
      if (!plain) {
        always_.push_back(uint32_t(cells_.size()));
        cells_.push_back(v);
        return;
      }
      int a = int(std::lower_bound(levels_ + 1, levels_ + n_, lo) - levels_);
      int b = int(std::lower_bound(levels_ + 1, levels_ + n_, hi) - levels_) - 1;
      if (a > b) return;
      first.push_back(a), last.push_back(b);
      for (int k = a; k <= b; k++) start_[k + 1]++;
      cells_.push_back(v);
    });
    for (int k = 0; k < n_; k++) start_[k + 1] += start_[k];
    bucketed_.resize(start_[n_]);
    std::vector<size_t> fill(start_.begin(), start_.end() - 1);
    size_t next = 0, a = 0;
    for (uint32_t index = 0; index < cells_.size(); index++) {
      if (a < always_.size() && always_[a] == index) {
        a++;
        continue;
      }
      for (int k = first[next]; k <= last[next]; k++) bucketed_[fill[k]++] = index;
      next++;
    }
  }

  scalar phi_;
  const double* levels_;
  int n_;
  bool built_ = false;
  std::vector<VisitedCell> cells_;
  std::vector<uint32_t> always_, bucketed_;
  std::vector<size_t> start_;
};

// The cells of one level of a plan: few enough that cfilter reads the
// tree directly rather than copies of whole levels.
struct PlannedLevel {
  static constexpr bool dense = false;
  VisitPlan& plan;
  int k;
  template <class F>
  void operator()(oculen* view, F&& body) const {
    plan.visit(view, k, body);
  }
};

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
  // Every level still refreshes the boundary values of the whole tree.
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
    fractions(vertex_field, fiso, siso, levels[0]);
    draw_vof_field(fiso, siso, q);
    // The later levels fill again only what changes from one to the next.
    const bool ordered = std::is_sorted(levels.begin(), levels.end());
    LevelChanges changes(vertex_field, levels.data(), ordered ? p.n : 1);
    std::vector<FaceRef> faces;
    std::vector<Point> leaves;
    // The lines of each level visit only the cells where they can lie.
    VisitPlan plan(vertex_field, levels.data(), p.n);
    const bool planned = ordered && q.filled == 0;
    for (int k = 1; k < p.n; k++) {
      if (ordered) {
        changes.at(k, faces, leaves);
        fractions_update(vertex_field, fiso, siso, levels[k], faces.data(), faces.size(),
                         leaves.data(), leaves.size());
      } else {
        fractions(vertex_field, fiso, siso, levels[k]);
      }
      if (planned)
        draw_vof_field(fiso, siso, q, PlannedLevel{plan, k});
      else
        draw_vof_field(fiso, siso, q);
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
  end_draw_lines();
  return true;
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
