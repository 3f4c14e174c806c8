#include "grid/memindex.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "check.h"

namespace oc {

static_assert(sizeof(Memrange) == sizeof(void*), "every governed element is pointer-sized");

namespace {

// Arrays are kept through pointers biased by -start elements; the slots
// holding them are read and written bytewise since they have many types.
void* load_pointer(void* const* slot) {
  void* p;
  memcpy(&p, slot, sizeof p);
  return p;
}

void store_pointer(void** slot, void* p) { memcpy(slot, &p, sizeof p); }

char* unbias(void* biased, int start, size_t size) {
  return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(biased) +
                                 static_cast<intptr_t>(start) * static_cast<intptr_t>(size));
}

void* bias(char* real, int start, size_t size) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(real) -
                                 static_cast<intptr_t>(start) * static_cast<intptr_t>(size));
}

char* checked_realloc(char* p, size_t bytes) {
  char* q = static_cast<char*>(realloc(p, bytes));
  OC_CHECK(q != nullptr);
  return q;
}

bool element_used(const MemrangeArray* arrays, int index) {
  char* element = static_cast<char*>(load_pointer(arrays[0].p)) +
                  static_cast<intptr_t>(index) * static_cast<intptr_t>(arrays[0].size);
  return load_pointer(reinterpret_cast<void**>(element)) != nullptr;
}

// Keeps only the elements [start, end) of every array, which covered the
// range r before.
void memrange_narrow(Memrange* r, const MemrangeArray* arrays, int start, int end) {
  for (const MemrangeArray* a = arrays; a->p; a++) {
    char* real = unbias(load_pointer(a->p), r->start, a->size);
    size_t n = static_cast<size_t>(end - start);
    if (start > r->start) memmove(real, real + (start - r->start) * a->size, n * a->size);
    real = checked_realloc(real, n * a->size);
    store_pointer(a->p, bias(real, start, a->size));
  }
  r->start = start;
  r->end = end;
}

void memrange_clear(Memrange* r, const MemrangeArray* arrays) {
  for (const MemrangeArray* a = arrays; a->p; a++) {
    free(unbias(load_pointer(a->p), r->start, a->size));
    store_pointer(a->p, nullptr);
  }
  r->start = r->end = 0;
}

}  // namespace

void memrange_alloc(Memrange* r, const MemrangeArray* arrays, int i) {
  if (r->start == r->end) {
    for (const MemrangeArray* a = arrays; a->p; a++) {
      char* real = static_cast<char*>(calloc(1, a->size));
      OC_CHECK(real != nullptr);
      store_pointer(a->p, bias(real, i, a->size));
    }
    r->start = i;
    r->end = i + 1;
  } else if (i >= r->end) {
    for (const MemrangeArray* a = arrays; a->p; a++) {
      char* real = unbias(load_pointer(a->p), r->start, a->size);
      real = checked_realloc(real, static_cast<size_t>(i + 1 - r->start) * a->size);
      memset(real + static_cast<size_t>(r->end - r->start) * a->size, 0,
             static_cast<size_t>(i + 1 - r->end) * a->size);
      store_pointer(a->p, bias(real, r->start, a->size));
    }
    r->end = i + 1;
  } else if (i < r->start) {
    size_t shift = static_cast<size_t>(r->start - i);
    size_t old = static_cast<size_t>(r->end - r->start);
    for (const MemrangeArray* a = arrays; a->p; a++) {
      char* real = unbias(load_pointer(a->p), r->start, a->size);
      real = checked_realloc(real, (old + shift) * a->size);
      memmove(real + shift * a->size, real, old * a->size);
      memset(real, 0, shift * a->size);
      store_pointer(a->p, bias(real, i, a->size));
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
    while (start < r->end && !element_used(arrays, start)) start++;
    if (start == r->end) {
      memrange_clear(r, arrays);
      return true;
    }
    memrange_narrow(r, arrays, start, r->end);
    return false;
  }
  if (i + 1 == r->end) {
    int end = i;
    while (end > r->start && !element_used(arrays, end - 1)) end--;
    if (end == r->start) {
      memrange_clear(r, arrays);
      return true;
    }
    memrange_narrow(r, arrays, r->start, end);
    return false;
  }
  OC_CHECK(i > r->start && i < r->end);
  for (const MemrangeArray* a = arrays; a->p; a++)
    memset(static_cast<char*>(load_pointer(a->p)) +
               static_cast<intptr_t>(i) * static_cast<intptr_t>(a->size),
           0, a->size);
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
  Memrange& rj = m->ranges_j[i];
  if (j < rj.start || j >= rj.end) {
    const MemrangeArray a[] = {{reinterpret_cast<void**>(&m->cells[i]), sizeof(void*)},
                               {reinterpret_cast<void**>(&m->ranges_k[i]), sizeof(Memrange)},
                               {nullptr, 0}};
    memrange_alloc(&rj, a, j);
  }
  Memrange& rk = m->ranges_k[i][j];
  if (k < rk.start || k >= rk.end) {
    const MemrangeArray a[] = {{reinterpret_cast<void**>(&m->cells[i][j]), sizeof(void*)},
                               {nullptr, 0}};
    memrange_alloc(&rk, a, k);
  }
  m->cells[i][j][k] = cell;
}

bool mem_free(Memindex* m, int i, int j, int k) {
  const MemrangeArray ak[] = {{reinterpret_cast<void**>(&m->cells[i][j]), sizeof(void*)},
                              {nullptr, 0}};
  if (!memrange_free(&m->ranges_k[i][j], ak, k)) return false;
  const MemrangeArray aj[] = {{reinterpret_cast<void**>(&m->cells[i]), sizeof(void*)},
                              {reinterpret_cast<void**>(&m->ranges_k[i]), sizeof(Memrange)},
                              {nullptr, 0}};
  if (!memrange_free(&m->ranges_j[i], aj, j)) return false;
  const MemrangeArray ai[] = {{reinterpret_cast<void**>(&m->cells), sizeof(void*)},
                              {reinterpret_cast<void**>(&m->ranges_j), sizeof(Memrange)},
                              {reinterpret_cast<void**>(&m->ranges_k), sizeof(void*)},
                              {nullptr, 0}};
  return memrange_free(&m->range_i, ai, i);
}

void mem_destroy(Memindex* m) {
  for (int i = m->range_i.start; i < m->range_i.end; i++) {
    if (!m->cells[i]) continue;
    const Memrange& rj = m->ranges_j[i];
    for (int j = rj.start; j < rj.end; j++)
      if (m->cells[i][j]) free(unbias(m->cells[i][j], m->ranges_k[i][j].start, sizeof(void*)));
    free(unbias(m->cells[i], rj.start, sizeof(void*)));
    free(unbias(m->ranges_k[i], rj.start, sizeof(Memrange)));
  }
  if (m->range_i.start != m->range_i.end) {
    free(unbias(m->cells, m->range_i.start, sizeof(void*)));
    free(unbias(m->ranges_j, m->range_i.start, sizeof(Memrange)));
    free(unbias(m->ranges_k, m->range_i.start, sizeof(void*)));
  }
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
  Memrange& rj = m->ranges_j[i];
  if (j < rj.start || j >= rj.end) {
    const MemrangeArray a[] = {{reinterpret_cast<void**>(&m->cells[i]), sizeof(void*)},
                               {nullptr, 0}};
    memrange_alloc(&rj, a, j);
  }
  m->cells[i][j] = cell;
}

bool mem_free(Memindex* m, int i, int j) {
  const MemrangeArray aj[] = {{reinterpret_cast<void**>(&m->cells[i]), sizeof(void*)},
                              {nullptr, 0}};
  if (!memrange_free(&m->ranges_j[i], aj, j)) return false;
  const MemrangeArray ai[] = {{reinterpret_cast<void**>(&m->cells), sizeof(void*)},
                              {reinterpret_cast<void**>(&m->ranges_j), sizeof(Memrange)},
                              {nullptr, 0}};
  return memrange_free(&m->range_i, ai, i);
}

void mem_destroy(Memindex* m) {
  for (int i = m->range_i.start; i < m->range_i.end; i++)
    if (m->cells[i]) free(unbias(m->cells[i], m->ranges_j[i].start, sizeof(void*)));
  if (m->range_i.start != m->range_i.end) {
    free(unbias(m->cells, m->range_i.start, sizeof(void*)));
    free(unbias(m->ranges_j, m->range_i.start, sizeof(Memrange)));
  }
  free(m);
}

#endif

}  // namespace oc
