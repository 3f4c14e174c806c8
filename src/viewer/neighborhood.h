// The 3^dimension block of cells around one cell of the tree, fetched
// column by column of the level's index: the drawing loops read a cell's
// neighbours and corners from it without one index look-up per value.
#pragma once

#include "grid/tree.h"

namespace oc {

struct CellBlock {
  Cell* c[27];  // (di + 1) * 9 + (dj + 1) * 3 + (dk + 1); NULL where unallocated
  Cell* at(int di, int dj, int dk = 0) const { return c[(di + 1) * 9 + (dj + 1) * 3 + (dk + 1)]; }
};

// Fills the block around p (p's own level).
inline void fetch_block(const Point& p, CellBlock& b) {
  const Memindex* m = grid->levels[p.level]->m;
  for (int di = -1; di <= 1; di++) {
#if OCULEN_DIMENSION == 3
    for (int dj = -1; dj <= 1; dj++) {
      int start = 0, end = 0;
      Cell* const* column = mem_column(m, p.i + di, p.j + dj, start, end);
      Cell** out = &b.c[(di + 1) * 9 + (dj + 1) * 3];
      for (int dk = -1; dk <= 1; dk++) {
        const int k = p.k + dk;
        out[dk + 1] = column && k >= start && k < end ? column[k - start] : nullptr;
      }
    }
#else
    int start = 0, end = 0;
    Cell* const* row = mem_column(m, p.i + di, start, end);
    for (int dj = -1; dj <= 1; dj++) {
      const int j = p.j + dj;
      b.c[(di + 1) * 9 + (dj + 1) * 3 + 1] = row && j >= start && j < end ? row[j - start] : nullptr;
    }
#endif
  }
}

}  // namespace oc
