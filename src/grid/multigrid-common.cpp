#include "grid/multigrid-common.h"

#include <cstdio>
#include <cstdlib>

#include "grid/tree-common.h"
#include "threads.h"

#include <utility>
#include <vector>

namespace oc {

namespace {

inline constexpr double child_weight = dimension == 3 ? 0.125 : 0.25;

inline double children_mean(const Point& p, scalar s) {
  double sum = 0;
  foreach_child(p, [&](const Point& c) { sum += val(s, c); });
  return sum * child_weight;
}

}  // namespace

// Along each axis p weighs 3/4 and the neighbour on the child's side 1/4, because a child's centre
// lies a quarter of a cell from p's centre. The products of these weights are 27, 9, 3 and 1 over
// 64 in 3D, and 9, 3 and 1 over 16 in 2D.
void refine_bilinear(Point p, scalar s) {
  // The 3^dimension block around p, read once.
  double b[3][3][3];
  // In 2D dk stays 0, so the last index of b is 1 throughout.
  for (int di = -1; di <= 1; di++)
    for (int dj = -1; dj <= 1; dj++)
      for (int dk = (dimension == 3 ? -1 : 0); dk <= (dimension == 3 ? 1 : 0); dk++)
        b[di + 1][dj + 1][dk + 1] = val(s, offset(p, di, dj, dk));
  for (int n = 0; n < nchildren; n++) {
    Point c = child(p, n);
    // An odd index marks the upper child along that axis, which leans on neighbour slot 2; an even
    // one leans on slot 0.
    int x = index_along(c, 0) % 2 ? 2 : 0, y = index_along(c, 1) % 2 ? 2 : 0;
#if OCULEN_DIMENSION == 3
    int z = c.k % 2 ? 2 : 0;
    double v = (27 * b[1][1][1] + 9 * (b[x][1][1] + b[1][y][1] + b[1][1][z]) +
                3 * (b[x][y][1] + b[x][1][z] + b[1][y][z]) + b[x][y][z]) /
               64;
#else
    // With p = 8, its x neighbour 16 and no change along y, this gives (9*8 + 3*(16 + 8) + 16) /
    // 16 = 10, a quarter of the way to the neighbour.
    double v = (9 * b[1][1][1] + 3 * (b[x][1][1] + b[1][y][1]) + b[x][y][1]) / 16;
#endif
    val_ref(s, c) = v;
  }
}

void restriction_average(Point p, scalar s) { val_ref(s, p) = children_mean(p, s); }

// A vertex value belongs to the lower corner of its cell, so the other corners of p are stored in
// its upper neighbours. Child 0 of the cell that stores a corner holds the same vertex one level
// finer.
void restriction_vertex(Point p, scalar s) {
  for (int n = 0; n < nchildren; n++) {
    // The bits of n select the corner, first axis highest: n = 5 in 3D gives a, b, c = 1, 0, 1.
    int a = (n >> (dimension - 1)) & 1, b = (n >> (dimension - 2)) & 1;
    [[maybe_unused]] int c = dimension == 3 ? n & 1 : 0;
    Point corner = offset(p, a, b, c);
    Point fine = child(corner, 0);
    Cell* to = allocated_cell(corner);
    Cell* from = allocated_cell(fine);
    // A corner keeps its old value when either cell is not allocated.
    if (to && from) value_ref(to, s) = value(from, s);
  }
}

// A face value belongs to the lower side of its cell, so the upper face of p along a is stored in
// the next cell. One call covers the whole vector and also writes outside p.
void restriction_face(Point p, scalar s) {
  vector v = _attribute[s.i].component_of;
  for (int a = 0; a < dimension; a++) {
    double lower = 0, upper = 0;
    int nl = 0, nu = 0;
    Point up = offset_along(p, a, 1);
    foreach_child(p, [&](const Point& c) {
      if (index_along(c, a) % 2) return;  // the lower layer along a
      if (Cell* f = allocated_cell(c)) lower += value(f, v[a]), nl++;
      Point beyond = offset_along(c, a, 2);  // lower layer of p + 1 along a
      if (Cell* f = allocated_cell(beyond)) upper += value(f, v[a]), nu++;
    });
    // Dividing by the number of faces found keeps this a mean when some fine cells are not
    // allocated; with none, the old value stays.
    if (nl) val_ref(v[a], p) = lower / nl;
    if (nu)
      if (Cell* u = allocated_cell(up)) value_ref(u, v[a]) = upper / nu;
  }
}

scalar multigrid_init_scalar(scalar s, const char* name) {
  // The Cartesian set-up comes first so that the operators assigned after it are the ones that
  // stand.
  cartesian_init_scalar(s, name);
  _attribute[s.i].prolongation = refine_bilinear;
  _attribute[s.i].restriction = restriction_average;
  return s;
}

scalar multigrid_init_vertex_scalar(scalar s, const char* name) {
  cartesian_init_vertex_scalar(s, name);
  _attribute[s.i].restriction = restriction_vertex;
  return s;
}

vector multigrid_init_vector(vector v, const char* name) {
  cartesian_init_vector(v, name);
  for (int c = 0; c < dimension; c++) {
    _attribute[v[c].i].prolongation = refine_bilinear;
    _attribute[v[c].i].restriction = restriction_average;
  }
  return v;
}

vector multigrid_init_face_vector(vector v, const char* name) {
  cartesian_init_face_vector(v, name);
  // restriction_face on x already does the whole vector, so the other components get
  // no_restriction.
  _attribute[v.x.i].restriction = restriction_face;
  for (int c = 1; c < dimension; c++) _attribute[v[c].i].restriction = no_restriction;
  return v;
}

tensor multigrid_init_tensor(tensor t, const char* name) {
  cartesian_init_tensor(t, name);
  for (int r = 0; r < dimension; r++)
    for (int c = 0; c < dimension; c++) {
      _attribute[t[r][c].i].prolongation = refine_bilinear;
      _attribute[t[r][c].i].restriction = restriction_average;
    }
  return t;
}

RestrictionLists::RestrictionLists(const scalar* list, bool block_heads_only) {
  ListBuilder a_list, b_list, r_list;
  for (scalar s : each(const_cast<scalar*>(list))) {
    if (!is_slot(s) || s.i >= nvar()) continue;
    const Attributes& a = _attribute[s.i];
    if (block_heads_only && a.block <= 0) continue;
    // Just an exact match goes to A, since restrict_averages computes the mean itself without
    // calling the pointer.
    if (a.restriction == restriction_average)
      a_list.add(s);
    else if (a.restriction && a.restriction != no_restriction)
      b_list.add(s);
    else
      continue;
    // Restricting x changes the whole face vector, so R names its other components even if the
    // list held x alone.
    if (a.face && a.component_of.x.i >= 0) {
      // A face scalar of one axis has its other components absent (-1).
      for (int c = 0; c < dimension; c++)
        if (a.component_of[c].i >= 0) r_list.add(a.component_of[c]);
    } else {
      r_list.add(s);
    }
  }
  A = a_list.release();
  B = b_list.release();
  R = r_list.release();
}

RestrictionLists::~RestrictionLists() {
  free(A);
  free(B);
  free(R);
}

namespace {

// The averages of the fields of A on the active parents of one level, from
// their children's block. Each parent's values depend on its children only,
// so the subtrees below a coarser level are shared among the worker threads
// and the values are those of one thread.
void restrict_averages(const scalar* A, int level) {
  auto average = [&](const Point& p, Cell* c) {
    Cell* first = children_of(p);
    for (scalar s : each(const_cast<scalar*>(A))) {
      if (!first) {
        value_ref(c, s) = children_mean(p, s);
        continue;
      }
      double sum = 0;
      for (int n = 0; n < nchildren; n++) sum += value(sibling(first, n), s);
      value_ref(c, s) = sum * child_weight;
    }
  };
  auto below = [&](const Point& root, Cell* rc) {
    tree_walk_below(root, rc, [&](const Point& p, Cell* c) {
      if (p.level < level) return !is_leaf(c);
      if (c->pid >= 0 && is_active(c) && !is_leaf(c)) average(p, c);
      return false;
    });
  };
  // Threads pay off from some thousands of parents.
  const TreeLevel* next = level < grid->depth ? grid->levels[level + 1] : nullptr;
  const int split = 2;
  if (level <= split || !next || next->groups < 4096 || worker_threads() == 1) {
    below(root_point(), cell_at(root_point()));
    return;
  }
  // The subtrees differ in cost (refined ones have more parents): each
  // thread takes the next one.
  std::vector<std::pair<Point, Cell*>> roots;
  foreach_level_cell(split, [&](const Point& p, Cell* c) { roots.emplace_back(p, c); });
  parallel_take(static_cast<int>(roots.size()), [&](int, int k) { below(roots[k].first, roots[k].second); });
}

}  // namespace

void restrict_level_cells(const RestrictionLists& r, int level) {
  // The fields of A and of B are distinct and their restrictions read only
  // their own fields: the averages first, then the other restrictions in
  // cell order.
  if (r.A) restrict_averages(r.A, level);
  // These run serially: the face and vertex restrictions also write to neighbours of p, which may
  // lie in another subtree.
  if (r.B)
    foreach_level_cell(level, [&](const Point& p, Cell* c) {
      if (is_leaf(c)) return;
      for (scalar s : each(r.B)) _attribute[s.i].restriction(p, s);
    });
}

void multigrid_restriction(scalar* list) {
  if (!grid) return;
  update_level_caches();
  RestrictionLists r(list, true);
  if (!r.A && !r.B) return;
  for (int l = grid->depth - 1; l >= 0; l--) {
    restrict_level_cells(r, l);
    cartesian_boundary_level(r.R, l);
  }
}

namespace {

// Position of the cell at q for field s: its centre, staggered fields
// shifted to their face or vertex.
void debug_position(FILE* fp, const Point& q, scalar s) {
  // Index GHOSTS is the first cell inside the domain. With origin 0, L0 = 1 and level 2, index
  // GHOSTS + 1 has its centre at 0.375, and a stagger of -1 moves it to 0.25.
  const double origin[3] = {X0, Y0, Z0};
  double delta = L0 / static_cast<double>(int64_t(1) << q.level);
  for (int a = 0; a < dimension; a++)
    fprintf(fp, "%g ", origin[a] + delta * (index_along(q, a) - GHOSTS + 0.5) +
                           _attribute[s.i].stagger[a] * delta / 2.);
}

void debug_hint(FILE* plot, const char* file, int colour) {
  // v is the field's number: each field takes one column per coordinate plus one for its value.
  const char* hint = dimension == 3 ? ", '%s' u 1+4*v:2+4*v:3+4*v:4+4*v w labels tc lt %d t ''"
                                    : ", '%s' u 1+3*v:2+3*v:3+3*v w labels tc lt %d t ''";
  fprintf(stderr, hint, file, colour);
  if (plot) fprintf(plot, hint, file, colour);
}

}  // namespace

void multigrid_debug(Point p) {
  cartesian_debug(p);
  FILE* plot = fopen("plot", "a");  // skipped when it cannot be opened
  if (p.level >= 1) {
    if (FILE* fp = fopen("coarse", "w")) {
      Point up = parent(p);
      int side[3] = {0, 0, 0};
      // Picks the parent's neighbours on p's side, the same coarse cells that refine_bilinear
      // reads to predict p.
      for (int a = 0; a < dimension; a++) side[a] = index_along(p, a) % 2 ? 1 : -1;
      for (int n = 0; n < nchildren; n++) {
        int o[3] = {0, 0, 0};
        for (int a = 0; a < dimension; a++) o[a] = (n >> (dimension - 1 - a)) & 1 ? side[a] : 0;
        Point q = offset(up, o[0], o[1], o[2]);
        Cell* c = allocated_cell(q);
        for (scalar s : each(all)) {
          debug_position(fp, q, s);
          if (c)
            fprintf(fp, "%g ", value(c, s));
          else
            fputs("n/a ", fp);
        }
        fputc('\n', fp);
      }
      fclose(fp);
    }
    debug_hint(plot, "coarse", 3);
  }
  Cell* cell = allocated_cell(p);
  if (cell && cell->neighbors) {
    if (FILE* fp = fopen("fine", "w")) {
      Point first = child(p, 0);
      // The children sit at offsets 0 and 1, so this adds two cells on either side, 6 per axis.
      for (int a = -2; a <= 3; a++)
        for (int b = -2; b <= 3; b++)
          for (int c = (dimension == 3 ? -2 : 0); c <= (dimension == 3 ? 3 : 0); c++) {
            Point q = offset(first, a, b, c);
            Cell* f = allocated_cell(q);
            for (scalar s : each(all)) {
              debug_position(fp, q, s);
              if (f)
                fprintf(fp, "%g ", value(f, s));
              else
                fputs("n/a ", fp);
            }
            fputc('\n', fp);
          }
      fclose(fp);
    }
    debug_hint(plot, "fine", 2);
  }
  fflush(stderr);
  if (plot) fclose(plot);
}

void multigrid_methods() {
  // Runs first, so that the assignments below replace the Cartesian hooks.
  cartesian_methods();
  debug = multigrid_debug;
  init_scalar = multigrid_init_scalar;
  init_vertex_scalar = multigrid_init_vertex_scalar;
  init_vector = multigrid_init_vector;
  init_face_vector = multigrid_init_face_vector;
  init_tensor = multigrid_init_tensor;
  restriction = multigrid_restriction;
}

}  // namespace oc
