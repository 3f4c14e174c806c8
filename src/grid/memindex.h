// The sparse cell index of one tree level: maps integer positions
// (i, j[, k]) to cell pointers through ranges per direction; each array
// covers its range, element i standing at i - start.
#pragma once

#include <cstddef>
#include <cstring>

namespace oc {

struct Cell;

// The header of an array governed by a Memrange, kept just before its
// first element: its capacity in elements, with this bit set when the
// array is carved from a mapping of its index (never freed or grown in
// place: growing it copies it to the heap).
inline constexpr size_t carved_array = size_t(1) << 63;

// The capacity (in elements) of an array governed by a Memrange.
inline size_t index_capacity(const void* array) {
  size_t c;
  memcpy(&c, static_cast<const char*>(array) - sizeof(size_t), sizeof c);
  return c & ~carved_array;
}

// Half-open range [start, end) of indices; empty when start == end.
struct Memrange {
  int start, end;
};

// One array governed by a Memrange: where its pointer is kept and the size
// of its elements. Lists of them end with an entry whose `p` is NULL.
// (Arrays point at their first element, not before it, so that leak
// checkers see every array as reachable.) The arrays are owned by these
// operations: they keep a capacity header in front of the first element and
// grow geometrically, so only memrange_free and mem_destroy release them.
struct MemrangeArray {
  void** p;
  size_t size;
};

// Widens the range to include i, reallocating every array; new elements
// are zeroed.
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
  char* carved;         // the mapping that arrays are carved from, or NULL
  size_t carved_size;
};
// The i row of the index, i within range_i (and likewise below).
inline Cell*** index_row(const Memindex* m, int i) { return m->cells[i - m->range_i.start]; }
inline const Memrange& index_range_j(const Memindex* m, int i) {
  return m->ranges_j[i - m->range_i.start];
}
#else
struct Memindex {
  Memrange range_i;
  Memrange* ranges_j;  // by i
  Cell*** cells;       // by i, then j
  char* carved;        // the mapping that arrays are carved from, or NULL
  size_t carved_size;
};
inline Cell** index_row(const Memindex* m, int i) { return m->cells[i - m->range_i.start]; }
inline const Memrange& index_range_j(const Memindex* m, int i) {
  return m->ranges_j[i - m->range_i.start];
}
#endif

// An empty index.
Memindex* mem_new();
// Frees every array of the index and the record (not the cells).
void mem_destroy(Memindex* m);
// Gives back the spare capacity that widening left in every array; called
// once a tree has been built.
void mem_trim(Memindex* m);

// Building a whole level at once, outermost ranges first, each array made
// once with its exact range and zeroed: the i rows of an empty index (from
// the heap), then (3D) the j range of a row, then the column or row of
// cells, which the caller fills by plain stores. A null row or column
// stands for none. The rows and columns come from one mapping of the index,
// so that building threads fill in its pages (huge ones for a large level)
// rather than each calling the heap: mem_carve maps `bytes`, zero, once
// per index; the _at forms make their arrays at `at`, within it, and move
// `at` past them, the bytes of a row (its arrays of the j range, in 3D) or
// a column of n places being mem_row_bytes(n) and mem_column_bytes(n).
void mem_build_rows(Memindex* m, int start, int end);
size_t mem_row_bytes(int n);
#if OCULEN_DIMENSION == 3
size_t mem_column_bytes(int n);
#endif
char* mem_carve(Memindex* m, size_t bytes);
#if OCULEN_DIMENSION == 3
void mem_build_row_at(Memindex* m, int i, int start, int end, char*& at);
Cell** mem_build_column_at(Memindex* m, int i, int j, int start, int end, char*& at);
#else
Cell** mem_build_row_at(Memindex* m, int i, int start, int end, char*& at);
#endif

#if OCULEN_DIMENSION == 3
// mem_assign at a position outside some range: widens them first.
void mem_assign_widening(Memindex* m, int i, int j, int k, Cell* cell);
// Stores the cell at (i, j, k), widening the ranges as needed; a position
// within them costs what a lookup does.
[[gnu::always_inline]] inline void mem_assign(Memindex* m, int i, int j, int k, Cell* cell) {
  if (i >= m->range_i.start && i < m->range_i.end) {
    int ii = i - m->range_i.start;
    const Memrange& rj = m->ranges_j[ii];
    if (m->cells[ii] && j >= rj.start && j < rj.end) {
      int jj = j - rj.start;
      Memrange& rk = m->ranges_k[ii][jj];
      Cell** column = m->cells[ii][jj];
      if (k >= rk.start && k < rk.end) {
        column[k - rk.start] = cell;
        return;
      }
      // One past the end of a column with room: how columns grow as a tree
      // is built in order.
      if (k == rk.end && column && index_capacity(column) > size_t(rk.end - rk.start)) {
        column[k - rk.start] = cell;
        rk.end++;
        return;
      }
    }
  }
  mem_assign_widening(m, i, j, k, cell);
}
// Forgets (i, j, k); true when the whole index became empty.
bool mem_free(Memindex* m, int i, int j, int k);

// The (i, j) column of the index, j within the j range of row i.
inline Cell** index_column(const Memindex* m, int i, int j) {
  int ii = i - m->range_i.start;
  return m->cells[ii][j - m->ranges_j[ii].start];
}
inline const Memrange& index_range_k(const Memindex* m, int i, int j) {
  int ii = i - m->range_i.start;
  return m->ranges_k[ii][j - m->ranges_j[ii].start];
}

// The (i, j) column of cells with its k range, or NULL when there is none:
// the neighbours of a cell along k then cost one range test each.
inline Cell* const* mem_column(const Memindex* m, int i, int j, int& kstart, int& kend) {
  if (i < m->range_i.start || i >= m->range_i.end) return nullptr;
  int ii = i - m->range_i.start;
  Cell*** row = m->cells[ii];
  if (!row) return nullptr;
  const Memrange& rj = m->ranges_j[ii];
  if (j < rj.start || j >= rj.end) return nullptr;
  int jj = j - rj.start;
  const Memrange& rk = m->ranges_k[ii][jj];
  kstart = rk.start;
  kend = rk.end;
  return row[jj];
}

// The cell at (i, j, k) or NULL: three range tests, three loads.
// Inlined at every call: the tree walks are made of these lookups.
[[gnu::always_inline]] inline Cell* mem_data(const Memindex* m, int i, int j, int k) {
  if (i < m->range_i.start || i >= m->range_i.end) return nullptr;
  int ii = i - m->range_i.start;
  Cell*** row = m->cells[ii];
  if (!row) return nullptr;
  const Memrange& rj = m->ranges_j[ii];
  if (j < rj.start || j >= rj.end) return nullptr;
  int jj = j - rj.start;
  Cell** column = row[jj];
  if (!column) return nullptr;
  const Memrange& rk = m->ranges_k[ii][jj];
  if (k < rk.start || k >= rk.end) return nullptr;
  return column[k - rk.start];
}
#else
// mem_assign at a position outside some range: widens them first.
void mem_assign_widening(Memindex* m, int i, int j, Cell* cell);
// Stores the cell at (i, j), widening the ranges as needed; a position
// within them costs what a lookup does.
[[gnu::always_inline]] inline void mem_assign(Memindex* m, int i, int j, Cell* cell) {
  if (i >= m->range_i.start && i < m->range_i.end) {
    int ii = i - m->range_i.start;
    Memrange& rj = m->ranges_j[ii];
    Cell** row = m->cells[ii];
    if (j >= rj.start && j < rj.end) {
      row[j - rj.start] = cell;
      return;
    }
    // One past the end of a row with room: how rows grow as a tree is
    // built in order.
    if (j == rj.end && row && index_capacity(row) > size_t(rj.end - rj.start)) {
      row[j - rj.start] = cell;
      rj.end++;
      return;
    }
  }
  mem_assign_widening(m, i, j, cell);
}
// Forgets (i, j); true when the whole index became empty.
bool mem_free(Memindex* m, int i, int j);

// The i row of cells with its j range, or NULL when there is none.
inline Cell* const* mem_column(const Memindex* m, int i, int& jstart, int& jend) {
  if (i < m->range_i.start || i >= m->range_i.end) return nullptr;
  int ii = i - m->range_i.start;
  const Memrange& rj = m->ranges_j[ii];
  jstart = rj.start;
  jend = rj.end;
  return m->cells[ii];
}

// The cell at (i, j) or NULL: two range tests, two loads.
[[gnu::always_inline]] inline Cell* mem_data(const Memindex* m, int i, int j) {
  if (i < m->range_i.start || i >= m->range_i.end) return nullptr;
  int ii = i - m->range_i.start;
  Cell** row = m->cells[ii];
  if (!row) return nullptr;
  const Memrange& rj = m->ranges_j[ii];
  if (j < rj.start || j >= rj.end) return nullptr;
  return row[j - rj.start];
}
#endif

}  // namespace oc
