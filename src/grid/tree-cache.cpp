// The caches of the tree: one walk rebuilds the lists of leaves, faces,
// vertices and the per-level lists; marks on the cells avoid duplicates.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "grid/tree.h"
#include "threads.h"

namespace oc {

namespace {

inline constexpr int cache_step = 128;

// Capacity grows in steps of 128 entries, by half the capacity once that is
// more, so that filling a cache of millions of entries copies it a few
// times rather than thousands.
template <typename Entry>
void grow(Entry*& entries, int& nm) {
  int more = nm / 2 / cache_step * cache_step;
  nm += more > cache_step ? more : cache_step;
  entries = static_cast<Entry*>(realloc(entries, static_cast<size_t>(nm) * sizeof(Entry)));
  OC_CHECK(entries != nullptr);
}

// Makes room for n entries at once (a multiple of the step): a first
// rebuild of a tree of millions of cells would otherwise copy its caches
// over and over while they grow.
template <typename C>
void reserve(C* c, int64_t n) {
  if (n <= c->nm || n > INT32_MAX - cache_step) return;
  c->nm = static_cast<int>((n + cache_step - 1) / cache_step * cache_step);
  c->entries = static_cast<decltype(c->entries)>(
      realloc(c->entries, static_cast<size_t>(c->nm) * sizeof(*c->entries)));
  OC_CHECK(c->entries != nullptr);
}

template <typename C>
void shrink(C* c) {
  int m = (c->n / cache_step) * cache_step + cache_step;
  if (c->nm > m) {
    c->nm = m;
    OC_CHECK(c->nm > c->n);
    c->entries = static_cast<decltype(c->entries)>(
        realloc(c->entries, static_cast<size_t>(c->nm) * sizeof(*c->entries)));
    OC_CHECK(c->entries != nullptr);
  }
}

// Appends the cell at q to `vertices` unless it carries its mark; c is
// that cell when the caller found it already.
inline void add_vertex(const Point& q, Cell* c = nullptr) {
  if (!c) c = cell_at(q);
  if (c->flags & vertex_mark) return;
  cache_append(&grid->vertices, q, 0);
  c->flags |= vertex_mark;
}

// A face between a local leaf and this neighbour is listed.
inline bool open_neighbor(const Cell* c) { return c->pid < 0 || is_leaf(c) || c->neighbors == 0; }
// A local cell that is neither a leaf nor has children (a halo cell).
inline bool halo_neighbor(const Cell* c) {
  return c && c->pid == 0 && !is_leaf(c) && c->neighbors == 0;
}

// Ghost cells lie outside the interior [2, 2^l + 2) on a non-periodic axis,
// so only a cell in the interior's outer layer can have one in its block.
inline bool next_to_box_boundary(const Point& p) {
  int last = (1 << p.level) + GHOSTS - 1;
  for (int a = 0; a < dimension; a++) {
    int i = index_along(p, a);
    if (!periodic_axis(a) && (i <= GHOSTS || i >= last)) return true;
  }
  return false;
}

// Where a walk puts what it finds for the level caches: straight into the
// tree's caches, the ghost cells listed once with their mark. `ghost` is
// given every cell of the index beyond the box next to a domain cell.
struct TreeLevelLists {
  int64_t leaves = 0;
  void leaf() { leaves++; }
  void halo_leaf(const Point& p) { cache_level_append(&grid->halo_leaves[p.level], p); }
  void masked(const Point& p) { cache_level_append(&grid->masked_cells[p.level], p); }
  void ghost(const Point& q, Cell* n) {
    if (n->pid >= 0 || (n->flags & refined)) return;
    cache_level_append(&grid->boundary_cells[q.level], q);
    n->flags |= refined;
  }
};

// Lists the cell at p in the caches: the level caches (through `out`) and
// the leaf count always, the leaves, faces, vertices and active cells when
// `lists`.
template <bool lists, class Out>
void visit_cell(const Point& p, Cell* c, Out& out) {
  Tree* t = grid;
  int l = p.level;
  if (c->pid >= 0) {
    if (lists && is_active(c)) cache_level_append(&t->active_cells[l], p);
    if (next_to_box_boundary(p)) {
      // Only the neighbours beyond the box along some axis can be ghosts
      // (cells inside it are never): the others are not looked at.
      int last = (1 << l) + GHOSTS - 1;
      bool below[3] = {false, false, false}, above[3] = {false, false, false};
      for (int a = 0; a < dimension; a++) {
        int i = index_along(p, a);
        below[a] = !periodic_axis(a) && i <= GHOSTS;
        above[a] = !periodic_axis(a) && i >= last;
      }
      // In the order of foreach_neighbor, one index look-up per column
      // (row in two dimensions) that holds such a neighbour.
      auto beyond = [&](int a, int d) { return (d < 0 && below[a]) || (d > 0 && above[a]); };
      const Memindex* m = t->levels[l]->m;
      for (int di = -1; di <= 1; di++) {
#if OCULEN_DIMENSION == 3
        for (int dj = -1; dj <= 1; dj++) {
          bool whole = beyond(0, di) || beyond(1, dj);
          if (!whole && !below[2] && !above[2]) continue;
          int start = 0, end = 0;
          Cell* const* column = mem_column(m, p.i + di, p.j + dj, start, end);
          if (!column) continue;
          for (int dk = -1; dk <= 1; dk++) {
            int k = p.k + dk;
            if (!(whole || beyond(2, dk)) || k < start || k >= end) continue;
            Cell* n = column[k - start];
            if (n) out.ghost(offset(p, di, dj, dk), n);
          }
        }
#else
        bool whole = beyond(0, di);
        if (!whole && !below[1] && !above[1]) continue;
        int start = 0, end = 0;
        Cell* const* row = mem_column(m, p.i + di, start, end);
        if (!row) continue;
        for (int dj = -1; dj <= 1; dj++) {
          int j = p.j + dj;
          if (!(whole || beyond(1, dj)) || j < start || j >= end) continue;
          Cell* n = row[j - start];
          if (n) out.ghost(offset(p, di, dj), n);
        }
#endif
      }
    }
  } else if (l > 0) {
    Cell* up = cell_at(parent(p));
    if (up && up->pid == 0) out.masked(p);
  }
  if (!is_leaf(c)) return;
  if (c->pid == 0) {
    out.leaf();
    if (c->neighbors > 0) out.halo_leaf(p);
    if (!lists) return;
    cache_append(&t->leaves, p, 0);
    int bits = 0;
    for (int a = 0; a < dimension; a++)
      if (open_neighbor(cell_at(offset_along(p, a, -1)))) bits |= 1 << a;
    if (bits) cache_append(&t->faces, p, bits);
    for (int a = 0; a < dimension; a++) {
      Point q = offset_along(p, a, +1);
      const Cell* n = cell_at(q);
      if (n->pid < 0 || (is_leaf(n) && n->pid != 0) || (!is_leaf(n) && n->neighbors == 0))
        cache_append(&t->faces, q, 1 << a);
    }
    // The corners in child order, column by column of the index.
    const Memindex* m = t->levels[l]->m;
    for (int a = 0; a < 2; a++) {
#if OCULEN_DIMENSION == 3
      for (int b = 0; b < 2; b++) {
        int start = 0, end = 0;
        Cell* const* column = mem_column(m, p.i + a, p.j + b, start, end);
        for (int d = 0; d < 2; d++) {
          int k = p.k + d;
          add_vertex(offset(p, a, b, d), column && k >= start && k < end ? column[k - start] : nullptr);
        }
      }
#else
      int start = 0, end = 0;
      Cell* const* row = mem_column(m, p.i + a, start, end);
      for (int b = 0; b < 2; b++) {
        int j = p.j + b;
        add_vertex(offset(p, a, b), row && j >= start && j < end ? row[j - start] : nullptr);
      }
#endif
    }
  } else if (lists) {
    if (c->pid < 0 && l > 0) {
      Cell* up = cell_at(parent(p));
      if (up && up->pid != 0) return;
    } else if (c->pid < 0) {
      return;
    }
    int bits = 0;
    for (int a = 0; a < dimension; a++)
      if (halo_neighbor(cell_at(offset_along(p, a, -1)))) bits |= 1 << a;
    if (bits) cache_append_face(p, bits);
    for (int a = 0; a < dimension; a++) {
      Point q = offset_along(p, a, +1);
      if (halo_neighbor(cell_at(q))) cache_append_face(q, 1 << a);
    }
  }
}

// visit_cell<false> for a cell of a walk, whose children are entered when
// it has some. Most cells are domain leaves away from the box, which are
// only counted (and listed when a refined neighbour makes them halo
// leaves): those take no call.
template <class Out>
inline bool visit_level_cell(const Point& p, Cell* c, Out& out) {
  if (c->pid == 0 && is_leaf(c) && !next_to_box_boundary(p)) {
    out.leaf();
    if (c->neighbors > 0) out.halo_leaf(p);
    return false;
  }
  visit_cell<false>(p, c, out);
  return !is_leaf(c);
}

// Clears the marks of the boundary cells of the levels above `marked` and
// records the counts of a walk.
void finish_level_caches(int64_t leaves, int marked) {
  Tree* t = grid;
  for (int l = std::min(t->depth, marked - 1); l >= 0; l--)
    foreach_level_cache(t->boundary_cells, l, [](const Point& q) { cell_at(q)->flags &= ~refined; });
  t->local_leaves = t->total_leaves = leaves;
  t->cache_depth = t->depth;
  t->level_caches_stale = false;
}

}  // namespace

void cache_append(Cache* c, const Point& p, int flags) {
  if (c->n >= c->nm) grow(c->entries, c->nm);
  CacheEntry& e = c->entries[c->n++];
  e.i = p.i;
  e.j = p.j;
#if OCULEN_DIMENSION == 3
  e.k = p.k;
#endif
  e.level = p.level;
  e.flags = flags;
}

void cache_level_append(LevelCache* c, const Point& p) {
  if (c->n >= c->nm) grow(c->entries, c->nm);
  LevelCacheEntry& e = c->entries[c->n++];
  e.i = p.i;
  e.j = p.j;
#if OCULEN_DIMENSION == 3
  e.k = p.k;
#endif
}

void cache_append_face(const Point& p, int flags) {
  cache_append(&grid->faces, p, flags);
#if OCULEN_DIMENSION == 3
  if (flags & 1) {
    add_vertex(p);
    add_vertex(offset(p, 0, 0, 1));
    add_vertex(offset(p, 0, 1, 0));
    add_vertex(offset(p, 0, 1, 1));
  }
  if (flags & 2) {
    add_vertex(p);
    add_vertex(offset(p, 1, 0, 0));
    add_vertex(offset(p, 0, 0, 1));
    add_vertex(offset(p, 1, 0, 1));
  }
  if (flags & 4) {
    add_vertex(p);
    add_vertex(offset(p, 0, 1, 0));
    add_vertex(offset(p, 1, 0, 0));
    add_vertex(offset(p, 1, 1, 0));
  }
#else
  if (flags & 1) {
    add_vertex(p);
    add_vertex(offset(p, 0, 1));
  }
  if (flags & 2) {
    add_vertex(p);
    add_vertex(offset(p, 1, 0));
  }
#endif
}

void cache_shrink(Cache* c) { shrink(c); }

void update_cache_f() {
  Tree* t = grid;
  for (int n = 0; n < t->vertices.n; n++) {
    Point q = entry_point(t->vertices.entries[n]);
    if (Cell* c = allocated_cell(q)) c->flags &= ~vertex_mark;
  }
  t->leaves.n = t->faces.n = t->vertices.n = 0;
  LevelCache* level_caches[] = {t->active_cells, t->halo_leaves, t->boundary_cells, t->masked_cells};
  for (LevelCache* lc : level_caches)
    for (int l = 0; l <= t->depth; l++) lc[l].n = 0;

  // Every allocated cell is at most one leaf, one active cell and about
  // one vertex: room for that many, trimmed after the walk.
  int64_t cells = 0;
  for (int l = 0; l <= t->depth; l++) {
    int64_t level_cells = l == 0 ? 1 : t->levels[l]->groups * nchildren;
    reserve(&t->active_cells[l], level_cells);
    cells += level_cells;
  }
  reserve(&t->leaves, cells);
  reserve(&t->faces, cells);
  reserve(&t->vertices, cells);

  TreeLevelLists out;
  tree_walk([&](const Point& p, Cell* c) {
    visit_cell<true>(p, c, out);
    return !is_leaf(c);
  });

  shrink(&t->leaves);
  shrink(&t->faces);
  shrink(&t->vertices);
  for (LevelCache* lc : level_caches)
    for (int l = 0; l <= t->depth; l++) shrink(&lc[l]);
  finish_level_caches(out.leaves, t->depth + 1);
  t->caches_stale = false;
}

namespace {

// The bits of a ghost cell's address, mixed: the top ones pick its slot
// in a table, lower ones its share of a join.
inline uint64_t ghost_mix(const Cell* cell) {
  return (reinterpret_cast<uintptr_t>(cell) >> 3) * 0x9E3779B97F4A7C15ull;
}
inline size_t ghost_hash(const Cell* cell, int bits) { return ghost_mix(cell) >> (64 - bits); }

// What the walk of one subtree finds for the level caches, level by level,
// kept apart until the subtrees are joined in walk order. A ghost cell may
// be next to several subtrees: each lists its candidates (seen ones
// dropped where a small table remembers them) and the join keeps the
// first of each, as one walk does. Made empty; `start` gives it its
// lists on the thread that walks the subtree.

struct SubtreeLevelLists {
  struct Ghost {
    LevelCacheEntry e;
    Cell* cell;
  };
  int64_t leaves = 0;
  std::vector<std::vector<LevelCacheEntry>> halo_list, masked_list;
  std::vector<std::vector<Ghost>> ghost_list;
  static constexpr int seen_bits = 12;
  std::vector<Cell*> seen;

  void start(int depth) {
    halo_list.resize(depth + 1);
    masked_list.resize(depth + 1);
    ghost_list.resize(depth + 1);
    seen.assign(size_t(1) << seen_bits, nullptr);
  }
  static LevelCacheEntry entry(const Point& p) {
#if OCULEN_DIMENSION == 3
    return {p.i, p.j, p.k};
#else
    return {p.i, p.j};
#endif
  }
  void leaf() { leaves++; }
  void halo_leaf(const Point& p) { halo_list[p.level].push_back(entry(p)); }
  void masked(const Point& p) { masked_list[p.level].push_back(entry(p)); }
  // Beyond the box along a closed axis the index holds ghost cells only,
  // and no ghost carries a mark but those of a walk (adaptation marks
  // domain cells): the cell is not read, which spares a first touch of
  // every ghost of the tree.
  void ghost(const Point& q, Cell* n) {
    size_t h = ghost_hash(n, seen_bits);
    if (seen[h] == n) return;
    seen[h] = n;
    ghost_list[q.level].push_back({entry(q), n});
  }
};

// The open table of the ghost cells listed so far: true the first time
// a cell comes. Made for about `count` cells; it doubles when half full,
// so that a share of a join that gets more than its part still ends.
class ListedGhosts {
 public:
  explicit ListedGhosts(size_t count) {
    while ((size_t(1) << bits_) < 2 * count) bits_++;
    listed_.assign(size_t(1) << bits_, 0);
  }
  bool first(Cell* cell) {
    size_t& slot = find(cell);
    if (slot) return false;
    slot = reinterpret_cast<size_t>(cell);
    if (2 * ++used_ > listed_.size()) grow();
    return true;
  }

 private:
  // The slot of the cell, or the empty one where it would go.
  size_t& find(const Cell* cell) {
    const size_t mask = listed_.size() - 1, key = reinterpret_cast<size_t>(cell);
    size_t h = ghost_hash(cell, bits_);
    while (listed_[h] && listed_[h] != key) h = (h + 1) & mask;
    return listed_[h];
  }
  void grow() {
    std::vector<size_t> old(size_t(1) << ++bits_, 0);
    old.swap(listed_);
    for (size_t key : old)
      if (key) find(reinterpret_cast<const Cell*>(key)) = key;
  }

  int bits_ = 1;
  size_t used_ = 0;
  std::vector<size_t> listed_;  // the cells' addresses, 0 for an empty slot
};

// Appends the ghosts of one level that the parts found, in part order,
// each the first time it comes: a table of the cells listed stands for
// the marks of one walk, so that the join reads no cell. Many ghosts are
// shared out among the worker threads by the top bits of their hash, each
// with a table of its own that marks the first comings of its share; the
// marked ones are then copied in order.
void join_ghosts(LevelCache* c, int level, const std::vector<SubtreeLevelLists>& parts) {
  size_t count = 0;
  for (const SubtreeLevelLists& part : parts) count += part.ghost_list[level].size();
  if (!count) return;
  reserve(c, int64_t(c->n) + int64_t(count));
  const int shares = count < (size_t(1) << 16) ? 1 : parallel_lanes(64);
  if (shares == 1) {
    ListedGhosts listed(count);
    for (const SubtreeLevelLists& part : parts)
      for (const SubtreeLevelLists::Ghost& g : part.ghost_list[level])
        if (listed.first(g.cell)) c->entries[c->n++] = g.e;
    return;
  }
  // first[k]: the k-th ghost of the parts in order comes for the first time.
  std::vector<unsigned char> first(count);
  parallel_for(shares, [&](int share) {
    ListedGhosts listed(count / size_t(shares) + 1);
    size_t k = 0;
    for (const SubtreeLevelLists& part : parts)
      for (const SubtreeLevelLists::Ghost& g : part.ghost_list[level]) {
        if (int((ghost_mix(g.cell) >> 8 & 0xffff) * uint64_t(shares) >> 16) == share)
          first[k] = listed.first(g.cell);
        k++;
      }
  });
  // Each part's ghosts that come first, at offsets in part order.
  const int n = static_cast<int>(parts.size());
  std::vector<size_t> begin(size_t(n) + 1, 0), kept(size_t(n) + 1, 0);
  for (int p = 0; p < n; p++) begin[size_t(p) + 1] = begin[size_t(p)] + parts[size_t(p)].ghost_list[level].size();
  parallel_for(n, [&](int p) {
    size_t m = 0;
    for (size_t k = begin[size_t(p)]; k < begin[size_t(p) + 1]; k++) m += first[k];
    kept[size_t(p) + 1] = m;
  });
  for (int p = 0; p < n; p++) kept[size_t(p) + 1] += kept[size_t(p)];
  LevelCacheEntry* out = c->entries + c->n;
  parallel_for(n, [&](int p) {
    const std::vector<SubtreeLevelLists::Ghost>& list = parts[size_t(p)].ghost_list[level];
    LevelCacheEntry* to = out + kept[size_t(p)];
    for (size_t k = 0; k < list.size(); k++)
      if (first[begin[size_t(p)] + k]) *to++ = list[k].e;
  });
  c->n += static_cast<int>(kept[size_t(n)]);
}

// Appends the entries to the level cache, room made at once.
void append_entries(LevelCache* c, const std::vector<LevelCacheEntry>& entries) {
  if (entries.empty()) return;
  reserve(c, int64_t(c->n) + int64_t(entries.size()));
  memcpy(c->entries + c->n, entries.data(), entries.size() * sizeof(LevelCacheEntry));
  c->n += static_cast<int>(entries.size());
}

// The level a walk is split at: the subtrees of its cells are walked apart,
// by the worker threads where there are several.
inline constexpr int split_level = dimension == 3 ? 2 : 3;

}  // namespace

void update_level_caches_f() {
  Tree* t = grid;
  LevelCache* level_caches[] = {t->halo_leaves, t->boundary_cells, t->masked_cells};
  for (LevelCache* lc : level_caches)
    for (int l = 0; l <= t->depth; l++) lc[l].n = 0;
  TreeLevelLists out;
  // The levels whose listed ghosts carry a mark.
  int marked_levels = t->depth + 1;
  // Subtrees pay off from some thousands of child blocks below the split
  // level, whatever the number of threads: their walks read no ghost cell
  // and leave no mark to clear.
  int64_t groups = 0;
  for (int l = split_level + 1; l <= t->depth; l++) groups += t->levels[l]->groups;
  if (groups < 4096) {
    tree_walk([&](const Point& p, Cell* c) { return visit_level_cell(p, c, out); });
  } else {
    // The levels above the split in one walk; each subtree below it has
    // lists of its own, joined level by level in walk order: the lists are
    // those of one walk, the ghosts below the split left unmarked.
    std::vector<std::pair<Point, Cell*>> roots;
    tree_walk([&](const Point& p, Cell* c) {
      if (p.level == split_level) {
        roots.emplace_back(p, c);
        return false;
      }
      visit_cell<false>(p, c, out);
      return !is_leaf(c);
    });
    // The subtrees differ in cost (those at the box walk its ghosts): each
    // thread takes the next one.
    std::vector<SubtreeLevelLists> parts(roots.size());
    parallel_take(static_cast<int>(roots.size()), [&](int, int k) {
      // On the thread's stack while it walks: the counts of the parts
      // beside it in `parts` are other threads' to write.
      SubtreeLevelLists part;
      part.start(t->depth);
      tree_walk_below(roots[k].first, roots[k].second,
                      [&](const Point& p, Cell* c) { return visit_level_cell(p, c, part); });
      parts[k] = std::move(part);
    });
    parallel_for(t->depth - split_level + 1, [&](int n) {
      int l = split_level + n;
      for (SubtreeLevelLists& part : parts) {
        append_entries(&t->halo_leaves[l], part.halo_list[l]);
        append_entries(&t->masked_cells[l], part.masked_list[l]);
      }
    });
    // The ghosts level by level, each join on the worker threads.
    for (int l = split_level; l <= t->depth; l++) join_ghosts(&t->boundary_cells[l], l, parts);
    marked_levels = split_level;
    for (const SubtreeLevelLists& part : parts) out.leaves += part.leaves;
  }
  for (LevelCache* lc : level_caches)
    for (int l = 0; l <= t->depth; l++) shrink(&lc[l]);
  finish_level_caches(out.leaves, marked_levels);
}

bool tree_is_full() {
  update_level_caches();
  // A full tree of depth d has 2^(dimension d) leaves; beyond 62 bits no
  // tree of cells in memory can be full.
  int bits = dimension * grid->cache_depth;
  return bits < 63 && grid->total_leaves == int64_t(1) << bits;
}

#if OCULEN_DIMENSION == 3
Point locate(double x, double y, double z) {
  const double position[3] = {x - X0, y - Y0, z - Z0};
#else
Point locate(double x, double y) {
  const double position[2] = {x - X0, y - Y0};
#endif
  for (int l = grid->depth; l >= 0; l--) {
    double n = static_cast<double>(int64_t(1) << l);
    int idx[3] = {0, 0, 0};
    for (int a = 0; a < dimension; a++) {
      double v = std::trunc(position[a] / L0 * n + GHOSTS);
      // Out of the level's positions (or not a number): outside the tree.
      if (!(v >= 0 && v < n + 2 * GHOSTS)) {
        Point none{};
        none.level = -1;
        return none;
      }
      idx[a] = static_cast<int>(v);
    }
#if OCULEN_DIMENSION == 3
    Point p = make_point(l, idx[0], idx[1], idx[2]);
#else
    Point p = make_point(l, idx[0], idx[1]);
#endif
    Cell* c = cell_at(p);
    if (c && c->pid == 0 && is_leaf(c)) return p;
  }
  Point none{};
  none.level = -1;
  return none;
}

}  // namespace oc
