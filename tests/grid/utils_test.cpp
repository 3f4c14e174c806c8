// Field statistics, limiters, derived fields and look-ups.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "grid/tree.h"
#include "formats/snapshot_fixture.h"
#include "formats/snapshot_gen.h"
#include "grid/utils.h"

namespace oc {
namespace {

using UtilsTest = SnapshotTest;

// Sets s on every leaf to f(point).
template <class F>
void fill_leaves(scalar s, F&& f) {
  foreach_leaf([&](const Point& p) { val_ref(s, p) = f(p); });
}

// Cells of a uniform tree of depth 1.
constexpr int cells1 = 1 << dimension;

TEST_F(UtilsTest, StatsOfKnownFields) {
  gen::uniform_tree(1);
  scalar x = new_scalar("x");
  fill_leaves(x, [](const Point& p) { return gen::centre(p, 0); });
  FieldStats s = statsf(x);
  EXPECT_DOUBLE_EQ(s.min, 0.25);
  EXPECT_DOUBLE_EQ(s.max, 0.75);
  EXPECT_DOUBLE_EQ(s.volume, 1.);
  EXPECT_DOUBLE_EQ(s.sum / s.volume, 0.5);
  EXPECT_DOUBLE_EQ(s.stddev, 0.25);

  FieldNorm n = normf(x);
  EXPECT_DOUBLE_EQ(n.avg, 0.5);
  EXPECT_DOUBLE_EQ(n.rms, std::sqrt((0.25 * 0.25 + 0.75 * 0.75) / 2.));
  EXPECT_DOUBLE_EQ(n.max, 0.75);
  EXPECT_DOUBLE_EQ(n.volume, 1.);
}

TEST_F(UtilsTest, NodataAndConstantFields) {
  gen::uniform_tree(2);
  scalar missing = new_scalar("missing"), c = new_scalar("c");
  fill_leaves(missing, [](const Point&) { return nodata; });
  fill_leaves(c, [](const Point&) { return 0.1; });
  FieldStats s = statsf(missing);
  EXPECT_EQ(s.min, 1e100);
  EXPECT_EQ(s.max, -1e100);
  EXPECT_EQ(s.sum, 0.);
  EXPECT_EQ(s.stddev, 0.);
  EXPECT_EQ(s.volume, 0.);
  FieldNorm n = normf(missing);
  EXPECT_EQ(n.avg, 0.);
  EXPECT_EQ(n.rms, 0.);
  EXPECT_EQ(n.volume, 0.);
  // Rounding leaves sum2 - sum^2/volume slightly off zero: never NaN.
  FieldStats k = statsf(c);
  EXPECT_FALSE(std::isnan(k.stddev));
  EXPECT_NEAR(k.stddev, 0., 1e-7);
  EXPECT_DOUBLE_EQ(k.min, 0.1);
}

TEST_F(UtilsTest, CellsOfZeroMetricTakeNoPart) {
  gen::uniform_tree(1);
  cm = new_scalar("cm");
  scalar f = new_scalar("f"), g = new_scalar("g");
  int n = 0;
  fill_leaves(cm, [&](const Point&) { return n++ == 0 ? 0. : 1.; });
  n = 0;
  fill_leaves(f, [&](const Point&) { return n++ == 0 ? 100. : 1.; });
  FieldStats s = statsf(f);
  EXPECT_EQ(s.max, 1.);
  EXPECT_DOUBLE_EQ(s.volume, double(cells1 - 1) / cells1);
  EXPECT_EQ(normf(f).max, 1.);
  // change skips the cell in its maximum but still copies it.
  EXPECT_EQ(change(f, g), 1.);
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(g, p), val(f, p)); });
  EXPECT_EQ(change(f, g), 0.);
}

TEST_F(UtilsTest, FieldsStatsText) {
  gen::uniform_tree(1);
  t = 0.5;
  scalar x = new_scalar("x"), c = new_scalar("c"), missing = new_scalar("nd");
  fill_leaves(x, [](const Point& p) { return gen::centre(p, 0); });
  fill_leaves(c, [](const Point&) { return 2.; });
  fill_leaves(missing, [](const Point&) { return nodata; });
  testing::internal::CaptureStderr();
  fields_stats();
  std::string text = testing::internal::GetCapturedStderr();
  std::string expected =
      "# t = 0.5, fields = { x c nd }\n"
      "#         name:          min          avg       stddev          max\n"
      "#            x:         0.25          0.5         0.25         0.75\n"
      "#            c:            2            2            0            2\n";
  ASSERT_EQ(text.substr(0, expected.size()), expected);
  std::string last = text.substr(expected.size());
  EXPECT_EQ(last.substr(0, 29), "#           nd:       1e+100 ");
  EXPECT_NE(last.find("nan"), std::string::npos) << last;
  EXPECT_EQ(last.substr(last.size() - 27), "            0      -1e+100\n") << last;
}

// On a tree of some thousands of child blocks the statistics of every field
// are taken at once, on the worker threads: each line must be what the
// field's own walk in leaf order gives. The sums of one field cancel, so
// that its average is rounding noise, which another order of the additions
// changes; a metric with empty cells and missing values leave leaves out.
TEST_F(UtilsTest, FieldsStatsOfALargeTreeAreThoseOfEachFieldAlone) {
  gen::adaptive_tree(dimension == 3 ? 7 : 12);
  cm = new_scalar("cm");
  // Empty cells in a band across the middle: the rotation still cancels.
  fill_leaves(cm, [](const Point& p) { return std::fabs(gen::centre(p, 1) - 0.5) < 0.05 ? 0. : 1.; });
  gen::sphere_fraction("f");
  gen::rotation_field("u");
  scalar missing = new_scalar("nd");
  int n = 0;
  fill_leaves(missing, [&](const Point& p) { return n++ % 5 == 0 ? nodata : gen::centre(p, 1) - 0.5; });
  // Odd about the middle, of values no sum holds exactly: rounding noise.
  scalar w = new_scalar("w");
  fill_leaves(w, [](const Point& p) {
    return std::sin(37.1 * (gen::centre(p, 0) - 0.5)) * (1 + gen::centre(p, 1) / 3);
  });
  FieldStats noise = statsf(w);
  EXPECT_NE(noise.sum, 0.);
  EXPECT_LT(std::fabs(noise.sum), 1e-12);
  std::string expected;
  for (scalar s : each(all)) {
    FieldStats st = statsf(s);
    char line[128];
    snprintf(line, sizeof line, "# %12s: %12g %12g %12g %12g\n", attr(s).name, st.min,
             st.sum / st.volume, st.stddev, st.max);
    expected += line;
  }
  testing::internal::CaptureStderr();
  fields_stats();
  std::string text = testing::internal::GetCapturedStderr();
  size_t at = text.find('\n', text.find('\n') + 1) + 1;  // after the two header lines
  EXPECT_EQ(text.substr(at), expected);
}

// A server takes the statistics beside the restriction: the table must be
// the one taken after it, and every value of every cell the same. The tree
// is adaptive, large enough for the worker threads, and has fields as a
// restore leaves them (their ghosts and parents out of date) with a face
// vector, whose coarse faces at a change of level are set from the fine
// ones before the statistics read them.
TEST_F(UtilsTest, StatisticsBesideTheRestrictionAreThoseAfterIt) {
  auto start_up = [&](bool beside, std::vector<double>& values) {
    fresh_process();
    gen::adaptive_tree(dimension == 3 ? 7 : 12);
    gen::sphere_fraction("f");
    gen::rotation_field("u");
    vector uf = new_face_vector("uf");
    foreach_leaf([&](const Point& p) {
      for (int a = 0; a < dimension; a++)
        val_ref(uf[a], p) = std::sin(7.3 * gen::centre(p, 0) + a) * gen::centre(p, 1);
    });
    for (scalar s : each(all)) attr(s).dirty = 1;
    testing::internal::CaptureStderr();
    if (beside) {
      restriction_and_stats();
    } else {
      restriction(all);
      fields_stats();
    }
    std::string text = testing::internal::GetCapturedStderr();
    tree_walk([&](const Point& p, Cell* c) {
      if (c->pid == 0)
        for (scalar s : each(all)) values.push_back(val(s, p));
      return !is_leaf(c);
    });
    return text;
  };
  std::vector<double> after_values, beside_values;
  const std::string after = start_up(false, after_values), beside = start_up(true, beside_values);
  EXPECT_NE(after.find("uf.x"), std::string::npos) << after;
  EXPECT_EQ(beside, after);
  ASSERT_EQ(beside_values.size(), after_values.size());
  EXPECT_TRUE(memcmp(beside_values.data(), after_values.data(), after_values.size() * sizeof(double)) == 0);
}

TEST_F(UtilsTest, Limiters) {
  struct Case {
    double s0, s1, s2, minmod, superbee, sweby, minmod2;
  } cases[] = {
      {1, 1, 5, 0, 0, 0, 0},
      {0, 1, 3, 1, 2, 1.5, 1.3},
      {0, 1, 1, 0, 0, 0, 0},
      {3, 1, 0, -1, -2, -1.5, -1.3},
      {0, 1, 0, 0, 0, 0, 0},  // an extremum is flattened
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.s0 << " " << c.s1 << " " << c.s2);
    EXPECT_DOUBLE_EQ(minmod(c.s0, c.s1, c.s2), c.minmod);
    EXPECT_DOUBLE_EQ(superbee(c.s0, c.s1, c.s2), c.superbee);
    EXPECT_DOUBLE_EQ(sweby(c.s0, c.s1, c.s2), c.sweby);
    EXPECT_DOUBLE_EQ(minmod2(c.s0, c.s1, c.s2), c.minmod2);
  }
  theta = 1.;
  EXPECT_DOUBLE_EQ(minmod2(0, 1, 3), 1.);
}

// Leaves at least one cell away from the domain's boundary.
template <class F>
void foreach_interior_leaf(F&& f) {
  foreach_leaf([&](const Point& p) {
    int n = 1 << p.level;
    for (int a = 0; a < dimension; a++) {
      int i = index_along(p, a) - GHOSTS;
      if (i == 0 || i == n - 1) return;
    }
    f(p);
  });
}

TEST_F(UtilsTest, GradientsOfALinearField) {
  gen::uniform_tree(3);
  scalar f = new_scalar("f"), h = new_scalar("h");
  vector g = new_vector("g"), gh = new_vector("gh");
  attr(h).gradient = minmod;
  // Every allocated cell of the leaf level, ghosts included, holds the
  // linear values, so no boundary condition is involved.
  for (int i = 0; i < (1 << 3) + 2 * GHOSTS; i++)
    for (int j = 0; j < (1 << 3) + 2 * GHOSTS; j++)
      for (int k = 0; k < (dimension == 3 ? (1 << 3) + 2 * GHOSTS : 1); k++) {
        Point p = at(3, i, j, k);
        Cell* c = allocated_cell(p);
        if (!c) continue;
        double v = gen::centre(p, 0) + 2. * gen::centre(p, 1);
        value_ref(c, f) = v;
        value_ref(c, h) = v;
      }
  scalar fs[] = {f, h, {-1}};
  vector end = g;
  end.x.i = -1;
  vector gs[] = {g, gh, end};
  gradients(fs, gs);
  int n = 0;
  foreach_interior_leaf([&](const Point& p) {
    EXPECT_NEAR(val(g.x, p), 1., 1e-12);
    EXPECT_NEAR(val(g.y, p), 2., 1e-12);
    EXPECT_NEAR(val(gh.x, p), 1., 1e-12);
    EXPECT_NEAR(val(gh.y, p), 2., 1e-12);
    n++;
  });
  EXPECT_GT(n, 0);
  gradients(nullptr, nullptr);  // nothing to do
}

TEST_F(UtilsTest, GradientsOfListsOfDifferentLengths) {
  gen::uniform_tree(1);
  scalar f = new_scalar("f");
  scalar fs[] = {f, {-1}};
  EXPECT_DEATH(gradients(fs, nullptr), "utils:243: Assertion `list_len\\(f\\) == vectors_len\\(g\\)' failed.");
}

TEST_F(UtilsTest, VorticityOfSolidRotation) {
  gen::uniform_tree(3);
  vector u = gen::rotation_field("u");
  scalar omega = new_scalar("omega");
  vorticity(u, omega);
  int n = 0;
  foreach_interior_leaf([&](const Point& p) {
    EXPECT_NEAR(val(omega, p), 2., 1e-12);
    n++;
  });
  EXPECT_GT(n, 0);
}

TEST_F(UtilsTest, LookUpByName) {
  gen::uniform_tree(0);
  EXPECT_EQ(lookup_field(nullptr).i, -1);
  EXPECT_EQ(lookup_field("f").i, -1);  // `all` is empty
  scalar f = new_scalar("f");
  vector u = new_vector("u");
  EXPECT_EQ(lookup_field("f"), f);
  EXPECT_EQ(lookup_field("u.y"), u.y);
  EXPECT_EQ(lookup_field("u"), scalar{-1});
  EXPECT_EQ(lookup_vector("u"), u);
  vector none = lookup_vector("f");
  EXPECT_EQ(none.x.i, -1);
  EXPECT_EQ(none.y.i, 0);
  EXPECT_EQ(lookup_vector(nullptr).x.i, -1);
}

}  // namespace
}  // namespace oc
