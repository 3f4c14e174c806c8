/*
 * Checks which boundary functions a field gets when it is created, how those functions fill ghost
 * cells, and what the cell and debug dumps write. The field attributes, the periodic flags, the
 * number of boundary ids and the grid are global, so the order of calls within a test matters: a
 * field made before a new id or a periodic axis takes a different path from one made after. The
 * ghost tests set values in domain cells, apply the boundary to one level and compare each ghost
 * with a value worked out by hand. Those in the Box fixture start from a tree with a single domain
 * cell, where every ghost touches that cell.
 */
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "grid/tree-common.h"
#include "grid_fixture.h"

namespace oc {
namespace {

using Boundaries = GridTest;

// A missing file gives an empty string, just like an empty file, so tests that need a file to be
// absent open a stream and check its state instead.
std::string slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(Boundaries, InitialisersInstallTheDefaultFunctions) {
  scalar s = new_scalar("s");
  vector u = new_vector("u");
  vector f = new_face_vector("f");
  scalar v = new_vertex_scalar("v");
  // Components normal to their own direction differ from the rest: antisymmetric for a plain
  // vector, no function for a face vector. The entry u[dimension - 1] adds the z component in
  // three dimensions and repeats u.y in two.
  struct Case {
    scalar field;
    bc_function expected;
  } cases[] = {
      {s, symmetry}, {u.x, antisymmetry}, {u.y, symmetry}, {u[dimension - 1], symmetry},
      {f.x, nullptr}, {f.y, symmetry},    {v, nullptr},
  };
  for (const Case& c : cases)
    for (int d = 0; d < nboundary; d++) {
      EXPECT_EQ(_attribute[c.field.i].boundary[d], c.expected) << _attribute[c.field.i].name << d;
      EXPECT_EQ(_attribute[c.field.i].homogeneous[d], c.expected);
    }
  // A stagger of -1 along y puts the value on the lower y face of the cell, not at its centre.
  EXPECT_EQ(_attribute[f.y.i].stagger.y, -1);
  EXPECT_EQ(_attribute[f.y.i].stagger.x, 0);
  EXPECT_EQ(_attribute[f.y.i].face, 1);
  EXPECT_EQ(_attribute[v.i].stagger.y, -1);
  EXPECT_EQ(_attribute[u.y.i].component_of, u);
}

TEST_F(Boundaries, ReinitialisingKeepsArraysAndNamesUnlessGiven) {
  scalar s = new_scalar("s");
  // The pointer is kept to show later that the array is reused and not reallocated. The changed
  // entry and the gradient set below make the reset to defaults visible.
  bc_function* table = _attribute[s.i].boundary;
  table[1] = antisymmetry;
  _attribute[s.i].gradient = [](double, double, double) { return 0.; };
  init_scalar(s, nullptr);
  EXPECT_STREQ(_attribute[s.i].name, "s");
  EXPECT_EQ(_attribute[s.i].boundary, table);
  EXPECT_EQ(table[1], symmetry);
  EXPECT_EQ(_attribute[s.i].gradient, nullptr);
  init_scalar(s, "renamed");
  EXPECT_STREQ(_attribute[s.i].name, "renamed");
}

TEST_F(Boundaries, PeriodicIsItsOwnFunction) {
  // Both functions return the root's value for this ghost (4 below), so only their addresses tell
  // a periodic side from a symmetric one.
  EXPECT_NE(reinterpret_cast<void*>(periodic_bc), reinterpret_cast<void*>(symmetry));
  init_grid(1);
  scalar s = new_scalar("s");
  val_ref(s, at(0, 2, 2, 2)) = 4;
  Point root = at(0, 2, 2, 2), ghost = at(0, 1, 2, 2);
  EXPECT_EQ(periodic_bc(root, ghost, s, nullptr), 4);
  EXPECT_EQ(symmetry(root, ghost, s, nullptr), 4);
  EXPECT_EQ(antisymmetry(root, ghost, s, nullptr), -4);
}

TEST_F(Boundaries, PeriodicDirections) {
  scalar s = new_scalar("s");
  vector f = new_face_vector("f");
  scalar v = new_vertex_scalar("v");
  // The call comes after three fields and before the fourth, so it must both rewrite existing
  // tables and change the default for later fields. Right alone makes the whole x axis periodic,
  // that is directions 0 and 1.
  periodic(right);
  EXPECT_EQ(Period.x, 1);
  EXPECT_EQ(Period.y, 0);
  scalar later = new_scalar("later");
  struct Case {
    scalar field;
    bc_function periodic_dirs, other_dirs;
  } cases[] = {
      {s, periodic_bc, symmetry}, {later, periodic_bc, symmetry}, {f.x, nullptr, nullptr},
      {f.y, periodic_bc, symmetry}, {v, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    for (int d : {0, 1}) EXPECT_EQ(_attribute[c.field.i].boundary[d], c.periodic_dirs) << d;
    // Directions from 2 on belong to the other axes and keep their defaults. Components without a
    // function stay without one on the periodic axis too.
    for (int d = 2; d < nboundary; d++) EXPECT_EQ(_attribute[c.field.i].boundary[d], c.other_dirs);
  }
#if OCULEN_DIMENSION == 3
  // The first direction past the box sides is 2 x dimension, 6 here and 4 in two dimensions. The
  // death test runs the call in a child process, so the periodic flags of this process don't
  // change.
  EXPECT_DEATH(periodic(6), "Assertion `dir <= back' failed.");
#else
  EXPECT_DEATH(periodic(4), "Assertion `dir <= bottom' failed.");
#endif
  EXPECT_DEATH(periodic(-1), "failed");
}

TEST_F(Boundaries, NewBoundaryIds) {
  // Ids below 2 x dimension are the sides of the box, so the first new one is 4 in two dimensions
  // and 6 in three.
  EXPECT_EQ(new_bid(), 2 * dimension);
  EXPECT_EQ(nboundary, 2 * dimension + 1);
  scalar s = new_scalar("s");
  vector u = new_vector("u");
  vector f = new_face_vector("f");
  // This second id is made once the fields exist, so their tables must grow by an entry that
  // follows each component's own default: antisymmetric for u.x, none for f.x.
  int b = new_bid();
  EXPECT_EQ(b, 2 * dimension + 1);
  EXPECT_EQ(_attribute[s.i].boundary[b], symmetry);
  EXPECT_EQ(_attribute[u.x.i].boundary[b], antisymmetry);
  EXPECT_EQ(_attribute[u.y.i].boundary[b], symmetry);
  EXPECT_EQ(_attribute[f.x.i].boundary[b], nullptr);
  EXPECT_EQ(_attribute[f.y.i].homogeneous[b], symmetry);
  // A field created now has every id, the new ones symmetric.
  scalar t = new_scalar("t");
  EXPECT_EQ(_attribute[t.i].boundary[b], symmetry);
}

#if OCULEN_DIMENSION == 2
TEST_F(Boundaries, TwoDimensionalTensorsPairTheirFunctions) {
  new_bid();
  tensor t = new_tensor("T");
  EXPECT_STREQ(_attribute[t.y.x.i].name, "T.y.x");
  struct Case {
    scalar c;
    bc_function boundary, homogeneous;
  } cases[] = {{t.x.x, symmetry, symmetry},
               {t.x.y, antisymmetry, antisymmetry},
               {t.y.x, symmetry, antisymmetry},
               {t.y.y, antisymmetry, symmetry}};
  for (const Case& c : cases) {
    // Index 4 is the id returned by new_bid above, the first after the four sides. The two tables
    // agree in the x row and are opposite in the y row, so both need checking.
    EXPECT_EQ(_attribute[c.c.i].boundary[4], c.boundary);
    EXPECT_EQ(_attribute[c.c.i].homogeneous[4], c.homogeneous);
  }
}
#endif

TEST_F(Boundaries, CloneNeedsMatchingBlocks) {
  scalar a = new_scalar("a");
  scalar b = new_block_scalar("b", "", 2);
  EXPECT_DEATH(scalar_clone(a, b), "Assertion `src.block > 0 && clone.block == src.block' failed.");
  // The index after b.i is the second member of the block of two, which can't be used as a field
  // of its own here.
  EXPECT_DEATH(scalar_clone(a, {b.i + 1}), "src.block > 0");
}

TEST_F(Boundaries, OutputCellsWritesEveryLeafOrThoseNearTheCentre) {
  init_grid(2);
  char* buf = nullptr;
  size_t len = 0;
  // The buffer and its length are only settled once the stream is closed, so the text is copied
  // after fclose, and the buffer then has to be freed by the caller.
  FILE* fp = open_memstream(&buf, &len);
#if OCULEN_DIMENSION == 3
  output_cells(fp, 0, 0, 0, 0);
#else
  output_cells(fp, 0, 0, 0);
#endif
  fclose(fp);
  std::string all_cells(buf, len);
  free(buf);
#if OCULEN_DIMENSION == 3
  // Six polylines per leaf: 5 + 2 + 2 + 5 + 2 + 2 points.
  EXPECT_EQ(std::count(all_cells.begin(), all_cells.end(), '\n'), 8 * (18 + 6));
  EXPECT_EQ(all_cells.substr(0, 36), "0 0 0\n0 0.5 0\n0.5 0.5 0\n0.5 0 0\n0 0 ");
#else
  EXPECT_EQ(all_cells.substr(0, 36), "0 0\n0 0.5\n0.5 0.5\n0.5 0\n0 0\n\n0 0.5\n0");
  // Each of the four leaves is a closed outline of 5 points and a blank line, hence 6 newlines. A
  // size of 0 selects every leaf.
  EXPECT_EQ(std::count(all_cells.begin(), all_cells.end(), '\n'), 4 * 6);
#endif
  buf = nullptr;
  fp = open_memstream(&buf, &len);
#if OCULEN_DIMENSION == 3
  output_cells(fp, 0.2, 0.2, 0.2, 0.1);
#else
  // A window of 0.1 around 0.2 stays inside the leaf from 0 to 0.5, so exactly one leaf is
  // written.
  output_cells(fp, 0.2, 0.2, 0.1);
#endif
  fclose(fp);
  std::string near(buf, len);
  free(buf);
  EXPECT_EQ(std::count(near.begin(), near.end(), '\n'), dimension == 3 ? 24 : 6);
}

TEST_F(Boundaries, DebugWritesItsFilesWithSafeVariableNames) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/oc_debug_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The dumps use relative file names, so the test moves into its own directory and has to return
  // to the old one at the end.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  init_grid(2);
  refine_cell(at(1, 2, 2, 2), nullptr, 0);
  // The name holds a newline, quotes and brackets, which would break or extend the gnuplot script.
  // Each becomes an underscore, giving f_system__x__, and the dot of u.x is replaced in the same
  // way.
  new_scalar("f\nsystem('x')");
  new_vector("u");
  testing::internal::CaptureStderr();
  // Level 2 runs from index 2 to 5 inside the box, so this cell is in its upper corner and part of
  // its stencil lies outside.
  cartesian_debug(at(2, 5, 5, 5));
  std::string hint = testing::internal::GetCapturedStderr();
  std::string plot = slurp("debug.plot");
  EXPECT_NE(plot.find("set term x11\nset size ratio -1\nset key outside\n"), std::string::npos);
  EXPECT_NE(plot.find("f_system__x__ = 0\n"), std::string::npos);
  EXPECT_NE(plot.find("u_x = 1\n"), std::string::npos);
  // Searching backwards from position 0 can only match at the start, so this tests that the hint
  // begins with the text.
  EXPECT_EQ(hint.rfind("Last point stencils can be displayed using (in gnuplot)\n  load 'debug.plot'\n"
                       "  v=f_system__x__\n",
                       0),
            0u);
  EXPECT_EQ(slurp("plot"), hint);
  std::string stencil = slurp("stencil");
  // The header (whose first name holds a newline), then one line per offset.
  EXPECT_EQ(std::count(stencil.begin(), stencil.end(), '\n'), 2 + (dimension == 3 ? 125 : 25));
  EXPECT_NE(stencil.find("n/a"), std::string::npos);  // offset +2 is not allocated
  EXPECT_FALSE(slurp("cells").empty());
  // The names are relative, so the files are removed before leaving the directory, and rmdir needs
  // it to be empty.
  for (const char* f : {"cells", "stencil", "debug.plot", "plot"}) unlink(f);
  ASSERT_EQ(chdir(old), 0);
  rmdir(dir);
}

TEST_F(Boundaries, MultigridDebugAddsTheCoarseAndFineNeighbourhoods) {
  char dir[] = "/tmp/oc_mgdebug_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  init_grid(2);
  new_scalar("f");
  EXPECT_EQ(debug, multigrid_debug);
  testing::internal::CaptureStderr();
  debug(at(0, 2, 2, 2));  // the root: no coarser level, children allocated
  std::string hint = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::ifstream("coarse").good());
  std::string fine = slurp("fine");
  // The fine neighbourhood has 6 cells along each axis: 6 x 6 = 36 lines, or 216 in three
  // dimensions.
  EXPECT_EQ(std::count(fine.begin(), fine.end(), '\n'), dimension == 3 ? 216 : 36);
  EXPECT_NE(hint.find(", 'fine' u 1+"), std::string::npos);
  // Removing the file lets the check after the second call prove that a leaf without children
  // writes none.
  unlink("fine");
  testing::internal::CaptureStderr();
  debug(at(1, 3, 2, 3));  // a leaf without children
  hint = testing::internal::GetCapturedStderr();
  std::string coarse = slurp("coarse");
  EXPECT_EQ(std::count(coarse.begin(), coarse.end(), '\n'), nchildren);
  EXPECT_FALSE(std::ifstream("fine").good());
  EXPECT_NE(slurp("plot").find(", 'coarse' u 1+"), std::string::npos);
  for (const char* f : {"cells", "stencil", "debug.plot", "plot", "coarse"}) unlink(f);
  ASSERT_EQ(chdir(old), 0);
  rmdir(dir);
}

// Box boundary on the one-cell tree: every ghost of the root's block.
class Box : public GridTest {
 protected:
  void SetUp() override {
    GridTest::SetUp();
    init_grid(1);
  }
  // This is set when the fixture is constructed, before SetUp makes the grid. It serves as a
  // position, which stays usable when a test builds another tree.
  Point root = at(0, 2, 2, 2);
  // Offsets of a ghost from the root.
  static int offsets(const Point& g, int* d) {
    int n = 0;
    for (int a = 0; a < dimension; a++) n += (d[a] = index_along(g, a) - GHOSTS) != 0;
    return n;
  }
};

TEST_F(Box, ScalarsTakeTheNormalEdgeAndCornerRules) {
  scalar s = new_scalar("s");
  scalar anti = new_scalar("anti");
  for (int d = 0; d < nboundary; d++) _attribute[anti.i].boundary[d] = antisymmetry;
  val_ref(s, root) = 3;
  val_ref(anti, root) = 3;
  box_boundary_level(nullptr, all, 0);
  int seen[4] = {0, 0, 0, 0};
  foreach_level_cache(grid->boundary_cells, 0, [&](const Point& g) {
    int d[3];
    int n = offsets(g, d);
    seen[n]++;
    // With symmetry the same sums give back the root's value: 3 + 3 - 3 at an edge, 3 (3) - 2 (3)
    // at a corner.
    EXPECT_EQ(val(s, g), 3);
    // Normal -3; edge -3 - 3 - 3; corner 3 (-3) - 2 (3).
    const double expected[4] = {0, -3, -9, -15};
    EXPECT_EQ(val(anti, g), expected[n]) << n;
  });
  EXPECT_EQ(seen[1], 2 * dimension);
  EXPECT_EQ(seen[2], dimension == 3 ? 12 : 4);
  EXPECT_EQ(seen[3], dimension == 3 ? 8 : 0);
}

// A ghost list long enough to be shared among the worker threads: every
// ghost takes the rules from the domain cell its indices clamp to (the
// normal neighbour, or the diagonal one of an edge or corner), chunk
// borders included.
TEST_F(Boundaries, LongGhostListsTakeTheRulesFromTheirOwnDomainCell) {
  // These sizes are the reason the list is long enough: 34^3 - 32^3 = 6536 ghosts in three
  // dimensions and 1026^2 - 1024^2 = 4100 in two, both above the 4096 asserted below.
  const int n = dimension == 3 ? 32 : 1024;
  init_grid(n);
  const int level = grid->depth;
  scalar s = new_scalar("s"), anti = new_scalar("anti");
  for (int d = 0; d < nboundary; d++) _attribute[anti.i].boundary[d] = antisymmetry;
  // Each index has its own weight, so a ghost filled from the wrong domain cell would show a
  // different value.
  auto f = [](const Point& p) { return std::sin(0.37 * p.i + 1.3 * p.j + 2.1 * index_along(p, dimension - 1)); };
  foreach_leaf([&](const Point& p) { val_ref(s, p) = val_ref(anti, p) = f(p); });
  box_boundary_level(nullptr, all, level);
  ASSERT_GE(grid->boundary_cells[level].n, 4096);
  int checked = 0;
  foreach_level_cache(grid->boundary_cells, level, [&](const Point& g) {
    int clamped[3] = {GHOSTS, GHOSTS, GHOSTS}, outside = 0;
    for (int a = 0; a < dimension; a++) {
      int i = index_along(g, a);
      // With n = 1024 the domain runs from 2 to 1025, so ghost (1, 1026) clamps to (2, 1025) and
      // counts as outside on two axes.
      clamped[a] = std::clamp(i, GHOSTS, n + GHOSTS - 1);
      outside += clamped[a] != i;
    }
    Point c = at(level, clamped[0], clamped[1], clamped[2]);
    const double factor[4] = {0, -1, -3, -5};  // antisymmetry: normal, edge, corner
    // The rules add the values up: equal but for the rounding of the sums.
    EXPECT_DOUBLE_EQ(val(s, g), f(c));
    EXPECT_DOUBLE_EQ(val(anti, g), factor[outside] * f(c));
    checked++;
  });
  EXPECT_EQ(checked, grid->boundary_cells[level].n);
}

TEST_F(Box, VectorsChangeTheSignOfTheirNormalComponents) {
  vector u = new_vector("u");
  for (int c = 0; c < dimension; c++) val_ref(u[c], root) = c + 1;
  box_boundary_level(nullptr, all, 0);
  foreach_level_cache(grid->boundary_cells, 0, [&](const Point& g) {
    int d[3];
    offsets(g, d);
    // The sign flips on each axis where the ghost lies outside, at edges too: u.x beyond both x
    // and y gets -1 from the x side and 1 from the y side, less the root's 1, which is -1.
    for (int c = 0; c < dimension; c++)
      EXPECT_EQ(val(u[c], g), d[c] ? -(c + 1) : c + 1) << g.i << g.j << " comp " << c;
  });
}

TEST_F(Box, GhostsWithoutADomainCellAreUndefined) {
  scalar s = new_scalar("s");
  scalar v = new_vertex_scalar("v");
  foreach_level_cache(grid->boundary_cells, 0, [&](const Point& g) { val_ref(v, g) = 5; });
  // A negative pid marks a cell as not belonging to the domain. It is put back right after the
  // boundary call.
  cell_at(root)->pid = -1;  // no domain cell left beside any ghost
  box_boundary_level(nullptr, all, 0);
  cell_at(root)->pid = 0;
  foreach_level_cache(grid->boundary_cells, 0, [&](const Point& g) {
    EXPECT_TRUE(std::isnan(val(s, g)));
    EXPECT_EQ(val(v, g), 5);  // vertex fields are left alone
  });
  box_boundary_level(nullptr, all, 3);  // beyond the depth: nothing
}

TEST_F(Box, MissingFunctionsAreSkipped) {
  scalar s = new_scalar("s");
  val_ref(s, root) = 2;
  Point g = at(0, 1, 2, 2);
  val_ref(s, g) = 7;
  _attribute[s.i].boundary[left] = nullptr;  // only the x- ghost is affected
  _attribute[s.i].boundary[0] = symmetry;
  box_boundary_level(nullptr, all, 0);
  // A side without a function leaves the ghost's old value in place, unlike a ghost with no domain
  // cell beside it, which becomes NaN.
  EXPECT_EQ(val(s, g), 7);
  EXPECT_EQ(val(s, at(0, 3, 2, 2)), 2);
}

TEST_F(Box, FaceVectorsKeepTheSharedFaceAndTakeSideFaces) {
  vector f = new_face_vector("f");
  for (int c = 0; c < dimension; c++) val_ref(f[c], root) = 10 * (c + 1);
  Point g = at(0, 1, 2, 2);  // beyond x-
  val_ref(f.x, g) = 99;
  box_boundary_level(nullptr, all, 0);
  EXPECT_EQ(val(f.x, root), 10);  // shared face: F0 is NULL, unchanged
  // The 99 set above must be overwritten, since this face lies on the far side of the ghost and no
  // domain cell touches it.
  EXPECT_EQ(val(f.x, g), 0);      // nothing reaches g's own lower x face
  for (int c = 1; c < dimension; c++) EXPECT_EQ(val(f[c], g), 10 * (c + 1)) << c;
  // Beyond x+: its lower x face is the root's upper face, left alone.
  Point up = at(0, 3, 2, 2);
  val_ref(f.x, up) = 11;
  box_boundary_level(nullptr, all, 0);
  EXPECT_EQ(val(f.x, up), 11);
}

TEST_F(Box, MaskedCellsTakeTheMeanOfDomainSiblings) {
  // SetUp has already made the one-cell tree, which is replaced here by one with a full set of
  // siblings below the root.
  free_grid();
  init_grid(2);
  scalar s = new_scalar("s");
  vector f = new_face_vector("f");
  Point m = child(root, nchildren - 1);
  int n = 0;
  foreach_child(root, [&](const Point& c) {
    val_ref(s, c) = ++n;
    for (int a = 0; a < dimension; a++) val_ref(f[a], c) = n;
  });
  val_ref(s, child(root, 0)) = nodata;  // skipped
  cell_at(m)->pid = -1;                  // pretend m is a ghost of a domain parent
  // The -7 is a marker on m's upper faces that the restriction has to replace.
  for (int a = 0; a < dimension; a++) val_ref(f[a], offset_along(m, a, +1)) = -7;
  // The cell is added by hand because its pid was changed after the grid was built.
  cache_level_append(&grid->masked_cells[1], m);
  masked_boundary_restriction(nullptr, all, 1);
  // The mean of 2 .. nchildren - 1 (child 0 is nodata, m itself a ghost).
  double sum = 0;
  for (int k = 2; k < nchildren; k++) sum += k;
  // In two dimensions this is (2 + 3) / 2 = 2.5, and in three (2 + ... + 7) / 6 = 4.5.
  EXPECT_DOUBLE_EQ(val(s, m), sum / (nchildren - 2));
  for (int a = 0; a < dimension; a++) {
    // Along each axis a the mean of the faces between the two layers of
    // siblings (the lower faces of the upper layer, m's among them; each
    // counts, the sibling below it being a domain cell) goes to m's upper
    // face, whose far side (m + 1 on a, beyond the box) is a ghost cell.
    // m's lower face, toward a domain sibling, keeps its value.
    EXPECT_EQ(nchildren, val(f[a], m)) << a;
    double sum = 0;
    int count = 0;
    foreach_child(root, [&](const Point& c) {
      // Siblings have index 2 or 3 on each axis, so an odd index picks the upper layer. In two
      // dimensions the x faces hold 3 and 4, mean 3.5, and the y faces 2 and 4, mean 3.
      if (index_along(c, a) % 2) sum += val(f[a], c), count++;
    });
    ASSERT_EQ(nchildren / 2, count);
    EXPECT_DOUBLE_EQ(sum / count, val(f[a], offset_along(m, a, +1))) << a;
  }
  cell_at(m)->pid = 0;
}

}  // namespace
}  // namespace oc
