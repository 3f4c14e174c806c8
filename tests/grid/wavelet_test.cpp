// Subtree sizes and the wavelet transform with its inverse.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "grid/tree.h"
#include "grid/wavelet.h"
#include "formats/snapshot_fixture.h"
#include "formats/snapshot_gen.h"

namespace oc {
namespace {

using WaveletTest = SnapshotTest;

TEST_F(WaveletTest, SubtreeSizesOfAUniformTree) {
  gen::uniform_tree(1);
  scalar size = new_scalar("size");
  subtree_size(size, false);
  EXPECT_EQ(val(size, root_point()), 1 + nchildren);
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(size, p), 1.); });
  subtree_size(size, true);
  EXPECT_EQ(val(size, root_point()), nchildren);
  EXPECT_EQ(attr(size).dirty, 1);
}

TEST_F(WaveletTest, SubtreeSizesOfAnAdaptiveTree) {
  gen::adaptive_tree(dimension == 3 ? 4 : 6);
  scalar size = new_scalar("size");
  subtree_size(size, false);
  EXPECT_EQ(val(size, root_point()), gen::tree_cells());
  subtree_size(size, true);
  EXPECT_EQ(val(size, root_point()), grid->leaves.n);
  // Every cell: its own count and its children's add up.
  for (int l = 0; l < grid->depth; l++)
    foreach_level(l, [&](const Point& p) {
      if (is_leaf(cell_at(p))) return;
      double sum = 0.;
      foreach_child(p, [&](const Point& q) { sum += val(size, q); });
      EXPECT_EQ(val(size, p), sum);
    });
}

TEST_F(WaveletTest, InverseGivesBackEveryLevel) {
  gen::adaptive_tree(dimension == 3 ? 4 : 6);
  // The tree's own operators: tree_restriction and bilinear prolongation.
  scalar s = gen::sphere_fraction("s"), w = new_scalar("w");
  foreach_leaf([&](const Point& p) { val_ref(s, p) += std::sin(7. * gen::centre(p, 1)); });
  attr(s).dirty = 1;  // the transform restricts the new leaf values first
  wavelet(s, w);
  // Level 0 holds the restricted field itself.
  EXPECT_EQ(val(w, root_point()), val(s, root_point()));
  std::vector<double> before;
  for (int l = 0; l <= grid->depth; l++) foreach_level(l, [&](const Point& p) { before.push_back(val(s, p)); });
  for (int l = 0; l <= grid->depth; l++) foreach_level(l, [&](const Point& p) { val_ref(s, p) = -1.; });
  inverse_wavelet(s, w);
  size_t n = 0;
  for (int l = 0; l <= grid->depth; l++)
    foreach_level(l, [&](const Point& p) { EXPECT_NEAR(val(s, p), before[n++], 1e-12); });
}

TEST_F(WaveletTest, CoefficientsOfAPredictableFieldVanish) {
  gen::adaptive_tree(dimension == 3 ? 4 : 5);
  scalar s = new_scalar("s"), w = new_scalar("w");
  foreach_leaf([&](const Point& p) { val_ref(s, p) = 4.; });
  attr(s).dirty = 1;
  wavelet(s, w);
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(w, p), 0.); });
  EXPECT_EQ(val(w, root_point()), 4.);
}

// Runs the debug writer in a scratch folder; returns the lines of one of
// its files (-1 when it was not written) and the text on standard error.
struct DebugOutput {
  int coarse_lines, fine_lines;
  std::string err;
};

int count_lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

DebugOutput run_debug(const std::string& dir, Point p) {
  char cwd[4096];
  EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(chdir(dir.c_str()), 0);
  unlink("coarse");
  unlink("fine");
  testing::internal::CaptureStderr();
  multigrid_debug(p);
  std::string err = testing::internal::GetCapturedStderr();
  std::string coarse = gen::read_file("coarse"), fine = gen::read_file("fine");
  DebugOutput out{coarse.empty() ? -1 : count_lines(coarse), fine.empty() ? -1 : count_lines(fine),
                  err};
  EXPECT_EQ(chdir(cwd), 0);
  return out;
}

TEST_F(WaveletTest, DebugWriterAddsTheNeighbouringLevels) {
  gen::adaptive_tree(3);
  new_scalar("f");
  // A level-1 cell with children: both files.
  Point refined = {};
  bool found = false;
  foreach_level(1, [&](const Point& p) {
    if (!found && !is_leaf(cell_at(p))) {
      refined = p;
      found = true;
    }
  });
  ASSERT_TRUE(found);
  DebugOutput both = run_debug(path(""), refined);
  EXPECT_EQ(both.coarse_lines, 1 << dimension);
  EXPECT_EQ(both.fine_lines, dimension == 3 ? 216 : 36);
  EXPECT_NE(both.err.find(dimension == 3 ? ", 'coarse' u 1+4*v:2+4*v:3+4*v:4+4*v w labels tc lt 3 t ''"
                                         : ", 'coarse' u 1+3*v:2+3*v:3+3*v w labels tc lt 3 t ''"),
            std::string::npos)
      << both.err;
  EXPECT_NE(both.err.find(", 'fine' u "), std::string::npos);
  // The root has no coarser level; a leaf without children has no finer one.
  DebugOutput root = run_debug(path(""), root_point());
  EXPECT_EQ(root.coarse_lines, -1);
  Point lonely = {};
  found = false;
  foreach_leaf([&](const Point& p) {
    if (!found && cell_at(p)->neighbors == 0) {
      lonely = p;
      found = true;
    }
  });
  ASSERT_TRUE(found);
  DebugOutput leaf = run_debug(path(""), lonely);
  EXPECT_EQ(leaf.fine_lines, -1);
  EXPECT_EQ(leaf.coarse_lines, 1 << dimension);
}

}  // namespace
}  // namespace oc
