/*
 * Exercises the tree grid through the global `grid`: init_grid builds the levels with their ghost
 * cells, neighbour counts decide which child blocks exist, and new or deleted fields resize the
 * storage behind the cells. The tests look at the result with foreach_position, a plain walk over
 * index ranges, instead of the tree's own caches. Where a test changes the tree and then asks for
 * leaf totals, it calls update_cache first.
 */
#include <set>
#include <tuple>
#include <vector>

#include "fatal.h"
#include "grid/tree-common.h"
#include "grid_fixture.h"

namespace oc {
namespace {

using TreeTest = GridTest;

// Every allocated position of every level, by brute force over the index.
template <class F>
void foreach_position(F&& f) {
  // The order is fixed: level, then i, j and k. Tests that write a running counter in one walk and
  // expect it back in a later one depend on this.
  for (int l = 0; l <= grid->depth; l++) {
    int len = grid->levels[l]->len;
    for (int i = 0; i < len; i++)
      for (int j = 0; j < len; j++)
        for (int k = 0; k < (dimension == 3 ? len : 1); k++) {
          Point p = at(l, i, j, k);
          if (Cell* c = cell_at(p)) f(p, c);
        }
  }
}

int64_t count_cells(int level) {
  int64_t n = 0;
  foreach_position([&](const Point& p, Cell*) { n += p.level == level; });
  return n;
}

TEST_F(TreeTest, OneCellTreeHasTheRootAndItsGhostRing) {
  init_grid(1);
  EXPECT_EQ(grid->depth, 0);
  EXPECT_EQ(N, 1);
  Cell* root = cell_at(at(0, 2, 2, 2));
  ASSERT_NE(root, nullptr);
  // The cache rebuild marks listed vertices; the cell flags are the rest.
  EXPECT_EQ(root->flags & ~vertex_mark, active | leaf);
  EXPECT_EQ(root->pid, 0);
  EXPECT_EQ(count_cells(0), dimension == 3 ? 125 : 25);
  struct Case {
    int i, j, k, pid;
  } cases[] = {
      {3, 3, 2, -1}, {1, 3, 2, -2}, {2, 4, 2, -3}, {2, 1, 3, -4}, {0, 0, 0, -2},
#if OCULEN_DIMENSION == 3
      {2, 2, 4, -5}, {2, 2, 0, -6},
#endif
  };
  // Ghosts outside along several axes take the number of the first such axis: {3, 3, 2} lies
  // beyond both x and y but gives -1, not -3.
  for (const Case& c : cases) {
    Cell* g = cell_at(at(0, c.i, c.j, c.k));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->pid, c.pid) << c.i << "," << c.j << "," << c.k;
    EXPECT_EQ(g->flags & ~vertex_mark, 0);
  }
}

TEST_F(TreeTest, PeriodicAxesRepeatTheCells) {
  Period.x = 1;
  init_grid(1);
  Cell* root = cell_at(at(0, 2, 2, 2));
  for (int i = 0; i < 5; i++) EXPECT_EQ(cell_at(at(0, i, 2, 2)), root) << i;
  EXPECT_NE(cell_at(at(0, 2, 3, 2)), root);
  EXPECT_EQ(cell_at(at(0, 0, 3, 2)), cell_at(at(0, 2, 3, 2)));
  free_grid();
  init_grid(4);
  int len = grid->levels[2]->len;
  // The four real cells have indices 2 to 5. The added 4 keeps the remainder positive for ghosts
  // on the left: i = 0 gives (-2 + 4) % 4 = 2, so cell 4; i = 7 gives 1, so cell 3.
  for (int i = 0; i < len; i++)
    EXPECT_EQ(cell_at(at(2, i, 3, 3)), cell_at(at(2, 2 + ((i - 2) % 4 + 4) % 4, 3, 3))) << i;
  update_cache();
  EXPECT_EQ(grid->leaves.n, dimension == 3 ? 64 : 16);
}

TEST_F(TreeTest, UniformTreesOfEveryPowerOfTwo) {
  struct Case {
    int n, depth;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {8, 3}, {16, 4}};
  for (const Case& c : cases) {
    init_grid(c.n);
    EXPECT_EQ(grid->depth, c.depth) << c.n;
    EXPECT_EQ(N, 1 << c.depth);
    EXPECT_EQ(grid->total_leaves, int64_t(1) << (dimension * c.depth)) << c.n;
    EXPECT_FALSE(grid->caches_stale);
    EXPECT_TRUE(tree_is_full());
  }
}

TEST_F(TreeTest, NotAPowerOfTwoExits) {
  EXPECT_EXIT(init_grid(6), testing::ExitedWithCode(1), "^tree: N must be a power-of-two\n$");
  // Inside a client command the same failure fails that command only, and
  // the tree in use survives it.
  init_grid(2);
  Tree* before = grid;
  {
    FatalScope scope;
    EXPECT_THROW(init_grid(12), FatalError);
  }
  EXPECT_EQ(grid, before);
  EXPECT_EQ(grid->total_leaves, 1 << dimension);
}

TEST_F(TreeTest, RefiningALeafAllocatesItsBlockAndUndoingFreesIt) {
  init_grid(4);
  Point p = at(2, 3, 4, 3);
  increment_neighbors(p);
  EXPECT_TRUE(grid->caches_stale);
  // p counts for itself and its adjacent cells, a 3 by 3 (by 3) patch that lies wholly inside
  // indices 2 to 5. A count above zero keeps a child block allocated, so 9 or 27 groups appear on
  // the new level 3.
  ASSERT_EQ(grid->depth, 3);
  EXPECT_EQ(grid->levels[3]->groups, dimension == 3 ? 27 : 9);
  foreach_neighbor(p, [](const Point& q) { EXPECT_EQ(cell_at(q)->neighbors, 1); });
  EXPECT_EQ(cell_at(at(2, 5, 4, 3))->neighbors, 0);
  EXPECT_EQ(count_cells(3), (dimension == 3 ? 27 : 9) * nchildren);
  decrement_neighbors(p);
  EXPECT_EQ(grid->depth, 2);
  foreach_neighbor(p, [](const Point& q) { EXPECT_EQ(cell_at(q)->neighbors, 0); });
  update_cache();
  EXPECT_TRUE(tree_is_full());
}

TEST_F(TreeTest, DecrementKeepsChildrenNeededByNeighbours) {
  init_grid(4);
  Point p = at(2, 3, 3, 3), q = at(2, 4, 3, 3);
  increment_neighbors(p);
  increment_neighbors(q);
  // Marks a child as live, to show below that undoing p clears the flags even though the block
  // stays.
  cell_at(child(p, 0))->flags = leaf;
  // The patches of p (i = 2 to 4) and q (i = 3 to 5) overlap. Undoing p takes its own count from 2
  // to 1, while the cell at i = 2 drops to 0 and loses its children.
  decrement_neighbors(p);
  EXPECT_EQ(grid->depth, 3);
  EXPECT_EQ(cell_at(p)->neighbors, 1);  // q still counts
  EXPECT_EQ(cell_at(child(p, 0))->flags, 0);
  EXPECT_EQ(cell_at(at(2, 2, 3, 3))->neighbors, 0);
  EXPECT_EQ(allocated_cell(child(at(2, 2, 3, 3), 0)), nullptr);
  decrement_neighbors(q);
  EXPECT_EQ(grid->depth, 2);
}

TEST_F(TreeTest, RefineCellMakesActiveLeaves) {
  init_grid(2);
  scalar f = new_scalar("f");
  Point p = at(1, 2, 3, 2);
  refine_cell(p, nullptr, 0);
  EXPECT_FALSE(is_leaf(cell_at(p)));
  foreach_child(p, [](const Point& q) { EXPECT_EQ(cell_at(q)->flags, active | leaf); });
  update_cache();
  // One leaf gives way to its children: 4 - 1 + 4 = 7 in two dimensions, 8 - 1 + 8 = 15 in three.
  EXPECT_EQ(grid->total_leaves, (1 << dimension) - 1 + nchildren);
  EXPECT_FALSE(tree_is_full());
  (void)f;
}

TEST_F(TreeTest, AddingAFieldKeepsValuesFlagsAndPositions) {
  init_grid(4);
  refine_cell(at(2, 3, 3, 3), nullptr, 0);
  scalar f = new_scalar("f");
  std::vector<std::tuple<int, int, int, int, int, double>> before;
  int n = 0;
  foreach_position([&](const Point&, Cell* c) {
    value_ref(c, f) = ++n;
    c->flags |= too_fine;  // any bits must survive
  });
  foreach_position([&](const Point& p, Cell* c) {
    before.emplace_back(p.level, p.i, p.j, index_along(p, dimension - 1), c->flags, value(c, f));
  });
  vector u = new_vector("u");
  scalar g = new_scalar("g");
  EXPECT_EQ(datasize, (2u + dimension) * 8);
  std::vector<std::tuple<int, int, int, int, int, double>> after;
  foreach_position([&](const Point& p, Cell* c) {
    after.emplace_back(p.level, p.i, p.j, index_along(p, dimension - 1), c->flags, value(c, f));
    EXPECT_EQ(value(c, g), 0);
    EXPECT_EQ(value(c, u.x), 0);
  });
  EXPECT_EQ(before, after);
}

// Fields made one after another move the cells once, not once each; freeing
// them gives the room back; a freed slot taken again has storage.
TEST_F(TreeTest, FieldsGrowIntoSpareRoomAndFreedRoomIsGivenBack) {
  init_grid(4);
  refine_cell(at(2, 3, 3, 3), nullptr, 0);
  scalar f = new_scalar("f");
  int n = 0;
  foreach_position([&](const Point&, Cell* c) { value_ref(c, f) = ++n; });

  scalar temporaries[7];
  int moves = 0;
  for (int k = 0; k < 6; k++) {
    Cell* before = cell_at(at(2, 2, 2, 2));
    temporaries[k] = new_scalar("t");
    // A changed address means the cells were moved to other storage.
    moves += cell_at(at(2, 2, 2, 2)) != before;
    foreach_position([&](const Point&, Cell* c) {
      EXPECT_EQ(value(c, temporaries[k]), 0);
      // Leaves a nonzero value behind, so a later field that took over this room without clearing
      // it would fail the zero checks.
      value_ref(c, temporaries[k]) = -1;
    });
  }
  // An index of -1 ends the list that delete_fields walks.
  temporaries[6].i = -1;
  EXPECT_LE(moves, 1);
  EXPECT_GE(cell_size(), sizeof(Cell) + datasize);

  delete_fields(temporaries);
  EXPECT_EQ(cell_size(), sizeof(Cell) + sizeof(double));
  EXPECT_EQ(datasize, 7u * 8);  // the slots stay, freed
  n = 0;
  foreach_position([&](const Point&, Cell* c) { EXPECT_EQ(value(c, f), ++n); });

  // Freed slots whose room was given back are taken again: room, zeros.
  n = 0;
  scalar c1 = new_scalar("c");
  scalar c2 = new_scalar("d");
  // Slot 0 is still f, so the lowest freed slots come back first.
  EXPECT_EQ(c1.i, 1);
  EXPECT_EQ(c2.i, 2);
  EXPECT_GE(cell_size(), sizeof(Cell) + 3 * sizeof(double));
  foreach_position([&](const Point&, Cell* c) {
    EXPECT_EQ(value(c, c1), 0);
    EXPECT_EQ(value(c, c2), 0);
    EXPECT_EQ(value(c, f), ++n);
  });
}

TEST_F(TreeTest, ResetFillsWholeBlocksAndSkipsConstants) {
  init_grid(2);
  // A block of 2 takes slots b.i and b.i + 1; reset must fill both though the list names only the
  // first.
  scalar b = new_block_scalar("b", "", 2);
  scalar c = new_scalar("c");
  scalar* l = nullptr;
  l = list_append(l, b);
  l = list_append(l, unity);
  reset(l, 2.5);
  foreach_position([&](const Point&, Cell* cell) {
    EXPECT_EQ(value(cell, b), 2.5);
    EXPECT_EQ(value(cell, {b.i + 1}), 2.5);
    EXPECT_EQ(value(cell, c), 0);
  });
  EXPECT_EQ(constant_value(unity), 1);
  free(l);
}

TEST_F(TreeTest, FreeGridReleasesEverything) {
  free_grid();  // no tree: nothing
  init_grid(8);
  new_scalar("f");
  EXPECT_NE(boundaries, nullptr);
  free_grid();
  EXPECT_EQ(grid, nullptr);
  EXPECT_EQ(boundaries, nullptr);
}

TEST_F(TreeTest, PoolsServeGroupsOfManyFields) {
  // Enough fields that one child group is larger than a 1 MiB chunk.
  alloc_block_scalar("wide", "", 16400);
  // Cells hold 16400 * 8 = 131200 bytes of values; eight children in three dimensions make 1049600
  // bytes, just over 1048576.
  init_grid(2);
  EXPECT_EQ(grid->total_leaves, 1 << dimension);
  foreach_leaf([](const Point& p) { val_ref({16399}, p) = 1; });
}

}  // namespace
}  // namespace oc
namespace oc {
namespace {

// A fatal exit with an adaptive tree alive: every index array is still
// reachable, so a leak checker changes nothing about the exit.
TEST_F(TreeTest, ExitWithALiveTreeIsClean) {
  init_grid(16);
  refine_cell(at(4, 9, 9, 9), nullptr, 0);
  // Refines a child of the cell above: a child index is 2 * 9 - 2 = 16, so level 6 is reached.
  refine_cell(at(5, 16, 16, 16), nullptr, 0);
  EXPECT_EXIT(fatal(1, "bye\n"), testing::ExitedWithCode(1), "bye");
}

}  // namespace
}  // namespace oc
