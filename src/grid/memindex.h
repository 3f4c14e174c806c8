// The sparse cell index of one tree level: maps integer positions
// (i, j[, k]) to cell pointers through ranges per direction, each array
// held through a pointer biased by its range start.
#pragma once

#include <cstddef>

namespace oc {

struct Cell;

// Half-open range [start, end) of indices; empty when start == end.
struct Memrange {
  int start, end;
};

// One array governed by a Memrange: where its (biased) pointer is kept and
// the size of its elements. Lists of them end with an entry whose `p` is
// NULL.
struct MemrangeArray {
  void** p;
  size_t size;
};

// Widens the range to include i, reallocating every array so that element
// i is addressed directly; new elements are zeroed.
void memrange_alloc(Memrange* r, const MemrangeArray* arrays, int i);
// Forgets index i (an element is in use when its first-array element is not
// NULL). Returns true when the range became empty and its arrays were freed.
bool memrange_free(Memrange* r, const MemrangeArray* arrays, int i);

#if OCULEN_DIMENSION == 3
struct Memindex {
  Memrange range_i;
  Memrange* ranges_j;   // by i
  Memrange** ranges_k;  // by i, then j
  Cell**** cells;       // by i, j, then k
};
#else
struct Memindex {
  Memrange range_i;
  Memrange* ranges_j;  // by i
  Cell*** cells;       // by i, then j
};
#endif

// An empty index.
Memindex* mem_new();
// Frees every array of the index and the record (not the cells).
void mem_destroy(Memindex* m);

#if OCULEN_DIMENSION == 3
// Stores the cell at (i, j, k), widening the ranges as needed.
void mem_assign(Memindex* m, int i, int j, int k, Cell* cell);
// Forgets (i, j, k); true when the whole index became empty.
bool mem_free(Memindex* m, int i, int j, int k);

// The cell at (i, j, k) or NULL: three range tests, three loads.
inline Cell* mem_data(const Memindex* m, int i, int j, int k) {
  if (i < m->range_i.start || i >= m->range_i.end) return nullptr;
  Cell*** row = m->cells[i];
  if (!row) return nullptr;
  const Memrange& rj = m->ranges_j[i];
  if (j < rj.start || j >= rj.end) return nullptr;
  Cell** column = row[j];
  if (!column) return nullptr;
  const Memrange& rk = m->ranges_k[i][j];
  if (k < rk.start || k >= rk.end) return nullptr;
  return column[k];
}
#else
// Stores the cell at (i, j), widening the ranges as needed.
void mem_assign(Memindex* m, int i, int j, Cell* cell);
// Forgets (i, j); true when the whole index became empty.
bool mem_free(Memindex* m, int i, int j);

// The cell at (i, j) or NULL: two range tests, two loads.
inline Cell* mem_data(const Memindex* m, int i, int j) {
  if (i < m->range_i.start || i >= m->range_i.end) return nullptr;
  Cell** row = m->cells[i];
  if (!row) return nullptr;
  const Memrange& rj = m->ranges_j[i];
  if (j < rj.start || j >= rj.end) return nullptr;
  return row[j];
}
#endif

}  // namespace oc
