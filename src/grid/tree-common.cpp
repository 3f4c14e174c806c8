#include "grid/tree-common.h"

namespace oc {

void refine_cell(Point point, scalar* list, int flag) {
  if (point.level >= 1) {
    // 2:1 balance: the coarser leaves on this cell's side must be refined
    // first. Indices beyond the interior wrap, which lands on the real cell
    // when the axis is periodic.
    Point P = parent(point);
    int n = 1 << (point.level - 1);
    int side[3] = {0, 0, 0};
    for (int a = 0; a < dimension; a++) side[a] = index_along(point, a) % 2 ? 1 : -1;
    for (int ia = 0; ia < 2; ia++)
      for (int ib = 0; ib < 2; ib++)
        for (int ic = 0; ic < (dimension == 3 ? 2 : 1); ic++) {
          Point raw = offset(P, ia * side[0], ib * side[1], ic * side[2]);
          Cell* cell = cell_at(raw);
          if (!cell || cell->pid < 0 || !is_leaf(cell)) continue;
          Point wrapped = raw;
          auto wrap = [n](int& i) {
            if (i < GHOSTS)
              i += n;
            else if (i >= n + GHOSTS)
              i -= n;
          };
          wrap(wrapped.i);
          wrap(wrapped.j);
#if OCULEN_DIMENSION == 3
          wrap(wrapped.k);
#endif
          refine_cell(wrapped, list, flag);
          cell_at(raw)->flags |= flag;
        }
  }
  increment_neighbors(point);
  Cell* cell = cell_at(point);
  uint16_t child_flags = leaf | (cell->flags & active);
  foreach_child(point, [&](const Point& q) { cell_at(q)->flags |= child_flags; });
  for (scalar s : each(list)) {
    const Attributes& a = _attribute[s.i];
    if ((cell_at(point)->pid == 0 || a.face) && a.refine) a.refine(point, s);
  }
  cell_at(point)->flags &= ~leaf;
}

void no_restriction(Point, scalar) {}

}  // namespace oc
