#include "grid/memindex.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "check.h"

namespace oc {

static_assert(sizeof(Memrange) == sizeof(void*), "every governed element is pointer-sized");

namespace {

// The slots holding the arrays are read and written bytewise since the
// arrays have many types.
void* load_pointer(void* const* slot) {
  void* p;
  memcpy(&p, slot, sizeof p);
  return p;
}

void store_pointer(void** slot, void* p) { memcpy(slot, &p, sizeof p); }

char* checked_realloc(char* p, size_t bytes) {
  char* q = static_cast<char*>(realloc(p, bytes));
  OC_CHECK(q != nullptr);
  return q;
}

// Element i of the first array, which covers r, is not NULL.
bool element_used(const Memrange* r, const MemrangeArray* arrays, int i) {
  char* element = static_cast<char*>(load_pointer(arrays[0].p)) +
                  static_cast<size_t>(i - r->start) * arrays[0].size;
  return load_pointer(reinterpret_cast<void**>(element)) != nullptr;
}

// Keeps only the elements [start, end) of every array, which covered the
// range r before.
void memrange_narrow(Memrange* r, const MemrangeArray* arrays, int start, int end) {
  for (const MemrangeArray* a = arrays; a->p; a++) {
    char* data = static_cast<char*>(load_pointer(a->p));
    size_t n = static_cast<size_t>(end - start);
    if (start > r->start) memmove(data, data + (start - r->start) * a->size, n * a->size);
    store_pointer(a->p, checked_realloc(data, n * a->size));
  }
  r->start = start;
  r->end = end;
}

void memrange_clear(Memrange* r, const MemrangeArray* arrays) {
  for (const MemrangeArray* a = arrays; a->p; a++) {
    free(load_pointer(a->p));
    store_pointer(a->p, nullptr);
  }
  r->start = r->end = 0;
}

}  // namespace

void memrange_alloc(Memrange* r, const MemrangeArray* arrays, int i) {
  if (r->start == r->end) {
    for (const MemrangeArray* a = arrays; a->p; a++) {
      void* data = calloc(1, a->size);
      OC_CHECK(data != nullptr);
      store_pointer(a->p, data);
    }
    r->start = i;
    r->end = i + 1;
  } else if (i >= r->end) {
    for (const MemrangeArray* a = arrays; a->p; a++) {
      char* data = static_cast<char*>(load_pointer(a->p));
      data = checked_realloc(data, static_cast<size_t>(i + 1 - r->start) * a->size);
      memset(data + static_cast<size_t>(r->end - r->start) * a->size, 0,
             static_cast<size_t>(i + 1 - r->end) * a->size);
      store_pointer(a->p, data);
    }
    r->end = i + 1;
  } else if (i < r->start) {
    size_t shift = static_cast<size_t>(r->start - i);
    size_t old = static_cast<size_t>(r->end - r->start);
    for (const MemrangeArray* a = arrays; a->p; a++) {
      char* data = static_cast<char*>(load_pointer(a->p));
      data = checked_realloc(data, (old + shift) * a->size);
      memmove(data + shift * a->size, data, old * a->size);
      memset(data, 0, shift * a->size);
      store_pointer(a->p, data);
    }
    r->start = i;
  }
}

bool memrange_free(Memrange* r, const MemrangeArray* arrays, int i) {
  if (i == r->start && i + 1 == r->end) {
    memrange_clear(r, arrays);
    return true;
  }
  if (i == r->start) {
    int start = i + 1;
    while (start < r->end && !element_used(r, arrays, start)) start++;
    if (start == r->end) {
      memrange_clear(r, arrays);
      return true;
    }
    memrange_narrow(r, arrays, start, r->end);
    return false;
  }
  if (i + 1 == r->end) {
    int end = i;
    while (end > r->start && !element_used(r, arrays, end - 1)) end--;
    if (end == r->start) {
      memrange_clear(r, arrays);
      return true;
    }
    memrange_narrow(r, arrays, r->start, end);
    return false;
  }
  OC_CHECK(i > r->start && i < r->end);
  for (const MemrangeArray* a = arrays; a->p; a++)
    memset(static_cast<char*>(load_pointer(a->p)) + static_cast<size_t>(i - r->start) * a->size, 0,
           a->size);
  return false;
}

Memindex* mem_new() {
  Memindex* m = static_cast<Memindex*>(calloc(1, sizeof(Memindex)));
  OC_CHECK(m != nullptr);
  return m;
}

#if OCULEN_DIMENSION == 3

void mem_assign(Memindex* m, int i, int j, int k, Cell* cell) {
  if (i < m->range_i.start || i >= m->range_i.end) {
    const MemrangeArray a[] = {{reinterpret_cast<void**>(&m->cells), sizeof(void*)},
                               {reinterpret_cast<void**>(&m->ranges_j), sizeof(Memrange)},
                               {reinterpret_cast<void**>(&m->ranges_k), sizeof(void*)},
                               {nullptr, 0}};
    memrange_alloc(&m->range_i, a, i);
  }
  int ii = i - m->range_i.start;
  Memrange& rj = m->ranges_j[ii];
  if (j < rj.start || j >= rj.end) {
    const MemrangeArray a[] = {{reinterpret_cast<void**>(&m->cells[ii]), sizeof(void*)},
                               {reinterpret_cast<void**>(&m->ranges_k[ii]), sizeof(Memrange)},
                               {nullptr, 0}};
    memrange_alloc(&rj, a, j);
  }
  int jj = j - rj.start;
  Memrange& rk = m->ranges_k[ii][jj];
  if (k < rk.start || k >= rk.end) {
    const MemrangeArray a[] = {{reinterpret_cast<void**>(&m->cells[ii][jj]), sizeof(void*)},
                               {nullptr, 0}};
    memrange_alloc(&rk, a, k);
  }
  m->cells[ii][jj][k - rk.start] = cell;
}

bool mem_free(Memindex* m, int i, int j, int k) {
  int ii = i - m->range_i.start, jj = j - m->ranges_j[ii].start;
  const MemrangeArray ak[] = {{reinterpret_cast<void**>(&m->cells[ii][jj]), sizeof(void*)},
                              {nullptr, 0}};
  if (!memrange_free(&m->ranges_k[ii][jj], ak, k)) return false;
  const MemrangeArray aj[] = {{reinterpret_cast<void**>(&m->cells[ii]), sizeof(void*)},
                              {reinterpret_cast<void**>(&m->ranges_k[ii]), sizeof(Memrange)},
                              {nullptr, 0}};
  if (!memrange_free(&m->ranges_j[ii], aj, j)) return false;
  const MemrangeArray ai[] = {{reinterpret_cast<void**>(&m->cells), sizeof(void*)},
                              {reinterpret_cast<void**>(&m->ranges_j), sizeof(Memrange)},
                              {reinterpret_cast<void**>(&m->ranges_k), sizeof(void*)},
                              {nullptr, 0}};
  return memrange_free(&m->range_i, ai, i);
}

void mem_destroy(Memindex* m) {
  int ni = m->range_i.end - m->range_i.start;
  for (int ii = 0; ii < ni; ii++) {
    if (!m->cells[ii]) continue;
    int nj = m->ranges_j[ii].end - m->ranges_j[ii].start;
    for (int jj = 0; jj < nj; jj++) free(m->cells[ii][jj]);
    free(m->cells[ii]);
    free(m->ranges_k[ii]);
  }
  free(m->cells);
  free(m->ranges_j);
  free(m->ranges_k);
  free(m);
}

#else

void mem_assign(Memindex* m, int i, int j, Cell* cell) {
  if (i < m->range_i.start || i >= m->range_i.end) {
    const MemrangeArray a[] = {{reinterpret_cast<void**>(&m->cells), sizeof(void*)},
                               {reinterpret_cast<void**>(&m->ranges_j), sizeof(Memrange)},
                               {nullptr, 0}};
    memrange_alloc(&m->range_i, a, i);
  }
  int ii = i - m->range_i.start;
  Memrange& rj = m->ranges_j[ii];
  if (j < rj.start || j >= rj.end) {
    const MemrangeArray a[] = {{reinterpret_cast<void**>(&m->cells[ii]), sizeof(void*)},
                               {nullptr, 0}};
    memrange_alloc(&rj, a, j);
  }
  m->cells[ii][j - rj.start] = cell;
}

bool mem_free(Memindex* m, int i, int j) {
  int ii = i - m->range_i.start;
  const MemrangeArray aj[] = {{reinterpret_cast<void**>(&m->cells[ii]), sizeof(void*)},
                              {nullptr, 0}};
  if (!memrange_free(&m->ranges_j[ii], aj, j)) return false;
  const MemrangeArray ai[] = {{reinterpret_cast<void**>(&m->cells), sizeof(void*)},
                              {reinterpret_cast<void**>(&m->ranges_j), sizeof(Memrange)},
                              {nullptr, 0}};
  return memrange_free(&m->range_i, ai, i);
}

void mem_destroy(Memindex* m) {
  int ni = m->range_i.end - m->range_i.start;
  for (int ii = 0; ii < ni; ii++) free(m->cells[ii]);
  free(m->cells);
  free(m->ranges_j);
  free(m);
}

#endif

}  // namespace oc
