// The adaptive tree: cells and their per-level index and pools, neighbour
// counts, growth of the value block, creation and destruction of the tree,
// the flat caches of leaves, faces, vertices and per-level cells with their
// lazy rebuild, point location, and the cell loops over those caches.
#pragma once

#include <cstdint>
#include <vector>

#include "config.h"
#include "check.h"
#include "grid/cartesian-common.h"
#include "grid/memindex.h"
#include "grid/mempool.h"

namespace oc {

// ---------------------------------------------------------------------------
// Cells

// Header of every cell; the values follow it, slot s being double number s
// (room for every slot in use, see Tree::cell_stride).
struct Cell {
  uint16_t flags;
  uint16_t neighbors;  // refined cells in the 3^dimension block around it
  int32_t pid;         // 0 domain; -(d + 1) ghost beyond direction d
};
static_assert(sizeof(Cell) == 8, "the cell header is 8 bytes");

enum CellFlags : uint16_t {
  active = 1,
  leaf = 2,
  vertex_mark = 8,  // already listed in `vertices` (cache rebuild)
  refined = 0x10,   // ghost listed in `boundary_cells`; refined by adaptation
  too_fine = 0x20,
  too_coarse = 0x40,
  just_fine = 0x80,
  // Refined by a bulk builder, its neighbours not yet counted; until its
  // level is built, its pid is the number of its children's block.
  counts_pending = 0x100,
};

// Bytes between consecutive cells of a child block, header included (see
// Tree::cell_stride).
inline size_t cell_size();
inline double* cell_values(Cell* c) {
  return reinterpret_cast<double*>(reinterpret_cast<char*>(c) + sizeof(Cell));
}
inline const double* cell_values(const Cell* c) {
  return reinterpret_cast<const double*>(reinterpret_cast<const char*>(c) + sizeof(Cell));
}
// The value of s in the cell (constant fields included).
inline double value(const Cell* c, scalar s) {
  return s.i >= _NVARMAX ? constant_value(s) : cell_values(c)[s.i];
}
// The storage of slot s in the cell.
inline double& value_ref(Cell* c, scalar s) { return cell_values(c)[s.i]; }

inline bool is_leaf(const Cell* c) { return c->flags & leaf; }
inline bool is_active(const Cell* c) { return c->flags & active; }
inline bool is_local(const Cell* c) { return c->pid == 0; }

// Children per cell.
inline constexpr int nchildren = 1 << dimension;

// The deepest level the index can hold in either build: positions run to
// 2^level + 4 along an axis, which an int holds up to level 30.
inline constexpr int grid_max_depth = 30;

// ---------------------------------------------------------------------------
// Caches

#if OCULEN_DIMENSION == 3
struct CacheEntry {
  int i, j, k, level, flags;
};
struct LevelCacheEntry {
  int i, j, k;
};
#else
struct CacheEntry {
  int i, j, level, flags;
};
struct LevelCacheEntry {
  int i, j;
};
#endif

// Growable list of positions; grows and is trimmed in steps of 128.
struct Cache {
  CacheEntry* entries;
  int n, nm;
};
struct LevelCache {
  LevelCacheEntry* entries;
  int n, nm;
};

// ---------------------------------------------------------------------------
// The tree

struct TreeLevel {
  Memindex* m;
  Mempool* pool;   // child groups of this level (none at level 0)
  int64_t groups;  // child groups taken from the pool
  int len;         // 2^level + 4 positions per direction
};

struct Tree {
  int64_t local_leaves, total_leaves;
  int depth;
  int cache_depth;
  TreeLevel** levels;  // indexable from -1 (NULL) to depth
  Cache leaves, faces, vertices, refined_cells;
  // One LevelCache per level, 0 to depth.
  LevelCache* active_cells;
  LevelCache* halo_leaves;
  LevelCache* boundary_cells;
  LevelCache* masked_cells;
  // Bytes of one cell, header included: room for every slot in use (at
  // least) plus spare room left by the last growth, so that the next fields
  // of a command move no cell.
  size_t cell_stride;
  bool caches_stale;         // every cache
  bool level_caches_stale;   // halo_leaves, boundary_cells, masked_cells, the leaf counts
};

// The process-global tree; NULL until init_grid.
extern Tree* grid;

// Grows by one at every change of the set of cells (refinement,
// coarsening, a new tree, the tree freed). Never decreases, never repeats
// across trees.
extern uint64_t tree_changes;

inline size_t cell_size() { return grid->cell_stride; }

// Points and positions.
#if OCULEN_DIMENSION == 3
inline Point make_point(int level, int i, int j, int k) { return {i, j, k, level}; }
inline Point offset(const Point& p, int di, int dj, int dk = 0) {
  return {p.i + di, p.j + dj, p.k + dk, p.level};
}
// Child n (0 .. nchildren - 1, x offset most significant) of p.
inline Point child(const Point& p, int n) {
  return {2 * p.i - GHOSTS + ((n >> 2) & 1), 2 * p.j - GHOSTS + ((n >> 1) & 1),
          2 * p.k - GHOSTS + (n & 1), p.level + 1};
}
inline Point parent(const Point& p) {
  return {(p.i + GHOSTS) / 2, (p.j + GHOSTS) / 2, (p.k + GHOSTS) / 2, p.level - 1};
}
inline Cell* cell_at(const TreeLevel* L, const Point& p) { return mem_data(L->m, p.i, p.j, p.k); }
#else
inline Point make_point(int level, int i, int j) { return {i, j, level}; }
inline Point offset(const Point& p, int di, int dj, int = 0) { return {p.i + di, p.j + dj, p.level}; }
inline Point child(const Point& p, int n) {
  return {2 * p.i - GHOSTS + ((n >> 1) & 1), 2 * p.j - GHOSTS + (n & 1), p.level + 1};
}
inline Point parent(const Point& p) { return {(p.i + GHOSTS) / 2, (p.j + GHOSTS) / 2, p.level - 1}; }
inline Cell* cell_at(const TreeLevel* L, const Point& p) { return mem_data(L->m, p.i, p.j); }
#endif
#if OCULEN_DIMENSION == 3
// Index of p along axis a.
inline int index_along(const Point& p, int a) { return a == 0 ? p.i : a == 1 ? p.j : p.k; }
// The Point of a cache entry.
inline Point entry_point(const CacheEntry& e) { return {e.i, e.j, e.k, e.level}; }
inline Point entry_point(const LevelCacheEntry& e, int level) { return {e.i, e.j, e.k, level}; }
inline Point root_point() { return {GHOSTS, GHOSTS, GHOSTS, 0}; }
#else
inline int index_along(const Point& p, int a) { return a == 0 ? p.i : p.j; }
inline Point entry_point(const CacheEntry& e) { return {e.i, e.j, e.level}; }
inline Point entry_point(const LevelCacheEntry& e, int level) { return {e.i, e.j, level}; }
inline Point root_point() { return {GHOSTS, GHOSTS, 0}; }
#endif
// p moved by d cells along axis a.
inline Point offset_along(const Point& p, int a, int d) {
  return offset(p, a == 0 ? d : 0, a == 1 ? d : 0, a == 2 ? d : 0);
}
// True when axis a is periodic.
inline bool periodic_axis(int a) { return a < dimension && Period[a]; }

// The children of a cell are one block of their level's pool, in child
// order, and blocks stay where they are until realloc_scalar or a
// coarsening: child n is found from the first child without a lookup.
inline Cell* sibling(Cell* first, int n) {
  return reinterpret_cast<Cell*>(reinterpret_cast<char*>(first) + n * cell_size());
}

// The cell at p (which must be a level of the tree), or NULL.
inline Cell* cell_at(const Point& p) { return cell_at(grid->levels[p.level], p); }
// The same, NULL also when p's level is not a level of the tree.
inline Cell* allocated_cell(const Point& p) {
  return p.level >= 0 && p.level <= grid->depth ? cell_at(p) : nullptr;
}
// The value of s at p, which must be allocated.
inline double val(scalar s, const Point& p) { return value(cell_at(p), s); }
// The storage of slot s at p, which must be allocated.
inline double& val_ref(scalar s, const Point& p) { return value_ref(cell_at(p), s); }

// ---------------------------------------------------------------------------
// Cell storage

// Enters the cell at (i, j, k) and at every periodic image of it.
#if OCULEN_DIMENSION == 3
void assign_periodic(Memindex* m, int i, int j, int k, int len, Cell* cell);
#else
void assign_periodic(Memindex* m, int i, int j, int len, Cell* cell);
#endif
// Allocates the children of the cell at p (adding a level when p is at the
// deepest one); nothing when they exist. Returns the first child.
Cell* alloc_children(const Point& p);
// The cell at p is refined: every cell of its block gains one neighbour
// count, allocating children where the count was 0.
void increment_neighbors(const Point& p);
// The refinement of p is undone: releases the children whose count drops to
// 0, and the deepest level when it becomes empty.
void decrement_neighbors(const Point& p);
// A tree built level by level (a bulk reader): the refined cells of a
// level are marked counts_pending, their children's blocks already made
// (and counted in `groups`) and listed in `blocks` in any order, each such
// cell's pid the number of its block there. Sets the counts of the level
// from the marks, gives every other cell with a count a new zeroed block
// (its children taking its pid), appended to `blocks`, and builds the index
// of the next level, still empty, in one go with exact ranges; the marks
// go and each pid is what it was. False, leaving a tree that can only be
// freed, when a marked child would have made refine_cell refine a coarser
// leaf beside it first (the 2:1 balance).
bool bulk_build_level(int level, std::vector<Cell*>& blocks);
// Drops the deepest levels while they hold no child group.
void drop_empty_levels();
// Adds (+1) or drops (-1) the deepest level; recreates the per-level caches.
void update_depth(int inc);
// Grows every cell's value block by `bytes` (datasize grows with it). The
// new bytes are zeroed. Cells move only when the spare room of the last
// growth is used up; the room then grows by half at least.
void realloc_scalar(size_t bytes);
// Fits the cells' storage to the slots in use after fields were freed or a
// freed slot was taken again: storage for every live slot (new bytes
// zeroed), and the room of freed slots at the end given back, with the
// memory, once it is a quarter of a cell or more.
void fit_scalar_storage();
// Sets every slot of the listed fields to `value` in every allocated cell.
void reset(const scalar* list, double value);
// Replaces any tree by a uniform tree of n cells per side (n a power of two,
// else "tree: N must be a power-of-two\n" and exit status 1).
void init_grid(int n);
// Frees the tree and the boundary objects; grid becomes NULL.
void free_grid();
// Fits every level's index to its ranges once a tree has been built (cell
// by cell, the index grows with spare room).
void trim_levels();

// ---------------------------------------------------------------------------
// Caches and point location

// Appends a position; capacity grows by 128 entries when full.
void cache_append(Cache* c, const Point& p, int flags);
void cache_level_append(LevelCache* c, const Point& p);
// Appends a face entry to `faces` and the corners of its faces to
// `vertices`.
void cache_append_face(const Point& p, int flags);
// Trims the capacity to the next multiple of 128 above the count.
void cache_shrink(Cache* c);
// Rebuilds every cache from one walk of the tree; clears caches_stale.
void update_cache_f();
// Rebuilds halo_leaves, boundary_cells, masked_cells and the leaf counts
// only (the lists that the level routines and boundaries use); clears
// level_caches_stale.
void update_level_caches_f();
// True when the tree is a complete uniform tree (builds no list but the
// level caches).
bool tree_is_full();
// The local leaf containing the position, or a Point of level -1.
#if OCULEN_DIMENSION == 3
Point locate(double x, double y, double z);
#else
Point locate(double x, double y);
#endif

// Brings the caches up to date when the tree changed.
inline void update_cache() {
  if (grid->caches_stale) update_cache_f();
}
// Brings the level caches up to date when the tree changed.
inline void update_level_caches() {
  if (grid->level_caches_stale) update_level_caches_f();
}
// The tree changed shape: every cache is stale.
inline void caches_changed() {
  tree_changes++;
  grid->caches_stale = true;
  grid->level_caches_stale = true;
}

// ---------------------------------------------------------------------------
// Cell loops. Leaf and level loops walk the tree (one index look-up per
// child block) in the order of the caches, which they neither build nor
// read; face and vertex loops read their caches. No cell pointer may be
// kept across a field allocation or a refinement, and a leaf or level loop
// must not allocate a field.

template <class F>
inline void tree_walk(F&& visit);
template <class F>
inline void tree_walk_below(const Point& p, Cell* c, F&& visit);

// The local leaves: f(point).
template <class F>
inline void foreach_leaf(F&& f) {
  tree_walk([&](const Point& p, Cell* c) {
    if (!is_leaf(c)) return true;
    if (c->pid == 0) f(p);
    return false;
  });
}

// The local leaves with their storage: f(point, cell).
template <class F>
inline void foreach_leaf_cell(F&& f) {
  tree_walk([&](const Point& p, Cell* c) {
    if (!is_leaf(c)) return true;
    if (c->pid == 0) f(p, c);
    return false;
  });
}

// The local leaves of the subtree of the cell c at p (c included).
template <class F>
inline void foreach_leaf_cell_below(const Point& p, Cell* c, F&& f) {
  tree_walk_below(p, c, [&](const Point& q, Cell* d) {
    if (!is_leaf(d)) return true;
    if (d->pid == 0) f(q, d);
    return false;
  });
}

// The active domain cells of one level with their storage: f(point, cell).
template <class F>
inline void foreach_level_cell(int level, F&& f) {
  if (!grid || level < 0 || level > grid->depth) return;
  tree_walk([&](const Point& p, Cell* c) {
    if (p.level < level) return !is_leaf(c);
    if (c->pid >= 0 && is_active(c)) f(p, c);
    return false;
  });
}

// The active domain cells of one level: f(point).
template <class F>
inline void foreach_level(int level, F&& f) {
  foreach_level_cell(level, [&](const Point& p, Cell*) { f(p); });
}

// The first cell of the child block of p, or NULL when p has no children.
inline Cell* children_of(const Point& p) {
  return p.level < grid->depth ? cell_at(grid->levels[p.level + 1], child(p, 0)) : nullptr;
}

// The 3^dimension block of cells around a position (NULL where there is
// none), fetched with one index look-up per column.
struct Neighborhood {
  Cell* c[dimension == 3 ? 27 : 9];
  // di, dj, dk in -1 .. 1.
  Cell* at(int di, int dj, int dk = 0) const {
    return dimension == 3 ? c[(di + 1) * 9 + (dj + 1) * 3 + dk + 1] : c[(di + 1) * 3 + dj + 1];
  }
};

inline void fetch_neighborhood(const Point& p, Neighborhood& nb) {
  const Memindex* m = grid->levels[p.level]->m;
  Cell** out = nb.c;
  for (int di = -1; di <= 1; di++) {
#if OCULEN_DIMENSION == 3
    for (int dj = -1; dj <= 1; dj++) {
      int start = 0, end = 0;
      Cell* const* column = mem_column(m, p.i + di, p.j + dj, start, end);
      for (int dk = -1; dk <= 1; dk++) {
        int k = p.k + dk;
        *out++ = column && k >= start && k < end ? column[k - start] : nullptr;
      }
    }
#else
    int start = 0, end = 0;
    Cell* const* row = mem_column(m, p.i + di, start, end);
    for (int dj = -1; dj <= 1; dj++) {
      int j = p.j + dj;
      *out++ = row && j >= start && j < end ? row[j - start] : nullptr;
    }
#endif
  }
}

// Entries of a per-level cache (active_cells, halo_leaves, boundary_cells,
// masked_cells) at one level.
template <class F>
inline void foreach_level_cache(const LevelCache* caches, int level, F&& f) {
  const LevelCache& c = caches[level];
  for (int n = 0; n < c.n; n++) f(entry_point(c.entries[n], level));
}

// Faces: f(point, bits) where bit 1 (x), 2 (y), 4 (z) stands for the lower
// face of the cell at point in that direction.
template <class F>
inline void foreach_face(F&& f) {
  update_cache();
  const Cache& c = grid->faces;
  for (int n = 0; n < c.n; n++) f(entry_point(c.entries[n]), c.entries[n].flags);
}

// Vertices: the lower corner of the cell at each point.
template <class F>
inline void foreach_vertex(F&& f) {
  update_cache();
  const Cache& c = grid->vertices;
  for (int n = 0; n < c.n; n++) f(entry_point(c.entries[n]));
}

// The 2^dimension children of p, in sibling order.
template <class F>
inline void foreach_child(const Point& p, F&& f) {
  for (int n = 0; n < nchildren; n++) f(child(p, n));
}

// The 3^dimension block around p (p included), the i offset slowest.
template <class F>
inline void foreach_neighbor(const Point& p, F&& f) {
  for (int di = -1; di <= 1; di++)
    for (int dj = -1; dj <= 1; dj++)
      for (int dk = dimension == 3 ? -1 : 0; dk <= (dimension == 3 ? 1 : 0); dk++)
        f(offset(p, di, dj, dk));
}

// Depth-first pre-order walk of the subtree of the cell c at p with an
// explicit stack, children in sibling order, visiting only allocated cells.
// visit(point, cell) returns true to enter the cell's children (when they
// can exist). A visit may refine or coarsen what it visits: blocks of the
// levels above stay put. A block of children at the deepest level (most of
// the cells of a tree) is visited in one go, without a frame of its own.
template <class F>
inline void tree_walk_below(const Point& p, Cell* c, F&& visit) {
  struct Frame {
    Point p;
    Cell* first;  // the block of p's children, NULL when there is none
    int next;
  };
  Frame stack[64];
  int sp = 0;
  // The children of q, entered.
  auto enter = [&](const Point& q) {
    OC_CHECK(sp < 63);
    Cell* first = cell_at(child(q, 0));
    if (first && q.level + 1 == grid->depth) {
      for (int n = 0; n < nchildren; n++) {
        Point r = child(q, n);
        if (visit(r, sibling(first, n)) && r.level < grid->depth) {
          // The visit made a deeper level: the rest on frames.
          stack[sp++] = {q, first, n + 1};
          stack[sp++] = {r, cell_at(child(r, 0)), 0};
          return;
        }
      }
      return;
    }
    stack[sp++] = {q, first, 0};
  };
  if (!c || !visit(p, c) || p.level >= grid->depth) return;
  enter(p);
  while (sp > 0) {
    Frame& top = stack[sp - 1];
    if (top.next == nchildren || !top.first) {
      sp--;
      continue;
    }
    int n = top.next++;
    Point q = child(top.p, n);
    if (visit(q, sibling(top.first, n)) && q.level < grid->depth) enter(q);
  }
}

// The same from the root.
template <class F>
inline void tree_walk(F&& visit) {
  Point root = root_point();
  tree_walk_below(root, cell_at(root), visit);
}

}  // namespace oc
