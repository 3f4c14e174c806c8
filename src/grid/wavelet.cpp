#include "grid/wavelet.h"

#include <cstdint>
#include <cstdio>

#include "grid/stencils.h"
#include "grid/tree.h"

namespace oc {

namespace {

// Calls the restriction slot of every boundary object on one level.
void restrict_boundaries(scalar* list, int level) {
  if (!boundaries) return;
  for (Boundary** b = boundaries; *b; b++)
    if ((*b)->restrict_level) (*b)->restrict_level(*b, list, level);
}

// The deepest level whose cells can have children in the caches.
int top_level() {
  update_cache();
  int l = grid->cache_depth - 1;
  return l < grid->depth ? l : grid->depth - 1;
}

// Active cells of a level that have children: f(point, cell).
template <class F>
void foreach_parent(int level, F&& f) {
  foreach_level(level, [&](const Point& p) {
    Cell* c = cell_at(p);
    if (!is_leaf(c)) f(p, c);
  });
}

// A child of a cell that has children.
inline Cell* child_cell(const Point& q) {
  Cell* c = cell_at(q);
  OC_CHECK(c != nullptr);
  return c;
}

}  // namespace

void wavelet(scalar s, scalar w) {
  scalar ls[] = {s, {-1}}, lw[] = {w, {-1}};
  if (restriction) restriction(ls);
  field_operator prolongation = attr(s).prolongation;
  OC_CHECK(prolongation != nullptr);
  for (int l = top_level(); l >= 0; l--) {
    foreach_parent(l, [&](const Point& p, Cell*) {
      foreach_child(p, [&](const Point& q) {
        Cell* c = child_cell(q);
        value_ref(c, w) = value(c, s);
      });
      prolongation(p, s);
      foreach_child(p, [&](const Point& q) {
        Cell* c = child_cell(q);
        double predicted = value(c, s);
        value_ref(c, s) = value(c, w);
        value_ref(c, w) -= predicted;
      });
    });
    if (boundary_level) boundary_level(lw, l + 1);
  }
  if (grid->depth >= 0) {
    foreach_level(0, [&](const Point& p) { val_ref(w, p) = val(s, p); });
    if (boundary_level) boundary_level(lw, 0);
  }
}

void inverse_wavelet(scalar s, scalar w) {
  scalar ls[] = {s, {-1}};
  if (grid->depth >= 0) {
    foreach_level(0, [&](const Point& p) { val_ref(s, p) = val(w, p); });
    if (boundary_level) boundary_level(ls, 0);
  }
  field_operator prolongation = attr(s).prolongation;
  OC_CHECK(prolongation != nullptr);
  int top = top_level();
  for (int l = 0; l <= top; l++) {
    foreach_parent(l, [&](const Point& p, Cell*) {
      prolongation(p, s);
      foreach_child(p, [&](const Point& q) {
        Cell* c = child_cell(q);
        value_ref(c, s) += value(c, w);
      });
    });
    if (boundary_level) boundary_level(ls, l + 1);
  }
}

void subtree_size(scalar size, bool leaves) {
  static LoopSite site;
  Stencil(site).write(size).run();
  foreach_leaf([&](const Point& p) { field_ref(size, p) = 1.; });
  scalar list[] = {size, {-1}};
  restrict_boundaries(list, grid->depth);
  const double self = leaves ? 0. : 1.;
  for (int l = grid->depth - 1; l >= 0; l--) {
    foreach_parent(l, [&](const Point& p, Cell* c) {
      double sum = self;
      foreach_child(p, [&](const Point& q) { sum += value(child_cell(q), size); });
      value_ref(c, size) = sum;
    });
    restrict_boundaries(list, l);
  }
}

namespace {

// Writes, per field of `all`, the position of the cell at q (its centre
// shifted by half a cell times the field's stagger) and the value there,
// "n/a" when the cell does not exist; then the end of the line.
void debug_line(FILE* fp, const Point& q) {
  const double origin[3] = {X0, Y0, Z0};
  double delta = L0 / static_cast<double>(int64_t(1) << q.level);
  Cell* c = q.level >= 0 ? allocated_cell(q) : nullptr;
  for (scalar s : each(all)) {
    for (int a = 0; a < dimension; a++)
      fprintf(fp, "%g ",
              origin[a] + delta * (index_along(q, a) - GHOSTS + 0.5) +
                  _attribute[s.i].stagger[a] * delta / 2.);
    if (c)
      fprintf(fp, "%g ", value(c, s));
    else
      fputs("n/a ", fp);
  }
  fputc('\n', fp);
}

// The gnuplot hint for one file, on stderr and in plot.
void debug_hint(FILE* plot, const char* file, int colour) {
  const char* hint = dimension == 3 ? ", '%s' u 1+4*v:2+4*v:3+4*v:4+4*v w labels tc lt %d t ''"
                                    : ", '%s' u 1+3*v:2+3*v:3+3*v w labels tc lt %d t ''";
  fprintf(stderr, hint, file, colour);
  if (plot) fprintf(plot, hint, file, colour);
}

}  // namespace

void multigrid_debug(Point p) {
  cartesian_debug(p);
  // A file that cannot be opened is skipped.
  FILE* plot = fopen("plot", "a");
  if (p.level > 0) {
    if (FILE* fp = fopen("coarse", "w")) {
      Point P = parent(p);
      int side[3] = {0, 0, 0};
      for (int a = 0; a < dimension; a++) side[a] = index_along(p, a) % 2 ? 1 : -1;
      for (int a = 0; a < 2; a++)
        for (int b = 0; b < 2; b++)
          for (int c = 0; c < (dimension == 3 ? 2 : 1); c++)
            debug_line(fp, offset(P, a * side[0], b * side[1], c * side[2]));
      fclose(fp);
      debug_hint(plot, "coarse", 3);
    }
  }
  Cell* cell = allocated_cell(p);
  if (cell && cell->neighbors) {
    if (FILE* fp = fopen("fine", "w")) {
      Point first = child(p, 0);
      for (int a = -2; a <= 3; a++)
        for (int b = -2; b <= 3; b++)
          for (int c = (dimension == 3 ? -2 : 0); c <= (dimension == 3 ? 3 : 0); c++)
            debug_line(fp, offset(first, a, b, c));
      fclose(fp);
      debug_hint(plot, "fine", 2);
    }
  }
  fflush(stderr);
  if (plot) fclose(plot);
}

}  // namespace oc
