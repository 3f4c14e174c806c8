// The bundled example as a client sees it: the interface drawn in every
// cell it cuts, and its contour closed.
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "formats/dump.h"
#include "grid/utils.h"
#include "viewer/commands.h"
#include "viewer/draw_fixture.h"

namespace oc {
namespace {

class Example : public DrawTest {
 protected:
  void SetUp() override {
    DrawTest::SetUp();
    ASSERT_TRUE(restore(EXAMPLE_SNAPSHOT, all, nullptr)) << EXAMPLE_SNAPSHOT;
    restriction(all);
    f = lookup_field("f");
    ASSERT_GE(f.i, 0);
  }
  // Runs a command as the display server does; true when it succeeded.
  bool run(const std::string& command) {
    recapture();
    std::string line = command;
    return process_line(line.data());
  }
  scalar f{-1};
};

TEST_F(Example, DrawVofDrawsOneFacetInEveryCutCell) {
  // The example stores no sliver that draw_vof would take for empty or full.
  int cut = 0, slivers = 0, coarse = 0;
  double volume = 0;
  foreach_leaf([&](const Point& p) {
    double v = val(f, p);
    volume += v * std::pow(std::ldexp(L0, -p.level), dimension);
    if (v > 0 && v < 1) {
      cut++;
      slivers += v <= 1e-3 || v >= 0.999;
      coarse += p.level < grid->depth;
    }
  });
  // A refined band: every cut cell at the finest level.
  EXPECT_GT(cut, dimension == 3 ? 1000 : 250);
  EXPECT_EQ(coarse, 0);
  EXPECT_EQ(slivers, 0);
  // The ball of radius 0.3, to the second-order error of the fractions.
  const double R = 0.3;
  double exact = dimension == 3 ? 4 * M_PI * R * R * R / 3 : M_PI * R * R;
  EXPECT_NEAR(volume / exact, 1, 1e-2);

  int before = get_view()->ndrawn;
  ASSERT_TRUE(run("draw_vof(\"f\");"));
  int drawn = get_view()->ndrawn - before;
  EXPECT_EQ(drawn, cut);
}

// Every edge of a closed triangle mesh, and every end of a closed polyline,
// is shared by exactly two pieces.
std::map<std::tuple<long, long, long>, int> ends_of(const std::vector<float>& p,
                                                     const std::vector<int>& idx, int per_piece) {
  auto key = [&](int v) {
    auto q = [](float x) { return std::lround(x * 1e5); };
    return std::make_tuple(q(p[3 * v]), q(p[3 * v + 1]), q(p[3 * v + 2]));
  };
  std::map<std::tuple<long, long, long>, int> shared;
  if (per_piece == 2) {
    for (int v : idx) shared[key(v)]++;
    return shared;
  }
  // Triangles: an edge is known by its midpoint.
  for (size_t t = 0; t + 2 < idx.size(); t += 3)
    for (int e = 0; e < 3; e++) {
      int a = idx[t + e], b = idx[t + (e + 1) % 3];
      auto mid = [&](int c) { return std::lround((p[3 * a + c] + p[3 * b + c]) * 0.5e5); };
      shared[std::make_tuple(mid(0), mid(1), mid(2))]++;
    }
  return shared;
}

TEST_F(Example, HalfContourIsClosed) {
  const bool octree = dimension == 3;
  ASSERT_TRUE(run(octree ? "isosurface(\"f\", 0.5);" : "isoline(\"f\", 0.5);"));
  std::vector<int> idx = captured_indices();
  ASSERT_FALSE(idx.empty());
  int open = 0;
  for (const auto& [where, n] : ends_of(positions(), idx, octree ? 3 : 2)) open += n != 2;
  EXPECT_EQ(open, 0);
}

}  // namespace
}  // namespace oc
