// The box boundary: fills the ghost cells of one level from the domain
// cells beside them (normal neighbour, then edge, then corner rules, then
// face vectors), and the masked cells from their siblings.
#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "grid/tree-common.h"
#include "threads.h"

namespace oc {

namespace {

// The listed fields split by how the box fills them.
struct BoxFields {
  scalar* scalars = nullptr;
  vector* vectors = nullptr;
  vector* faces = nullptr;
  ~BoxFields() {
    free(scalars);
    free(vectors);
    free(faces);
  }
};

bool skipped(scalar s) {
  return !is_slot(s) || s.i >= nvar() || _attribute[s.i].refine == no_restriction;
}

void split_for_fill(const scalar* list, BoxFields& f) {
  ListBuilder scalars;
  for (scalar s : each(const_cast<scalar*>(list))) {
    if (skipped(s)) continue;
    const Attributes& a = _attribute[s.i];
    if (a.component_of.x == s) {
      if (a.face)
        f.faces = vectors_add(f.faces, a.component_of);
      else
        f.vectors = vectors_add(f.vectors, a.component_of);
    } else if (a.component_of.x.i < 0) {
      if (a.boundary && a.boundary[0]) scalars.add(s);
    }
  }
  f.scalars = scalars.release();
}

// The cell at p when it is allocated and a domain cell.
inline Cell* domain_cell(const Point& p) {
  Cell* c = cell_at(p);
  return c && c->pid >= 0 ? c : nullptr;
}
inline Cell* ghost_cell(const Point& p) {
  Cell* c = cell_at(p);
  return c && c->pid < 0 ? c : nullptr;
}
inline int ghost_id(const Cell* c) { return -(c->pid + 1); }

// Beyond the box along a closed axis: a ghost cell or none, never a domain
// cell, whatever the index holds; the rules skip these without a look-up.
inline bool beyond_box(const Point& p) {
  int end = (1 << p.level) + GHOSTS;
  for (int a = 0; a < dimension; a++) {
    int i = index_along(p, a);
    if (!periodic_axis(a) && (i < GHOSTS || i >= end)) return true;
  }
  return false;
}

// Boundary function `id` of the component `m` of v (F_m), or NULL. A
// scalar that a face loop along one axis made a face scalar is a vector
// whose other components are absent (-1): they have no functions.
inline bc_function component_bc(const vector& v, int m, int id) {
  if (v[m].i < 0) return nullptr;
  const bc_function* table = _attribute[v[m].i].boundary;
  return table ? table[id] : nullptr;
}

inline int mod(int a, int n) { return ((a % n) + n) % n; }

// All the functions are set: the rule can be applied.
template <class... F>
inline bool all_set(F... f) {
  return ((f != nullptr) && ...);
}

// b(n, g, s) for the domain cell nc at n: the two most common functions
// read nc as they would, without looking it up again.
inline double apply_bc(bc_function b, const Point& n, const Cell* nc, const Point& g, scalar s) {
  if (b == symmetry) return value(nc, s);
  if (b == antisymmetry) return -value(nc, s);
  return b(n, g, s, nullptr);
}

// The rules below write the ghost cell gc at g from the domain cell n.
bool fill_normal(const Point& g, Cell* gc, int id, const BoxFields& f) {
  for (int a = 0; a < dimension; a++)
    for (int d : {-1, +1}) {
      Point n = offset_along(g, a, d);
      const Cell* nc;
      if (beyond_box(n) || !(nc = domain_cell(n))) continue;
      for (scalar s : each(f.scalars))
        if (bc_function b = _attribute[s.i].boundary[id]) value_ref(gc, s) = apply_bc(b, n, nc, g, s);
      for (const vector& v : each(f.vectors))
        for (int c = 0; c < dimension; c++)
          if (bc_function b = component_bc(v, mod(c - a, dimension), id))
            value_ref(gc, v[c]) = apply_bc(b, n, nc, g, v[c]);
      return true;
    }
  return false;
}

bool fill_edge(const Point& g, Cell* gc, const BoxFields& f) {
  const int planes[3][2] = {{0, 1}, {1, 2}, {2, 0}};
  for (int pl = 0; pl < (dimension == 3 ? 3 : 1); pl++) {
    int a = planes[pl][0], b = planes[pl][1], e = 3 - a - b;
    for (int da : {-1, +1})
      for (int db : {-1, +1}) {
        Point n = offset_along(offset_along(g, a, da), b, db);
        Point p = offset_along(g, a, da), q = offset_along(g, b, db);
        Cell *nc, *cp, *cq;
        if (beyond_box(n) || !(nc = domain_cell(n)) || !(cp = ghost_cell(p)) || !(cq = ghost_cell(q)))
          continue;
        int ip = ghost_id(cp), iq = ghost_id(cq);
        for (scalar s : each(f.scalars)) {
          bc_function fp = _attribute[s.i].boundary[ip], fq = _attribute[s.i].boundary[iq];
          if (all_set(fp, fq))
            value_ref(gc, s) = fp(n, p, s, nullptr) + fq(n, q, s, nullptr) - value(nc, s);
        }
        for (const vector& v : each(f.vectors)) {
          // Component along a, along b, then the third one.
          struct Rule {
            int c, mp, mq;
          } rules[3] = {{a, 1, 0}, {b, 0, 1}, {e, 2, 2}};
          for (int r = 0; r < dimension; r++) {
            scalar c = v[rules[r].c];
            bc_function fp = component_bc(v, rules[r].mp, ip), fq = component_bc(v, rules[r].mq, iq);
            if (all_set(fp, fq))
              value_ref(gc, c) = fp(n, p, c, nullptr) + fq(n, q, c, nullptr) - value(nc, c);
          }
        }
        return true;
      }
  }
  return false;
}

#if OCULEN_DIMENSION == 3
bool fill_corner(const Point& g, Cell* gc, const BoxFields& f) {
  for (int di : {-1, +1})
    for (int dj : {-1, +1})
      for (int dk : {-1, +1}) {
        Point n = offset(g, di, dj, dk);
        Point nz = offset(g, di, dj, 0), ny = offset(g, di, 0, dk), nx = offset(g, 0, dj, dk);
        Cell *nc, *cz, *cy, *cx;
        if (beyond_box(n) || !(nc = domain_cell(n)) || !(cz = ghost_cell(nz)) || !(cy = ghost_cell(ny)) ||
            !(cx = ghost_cell(nx)))
          continue;
        int iz = ghost_id(cz), iy = ghost_id(cy), ix = ghost_id(cx);
        for (scalar s : each(f.scalars)) {
          const bc_function* F = _attribute[s.i].boundary;
          if (all_set(F[iz], F[iy], F[ix]))
            value_ref(gc, s) = F[iz](n, nz, s, nullptr) + F[iy](n, ny, s, nullptr) +
                               F[ix](n, nx, s, nullptr) - 2 * value(nc, s);
        }
        for (const vector& v : each(f.vectors)) {
          // Per component: the table used across z, across y, across x.
          const int m[3][3] = {{1, 1, 0}, {1, 0, 1}, {0, 2, 2}};
          for (int c = 0; c < 3; c++) {
            bc_function fz = component_bc(v, m[c][0], iz), fy = component_bc(v, m[c][1], iy),
                        fx = component_bc(v, m[c][2], ix);
            if (all_set(fz, fy, fx))
              value_ref(gc, v[c]) = fz(n, nz, v[c], nullptr) + fy(n, ny, v[c], nullptr) +
                                    fx(n, nx, v[c], nullptr) - 2 * value(nc, v[c]);
          }
        }
        return true;
      }
  return false;
}
#else
bool fill_corner(const Point&, Cell*, const BoxFields&) { return false; }
#endif

void fill_undefined(Cell* gc, const BoxFields& f) {
  for (scalar s : each(f.scalars)) value_ref(gc, s) = undefined;
  for (const vector& v : each(f.vectors))
    for (int c = 0; c < dimension; c++) value_ref(gc, v[c]) = undefined;
}

void fill_faces(const Point& g, int id, const BoxFields& f) {
  for (int a = 0; a < dimension; a++)
    for (int o : {-1, +1}) {
      Point n = offset_along(g, a, o);
      if (domain_cell(n)) {
        // The face between g and n: g's lower face, or n's.
        Point at = o < 0 ? g : n;
        for (const vector& v : each(f.faces))
          if (v[a].i >= 0)
            if (bc_function b = component_bc(v, 0, id)) val_ref(v[a], at) = b(n, g, v[a], nullptr);
        continue;
      }
      if (o > 0) continue;
      // No domain cell across g's lower face: take it from the side.
      bool found = false;
      Point side{};
      int b = 0;
      for (int d : {-1, +1}) {
        for (int t = 1; t < dimension && !found; t++) {
          b = (a + t) % dimension;
          side = offset_along(g, b, d);
          found = domain_cell(side) || domain_cell(offset_along(side, a, -1));
        }
        if (found) break;
      }
      if (!found) {
        for (const vector& v : each(f.faces))
          if (v[a].i >= 0) val_ref(v[a], g) = 0;
        continue;
      }
      int side_id = domain_cell(side) ? id : ghost_id(cell_at(offset_along(g, a, -1)));
      for (const vector& v : each(f.faces)) {
        if (v[a].i < 0) continue;
        if (bc_function fb = component_bc(v, mod(a - b, dimension), side_id))
          val_ref(v[a], g) = fb(side, g, v[a], nullptr);
      }
    }
}

}  // namespace

void box_boundary_level(Boundary*, scalar* list, int level) {
  if (!grid || level < 0 || level > grid->depth) return;
  update_level_caches();
  BoxFields f;
  split_for_fill(list, f);
  if (!f.scalars && !f.vectors && !f.faces) return;
  auto fill = [&](const Point& g) {
    Cell* gc = cell_at(g);
    int id = ghost_id(gc);
    if (f.scalars || f.vectors) {
      if (!fill_normal(g, gc, id, f) && !fill_edge(g, gc, f) && !fill_corner(g, gc, f))
        fill_undefined(gc, f);
    }
    if (f.faces) fill_faces(g, id, f);
  };
  // The cell rules write each listed ghost cell from domain cells, which no
  // rule writes: the ghost cells can be shared among the worker threads.
  // Face vectors are filled on domain cells too, in list order.
  const LevelCache& ghosts = grid->boundary_cells[level];
  const int chunk = 2048;
  if (f.faces || ghosts.n < 2 * chunk || worker_threads() == 1) {
    foreach_level_cache(grid->boundary_cells, level, fill);
    return;
  }
  parallel_for((ghosts.n + chunk - 1) / chunk, [&](int c) {
    int end = std::min(ghosts.n, (c + 1) * chunk);
    for (int n = c * chunk; n < end; n++) fill(entry_point(ghosts.entries[n], level));
  });
}

void masked_boundary_restriction(Boundary*, scalar* list, int level) {
  if (!grid || level < 0 || level > grid->depth) return;
  update_level_caches();
  ListBuilder cell_fields;
  vector* faces = nullptr;
  for (scalar s : each(list)) {
    if (skipped(s)) continue;
    const Attributes& a = _attribute[s.i];
    if (a.face && a.component_of.x == s)
      faces = vectors_add(faces, a.component_of);
    else
      cell_fields.add(s);
  }
  scalar* scalars = cell_fields.release();
  foreach_level_cache(grid->masked_cells, level, [&](const Point& m) {
    Point P = parent(m);
    for (scalar s : each(scalars)) {
      double sum = 0;
      int n = 0;
      foreach_child(P, [&](const Point& c) {
        Cell* cell = cell_at(c);
        if (cell && cell->pid >= 0 && value(cell, s) != nodata) {
          sum += value(cell, s);
          n++;
        }
      });
      val_ref(s, m) = n ? sum / n : nodata;
    }
    for (const vector& v : each(faces))
      for (int a = 0; a < dimension; a++) {
        if (v[a].i < 0) continue;  // an absent component of a face scalar
        double sum = 0;
        int n = 0;
        // The faces between the two layers of siblings along a: the lower
        // faces of the upper layer.
        foreach_child(P, [&](const Point& upper) {
          if (index_along(upper, a) % 2 == 0) return;
          Cell* hi = cell_at(upper);
          Cell* lo = cell_at(offset_along(upper, a, -1));
          if (!hi) return;
          double x = value(hi, v[a]);
          if (((lo && lo->pid >= 0) || hi->pid >= 0) && x != nodata) {
            sum += x;
            n++;
          }
        });
        double mean = n ? sum / n : nodata;
        if (ghost_cell(offset_along(m, a, -1))) val_ref(v[a], m) = mean;
        Point up = offset_along(m, a, +1);
        if (ghost_cell(up)) val_ref(v[a], up) = mean;
      }
  });
  free(scalars);
  free(faces);
}

}  // namespace oc
