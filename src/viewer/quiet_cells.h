// Where a volume fraction has no interface to draw. cfilter rejects a cell
// whose 3^dimension block of values is all at most 0.001 or all at least
// 0.999 (no face neighbour can then reach 0.996, or fall to 0.004, and
// there is no mixed value). Marks of such blocks on every level, and of the
// cells whose whole subtree has only such blocks, let a walk drop those
// subtrees without visiting them: the cells it still visits are those near
// the interface.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "viewer/neighborhood.h"

namespace oc {

class QuietCells {
 public:
  // The marks of the current values of c, which must be up to date (read
  // once per allocated cell; the levels' rows go to the worker threads).
  explicit QuietCells(scalar c) {
    for (int l = 0; l <= grid->depth; l++) levels_[l].mark(l, c);
    for (int l = grid->depth; l >= 0; l--) mark_subtrees(l);
  }
  // True when cfilter rejects every cell of the subtree of the cell at p,
  // p included: its block and those of all its descendants are quiet.
  bool quiet(const Point& p) const {
    const Level& L = levels_[p.level];
#if OCULEN_DIMENSION == 3
    const int k = p.k;
#else
    const int k = 0;
#endif
    return L.contains(p.i, p.j, k) && (L.marks[L.index(p.i, p.j, k)] & subtree);
  }

 private:
  // Bits of a mark: the cell (bit present) is empty (value at most 0.001)
  // or full (at least 0.999); once the blocks are combined, those two bits
  // hold for the whole block around the cell. `subtree` is set when the
  // cell and all its descendants have quiet blocks.
  enum : unsigned char { empty = 1, full = 2, present = 4, subtree = 8 };

  // The marks of one level in a dense box over its index ranges, as the
  // dense copies of viewer/neighborhood.h; none for a sparse level.
  struct Level {
    int i0 = 0, j0 = 0, k0 = 0, ni = 0, nj = 0, nk = 0;
    struct Free {
      void operator()(unsigned char* p) const { free(p); }
    };
    std::unique_ptr<unsigned char[], Free> marks;

    bool contains(int i, int j, int k) const {
      return marks && i >= i0 && i < i0 + ni && j >= j0 && j < j0 + nj && k >= k0 && k < k0 + nk;
    }
    size_t index(int i, int j, int k) const {
      return (size_t(i - i0) * nj + size_t(j - j0)) * nk + size_t(k - k0);
    }

    void mark(int level, scalar c) {
      const Memindex* m = grid->levels[level]->m;
      const int ib = m->range_i.start, ie = m->range_i.end;
      int jb = 1 << 30, je = -(1 << 30), kb = 1 << 30, ke = -(1 << 30);
      size_t cells = 0;
      for_index_columns(m, ib, ie, [&](int, int j, Cell* const* column, int ks, int kn) {
        jb = std::min(jb, j), je = std::max(je, j + 1);
        kb = std::min(kb, ks), ke = std::max(ke, kn);
        for (int k = ks; k < kn; k++) cells += column[k - ks] != nullptr;
      });
      if (!cells) return;
      const size_t box = size_t(ie - ib) * size_t(je - jb) * size_t(ke - kb);
      if (cells * 4 < box) return;
      i0 = ib, j0 = jb, k0 = kb, ni = ie - ib, nj = je - jb, nk = ke - kb;
      // Zeroed: a position without a cell marks nothing.
      marks.reset(static_cast<unsigned char*>(calloc(box, 1)));
      OC_CHECK(marks != nullptr);
      // Each column's bits, combined along the column (the last axis of the
      // octree build) as they are written; the rows go to the worker threads.
      parallel_for(ni, [&](int n) {
        std::vector<unsigned char> bits(size_t(nk) + 2, 0);
        for_index_columns(m, i0 + n, i0 + n + 1, [&](int i, int j, Cell* const* column, int ks,
                                                       int kn) {
          const int len = kn - ks;
          bits[0] = bits[size_t(len) + 1] = 0;
          for (int k = 0; k < len; k++) {
            const Cell* cell = column[k];
            const double v = cell ? value(cell, c) : 0;
            bits[size_t(k) + 1] =
                cell ? present | (v <= 0.001 ? empty : 0) | (v >= 0.999 ? full : 0) : 0;
          }
          unsigned char* to = &marks[index(i, j, ks)];
          if (dimension == 3)
            combine_row(bits.data() + 1, bits.data(), bits.data() + 2, to, len);
          else
            to[0] = bits[1];
        });
      });
      // Then along the other axes, in place: each row (plane) is combined
      // from a copy of its old values and of the old row (plane) before it.
      const size_t row = size_t(nk), plane = size_t(nj) * nk;
      auto combine_rows = [&](unsigned char* first, int rows, size_t size) {
        std::vector<unsigned char> before(size), old(size);
        for (int r = 0; r < rows; r++) {
          unsigned char* at = first + r * size;
          memcpy(old.data(), at, size);
          combine_row(old.data(), r > 0 ? before.data() : nullptr,
                      r + 1 < rows ? at + size : nullptr, at, size);
          before.swap(old);
        }
      };
      parallel_for(ni, [&](int n) { combine_rows(&marks[n * plane], nj, row); });
      combine_rows(marks.get(), ni, plane);
    }
  };

  // to = from & (lower | present) & (upper | present) over n positions; a
  // missing side (null) stands for no cell.
  static void combine_row(const unsigned char* from, const unsigned char* lower,
                          const unsigned char* upper, unsigned char* to, size_t n) {
    if (!lower || !upper) {
      for (size_t k = 0; k < n; k++) to[k] = from[k] & present;
    } else {
      for (size_t k = 0; k < n; k++) to[k] = from[k] & (lower[k] | present) & (upper[k] | present);
    }
  }

  // Sets the subtree bit on level l from the level below (already done):
  // a cell with a quiet block whose children, when it has any, all have it.
  void mark_subtrees(int l) {
    Level& L = levels_[l];
    if (!L.marks) return;
    if (l == grid->depth) {
      const size_t box = size_t(L.ni) * L.nj * L.nk;
      for (size_t x = 0; x < box; x++)
        L.marks[x] |= (L.marks[x] & (empty | full)) && (L.marks[x] & present) ? subtree : 0;
      return;
    }
    const Level& below = levels_[l + 1];
    const TreeLevel* tree_below = grid->levels[l + 1];
    // Whether the children of the cell at (i, j, k), if any, all have the
    // subtree bit.
    auto children_quiet = [&](int i, int j, int k) {
      const int ci = 2 * i - GHOSTS, cj = 2 * j - GHOSTS;
      const int ck = dimension == 3 ? 2 * k - GHOSTS : 0;
      if (!below.contains(ci, cj, ck)) {
        // Children on a level without marks: quiet only without any.
#if OCULEN_DIMENSION == 3
        return !cell_at(tree_below, make_point(l + 1, ci, cj, ck));
#else
        return !cell_at(tree_below, make_point(l + 1, ci, cj));
#endif
      }
      const unsigned char* first = &below.marks[below.index(ci, cj, ck)];
      if (!(*first & present)) return true;
      const size_t dj = below.nk, di = size_t(below.nj) * below.nk;
      unsigned char all = first[0] & first[dj] & first[di] & first[di + dj];
      if (dimension == 3) all &= first[1] & first[dj + 1] & first[di + 1] & first[di + dj + 1];
      return (all & subtree) != 0;
    };
    parallel_for(L.ni, [&](int n) {
      const int i = L.i0 + n;
      for (int j = L.j0; j < L.j0 + L.nj; j++) {
        unsigned char* row = &L.marks[L.index(i, j, L.k0)];
        for (int k = L.k0; k < L.k0 + L.nk; k++) {
          unsigned char& mark = row[k - L.k0];
          if ((mark & present) && (mark & (empty | full)) && children_quiet(i, j, k))
            mark |= subtree;
        }
      }
    });
  }

  Level levels_[64];
};

}  // namespace oc
