// Fields of the grid: handles (scalar, vector, tensor, constant fields), the
// lists of handles, the attribute table `_attribute` with its slot
// allocator, deletion and cloning, the constant fields, the grid method
// table, the Cartesian field initialisers and the boundary value functions,
// and the domain globals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "config.h"

namespace oc {

// ---------------------------------------------------------------------------
// Handles and positions

// Handles below _NVARMAX are slots of `_attribute` and of every cell's value
// block; handles from _NVARMAX upward are constant fields.
inline constexpr int _NVARMAX = 65536;

// A field handle. A negative handle ends a list.
struct scalar {
  int i;
  friend bool operator==(scalar, scalar) = default;
};

// `dimension` components x, y[, z], addressable by axis.
template <typename T, int D>
struct Components;
template <typename T>
struct Components<T, 2> {
  T x, y;
  T& operator[](int a) { return a == 0 ? x : y; }
  const T& operator[](int a) const { return a == 0 ? x : y; }
  friend bool operator==(const Components&, const Components&) = default;
};
template <typename T>
struct Components<T, 3> {
  T x, y, z;
  T& operator[](int a) { return a == 0 ? x : a == 1 ? y : z; }
  const T& operator[](int a) const { return a == 0 ? x : a == 1 ? y : z; }
  friend bool operator==(const Components&, const Components&) = default;
};

using vector = Components<scalar, dimension>;  // components x, y[, z]
using tensor = Components<vector, dimension>;  // rows x, y[, z]
using ivector = Components<int, dimension>;    // per-axis ints (stagger)

// A symmetric tensor shares its off-diagonal slots; its layout is a tensor's.
using symmetric_tensor = tensor;

// The position of one cell: indices (with GHOSTS ghost layers on each side)
// and level.
#if OCULEN_DIMENSION == 3
struct Point {
  int i, j, k, level;
};
#else
struct Point {
  int i, j, level;
};
#endif

inline constexpr int GHOSTS = 2;

// The missing value, skipped by statistics and averages.
inline constexpr double nodata = 1e30;

// Set at start-up to the NaN bit pattern 0x7ff0000000000001: the value of
// ghost cells that no boundary rule reaches.
extern double undefined;

// ---------------------------------------------------------------------------
// Function types

// Boundary value function: the value for the ghost-side cell `neighbor` of
// field s, from the domain-side cell `point`; `data` is always NULL.
using bc_function = double (*)(Point point, Point neighbor, scalar s, void* data);
// Operators moving values between levels (prolongation, restriction, refine,
// coarsen).
using field_operator = void (*)(Point point, scalar s);
// Slope limiter.
using gradient_function = double (*)(double, double, double);

// ---------------------------------------------------------------------------
// The attribute table

struct Attributes {
  bc_function* boundary;     // one per boundary id (nboundary entries)
  bc_function* homogeneous;  // the same for homogeneous conditions
  gradient_function gradient;
  void (*on_delete)(scalar);
  char* name;  // owned
  ivector stagger;       // per axis 0 (centred) or -1 (lower face/vertex)
  vector component_of;   // the vector this scalar belongs to; -1s when none
  int face;              // 0 ordinary, 1 face-vector component, 2 promoted face scalar
  char no_dump;
  char freed;
  int block;             // block size on a block's first slot, -j on member j
  scalar* depends;       // fields read by this field's boundary conditions
  char stencil_input, stencil_output;
  int stencil_width;
  int dirty;             // 0 clean, 1 boundary needed, 2 faces set, halo pending
  field_operator prolongation, restriction, refine, coarsen;
  vector normal_field;
  uint64_t changes;      // see field_changes
};

extern Attributes* _attribute;
// Value bytes per cell, 8 per slot; nvar = datasize / 8.
extern size_t datasize;
// Every live slot in allocation order / the first slot of every block.
extern scalar* all;
extern scalar* baseblock;
// Values of the constant fields: handle 65536 + k holds _constant[k].
extern double* _constant;
extern int nconst;

// Change counts of the cell values, for results kept between commands (a
// field's statistics): a result computed from s while field_changes(s)
// and tree_changes held the same numbers as now still holds. A slot's
// count moves when a loop declares a write of it, when it is allocated, and
// for every slot when values are read in bulk (a snapshot). The fields'
// counts are drawn from one global count, so a number never comes back;
// the tree's count (defined with the tree) moves with every change of the
// cells.
extern uint64_t change_count, all_changed_at, tree_changes;
// The values of s may have changed.
inline void mark_changed(int slot);
// Every field's values may have changed.
inline void mark_all_changed() { all_changed_at = ++change_count; }
// The tree's cells changed.
inline void mark_tree_changed() { ++tree_changes; }

// Number of slots (allocated or freed) in the table.
inline int nvar() { return static_cast<int>(datasize / sizeof(double)); }
// True for a handle of the attribute table (not a constant, not an end).
inline bool is_slot(scalar s) { return s.i >= 0 && s.i < _NVARMAX; }
inline bool is_constant(scalar s) { return s.i >= _NVARMAX; }
inline Attributes& attr(scalar s) { return _attribute[s.i]; }
// The value of a constant field.
inline double constant_value(scalar s) { return _constant[s.i - _NVARMAX]; }
inline void mark_changed(int slot) {
  if (slot >= 0 && slot < _NVARMAX) _attribute[slot].changes = ++change_count;
}
// The change count of s (constant fields: only bulk reads change them).
inline uint64_t field_changes(scalar s) {
  uint64_t own = is_slot(s) ? attr(s).changes : 0;
  return own > all_changed_at ? own : all_changed_at;
}

// ---------------------------------------------------------------------------
// Lists: arrays ended by a negative first handle, NULL for the empty list.
// Appends reallocate to exactly length + 2 entries and return the possibly
// moved array.

// Range over a scalar, vector or tensor list: for (scalar s : each(list)).
template <typename T>
struct ListRange {
  T* list;
  static bool ends(const scalar& s) { return s.i < 0; }
  template <typename U>
  static bool ends(const U& u) { return ends(u.x); }
  struct iterator {
    T* p;
    T& operator*() const { return *p; }
    iterator& operator++() {
      ++p;
      return *this;
    }
    bool operator!=(std::nullptr_t) const { return p && !ends(*p); }
  };
  iterator begin() const { return {list}; }
  std::nullptr_t end() const { return nullptr; }
};
template <typename T>
ListRange<T> each(T* list) {
  return {list};
}

// Number of entries.
int list_len(const scalar* list);
// Appends s.
scalar* list_append(scalar* list, scalar s);
// Inserts s at the head.
scalar* list_prepend(scalar* list, scalar s);
// Appends s unless present.
scalar* list_add(scalar* list, scalar s);
// True when s is in the list.
bool list_lookup(const scalar* list, scalar s);
// A new list with the same entries; NULL for an empty list.
scalar* list_copy(const scalar* list);
// A new list with a's entries then b's; NULL when both are empty.
scalar* list_concat(const scalar* a, const scalar* b);
// Writes "{name,name,...}\n".
void list_print(const scalar* list, FILE* fp);

// Builds a scalar list in time linear in its length, for lists of up to
// every field: appends do not walk the list, and `add` finds the fields
// already in it through a mark per slot. The result is the C form.
class ListBuilder {
 public:
  bool contains(scalar s) const;
  // Appends s.
  void append(scalar s);
  // Appends s unless present.
  void add(scalar s) {
    if (!contains(s)) append(s);
  }
  bool empty() const { return items_.empty(); }
  // The list (NULL when empty), which the caller frees; the builder is
  // left empty.
  scalar* release();

 private:
  std::vector<scalar> items_;
  std::vector<bool> marked_;     // by slot
  std::vector<scalar> others_;  // constant fields, few
};

// Number of entries of a vector list.
int vectors_len(const vector* list);
// Appends v.
vector* vectors_append(vector* list, vector v);
// Appends v unless an entry equal in every component is present.
vector* vectors_add(vector* list, vector v);
// A copy; NULL for an empty list.
vector* vectors_copy(const vector* list);
// Consecutive groups of `dimension` scalars as vectors (check "s->i >= 0").
vector* vectors_from_scalars(const scalar* list);
// Number of entries of a tensor list.
int tensors_len(const tensor* list);
// Appends t.
tensor* tensors_append(tensor* list, tensor t);
// Consecutive groups of `dimension` vectors as tensors (check "v->x.i >= 0").
tensor* tensors_from_vectors(const vector* list);

// ---------------------------------------------------------------------------
// Slot allocation and field construction

// Reserves n consecutive slots (reusing the first run of n freed ones, else
// growing the table and every cell) named name+extension, name1+extension,
// ...; returns the first. No grid method is called.
scalar alloc_block_scalar(const char* name, const char* extension, int n);
// The slots of `count` calls of alloc_block_scalar(name, "", 1), into
// out[0..count), in one pass over the table: the freed slots in order,
// then new ones at its end, with every cell grown once.
void alloc_scalars(const char* name, int count, scalar* out);
// alloc_block_scalar, then `init_scalar` on each slot.
scalar new_block_scalar(const char* name, const char* extension, int n);
// One field set up by `init_scalar`.
scalar new_scalar(const char* name);
// One field on the lower cell vertices, set up by `init_vertex_scalar`.
scalar new_vertex_scalar(const char* name);
// Components name.x, name.y[, name.z], set up by `init_vector`.
vector new_vector(const char* name);
// The same, set up by `init_face_vector`.
vector new_face_vector(const char* name);
// One block of n slots per component; returns the vector of first slots.
vector new_block_vector(const char* name, int n);
vector new_block_face_vector(const char* name, int n);
// Components name.x.x, name.x.y, ...; the 3D `init_tensor` aborts.
tensor new_tensor(const char* name);
// Diagonal slots first, off-diagonal slots shared.
symmetric_tensor new_symmetric_tensor(const char* name);

// Constant fields: the value of handle s, or of handle 65536 + i.
void init_const_scalar(scalar s, const char* name, double value);
scalar new_const_scalar(const char* name, int i, double value);
void init_const_vector(vector v, const char* name, const double* values);
vector new_const_vector(const char* name, int i, const double* values);

// New fields copying the listed ones (vectors stay linked); NULL for an
// empty list.
scalar* list_clone(const scalar* list);
// Deletes the listed fields (whole blocks through their first slot); their
// slots are reused by later allocations. `delete_fields(all)` empties `all`
// and `baseblock`.
void delete_fields(scalar* list);
// Calls `boundary_face` with the x, y[, z] components of the vectors.
void boundary_flux(const vector* list);
// The list with s appended after its dirty dependencies.
scalar* list_add_depends(scalar* list, scalar s);
// The same on a list being built.
void list_add_depends(ListBuilder& list, scalar s);

// Creates the empty attribute table and the empty lists `all` and
// `baseblock` (the start-up state).
void init_field_tables();
// Deletes every field and frees the attribute table, the lists and
// `_constant`.
void free_field_tables();

// The constant fields of the start-up state (their handles are fixed).
#if OCULEN_DIMENSION == 3
inline constexpr vector zerof = {{65536}, {65537}, {65538}};
inline constexpr vector unityf = {{65539}, {65540}, {65541}};
inline constexpr scalar unity = {65542};
inline constexpr scalar zeroc = {65543};
#else
inline constexpr vector zerof = {{65536}, {65537}};
inline constexpr vector unityf = {{65538}, {65539}};
inline constexpr scalar unity = {65540};
inline constexpr scalar zeroc = {65541};
#endif
// Face and cell metrics: constant fields unless a solver makes them slots.
extern vector fm;
extern scalar cm;
// Sets zerof, unityf, unity, zeroc, fm and cm to their start-up values.
void init_constant_fields();

// ---------------------------------------------------------------------------
// Grid method table (all NULL until a method set is installed)

extern scalar (*init_scalar)(scalar s, const char* name);
extern scalar (*init_vertex_scalar)(scalar s, const char* name);
extern vector (*init_vector)(vector v, const char* name);
extern vector (*init_face_vector)(vector v, const char* name);
extern tensor (*init_tensor)(tensor t, const char* name);
extern void (*boundary_level)(scalar* list, int level);
#if OCULEN_DIMENSION == 3
extern void (*boundary_face)(scalar* x, scalar* y, scalar* z);
#else
extern void (*boundary_face)(scalar* x, scalar* y);
#endif
extern void (*scalar_clone)(scalar clone, scalar src);
extern void (*debug)(Point p);
extern void (*restriction)(scalar* list);

// ---------------------------------------------------------------------------
// Boundary ids and value functions

// Box directions; ghost cells beyond direction d carry pid -(d + 1).
#if OCULEN_DIMENSION == 3
enum { right, left, top, bottom, front, back };
#else
enum { right, left, top, bottom };
#endif
// Number of boundary ids (6 in three dimensions, 4 in two).
extern int nboundary;
// Defaults for new fields, per box direction: scalars and the normal
// component of vectors.
extern bc_function default_scalar_bc[2 * dimension];
extern bc_function default_vector_bc[2 * dimension];
// Per axis, 1 when the axis is periodic.
extern ivector Period;

// The value of s at point.
double symmetry(Point point, Point neighbor, scalar s, void* data);
// Minus the value of s at point.
double antisymmetry(Point point, Point neighbor, scalar s, void* data);
// Same value as symmetry, but a distinct function: tells a periodic
// direction from a symmetric one.
double periodic_bc(Point point, Point neighbor, scalar s, void* data);

// Cartesian initialisers (the other method sets build on them). A NULL
// name keeps the current one; the boundary arrays are reused.
// Default functions, centred, no vector.
scalar cartesian_init_scalar(scalar s, const char* name);
// Staggered on every axis, no boundary functions.
scalar cartesian_init_vertex_scalar(scalar s, const char* name);
// Components linked to v; the x component holds the normal-component
// functions.
vector cartesian_init_vector(vector v, const char* name);
// Each component staggered on its axis; the x component has no functions.
vector cartesian_init_face_vector(vector v, const char* name);
// The component vectors; the three-dimensional build then aborts.
tensor cartesian_init_tensor(tensor t, const char* name);
// Copies src's attributes onto clone, keeping clone's name and arrays.
void cartesian_scalar_clone(scalar clone, scalar src);
// Calls fill_level of every Boundary with the list and the level.
void cartesian_boundary_level(scalar* list, int level);
// Marks the listed face components dirty = 2; fills nothing.
#if OCULEN_DIMENSION == 3
void cartesian_boundary_face(scalar* x, scalar* y, scalar* z);
#else
void cartesian_boundary_face(scalar* x, scalar* y);
#endif
// Writes the files "cells", "stencil", "debug.plot" and "plot" about the
// cell at p and a gnuplot hint on stderr.
void cartesian_debug(Point p);
// Installs the Cartesian method set (every pointer but `restriction`).
void cartesian_methods();
// The `init_tensor` method applied to a symmetric tensor.
symmetric_tensor init_symmetric_tensor(symmetric_tensor t, const char* name);

// Adds a boundary id (symmetric for every existing field); returns it.
int new_bid();
// Makes the axis of direction dir periodic (check "dir <= back").
void periodic(int dir);
// Makes direction d periodic for every field and for the defaults.
void periodic_boundary(int d);
// Writes the edges of the leaves (within `size` of the centre on every
// axis; all when size is 0) as gnuplot polylines.
#if OCULEN_DIMENSION == 3
void output_cells(FILE* fp, double cx, double cy, double cz, double size);
#else
void output_cells(FILE* fp, double cx, double cy, double size);
#endif
// `name` with every character outside [A-Za-z0-9_] replaced by '_', in buf
// (of n bytes): safe as a gnuplot variable name.
const char* plot_variable(const char* name, char* buf, size_t n);

// ---------------------------------------------------------------------------
// Boundary objects

// A boundary of the domain: fills ghost cells (`fill_level`) and masked
// cells (`restrict_level`) of one level. `destroy` NULL means plain free().
struct Boundary {
  void (*destroy)(Boundary* b);
  void (*fill_level)(Boundary* b, scalar* list, int level);
  void (*restrict_level)(Boundary* b, scalar* list, int level);
};
// NULL-terminated list, NULL while empty; owns its objects.
extern Boundary** boundaries;
// Appends b to `boundaries`, which then owns it.
void add_boundary(Boundary* b);
// Destroys every Boundary and the list.
void free_boundaries();

// ---------------------------------------------------------------------------
// Domain

// Origin and size of the domain box; N cells per side of the uniform tree.
extern double X0, Y0, Z0, L0;
extern int N;

}  // namespace oc
