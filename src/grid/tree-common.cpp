#include "grid/tree-common.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "check.h"
#include "grid/stencils.h"

namespace oc {

void no_restriction(Point, scalar) {}

namespace {

inline bool is_refined(const Cell* c) { return !is_leaf(c) && c->neighbors && c->pid >= 0; }
// A domain cell without children that is not a leaf: filled by prolongation.
inline bool is_halo(const Cell* c) { return c && c->pid >= 0 && !is_leaf(c) && c->neighbors == 0; }

void restrict_levels(scalar* list, int level) {
  for (Boundary** b = boundaries; b && *b; b++)
    if ((*b)->restrict_level) (*b)->restrict_level(*b, list, level);
}

// The value of s at a vertex position when the position is a listed vertex.
inline bool marked_value(const Point& q, scalar s, double& v) {
  Cell* c = allocated_cell(q);
  if (!c || !(c->flags & vertex_mark)) return false;
  v = value(c, s);
  return true;
}

// Mean over the listed vertex positions, nodata unless all are marked.
double vertex_mean(std::initializer_list<Point> points, scalar s) {
  double sum = 0, v;
  for (const Point& q : points) {
    if (!marked_value(q, s, v)) return nodata;
    sum += v;
  }
  return sum / static_cast<double>(points.size());
}

bool any_halo(std::initializer_list<Point> points) {
  for (const Point& q : points)
    if (is_halo(allocated_cell(q))) return true;
  return false;
}

// Hanging vertices take values from the coarse edge or face they lie on;
// vertices of refined cells are injected from the finer level.
void fix_vertices(const scalar* V) {
  const Cache& vc = grid->vertices;
  for (int n = 0; n < vc.n; n++) {
    Point p = entry_point(vc.entries[n]);
    Cell* cell = allocated_cell(p);
    if (!cell) continue;
    bool refined_corner = false;
    for (int m = 0; m < nchildren && !refined_corner; m++) {
      int a = (m >> (dimension - 1)) & 1, b = (m >> (dimension - 2)) & 1;
      int c = dimension == 3 ? m & 1 : 0;
      Cell* q = allocated_cell(offset(p, -a, -b, -c));
      refined_corner = q && q->pid >= 0 && !is_leaf(q) && q->neighbors > 0;
    }
    if (refined_corner) {
      Point fine = child(p, 0);
      for (scalar s : each(const_cast<scalar*>(V))) {
        double v;
        value_ref(cell, s) = marked_value(fine, s, v) ? v : nodata;
      }
      continue;
    }
    for (int r = 0; r < dimension; r++) {
      int a = r, b = (r + 1) % dimension, c = (r + 2) % dimension;
      auto odd = [&](int axis) { return index_along(p, axis) % 2 != 0; };
#if OCULEN_DIMENSION == 3
      if (odd(b) && odd(c)) {
        if (!any_halo({p, offset_along(p, a, -1)})) continue;
        Point pb = offset_along(p, b, 1), mb = offset_along(p, b, -1);
        for (scalar s : each(const_cast<scalar*>(V)))
          value_ref(cell, s) = vertex_mean({offset_along(pb, c, 1), offset_along(pb, c, -1),
                                            offset_along(mb, c, 1), offset_along(mb, c, -1)},
                                           s);
      } else if (odd(b) && !odd(a) && !odd(c)) {
        Point pa = offset_along(p, a, -1);
        if (!any_halo({p, pa, offset_along(p, c, -1), offset_along(pa, c, -1)})) continue;
        for (scalar s : each(const_cast<scalar*>(V)))
          value_ref(cell, s) = vertex_mean({offset_along(p, b, -1), offset_along(p, b, 1)}, s);
      }
#else
      (void)c;
      if (odd(b)) {
        if (!any_halo({p, offset_along(p, a, -1)})) continue;
        for (scalar s : each(const_cast<scalar*>(V)))
          value_ref(cell, s) = vertex_mean({offset_along(p, b, -1), offset_along(p, b, 1)}, s);
      }
#endif
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialisers and the method set

scalar tree_init_scalar(scalar s, const char* name) {
  multigrid_init_scalar(s, name);
  _attribute[s.i].refine = refine_bilinear;
  return s;
}

scalar tree_init_vertex_scalar(scalar s, const char* name) {
  cartesian_init_vertex_scalar(s, name);
  Attributes& a = _attribute[s.i];
  a.prolongation = a.refine = prolongation_vertex;
  a.restriction = restriction_vertex;
  return s;
}

vector tree_init_vector(vector v, const char* name) {
  multigrid_init_vector(v, name);
  for (int c = 0; c < dimension; c++) _attribute[v[c].i].refine = refine_bilinear;
  return v;
}

vector tree_init_face_vector(vector v, const char* name) {
  cartesian_init_face_vector(v, name);
  _attribute[v.x.i].prolongation = refine_face_x;
  _attribute[v.y.i].prolongation = refine_face_y;
#if OCULEN_DIMENSION == 3
  _attribute[v.z.i].prolongation = refine_face_z;
#endif
  _attribute[v.x.i].restriction = restriction_face;
  _attribute[v.x.i].refine = refine_face;
  for (int c = 1; c < dimension; c++)
    _attribute[v[c].i].restriction = _attribute[v[c].i].refine = no_restriction;
  return v;
}

tensor tree_init_tensor(tensor t, const char* name) {
  multigrid_init_tensor(t, name);
  for (int r = 0; r < dimension; r++)
    for (int c = 0; c < dimension; c++) _attribute[t[r][c].i].refine = refine_bilinear;
  return t;
}

void tree_boundary_level(scalar* list, int level) {
  if (!grid) return;
  if (level < 0 || level > grid->depth) level = grid->depth;
  update_level_caches();
  if (tree_is_full()) {
    cartesian_boundary_level(list, level);
    return;
  }
  RestrictionLists r(list, false);
  ListBuilder vertex_fields;
  for (scalar s : each(r.B))
    if (!_attribute[s.i].face && _attribute[s.i].restriction == restriction_vertex)
      vertex_fields.add(s);
  scalar* V = vertex_fields.release();
  if (V) {
    update_cache();  // the vertex list and its marks
    fix_vertices(V);
  }
  free(V);
  if (r.A || r.B) {
    restrict_levels(r.R, level);
    for (int l = level - 1; l >= 0; l--) {
      restrict_level_cells(r, l);
      restrict_levels(r.R, l);
    }
  }
  ListBuilder prolonged;
  vector* F = nullptr;
  for (scalar s : each(list)) {
    if (!is_slot(s) || s.i >= nvar() || _attribute[s.i].refine == no_restriction) continue;
    const Attributes& a = _attribute[s.i];
    if (a.face == 0)
      prolonged.add(s);
    else if (a.component_of.x.i >= 0)
      F = vectors_add(F, a.component_of);
  }
  scalar* P = prolonged.release();
  if (P || F) {
    cartesian_boundary_level(list, 0);
    for (int l = 0; l < level; l++) {
      foreach_level_cache(grid->halo_leaves, l, [&](const Point& p) {
        for (scalar s : each(P))
          if (field_operator op = _attribute[s.i].prolongation) op(p, s);
        for (const vector& v : each(F))
          for (int c = 0; c < dimension; c++)
            if (v[c].i >= 0)  // absent components of a one-axis face scalar
              if (field_operator op = _attribute[v[c].i].prolongation) op(p, v[c]);
      });
      cartesian_boundary_level(list, l + 1);
    }
  }
  free(P);
  free(F);
}

#if OCULEN_DIMENSION == 3
void halo_face(scalar* x, scalar* y, scalar* z) {
  scalar* lists[3] = {x, y, z};
#else
void halo_face(scalar* x, scalar* y) {
  scalar* lists[2] = {x, y};
#endif
  for (scalar* l : lists)
    for (scalar s : each(l)) _attribute[s.i].dirty = 2;
  if (!grid) return;
  update_level_caches();
  for (int l = grid->depth - 1; l >= 0; l--)
    foreach_level_cache(grid->halo_leaves, l, [&](const Point& p) {
      for (int a = 0; a < dimension; a++) {
        if (!lists[a]) continue;
        for (int side : {-1, +1}) {
          Cell* n = allocated_cell(offset_along(p, a, side));
          if (!n || n->pid < 0 || is_leaf(n) || n->neighbors == 0) continue;
          // The fine faces on this face: p's lower child layer, or the
          // lower child layer of the upper neighbour.
          Point target = side < 0 ? p : offset_along(p, a, 1);
          for (scalar s : each(lists[a])) {
            double sum = 0;
            int count = 0;
            foreach_child(p, [&](const Point& c) {
              if (index_along(c, a) % 2) return;
              Point f = side < 0 ? c : offset_along(c, a, 2);
              if (Cell* fc = allocated_cell(f)) sum += value(fc, s), count++;
            });
            if (count) val_ref(s, target) = sum / count;
          }
        }
      }
    });
}

void tree_restriction(scalar* list) {
  boundary_internal(list);
  if (grid && tree_is_full()) multigrid_restriction(list);
}

void tree_periodic(int dir) {
  int depth = grid ? grid->depth : -1;
  free_grid();
#if OCULEN_DIMENSION == 3
  OC_CHECK(dir <= back);
#else
  OC_CHECK(dir <= bottom);
#endif
  OC_CHECK(dir >= 0);
  periodic(dir);
  if (depth >= 0) init_grid(1 << depth);
}

void tree_methods() {
  multigrid_methods();
  init_scalar = tree_init_scalar;
  init_vertex_scalar = tree_init_vertex_scalar;
  init_vector = tree_init_vector;
  init_face_vector = tree_init_face_vector;
  init_tensor = tree_init_tensor;
  boundary_level = tree_boundary_level;
  boundary_face = halo_face;
  restriction = tree_restriction;
}

void octree_methods() { tree_methods(); }

// ---------------------------------------------------------------------------
// Refinement and coarsening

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
          Cell* cell = allocated_cell(raw);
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
  Cell* first = cell_at(child(point, 0));
  for (int n = 0; n < nchildren; n++) sibling(first, n)->flags |= child_flags;
  for (scalar s : each(list)) {
    const Attributes& a = _attribute[s.i];
    if ((cell_at(point)->pid == 0 || a.face) && a.refine) a.refine(point, s);
  }
  cell_at(point)->flags &= ~leaf;
  mark_tree_changed();
}

bool coarsen_cell(Point point, scalar* list) {
  Cell* cell = cell_at(point);
  for (int n = 0; n < nchildren; n++) {
    Cell* c = allocated_cell(child(point, n));
    if (!c) return false;
    if (c->neighbors || (c->pid < 0 && c->pid != cell->pid)) return false;
  }
  for (scalar s : each(list)) {
    const Attributes& a = _attribute[s.i];
    if (a.restriction) a.restriction(point, s);
    if (a.coarsen) a.coarsen(point, s);
  }
  cell_at(point)->flags |= leaf;
  decrement_neighbors(point);
  mark_tree_changed();
  return true;
}

namespace {

// p with every index beyond the interior brought back by one period: on a
// periodic axis the position of the cell itself rather than of its image
// (on other axes such positions hold ghosts, which are never refined).
Point interior_position(Point p) {
  const int n = 1 << p.level;
  auto wrap = [n](int& i) {
    if (i < GHOSTS)
      i += n;
    else if (i >= n + GHOSTS)
      i -= n;
  };
  wrap(p.i);
  wrap(p.j);
#if OCULEN_DIMENSION == 3
  wrap(p.k);
#endif
  return p;
}

}  // namespace

void coarsen_cell_recursive(Point point, scalar* list) {
  // The neighbourhoods below reach periodic images; coarsening works on the
  // cell's own position, since an image's children lie outside the index.
  point = interior_position(point);
  foreach_child(point, [&](const Point& c) {
    Cell* cc = allocated_cell(c);
    if (!cc || !cc->neighbors) return;
    foreach_neighbor(c, [&](const Point& q) {
      Cell* n = allocated_cell(q);
      if (n && is_refined(n)) coarsen_cell_recursive(q, list);
    });
  });
  OC_CHECK(coarsen_cell (point, list));
}

namespace {

// The fields whose dependencies are being added, innermost first: a field
// met again on this path closes a dependency cycle and is not entered.
struct DependPath {
  scalar s;
  const DependPath* up;
  bool holds(scalar f) const {
    for (const DependPath* p = this; p; p = p->up)
      if (p->s == f) return true;
    return false;
  }
};

scalar* add_depend(scalar* list, scalar s, const DependPath* up) {
  if (s.i >= _NVARMAX) return list;
  if (_attribute[s.i].restriction == no_restriction) return list;
  if (list_lookup(list, s)) return list;
  const DependPath here{s, up};
  for (scalar d : each(_attribute[s.i].depends))
    if (!here.holds(d)) list = add_depend(list, d, &here);
  return list_append(list, s);
}

}  // namespace

scalar* list_add_depend(scalar* list, scalar s) { return add_depend(list, s, nullptr); }

void mpi_boundary_refine(scalar*) {}
void mpi_boundary_coarsen(int, int) {}

void mpi_boundary_update(scalar* list) {
  for (scalar s : each(list))
    if (is_slot(s)) _attribute[s.i].dirty = 1;
  boundary_internal(list);
}

AdaptStats adapt_wavelet(scalar* slist, const double* max, int maxlevel, int minlevel,
                         scalar* list) {
  scalar* owned = nullptr;
  if (is_constant(cm)) {
    if (!list || list == all) list = owned = list_copy(all);
    boundary_internal(list);
    restriction(slist);
  } else {
    if (!list || list == all) {
      owned = list_append(nullptr, cm);
      for (int c = 0; c < dimension; c++) owned = list_append(owned, fm[c]);
      for (scalar s : each(all)) owned = list_add(owned, s);
      list = owned;
    }
    boundary_internal(list);
    scalar* with_cm = list_append(list_copy(slist), cm);
    restriction(with_cm);
    free(with_cm);
  }
  scalar* listc = nullptr;
  for (scalar s : each(list)) listc = list_add_depend(listc, s);
  if (minlevel < 1) minlevel = 1;
  AdaptStats st = {0, 0};

  int nfields = list_len(slist);
  tree_walk([&](const Point& p, Cell* c) {
    if (!is_active(c)) return false;
    if (is_leaf(c)) {
      if (c->flags & too_coarse) {
        c->flags &= ~too_coarse;
        refine_cell(p, listc, refined);
        st.nf++;
      }
      return false;
    }
    if (c->flags & refined) {
      c->flags &= ~too_coarse;
      return false;
    }
    bool local = c->pid == 0;
    foreach_child(p, [&](const Point& q) { local = local || cell_at(q)->pid == 0; });
    if (!local) return true;
    double sc[nchildren];
    for (int i = 0; i < nfields; i++) {
      scalar s = slist[i];
      field_operator predict = _attribute[s.i].prolongation;
      if (!predict) continue;
      for (int n = 0; n < nchildren; n++) sc[n] = val(s, child(p, n));
      predict(p, s);
      for (int n = 0; n < nchildren; n++) {
        Point q = child(p, n);
        Cell* k = cell_at(q);
        double e = std::fabs(sc[n] - value(k, s));
        if (e > max[i] && q.level < maxlevel) {
          k->flags &= ~too_fine;
          k->flags |= too_coarse;
        } else if ((e <= max[i] / 1.5 || q.level > maxlevel) &&
                   !(k->flags & (too_coarse | just_fine))) {
          if (q.level >= minlevel) k->flags |= too_fine;
        } else if (!(k->flags & too_coarse)) {
          k->flags &= ~too_fine;
          k->flags |= just_fine;
        }
        value_ref(k, s) = sc[n];
      }
    }
    foreach_child(p, [&](const Point& q) {
      Cell* k = cell_at(q);
      k->flags &= ~just_fine;
      if (!is_leaf(k)) {
        k->flags &= ~too_coarse;
        if (q.level >= maxlevel) k->flags |= too_fine;
      } else if (!is_active(k)) {
        k->flags &= ~too_coarse;
      }
    });
    return true;
  });
  mpi_boundary_refine(listc);

  for (int l = grid->depth; l >= 0; l--) {
    tree_walk([&](const Point& p, Cell* c) {
      if (c->pid < 0) return true;
      if (p.level == l) {
        if (!is_leaf(c)) {
          if (c->flags & refined) {
            c->flags &= ~(refined | too_fine);
          } else if (c->flags & too_fine) {
            if (c->pid == 0 && coarsen_cell(p, listc)) st.nc++;
            cell_at(p)->flags &= ~too_fine;
          }
        }
        Cell* now = cell_at(p);
        if (now->flags & too_fine)
          now->flags &= ~too_fine;
        else if (l > 0)
          cell_at(parent(p))->flags &= ~too_fine;
        return false;
      }
      return !is_leaf(c);
    });
    mpi_boundary_coarsen(l, too_fine);
  }
  free(listc);
  if (st.nc || st.nf) mpi_boundary_update(list);
  free(owned);
  return st;
}

// ---------------------------------------------------------------------------
// Tree drawing and consistency

double treey(Point p) {
  double y = 0;
  for (; p.level > 0; p = parent(p)) y += 4. / std::pow(4., p.level - 1);
  return y;
}

double treex(Point p) {
#if OCULEN_DIMENSION == 3
  if (p.level > 0) OC_CHECK(false);
  return 0;
#else
  double x = 0;
  for (; p.level > 0; p = parent(p)) {
    int rx = (p.i + 2) % 2, ry = (p.j + 2) % 2;
    const double o[2][2] = {{1, -3}, {3, -1}};
    x += o[rx][ry] / std::pow(4., p.level - 1);
  }
  return x;
#endif
}

void output_tree(FILE* fp) {
  tree_walk([&](const Point& p, Cell* c) {
    if (c->neighbors)
      foreach_child(p, [&](const Point& q) {
        Cell* k = allocated_cell(q);
        if (k && k->pid == 0)
          fprintf(fp, "%g %g\n%g %g\n\n", treex(p), treey(p), treex(q), treey(q));
      });
    return true;
  });
}

void tree_check() {
  int64_t nleaves = 0, nactive = 0;
  // Every allocated cell, from every root-level position of the ghost ring
  // (on a periodic axis only the interior one).
  int lo[3] = {GHOSTS, GHOSTS, GHOSTS}, hi[3] = {GHOSTS, GHOSTS, GHOSTS};
  for (int a = 0; a < dimension; a++) {
    lo[a] = 2 * Period[a];
    hi[a] = 4 - 2 * Period[a];
  }
  auto check = [&](const Point& p, Cell* c) {
    Cell& cell = *c;
    auto is_prolongation = [](const Cell* k) { return !is_active(k) && !is_leaf(k) && k->neighbors == 0; };
    auto allocated_child = [&](int n) { return allocated_cell(child(p, n)) != nullptr; };
    if (is_leaf(c)) {
      OC_CHECK(cell.pid >= 0);
      nleaves++;
    }
    if (cell.pid == 0) OC_CHECK(is_active(c) || is_prolongation(c));
    if (is_active(c)) nactive++;
    int neighbors = 0;
    foreach_neighbor(p, [&](const Point& q) {
      Cell* n = allocated_cell(q);
      if (n && is_refined(n)) neighbors++;
    });
    OC_CHECK(cell.neighbors == neighbors);
    if (cell.neighbors == 0 && p.level < grid->depth) OC_CHECK(!allocated_child(0));
  };
  struct Frame {
    Point p;
    int next;
  };
  Frame stack[64];
  for (int i = lo[0]; i <= hi[0]; i++)
    for (int j = lo[1]; j <= hi[1]; j++)
      for (int k = lo[2]; k <= hi[2]; k++) {
        Point root = offset(root_point(), i - GHOSTS, j - GHOSTS, k - GHOSTS);
        Cell* rc = allocated_cell(root);
        if (!rc) continue;
        check(root, rc);
        int sp = 0;
        if (grid->depth > 0) stack[sp++] = {root, 0};
        while (sp > 0) {
          Frame& top = stack[sp - 1];
          if (top.next == nchildren) {
            sp--;
            continue;
          }
          Point q = child(top.p, top.next++);
          Cell* qc = allocated_cell(q);
          if (!qc) continue;
          check(q, qc);
          if (q.level < grid->depth) {
            OC_CHECK(sp < 64);
            stack[sp++] = {q, 0};
          }
        }
      }
  int64_t reachable = 0;
  tree_walk([&](const Point&, Cell* c) {
    if (!is_active(c)) return false;
    reachable++;
    return true;
  });
  OC_CHECK(nactive == reachable);
  reachable = 0;
  tree_walk([&](const Point&, Cell* c) {
    if (is_leaf(c)) {
      reachable++;
      return false;
    }
    return true;
  });
  OC_CHECK(nleaves == reachable);
}

#if OCULEN_DIMENSION == 2
void check_two_one() {
  tree_walk([](const Point& p, Cell* c) {
    if (!is_leaf(c)) return true;
    if (!is_active(c) || c->pid != 0 || p.level < 1) return false;
    double h = 1. / (1 << p.level);
    Point P = parent(p);
    for (int k = -1; k <= 1; k++)
      for (int l = -1; l <= 1; l++) {
        double x = (P.i + k - GHOSTS + 0.5) * 2. * h - 0.5;
        double y = (P.j + l - GHOSTS + 0.5) * 2. * h - 0.5;
        if (x <= -0.5 || x >= 0.5 || y <= -0.5 || y >= 0.5) continue;
        Cell* n = allocated_cell(offset(P, k, l));
        if (n && is_active(n)) continue;
        if (FILE* fp = fopen("check_two_one_loc", "w")) {
          fprintf(fp, "# %d %d\n%g %g\n%g %g\n", k, l, (p.i - GHOSTS + 0.5) * h - 0.5,
                  (p.j - GHOSTS + 0.5) * h - 0.5, x, y);
          fclose(fp);
        }
        OC_CHECK_AT("grid/tree", __LINE__, false);
      }
    return false;
  });
}
#endif

}  // namespace oc
