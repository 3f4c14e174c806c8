#include <algorithm>
#include <cmath>
#include <bit>
#include <set>
#include <vector>

#include "grid/tree-common.h"
#include "grid_fixture.h"

namespace oc {
namespace {

using Caches = GridTest;

// (i, j, k, level, flags) of a cache, k 0 in two dimensions.
using Entry = std::vector<int>;

std::vector<Entry> entries(const Cache& c) {
  std::vector<Entry> v;
  for (int n = 0; n < c.n; n++) {
    const CacheEntry& e = c.entries[n];
    Point p = entry_point(e);
    v.push_back({p.i, p.j, dimension == 3 ? index_along(p, 2) : 0, e.level, e.flags});
  }
  return v;
}

std::vector<Entry> level_entries(const LevelCache* caches, int level) {
  std::vector<Entry> v;
  foreach_level_cache(caches, level, [&](const Point& p) {
    v.push_back({p.i, p.j, dimension == 3 ? index_along(p, 2) : 0});
  });
  return v;
}

// The children of p in sibling order, recursively: the expected leaf order
// of a uniform tree.
void preorder(const Point& p, int depth, std::vector<Entry>& out) {
  if (p.level == depth) {
    out.push_back({p.i, p.j, dimension == 3 ? index_along(p, 2) : 0, p.level, 0});
    return;
  }
  for (int n = 0; n < nchildren; n++) preorder(child(p, n), depth, out);
}

TEST_F(Caches, OneCellTree) {
  init_grid(1);
#if OCULEN_DIMENSION == 3
  EXPECT_EQ(entries(grid->leaves), (std::vector<Entry>{{2, 2, 2, 0, 0}}));
  EXPECT_EQ(entries(grid->faces), (std::vector<Entry>{
                                      {2, 2, 2, 0, 7}, {3, 2, 2, 0, 1}, {2, 3, 2, 0, 2}, {2, 2, 3, 0, 4}}));
  EXPECT_EQ(entries(grid->vertices),
            (std::vector<Entry>{{2, 2, 2, 0, 0}, {2, 2, 3, 0, 0}, {2, 3, 2, 0, 0}, {2, 3, 3, 0, 0},
                                {3, 2, 2, 0, 0}, {3, 2, 3, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 3, 0, 0}}));
  EXPECT_EQ(level_entries(grid->active_cells, 0), (std::vector<Entry>{{2, 2, 2}}));
  std::vector<Entry> ghosts;
  for (int i = 1; i <= 3; i++)
    for (int j = 1; j <= 3; j++)
      for (int k = 1; k <= 3; k++)
        if (i != 2 || j != 2 || k != 2) ghosts.push_back({i, j, k});
#else
  EXPECT_EQ(entries(grid->leaves), (std::vector<Entry>{{2, 2, 0, 0, 0}}));
  EXPECT_EQ(entries(grid->faces),
            (std::vector<Entry>{{2, 2, 0, 0, 3}, {3, 2, 0, 0, 1}, {2, 3, 0, 0, 2}}));
  EXPECT_EQ(entries(grid->vertices), (std::vector<Entry>{{2, 2, 0, 0, 0}, {2, 3, 0, 0, 0},
                                                         {3, 2, 0, 0, 0}, {3, 3, 0, 0, 0}}));
  EXPECT_EQ(level_entries(grid->active_cells, 0), (std::vector<Entry>{{2, 2, 0}}));
  std::vector<Entry> ghosts;
  for (int i = 1; i <= 3; i++)
    for (int j = 1; j <= 3; j++)
      if (i != 2 || j != 2) ghosts.push_back({i, j, 0});
#endif
  EXPECT_EQ(level_entries(grid->boundary_cells, 0), ghosts);
  EXPECT_TRUE(level_entries(grid->halo_leaves, 0).empty());
  EXPECT_TRUE(level_entries(grid->masked_cells, 0).empty());
  EXPECT_TRUE(tree_is_full());
  // The marks used by the rebuild: ghosts unmarked, vertices marked.
  for (const Entry& g : ghosts) EXPECT_FALSE(cell_at(at(0, g[0], g[1], g[2]))->flags & refined);
  EXPECT_TRUE(cell_at(at(0, 3, 3, 3))->flags & vertex_mark);
}

TEST_F(Caches, UniformTreesListLeavesInPreorderAndEveryFaceAndVertexOnce) {
  for (int n : {2, 4}) {
    init_grid(n);
    int depth = grid->depth;
    std::vector<Entry> expected;
    preorder(at(0, 2, 2, 2), depth, expected);
    EXPECT_EQ(entries(grid->leaves), expected) << n;
    EXPECT_EQ(grid->total_leaves, int64_t(1) << (dimension * depth));
    EXPECT_EQ(grid->cache_depth, depth);

    // Each (position, direction) face once: (n + 1) n^(d-1) per direction.
    std::set<Entry> faces;
    for (const Entry& e : entries(grid->faces))
      for (int a = 0; a < dimension; a++)
        if (e[4] & (1 << a)) {
          EXPECT_TRUE(faces.insert({e[0], e[1], e[2], a}).second);
        }
    int per_direction = (n + 1) * (dimension == 3 ? n * n : n);
    EXPECT_EQ(faces.size(), size_t(dimension * per_direction));
    std::set<Entry> vertices;
    for (const Entry& e : entries(grid->vertices)) EXPECT_TRUE(vertices.insert(e).second);
    EXPECT_EQ(vertices.size(), size_t(dimension == 3 ? (n + 1) * (n + 1) * (n + 1) : (n + 1) * (n + 1)));

    // Per-level lists: every level active; the ring of ghosts at the leaves.
    for (int l = 0; l <= depth; l++)
      EXPECT_EQ(level_entries(grid->active_cells, l).size(), size_t(1) << (dimension * l));
    int outer = n + 2, inner = n;
    size_t ring = dimension == 3 ? outer * outer * outer - inner * inner * inner
                                 : outer * outer - inner * inner;
    EXPECT_EQ(level_entries(grid->boundary_cells, depth).size(), ring);
  }
}

TEST_F(Caches, TwoLevelTreeFaceAndVertexOrder) {
  init_grid(2);
  auto faces = entries(grid->faces), vertices = entries(grid->vertices);
#if OCULEN_DIMENSION == 2
  // Per leaf in order: its lower faces, then its upper faces on the box.
  EXPECT_EQ(faces, (std::vector<Entry>{{2, 2, 0, 1, 3}, {2, 3, 0, 1, 3}, {2, 4, 0, 1, 2},
                                       {3, 2, 0, 1, 3}, {4, 2, 0, 1, 1}, {3, 3, 0, 1, 3},
                                       {4, 3, 0, 1, 1}, {3, 4, 0, 1, 2}}));
  EXPECT_EQ(vertices, (std::vector<Entry>{{2, 2, 0, 1, 0}, {2, 3, 0, 1, 0}, {3, 2, 0, 1, 0},
                                          {3, 3, 0, 1, 0}, {2, 4, 0, 1, 0}, {3, 4, 0, 1, 0},
                                          {4, 2, 0, 1, 0}, {4, 3, 0, 1, 0}, {4, 4, 0, 1, 0}}));
#else
  ASSERT_GE(faces.size(), 3u);
  EXPECT_EQ(faces[0], (Entry{2, 2, 2, 1, 7}));
  EXPECT_EQ(faces[1], (Entry{2, 2, 3, 1, 7}));
  EXPECT_EQ(faces[2], (Entry{2, 2, 4, 1, 4}));
  ASSERT_GE(vertices.size(), 10u);
  EXPECT_EQ(vertices[7], (Entry{3, 3, 3, 1, 0}));
  EXPECT_EQ(vertices[8], (Entry{2, 2, 4, 1, 0}));  // the second leaf's new corners
  EXPECT_EQ(vertices[9], (Entry{2, 3, 4, 1, 0}));
#endif
}

TEST_F(Caches, PeriodicAxesListEachFaceAndVertexOnce) {
  Period.x = 1;
  int n = 4;
  init_grid(n);
  std::set<std::vector<int>> faces;
  for (const Entry& e : entries(grid->faces))
    for (int a = 0; a < dimension; a++)
      if (e[4] & (1 << a)) {
        EXPECT_TRUE(faces.insert({e[0], e[1], e[2], a}).second);
      }
  int layer = dimension == 3 ? n * n : n;
  // Along x the upper box face is the lower one: n faces per row, not n + 1.
  EXPECT_EQ(faces.size(), size_t(n * layer + (dimension - 1) * (n + 1) * layer));
  EXPECT_EQ(grid->vertices.n, dimension == 3 ? n * (n + 1) * (n + 1) : n * (n + 1));
  // No ghost cells along x: only the y (and z) boundaries have them.
  for (const Entry& g : level_entries(grid->boundary_cells, 2))
    EXPECT_TRUE(g[1] < 2 || g[1] >= n + 2 || (dimension == 3 && (g[2] < 2 || g[2] >= n + 2)));
}

TEST_F(Caches, ARebuildWithoutChangeGivesTheSameLists) {
  init_grid(4);
  refine_cell(at(2, 3, 2, 4), nullptr, 0);
  update_cache();
  auto leaves = entries(grid->leaves), faces = entries(grid->faces),
       vertices = entries(grid->vertices);
  auto halo = level_entries(grid->halo_leaves, 2);
  grid->caches_stale = true;
  update_cache();
  EXPECT_EQ(entries(grid->leaves), leaves);
  EXPECT_EQ(entries(grid->faces), faces);
  EXPECT_EQ(entries(grid->vertices), vertices);
  EXPECT_EQ(level_entries(grid->halo_leaves, 2), halo);
  // The local leaves around the refined cell have children for the
  // prolongation halo: its block but itself and the ghost layer below j = 2.
  EXPECT_EQ(halo.size(), size_t(dimension == 3 ? 27 - 1 - 9 : 9 - 1 - 3));
  EXPECT_EQ(grid->total_leaves, (int64_t(1) << (2 * dimension)) - 1 + nchildren);
  EXPECT_FALSE(tree_is_full());
}

// The capacity is a multiple of 128 above the count. It grows by 128 while
// below 512, then by half of itself rounded down to a multiple of 128 (by a
// factor between 1.25 and 1.5), so that a million appends reallocate a few
// dozen times, not thousands. It shrinks to the next multiple of 128 above
// the count.
TEST_F(Caches, CapacityGrowsInStepsOf128ThenGeometricallyAndShrinksInSteps) {
  init_grid(1);
  Cache c = {};
  int growths = 0;
  for (int n = 0; n < 1000000; n++) {
    const int before = c.nm;
    cache_append(&c, at(0, 2, 2, 2), n);
    if (c.nm == before) continue;
    growths++;
    ASSERT_EQ(c.nm % 128, 0) << n;
    ASSERT_GT(c.nm, n);
    if (before < 512)
      ASSERT_EQ(before + 128, c.nm) << n;
    else {
      ASSERT_GE(c.nm, before * 1.25) << n;
      ASSERT_LE(c.nm, before * 1.5) << n;
    }
  }
  EXPECT_LE(growths, 40);
  EXPECT_EQ(999999, c.entries[999999].flags);
  c.n = 300;
  cache_shrink(&c);
  EXPECT_EQ(c.nm, 384);
  c.n = 100;
  cache_shrink(&c);
  EXPECT_EQ(c.nm, 128);
  c.n = 128;
  cache_shrink(&c);  // nm 128 is not above 256: unchanged
  EXPECT_EQ(c.nm, 128);
  EXPECT_EQ(c.entries[99].flags, 99);
  free(c.entries);
}

Point locate_at(double x, double y, [[maybe_unused]] double z) {
#if OCULEN_DIMENSION == 3
  return locate(x, y, z);
#else
  return locate(x, y);
#endif
}

TEST_F(Caches, FullTreeTestOnTreesTooDeepForAFullLeafCount) {
  // One chain of refinements into the lower corner, to a depth whose full
  // leaf count (2^(dimension x depth)) has no 64-bit value in three
  // dimensions.
  init_grid(2);
  Point p = at(1, 2, 2, 2);
  for (int l = 1; l < 22; l++) {
    refine_cell(p, nullptr, 0);
    p = child(p, 0);
  }
  EXPECT_EQ(grid->depth, 22);
  EXPECT_FALSE(tree_is_full());
  init_grid(4);
  EXPECT_TRUE(tree_is_full());
}

TEST_F(Caches, LocateFindsTheLeaf) {
  init_grid(4);
  struct Case {
    double x, y, z;
    int level, i, j, k;
  } cases[] = {
      {0.5, 0.5, 0.5, 2, 4, 4, 4},
      {0.1, 0.3, 0.9, 2, 2, 3, 5},
      {0.0, 0.0, 0.0, 2, 2, 2, 2},
      {1.0, 0.5, 0.5, -1, 0, 0, 0},   // on the upper boundary
      {-0.2, 0.5, 0.5, -1, 0, 0, 0},  // a ghost position: no local leaf
      {50, 0.5, 0.5, -1, 0, 0, 0},    // far outside
      {std::nan(""), 0.5, 0.5, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Point p = locate_at(c.x, c.y, c.z);
    EXPECT_EQ(p.level, c.level) << c.x << " " << c.y << " " << c.z;
    if (c.level >= 0) {
      EXPECT_EQ(p.i, c.i);
      EXPECT_EQ(p.j, c.j);
      EXPECT_EQ(index_along(p, dimension - 1), dimension == 3 ? c.k : c.j);
    }
  }
  refine_cell(at(2, 4, 4, 4), nullptr, 0);
  Point fine = locate_at(0.51, 0.51, 0.51);
  EXPECT_EQ(fine.level, 3);
  EXPECT_EQ(fine.i, 6);
}

TEST_F(Caches, LoopsVisitTheCachedCells) {
  init_grid(2);
  int leaves = 0, faces = 0, vertices = 0, level1 = 0;
  foreach_leaf([&](const Point& p) {
    leaves++;
    EXPECT_EQ(p.level, 1);
  });
  foreach_face([&](const Point&, int bits) { faces += std::popcount(unsigned(bits)); });
  foreach_vertex([&](const Point&) { vertices++; });
  foreach_level(1, [&](const Point&) { level1++; });
  foreach_level(5, [&](const Point&) { FAIL(); });
  EXPECT_EQ(leaves, nchildren);
  EXPECT_EQ(faces, dimension * 3 * (dimension == 3 ? 4 : 2));
  EXPECT_EQ(vertices, dimension == 3 ? 27 : 9);
  EXPECT_EQ(level1, nchildren);
}

// The ghost cells of each level as one walk meets them: every neighbour
// beyond a closed side of the box of a visited domain cell that is a ghost,
// listed the first time, looked at one by one.
std::vector<std::vector<Entry>> ghosts_met() {
  std::vector<std::vector<Entry>> out(grid->depth + 1);
  std::set<Cell*> listed;
  tree_walk([&](const Point& p, Cell* c) {
    if (c->pid >= 0)
      foreach_neighbor(p, [&](const Point& q) {
        bool beyond = false;
        for (int a = 0; a < dimension; a++) {
          int i = index_along(q, a);
          beyond = beyond || (!periodic_axis(a) && (i < GHOSTS || i >= (1 << q.level) + GHOSTS));
        }
        Cell* n = beyond ? cell_at(q) : nullptr;
        if (n && n->pid < 0 && listed.insert(n).second)
          out[q.level].push_back({q.i, q.j, dimension == 3 ? index_along(q, 2) : 0});
      });
    return !is_leaf(c);
  });
  return out;
}

// An adaptive tree with a deeper corner, on periodic or closed axes: the
// walks of the leaf and level loops must give the caches' cells in the
// caches' order, the level caches built alone those of a full rebuild
// (one walk), and the ghost lists those of a look at every neighbour. The larger trees have their level caches built by the worker
// threads, subtree by subtree: refined cells on both sides of a subtree
// border share ghost cells, which must be listed once, where one walk
// lists them.
TEST_F(Caches, WalksAndLevelCachesAgreeWithAFullRebuild) {
  const int large = dimension == 3 ? 32 : 128, half = large / 2;
  for (int n : {4, large}) {
    for (bool periodic_x : {false, true}) {
      free_grid();
      if (periodic_x) periodic(right);
      init_grid(n);
      if (n == 4) {
        refine_cell(at(2, 2, 2, 2), nullptr, 0);
        refine_cell(at(3, 2, 3, 2), nullptr, 0);
        refine_cell(at(2, 5, 4, 3), nullptr, 0);
      } else {
        int d = grid->depth;
        for (int j : {half, half + 1}) refine_cell(at(d, 2, 1 + j, 1 + half), nullptr, 0);
        refine_cell(at(d, 2 + half, 2 + half / 2, 2), nullptr, 0);
        refine_cell(at(d, 1 + large, 1 + large, 1 + large), nullptr, 0);
        refine_cell(at(d + 1, 2, 2 * half, 2 * half), nullptr, 0);
      }

      update_level_caches_f();
      std::vector<std::vector<Entry>> alone;
      for (int l = 0; l <= grid->depth; l++)
        for (const LevelCache* c : {grid->halo_leaves, grid->boundary_cells, grid->masked_cells})
          alone.push_back(level_entries(c, l));
      const int64_t leaves_alone = grid->total_leaves;
      // The marks that keep a ghost listed once are gone once the lists
      // are made, whichever way they were made.
      for (int l = 0; l <= grid->depth; l++)
        foreach_level_cache(grid->boundary_cells, l, [&](const Point& q) {
          EXPECT_FALSE(cell_at(q)->flags & refined) << n << " " << l;
        });
      update_cache_f();
      std::vector<std::vector<Entry>> full;
      for (int l = 0; l <= grid->depth; l++)
        for (const LevelCache* c : {grid->halo_leaves, grid->boundary_cells, grid->masked_cells})
          full.push_back(level_entries(c, l));
      EXPECT_EQ(alone, full) << periodic_x;
      std::vector<std::vector<Entry>> met = ghosts_met();
      for (int l = 0; l <= grid->depth; l++)
        EXPECT_EQ(level_entries(grid->boundary_cells, l), met[l]) << n << " " << periodic_x << " " << l;
      EXPECT_EQ(leaves_alone, grid->leaves.n);
      EXPECT_FALSE(tree_is_full());

      std::vector<Entry> walked;
      foreach_leaf_cell([&](const Point& p, Cell* c) {
        EXPECT_EQ(c, cell_at(p));
        walked.push_back({p.i, p.j, dimension == 3 ? index_along(p, 2) : 0, p.level, 0});
      });
      EXPECT_EQ(walked, entries(grid->leaves)) << periodic_x;
      for (int l = 0; l <= grid->depth; l++) {
        std::vector<Entry> level;
        foreach_level_cell(l, [&](const Point& p, Cell* c) {
          EXPECT_EQ(c, cell_at(p));
          level.push_back({p.i, p.j, dimension == 3 ? index_along(p, 2) : 0});
        });
        EXPECT_EQ(level, level_entries(grid->active_cells, l)) << l;
      }

      // The neighbourhood of every leaf, block cells by index look-ups.
      foreach_leaf_cell([&](const Point& p, Cell*) {
        Neighborhood nb;
        fetch_neighborhood(p, nb);
        for (int di = -1; di <= 1; di++)
          for (int dj = -1; dj <= 1; dj++)
            for (int dk = dimension == 3 ? -1 : 0; dk <= (dimension == 3 ? 1 : 0); dk++)
              EXPECT_EQ(nb.at(di, dj, dk), allocated_cell(offset(p, di, dj, dk)));
      });
      // The leaves below one cell: its subtree's part of the leaf order.
      std::vector<Entry> below;
      Point corner = at(1, 2, 2, 2);
      foreach_leaf_cell_below(corner, cell_at(corner), [&](const Point& p, Cell*) {
        below.push_back({p.i, p.j, dimension == 3 ? index_along(p, 2) : 0, p.level, 0});
      });
      ASSERT_FALSE(below.empty());
      EXPECT_EQ(below, std::vector<Entry>(walked.begin(), walked.begin() + below.size()));
    }
  }
}

// A visit of the walk that records each cell and refines the first leaves
// of the deepest level it meets (and so makes a deeper one), entering
// their new children: the walk must go on in pre-order through them.
struct RefiningVisit {
  std::vector<Entry> seen;
  int refinements = 3, depth;
  bool operator()(const Point& p, Cell* c) {
    seen.push_back({p.i, p.j, dimension == 3 ? index_along(p, 2) : 0, p.level, 0});
    if (is_leaf(c) && p.level == depth && refinements > 0 && c->pid == 0) {
      refinements--;
      refine_cell(p, nullptr, 0);
      return true;
    }
    return !is_leaf(c);
  }
};

// The same walk, one call per cell.
void recursive_walk(const Point& p, RefiningVisit& visit) {
  Cell* c = allocated_cell(p);
  if (!c || !visit(p, c) || p.level >= grid->depth || !cell_at(child(p, 0))) return;
  for (int n = 0; n < nchildren; n++) recursive_walk(child(p, n), visit);
}

TEST_F(Caches, WalkGoesInPreOrderThroughTheLevelsItsVisitsMake) {
  std::vector<Entry> by_walk, by_recursion;
  for (bool recursive : {false, true}) {
    free_grid();
    init_grid(8);
    refine_cell(at(3, 3, 4, 2), nullptr, 0);
    RefiningVisit visit{{}, 3, grid->depth};
    if (recursive)
      recursive_walk(root_point(), visit);
    else
      tree_walk(visit);
    EXPECT_EQ(visit.refinements, 0);
    EXPECT_EQ(grid->depth, 5);
    (recursive ? by_recursion : by_walk) = visit.seen;
  }
  EXPECT_EQ(by_walk, by_recursion);
}

#if OCULEN_DIMENSION == 3
// A tree with some hundred thousand ghosts on its deepest level: their
// join is shared out among the worker threads, and must list each ghost
// once, where one walk lists it.
TEST_F(Caches, ManyGhostsOfOneLevelAreListedAsOneWalkListsThem) {
  init_grid(128);
  refine_cell(at(7, 2, 2, 2), nullptr, 0);
  update_level_caches_f();
  ASSERT_GE(grid->boundary_cells[7].n, 1 << 16);
  std::vector<std::vector<Entry>> alone;
  for (int l = 0; l <= grid->depth; l++) alone.push_back(level_entries(grid->boundary_cells, l));
  update_cache_f();
  for (int l = 0; l <= grid->depth; l++)
    EXPECT_EQ(level_entries(grid->boundary_cells, l), alone[size_t(l)]) << l;
}
#endif

}  // namespace
}  // namespace oc
