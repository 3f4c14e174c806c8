// Where a volume fraction has no interface to draw. cfilter rejects a cell
// whose 3^dimension block of values is all at most 0.001 or all at least
// 0.999 (no face neighbour can then reach 0.996, or fall to 0.004, and
// there is no mixed value). Marks of such blocks on every level, and of the
// cells whose whole subtree has only such blocks, let a walk drop those
// subtrees without visiting them: the cells it still visits are those near
// the interface.
#pragma once

#include <memory>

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
    std::unique_ptr<unsigned char[]> marks;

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
      std::unique_ptr<unsigned char[]> a(new unsigned char[box]()), b(new unsigned char[box]);
      parallel_for(ni, [&](int n) {
        for_index_columns(m, i0 + n, i0 + n + 1, [&](int i, int j, Cell* const* column, int ks,
                                                       int kn) {
          unsigned char* row = &a[index(i, j, k0)];
          for (int k = ks; k < kn; k++)
            if (const Cell* cell = column[k - ks]) {
              const double v = value(cell, c);
              row[k - k0] = present | (v <= 0.001 ? empty : 0) | (v >= 0.999 ? full : 0);
            }
        });
      });
      // The empty and full bits of the block around each position: three
      // neighbours along each axis in turn, nothing beyond the box.
      auto combine = [&](const unsigned char* from, unsigned char* to, int along) {
        const size_t stride = along == 0 ? size_t(nj) * nk : along == 1 ? size_t(nk) : 1;
        parallel_for(ni, [&](int n) {
          for (int j = 0; j < nj; j++) {
            const size_t x = (size_t(n) * nj + j) * nk;
            const bool first = along == 0 ? n == 0 : j == 0;
            const bool last = along == 0 ? n == ni - 1 : j == nj - 1;
            if (along == 2)
              combine_row(from + x, nullptr, nullptr, to + x, nk, true);
            else
              combine_row(from + x, first ? nullptr : from + x - stride,
                          last ? nullptr : from + x + stride, to + x, nk, false);
          }
        });
      };
      combine(a.get(), b.get(), 0);
      combine(b.get(), a.get(), 1);
      if (dimension == 3) {
        combine(a.get(), b.get(), 2);
        marks = std::move(b);
      } else {
        marks = std::move(a);
      }
    }
  };

  // to = from & (lower | present) & (upper | present) over n positions; a
  // missing side (null) stands for no cell. Along the row itself (lower
  // and upper null, `along_row`), the neighbours are the row's own
  // positions, none beyond its ends.
  static void combine_row(const unsigned char* from, const unsigned char* lower,
                          const unsigned char* upper, unsigned char* to, int n, bool along_row) {
    if (along_row) {
      for (int k = 1; k < n - 1; k++)
        to[k] = from[k] & (from[k - 1] | present) & (from[k + 1] | present);
      to[0] = from[0] & present;
      to[n - 1] = from[n - 1] & present;
    } else if (!lower || !upper) {
      for (int k = 0; k < n; k++) to[k] = from[k] & present;
    } else {
      for (int k = 0; k < n; k++) to[k] = from[k] & (lower[k] | present) & (upper[k] | present);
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
