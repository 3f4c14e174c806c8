/*
 * Turns a tree field into per-level differences from its coarse prediction and back, and counts
 * cells by summing from the finest level up. Both transforms share the field's own prolongation,
 * so it must not change between them. Work goes by parent cell: prolongation fills the children of
 * one parent, then their values are corrected in place.
 */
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
  // Refreshed first, since cache_depth is read next. A tree of depth 0 gives a negative result, so
  // the callers' level loops do nothing.
  update_level_caches();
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

// s and w must be different fields: w holds the children's true values while prolongation
// overwrites them in s.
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
        // With a true value of 5 and a prediction of 4, s gets 5 back and w keeps 1.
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
  // Coarse to fine, because each prediction reads values of s already rebuilt on level l.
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
  // A parent of four leaves gets 4 with leaves set, else 5.
  const double self = leaves ? 0. : 1.;
  // Finest parents first, so each sum finds its children's totals complete.
  for (int l = grid->depth - 1; l >= 0; l--) {
    foreach_parent(l, [&](const Point& p, Cell* c) {
      double sum = self;
      foreach_child(p, [&](const Point& q) { sum += value(child_cell(q), size); });
      value_ref(c, size) = sum;
    });
    restrict_boundaries(list, l);
  }
}

}  // namespace oc
