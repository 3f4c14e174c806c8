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

// The walk's order inside a subtree: the bits of the three indices
// interleaved, x highest.
inline uint64_t walk_key(int i, int j, int k, int bits) {
  uint64_t key = 0;
  for (int b = bits - 1; b >= 0; b--)
    key = key << 3 | uint64_t((i >> b) & 1) << 2 | uint64_t((j >> b) & 1) << 1 | uint64_t((k >> b) & 1);
  return key;
}

// The deepest level, as the walk and the gradient see it.
struct Level {
  int depth = 0, n = 0;  // n cells per axis in the domain
  double delta = 0;      // cell size, as the walk computes it
  double twice = 0;      // twice the cell size, as the gradient divides by it
  double inverse = 0;    // 1 / twice when that is exact, else 0
  scalar f{-1};
  const Memindex* m = nullptr;

  void set(scalar s) {
    depth = grid->depth, n = 1 << depth, f = s;
    m = grid->levels[depth]->m;
    delta = L0 / static_cast<double>(int64_t(1) << depth);
    twice = 2 * L0 / static_cast<double>(int64_t(1) << depth);
    int e = 0;
    // Division by a power of two is multiplication by its inverse, exactly.
    inverse = std::frexp(twice, &e) == 0.5 && e > -1000 ? 1 / twice : 0;
  }
  double gradient(double difference) const {
    return inverse ? difference * inverse : difference / twice;
  }
};

Level level;

// ---------------------------------------------------------------------------
// The gradient field that is never made, at cells near the domain
// boundary: its value in the domain cells from the tree's f, in the ghost
// cells by the box boundary's rules. (Away from the boundary it comes from
// a subtree's copy of f, below.)

struct Position {
  int p[3];
  Position moved(int a, int d) const {
    Position q = *this;
    q.p[a] += d;
    return q;
  }
};

inline const Cell* cell_of(const Position& q) { return mem_data(level.m, q.p[0], q.p[1], q.p[2]); }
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
// included), from f's cells on either side.
inline double gradient_domain(int c, const Position& q) {
  const double after = value(cell_of(q.moved(c, 1)), level.f);
  const double before = value(cell_of(q.moved(c, -1)), level.f);
  return level.gradient(after - before);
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

// ---------------------------------------------------------------------------
// One subtree of the split level: its leaves and two more layers of cells
// around them copied into a dense box, the corner patterns of its leaves,
// and its triangles.

struct Subtree {
  int size = 0, bits = 0;  // leaves per axis, and its log2
  int o[3] = {0, 0, 0};    // the first leaf along each axis
  int lo[3] = {0, 0, 0};   // the box's first position (o - 2)
  int side = 0;            // positions per axis of the box (size + 4)
  std::vector<double> f;
  std::vector<unsigned char> below;  // the vertex means below the iso value
  std::vector<uint64_t> keys;        // the leaves crossed, in walk order

  size_t at(int i, int j, int k) const {
    return (size_t(i - lo[0]) * side + size_t(j - lo[1])) * side + size_t(k - lo[2]);
  }
  // The mean over the 8 cells around the lower vertex of (i, j, k), summed
  // in the order of the cells (x slowest, then y, then z).
  double vertex(int i, int j, int k) const {
    const double* a = &f[at(i - 1, j - 1, k - 1)];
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

  void place(int t);
  bool copy();
  void classify(double iso);
  void triangles(double iso, std::vector<IsoTriangle>& out);
};

// Subtree t of the split level, in walk order.
void Subtree::place(int t) {
  bits = level.depth - split_level, size = 1 << bits, side = size + 4;
  int c[3] = {0, 0, 0};
  for (int l = 0; l < split_level; l++) {
    const int child = (t >> (3 * (split_level - 1 - l))) & 7;
    for (int a = 0; a < 3; a++) c[a] = 2 * c[a] + ((child >> (2 - a)) & 1);
  }
  for (int a = 0; a < 3; a++) o[a] = GHOSTS + c[a] * size, lo[a] = o[a] - 2;
  f.resize(size_t(side) * side * side);
}

// Copies f over the box: the leaves block by block, the layers around them
// column by column. False when a leaf is not an active local one or a cell
// of the domain or its ghost layer is missing.
bool Subtree::copy() {
  const Memindex* m = level.m;
  for (int i = o[0]; i < o[0] + size; i += 2)
    for (int j = o[1]; j < o[1] + size; j += 2) {
      int ks = 0, ke = 0;
      Cell* const* column = mem_column(m, i, j, ks, ke);
      if (!column || ks > o[2] || ke < o[2] + size) return false;
      for (int k = o[2]; k < o[2] + size; k += 2) {
        Cell* first = column[k - ks];
        if (!first) return false;
        for (int n = 0; n < 8; n++) {
          const Cell* c = sibling(first, n);
          if ((c->flags & (leaf | active)) != (leaf | active) || c->pid != 0) return false;
          f[at(i + (n >> 2), j + ((n >> 1) & 1), k + (n & 1))] = value(c, level.f);
        }
      }
    }
  const int n = level.n;
  for (int i = lo[0]; i < lo[0] + side; i++)
    for (int j = lo[1]; j < lo[1] + side; j++) {
      const bool inner = i >= o[0] && i < o[0] + size && j >= o[1] && j < o[1] + size;
      int ks = 0, ke = 0;
      Cell* const* column = mem_column(m, i, j, ks, ke);
      for (int k = lo[2]; k < lo[2] + side; k++) {
        if (inner && k == o[2]) k = o[2] + size;
        const Cell* c = column && k >= ks && k < ke ? column[k - ks] : nullptr;
        // The second ghost layer is never read: it may be missing.
        const bool needed = i >= 1 && i <= n + 2 && j >= 1 && j <= n + 2 && k >= 1 && k <= n + 2;
        if (!c && needed) return false;
        f[at(i, j, k)] = c ? value(c, level.f) : 0;
      }
    }
  return true;
}

// The leaves whose corners fall on both sides of the iso value, in walk
// order.
void Subtree::classify(double iso) {
  const int vs = size + 1;
  below.resize(size_t(vs) * vs * vs);
  for (int a = 0; a <= size; a++)
    for (int b = 0; b <= size; b++) {
      unsigned char* row = &below[(size_t(a) * vs + b) * vs];
      const double* A = &f[at(o[0] + a - 1, o[1] + b - 1, o[2] - 1)];
      const double* B = A + side;
      const double* C = A + size_t(side) * side;
      const double* D = C + side;
      for (int c = 0; c <= size; c++) {
        double sum = 0;
        sum += A[c];
        sum += A[c + 1];
        sum += B[c];
        sum += B[c + 1];
        sum += C[c];
        sum += C[c + 1];
        sum += D[c];
        sum += D[c + 1];
        row[c] = sum / 8 < iso;
      }
    }
  keys.clear();
  for (int a = 0; a < size; a++)
    for (int b = 0; b < size; b++) {
      const unsigned char* r00 = &below[(size_t(a) * vs + b) * vs];
      const unsigned char* r10 = r00 + size_t(vs) * vs;
      const unsigned char* r01 = r00 + vs;
      const unsigned char* r11 = r10 + vs;
      // Rows of cells whose corners all fall on one side are skipped.
      unsigned any = 0, all = 1;
      for (int c = 0; c <= size; c++) {
        const unsigned v = r00[c] + r10[c] + r01[c] + r11[c];
        any |= v;
        all &= v == 4;
      }
      if (!any || all) continue;
      for (int c = 0; c < size; c++) {
        const int index = r00[c] | r10[c] << 1 | r10[c + 1] << 2 | r00[c + 1] << 3 |
                          r01[c] << 4 | r11[c] << 5 | r11[c + 1] << 6 | r01[c + 1] << 7;
        if (index != 0 && index != 255) keys.push_back(walk_key(a, b, c, bits));
      }
    }
  std::sort(keys.begin(), keys.end());
}

// The gradient at the 27 cells around one leaf, each taken when first
// asked for.
struct GradientBlock {
  const Subtree& s;
  int i, j, k;
  bool near_boundary;
  uint32_t taken = 0;
  double g[27][3];

  GradientBlock(const Subtree& s, int i, int j, int k) : s(s), i(i), j(j), k(k) {
    const int n = level.n;
    near_boundary =
        i - 1 < 2 || i + 1 > n + 1 || j - 1 < 2 || j + 1 > n + 1 || k - 1 < 2 || k + 1 > n + 1;
  }
  const double* at(int di, int dj, int dk) {
    const int b = (di + 1) * 9 + (dj + 1) * 3 + dk + 1;
    if (!(taken >> b & 1)) {
      taken |= uint32_t(1) << b;
      const int qi = i + di, qj = j + dj, qk = k + dk;
      if (!near_boundary) {
        const double* v = &s.f[s.at(qi, qj, qk)];
        const ptrdiff_t step[3] = {ptrdiff_t(s.side) * s.side, s.side, 1};
        for (int c = 0; c < 3; c++) g[b][c] = level.gradient(v[step[c]] - v[-step[c]]);
      } else {
        Position q{{qi, qj, qk}};
        const bool domain = cell_of(q)->pid >= 0;
        for (int c = 0; c < 3; c++)
          g[b][c] = domain ? gradient_domain(c, q) : gradient_ghost(c, q);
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
  const double delta = level.delta;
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

void Subtree::triangles(double iso, std::vector<IsoTriangle>& out) {
  out.clear();
  const double delta = level.delta;
  for (uint64_t key : keys) {
    int l[3] = {0, 0, 0};
    for (int b = 0; b < bits; b++)
      for (int a = 0; a < 3; a++) l[a] |= int((key >> (3 * b + 2 - a)) & 1) << b;
    const int i = o[0] + l[0], j = o[1] + l[1], k = o[2] + l[2];
    double values[8];
    for (int q = 0; q < 8; q++) values[q] = vertex(i + corner[q][0], j + corner[q][1], k + corner[q][2]);
    double tri[5][3][3];
    const int m = polygonize(values, tri, iso);
    GradientBlock gradient(*this, i, j, k);
    const double centre[3] = {X0 + (i - 2 + 0.5) * delta, Y0 + (j - 2 + 0.5) * delta,
                              Z0 + (k - 2 + 0.5) * delta};
    for (int n = 0; n < m; n++) {
      IsoTriangle& T = out.emplace_back();
      T.cell = make_point(level.depth, i, j, k);
      for (int q = 0; q < 3; q++) {
        for (int a = 0; a < 3; a++) T.p[q][a] = centre[a] + tri[n][q][a] * delta;
        interpolated_gradient(gradient, T.p[q], T.n[q]);
      }
    }
  }
}

}  // namespace

bool full_tree_isosurface_usable() {
  if (!grid || VertexBuffer.culling || grid->depth <= split_level || grid->depth > 12) return false;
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
  level.set(f);
  // Each subtree fills its own list: the lists, taken in subtree order, are
  // the same for any number of threads.
  std::vector<char> ok(nsubtrees, 0);
  parallel_for(nsubtrees, [&](int t) {
    thread_local Subtree s;
    s.place(t);
    if (!s.copy()) return;
    s.classify(iso);
    s.triangles(iso, parts[t]);
    ok[t] = 1;
  });
  if (std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; })) return true;
  for (std::vector<IsoTriangle>& p : parts) p.clear();
  return false;
}

#else

namespace iso_detail {
std::vector<std::vector<IsoTriangle>> parts;
}  // namespace iso_detail

bool full_tree_isosurface_usable() { return false; }
bool full_tree_isosurface(scalar, double) { return false; }

#endif

}  // namespace oc
