// Refinement operators of the staggered fields: face vectors (with an
// optional divergence-free projection) and vertex scalars.
#include "grid/tree-common.h"

namespace oc {

namespace {

// Ghost cells beyond the box have a negative pid, so they never count as refined.
inline bool is_refined(const Cell* c) { return !is_leaf(c) && c->neighbors && c->pid >= 0; }

// p's first child moved by the offsets (a along x, b along y[, c along z]),
// each 0 to 2.
inline Point fine_at(const Point& p, int a, int b, int c = 0) { return offset(child(p, 0), a, b, c); }

// Along axis a, with b and c the other axes (c unused in two dimensions),
// the cell at offsets (da, db, dc).
inline Point along(const Point& p, int a, int da, int db, int dc) {
  // The other axes follow a cyclically: in three dimensions a = 1 puts db on z and dc on x. In
  // two, db falls on the one other axis and dc is dropped.
  int o[3] = {0, 0, 0};
  o[a] = da;
  o[(a + 1) % dimension] += db;
  if (dimension == 3) o[(a + 2) % 3] += dc;
  return offset(p, o[0], o[1], o[2]);
}

// The fine face value of component a of the child at offsets (da, db, dc).
inline double* fine_face(const Point& p, scalar s, int a, int da, int db, int dc) {
  Cell* c = allocated_cell(along(child(p, 0), a, da, db, dc));
  return c ? &value_ref(c, s) : nullptr;
}

// Sets the fine faces of component a in three layers: 0 on p's lower face, 1 through its middle
// and 2 on its upper face, the last stored in the children of the upper neighbour. s may be any
// component of the vector.
void refine_face_along(const Point& p, scalar s, int a) {
  vector v = _attribute[s.i].component_of;
  scalar va = v[a];
  Cell* cell = cell_at(p);
  bool local = cell->pid == 0;
  auto V = [&](int da, int db, int dc) { return val(va, along(p, a, da, db, dc)); };
  auto set_layer = [&](int layer, double centre, double g1, double g2) {
    for (int j = 0; j < 2; j++)
      for (int k = 0; k < (dimension == 3 ? 2 : 1); k++)
        if (double* f = fine_face(p, va, a, layer, j, k))
          *f = centre + (2 * j - 1) * g1 + (dimension == 3 ? (2 * k - 1) * g2 : 0);
  };
  Cell* lower = allocated_cell(along(p, a, -1, 0, 0));
  // When the neighbour is refined too, the fine values on the shared face are left as they are.
  if (lower && !is_refined(lower) && (local || lower->pid == 0)) {
    // The two values lie two coarse cells apart and the fine face centres a quarter cell off,
    // hence 1/8. Values 5 and 1 give centre + 0.5 and centre - 0.5, whose mean is still the coarse
    // value.
    double g1 = (V(0, 1, 0) - V(0, -1, 0)) / 8;
    double g2 = dimension == 3 ? (V(0, 0, 1) - V(0, 0, -1)) / 8 : 0;
    set_layer(0, V(0, 0, 0), g1, g2);
  }
  Cell* upper = allocated_cell(along(p, a, 1, 0, 0));
  if (upper && upper->neighbors && !is_refined(upper) && (local || upper->pid == 0)) {
    double g1 = (V(1, 1, 0) - V(1, -1, 0)) / 8;
    double g2 = dimension == 3 ? (V(1, 0, 1) - V(1, 0, -1)) / 8 : 0;
    set_layer(2, V(1, 0, 0), g1, g2);
  }
  if (local) {
    // The middle layer averages the values and the slopes of the two outer faces, hence 16.
    double g1 = (V(0, 1, 0) - V(0, -1, 0) + V(1, 1, 0) - V(1, -1, 0)) / 16;
    double g2 = dimension == 3 ? (V(0, 0, 1) - V(0, 0, -1) + V(1, 0, 1) - V(1, 0, -1)) / 16 : 0;
    set_layer(1, (V(0, 0, 0) + V(1, 0, 0)) / 2, g1, g2);
  }
}

}  // namespace

// Each component's prolongation must be a single-axis operator such as refine_face_x: refine_face
// in that slot would call itself without end.
void refine_face(Point p, scalar s) {
  vector v = _attribute[s.i].component_of;
  for (int c = 0; c < dimension; c++)
    if (field_operator op = _attribute[v[c].i].prolongation) op(p, v[c]);
}

void refine_face_x(Point p, scalar s) { refine_face_along(p, s, 0); }
void refine_face_y(Point p, scalar s) { refine_face_along(p, s, 1); }
#if OCULEN_DIMENSION == 3
void refine_face_z(Point p, scalar s) { refine_face_along(p, s, 2); }
#endif

// Corrects the faces between p's children so that each child's net outflow vanishes. The outer
// faces stay fixed, so the children's total outflow cannot change and must be zero for all of them
// to reach zero.
void refine_face_solenoidal(Point p, scalar s) {
  refine_face(p, s);
  // The inner faces corrected below are set by refine_face_along only when pid is 0.
  if (cell_at(p)->pid != 0) return;
  vector v = _attribute[s.i].component_of;
  auto F = [&](int c, int a, int b, [[maybe_unused]] int k) -> double& {
#if OCULEN_DIMENSION == 3
    return val_ref(v[c], fine_at(p, a, b, k));
#else
    return val_ref(v[c], fine_at(p, a, b));
#endif
  };
#if OCULEN_DIMENSION == 3
  double d[8];
  for (int n = 0; n < 8; n++) {
    int a = (n >> 2) & 1, b = (n >> 1) & 1, c = n & 1;
    d[n] = F(0, a + 1, b, c) - F(0, a, b, c) + F(1, a, b + 1, c) - F(1, a, b, c) +
           F(2, a, b, c + 1) - F(2, a, b, c);
  }
  // Solves for one potential per child, with q[0] held at 0. For d[1] = 1 alone, q[1] = 7/12 and
  // q[3] = q[5] = 3/8, so the outflow of child 1 changes by 3/8 + 3/8 - 3 * 7/12 = -1.
  static constexpr double M[7][7] = {
      {7. / 12, 5. / 24, 3. / 8, 5. / 24, 3. / 8, 1. / 4, 1. / 3},
      {5. / 24, 7. / 12, 3. / 8, 5. / 24, 1. / 4, 3. / 8, 1. / 3},
      {3. / 8, 3. / 8, 3. / 4, 1. / 4, 3. / 8, 3. / 8, 1. / 2},
      {5. / 24, 5. / 24, 1. / 4, 7. / 12, 3. / 8, 3. / 8, 1. / 3},
      {3. / 8, 1. / 4, 3. / 8, 3. / 8, 3. / 4, 3. / 8, 1. / 2},
      {1. / 4, 3. / 8, 3. / 8, 3. / 8, 3. / 8, 3. / 4, 1. / 2},
      {1. / 3, 1. / 3, 1. / 2, 1. / 3, 1. / 2, 1. / 2, 5. / 6},
  };
  double q[8] = {0};
  for (int r = 0; r < 7; r++)
    for (int c = 0; c < 7; c++) q[r + 1] += M[r][c] * d[c + 1];
  for (int k = 0; k < 2; k++) {
    F(0, 1, 0, k) += q[4 + k] - q[k];
    F(0, 1, 1, k) += q[6 + k] - q[2 + k];
    F(1, 0, 1, k) += q[2 + k] - q[k];
    F(1, 1, 1, k) += q[6 + k] - q[4 + k];
  }
  F(2, 0, 0, 1) += q[1] - q[0];
  F(2, 0, 1, 1) += q[3] - q[2];
  F(2, 1, 0, 1) += q[5] - q[4];
  F(2, 1, 1, 1) += q[7] - q[6];
#else
  double d0 = F(0, 1, 0, 0) - F(0, 0, 0, 0) + F(1, 0, 1, 0) - F(1, 0, 0, 0);
  double d2 = F(0, 2, 0, 0) - F(0, 1, 0, 0) + F(1, 1, 1, 0) - F(1, 1, 0, 0);
  double d3 = F(0, 2, 1, 0) - F(0, 1, 1, 0) + F(1, 1, 2, 0) - F(1, 1, 1, 0);
  // With d0 = 1 and the others 0, p2 = 3/4 and p3 = 1/2, so child (0, 0) loses 1/4 through its x
  // face and 3/4 through its y face. Child (0, 1) is left out and ends with the sum of the four
  // outflows.
  double p0 = 0, p1 = (3 * d3 + d0) / 4 + d2 / 2, p2 = (d3 + 3 * d0) / 4 + d2 / 2,
         p3 = (d3 + d0) / 2 + d2;
  F(0, 1, 1, 0) += p1 - p0;
  F(0, 1, 0, 0) += p3 - p2;
  F(1, 0, 1, 0) += p0 - p2;
  F(1, 1, 1, 0) += p1 - p3;
#endif
}

// A fine vertex on a coarse corner copies it; one on an edge, a face or at the centre takes the
// mean of the corners around it.
void prolongation_vertex(Point p, scalar s) {
  // Corner (a, b[, c]) of p is the vertex stored in the cell at that offset.
  auto S = [&](int a, int b, int c) { return val(s, offset(p, a, b, c)); };
  auto set_fine = [&](int a, int b, int c, double v) {
    // The deepest level has no children to write to.
    if (p.level >= grid->depth) return;
    if (Cell* f = allocated_cell(offset(child(p, 0), a, b, c))) value_ref(f, s) = v;
  };
#if OCULEN_DIMENSION == 3
  double sum = 0;
  for (int n = 0; n < 8; n++) sum += S((n >> 2) & 1, (n >> 1) & 1, n & 1);
  set_fine(1, 1, 1, sum / 8);
  for (int i = 0; i < 2; i++) {
    for (int j = 0; j < 2; j++)
      for (int k = 0; k < 2; k++) set_fine(2 * i, 2 * j, 2 * k, S(i, j, k));
    for (int a = 0; a < 3; a++) {
      int b = (a + 1) % 3, c = (a + 2) % 3;
      // Offsets (along a, along b, along c) as (x, y, z).
      auto at = [&](int oa, int ob, int oc, int& x, int& y, int& z) {
        int o[3];
        o[a] = oa;
        o[b] = ob;
        o[c] = oc;
        x = o[0], y = o[1], z = o[2];
      };
      int x, y, z;
      at(i, 0, 0, x, y, z);
      Cell* face = allocated_cell(offset(p, x, y, z));
      if (!face || !face->neighbors) continue;
      auto corner = [&](int ob, int oc) {
        int cx, cy, cz;
        at(i, ob, oc, cx, cy, cz);
        return S(cx, cy, cz);
      };
      auto put = [&](int ob, int oc, double v) {
        int fx, fy, fz;
        at(2 * i, ob, oc, fx, fy, fz);
        set_fine(fx, fy, fz, v);
      };
      put(1, 1, (corner(0, 0) + corner(1, 0) + corner(0, 1) + corner(1, 1)) / 4);
      // An edge midpoint lies on two faces of p, so it is set when either face passes the test
      // above, with the same mean both times.
      put(1, 0, (corner(0, 0) + corner(1, 0)) / 2);
      put(0, 1, (corner(0, 0) + corner(0, 1)) / 2);
      put(1, 2, (corner(0, 1) + corner(1, 1)) / 2);
      put(2, 1, (corner(1, 0) + corner(1, 1)) / 2);
    }
  }
#else
  set_fine(1, 1, 0, (S(0, 0, 0) + S(1, 0, 0) + S(0, 1, 0) + S(1, 1, 0)) / 4);
  for (int i = 0; i < 2; i++) {
    set_fine(2 * i, 0, 0, S(i, 0, 0));
    set_fine(2 * i, 2, 0, S(i, 1, 0));
    // For i = 0 this is p itself; for i = 1 it is the upper neighbour, whose children store the
    // fine vertices at offset 2.
    Cell* x = allocated_cell(offset(p, i, 0));
    if (x && x->neighbors) set_fine(2 * i, 1, 0, (S(i, 0, 0) + S(i, 1, 0)) / 2);
    Cell* y = allocated_cell(offset(p, 0, i));
    if (y && y->neighbors) set_fine(1, 2 * i, 0, (S(0, i, 0) + S(1, i, 0)) / 2);
  }
#endif
}

}  // namespace oc
