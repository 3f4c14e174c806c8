#include "grid/cartesian-common.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "check.h"
#include "fatal.h"
#include "grid/tree.h"

namespace oc {

double undefined = 0;

Attributes* _attribute = nullptr;
size_t datasize = 0;
uint64_t change_count = 0, all_changed_at = 0;
scalar* all = nullptr;
scalar* baseblock = nullptr;
double* _constant = nullptr;
int nconst = 0;

vector fm;
scalar cm;

scalar (*init_scalar)(scalar, const char*) = nullptr;
scalar (*init_vertex_scalar)(scalar, const char*) = nullptr;
vector (*init_vector)(vector, const char*) = nullptr;
vector (*init_face_vector)(vector, const char*) = nullptr;
tensor (*init_tensor)(tensor, const char*) = nullptr;
void (*boundary_level)(scalar*, int) = nullptr;
#if OCULEN_DIMENSION == 3
void (*boundary_face)(scalar*, scalar*, scalar*) = nullptr;
#else
void (*boundary_face)(scalar*, scalar*) = nullptr;
#endif
void (*scalar_clone)(scalar, scalar) = nullptr;
void (*debug)(Point) = nullptr;
void (*restriction)(scalar*) = nullptr;

int nboundary = 2 * dimension;
#if OCULEN_DIMENSION == 3
bc_function default_scalar_bc[6] = {symmetry, symmetry, symmetry, symmetry, symmetry, symmetry};
bc_function default_vector_bc[6] = {antisymmetry, antisymmetry, antisymmetry,
                                    antisymmetry, antisymmetry, antisymmetry};
#else
bc_function default_scalar_bc[4] = {symmetry, symmetry, symmetry, symmetry};
bc_function default_vector_bc[4] = {antisymmetry, antisymmetry, antisymmetry, antisymmetry};
#endif
ivector Period = {};

Boundary** boundaries = nullptr;

double X0 = 0, Y0 = 0, Z0 = 0, L0 = 1;
int N = dimension == 3 ? 16 : 64;

namespace {

char* copy_string(const char* s) {
  char* c = strdup(s);
  OC_CHECK(c != nullptr);
  return c;
}

// "a" + "b" + "c" as an owned string.
char* join(const char* a, const char* b, const char* c = "") {
  size_t n = strlen(a) + strlen(b) + strlen(c) + 1;
  char* s = static_cast<char*>(malloc(n));
  OC_CHECK(s != nullptr);
  snprintf(s, n, "%s%s%s", a, b, c);
  return s;
}

template <typename T>
int entries(const T* list) {
  int n = 0;
  if (list)
    for (T* p = const_cast<T*>(list); !ListRange<T>::ends(*p); p++) n++;
  return n;
}

// The list grown to hold one more entry, with t stored at the end.
template <typename T>
T* append(T* list, const T& t) {
  int n = entries(list);
  T* grown = static_cast<T*>(realloc(list, (n + 2) * sizeof(T)));
  OC_CHECK(grown != nullptr);
  grown[n] = t;
  T end{};
  reinterpret_cast<scalar*>(&end)->i = -1;
  grown[n + 1] = end;
  return grown;
}

template <typename T>
T* copy(const T* list) {
  int n = entries(list);
  if (n == 0) return nullptr;
  T* c = static_cast<T*>(malloc((n + 1) * sizeof(T)));
  OC_CHECK(c != nullptr);
  memcpy(c, list, (n + 1) * sizeof(T));
  return c;
}

// Growing the constant table to hold index k, zero-filled in the gap.
void store_constant(int k, double value) {
  if (k >= nconst) {
    double* grown = static_cast<double*>(realloc(_constant, (k + 1) * sizeof(double)));
    OC_CHECK(grown != nullptr);
    _constant = grown;
    for (int i = nconst; i < k; i++) _constant[i] = 0.;
    nconst = k + 1;
  }
  _constant[k] = value;
}

// Removes the first occurrence of s and the n - 1 entries after it.
void remove_entries(scalar* list, scalar s, int n) {
  if (!list) return;
  for (scalar* p = list; p->i >= 0; p++)
    if (*p == s) {
      int len = entries(p);
      if (n > len) n = len;
      memmove(p, p + n, (len - n + 1) * sizeof(scalar));
      return;
    }
}

const char* const axis_extension[] = {".x", ".y", ".z"};

}  // namespace

// ---------------------------------------------------------------------------
// Lists

int list_len(const scalar* list) { return entries(list); }
scalar* list_append(scalar* list, scalar s) { return append(list, s); }

scalar* list_prepend(scalar* list, scalar s) {
  int n = entries(list);
  scalar* grown = static_cast<scalar*>(realloc(list, (n + 2) * sizeof(scalar)));
  OC_CHECK(grown != nullptr);
  memmove(grown + 1, grown, n * sizeof(scalar));
  grown[0] = s;
  grown[n + 1].i = -1;
  return grown;
}

scalar* list_add(scalar* list, scalar s) {
  return list_lookup(list, s) ? list : list_append(list, s);
}

bool ListBuilder::contains(scalar s) const {
  if (is_slot(s)) return static_cast<size_t>(s.i) < marked_.size() && marked_[s.i];
  for (scalar t : others_)
    if (t == s) return true;
  return false;
}

void ListBuilder::append(scalar s) {
  if (is_slot(s)) {
    if (static_cast<size_t>(s.i) >= marked_.size()) marked_.resize(s.i + 1);
    marked_[s.i] = true;
  } else {
    others_.push_back(s);
  }
  items_.push_back(s);
}

scalar* ListBuilder::release() {
  scalar* list = nullptr;
  if (!items_.empty()) {
    list = static_cast<scalar*>(malloc((items_.size() + 1) * sizeof(scalar)));
    OC_CHECK(list != nullptr);
    memcpy(list, items_.data(), items_.size() * sizeof(scalar));
    list[items_.size()].i = -1;
  }
  items_.clear();
  marked_.clear();
  others_.clear();
  return list;
}

bool list_lookup(const scalar* list, scalar s) {
  for (scalar t : each(const_cast<scalar*>(list)))
    if (t == s) return true;
  return false;
}

scalar* list_copy(const scalar* list) { return copy(list); }

scalar* list_concat(const scalar* a, const scalar* b) {
  int na = entries(a), nb = entries(b);
  if (na + nb == 0) return nullptr;
  scalar* c = static_cast<scalar*>(malloc((na + nb + 1) * sizeof(scalar)));
  OC_CHECK(c != nullptr);
  if (na) memcpy(c, a, na * sizeof(scalar));
  if (nb) memcpy(c + na, b, nb * sizeof(scalar));
  c[na + nb].i = -1;
  return c;
}

void list_print(const scalar* list, FILE* fp) {
  fputc('{', fp);
  const char* sep = "";
  for (scalar s : each(const_cast<scalar*>(list))) {
    if (is_slot(s) && s.i < nvar() && _attribute[s.i].name)
      fprintf(fp, "%s%s", sep, _attribute[s.i].name);
    else
      fprintf(fp, "%s%d", sep, s.i);
    sep = ",";
  }
  fputs("}\n", fp);
}

int vectors_len(const vector* list) { return entries(list); }
vector* vectors_append(vector* list, vector v) { return append(list, v); }

vector* vectors_add(vector* list, vector v) {
  for (vector w : each(list))
    if (w == v) return list;
  return vectors_append(list, v);
}

vector* vectors_copy(const vector* list) { return copy(list); }

vector* vectors_from_scalars(const scalar* list) {
  vector* result = nullptr;
  if (!list) return nullptr;
  for (const scalar* s = list; s->i >= 0;) {
    vector v;
    for (int a = 0; a < dimension; a++, s++) {
      OC_CHECK(s->i >= 0);
      v[a] = *s;
    }
    result = vectors_append(result, v);
  }
  return result;
}

int tensors_len(const tensor* list) { return entries(list); }
tensor* tensors_append(tensor* list, tensor t) { return append(list, t); }

tensor* tensors_from_vectors(const vector* list) {
  tensor* result = nullptr;
  if (!list) return nullptr;
  for (const vector* v = list; v->x.i >= 0;) {
    tensor t;
    for (int a = 0; a < dimension; a++, v++) {
      OC_CHECK(v->x.i >= 0);
      t[a] = *v;
    }
    result = tensors_append(result, t);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Slots

scalar alloc_block_scalar(const char* name, const char* extension, int n) {
  int nvar = oc::nvar(), block = n;
  int start = -1;
  for (int s = 0; s + n <= nvar && start < 0;) {
    int run = 0;
    while (run < n && _attribute[s + run].freed) run++;
    if (run == n)
      start = s;
    else
      s += run + 1;
  }
  bool grows = start < 0;
  if (grows) {
    // Inside a client's command this fails only that command.
    if (nvar + block > _NVARMAX)
      fatal(1, "alloc_block_scalar(): error: no room for %d more fields (%d in use)\n", block, nvar);
    Attributes* table =
        static_cast<Attributes*>(realloc(_attribute, (nvar + block) * sizeof(Attributes)));
    OC_CHECK(table != nullptr);
    _attribute = table;
    start = nvar;
  }
  memset(&_attribute[start], 0, n * sizeof(Attributes));
  // All members join `all` at once: the same list as n appends, in one
  // reallocation.
  int nall = entries(all);
  scalar* grown = static_cast<scalar*>(realloc(all, (nall + n + 1) * sizeof(scalar)));
  OC_CHECK(grown != nullptr);
  all = grown;
  for (int j = 0; j < n; j++) all[nall + j] = {start + j};
  all[nall + n].i = -1;
  for (int j = 0; j < n; j++) {
    Attributes& a = _attribute[start + j];
    scalar s = {start + j};
    mark_changed(s.i);
    if (j == 0) {
      a.name = join(name, extension);
      a.block = n;
      baseblock = list_append(baseblock, s);
    } else {
      size_t len = strlen(name) + strlen(extension) + 16;
      a.name = static_cast<char*>(malloc(len));
      OC_CHECK(a.name != nullptr);
      snprintf(a.name, len, "%s%d%s", name, j, extension);
      a.block = -j;
    }
  }
  if (grows)
    realloc_scalar(n * sizeof(double));
  else
    fit_scalar_storage();  // a freed slot's room may have been given back
  return {start};
}

void alloc_scalars(const char* name, int count, scalar* out) {
  if (count <= 0) return;
  const int nvar = oc::nvar();
  int taken = 0;
  for (int s = 0; s < nvar && taken < count; s++)
    if (_attribute[s].freed) out[taken++] = {s};
  const int grown_by = count - taken;
  if (grown_by > 0) {
    OC_CHECK(nvar + grown_by <= _NVARMAX);
    Attributes* table =
        static_cast<Attributes*>(realloc(_attribute, (nvar + grown_by) * sizeof(Attributes)));
    OC_CHECK(table != nullptr);
    _attribute = table;
    for (int j = 0; j < grown_by; j++) out[taken++] = {nvar + j};
  }
  for (scalar** list : {&all, &baseblock}) {
    int n = entries(*list);
    scalar* grown = static_cast<scalar*>(realloc(*list, (n + count + 1) * sizeof(scalar)));
    OC_CHECK(grown != nullptr);
    *list = grown;
    for (int j = 0; j < count; j++) grown[n + j] = out[j];
    grown[n + count].i = -1;
  }
  for (int j = 0; j < count; j++) {
    Attributes& a = _attribute[out[j].i];
    memset(&a, 0, sizeof a);
    a.name = join(name, "");
    a.block = 1;
  }
  if (grown_by > 0) realloc_scalar(grown_by * sizeof(double));
}

scalar new_block_scalar(const char* name, const char* extension, int n) {
  scalar s = alloc_block_scalar(name, extension, n);
  for (int j = 0; j < n; j++) init_scalar({s.i + j}, nullptr);
  return s;
}

scalar new_scalar(const char* name) { return new_block_scalar(name, "", 1); }

scalar new_vertex_scalar(const char* name) {
  scalar s = alloc_block_scalar(name, "", 1);
  return init_vertex_scalar(s, nullptr);
}

namespace {

vector alloc_vector(const char* name) {
  vector v;
  for (int a = 0; a < dimension; a++) v[a] = alloc_block_scalar(name, axis_extension[a], 1);
  return v;
}

vector alloc_block_vector(const char* name, int n, vector (*init)(vector, const char*)) {
  vector v;
  for (int a = 0; a < dimension; a++) v[a] = alloc_block_scalar(name, axis_extension[a], n);
  for (int i = 0; i < n; i++) {
    vector vi;
    for (int a = 0; a < dimension; a++) vi[a] = {v[a].i + i};
    init(vi, nullptr);
    for (int a = 0; a < dimension; a++) _attribute[vi[a].i].block = -i;
  }
  for (int a = 0; a < dimension; a++) _attribute[v[a].i].block = n;
  return v;
}

}  // namespace

vector new_vector(const char* name) { return init_vector(alloc_vector(name), nullptr); }
vector new_face_vector(const char* name) { return init_face_vector(alloc_vector(name), nullptr); }
vector new_block_vector(const char* name, int n) { return alloc_block_vector(name, n, init_vector); }
vector new_block_face_vector(const char* name, int n) {
  return alloc_block_vector(name, n, init_face_vector);
}

tensor new_tensor(const char* name) {
  tensor t;
  for (int r = 0; r < dimension; r++)
    for (int c = 0; c < dimension; c++) {
      char* ext = join(axis_extension[r], axis_extension[c]);
      t[r][c] = alloc_block_scalar(name, ext, 1);
      free(ext);
    }
  return init_tensor(t, nullptr);
}

symmetric_tensor new_symmetric_tensor(const char* name) {
  tensor t;
  for (int a = 0; a < dimension; a++) {
    char* ext = join(axis_extension[a], axis_extension[a]);
    t[a][a] = alloc_block_scalar(name, ext, 1);
    free(ext);
  }
  for (int r = 0; r < dimension; r++)
    for (int c = r + 1; c < dimension; c++) {
      char* ext = join(axis_extension[r], axis_extension[c]);
      t[r][c] = t[c][r] = alloc_block_scalar(name, ext, 1);
      free(ext);
    }
  return init_tensor(t, nullptr);
}

// Handles below _NVARMAX are slots, which have no place in the table.
void init_const_scalar(scalar s, const char*, double value) {
  OC_CHECK(is_constant(s));
  store_constant(s.i - _NVARMAX, value);
}

scalar new_const_scalar(const char* name, int i, double value) {
  scalar s = {_NVARMAX + i};
  init_const_scalar(s, name, value);
  return s;
}

void init_const_vector(vector v, const char*, const double* values) {
  for (int a = 0; a < dimension; a++) OC_CHECK(is_constant(v[a]));
  for (int a = 0; a < dimension; a++) store_constant(v[a].i - _NVARMAX, values[a]);
}

vector new_const_vector(const char* name, int i, const double* values) {
  vector v;
  for (int a = 0; a < dimension; a++) v[a] = {_NVARMAX + i + a};
  init_const_vector(v, name, values);
  return v;
}

void init_constant_fields() {
  const double zeros[3] = {0, 0, 0}, ones[3] = {1, 1, 1};
  init_const_vector(zerof, "zerof", zeros);
  init_const_vector(unityf, "unityf", ones);
  init_const_scalar(unity, "unity", 1);
  init_const_scalar(zeroc, "zeroc", 0);
  // After zerof, unityf, unity and zeroc.
  const int fm_index = 2 * dimension + 2;
  fm = new_const_vector("fm", fm_index, ones);
  cm = new_const_scalar("cm", fm_index + dimension, 1);
}

scalar* list_clone(const scalar* list) {
  if (!list) return nullptr;
  // Each clone is appended to `all`, which moves: the list may be `all`.
  scalar* original = list_copy(list);
  if (!original) return nullptr;
  list = original;
  int n = nvar();
  int* map = static_cast<int*>(malloc((n + 1) * sizeof(int)));
  OC_CHECK(map != nullptr);
  for (int i = 0; i < n; i++) map[i] = -1;
  scalar* result = nullptr;
  for (scalar s : each(const_cast<scalar*>(list))) {
    int block = _attribute[s.i].block;
    scalar c;
    if (block < 2) {
      c = alloc_block_scalar("c", "", 1);
      init_scalar(c, nullptr);
    } else {
      c = alloc_block_scalar("c", "", block);
      for (int j = 0; j < block; j++) init_scalar({c.i + j}, nullptr);
    }
    scalar_clone(c, s);
    if (s.i < n) map[s.i] = c.i;
    result = list_append(result, c);
  }
  for (scalar c : each(result))
    for (int a = 0; a < dimension; a++) {
      int v = _attribute[c.i].component_of[a].i;
      if (v >= 0 && v < n && map[v] >= 0) _attribute[c.i].component_of[a].i = map[v];
    }
  free(map);
  free(original);
  return result;
}

void delete_fields(scalar* list) {
  if (!all || !list) return;
  for (scalar s : each(list)) {
    if (!is_slot(s) || s.i >= nvar()) continue;
    Attributes& head = _attribute[s.i];
    if (head.block < 1 || head.freed) continue;
    for (int i = 0; i < head.block; i++) {
      if (head.on_delete) head.on_delete({s.i + i});
      Attributes& a = _attribute[s.i + i];
      free(a.name);
      a.name = nullptr;
      free(a.boundary);
      a.boundary = nullptr;
      free(a.homogeneous);
      a.homogeneous = nullptr;
      free(a.depends);
      a.depends = nullptr;
      a.freed = 1;
    }
  }
  if (list == all) {
    all[0].i = -1;
    if (baseblock) baseblock[0].i = -1;
  } else {
    for (scalar s : each(list)) {
      if (!is_slot(s) || s.i >= nvar() || _attribute[s.i].block < 1) continue;
      remove_entries(all, s, _attribute[s.i].block);
      remove_entries(baseblock, s, 1);
    }
  }
  fit_scalar_storage();
}

void boundary_flux(const vector* list) {
  scalar* lists[3] = {nullptr, nullptr, nullptr};
  for (vector v : each(const_cast<vector*>(list)))
    for (int a = 0; a < dimension; a++) lists[a] = list_append(lists[a], v[a]);
#if OCULEN_DIMENSION == 3
  boundary_face(lists[0], lists[1], lists[2]);
#else
  boundary_face(lists[0], lists[1]);
#endif
  for (scalar* l : lists) free(l);
}

namespace {

// The fields whose dependencies are being added, innermost first: a field
// met again on this path closes a dependency cycle and is not entered.
struct DependencyPath {
  scalar s;
  const DependencyPath* up;
  bool holds(scalar f) const {
    for (const DependencyPath* p = this; p; p = p->up)
      if (p->s == f) return true;
    return false;
  }
};

scalar* add_depends(scalar* list, scalar s, const DependencyPath* up) {
  if (list_lookup(list, s)) return list;
  const DependencyPath here{s, up};
  if (is_slot(s))
    for (scalar d : each(_attribute[s.i].depends))
      if (is_slot(d) && _attribute[d.i].dirty && !here.holds(d)) list = add_depends(list, d, &here);
  return list_append(list, s);
}

void add_depends(ListBuilder& list, scalar s, const DependencyPath* up) {
  if (list.contains(s)) return;
  const DependencyPath here{s, up};
  if (is_slot(s))
    for (scalar d : each(_attribute[s.i].depends))
      if (is_slot(d) && _attribute[d.i].dirty && !here.holds(d)) add_depends(list, d, &here);
  list.append(s);
}

}  // namespace

scalar* list_add_depends(scalar* list, scalar s) { return add_depends(list, s, nullptr); }

void list_add_depends(ListBuilder& list, scalar s) { add_depends(list, s, nullptr); }

void init_field_tables() {
  int n = nvar();
  _attribute = static_cast<Attributes*>(calloc(n > 0 ? n : 1, sizeof(Attributes)));
  OC_CHECK(_attribute != nullptr);
  for (scalar** l : {&all, &baseblock}) {
    *l = static_cast<scalar*>(malloc((n + 1) * sizeof(scalar)));
    OC_CHECK(*l != nullptr);
    for (int i = 0; i < n; i++) (*l)[i].i = i;
    (*l)[n].i = -1;
  }
}

void free_field_tables() {
  delete_fields(all);
  free(all);
  all = nullptr;
  free(baseblock);
  baseblock = nullptr;
  free(_attribute);
  _attribute = nullptr;
  free(_constant);
  _constant = nullptr;
  nconst = 0;
}

// ---------------------------------------------------------------------------
// Boundary value functions and the Cartesian initialisers

double symmetry(Point point, Point, scalar s, void*) { return val(s, point); }

double antisymmetry(Point point, Point, scalar s, void*) { return -val(s, point); }

// Its own code, so that no folding of identical functions can merge it with
// symmetry: periodic directions are recognised by this address.
double periodic_bc(Point point, Point neighbor, scalar s, void* data) {
  volatile double v = symmetry(point, neighbor, s, data);
  return v;
}

scalar cartesian_init_scalar(scalar s, const char* name) {
  Attributes& a = _attribute[s.i];
  if (name) {
    free(a.name);
    a.name = copy_string(name);
  }
  if (a.block == 0) a.block = 1;
  if (!a.boundary) {
    a.boundary = static_cast<bc_function*>(malloc(nboundary * sizeof(bc_function)));
    OC_CHECK(a.boundary != nullptr);
  }
  if (!a.homogeneous) {
    a.homogeneous = static_cast<bc_function*>(malloc(nboundary * sizeof(bc_function)));
    OC_CHECK(a.homogeneous != nullptr);
  }
  for (int d = 0; d < nboundary; d++)
    a.boundary[d] = a.homogeneous[d] = d < 2 * dimension ? default_scalar_bc[d] : symmetry;
  a.gradient = nullptr;
  for (int c = 0; c < dimension; c++) {
    a.stagger[c] = 0;
    a.component_of[c].i = -1;
  }
  a.face = 0;
  return s;
}

scalar cartesian_init_vertex_scalar(scalar s, const char* name) {
  cartesian_init_scalar(s, name);
  Attributes& a = _attribute[s.i];
  for (int c = 0; c < dimension; c++) a.stagger[c] = -1;
  for (int d = 0; d < nboundary; d++) a.boundary[d] = a.homogeneous[d] = nullptr;
  return s;
}

vector cartesian_init_vector(vector v, const char* name) {
  for (int c = 0; c < dimension; c++) {
    if (name) {
      char* n = join(name, axis_extension[c]);
      cartesian_init_scalar(v[c], n);
      free(n);
    } else {
      cartesian_init_scalar(v[c], nullptr);
    }
    _attribute[v[c].i].component_of = v;
  }
  Attributes& x = _attribute[v.x.i];
  for (int d = 0; d < nboundary; d++)
    x.boundary[d] = x.homogeneous[d] = d < 2 * dimension ? default_vector_bc[d] : antisymmetry;
  return v;
}

vector cartesian_init_face_vector(vector v, const char* name) {
  cartesian_init_vector(v, name);
  for (int c = 0; c < dimension; c++) {
    _attribute[v[c].i].stagger[c] = -1;
    _attribute[v[c].i].face = 1;
  }
  Attributes& x = _attribute[v.x.i];
  for (int d = 0; d < nboundary; d++) x.boundary[d] = x.homogeneous[d] = nullptr;
  return v;
}

tensor cartesian_init_tensor(tensor t, const char* name) {
  for (int r = 0; r < dimension; r++) {
    if (name) {
      char* n = join(name, axis_extension[r]);
      cartesian_init_vector(t[r], n);
      free(n);
    } else {
      cartesian_init_vector(t[r], nullptr);
    }
  }
#if OCULEN_DIMENSION == 3
  OC_CHECK(false);
#else
  // Boundary and homogeneous tables pair the components differently.
  for (int b = 0; b < nboundary; b++) {
    bc_function S = b < 4 ? default_scalar_bc[b] : symmetry;
    bc_function V = b < 4 ? default_vector_bc[b] : antisymmetry;
    _attribute[t.x.x.i].boundary[b] = _attribute[t.y.x.i].boundary[b] = S;
    _attribute[t.x.x.i].homogeneous[b] = _attribute[t.y.y.i].homogeneous[b] = S;
    _attribute[t.x.y.i].boundary[b] = _attribute[t.y.y.i].boundary[b] = V;
    _attribute[t.x.y.i].homogeneous[b] = _attribute[t.y.x.i].homogeneous[b] = V;
  }
#endif
  return t;
}

void cartesian_scalar_clone(scalar clone_s, scalar src_s) {
  Attributes& src = _attribute[src_s.i];
  Attributes& clone = _attribute[clone_s.i];
  OC_CHECK(src.block > 0 && clone.block == src.block);
  char* name = clone.name;
  bc_function* boundary = clone.boundary;
  bc_function* homogeneous = clone.homogeneous;
  free(clone.depends);
  clone = src;
  clone.name = name;
  clone.boundary = boundary;
  clone.homogeneous = homogeneous;
  for (int d = 0; d < nboundary; d++) {
    clone.boundary[d] = src.boundary[d];
    clone.homogeneous[d] = src.homogeneous[d];
  }
  clone.depends = list_copy(src.depends);
}

symmetric_tensor init_symmetric_tensor(symmetric_tensor t, const char* name) {
  return init_tensor(t, name);
}

void cartesian_boundary_level(scalar* list, int level) {
  if (!boundaries) return;
  // Level -1 stands for every level.
  int first = level, last = level;
  if (level < 0) {
    first = 0;
    last = grid ? grid->depth : -1;
  }
  for (int l = first; l <= last; l++)
    for (Boundary** b = boundaries; *b; b++)
      if ((*b)->fill_level) (*b)->fill_level(*b, list, l);
}

#if OCULEN_DIMENSION == 3
void cartesian_boundary_face(scalar* x, scalar* y, scalar* z) {
  for (scalar* l : {x, y, z})
#else
void cartesian_boundary_face(scalar* x, scalar* y) {
  for (scalar* l : {x, y})
#endif
    for (scalar s : each(l)) _attribute[s.i].dirty = 2;
}

void cartesian_methods() {
  init_scalar = cartesian_init_scalar;
  init_vertex_scalar = cartesian_init_vertex_scalar;
  init_vector = cartesian_init_vector;
  init_face_vector = cartesian_init_face_vector;
  init_tensor = cartesian_init_tensor;
  boundary_level = cartesian_boundary_level;
  boundary_face = cartesian_boundary_face;
  scalar_clone = cartesian_scalar_clone;
  debug = cartesian_debug;
}

int new_bid() {
  int b = nboundary++;
  for (scalar s : each(all)) {
    Attributes& a = _attribute[s.i];
    for (bc_function** table : {&a.boundary, &a.homogeneous}) {
      bc_function* grown =
          static_cast<bc_function*>(realloc(*table, nboundary * sizeof(bc_function)));
      OC_CHECK(grown != nullptr);
      *table = grown;
    }
  }
  for (scalar s : each(all)) {
    Attributes& a = _attribute[s.i];
    if (a.component_of.x.i < 0) {
      a.boundary[b] = a.homogeneous[b] = symmetry;
    } else if (a.component_of.x == s) {
      vector v = a.component_of;
      for (int c = 0; c < dimension; c++)
        _attribute[v[c].i].boundary[b] = _attribute[v[c].i].homogeneous[b] = symmetry;
      a.boundary[b] = a.homogeneous[b] = a.face ? nullptr : antisymmetry;
    }
  }
  return b;
}

void periodic_boundary(int d) {
  for (scalar s : each(all)) {
    Attributes& a = _attribute[s.i];
    bool vertex = true;
    for (int c = 0; c < dimension; c++) vertex = vertex && a.stagger[c] == -1;
    if (a.boundary) a.boundary[d] = vertex ? nullptr : periodic_bc;
    if (a.homogeneous) a.homogeneous[d] = vertex ? nullptr : periodic_bc;
  }
  for (scalar s : each(all)) {
    Attributes& a = _attribute[s.i];
    if (!a.face || a.component_of.x.i < 0) continue;
    Attributes& x = _attribute[a.component_of.x.i];
    if (x.boundary) x.boundary[d] = nullptr;
    if (x.homogeneous) x.homogeneous[d] = nullptr;
  }
  default_scalar_bc[d] = default_vector_bc[d] = periodic_bc;
}

void periodic(int dir) {
#if OCULEN_DIMENSION == 3
  OC_CHECK(dir <= back);
#else
  OC_CHECK(dir <= bottom);
#endif
  OC_CHECK(dir >= 0);
  int axis = dir / 2;
  periodic_boundary(2 * axis);
  periodic_boundary(2 * axis + 1);
  Period[axis] = 1;
}

const char* plot_variable(const char* name, char* buf, size_t n) {
  size_t i = 0;
  for (; name && name[i] && i + 1 < n; i++) {
    char c = name[i];
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    buf[i] = word ? c : '_';
  }
  buf[i] = '\0';
  return buf;
}

#if OCULEN_DIMENSION == 3
void output_cells(FILE* fp, double cx, double cy, double cz, double size) {
  const double c[3] = {cx, cy, cz};
#else
void output_cells(FILE* fp, double cx, double cy, double size) {
  const double c[2] = {cx, cy};
#endif
  const double origin[3] = {X0, Y0, Z0};
  foreach_leaf([&](const Point& p) {
    double delta = L0 / static_cast<double>(int64_t(1) << p.level);
    double x[3];
    for (int a = 0; a < dimension; a++) {
      x[a] = origin[a] + delta * (index_along(p, a) - GHOSTS + 0.5);
      if (size > 0 && (x[a] < c[a] - size || x[a] > c[a] + size)) return;
    }
    double h = delta / 2;
#if OCULEN_DIMENSION == 3
    double lo = x[2] - h, hi = x[2] + h;
    fprintf(fp, "%g %g %g\n%g %g %g\n%g %g %g\n%g %g %g\n%g %g %g\n\n", x[0] - h, x[1] - h, lo,
            x[0] - h, x[1] + h, lo, x[0] + h, x[1] + h, lo, x[0] + h, x[1] - h, lo, x[0] - h,
            x[1] - h, lo);
    fprintf(fp, "%g %g %g\n%g %g %g\n\n", x[0] - h, x[1] - h, lo, x[0] - h, x[1] - h, hi);
    fprintf(fp, "%g %g %g\n%g %g %g\n\n", x[0] - h, x[1] + h, lo, x[0] - h, x[1] + h, hi);
    fprintf(fp, "%g %g %g\n%g %g %g\n%g %g %g\n%g %g %g\n%g %g %g\n\n", x[0] - h, x[1] - h, hi,
            x[0] - h, x[1] + h, hi, x[0] + h, x[1] + h, hi, x[0] + h, x[1] - h, hi, x[0] - h,
            x[1] - h, hi);
    fprintf(fp, "%g %g %g\n%g %g %g\n\n", x[0] + h, x[1] - h, lo, x[0] + h, x[1] - h, hi);
    fprintf(fp, "%g %g %g\n%g %g %g\n\n", x[0] + h, x[1] + h, lo, x[0] + h, x[1] + h, hi);
#else
    fprintf(fp, "%g %g\n%g %g\n%g %g\n%g %g\n%g %g\n\n", x[0] - h, x[1] - h, x[0] - h, x[1] + h,
            x[0] + h, x[1] + h, x[0] + h, x[1] - h, x[0] - h, x[1] - h);
#endif
  });
  fflush(fp);
}

void cartesian_debug(Point p) {
  const double origin[3] = {X0, Y0, Z0};
  double delta = L0 / static_cast<double>(int64_t(1) << p.level);
  double x[3] = {0, 0, 0};
  for (int a = 0; a < dimension; a++) x[a] = origin[a] + delta * (index_along(p, a) - GHOSTS + 0.5);
  // A file that cannot be opened is skipped.
  if (FILE* fp = fopen("cells", "w")) {
#if OCULEN_DIMENSION == 3
    output_cells(fp, x[0], x[1], x[2], 4 * delta);
#else
    output_cells(fp, x[0], x[1], 4 * delta);
#endif
    fclose(fp);
  }
  if (FILE* fp = fopen("stencil", "w")) {
    for (scalar s : each(all))
      fprintf(fp, dimension == 3 ? "x y z %s " : "x y %s ", _attribute[s.i].name);
    fputc('\n', fp);
    for (int di = -2; di <= 2; di++)
      for (int dj = -2; dj <= 2; dj++)
        for (int dk = (dimension == 3 ? -2 : 0); dk <= (dimension == 3 ? 2 : 0); dk++) {
          Point q = offset(p, di, dj, dk);
          Cell* c = allocated_cell(q);
          const int d[3] = {di, dj, dk};
          for (scalar s : each(all)) {
            for (int a = 0; a < dimension; a++)
              fprintf(fp, "%g ", x[a] + d[a] * delta + _attribute[s.i].stagger[a] * delta / 2.);
            if (c)
              fprintf(fp, "%g ", value(c, s));
            else
              fputs("n/a ", fp);
          }
          fputc('\n', fp);
        }
    fclose(fp);
  }
  char var[256];
  if (FILE* fp = fopen("debug.plot", "w")) {
    fputs("set term x11\nset size ratio -1\nset key outside\n", fp);
    for (scalar s : each(all))
      fprintf(fp, "%s = %d\n", plot_variable(_attribute[s.i].name, var, sizeof var), s.i);
    fclose(fp);
  }
  const char* first = nvar() > 0 && _attribute[0].name ? _attribute[0].name : "";
  plot_variable(first, var, sizeof var);
  const char* hint =
      dimension == 3
          ? "  load 'debug.plot'\n  v=%s\n  splot '%s' w l lc 0, '%s' u 1+4*v:2+4*v:3+4*v:4+4*v w "
            "labels tc lt 1 title columnhead(4+4*v)"
          : "  load 'debug.plot'\n  v=%s\n  plot '%s' w l lc 0, '%s' u 1+3*v:2+3*v:3+3*v w labels "
            "tc lt 1 title columnhead(3+3*v)";
  fputs("Last point stencils can be displayed using (in gnuplot)\n", stderr);
  fprintf(stderr, hint, var, "cells", "stencil");
  fflush(stderr);
  if (FILE* fp = fopen("plot", "w")) {
    fputs("Last point stencils can be displayed using (in gnuplot)\n", fp);
    fprintf(fp, hint, var, "cells", "stencil");
    fclose(fp);
  }
}

// ---------------------------------------------------------------------------
// Boundary objects

void add_boundary(Boundary* b) {
  int n = 0;
  if (boundaries)
    while (boundaries[n]) n++;
  Boundary** grown = static_cast<Boundary**>(realloc(boundaries, (n + 2) * sizeof(Boundary*)));
  OC_CHECK(grown != nullptr);
  boundaries = grown;
  boundaries[n] = b;
  boundaries[n + 1] = nullptr;
}

void free_boundaries() {
  if (!boundaries) return;
  for (Boundary** b = boundaries; *b; b++) {
    if ((*b)->destroy)
      (*b)->destroy(*b);
    else
      free(*b);
  }
  free(boundaries);
  boundaries = nullptr;
}

}  // namespace oc
