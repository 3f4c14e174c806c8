#include "grid/memindex.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "grid/mempool.h"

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

// Every governed array carries its capacity (in elements) in a header just
// before its first element, so that a range widening one index at a time
// reallocates only when the capacity runs out: a tree built cell by cell
// widens each column of the index dozens of times.
inline constexpr size_t header_size = sizeof(size_t);

size_t header_of(const char* data) {
  size_t c;
  memcpy(&c, data - header_size, sizeof c);
  return c;
}

size_t capacity_of(const char* data) { return header_of(data) & ~carved_array; }

bool is_carved(const char* data) { return data && (header_of(data) & carved_array); }

// The array resized to `capacity` elements of `size` bytes (a new one from
// NULL), contents kept up to the smaller size. A carved array moves to the
// heap; its place in the mapping stays unused.
char* resize_array(char* data, size_t capacity, size_t size) {
  char* base;
  if (is_carved(data)) {
    base = static_cast<char*>(malloc(header_size + capacity * size));
    OC_CHECK(base != nullptr);
    size_t kept = capacity_of(data) < capacity ? capacity_of(data) : capacity;
    memcpy(base + header_size, data, kept * size);
  } else {
    base = static_cast<char*>(realloc(data ? data - header_size : nullptr, header_size + capacity * size));
    OC_CHECK(base != nullptr);
  }
  memcpy(base, &capacity, sizeof capacity);
  return base + header_size;
}

// A zeroed array of exactly n elements.
char* new_array(size_t n, size_t size) {
  char* base = static_cast<char*>(calloc(1, header_size + n * size));
  OC_CHECK(base != nullptr);
  memcpy(base, &n, sizeof n);
  return base + header_size;
}

void free_array(void* data) {
  if (data && !is_carved(static_cast<char*>(data))) free(static_cast<char*>(data) - header_size);
}

// A zeroed array of exactly n elements carved at `at` (from the zero pages
// of a mapping), which moves past it.
char* carve_array(char*& at, size_t n, size_t size) {
  const size_t header = n | carved_array;
  memcpy(at, &header, sizeof header);
  char* data = at + header_size;
  at = data + n * size;
  return data;
}

// The array holding at least n elements, grown geometrically.
char* reserve(char* data, size_t n, size_t size) {
  size_t capacity = capacity_of(data);
  if (n <= capacity) return data;
  // Growth is by half, or straight to n when that is more: capacity 4 asked for 5 becomes 6, while
  // capacity 1 asked for 2 gets 2, because half of 1 rounds down to nothing.
  size_t grown = capacity + capacity / 2;
  return resize_array(data, n > grown ? n : grown, size);
}

// A new array takes the capacity of a neighbouring one (NULL: none): the
// rows and columns of a level span about the same positions, so a new one
// then fills without reallocating.
void reserve_like(void* slot, size_t size, const void* model) {
  if (!model) return;
  void** p = static_cast<void**>(slot);
  char* data = static_cast<char*>(load_pointer(p));
  size_t want = capacity_of(static_cast<const char*>(model));
  // This only enlarges and leaves the range as it was: the extra elements stay outside it,
  // uninitialised, until a later widening takes them in. The slot must already hold an array, as
  // it does right after memrange_alloc.
  if (want > capacity_of(data)) store_pointer(p, resize_array(data, want, size));
}

// The array of the neighbour at n - 1, else at n + 1, among count arrays.
template <typename T>
const void* neighbour_array(T* const* arrays, int n, int count) {
  if (n > 0 && arrays[n - 1]) return arrays[n - 1];
  if (n + 1 < count && arrays[n + 1]) return arrays[n + 1];
  return nullptr;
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
    // The kept elements move to the front before the resize, which would otherwise cut off the
    // tail. Narrowing [3, 8) to [5, 8) moves elements 2 to 4 onto 0 to 2; source and destination
    // can overlap, hence memmove.
    if (start > r->start) memmove(data, data + (start - r->start) * a->size, n * a->size);
    store_pointer(a->p, resize_array(data, n, a->size));
  }
  // The range changes only after the loop, since each array's offset is computed from the old
  // start.
  r->start = start;
  r->end = end;
}

void memrange_clear(Memrange* r, const MemrangeArray* arrays) {
  for (const MemrangeArray* a = arrays; a->p; a++) {
    free_array(load_pointer(a->p));
    store_pointer(a->p, nullptr);
  }
  // With the range empty and the slots NULL, a later memrange_alloc starts again with new arrays.
  r->start = r->end = 0;
}

// Gives back the slack of every array of a non-empty range.
void memrange_fit(const Memrange* r, const MemrangeArray* arrays) {
  size_t n = static_cast<size_t>(r->end - r->start);
  for (const MemrangeArray* a = arrays; a->p; a++) {
    char* data = static_cast<char*>(load_pointer(a->p));
    if (data && capacity_of(data) > n) store_pointer(a->p, resize_array(data, n, a->size));
  }
}

}  // namespace

// Handles an empty range, growth at the end and growth at the front; an index already inside the
// range changes nothing.
void memrange_alloc(Memrange* r, const MemrangeArray* arrays, int i) {
  // The old slot values are overwritten without being read here, so an empty range must not own
  // arrays.
  if (r->start == r->end) {
    for (const MemrangeArray* a = arrays; a->p; a++) {
      char* data = resize_array(nullptr, 1, a->size);
      memset(data, 0, a->size);
      store_pointer(a->p, data);
    }
    r->start = i;
    r->end = i + 1;
  } else if (i >= r->end) {
    for (const MemrangeArray* a = arrays; a->p; a++) {
      char* data = static_cast<char*>(load_pointer(a->p));
      // Widening [3, 5) to include 7 needs 5 elements and zeroes the three from element 2 on. The
      // zeroing is needed even when the capacity suffices, because spare elements hold leftover
      // bytes.
      data = reserve(data, static_cast<size_t>(i + 1 - r->start), a->size);
      memset(data + static_cast<size_t>(r->end - r->start) * a->size, 0,
             static_cast<size_t>(i + 1 - r->end) * a->size);
      store_pointer(a->p, data);
    }
    r->end = i + 1;
  } else if (i < r->start) {
    // Widening [5, 8) down to 3 gives a shift of 2: the three old elements move to places 2 to 4
    // and the first two are zeroed. Growth at this end moves the whole array each time, even when
    // there is room.
    size_t shift = static_cast<size_t>(r->start - i);
    size_t old = static_cast<size_t>(r->end - r->start);
    for (const MemrangeArray* a = arrays; a->p; a++) {
      char* data = static_cast<char*>(load_pointer(a->p));
      data = reserve(data, old + shift, a->size);
      memmove(data + shift * a->size, data, old * a->size);
      memset(data, 0, shift * a->size);
      store_pointer(a->p, data);
    }
    r->start = i;
  }
}

// Element i itself is never tested: it counts as forgotten even if its pointer is still set. Only
// its neighbours are examined, to find how far the range can shrink.
bool memrange_free(Memrange* r, const MemrangeArray* arrays, int i) {
  if (i == r->start && i + 1 == r->end) {
    memrange_clear(r, arrays);
    return true;
  }
  if (i == r->start) {
    // Skips elements that were emptied earlier while they were interior. With [2, 6) and 3 already
    // empty, forgetting 2 leaves [4, 6) if 4 is in use.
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
  // An interior index cannot shrink the range, so its element is zeroed in each array, which lets
  // a later scan from either end pass over it.
  OC_CHECK(i > r->start && i < r->end);
  for (const MemrangeArray* a = arrays; a->p; a++)
    memset(static_cast<char*>(load_pointer(a->p)) + static_cast<size_t>(i - r->start) * a->size, 0,
           a->size);
  return false;
}

// The zeroed record is already a valid empty index: range_i is [0, 0) and the arrays are NULL.
Memindex* mem_new() {
  Memindex* m = static_cast<Memindex*>(calloc(1, sizeof(Memindex)));
  OC_CHECK(m != nullptr);
  return m;
}

void mem_build_rows(Memindex* m, int start, int end) {
  OC_CHECK(m->range_i.start == m->range_i.end && start < end);
  size_t n = static_cast<size_t>(end - start);
  m->range_i = {start, end};
  m->cells = reinterpret_cast<decltype(m->cells)>(new_array(n, sizeof(void*)));
  m->ranges_j = reinterpret_cast<Memrange*>(new_array(n, sizeof(Memrange)));
#if OCULEN_DIMENSION == 3
  m->ranges_k = reinterpret_cast<Memrange**>(new_array(n, sizeof(void*)));
#endif
}

size_t mem_row_bytes(int n) {
  return (OCULEN_DIMENSION == 3 ? 2 : 1) * (header_size + static_cast<size_t>(n) * sizeof(void*));
}

char* mem_carve(Memindex* m, size_t bytes) {
  OC_CHECK(!m->carved);
  m->carved = map_zeroed(bytes, &m->carved_size);
  return m->carved;
}

#if OCULEN_DIMENSION == 3

size_t mem_column_bytes(int n) { return header_size + static_cast<size_t>(n) * sizeof(void*); }

void mem_build_row_at(Memindex* m, int i, int start, int end, char*& at) {
  int ii = i - m->range_i.start;
  OC_CHECK(ii >= 0 && i < m->range_i.end && !m->cells[ii] && start < end);
  size_t n = static_cast<size_t>(end - start);
  m->ranges_j[ii] = {start, end};
  m->cells[ii] = reinterpret_cast<Cell***>(carve_array(at, n, sizeof(void*)));
  m->ranges_k[ii] = reinterpret_cast<Memrange*>(carve_array(at, n, sizeof(Memrange)));
}

Cell** mem_build_column_at(Memindex* m, int i, int j, int start, int end, char*& at) {
  int ii = i - m->range_i.start;
  const Memrange& rj = m->ranges_j[ii];
  int jj = j - rj.start;
  OC_CHECK(m->cells[ii] && j >= rj.start && j < rj.end && !m->cells[ii][jj] && start < end);
  m->ranges_k[ii][jj] = {start, end};
  Cell** column = reinterpret_cast<Cell**>(carve_array(at, static_cast<size_t>(end - start), sizeof(void*)));
  m->cells[ii][jj] = column;
  return column;
}

void mem_assign_widening(Memindex* m, int i, int j, int k, Cell* cell) {
  if (i < m->range_i.start || i >= m->range_i.end) {
    const MemrangeArray a[] = {{reinterpret_cast<void**>(&m->cells), sizeof(void*)},
                               {reinterpret_cast<void**>(&m->ranges_j), sizeof(Memrange)},
                               {reinterpret_cast<void**>(&m->ranges_k), sizeof(void*)},
                               {nullptr, 0}};
    memrange_alloc(&m->range_i, a, i);
  }
  // Computed only now, because widening to a smaller i lowers the start and shifts the rows; the
  // reference to the row's range also has to follow any reallocation of ranges_j.
  int ii = i - m->range_i.start;
  Memrange& rj = m->ranges_j[ii];
  if (j < rj.start || j >= rj.end) {
    const MemrangeArray a[] = {{reinterpret_cast<void**>(&m->cells[ii]), sizeof(void*)},
                               {reinterpret_cast<void**>(&m->ranges_k[ii]), sizeof(Memrange)},
                               {nullptr, 0}};
    // Has to be read before memrange_alloc, which makes the range non-empty.
    bool fresh = rj.start == rj.end;
    memrange_alloc(&rj, a, j);
    if (fresh) {
      const void* model = neighbour_array(m->cells, ii, m->range_i.end - m->range_i.start);
      reserve_like(&m->cells[ii], sizeof(void*), model);
      reserve_like(&m->ranges_k[ii], sizeof(Memrange), model);
    }
  }
  int jj = j - rj.start;
  // Taken after the row was widened and perhaps enlarged, since both steps can move ranges_k[ii].
  Memrange& rk = m->ranges_k[ii][jj];
  if (k < rk.start || k >= rk.end) {
    const MemrangeArray a[] = {{reinterpret_cast<void**>(&m->cells[ii][jj]), sizeof(void*)},
                               {nullptr, 0}};
    bool fresh = rk.start == rk.end;
    memrange_alloc(&rk, a, k);
    if (fresh)
      reserve_like(&m->cells[ii][jj], sizeof(void*),
                   neighbour_array(m->cells[ii], jj, rj.end - rj.start));
  }
  m->cells[ii][jj][k - rk.start] = cell;
}

// The position must lie within the ranges at each level, as the arrays are indexed without a test.
bool mem_free(Memindex* m, int i, int j, int k) {
  int ii = i - m->range_i.start, jj = j - m->ranges_j[ii].start;
  const MemrangeArray ak[] = {{reinterpret_cast<void**>(&m->cells[ii][jj]), sizeof(void*)},
                              {nullptr, 0}};
  // When the column empties, its slot in the row becomes NULL, which is how the scan of the row's
  // range recognises it as unused. The cell arrays come first in these lists for the same reason.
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
    for (int jj = 0; jj < nj; jj++) free_array(m->cells[ii][jj]);
    free_array(m->cells[ii]);
    free_array(m->ranges_k[ii]);
  }
  free_array(m->cells);
  free_array(m->ranges_j);
  free_array(m->ranges_k);
  if (m->carved) munmap(m->carved, m->carved_size);
  free(m);
}

void mem_trim(Memindex* m) {
  int ni = m->range_i.end - m->range_i.start;
  // memrange_fit needs a non-empty range.
  if (ni == 0) return;
  for (int ii = 0; ii < ni; ii++) {
    if (!m->cells[ii]) continue;
    int nj = m->ranges_j[ii].end - m->ranges_j[ii].start;
    for (int jj = 0; jj < nj; jj++) {
      const MemrangeArray ak[] = {{reinterpret_cast<void**>(&m->cells[ii][jj]), sizeof(void*)},
                                  {nullptr, 0}};
      // Fitting may move a column, so row and column pointers obtained before trimming must be
      // looked up again.
      if (m->cells[ii][jj]) memrange_fit(&m->ranges_k[ii][jj], ak);
    }
    const MemrangeArray aj[] = {{reinterpret_cast<void**>(&m->cells[ii]), sizeof(void*)},
                                {reinterpret_cast<void**>(&m->ranges_k[ii]), sizeof(Memrange)},
                                {nullptr, 0}};
    memrange_fit(&m->ranges_j[ii], aj);
  }
  const MemrangeArray ai[] = {{reinterpret_cast<void**>(&m->cells), sizeof(void*)},
                              {reinterpret_cast<void**>(&m->ranges_j), sizeof(Memrange)},
                              {reinterpret_cast<void**>(&m->ranges_k), sizeof(void*)},
                              {nullptr, 0}};
  memrange_fit(&m->range_i, ai);
}

#else

Cell** mem_build_row_at(Memindex* m, int i, int start, int end, char*& at) {
  int ii = i - m->range_i.start;
  OC_CHECK(ii >= 0 && i < m->range_i.end && !m->cells[ii] && start < end);
  m->ranges_j[ii] = {start, end};
  Cell** row = reinterpret_cast<Cell**>(carve_array(at, static_cast<size_t>(end - start), sizeof(void*)));
  m->cells[ii] = row;
  return row;
}

// In an empty index, assigning (4, 7) makes range_i [4, 5) and the row's range [7, 8), then stores
// at element 0. The row's slot and range are addressed only after range_i is settled, because
// widening it can move both arrays.
void mem_assign_widening(Memindex* m, int i, int j, Cell* cell) {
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
    bool fresh = rj.start == rj.end;
    memrange_alloc(&rj, a, j);
    if (fresh)
      reserve_like(&m->cells[ii], sizeof(void*),
                   neighbour_array(m->cells, ii, m->range_i.end - m->range_i.start));
  }
  m->cells[ii][j - rj.start] = cell;
}

bool mem_free(Memindex* m, int i, int j) {
  int ii = i - m->range_i.start;
  const MemrangeArray aj[] = {{reinterpret_cast<void**>(&m->cells[ii]), sizeof(void*)},
                              {nullptr, 0}};
  // Only a row that became empty, its slot now NULL, goes on to shrink range_i.
  if (!memrange_free(&m->ranges_j[ii], aj, j)) return false;
  const MemrangeArray ai[] = {{reinterpret_cast<void**>(&m->cells), sizeof(void*)},
                              {reinterpret_cast<void**>(&m->ranges_j), sizeof(Memrange)},
                              {nullptr, 0}};
  return memrange_free(&m->range_i, ai, i);
}

void mem_destroy(Memindex* m) {
  int ni = m->range_i.end - m->range_i.start;
  for (int ii = 0; ii < ni; ii++) free_array(m->cells[ii]);
  free_array(m->cells);
  free_array(m->ranges_j);
  if (m->carved) munmap(m->carved, m->carved_size);
  free(m);
}

void mem_trim(Memindex* m) {
  int ni = m->range_i.end - m->range_i.start;
  if (ni == 0) return;
  for (int ii = 0; ii < ni; ii++) {
    const MemrangeArray aj[] = {{reinterpret_cast<void**>(&m->cells[ii]), sizeof(void*)},
                                {nullptr, 0}};
    // A row without cells has an empty range and nothing to give back.
    if (m->cells[ii]) memrange_fit(&m->ranges_j[ii], aj);
  }
  const MemrangeArray ai[] = {{reinterpret_cast<void**>(&m->cells), sizeof(void*)},
                              {reinterpret_cast<void**>(&m->ranges_j), sizeof(Memrange)},
                              {nullptr, 0}};
  memrange_fit(&m->range_i, ai);
}

#endif

}  // namespace oc
