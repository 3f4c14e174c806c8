#include "viewer/isosurface_full.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "gl/polygonize.h"
#include "grid/tree-common.h"
#include "threads.h"
#include "viewer/vertexbuffer.h"

namespace oc {

#if OCULEN_DIMENSION == 3

namespace iso_detail {
std::vector<std::vector<IsoTriangle>> parts;
}  // namespace iso_detail

namespace {

using iso_detail::parts;

// The level whose cells split the work: each of its 64 subtrees lists its
// own triangles.
constexpr int split_level = 2;
constexpr int nsubtrees = 1 << (3 * split_level);

// Corner k of a cell at (x, y, z) of its lower corner (the polygoniser's
// numbering).
constexpr int corner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1},
                              {0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}};

bool mirror_rule(bc_function b) { return b == symmetry || b == antisymmetry || b == periodic_bc; }

// The field on the deepest level and its ghost layer, kept between calls
// (its memory is reused): positions 1 .. n + 2 along each axis.
struct DenseBox {
  std::vector<double> values;
  int n = 0, side = 0;  // cells per axis in the domain; n + 2
  int depth = 0;
  double delta = 0;     // cell size, as the walk computes it
  double twice = 0;     // twice the cell size, as the gradient divides by it
  double inverse = 0;   // 1 / twice when that is exact, else 0
  scalar f{-1};
  const TreeLevel* level = nullptr;

  size_t at(int i, int j, int k) const {
    return (size_t(i - 1) * side + size_t(j - 1)) * side + size_t(k - 1);
  }
  double v(int i, int j, int k) const { return values[at(i, j, k)]; }
  // The mean over the 8 cells around the lower vertex of (i, j, k), summed
  // in the order of the cells (x slowest, then y, then z).
  double vertex(int i, int j, int k) const {
    const double* a = &values[at(i - 1, j - 1, k - 1)];
    const double* b = a + side;
    const double* c = a + size_t(side) * side;
    const double* d = c + side;
    double sum = 0;
    sum += a[0];
    sum += a[1];
    sum += b[0];
    sum += b[1];
    sum += c[0];
    sum += c[1];
    sum += d[0];
    sum += d[1];
    return sum / 8;
  }
  bool domain_position(int i, int j, int k) const {
    return i >= 2 && i <= n + 1 && j >= 2 && j <= n + 1 && k >= 2 && k <= n + 1;
  }
};

DenseBox box;

// Copies f over the box; false when a cell is missing or a leaf of the
// domain is not an active local one.
bool copy_field(scalar f) {
  const int depth = grid->depth, n = 1 << depth, side = n + 2;
  box.n = n, box.side = side, box.depth = depth, box.f = f;
  box.level = grid->levels[depth];
  box.delta = L0 / static_cast<double>(int64_t(1) << depth);
  box.twice = 2 * L0 / static_cast<double>(int64_t(1) << depth);
  int e = 0;
  box.inverse = std::frexp(box.twice, &e) == 0.5 && e > -1000 ? 1 / box.twice : 0;
  box.values.resize(size_t(side) * side * side);
  const Memindex* m = box.level->m;
  std::vector<char> ok(side, 1);
  parallel_for(side, [&](int row) {
    const int i = row + 1;
    for (int j = 1; j <= n + 2; j++) {
      int ks = 0, ke = 0;
      Cell* const* column = mem_column(m, i, j, ks, ke);
      if (!column || ks > 1 || ke < n + 3) {
        ok[row] = 0;
        return;
      }
      double* out = &box.values[box.at(i, j, 1)];
      const bool inside = i >= 2 && i <= n + 1 && j >= 2 && j <= n + 1;
      for (int k = 1; k <= n + 2; k++) {
        const Cell* c = column[k - ks];
        if (!c) {
          ok[row] = 0;
          return;
        }
        if (inside && k >= 2 && k <= n + 1 &&
            ((c->flags & (leaf | active)) != (leaf | active) || c->pid != 0)) {
          ok[row] = 0;
          return;
        }
        out[k - 1] = value(c, f);
      }
    }
  });
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

// ---------------------------------------------------------------------------
// The gradient field that is never made: its value in the domain cells
// from the box, in the ghost cells by the box boundary's rules.

// Along a periodic axis, the domain position a position stands for.
inline int wrapped(int i, int a) {
  if (!periodic_axis(a)) return i;
  const int n = box.n;
  return ((i - GHOSTS) % n + n) % n + GHOSTS;
}

// Component c of the gradient in the domain cell at a domain position.
inline double gradient_inside(int c, int i, int j, int k) {
  const double* at = &box.values[box.at(i, j, k)];
  const size_t step = c == 0 ? size_t(box.side) * box.side : c == 1 ? size_t(box.side) : 1;
  const double difference = at[step] - at[-ptrdiff_t(step)];
  return box.inverse ? difference * box.inverse : difference / box.twice;
}

struct Position {
  int p[3];
  Position moved(int a, int d) const {
    Position q = *this;
    q.p[a] += d;
    return q;
  }
};

inline const Cell* cell_of(const Position& q) {
  return mem_data(box.level->m, q.p[0], q.p[1], q.p[2]);
}
inline bool domain_at(const Position& q) {
  const Cell* c = cell_of(q);
  return c && c->pid >= 0;
}
inline const Cell* ghost_at(const Position& q) {
  const Cell* c = cell_of(q);
  return c && c->pid < 0 ? c : nullptr;
}
inline int ghost_direction(const Cell* c) { return -(c->pid + 1); }

// Component c of the gradient in the domain cell at q (a periodic image
// included).
inline double gradient_domain(int c, const Position& q) {
  return gradient_inside(c, wrapped(q.p[0], 0), wrapped(q.p[1], 1), wrapped(q.p[2], 2));
}

// The value a mirror rule of component table m (0: the vector's own, the
// others: its tangential components') across boundary direction d gives
// from the domain cell at q.
inline double mirrored(int m, int d, int c, const Position& q) {
  const bc_function b = m == 0 ? default_vector_bc[d] : default_scalar_bc[d];
  const double v = gradient_domain(c, q);
  return b == antisymmetry ? -v : v;
}

// Component c of the gradient in the ghost cell at g: the normal, edge and
// corner rules of the box boundary, in its order.
double gradient_ghost(int c, const Position& g) {
  const int id = ghost_direction(ghost_at(g));
  for (int a = 0; a < 3; a++)
    for (int d : {-1, +1}) {
      Position q = g.moved(a, d);
      if (domain_at(q)) return mirrored(((c - a) % 3 + 3) % 3, id, c, q);
    }
  const int planes[3][2] = {{0, 1}, {1, 2}, {2, 0}};
  for (const auto& plane : planes) {
    const int a = plane[0], b = plane[1];
    for (int da : {-1, +1})
      for (int db : {-1, +1}) {
        Position q = g.moved(a, da).moved(b, db), p = g.moved(a, da), r = g.moved(b, db);
        const Cell *cp, *cr;
        if (!domain_at(q) || !(cp = ghost_at(p)) || !(cr = ghost_at(r))) continue;
        const int mp = c == a ? 1 : c == b ? 0 : 2, mr = c == a ? 0 : c == b ? 1 : 2;
        return mirrored(mp, ghost_direction(cp), c, q) + mirrored(mr, ghost_direction(cr), c, q) -
               gradient_domain(c, q);
      }
  }
  for (int di : {-1, +1})
    for (int dj : {-1, +1})
      for (int dk : {-1, +1}) {
        Position q = g.moved(0, di).moved(1, dj).moved(2, dk);
        Position qz = g.moved(0, di).moved(1, dj), qy = g.moved(0, di).moved(2, dk),
                 qx = g.moved(1, dj).moved(2, dk);
        const Cell *cz, *cy, *cx;
        if (!domain_at(q) || !(cz = ghost_at(qz)) || !(cy = ghost_at(qy)) || !(cx = ghost_at(qx)))
          continue;
        const int m[3][3] = {{1, 1, 0}, {1, 0, 1}, {0, 2, 2}};
        return mirrored(m[c][0], ghost_direction(cz), c, q) +
               mirrored(m[c][1], ghost_direction(cy), c, q) +
               mirrored(m[c][2], ghost_direction(cx), c, q) - 2 * gradient_domain(c, q);
      }
  return undefined;
}

// The gradient at the 27 cells around one leaf, each taken when first
// asked for.
struct GradientBlock {
  int i, j, k;
  bool near_boundary;
  uint32_t taken = 0;
  double g[27][3];

  GradientBlock(int i, int j, int k) : i(i), j(j), k(k) {
    const int n = box.n;
    near_boundary = i - 1 < 2 || i + 1 > n + 1 || j - 1 < 2 || j + 1 > n + 1 || k - 1 < 2 ||
                    k + 1 > n + 1;
  }
  const double* at(int di, int dj, int dk) {
    const int b = (di + 1) * 9 + (dj + 1) * 3 + dk + 1;
    if (!(taken >> b & 1)) {
      taken |= uint32_t(1) << b;
      const int qi = i + di, qj = j + dj, qk = k + dk;
      if (!near_boundary || box.domain_position(qi, qj, qk)) {
        for (int c = 0; c < 3; c++) g[b][c] = gradient_inside(c, qi, qj, qk);
      } else {
        Position q{{qi, qj, qk}};
        const Cell* cell = cell_of(q);
        for (int c = 0; c < 3; c++)
          g[b][c] = cell->pid >= 0 ? gradient_domain(c, q) : gradient_ghost(c, q);
      }
    }
    return g[b];
  }
};

// The gradient at the point P of the leaf, multilinear over the leaf and
// its neighbours towards P, term by term as interpolate_linear takes it.
void interpolated_gradient(GradientBlock& block, const double P[3], double out[3]) {
  const double origin[3] = {X0, Y0, Z0};
  const int index[3] = {block.i, block.j, block.k};
  const double delta = box.delta;
  double w[3];
  int dir[3];
  for (int c = 0; c < 3; c++) {
    double f = (P[c] - (origin[c] + delta * (index[c] - GHOSTS + 0.5))) / delta;
    w[c] = std::fabs(f);
    dir[c] = f > 0 ? 1 : -1;
  }
  double result[3] = {0, 0, 0};
  for (int n = 0; n < 8; n++) {
    int o[3];
    double weight = 1;
    for (int c = 0; c < 3; c++) {
      const bool neighbour = (n >> (2 - c)) & 1;
      o[c] = neighbour ? dir[c] : 0;
      weight *= neighbour ? w[c] : 1 - w[c];
    }
    if (weight != 0) {
      const double* g = block.at(o[0], o[1], o[2]);
      for (int c = 0; c < 3; c++) result[c] += weight * g[c];
    }
  }
  for (int c = 0; c < 3; c++) out[c] = result[c];
}

// Subtree t of the split level: its first cell along each axis.
void subtree_origin(int t, int size, int origin[3]) {
  int o[3] = {0, 0, 0};
  for (int l = 0; l < split_level; l++) {
    const int c = (t >> (3 * (split_level - 1 - l))) & 7;
    for (int a = 0; a < 3; a++) o[a] = 2 * o[a] + ((c >> (2 - a)) & 1);
  }
  for (int a = 0; a < 3; a++) origin[a] = GHOSTS + o[a] * size;
}

// The walk's order inside a subtree: the bits of the three indices
// interleaved, x highest.
inline uint64_t walk_key(int i, int j, int k, int bits) {
  uint64_t key = 0;
  for (int b = bits - 1; b >= 0; b--)
    key = key << 3 | uint64_t((i >> b) & 1) << 2 | uint64_t((j >> b) & 1) << 1 | uint64_t((k >> b) & 1);
  return key;
}

struct SubtreeScratch {
  std::vector<unsigned char> below;  // the vertex means below the iso value
  std::vector<uint64_t> keys;
};

// The triangles of subtree t.
void subtree_triangles(int t, double iso, SubtreeScratch& s, std::vector<IsoTriangle>& out) {
  out.clear();
  const int bits = box.depth - split_level, size = 1 << bits, vs = size + 1;
  int o[3];
  subtree_origin(t, size, o);
  s.below.resize(size_t(vs) * vs * vs);
  for (int a = 0; a <= size; a++)
    for (int b = 0; b <= size; b++) {
      unsigned char* row = &s.below[(size_t(a) * vs + b) * vs];
      for (int c = 0; c <= size; c++) row[c] = box.vertex(o[0] + a, o[1] + b, o[2] + c) < iso;
    }
  s.keys.clear();
  auto below = [&](int a, int b, int c) { return s.below[(size_t(a) * vs + b) * vs + c]; };
  for (int a = 0; a < size; a++)
    for (int b = 0; b < size; b++)
      for (int c = 0; c < size; c++) {
        int index = 0;
        for (int q = 0; q < 8; q++)
          index |= below(a + corner[q][0], b + corner[q][1], c + corner[q][2]) << q;
        if (index != 0 && index != 255) s.keys.push_back(walk_key(a, b, c, bits));
      }
  std::sort(s.keys.begin(), s.keys.end());
  for (uint64_t key : s.keys) {
    int l[3] = {0, 0, 0};
    for (int b = 0; b < bits; b++)
      for (int a = 0; a < 3; a++) l[a] |= int((key >> (3 * b + 2 - a)) & 1) << b;
    const int i = o[0] + l[0], j = o[1] + l[1], k = o[2] + l[2];
    double values[8];
    for (int q = 0; q < 8; q++)
      values[q] = box.vertex(i + corner[q][0], j + corner[q][1], k + corner[q][2]);
    double tri[5][3][3];
    const int m = polygonize(values, tri, iso);
    GradientBlock gradient(i, j, k);
    const double centre[3] = {X0 + (i - 2 + 0.5) * box.delta, Y0 + (j - 2 + 0.5) * box.delta,
                              Z0 + (k - 2 + 0.5) * box.delta};
    for (int n = 0; n < m; n++) {
      IsoTriangle& T = out.emplace_back();
      T.cell = make_point(box.depth, i, j, k);
      for (int q = 0; q < 3; q++) {
        for (int a = 0; a < 3; a++) T.p[q][a] = centre[a] + tri[n][q][a] * box.delta;
        interpolated_gradient(gradient, T.p[q], T.n[q]);
      }
    }
  }
}

}  // namespace

bool full_tree_isosurface_usable() {
  if (!grid || VertexBuffer.culling || grid->depth < split_level || grid->depth > 12) return false;
  if (!tree_is_full() || grid->cache_depth != grid->depth) return false;
  if (boundary_level != tree_boundary_level || nboundary != 2 * dimension) return false;
  if (!boundaries || !boundaries[0] || boundaries[1] ||
      boundaries[0]->fill_level != box_boundary_level)
    return false;
  for (int d = 0; d < 2 * dimension; d++)
    if (!mirror_rule(default_vector_bc[d]) || !mirror_rule(default_scalar_bc[d])) return false;
  return true;
}

bool full_tree_isosurface(scalar f, double iso) {
  parts.resize(nsubtrees);
  for (std::vector<IsoTriangle>& p : parts) p.clear();
  if (!copy_field(f)) return false;
  // Each subtree fills its own list: the lists, taken in subtree order, are
  // the same for any number of threads.
  parallel_for(nsubtrees, [&](int t) {
    thread_local SubtreeScratch scratch;
    subtree_triangles(t, iso, scratch, parts[t]);
  });
  return true;
}

#else

namespace iso_detail {
std::vector<std::vector<IsoTriangle>> parts;
}  // namespace iso_detail

bool full_tree_isosurface_usable() { return false; }
bool full_tree_isosurface(scalar, double) { return false; }

#endif

}  // namespace oc
