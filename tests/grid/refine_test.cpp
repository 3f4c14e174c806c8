/*
 * Exercises refinement, coarsening, restriction, prolongation and wavelet adaptation on small
 * trees whose results can be worked out by hand. A typical test builds a uniform grid with
 * init_grid(n), fills fields from an analytic function of position, runs one tree routine and
 * compares the cells it wrote with that same function. Linear and constant fields are used because
 * the interpolations reproduce them to rounding error, so a mismatch points at the routine and not
 * at truncation error. Tests that change the tree call tree_check() after the change, and update
 * the cache before they count leaves or walk a cached list. The grid, the field attributes and the
 * list of all fields are shared globals.
 */
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <random>
#include <vector>

#include "grid/stencils.h"
#include "grid/tree-common.h"
#include "grid_fixture.h"

namespace oc {
namespace {

using Levels = GridTest;

// Centre coordinate of p along axis a.
double centre(const Point& p, int a) {
  // Interior indices start at GHOSTS, which is 2, so the box maps to [0, 1] at every level. Index
  // 3 on level 2 gives (3 - 2 + 0.5) / 4 = 0.375.
  return (index_along(p, a) - GHOSTS + 0.5) / static_cast<double>(1 << p.level);
}

// Evaluates 1 + 2x + 3y (+ 4z) at the cell centre. The slopes differ per axis, so a routine that
// swaps two axes gives a wrong value.
double linear(const Point& p) {
  double v = 1;
  for (int a = 0; a < dimension; a++) v += (a + 2) * centre(p, a);
  return v;
}

// The cache is rebuilt first, so the count includes refinements and coarsenings made just before
// the call.
int64_t leaves() {
  update_cache();
  return grid->total_leaves;
}

// The children get 1, 2, 3 and so on, so the mean does not depend on the order they are visited
// in: 10 / 4 = 2.5 in two dimensions and 36 / 8 = 4.5 in three.
TEST_F(Levels, RestrictionAverageOfTheChildren) {
  init_grid(2);
  scalar s = new_scalar("s");
  Point root = at(0, 2, 2, 2);
  int n = 0;
  foreach_child(root, [&](const Point& c) { val_ref(s, c) = ++n; });
  restriction_average(root, s);
  EXPECT_DOUBLE_EQ(val(s, root), dimension == 3 ? 4.5 : 2.5);
}

// Only level 2 is filled, and the refinement then has to write the level-3 children from it.
// Children that kept their earlier values would fail both comparisons.
TEST_F(Levels, BilinearRefinementReproducesConstantsAndLinearFields) {
  init_grid(8);
  scalar c = new_scalar("c"), l = new_scalar("l");
  foreach_level(2, [&](const Point& p) {
    val_ref(c, p) = 7;
    val_ref(l, p) = linear(p);
  });
  // An interior level-2 cell: its children (level 3) get the predictions.
  Point p = at(2, 3, 4, 3);
  // Level 2 has interior indices 2 to 5, and the neighbours of (3, 4, 3) lie between 2 and 5 on
  // each axis. No ghost value, which would not follow the linear function, enters the
  // interpolation.
  refine_bilinear(p, c);
  refine_bilinear(p, l);
  foreach_child(p, [&](const Point& q) {
    EXPECT_DOUBLE_EQ(val(c, q), 7);
    EXPECT_NEAR(val(l, q), linear(q), 1e-12);
  });
}

// Coarse leaves beside a refined cell need values on the child level too, so that fine stencils
// can read across the level jump. The test checks those halo children against the linear field the
// leaves were given.
TEST_F(Levels, ProlongationFillsTheHaloNextToARefinedCell) {
  init_grid(4);
  scalar s = new_scalar("s");
  foreach_leaf([&](const Point& p) { val_ref(s, p) = linear(p); });
  Point p = at(2, 3, 3, 3);
  refine_cell(p, all, 0);
  // The leaves were written directly with val_ref, not through a declared loop that marks what it
  // writes, so the field is marked stale by hand before the boundary update.
  _attribute[s.i].dirty = 1;
  scalar* l = list_append(nullptr, s);
  boundary_internal(l);
  free(l);
  update_cache();
  int checked = 0;
  foreach_level_cache(grid->halo_leaves, 2, [&](const Point& h) {
    // Interpolation in a cell with index 2 or 5 reaches ghost cells, whose values come from the
    // boundary condition and not from the linear function. Only cells with indices 3 and 4 are
    // compared.
    if (h.i == 2 || h.j == 2 || index_along(h, dimension - 1) == 2) return;  // next to the box
    bool interior = true;
    for (int a = 0; a < dimension; a++) interior = interior && index_along(h, a) < 5;
    if (!interior) return;
    foreach_child(h, [&](const Point& c) {
      EXPECT_NEAR(val(s, c), linear(c), 1e-12);
      checked++;
    });
  });
  // Guards against a loop that passes because the halo was empty or every cell in it was skipped.
  EXPECT_GT(checked, 0);
  // The refined cell's children carry the refined values too.
  foreach_child(p, [&](const Point& c) { EXPECT_NEAR(val(s, c), linear(c), 1e-12); });
  tree_check();
}

// Only the level-2 leaves are written. Levels 0 and 1 can hold 1 afterwards only if the
// restriction carried the value up through both.
TEST_F(Levels, FullTreesFillOnlyTheRequestedLevelThenRestrict) {
  init_grid(4);
  scalar s = new_scalar("s");
  foreach_leaf([&](const Point& p) { val_ref(s, p) = 1; });
  scalar* l = list_append(nullptr, s);
  tree_restriction(l);
  for (int level = 0; level < 2; level++)
    foreach_level(level, [&](const Point& p) { EXPECT_DOUBLE_EQ(val(s, p), 1) << level; });
  free(l);
}

// Runs a promoted scalar through each restriction, refinement and boundary routine in turn. A
// constant 3 survives any averaging, so a changed value would mean that something other than the
// field's own component was used.
TEST_F(Levels, ScalarsPromotedByAOneAxisFaceLoopPassThroughTheLevelRoutines) {
  // A face loop along one axis makes a scalar a face scalar of that axis:
  // its other components are absent (-1), and no routine may use them.
  for (int axis = 0; axis < dimension; axis++) {
    init_grid(4);
    scalar s = new_scalar("s");
    static LoopSite faces;
    // The mask has one bit per axis, so 1 << axis declares a loop over the faces of that axis
    // alone. This is what turns the plain scalar into a face scalar.
    Stencil(faces, 1 << axis).write(s).run();
    ASSERT_EQ(_attribute[s.i].face, 2);
    ASSERT_EQ(_attribute[s.i].component_of[axis], s);
    foreach_leaf([&](const Point& p) { val_ref(s, p) = 3; });
    scalar* l = list_append(nullptr, s);
    multigrid_restriction(l);  // the full tree
    EXPECT_DOUBLE_EQ(val(s, at(0, 2, 2, 2)), 3) << axis;
    refine_cell(at(2, 3, 3, 3), l, 0);
    box_boundary_level(nullptr, l, 2);
    masked_boundary_restriction(nullptr, l, 3);
    tree_boundary_level(l, -1);
    EXPECT_DOUBLE_EQ(val(s, at(1, 2, 2, 2)), 3) << axis;
    free(l);
    // Removes the promoted scalar before the next axis, which builds a new grid and starts again
    // from an unpromoted field.
    delete_fields(all);
  }
}

TEST_F(Levels, VertexFieldsRestrictAndProlongLinearly) {
  init_grid(2);
  scalar v = new_vertex_scalar("v");
  // A vertex value belongs to the lower corner of its cell, so the half-cell shift used by
  // centre() is absent. The root's own vertex is the origin, where the function is 1.
  auto vertex_value = [](const Point& p) {
    double x = 1;
    for (int a = 0; a < dimension; a++)
      x += (a + 1) * (index_along(p, a) - GHOSTS) / static_cast<double>(1 << p.level);
    return x;
  };
  // Ghost cells are filled as well, because the vertices on the upper sides of the box are stored
  // in the cells just beyond it. Indices without an allocated cell are skipped.
  for (int level = 0; level <= 1; level++)
    for (int i = 0; i < grid->levels[level]->len; i++)
      for (int j = 0; j < grid->levels[level]->len; j++)
        for (int k = 0; k < (dimension == 3 ? grid->levels[level]->len : 1); k++)
          if (Cell* c = allocated_cell(at(level, i, j, k))) value_ref(c, v) = vertex_value(at(level, i, j, k));
  Point root = at(0, 2, 2, 2);
  // Overwrites the right answer, so the 1 expected below has to come from the restriction.
  val_ref(v, root) = 0;
  restriction_vertex(root, v);
  EXPECT_DOUBLE_EQ(val(v, root), 1);
  refine_cell(child(root, 0), nullptr, 0);
  Point p = child(root, 0);
  // The function is at least 1 at every vertex in the box, so a child that the prolongation
  // skipped would still show -1.
  for (int n = 0; n < nchildren; n++) val_ref(v, child(p, n)) = -1;
  prolongation_vertex(p, v);
  foreach_child(p, [&](const Point& q) { EXPECT_NEAR(val(v, q), vertex_value(q), 1e-12); });
}

// Face vector u with u.x = a + b y (+ c z) on x faces and likewise.
double face_value(const Point& p, int comp) {
  // The loop below leaves out the component's own axis, so u.x = 1 + 3y (+ 4z) and u.y = 2 + 2x (+
  // 4z). Each flux is then equal on opposite faces of a cell, and the field has zero divergence.
  double v = 1 + comp;
  for (int a = 0; a < dimension; a++) {
    if (a == comp) continue;
    v += (a + 2) * centre(p, a);
  }
  return v;
}

// Checks the plain face refinement first and then the solenoidal one on the same children. The
// refined fluxes are already divergence-free, so the projection has nothing to correct and must
// leave them as they are.
TEST_F(Levels, FaceRefinementReproducesLinearFluxes) {
  init_grid(4);
  vector u = new_face_vector("u");
  for (int level = 0; level <= 2; level++)
    foreach_level(level, [&](const Point& p) {
      for (int c = 0; c < dimension; c++) val_ref(u[c], p) = face_value(p, c);
    });
  // Every face of level 2, ghosts included, holds the linear values.
  for (int i = 0; i < grid->levels[2]->len; i++)
    for (int j = 0; j < grid->levels[2]->len; j++)
      for (int k = 0; k < (dimension == 3 ? grid->levels[2]->len : 1); k++)
        if (Cell* cell = allocated_cell(at(2, i, j, k)))
          for (int c = 0; c < dimension; c++) value_ref(cell, u[c]) = face_value(at(2, i, j, k), c);
  Point p = at(2, 3, 3, 3);
  refine_cell(p, all, 0);
  for (int n = 0; n < nchildren; n++) {
    Point q = child(p, n);
    for (int c = 0; c < dimension; c++) EXPECT_NEAR(val(u[c], q), face_value(q, c), 1e-12) << n << c;
  }
  // Linear tangential dependence only: the fine fluxes are divergence-free.
  refine_face_solenoidal(p, u.x);
  for (int n = 0; n < nchildren; n++) {
    Point q = child(p, n);
    for (int c = 0; c < dimension; c++) EXPECT_NEAR(val(u[c], q), face_value(q, c), 1e-12);
  }
}

// Starts from random fluxes, for which plain interpolation does not give balanced children, and
// checks the net flux out of every child. The generators have fixed seeds, so each run sees the
// same field.
TEST_F(Levels, SolenoidalProjectionRemovesTheFineDivergence) {
  init_grid(4);
  vector u = new_face_vector("u");
  Point p = at(2, 3, 3, 3);
  // A coarse field with zero divergence in p but a non-linear pattern.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> r(-1, 1);
  for (int level = 0; level <= 2; level++)
    for (int i = 0; i < grid->levels[level]->len; i++)
      for (int j = 0; j < grid->levels[level]->len; j++)
        for (int k = 0; k < (dimension == 3 ? grid->levels[level]->len : 1); k++)
          if (Cell* c = allocated_cell(at(level, i, j, k)))
            for (int a = 0; a < dimension; a++) value_ref(c, u[a]) = r(rng);
  // A cell stores its lower face on each axis, and the upper face is read from the next cell. The
  // sum is the net outflow of p.
  double div = 0;
  for (int a = 0; a < dimension; a++) div += val(u[a], offset_along(p, a, 1)) - val(u[a], p);
  // The children's outflows add up to the outflow through the faces of p, because the inner faces
  // cancel. They can all be zero only if the coarse sum is zero, so the whole excess is taken off
  // the upper x face.
  val_ref(u.x, offset_along(p, 0, 1)) -= div;  // now divergence-free in p
  refine_cell(p, nullptr, 0);
  refine_face_solenoidal(p, u.x);
  for (int n = 0; n < nchildren; n++) {
    Point q = child(p, n);
    double d = 0;
    for (int a = 0; a < dimension; a++) d += val(u[a], offset_along(q, a, 1)) - val(u[a], q);
    EXPECT_NEAR(d, 0, 1e-12) << n;
  }
}

// Refines a cell whose neighbours are too coarse and checks that the balance between levels is
// restored by refining them, inside the box only.
TEST_F(Levels, TwoToOneBalanceRefinesCoarserNeighboursFirst) {
  init_grid(2);
  // child() only computes an index, so the point can be formed before the cell exists. Child 0 of
  // index 3 has index 2 * 3 - 2 = 4 on each axis.
  Point corner = child(at(1, 3, 3, 3), 0);  // a level-2 cell, lower corner of (3,3,3)
  refine_cell(at(1, 3, 3, 3), nullptr, 0);
  tree_check();
  // Refining the level-2 cell at the lower corner of (3,3,3) needs its
  // level-1 neighbours across faces, edges and the corner refined.
  refine_cell(corner, nullptr, refined);
  tree_check();
  int balanced = 0;
  for (int n = 0; n < nchildren; n++) {
    Point q = child(at(0, 2, 2, 2), n);
    if (!is_leaf(cell_at(q))) balanced++;
  }
  EXPECT_EQ(balanced, nchildren);
  // The flag given to refine_cell ends up on the neighbours refined for balance, which lets a
  // caller tell which cells were split.
  EXPECT_TRUE(cell_at(at(1, 2, 2, 2))->flags & refined);
  // All level-1 cells are now split, which gives nchildren squared leaves, and the corner then
  // trades one leaf for nchildren. That is 16 - 1 + 4 = 19 in two dimensions and 64 - 1 + 8 = 71
  // in three.
  EXPECT_EQ(leaves(), nchildren * nchildren - 1 + nchildren);
  // Near the box boundary nothing outside is refined: ghosts stay unrefined.
  foreach_level_cache(grid->boundary_cells, 1, [&](const Point& g) {
    EXPECT_TRUE(!is_leaf(cell_at(g)) && !(cell_at(g)->flags & active));
  });
}

// The fine cell has x index 2 on level 3, so its lower neighbour is index 1, the image of index 9.
// The parent of index 9 is index 5 on level 2, and that cell must be split.
TEST_F(Levels, PeriodicBalanceWrapsAcrossTheBoundary) {
  periodic(right);
  init_grid(4);
  Point edge = at(2, 2, 3, 3);
  refine_cell(edge, nullptr, 0);
  Point fine = child(edge, 0);  // lower x side: its coarse neighbour wraps
  refine_cell(fine, nullptr, 0);
  tree_check();
  EXPECT_FALSE(is_leaf(cell_at(at(2, 5, 3, 3))));  // refined through the wrap
  // Image and original share one Cell, not two copies: with four cells per axis, index 1 is 5 - 4.
  EXPECT_EQ(cell_at(at(2, 1, 3, 3)), cell_at(at(2, 5, 3, 3)));
}

TEST_F(Levels, CoarseningRefusesNeededChildrenAndUndoesRefinement) {
  init_grid(4);
  scalar s = new_scalar("s");
  // The last child lies in the upper corner of a. Refining it later forces the upper neighbours of
  // a to split, across faces, edges and the corner.
  Point a = at(2, 3, 3, 3), b = child(a, nchildren - 1);
  refine_cell(a, all, 0);
  refine_cell(b, all, 0);
  int64_t before = leaves();
  // A refusal must leave the tree untouched, which the unchanged leaf count confirms. The children
  // have to be coarsened first, b before a.
  EXPECT_FALSE(coarsen_cell(a, all));  // a child has refined neighbours
  EXPECT_EQ(leaves(), before);
  tree_check();
  EXPECT_TRUE(coarsen_cell(b, all));
  EXPECT_TRUE(coarsen_cell(a, all));
  tree_check();
  EXPECT_TRUE(is_leaf(cell_at(a)));
  // The neighbours refined for balance stay refined.
  int64_t side = (1 << dimension) - 1;
  // There are side neighbours left split, and each adds nchildren - 1 = side leaves to the uniform
  // level-2 tree. That is 16 + 9 = 25 in two dimensions and 64 + 49 = 113 in three.
  EXPECT_EQ(leaves(), (int64_t(1) << (2 * dimension)) + side * side);
  EXPECT_EQ(grid->depth, 3);
  refine_cell(a, all, 0);
  refine_cell(b, all, 0);
  coarsen_cell_recursive(a, all);  // coarsens b first
  tree_check();
  EXPECT_TRUE(is_leaf(cell_at(a)));
  // The neighbours split for balance still have level-3 children, so the depth cannot drop to 2.
  EXPECT_EQ(grid->depth, 3);
  (void)s;
}

// Coarsening one cell must also clear refined cells that touch its children only through the
// periodic wrap.
TEST_F(Levels, RecursiveCoarseningReachesCellsThroughAPeriodicImage) {
  // The refined cell (3, 9, 4, 4) sits at the upper x side; across the
  // periodic boundary it neighbours a child of (2, 2, 3, 3), which reaches
  // it through its image at x index 1.
  periodic(right);
  init_grid(4);
  refine_cell(at(2, 2, 3, 3), all, 0);
  refine_cell(at(2, 5, 3, 3), all, 0);
  refine_cell(at(3, 9, 4, 4), all, 0);
  tree_check();
  coarsen_cell_recursive(at(2, 2, 3, 3), all);
  tree_check();
  EXPECT_TRUE(is_leaf(cell_at(at(2, 2, 3, 3))));
  // This cell stays a leaf on level 3 because its parent is still split. Only its own children
  // were removed.
  EXPECT_TRUE(is_leaf(cell_at(at(3, 9, 4, 4))));
}

// Random refinements and coarsenings, with no periodic axis or one, then
// everything undone deepest level first or shallowest first (which makes
// coarsen_cell_recursive clear the finer neighbourhoods itself).
struct RandomCase {
  int periodic_dir;  // -1: none
  // Going up from level 2 leaves the finer levels to the recursion, while going down from the
  // deepest level meets cells with little left below them.
  bool shallow_first;
};
class RandomLevels : public GridTest, public testing::WithParamInterface<RandomCase> {};

// Sixty random steps with a fixed seed mix refinement and coarsening, with a consistency check
// after each. The second half removes every split on level 2 and finer and expects the uniform
// 4-per-axis tree back.
TEST_P(RandomLevels, RefinementAndCoarseningKeepTheTreeConsistent) {
  if (GetParam().periodic_dir >= 0) periodic(GetParam().periodic_dir);
  init_grid(4);
  scalar s = new_scalar("s");
  std::mt19937 rng(42);
  for (int step = 0; step < 60; step++) {
    update_cache();
    std::uniform_int_distribution<int> pick(0, grid->leaves.n - 1);
    Point p = entry_point(grid->leaves.entries[pick(rng)]);
    // Two steps in three refine, and level 5 is the finest that can appear. A leaf picked on level
    // 5 goes to the coarsening branch even on a refining step.
    if (step % 3 != 2 && p.level < 5) {
      refine_cell(p, all, 0);
    } else if (p.level > 0) {
      Point up = parent(p);
      Cell* c = cell_at(up);
      if (c->pid == 0 && !is_leaf(c)) {
        bool all_leaves = true;
        foreach_child(up, [&](const Point& q) { all_leaves = all_leaves && is_leaf(cell_at(q)); });
        // The result is ignored on purpose: finer cells next to these children can make
        // coarsen_cell refuse, and the tree must be consistent either way.
        if (all_leaves) coarsen_cell(up, all);
      }
    }
    tree_check();
  }
  // Undo everything: the uniform tree comes back.
  const int deepest = grid->depth - 1;
  // With depth 5, deepest first visits levels 4, 3 and 2, and shallow first visits 2, 3 and 4.
  // Levels below 2 belong to the starting grid and are skipped, as are levels that vanished when
  // an earlier pass reduced the depth.
  for (int n = 0; n <= deepest; n++) {
    int l = GetParam().shallow_first ? n : deepest - n;
    if (l < 2 || l > grid->depth) continue;
    // The cells are collected before any is coarsened, since coarsening changes the tree that the
    // loop walks.
    std::vector<Point> parents;
    foreach_level(l, [&](const Point& p) {
      if (!is_leaf(cell_at(p))) parents.push_back(p);
    });
    for (const Point& p : parents) {
      // An earlier coarsening of this pass may have cleared it already.
      Cell* c = allocated_cell(p);
      if (c && !is_leaf(c)) coarsen_cell_recursive(p, all);
    }
    tree_check();
  }
  EXPECT_EQ(grid->depth, 2);
  EXPECT_TRUE(tree_is_full());
  (void)s;
}
// Combines no periodic axis, a periodic x axis and a periodic y axis with both undo orders, six
// runs in all.
INSTANTIATE_TEST_SUITE_P(Grid, RandomLevels,
                         testing::Values(RandomCase{-1, false}, RandomCase{-1, true},
                                         RandomCase{right, false}, RandomCase{right, true},
                                         RandomCase{top, false}, RandomCase{top, true}));

// A jump must cause refinement near it and coarsening away from it, and a constant must then
// coarsen down to the lowest level allowed.
TEST_F(Levels, AdaptWaveletRefinesFeaturesAndCoarsensSmoothRegions) {
  init_grid(8);
  scalar s = new_scalar("s");
  // On level 3 the cell centres are 0.0625, 0.1875, 0.3125 and so on, so the first two columns get
  // 1 and the rest 0.
  auto feature = [](const Point& p) { return centre(p, 0) < 0.3 ? 1. : 0.; };
  foreach_leaf([&](const Point& p) { val_ref(s, p) = feature(p); });
  _attribute[s.i].dirty = 1;
  scalar* sl = list_append(nullptr, s);
  // Holds one tolerance per field in the list.
  double tolerance[1] = {0.01};
  AdaptStats st = adapt_wavelet(sl, tolerance, 4, 1, nullptr);
  EXPECT_GT(st.nc, 0);
  EXPECT_GT(st.nf, 0);
  tree_check();
  // A constant field: everything coarsens, one level per call, never
  // below minlevel.
  foreach_leaf([&](const Point& p) { val_ref(s, p) = 1; });
  _attribute[s.i].dirty = 1;
  // Going from level 4 to level 1 takes three calls at one level each, so six leave room and also
  // show that further calls do not coarsen past the limit.
  for (int call = 0; call < 6; call++) adapt_wavelet(sl, tolerance, 4, 0, nullptr);
  tree_check();
  EXPECT_EQ(leaves(), 1 << dimension);  // minlevel 0 acts as 1
  AdaptStats none = adapt_wavelet(sl, tolerance, 4, 1, nullptr);
  EXPECT_EQ(none.nc, 0);
  EXPECT_EQ(none.nf, 0);
  free(sl);
}

// A dependency must come before the field that needs it, and adding it again must not list it
// twice.
TEST_F(Levels, ListAddDependSkipsConstantsAndUnrestrictedFields) {
  scalar d = new_scalar("d"), s = new_scalar("s");
  vector f = new_face_vector("f");
  _attribute[s.i].depends = list_append(nullptr, d);
  scalar* l = list_add_depend(nullptr, unity);
  EXPECT_EQ(l, nullptr);
  l = list_add_depend(l, f.y);  // no_restriction
  EXPECT_EQ(l, nullptr);
  l = list_add_depend(l, s);
  l = list_add_depend(l, d);
  ASSERT_EQ(list_len(l), 2);
  EXPECT_EQ(l[0], d);
  EXPECT_EQ(l[1], s);
  free(l);
}

// The two fields depend on each other, so the walk has to stop when it meets a field it is already
// handling. Each appears once, with b ahead of a because a was the one asked for.
TEST_F(Levels, ListAddDependEndsDependencyCycles) {
  scalar a = new_scalar("a"), b = new_scalar("b");
  _attribute[a.i].depends = list_append(nullptr, b);
  _attribute[b.i].depends = list_append(nullptr, a);
  scalar* l = list_add_depend(nullptr, a);
  ASSERT_EQ(list_len(l), 2);
  EXPECT_EQ(l[0], b);
  EXPECT_EQ(l[1], a);
  free(l);
}

TEST_F(Levels, TreeDrawingCoordinates) {
  init_grid(8);
  // The height grows by 4 for level 1, then by a quarter of the last step each time: 4 + 1 + 0.25
  // = 5.25 on level 3.
  EXPECT_DOUBLE_EQ(treey(at(3, 2, 2, 2)), 5.25);
  EXPECT_DOUBLE_EQ(treey(at(0, 2, 2, 2)), 0);
#if OCULEN_DIMENSION == 3
  EXPECT_DEATH(treex(at(1, 2, 2, 2)), "Assertion `false' failed.");
  EXPECT_DEATH(output_tree(stdout), "Assertion `false' failed.");
#else
  const double expected[4] = {1, -3, 3, -1};
  for (int n = 0; n < 4; n++) EXPECT_DOUBLE_EQ(treex(child(at(0, 2, 2, 2), n)), expected[n]);
  // Child 1 sits at -3, and its own child 2 adds the offset 3 scaled down by 4, which gives -2.25.
  EXPECT_DOUBLE_EQ(treex(child(child(at(0, 2, 2, 2), 1), 2)), -3 + 3. / 4);
#endif
}

#if OCULEN_DIMENSION == 2
// A single root has no links and gives no output. With two cells per axis there are four links,
// each written as the parent position, the child position and a blank line.
TEST_F(Levels, OutputTreeWritesOneSegmentPerLink) {
  struct Case {
    int n;
    const char* text;
  } cases[] = {{1, ""}, {2, "0 0\n1 4\n\n0 0\n-3 4\n\n0 0\n3 4\n\n0 0\n-1 4\n\n"}};
  for (const Case& c : cases) {
    init_grid(c.n);
    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    output_tree(fp);
    // The memory stream sets buf and len when it is flushed or closed, so the text is compared
    // only after this call. The buffer then has to be freed by the caller.
    fclose(fp);
    EXPECT_STREQ(buf, c.text) << c.n;
    free(buf);
  }
}

// In a ghost cell the projection step must not act, so both routines have to give identical
// children, compared without a tolerance.
TEST_F(Levels, SolenoidalRefinementOfAGhostCellIsFaceRefinementAlone) {
  init_grid(4);
  vector u = new_face_vector("u");
  Point ghost = at(1, 1, 2);
  ASSERT_LT(cell_at(ghost)->pid, 0);
  ASSERT_NE(allocated_cell(child(ghost, 0)), nullptr);
  // Each call seeds the generator afresh and rewrites both levels. The second routine therefore
  // starts from the same input and not from the output of the first.
  auto fill = [&] {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> r(-1, 1);
    for (int level = 1; level <= 2; level++)
      for (int i = 0; i < grid->levels[level]->len; i++)
        for (int j = 0; j < grid->levels[level]->len; j++)
          if (Cell* c = allocated_cell(at(level, i, j)))
            for (int a = 0; a < dimension; a++) value_ref(c, u[a]) = r(rng);
  };
  auto fine = [&] {
    std::vector<double> v;
    foreach_child(ghost, [&](const Point& q) {
      for (int a = 0; a < dimension; a++) v.push_back(val(u[a], q));
    });
    return v;
  };
  fill();
  refine_face(ghost, u.x);
  std::vector<double> expected = fine();
  fill();
  refine_face_solenoidal(ghost, u.x);
  EXPECT_EQ(fine(), expected);
}

TEST_F(Levels, TwoOneCheckPassesBalancedTreesAndReportsAnInactiveNeighbour) {
  init_grid(4);
  refine_cell(at(2, 3, 3), nullptr, 0);
  check_two_one();  // balanced by construction: returns

  // A parent-level cell next to the leaf (2, 2) of level 2 loses its
  // active flag: the first leaf of the walk reports it.
  init_grid(4);
  cell_at(at(1, 3, 3))->flags &= ~active;
  // The death test runs its statement in a child process, so the change of directory does not
  // affect this one. The report it writes stays on disk and is read back below.
  char dir[] = "/tmp/oc-two-one-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EXPECT_DEATH(
      {
        if (chdir(dir) == 0) check_two_one();
      },
      "grid/tree:[0-9]+: Assertion `false' failed.");
  std::string report = std::string(dir) + "/check_two_one_loc";
  FILE* fp = fopen(report.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  char text[128] = {};
  size_t n = fread(text, 1, sizeof text - 1, fp);
  fclose(fp);
  // The two points are the leaf (2, 2) of level 2 and the cell (3, 3) of level 1. Their centres by
  // centre() are 0.125 and 0.75, and the report gives them shifted by -0.5.
  EXPECT_STREQ(std::string(text, n).c_str(), "# 1 1\n-0.375 -0.375\n0.25 0.25\n");
  remove(report.c_str());
  rmdir(dir);
}
#endif

// The axis is made periodic after the grid exists, so the tree has to be built again with the same
// depth. With eight cells per axis, index 0 is the image of index 8.
TEST_F(Levels, PeriodicTreeIsRebuiltUniform) {
  init_grid(8);
  tree_periodic(top);
  EXPECT_EQ(Period.y, 1);
  EXPECT_EQ(grid->depth, 3);
  EXPECT_EQ(leaves(), int64_t(1) << (3 * dimension));
  EXPECT_EQ(cell_at(at(3, 3, 0, 3)), cell_at(at(3, 3, 8, 3)));
  tree_check();
}

// A vertex in the middle of a coarse face has no counterpart on the coarse side. Its value must be
// replaced by the mean of the face corners, so that both sides see the same field.
TEST_F(Levels, HangingVerticesTakeTheMeanOfTheCoarseFaceCorners) {
  init_grid(4);
  scalar v = new_vertex_scalar("v");
  Point p = at(2, 3, 3, 3);
  refine_cell(p, nullptr, 0);
  update_cache();
  // Distinct values at every listed vertex.
  int n = 0;
  // No two vertices share a value, so a mean taken over the wrong corners would be unlikely to
  // match.
  foreach_vertex([&](const Point& q) { val_ref(v, q) = ++n; });
  // The children of p span vertex indices 4 to 6 on each axis, so index 5 is the midpoint between
  // the corners at 4 and 6.
  Point hanging = at(3, 4, 5, 5);  // on the coarse face x = lower face of p
  val_ref(v, hanging) = -100;
  scalar* l = list_append(nullptr, v);
  tree_boundary_level(l, -1);
#if OCULEN_DIMENSION == 3
  double mean = (val(v, at(3, 4, 4, 4)) + val(v, at(3, 4, 4, 6)) + val(v, at(3, 4, 6, 4)) +
                 val(v, at(3, 4, 6, 6))) / 4;
#else
  double mean = (val(v, at(3, 4, 4)) + val(v, at(3, 4, 6))) / 2;
#endif
  EXPECT_DOUBLE_EQ(val(v, hanging), mean);
  // The coarse corners are injected from the fine ones.
  EXPECT_EQ(val(v, p), val(v, child(p, 0)));
  free(l);
}

TEST_F(Levels, HaloFaceAveragesFineFacesOntoCoarseOnes) {
  init_grid(4);
  vector u = new_face_vector("u");
  Point a = at(2, 3, 3, 3);
  refine_cell(a, nullptr, 0);
  // The children have j = 4 and 5, so the fine fluxes are 5 and 6 and the coarse face should get
  // 5.5.
  foreach_child(a, [&](const Point& c) { val_ref(u.x, c) = 1 + c.j; });
  scalar* x = list_append(nullptr, u.x);
#if OCULEN_DIMENSION == 3
  halo_face(x, nullptr, nullptr);
#else
  halo_face(x, nullptr);
#endif
  // The x face between the coarse leaf and a: the mean of a's fine lower faces.
  double mean = 0;
  foreach_child(a, [&](const Point& c) {
    // The children have x indices 4 and 5, and the even one holds the lower face, which is the one
    // shared with the coarse leaf.
    if (c.i % 2 == 0) mean += val(u.x, c);
  });
  EXPECT_DOUBLE_EQ(val(u.x, a), mean / (nchildren / 2));
  EXPECT_EQ(_attribute[u.x.i].dirty, 2);
  free(x);
}

}  // namespace
}  // namespace oc
