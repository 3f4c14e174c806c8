// Subtree sizes and the wavelet transform with its inverse.
#include <cmath>
#include <vector>

#include "grid/tree.h"
#include "grid/wavelet.h"
#include "snapshot_fixture.h"
#include "snapshot_gen.h"

namespace oc {
namespace {

using WaveletTest = SnapshotTest;

// The root of a one-level tree counts itself plus its children when the flag is false, and only
// the leaves below it when the flag is true: with nchildren = 4 that is 5, then 4.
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
      // size still holds the leaves-only counts of the second call, so a coarse cell adds nothing
      // for itself and must equal the plain sum over its children.
      double sum = 0.;
      foreach_child(p, [&](const Point& q) { sum += val(size, q); });
      EXPECT_EQ(val(size, p), sum);
    });
}

// Test operators: the mean of the children on every coarse level, and a
// prediction of the children from their parent and its neighbours.
void average_levels(scalar* list) {
  // Goes from fine to coarse because level l reads level l + 1, which must already hold its
  // averages. The deepest level is left out: it has no children to average.
  for (int l = grid->depth - 1; l >= 0; l--)
    foreach_level(l, [&](const Point& p) {
      // A leaf on a coarse level keeps its own value, as there is nothing below it to average.
      if (is_leaf(cell_at(p))) return;
      for (scalar s : each(list)) {
        double sum = 0.;
        foreach_child(p, [&](const Point& q) { sum += val(s, q); });
        val_ref(s, p) = sum / nchildren;
      }
    });
}

// Shifts the children by a quarter of the difference to the next cell in x, up for odd q.i and
// down for even. With here = 2 and right = 6 they get 3 and 1, so their mean stays 2.
void predict_children(Point p, scalar s) {
  double here = val(s, p), right = val(s, offset(p, 1, 0));
  foreach_child(p, [&](const Point& q) { val_ref(s, q) = here + 0.25 * (q.i % 2 ? 1 : -1) * (right - here); });
}

TEST_F(WaveletTest, InverseGivesBackEveryLevel) {
  gen::adaptive_tree(dimension == 3 ? 4 : 6);
  restriction = average_levels;
  scalar s = gen::sphere_fraction("s"), w = new_scalar("w");
  attr(s).prolongation = predict_children;
  foreach_leaf([&](const Point& p) { val_ref(s, p) += std::sin(7. * gen::centre(p, 1)); });
  wavelet(s, w);
  // Level 0 holds the restricted field itself.
  EXPECT_EQ(val(w, root_point()), val(s, root_point()));
  // Recorded after wavelet(), so the coarse levels are compared with their restricted values.
  std::vector<double> before;
  for (int l = 0; l <= grid->depth; l++) foreach_level(l, [&](const Point& p) { before.push_back(val(s, p)); });
  // Wipes s on every level, so the inverse can rebuild it only from w.
  for (int l = 0; l <= grid->depth; l++) foreach_level(l, [&](const Point& p) { val_ref(s, p) = -1.; });
  inverse_wavelet(s, w);
  // n runs through the recorded values, so this loop must visit levels and cells in the same order
  // as the one that stored them.
  size_t n = 0;
  for (int l = 0; l <= grid->depth; l++)
    foreach_level(l, [&](const Point& p) { EXPECT_NEAR(val(s, p), before[n++], 1e-12); });
}

void inject(Point p, scalar s) {
  foreach_child(p, [&](const Point& q) { val_ref(s, q) = val(s, p); });
}

// The mean of children that all hold 4 is 4, and inject predicts 4 again, so each leaf's
// coefficient is exactly 0 and the root alone carries the value.
TEST_F(WaveletTest, CoefficientsOfAPredictableFieldVanish) {
  gen::uniform_tree(3);
  restriction = average_levels;
  scalar s = new_scalar("s"), w = new_scalar("w");
  attr(s).prolongation = inject;
  foreach_leaf([&](const Point& p) { val_ref(s, p) = 4.; });
  wavelet(s, w);
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(w, p), 0.); });
  EXPECT_EQ(val(w, root_point()), 4.);
}

}  // namespace
}  // namespace oc
