#include "viewer/isosurface_full.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
constexpr int nsubtree_rows = 1 << split_level;  // subtrees along an axis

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

// Room for a box of doubles, reused from call to call: every element is
// written before it is read, so none is cleared, and large boxes take
// large pages (far fewer first-touch traps).
class BoxMemory {
 public:
  // Room for n values; their contents are undefined.
  void reserve(size_t n) {
    if (n <= capacity_ && capacity_ <= 2 * n) return;
    free(data_);
    constexpr size_t page = size_t(2) << 20;
    const size_t bytes = (n * sizeof(double) + page - 1) / page * page;
    data_ = static_cast<double*>(aligned_alloc(page, bytes));
    OC_CHECK(data_ != nullptr);
    madvise(data_, bytes, MADV_HUGEPAGE);
    capacity_ = bytes / sizeof(double);
  }
  double& operator[](size_t i) { return data_[i]; }
  const double& operator[](size_t i) const { return data_[i]; }

 private:
  double* data_ = nullptr;
  size_t capacity_ = 0;
};

// The deepest level, as the walk and the gradient see it.
struct Level {
  int depth = 0, n = 0;  // n cells per axis in the domain
  double delta = 0;      // cell size, as the walk computes it
  double twice = 0;      // twice the cell size, as the gradient divides by it
  double inverse = 0;    // 1 / twice when that is exact, else 0
  double per_delta = 0;  // 1 / delta when that is exact, else 0
  scalar f{-1};
  const Memindex* m = nullptr;
  // f on the level and its ghost layer, positions 1 .. n + 2 along each
  // axis (kept between calls, so that its memory is reused).
  BoxMemory values;
  int side = 0;
  // The range of each row of values along k over each subtree's leaves
  // and one position on either side (NaN bounds: a NaN in that stretch).
  struct Range {
    double low, high;
  };
  std::vector<Range> ranges;
  int stretch = 0;  // leaves of a subtree along k

  Range& range(int i, int j, int s) {
    return ranges[(size_t(i - 1) * side + size_t(j - 1)) * nsubtree_rows + s];
  }
  // Takes the ranges of the row at (i, j), which must be filled.
  void take_ranges(int i, int j) {
    const double* v = &values[at(i, j, 1)];
    for (int s = 0; s < nsubtree_rows; s++) {
      const double* w = v + s * stretch;
      double smallest = w[0], largest = w[0];
      bool nan = false;
      for (int c = 0; c < stretch + 2; c++) {
        const double x = w[c];
        nan |= x != x;
        smallest = x < smallest ? x : smallest;
        largest = x > largest ? x : largest;
      }
      range(i, j, s) = {nan ? NAN : smallest, nan ? NAN : largest};
    }
  }

  size_t at(int i, int j, int k) const {
    return (size_t(i - 1) * side + size_t(j - 1)) * side + size_t(k - 1);
  }
  void set(scalar s) {
    depth = grid->depth, n = 1 << depth, f = s, side = n + 2;
    // (A box much larger than this tree needs is given back.)
    values.reserve(size_t(side) * side * side);
    stretch = n / nsubtree_rows;
    ranges.resize(size_t(side) * side * nsubtree_rows);
    m = grid->levels[depth]->m;
    delta = L0 / static_cast<double>(int64_t(1) << depth);
    twice = 2 * L0 / static_cast<double>(int64_t(1) << depth);
    int e = 0;
    // Division by a power of two is multiplication by its inverse, exactly.
    inverse = std::frexp(twice, &e) == 0.5 && e > -1000 ? 1 / twice : 0;
    per_delta = std::frexp(delta, &e) == 0.5 && e > -1000 ? 1 / delta : 0;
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
// the level's dense box, below.)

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
// The level's dense box filled from the tree, and one subtree of the split
// level: the corner patterns of its leaves and its triangles.

struct Subtree {
  int size = 0, bits = 0;  // leaves per axis, and its log2
  int o[3] = {0, 0, 0};    // the first leaf along each axis
  std::vector<unsigned char> below;  // the vertex means below the iso value
  // Per row of vertices: all below (1), none (0), or not known to be either.
  std::vector<unsigned char> settled;
  static constexpr unsigned char mixed = 2;
  std::vector<uint64_t> keys;        // the leaves crossed, in walk order

  // The mean over the 8 cells around the lower vertex of (i, j, k), summed
  // in the order of the cells (x slowest, then y, then z).
  static double vertex(int i, int j, int k) {
    const int side = level.side;
    const double* a = &level.values[level.at(i - 1, j - 1, k - 1)];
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
  void classify(double iso);
  void triangles(double iso, std::vector<IsoTriangle>& out);
};

// Subtree t of the split level, in walk order.
void Subtree::place(int t) {
  bits = level.depth - split_level, size = 1 << bits;
  int c[3] = {0, 0, 0};
  for (int l = 0; l < split_level; l++) {
    const int child = (t >> (3 * (split_level - 1 - l))) & 7;
    for (int a = 0; a < 3; a++) c[a] = 2 * c[a] + ((child >> (2 - a)) & 1);
  }
  for (int a = 0; a < 3; a++) o[a] = GHOSTS + c[a] * size;
}

// Copies f on the leaves, block of siblings by block, a column of blocks
// at a time; the blocks a little further up the column are fetched ahead
// (they lie anywhere in the pools). False when a leaf is not an active
// local one.
bool copy_leaves() {
  const int n = level.n, pairs = n / 2;
  const size_t dj = level.side, di = size_t(level.side) * level.side;
  const size_t block_bytes = 8 * cell_size();
  std::vector<char> ok(pairs, 1);
  parallel_for(pairs, [&](int pair) {
    const int i = GHOSTS + 2 * pair;
    for (int j = GHOSTS; j < GHOSTS + n; j += 2) {
      int ks = 0, ke = 0;
      Cell* const* column = mem_column(level.m, i, j, ks, ke);
      if (!column || ks > GHOSTS || ke < GHOSTS + n) {
        ok[pair] = 0;
        return;
      }
      Cell* const* blocks = column + (GHOSTS - ks);
      constexpr int ahead = 16;
      for (int b = 0; b < n / 2; b++) {
        if (b + ahead < n / 2)
          if (const char* next = reinterpret_cast<const char*>(blocks[2 * (b + ahead)]))
            for (size_t line = 0; line < block_bytes; line += 64) __builtin_prefetch(next + line);
        const Cell* first = blocks[2 * b];
        if (!first) {
          ok[pair] = 0;
          return;
        }
        double* out = &level.values[level.at(i, j, GHOSTS + 2 * b)];
        for (int c = 0; c < 8; c++) {
          const Cell* cell = sibling(const_cast<Cell*>(first), c);
          if ((cell->flags & (leaf | active)) != (leaf | active) || cell->pid != 0) {
            ok[pair] = 0;
            return;
          }
          out[(c >> 2) * di + ((c >> 1) & 1) * dj + (c & 1)] = value(cell, level.f);
        }
      }
      for (int a = 0; a < 2; a++)
        for (int b = 0; b < 2; b++) level.take_ranges(i + a, j + b);
    }
  });
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

// Copies f on the ghost layer (and the periodic images) around the domain;
// false when a cell is missing.
bool copy_ghost_layer() {
  const int n = level.n, side = level.side;
  std::vector<char> ok(side, 1);
  parallel_for(side, [&](int row) {
    const int i = row + 1;
    for (int j = 1; j <= n + 2; j++) {
      int ks = 0, ke = 0;
      Cell* const* column = mem_column(level.m, i, j, ks, ke);
      const bool shell = i == 1 || i == n + 2 || j == 1 || j == n + 2;
      for (int k = 1; k <= n + 2; k += shell ? 1 : n + 1) {
        const Cell* c = column && k >= ks && k < ke ? column[k - ks] : nullptr;
        if (!c) {
          ok[row] = 0;
          return;
        }
        level.values[level.at(i, j, k)] = value(c, level.f);
      }
      if (shell) level.take_ranges(i, j);
    }
  });
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

// Whether every mean of 8 values from [smallest, largest], summed as the
// vertex means are, falls below the iso value (1), none does (0), or
// either may (-1). Rounding is monotone: no such sum is below that of 8
// copies of the smallest value, nor above that of 8 copies of the largest.
int side_of(double smallest, double largest, double iso) {
  double low = 0, high = 0;
  for (int n = 0; n < 8; n++) low += smallest, high += largest;
  if (low / 8 >= iso) return 0;
  if (high / 8 < iso) return 1;
  return -1;
}

// The leaves whose corners fall on both sides of the iso value, in walk
// order.
void Subtree::classify(double iso) {
  const int vs = size + 1, side = level.side;
  below.resize(size_t(vs) * vs * vs);
  settled.resize(size_t(vs) * vs);
  for (int a = 0; a <= size; a++)
    for (int b = 0; b <= size; b++) {
      unsigned char* row = &below[(size_t(a) * vs + b) * vs];
      const int i = o[0] + a - 1, j = o[1] + b - 1, stretch = (o[2] - GHOSTS) / size;
      const Level::Range& r0 = level.range(i, j, stretch);
      const Level::Range& r1 = level.range(i, j + 1, stretch);
      const Level::Range& r2 = level.range(i + 1, j, stretch);
      const Level::Range& r3 = level.range(i + 1, j + 1, stretch);
      if (r0.low == r0.low && r1.low == r1.low && r2.low == r2.low && r3.low == r3.low) {
        const int known = side_of(std::min(std::min(r0.low, r1.low), std::min(r2.low, r3.low)),
                                  std::max(std::max(r0.high, r1.high), std::max(r2.high, r3.high)),
                                  iso);
        if (known >= 0) {
          memset(row, known, vs);
          settled[size_t(a) * vs + b] = known;
          continue;
        }
      }
      settled[size_t(a) * vs + b] = mixed;
      const double* A = &level.values[level.at(o[0] + a - 1, o[1] + b - 1, o[2] - 1)];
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
      const unsigned char* rows = &settled[size_t(a) * vs + b];
      if (rows[0] != mixed && rows[0] == rows[1] && rows[0] == rows[vs] && rows[0] == rows[vs + 1])
        continue;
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

// The gradient at the 27 cells around one leaf.
struct GradientBlock {
  int i, j, k;
  double g[27][3];

  GradientBlock(int i, int j, int k) : i(i), j(j), k(k) {
    const int n = level.n;
    const bool near_boundary =
        i - 1 < 2 || i + 1 > n + 1 || j - 1 < 2 || j + 1 > n + 1 || k - 1 < 2 || k + 1 > n + 1;
    if (!near_boundary) {
      const double* centre = &level.values[level.at(i, j, k)];
      const ptrdiff_t step[3] = {ptrdiff_t(level.side) * level.side, level.side, 1};
      for (int di = -1; di <= 1; di++)
        for (int dj = -1; dj <= 1; dj++)
          for (int dk = -1; dk <= 1; dk++) {
            const double* v = centre + di * step[0] + dj * step[1] + dk;
            double* out = g[(di + 1) * 9 + (dj + 1) * 3 + dk + 1];
            for (int c = 0; c < 3; c++) out[c] = level.gradient(v[step[c]] - v[-step[c]]);
          }
      return;
    }
    for (int di = -1; di <= 1; di++)
      for (int dj = -1; dj <= 1; dj++)
        for (int dk = -1; dk <= 1; dk++) {
          Position q{{i + di, j + dj, k + dk}};
          const bool domain = cell_of(q)->pid >= 0;
          double* out = g[(di + 1) * 9 + (dj + 1) * 3 + dk + 1];
          for (int c = 0; c < 3; c++) out[c] = domain ? gradient_domain(c, q) : gradient_ghost(c, q);
        }
  }
};

// The gradient at the point P of the leaf, multilinear over the leaf and
// its neighbours towards P, term by term as interpolate_linear takes it. (A
// term of weight 0 adds +0, which leaves the sum as it is: a sum begun at +0
// is never -0.)
void interpolated_gradient(const GradientBlock& block, const double P[3], double out[3]) {
  const double origin[3] = {X0, Y0, Z0};
  const int index[3] = {block.i, block.j, block.k};
  const double delta = level.delta;
  double w[3];
  int dir[3];
  for (int c = 0; c < 3; c++) {
    const double d = P[c] - (origin[c] + delta * (index[c] - GHOSTS + 0.5));
    const double f = level.per_delta ? d * level.per_delta : d / delta;
    w[c] = std::fabs(f);
    dir[c] = f > 0 ? 1 : -1;
  }
  double result[3] = {0, 0, 0};
  for (int n = 0; n < 8; n++) {
    int b = 13;
    double weight = 1;
    constexpr int stride[3] = {9, 3, 1};
    for (int c = 0; c < 3; c++) {
      const bool neighbour = (n >> (2 - c)) & 1;
      b += neighbour ? dir[c] * stride[c] : 0;
      weight *= neighbour ? w[c] : 1 - w[c];
    }
    const double* g = block.g[b];
    for (int c = 0; c < 3; c++) {
      const double term = weight * g[c];
      result[c] += weight != 0 ? term : 0.;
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
    const GradientBlock gradient(i, j, k);
    const double centre[3] = {X0 + (i - 2 + 0.5) * delta, Y0 + (j - 2 + 0.5) * delta,
                              Z0 + (k - 2 + 0.5) * delta};
    // A point shared by several triangles (the cut of one edge) is
    // interpolated once.
    double done[15][3], value[15][3];
    int ndone = 0;
    for (int n = 0; n < m; n++) {
      IsoTriangle& T = out.emplace_back();
      T.cell = make_point(level.depth, i, j, k);
      for (int q = 0; q < 3; q++) {
        for (int a = 0; a < 3; a++) T.p[q][a] = centre[a] + tri[n][q][a] * delta;
        int d = 0;
        while (d < ndone && !(done[d][0] == T.p[q][0] && done[d][1] == T.p[q][1] &&
                              done[d][2] == T.p[q][2]))
          d++;
        if (d == ndone) {
          for (int a = 0; a < 3; a++) done[d][a] = T.p[q][a];
          interpolated_gradient(gradient, T.p[q], value[d]);
          ndone++;
        }
        for (int a = 0; a < 3; a++) T.n[q][a] = value[d][a];
      }
    }
  }
}

}  // namespace

size_t full_tree_triangles() {
  size_t n = 0;
  for (const std::vector<IsoTriangle>& p : parts) n += p.size();
  return n;
}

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
  // The ghost layer first: the leaves' pass takes the ranges of the rows.
  if (!copy_ghost_layer() || !copy_leaves()) return false;
  // Each subtree fills its own list: the lists, taken in subtree order, are
  // the same for any number of threads.
  // A thread takes the subtrees t = lane, lane + lanes, ...: one work
  // space a lane, made for this call.
  const int lanes = std::max(1, parallel_lanes(nsubtrees));
  std::vector<Subtree> spaces(static_cast<size_t>(lanes));
  parallel_for(nsubtrees, [&](int t) {
    Subtree& s = spaces[static_cast<size_t>(t % lanes)];
    s.place(t);
    s.classify(iso);
    s.triangles(iso, parts[t]);
  });
  return true;
}

#else

namespace iso_detail {
std::vector<std::vector<IsoTriangle>> parts;
}  // namespace iso_detail

size_t full_tree_triangles() { return 0; }
bool full_tree_isosurface_usable() { return false; }
bool full_tree_isosurface(scalar, double) { return false; }

#endif

}  // namespace oc
