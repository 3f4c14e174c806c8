#include "grid/tree.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

#include "fatal.h"
#include "grid/tree-common.h"
#include "threads.h"

namespace oc {

Tree* grid = nullptr;
uint64_t tree_changes = 0;

namespace {

// Number of positions of a level along every axis.
inline int level_len(int level) { return (1 << level) + 2 * GHOSTS; }

// len^dimension, in 64 bits: at level 10 the cube alone overflows an int.
size_t level_volume(int len) {
  size_t v = 1;
  for (int a = 0; a < dimension; a++) v *= static_cast<size_t>(len);
  return v;
}

// Positions holding the same cell as index i along an axis: i alone, or
// every index congruent to it modulo len - 4 within [0, len) when periodic.
template <class F>
inline void foreach_image(int i, int len, bool periodic, F&& f) {
  if (!periodic) {
    f(i);
    return;
  }
  int n = len - 2 * GHOSTS;
  int first = i % n;
  if (first < 0) first += n;
  for (int p = first; p < len; p += n) f(p);
}

// The index range of a level that holds every cell once along an axis.
inline void level_bounds(int len, bool periodic, int& lo, int& hi) {
  lo = periodic ? GHOSTS : 0;
  hi = periodic ? len - GHOSTS : len;
}

// Every position holding the same cell as p (p included): f(i, j, k).
template <class F>
inline void foreach_position_image(const Point& p, int len, F&& f) {
#if OCULEN_DIMENSION == 3
  foreach_image(p.i, len, Period.x, [&](int i) {
    foreach_image(p.j, len, Period.y, [&](int j) {
      foreach_image(p.k, len, Period.z, [&](int k) { f(i, j, k); });
    });
  });
#else
  foreach_image(p.i, len, Period.x, [&](int i) {
    foreach_image(p.j, len, Period.y, [&](int j) { f(i, j, 0); });
  });
#endif
}

inline void assign_at(Memindex* m, const Point& p, int len, Cell* cell) {
#if OCULEN_DIMENSION == 3
  assign_periodic(m, p.i, p.j, p.k, len, cell);
#else
  assign_periodic(m, p.i, p.j, len, cell);
#endif
}

inline void forget_at(Memindex* m, int i, int j, int k) {
#if OCULEN_DIMENSION == 3
  mem_free(m, i, j, k);
#else
  (void)k;
  mem_free(m, i, j);
#endif
}

LevelCache* new_level_caches(int depth) {
  LevelCache* c = static_cast<LevelCache*>(calloc(depth + 1, sizeof(LevelCache)));
  OC_CHECK(c != nullptr);
  return c;
}

void free_level_caches(LevelCache* c, int depth) {
  if (!c) return;
  for (int l = 0; l <= depth; l++) free(c[l].entries);
  free(c);
}

// Every allocated cell of a level once (interior positions on periodic
// axes), with its Point: f(point, cell).
template <class F>
void foreach_allocated(int level, F&& f) {
  TreeLevel* L = grid->levels[level];
  const Memindex* m = L->m;
  int lo[dimension], hi[dimension];
  for (int a = 0; a < dimension; a++) level_bounds(L->len, periodic_axis(a), lo[a], hi[a]);
  int i0 = m->range_i.start > lo[0] ? m->range_i.start : lo[0];
  int i1 = m->range_i.end < hi[0] ? m->range_i.end : hi[0];
  for (int i = i0; i < i1; i++) {
    auto row = index_row(m, i);
    if (!row) continue;
    const Memrange& rj = index_range_j(m, i);
    int j0 = rj.start > lo[1] ? rj.start : lo[1];
    int j1 = rj.end < hi[1] ? rj.end : hi[1];
    for (int j = j0; j < j1; j++) {
#if OCULEN_DIMENSION == 3
      Cell** column = row[j - rj.start];
      if (!column) continue;
      const Memrange& rk = index_range_k(m, i, j);
      int k0 = rk.start > lo[2] ? rk.start : lo[2];
      int k1 = rk.end < hi[2] ? rk.end : hi[2];
      for (int k = k0; k < k1; k++)
        if (Cell* c = column[k - rk.start]) f(make_point(level, i, j, k), c);
#else
      if (Cell* c = row[j - rj.start]) f(make_point(level, i, j), c);
#endif
    }
  }
}

// The first child of every child group of a level once: groups start at
// even positions.
template <class F>
void foreach_group(int level, F&& f) {
  foreach_allocated(level, [&](const Point& p, Cell* c) {
    bool first = true;
    for (int a = 0; a < dimension; a++) first = first && index_along(p, a) % 2 == 0;
    if (first) f(p, c);
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Cell storage

#if OCULEN_DIMENSION == 3
void assign_periodic(Memindex* m, int i, int j, int k, int len, Cell* cell) {
  if (!Period.x && !Period.y && !Period.z) {
    mem_assign(m, i, j, k, cell);
    return;
  }
  foreach_position_image(make_point(0, i, j, k), len,
                         [&](int ii, int jj, int kk) { mem_assign(m, ii, jj, kk, cell); });
}
#else
void assign_periodic(Memindex* m, int i, int j, int len, Cell* cell) {
  if (!Period.x && !Period.y) {
    mem_assign(m, i, j, cell);
    return;
  }
  foreach_position_image(make_point(0, i, j), len,
                         [&](int ii, int jj, int) { mem_assign(m, ii, jj, cell); });
}
#endif

void update_depth(int inc) {
  Tree* t = grid;
  int old_depth = t->depth;
  t->depth += inc;
  TreeLevel** base = t->levels - 1;
  base = static_cast<TreeLevel**>(realloc(base, (t->depth + 2) * sizeof(TreeLevel*)));
  OC_CHECK(base != nullptr);
  t->levels = base + 1;
  if (inc > 0) {
    int n = t->depth;
    TreeLevel* L = static_cast<TreeLevel*>(calloc(1, sizeof(TreeLevel)));
    OC_CHECK(L != nullptr);
    L->len = level_len(n);
    L->m = mem_new();
    if (n > 0)
      L->pool = mempool_new(level_volume(L->len) * cell_size(), nchildren * cell_size());
    t->levels[n] = L;
  }
  LevelCache** caches[] = {&t->active_cells, &t->halo_leaves, &t->boundary_cells, &t->masked_cells};
  for (LevelCache** c : caches) {
    free_level_caches(*c, old_depth);
    *c = new_level_caches(t->depth);
  }
}

Cell* alloc_children(const Point& p) {
  if (p.level == grid->depth)
    update_depth(+1);
  else if (Cell* first = cell_at(grid->levels[p.level + 1], child(p, 0)))
    return first;
  TreeLevel* L = grid->levels[p.level + 1];
  size_t size = cell_size();
  char* block = static_cast<char*>(mempool_alloc0(L->pool));
  L->groups++;
  int32_t pid = cell_at(p)->pid;
  // The upper child of each pair first: columns mostly grow upwards, so its
  // lower sibling then falls within the widened range.
  for (int m = 0; m < nchildren; m++) {
    int n = m ^ 1;
    Cell* c = reinterpret_cast<Cell*>(block + n * size);
    assign_at(L->m, child(p, n), L->len, c);
    c->pid = pid;
  }
  return reinterpret_cast<Cell*>(block);
}

void increment_neighbors(const Point& p) {
  caches_changed();
  Cell* c = cell_at(p);
  if (c->neighbors++ == 0) alloc_children(p);
  // Allocating children touches only the next level: the cells of this
  // level's block, fetched first, stay put while it is visited.
  Neighborhood block;
  fetch_neighborhood(p, block);
  int at = 0;
  foreach_neighbor(p, [&](const Point& q) {
    Cell* n = block.c[at++];
    OC_CHECK(n != nullptr);
    if (n->neighbors++ == 0) alloc_children(q);
  });
  c->neighbors--;
}

namespace {

// True when a marked child of a cell, whose block around it is nb, would
// have made refine_cell refine a coarser leaf beside it first (the 2:1
// balance): a domain leaf of the block on that child's side.
bool extends_balance(const Neighborhood& nb, Cell* children) {
  for (int n = 0; n < nchildren; n++) {
    if (!(sibling(children, n)->flags & counts_pending)) continue;
    // Along each axis the child looks at the middle and at its own side.
    int side[3] = {0, 0, 0};
    for (int a = 0; a < dimension; a++) side[a] = (n >> (dimension - 1 - a)) & 1 ? 1 : -1;
    for (int ia = 0; ia < 2; ia++)
      for (int ib = 0; ib < 2; ib++)
        for (int ic = 0; ic < (dimension == 3 ? 2 : 1); ic++) {
          Cell* c = nb.at(ia * side[0], ib * side[1], ic * side[2]);
          if (c && c->pid >= 0 && is_leaf(c)) return true;
        }
  }
  return false;
}

// The positions of the children of the parent positions [start, end),
// within [0, len): empty when none is.
inline Memrange child_range(int start, int end, int len) {
  int lo = 2 * start - GHOSTS, hi = 2 * end - GHOSTS;
  if (lo < 0) lo = 0;
  if (hi > len) hi = len;
  return lo < hi ? Memrange{lo, hi} : Memrange{0, 0};
}

inline bool empty(const Memrange& r) { return r.start == r.end; }

// Runs f(n) for n in [0, count) over the rows of a level of `places`
// positions, on the worker threads when there are enough positions to pay
// for waking them: a level builds in some ten loops, each of which costs
// the threads tens of microseconds.
template <class F>
void level_rows(size_t places, int count, F&& f) {
  if (places < (size_t(1) << 15)) {
    for (int n = 0; n < count; n++) f(n);
    return;
  }
  parallel_for(count, f);
}

// The marks of a level and the block numbers of its marked cells, read
// once into flat arrays in index order (periodic images included): the
// counts and the next level's index then read these, not the cells. A line
// is a column of cells (3D) or a row (2D).
struct LevelMarks {
  const Memindex* m;
  std::vector<size_t> line_start;  // the first place of each line
  std::vector<size_t> first_line;  // 3D: the number of each row's first line
  // An array left unset when made: the threads that fill it are the
  // first to touch its pages.
  template <class T>
  struct Flat {
    std::unique_ptr<T[]> v;
    size_t n = 0;
    void make(size_t count) {
      v.reset(new T[count]);
      n = count;
    }
    size_t size() const { return n; }
    T* data() { return v.get(); }
    const T* data() const { return v.get(); }
    T& operator[](size_t k) { return v[k]; }
    const T& operator[](size_t k) const { return v[k]; }
  };
  Flat<uint8_t> mark;
  Flat<uint8_t> count;  // the neighbour count, once known (0 until then)
  Flat<int32_t> block;  // the number of the block of children, -1 for none

  explicit LevelMarks(const Memindex* index) : m(index) {
    const int ni = m->range_i.end - m->range_i.start;
    size_t places = 0;
    for (int ii = 0; ii < ni; ii++) {
#if OCULEN_DIMENSION == 3
      first_line.push_back(line_start.size());
      if (!m->cells[ii]) continue;
      const Memrange& rj = m->ranges_j[ii];
      for (int jj = 0; jj < rj.end - rj.start; jj++) {
        line_start.push_back(places);
        const Memrange& rk = m->ranges_k[ii][jj];
        if (m->cells[ii][jj]) places += static_cast<size_t>(rk.end - rk.start);
      }
#else
      line_start.push_back(places);
      if (m->cells[ii]) places += static_cast<size_t>(m->ranges_j[ii].end - m->ranges_j[ii].start);
#endif
    }
    mark.make(places);
    count.make(places);
    block.make(places);
    level_rows(places, ni, [&](int ii) {
      auto fill = [&](Cell* const* cells, int n, size_t place) {
        for (int q = 0; q < n; q++) {
          Cell* c = cells[q];
          bool marked = c && (c->flags & counts_pending);
          mark[place + q] = marked;
          count[place + q] = 0;
          block[place + q] = marked ? c->pid : -1;
        }
      };
#if OCULEN_DIMENSION == 3
      if (!m->cells[ii]) return;
      const Memrange& rj = m->ranges_j[ii];
      for (int jj = 0; jj < rj.end - rj.start; jj++)
        if (Cell* const* column = m->cells[ii][jj])
          fill(column, m->ranges_k[ii][jj].end - m->ranges_k[ii][jj].start,
               line_start[first_line[ii] + jj]);
#else
      if (m->cells[ii]) fill(m->cells[ii], m->ranges_j[ii].end - m->ranges_j[ii].start, line_start[ii]);
#endif
    });
  }

  // The place of the first element of the line at row ii (and, 3D, at jj
  // within the row).
  size_t line(int ii, int jj) const {
#if OCULEN_DIMENSION == 3
    return line_start[first_line[ii] + jj];
#else
    (void)jj;
    return line_start[ii];
#endif
  }

  // The place of the position (i, j, k), which must hold a cell.
  size_t place_of(int i, int j, int k) const {
    int ii = i - m->range_i.start;
#if OCULEN_DIMENSION == 3
    int jj = j - m->ranges_j[ii].start;
    return line(ii, jj) + static_cast<size_t>(k - m->ranges_k[ii][jj].start);
#else
    (void)k;
    return line(ii, 0) + static_cast<size_t>(j - m->ranges_j[ii].start);
#endif
  }

  // The marks of the line at (i, j) (3D) or at i (2D) with its range, or
  // NULL when there is none.
  const uint8_t* marks_of(int i, int j, int& start, int& end) const {
    start = end = 0;
    if (i < m->range_i.start || i >= m->range_i.end) return nullptr;
    int ii = i - m->range_i.start;
    if (!m->cells[ii]) return nullptr;
#if OCULEN_DIMENSION == 3
    const Memrange& rj = m->ranges_j[ii];
    if (j < rj.start || j >= rj.end || !m->cells[ii][j - rj.start]) return nullptr;
    const Memrange& r = m->ranges_k[ii][j - rj.start];
    start = r.start;
    end = r.end;
    return mark.data() + line(ii, j - rj.start);
#else
    (void)j;
    start = m->ranges_j[ii].start;
    end = m->ranges_j[ii].end;
    return mark.data() + line(ii, 0);
#endif
  }
};

// The mark at q of a line of marks (NULL: none) covering [start, end).
inline int mark_at(const uint8_t* marks, int start, int end, int q) {
  return marks && q >= start && q < end ? marks[q - start] : 0;
}

}  // namespace

bool bulk_build_level(int level, std::vector<Cell*>& blocks) {
  caches_changed();
  TreeLevel* L = grid->levels[level];
  TreeLevel* C = level < grid->depth ? grid->levels[level + 1] : nullptr;
  const Memindex* m = L->m;
  const int all_marked = dimension == 3 ? 27 : 9;
  LevelMarks marks(m);

  // The counts, rows in parallel, into the flat arrays: no cell is written
  // until the index is built. The cells with a count but no mark, listed
  // by row, get their blocks afterwards in row order.
  int lo[dimension], hi[dimension];
  for (int a = 0; a < dimension; a++) level_bounds(L->len, periodic_axis(a), lo[a], hi[a]);
  const int i0 = std::max(m->range_i.start, lo[0]), i1 = std::min(m->range_i.end, hi[0]);
  const int nrows = std::max(0, i1 - i0);
  std::vector<std::vector<std::pair<size_t, Cell*>>> unmarked(nrows);
  std::vector<char> extends(nrows, 0);
  auto counted = [&](const Point& p, Cell* c, int count, size_t place, int r) {
    if (!count) return;
    marks.count[place] = static_cast<uint8_t>(count);
    if (!marks.mark[place]) {
      unmarked[r].push_back({place, c});
    } else if (count < all_marked && !extends[r]) {
      Neighborhood nb;
      fetch_neighborhood(p, nb);
      extends[r] = extends_balance(nb, blocks[marks.block[place]]);
    }
  };
  // Along a line, sums of the marks of the 3 (2D) or 9 (3D) lines around
  // it give the counts as a window of three.
  level_rows(marks.mark.size(), nrows, [&](int r) {
    const int i = i0 + r, ii = i - m->range_i.start;
    auto row = index_row(m, i);
    if (!row) return;
    const Memrange& rj = index_range_j(m, i);
    const int j0 = std::max(rj.start, lo[1]), j1 = std::min(rj.end, hi[1]);
#if OCULEN_DIMENSION == 3
    for (int j = j0; j < j1; j++) {
      Cell** column = row[j - rj.start];
      if (!column) continue;
      const Memrange& rk = index_range_k(m, i, j);
      const size_t place = marks.line(ii, j - rj.start);
      const int k0 = std::max(rk.start, lo[2]), k1 = std::min(rk.end, hi[2]);
      const uint8_t* around[9];
      int start[9], end[9];
      for (int d = 0; d < 9; d++) around[d] = marks.marks_of(i + d / 3 - 1, j + d % 3 - 1, start[d], end[d]);
      auto sum = [&](int k) {
        int s = 0;
        for (int d = 0; d < 9; d++) s += mark_at(around[d], start[d], end[d], k);
        return s;
      };
      int below = sum(k0 - 1), here = sum(k0);
      for (int k = k0; k < k1; k++) {
        int above = sum(k + 1);
        if (Cell* c = column[k - rk.start])
          counted(make_point(level, i, j, k), c, below + here + above, place + (k - rk.start), r);
        below = here;
        here = above;
      }
    }
#else
    const size_t place = marks.line(ii, 0);
    const uint8_t* around[3];
    int start[3], end[3];
    for (int d = 0; d < 3; d++) around[d] = marks.marks_of(i + d - 1, 0, start[d], end[d]);
    auto sum = [&](int j) {
      int s = 0;
      for (int d = 0; d < 3; d++) s += mark_at(around[d], start[d], end[d], j);
      return s;
    };
    int below = sum(j0 - 1), here = sum(j0);
    for (int j = j0; j < j1; j++) {
      int above = sum(j + 1);
      if (Cell* c = row[j - rj.start])
        counted(make_point(level, i, j), c, below + here + above, place + (j - rj.start), r);
      below = here;
      here = above;
    }
#endif
  });
  for (char e : extends)
    if (e) return false;
  // Their blocks, numbered in row order, from one region of the exact size.
  std::vector<size_t> row_first(nrows + 1, blocks.size());
  for (int r = 0; r < nrows; r++) row_first[r + 1] = row_first[r] + unmarked[r].size();
  if (row_first[nrows] > blocks.size()) {
    OC_CHECK(C != nullptr && row_first[nrows] < INT32_MAX);
    const size_t block_size = nchildren * cell_size();
    char* region = mempool_reserve(C->pool, row_first[nrows] - blocks.size());
    C->groups += static_cast<int64_t>(row_first[nrows] - blocks.size());
    const size_t base = blocks.size(), count = row_first[nrows] - base;
    blocks.resize(row_first[nrows]);
    // Most of them lie in the rows at the box's sides: the threads share
    // them out in runs of the numbering, not by row.
    std::vector<std::pair<size_t, Cell*>> cells;
    cells.reserve(count);
    for (const auto& row : unmarked) cells.insert(cells.end(), row.begin(), row.end());
    const size_t run = 512;
    level_rows(count * nchildren, static_cast<int>((count + run - 1) / run), [&](int n) {
      for (size_t k = size_t(n) * run, end = std::min(count, k + run); k < end; k++) {
        const auto& [place, c] = cells[k];
        Cell* first = reinterpret_cast<Cell*>(region + k * block_size);
        for (int m = 0; m < nchildren; m++) sibling(first, m)->pid = c->pid;
        marks.block[place] = static_cast<int32_t>(base + k);
        blocks[base + k] = first;
      }
    });
  }
  // A periodic image takes the count and the block of its cell.
  auto interior = [&](int a, int q) { return q >= lo[a] && q < hi[a]; };
  auto wrap = [&](int a, int q) {
    if (interior(a, q)) return q;
    int n = hi[a] - lo[a];
    return lo[a] + ((q - lo[a]) % n + n) % n;
  };
  if (periodic_axis(0) || periodic_axis(1) || periodic_axis(2))
    for (int i = m->range_i.start; i < m->range_i.end; i++) {
      auto row = index_row(m, i);
      if (!row) continue;
      const Memrange& rj = index_range_j(m, i);
      for (int j = rj.start; j < rj.end; j++) {
#if OCULEN_DIMENSION == 3
        if (!row[j - rj.start]) continue;
        const Memrange& rk = index_range_k(m, i, j);
        for (int k = rk.start; k < rk.end; k++) {
          if (!row[j - rj.start][k - rk.start] || (interior(0, i) && interior(1, j) && interior(2, k)))
            continue;
          size_t to = marks.place_of(i, j, k), from = marks.place_of(wrap(0, i), wrap(1, j), wrap(2, k));
          marks.count[to] = marks.count[from];
          marks.block[to] = marks.block[from];
        }
#else
        if (!row[j - rj.start] || (interior(0, i) && interior(1, j))) continue;
        size_t to = marks.place_of(i, j, 0), from = marks.place_of(wrap(0, i), wrap(1, j), 0);
        marks.count[to] = marks.count[from];
        marks.block[to] = marks.block[from];
#endif
      }
    }
  if (!C) return true;
  OC_CHECK(C->m->range_i.start == C->m->range_i.end);

  // The index of the next level, every position of this one (periodic
  // images included) giving the positions of its children: the first pass
  // finds the ranges, the second makes and fills the arrays. Each cell with
  // children gets its count and loses its mark at its own position, which
  // one thread alone visits.
  const int len = C->len;
  const int ni = m->range_i.end - m->range_i.start;
  const uint8_t* counts = marks.count.data();
  // The range of the positions [start, end) of a line, from its first
  // place, whose cells have children.
  auto children_range = [&](size_t place, int start, int end) {
    int a = start, b = end;
    while (a < b && !counts[place + (a - start)]) a++;
    while (b > a && !counts[place + (b - 1 - start)]) b--;
    return a < b ? Memrange{a, b} : Memrange{0, 0};
  };
  // The first child of the cell at a place, written in full when `own`.
  auto first_child = [&](Cell* c, size_t place, bool own) {
    if (own) {
      c->neighbors = counts[place];
      if (marks.mark[place]) {
        c->flags &= ~counts_pending;
        c->pid = 0;
      }
    }
    return blocks[marks.block[place]];
  };
#if OCULEN_DIMENSION == 3
  // Per parent row, the range of its columns with children and, per
  // column, the range of its cells with children.
  std::vector<Memrange> rows(ni);
  std::vector<std::vector<Memrange>> columns(ni);
  level_rows(marks.mark.size(), ni, [&](int ii) {
    Cell*** row = m->cells[ii];
    if (!row) return;
    const Memrange& rj = m->ranges_j[ii];
    int a = rj.end, b = rj.start;
    columns[ii].resize(rj.end - rj.start);
    for (int j = rj.start; j < rj.end; j++) {
      Memrange rk = m->ranges_k[ii][j - rj.start];
      Memrange r = row[j - rj.start] ? children_range(marks.line(ii, j - rj.start), rk.start, rk.end)
                                     : Memrange{0, 0};
      columns[ii][j - rj.start] = r;
      if (!empty(r)) {
        a = std::min(a, j);
        b = std::max(b, j + 1);
      }
    }
    if (a < b) rows[ii] = {a, b};
  });
#else
  std::vector<Memrange> rows(ni);
  level_rows(marks.mark.size(), ni, [&](int ii) {
    if (m->cells[ii])
      rows[ii] = children_range(marks.line(ii, 0), m->ranges_j[ii].start, m->ranges_j[ii].end);
  });
#endif
  Memrange used_rows = {0, 0};
  for (int ii = 0; ii < ni; ii++)
    if (!empty(rows[ii])) {
      int i = ii + m->range_i.start;
      if (empty(used_rows)) used_rows.start = i;
      used_rows.end = i + 1;
    }
  Memrange child_rows = child_range(used_rows.start, used_rows.end, len);
  if (empty(used_rows) || empty(child_rows)) return true;
  // The rows of the next level here; each parent row makes two child rows
  // of its own (and, in 3D, their columns) from one mapping, at the place
  // that the sizes of the rows before it give, and fills them: the fresh
  // pages of the index are filled in by several threads.
  mem_build_rows(C->m, child_rows.start, child_rows.end);
  // The arrays that parent row ii makes, in order: row(i, range) for each
  // child row, then (3D) column(i, j, range) for each child column.
  auto child_arrays = [&](int ii, auto&& row, [[maybe_unused]] auto&& column) {
    if (empty(rows[ii])) return;
    const int I = ii + m->range_i.start;
    Memrange cj = child_range(rows[ii].start, rows[ii].end, len);
    if (empty(cj)) return;
    for (int a = 0; a < 2; a++) {
      int i = 2 * I - GHOSTS + a;
      if (i >= 0 && i < len) row(i, cj);
    }
#if OCULEN_DIMENSION == 3
    const Memrange& rj = m->ranges_j[ii];
    for (int J = rows[ii].start; J < rows[ii].end; J++) {
      const Memrange& rk = columns[ii][J - rj.start];
      Memrange ck = child_range(rk.start, rk.end, len);
      if (empty(rk) || empty(ck)) continue;
      for (int a = 0; a < 2; a++)
        for (int b = 0; b < 2; b++) {
          int i = 2 * I - GHOSTS + a, j = 2 * J - GHOSTS + b;
          if (i >= 0 && i < len && j >= cj.start && j < cj.end) column(i, j, ck);
        }
    }
#endif
  };
  std::vector<size_t> at_row(ni + 1, 0);
  level_rows(marks.mark.size(), ni, [&](int ii) {
    size_t bytes = 0;
    child_arrays(
        ii, [&](int, const Memrange& r) { bytes += mem_row_bytes(r.end - r.start); },
        [&]([[maybe_unused]] int i, [[maybe_unused]] int j, [[maybe_unused]] const Memrange& r) {
#if OCULEN_DIMENSION == 3
          bytes += mem_column_bytes(r.end - r.start);
#endif
        });
    at_row[ii + 1] = bytes;
  });
  for (int ii = 0; ii < ni; ii++) at_row[ii + 1] += at_row[ii];
  char* carved = at_row[ni] ? mem_carve(C->m, at_row[ni]) : nullptr;
  // Each parent row fills two child rows of its own.
  level_rows(marks.mark.size(), ni, [&](int ii) {
    if (empty(rows[ii])) return;
    char* at = carved + at_row[ii];
    child_arrays(
        ii, [&](int i, const Memrange& r) { mem_build_row_at(C->m, i, r.start, r.end, at); },
        [&]([[maybe_unused]] int i, [[maybe_unused]] int j, [[maybe_unused]] const Memrange& r) {
#if OCULEN_DIMENSION == 3
          mem_build_column_at(C->m, i, j, r.start, r.end, at);
#endif
        });
    OC_CHECK(at == carved + at_row[ii + 1]);
    const int I = ii + m->range_i.start;
    Memrange cj = child_range(rows[ii].start, rows[ii].end, len);
    if (empty(cj)) return;
#if OCULEN_DIMENSION == 3
    const Memrange& rj = m->ranges_j[ii];
    for (int J = rows[ii].start; J < rows[ii].end; J++) {
      const Memrange& rk = columns[ii][J - rj.start];
      Memrange ck = child_range(rk.start, rk.end, len);
      if (empty(rk) || empty(ck)) continue;
      Cell* const* parents = m->cells[ii][J - rj.start];
      const int k0 = m->ranges_k[ii][J - rj.start].start;
      const size_t place = marks.line(ii, J - rj.start);
      const bool own_line = interior(0, I) && interior(1, J);
      Cell** out[2][2] = {{nullptr, nullptr}, {nullptr, nullptr}};
      for (int a = 0; a < 2; a++)
        for (int b = 0; b < 2; b++) {
          int i = 2 * I - GHOSTS + a, j = 2 * J - GHOSTS + b;
          if (i >= 0 && i < len && j >= cj.start && j < cj.end) out[a][b] = index_column(C->m, i, j);
        }
      for (int K = rk.start; K < rk.end; K++) {
        if (!counts[place + (K - k0)]) continue;
        Cell* first = first_child(parents[K - k0], place + (K - k0), own_line && interior(2, K));
        for (int c = 0; c < 2; c++) {
          int k = 2 * K - GHOSTS + c;
          if (k < ck.start || k >= ck.end) continue;
          for (int a = 0; a < 2; a++)
            for (int b = 0; b < 2; b++)
              if (out[a][b]) out[a][b][k - ck.start] = sibling(first, (a << 2) | (b << 1) | c);
        }
      }
    }
#else
    Cell* const* parents = m->cells[ii];
    const int j0 = m->ranges_j[ii].start;
    const size_t place = marks.line(ii, 0);
    Cell** out[2] = {nullptr, nullptr};
    for (int a = 0; a < 2; a++) {
      int i = 2 * I - GHOSTS + a;
      if (i >= 0 && i < len) out[a] = index_row(C->m, i);
    }
    for (int J = rows[ii].start; J < rows[ii].end; J++) {
      if (!counts[place + (J - j0)]) continue;
      Cell* first = first_child(parents[J - j0], place + (J - j0), interior(0, I) && interior(1, J));
      for (int b = 0; b < 2; b++) {
        int j = 2 * J - GHOSTS + b;
        if (j < cj.start || j >= cj.end) continue;
        for (int a = 0; a < 2; a++)
          if (out[a]) out[a][j - cj.start] = sibling(first, (a << 1) | b);
      }
    }
#endif
  });
  return true;
}

// Releases the children of the cell at `point` (whose count dropped to 0).
static void free_children(const Point& point) {
  TreeLevel* L = grid->levels[point.level + 1];
  int i = 2 * point.i - GHOSTS;
#if OCULEN_DIMENSION == 3
  OC_CHECK(mem_data (L->m,i,2*point.j - GHOSTS,2*point.k - GHOSTS));
#else
  OC_CHECK(mem_data (L->m,i,2*point.j - GHOSTS));
#endif
  mempool_free(L->pool, cell_at(L, child(point, 0)));
  for (int n = 0; n < nchildren; n++)
    foreach_position_image(child(point, n), L->len,
                           [&](int ii, int jj, int kk) { forget_at(L->m, ii, jj, kk); });
  if (--L->groups == 0) {
    mempool_destroy(L->pool);
    mem_destroy(L->m);
    free(L);
    grid->levels[point.level + 1] = nullptr;
    OC_CHECK(point.level + 1 == grid->depth);
    update_depth(-1);
  }
}

void drop_empty_levels() {
  while (grid->depth > 0 && grid->levels[grid->depth]->groups == 0) {
    TreeLevel* L = grid->levels[grid->depth];
    mempool_destroy(L->pool);
    mem_destroy(L->m);
    free(L);
    grid->levels[grid->depth] = nullptr;
    update_depth(-1);
  }
}

void decrement_neighbors(const Point& p) {
  caches_changed();
  foreach_neighbor(p, [](const Point& point) {
    Cell* c = allocated_cell(point);
    if (!c) return;
    // Undoing a refinement that never happened would wrap the count.
    OC_CHECK(c->neighbors > 0);
    if (--c->neighbors == 0) free_children(point);
  });
  Cell* c = cell_at(p);
  if (c->neighbors > 0)
    foreach_child(p, [&](const Point& q) {
      Cell* k = cell_at(q);
      k->flags = 0;
      k->pid = c->pid;
    });
}

namespace {

// Copies the first `keep` bytes of a cell and zeroes the rest up to
// `stride`, a word at a time: cells are a few words, too short for a call
// to memcpy each.
inline void copy_cell(char* to, const char* from, size_t keep, size_t stride) {
  size_t w = 0;
  for (; w < keep; w += sizeof(uint64_t)) {
    uint64_t word;
    memcpy(&word, from + w, sizeof word);
    memcpy(to + w, &word, sizeof word);
  }
  const uint64_t zero = 0;
  for (; w < stride; w += sizeof(uint64_t)) memcpy(to + w, &zero, sizeof zero);
}

// Moves every cell into storage of `stride` bytes a cell: the bytes both
// strides hold are kept, the rest zeroed. The old blocks are freed and the
// memory they held given back to the system.
void move_cells(size_t stride) {
  const size_t old_stride = cell_size();
  const size_t keep = old_stride < stride ? old_stride : stride;
  {
    // Level 0: cells one by one. Re-entering at the same positions leaves
    // the ranges as they are, so the walk can go on.
    TreeLevel* L = grid->levels[0];
    foreach_allocated(0, [&](const Point& p, Cell* c) {
      Cell* moved = static_cast<Cell*>(realloc(c, stride));
      OC_CHECK(moved != nullptr);
      if (stride > keep) memset(reinterpret_cast<char*>(moved) + keep, 0, stride - keep);
      assign_at(L->m, p, L->len, moved);
    });
  }
  for (int l = 1; l <= grid->depth; l++) {
    TreeLevel* L = grid->levels[l];
    Mempool* pool = mempool_new(level_volume(L->len) * stride, nchildren * stride);
    foreach_group(l, [&](const Point& p, Cell* c) {
      char* from = reinterpret_cast<char*>(c);
      char* to = static_cast<char*>(mempool_alloc(pool));
      for (int n = 0; n < nchildren; n++) copy_cell(to + n * stride, from + n * old_stride, keep, stride);
      // p is the first child of its group: its siblings follow in order.
      Point group_parent = parent(p);
      for (int n = 0; n < nchildren; n++)
        assign_at(L->m, child(group_parent, n), L->len, reinterpret_cast<Cell*>(to + n * stride));
    });
    mempool_destroy(L->pool);
    L->pool = pool;
  }
  grid->cell_stride = stride;
  malloc_trim(0);
}

// Bytes of the slots up to the last one in use.
size_t live_bytes() {
  int n = nvar();
  while (n > 0 && _attribute[n - 1].freed) n--;
  return static_cast<size_t>(n) * sizeof(double);
}

// Storage for `bytes` of values a cell: the cells move, with room for half
// as much again (four slots at least), when the present room is too small.
void reserve_values(size_t bytes) {
  if (sizeof(Cell) + bytes <= cell_size()) return;
  size_t spare = bytes / 2 / sizeof(double) * sizeof(double);
  if (spare < 4 * sizeof(double)) spare = 4 * sizeof(double);
  move_cells(sizeof(Cell) + bytes + spare);
}

}  // namespace

void realloc_scalar(size_t bytes) {
  datasize += bytes;
  // The room past datasize is zero (datasize never shrinks under a tree),
  // so new slots within it need no clearing.
  if (grid) reserve_values(datasize);
}

void fit_scalar_storage() {
  if (!grid) return;
  size_t live = live_bytes();
  size_t room = cell_size() - sizeof(Cell);
  if (live > room) {
    reserve_values(live);
    return;
  }
  size_t spare = room - live;
  if (spare >= 2 * sizeof(double) && spare * 4 >= cell_size()) move_cells(sizeof(Cell) + live);
}

void reset(const scalar* list, double v) {
  if (!list || !grid) return;
  for (int l = 0; l <= grid->depth; l++)
    foreach_allocated(l, [&](const Point&, Cell* c) {
      double* values = cell_values(c);
      for (scalar s : each(const_cast<scalar*>(list))) {
        if (!is_slot(s) || _attribute[s.i].block < 1) continue;
        for (int b = 0; b < _attribute[s.i].block; b++) values[s.i + b] = v;
      }
    });
}

void init_grid(int n) {
  // Checked before the old tree goes: a command that fails here keeps it.
  int depth = 0;
  for (int m = n; m > 1; m /= 2) {
    if (m % 2) fatal(1, "tree: N must be a power-of-two\n");
    depth++;
  }
  free_grid();
  Tree* t = static_cast<Tree*>(calloc(1, sizeof(Tree)));
  OC_CHECK(t != nullptr);
  TreeLevel** base = static_cast<TreeLevel**>(calloc(2, sizeof(TreeLevel*)));
  OC_CHECK(base != nullptr);
  t->levels = base + 1;
  t->cell_stride = sizeof(Cell) + datasize;
  TreeLevel* L = static_cast<TreeLevel*>(calloc(1, sizeof(TreeLevel)));
  OC_CHECK(L != nullptr);
  L->len = level_len(0);
  L->m = mem_new();
  t->levels[0] = L;
  grid = t;

  // The root and its ghost ring; a ghost's pid names the boundary it lies
  // beyond, the x offset deciding first.
  int lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
  for (int a = 0; a < dimension; a++) {
    lo[a] = periodic_axis(a) ? GHOSTS : 0;
    hi[a] = periodic_axis(a) ? GHOSTS + 1 : L->len;
  }
  for (int i = lo[0]; i < hi[0]; i++)
    for (int j = lo[1]; j < hi[1]; j++)
      for (int k = lo[2]; k < hi[2]; k++) {
        Cell* c = static_cast<Cell*>(calloc(1, cell_size()));
        OC_CHECK(c != nullptr);
        const int d[3] = {i - GHOSTS, j - GHOSTS, dimension == 3 ? k - GHOSTS : 0};
        if (d[0] == 0 && d[1] == 0 && d[2] == 0)
          c->flags = active | leaf;
        else
          for (int a = 0; a < dimension; a++)
            if (d[a] != 0) {
              c->pid = -(2 * a + (d[a] > 0 ? 0 : 1) + 1);
              break;
            }
#if OCULEN_DIMENSION == 3
        assign_periodic(L->m, i, j, k, L->len, c);
#else
        assign_periodic(L->m, i, j, L->len, c);
#endif
      }

  LevelCache** caches[] = {&t->active_cells, &t->halo_leaves, &t->boundary_cells, &t->masked_cells};
  for (LevelCache** c : caches) *c = new_level_caches(0);
  t->caches_stale = true;
  t->level_caches_stale = true;
  tree_changes++;
  N = 1 << depth;

  Boundary* box = static_cast<Boundary*>(calloc(1, sizeof(Boundary)));
  OC_CHECK(box != nullptr);
  box->fill_level = box_boundary_level;
  box->restrict_level = masked_boundary_restriction;
  add_boundary(box);

  // One pass per level: refine every local active leaf above the target
  // depth, without entering what was just refined.
  bool refined_any = true;
  while (refined_any) {
    refined_any = false;
    grid->refined_cells.n = 0;
    tree_walk([&](const Point& p, Cell* c) {
      if (is_leaf(c)) {
        if (is_active(c) && c->pid == 0 && p.level < depth) {
          refine_cell(p, nullptr, 0);
          refined_any = true;
        }
        return false;
      }
      return true;
    });
  }

  trim_levels();
  reset(all, 0.);
  update_cache();
}

void trim_levels() {
  for (int l = 0; l <= grid->depth; l++)
    if (grid->levels[l]) mem_trim(grid->levels[l]->m);
}

void free_grid() {
  if (!grid) return;
  tree_changes++;
  free_boundaries();
  Tree* t = grid;
  free(t->leaves.entries);
  free(t->faces.entries);
  free(t->vertices.entries);
  free(t->refined_cells.entries);
  foreach_allocated(0, [](const Point&, Cell* c) { free(c); });
  for (int l = 0; l <= t->depth; l++) {
    TreeLevel* L = t->levels[l];
    if (!L) continue;
    if (L->pool) mempool_destroy(L->pool);
    mem_destroy(L->m);
    free(L);
  }
  free(t->levels - 1);
  free_level_caches(t->active_cells, t->depth);
  free_level_caches(t->halo_leaves, t->depth);
  free_level_caches(t->boundary_cells, t->depth);
  free_level_caches(t->masked_cells, t->depth);
  free(t);
  grid = nullptr;
}

}  // namespace oc
