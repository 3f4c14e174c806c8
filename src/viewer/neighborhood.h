// What the drawing loops use to read a cell's neighbours and corners without
// one index look-up per value: dense copies of a field over the tree's
// levels, the order of a block's values, and leaf loops split by subtree
// among the worker threads (the cells' own block is the tree's
// `Neighborhood`).
#pragma once

#include <algorithm>
#include <vector>

#include "grid/tree.h"
#include "threads.h"

namespace oc {

// A block's values are laid out as (di + 1) * 9 + (dj + 1) * 3 + (dk + 1),
// di, dj, dk in -1 .. 1 (the quadtree build uses the dk = 0 entries): the
// block order.

// f(point, cell) for every local leaf, the subtrees of a fixed level
// shared among the worker threads: for loops where each leaf writes only
// its own cell, whose result cannot depend on the split.
template <class F>
void foreach_subtree_parallel(F&& f) {
  const int split = grid->depth < 2 ? grid->depth : 2;
  struct Item {
    Point p;
    Cell* c;
  };
  std::vector<Item> items;
  tree_walk([&](const Point& p, Cell* c) {
    if (p.level == split || is_leaf(c)) {
      items.push_back({p, c});
      return false;
    }
    return true;
  });
  parallel_for(int(items.size()), [&](int n) {
    foreach_leaf_cell_below(items[n].p, items[n].c, f);
  });
}

// The values of s in the 3^dimension block around p, in the block order
// (the quadtree build fills the dk = 0 entries), with one index look-up per
// column; false when a cell of the block is not allocated.
inline bool cell_block(const Point& p, scalar s, double out[27]) {
  Neighborhood nb;
  fetch_neighborhood(p, nb);
  for (int n = 0; n < (dimension == 3 ? 27 : 9); n++) {
    if (!nb.c[n]) return false;
    out[dimension == 3 ? n : n / 3 * 9 + n % 3 * 3 + 1] = value(nb.c[n], s);
  }
  return true;
}

// f(i, j, column, kstart, kend) for every allocated column of the index
// with i in [ib, ie) (the quadtree build: f(i, j, &cell, 0, 1) for every
// position).
template <class F>
void for_index_columns(const Memindex* m, int ib, int ie, F&& f) {
  for (int i = ib; i < ie; i++) {
    if (!index_row(m, i)) continue;
    const Memrange& rj = index_range_j(m, i);
#if OCULEN_DIMENSION == 3
    for (int j = rj.start; j < rj.end; j++) {
      int ks = 0, ke = 0;
      Cell* const* column = mem_column(m, i, j, ks, ke);
      if (column && ks < ke) f(i, j, column, ks, ke);
    }
#else
    Cell* const* row = index_row(m, i);
    for (int j = rj.start; j < rj.end; j++) f(i, j, &row[j - rj.start], 0, 1);
#endif
  }
}

// The values of one field on one level copied into a dense box over the
// level's index ranges, with a mark of the allocated cells: a loop that
// reads the neighbours of every cell of a well-filled level then reads
// contiguous memory instead of cells scattered in the pools. (The
// quadtree build keeps one k position.)
class DenseLevel {
 public:
  // Copies s on the level; false (nothing kept) when the level's cells fill
  // less than a quarter of the box.
  bool copy(int level, scalar s) {
    const Memindex* m = grid->levels[level]->m;
    const int i0 = m->range_i.start, i1 = m->range_i.end;
    int j0 = 1 << 30, j1 = -(1 << 30), k0 = 1 << 30, k1 = -(1 << 30);
    size_t cells = 0;
    for_index_columns(m, i0, i1, [&](int, int j, Cell* const* column, int ks, int ke) {
      j0 = std::min(j0, j), j1 = std::max(j1, j + 1);
      k0 = std::min(k0, ks), k1 = std::max(k1, ke);
      for (int k = ks; k < ke; k++) cells += column[k - ks] != nullptr;
    });
    if (!cells) return false;
    i0_ = i0, j0_ = j0, k0_ = k0;
    ni_ = i1 - i0, nj_ = j1 - j0, nk_ = k1 - k0;
    const size_t box = size_t(ni_) * nj_ * nk_;
    if (cells * 4 < box) return false;
    values_.assign(box, 0.);
    present_.assign(box, 0);
    // Each i row fills its own part of the box: the rows go to the worker
    // threads.
    parallel_for(ni_, [&](int n) {
      for_index_columns(m, i0 + n, i0 + n + 1, [&](int i, int j, Cell* const* col, int ks, int ke) {
        const size_t row = index(i, j, k0_);
        for (int k = ks; k < ke; k++)
          if (const Cell* c = col[k - ks]) {
            values_[row + (k - k0_)] = value(c, s);
            present_[row + (k - k0_)] = 1;
          }
      });
    });
    return true;
  }
  // The values of the 3^dimension block around p, in the block order
  // (the quadtree build fills the dk = 0 entries); false when a cell of the
  // block is not allocated.
  bool block(const Point& p, double out[27]) const {
#if OCULEN_DIMENSION == 3
    const int i = p.i, j = p.j, k = p.k;
    if (k - 1 < k0_ || k + 1 >= k0_ + nk_) return false;
#else
    const int i = p.i, j = p.j, k = 0;
#endif
    if (i - 1 < i0_ || i + 1 >= i0_ + ni_ || j - 1 < j0_ || j + 1 >= j0_ + nj_) return false;
    for (int di = -1; di <= 1; di++) {
#if OCULEN_DIMENSION == 3
      for (int dj = -1; dj <= 1; dj++) {
        const size_t at = index(i + di, j + dj, k - 1);
        const unsigned char* q = &present_[at];
        if (!(q[0] & q[1] & q[2])) return false;
        const double* v = &values_[at];
        double* o = &out[(di + 1) * 9 + (dj + 1) * 3];
        o[0] = v[0], o[1] = v[1], o[2] = v[2];
      }
#else
      const size_t at = (size_t(i + di - i0_) * nj_ + size_t(j - 1 - j0_)) * nk_;
      for (int dj = 0; dj < 3; dj++) {
        if (!present_[at + dj * nk_]) return false;
        out[(di + 1) * 9 + dj * 3 + 1] = values_[at + dj * nk_];
      }
      (void)k;
#endif
    }
    return true;
  }

 private:
  size_t index(int i, int j, int k) const {
    return (size_t(i - i0_) * nj_ + size_t(j - j0_)) * nk_ + size_t(k - k0_);
  }
  int i0_ = 0, j0_ = 0, k0_ = 0, ni_ = 0, nj_ = 0, nk_ = 0;
  std::vector<double> values_;
  std::vector<unsigned char> present_;
};

// Dense copies of one field on every well-filled level, made on first use:
// valid while the field does not change.
class DenseField {
 public:
  explicit DenseField(scalar s) : s_(s) {}
  // Makes the copies of every level now, so that several threads may read
  // them (block() then only reads).
  void prepare() {
    for (int l = 0; l <= grid->depth; l++) {
      Point p{};
      p.level = l;
      double unused[27];
      block(p, unused);
    }
  }
  // The block around p from its level's copy; false without one (a sparse
  // level) or when a cell of the block is not allocated.
  bool block(const Point& p, double out[27]) {
    int& state = state_[p.level];
    if (state == unknown) state = levels_[p.level].copy(p.level, s_) ? copied : sparse;
    return state == copied && levels_[p.level].block(p, out);
  }

 private:
  enum { unknown, copied, sparse };
  scalar s_;
  DenseLevel levels_[64];
  int state_[64] = {};
};

}  // namespace oc
