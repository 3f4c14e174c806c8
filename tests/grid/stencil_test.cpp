/*
 * Checks that loops which declare their field accesses trigger exactly the boundary updates they
 * need. The fixture replaces the two global boundary hooks with spies that record the field
 * handles and then call the cartesian versions, so each test can compare the recorded lists. The
 * dirty attribute drives the result: a declared write sets it to 1, a cell update clears it, and a
 * face update alone leaves it at 2. A declaration is built from a LoopSite, collects reads and
 * writes, and must be finished with run(). The remaining tests cover field promotion, warnings,
 * access checks and interpolation.
 */
#include <cmath>
#include <string>
#include <vector>

#include "grid/stencils.h"
#include "grid/tree-common.h"
#include "grid_fixture.h"

namespace oc {
namespace {

// Records what the boundary methods were asked to refresh.
std::vector<std::vector<int>> level_calls, face_calls;

// Turns a field list into plain indices, so that lists can be compared by value, order included.
std::vector<int> handles(const scalar* list) {
  std::vector<int> v;
  for (scalar s : each(const_cast<scalar*>(list))) v.push_back(s.i);
  return v;
}

// Records the request before passing it on, so the ghost values are still filled as they would be
// without the spy.
void spy_level(scalar* list, int level) {
  level_calls.push_back(handles(list));
  cartesian_boundary_level(list, level);
}

#if OCULEN_DIMENSION == 3
// One entry is added per axis for each call, in the order x, y, z. A single face update therefore
// adds as many entries as there are dimensions, empty lists included.
void spy_face(scalar* x, scalar* y, scalar* z) {
  face_calls.push_back(handles(x));
  face_calls.push_back(handles(y));
  face_calls.push_back(handles(z));
  cartesian_boundary_face(x, y, z);
}
#else
void spy_face(scalar* x, scalar* y) {
  face_calls.push_back(handles(x));
  face_calls.push_back(handles(y));
  cartesian_boundary_face(x, y);
}
#endif

// The records are globals shared by all the tests, so they are cleared each time, and the hooks
// are set after the base class has done its own set-up.
class Stencils : public GridTest {
 protected:
  void SetUp() override {
    GridTest::SetUp();
    boundary_level = spy_level;
    boundary_face = spy_face;
    level_calls.clear();
    face_calls.clear();
    init_grid(4);
  }
};

TEST_F(Stencils, ReadsAtADistanceRefreshDirtyFieldsAndWritesMarkDirty) {
  scalar f = new_scalar("f"), g = new_scalar("g"), out = new_scalar("out");
  _attribute[f.i].dirty = _attribute[g.i].dirty = 1;
  // A site is static because it stands for one place in the code and keeps its state between runs,
  // such as whether it has already warned.
  static LoopSite centre_only, at_distance;
  // Reading a field in its own cell touches no ghost values, so f is not refreshed although it is
  // dirty.
  Stencil(centre_only).read(f).write(out).run();
  EXPECT_TRUE(level_calls.empty());
  EXPECT_EQ(_attribute[out.i].dirty, 1);
  EXPECT_EQ(_attribute[f.i].dirty, 1);
  // Here f is read one cell away and must be refreshed. The dirty field g is read in place only,
  // so it stays out of the list and keeps its mark.
  Stencil(at_distance).read(f, 1, 0).read(g).write(out).run();
  ASSERT_EQ(level_calls.size(), 1u);
  EXPECT_EQ(level_calls[0], (std::vector<int>{f.i}));
  EXPECT_EQ(_attribute[f.i].dirty, 0);
  EXPECT_EQ(_attribute[g.i].dirty, 1);
  // Clean now: a second run refreshes nothing.
  level_calls.clear();
  Stencil(at_distance).read(f, 1, 0).run();
  EXPECT_TRUE(level_calls.empty());
}

// A field is as stale as what it depends on. Although f itself is clean, the dirty d forces both
// to be refreshed, with d first because f is derived from it.
TEST_F(Stencils, ACleanFieldWithADirtyDependencyIsRefreshed) {
  scalar d = new_scalar("d"), f = new_scalar("f"), out = new_scalar("out");
  _attribute[f.i].depends = list_append(nullptr, d);
  _attribute[d.i].dirty = 1;
  static LoopSite site;
  Stencil(site).read(f, 0, -1).run();
  ASSERT_EQ(level_calls.size(), 1u);
  EXPECT_EQ(level_calls[0], (std::vector<int>{d.i, f.i}));  // dependency first
  // Writing d marks its dependants dirty as well.
  Stencil(site).write(d).run();
  EXPECT_EQ(_attribute[f.i].dirty, 1);
  (void)out;
}

// Accesses may reach two cells in each direction. A third cell aborts with the source position and
// the offset, unless the quiet flag is set, and writes are allowed only at offset zero and never
// to a constant.
TEST_F(Stencils, OverflowAndIllegalWritesAbortWithTheIndex) {
  scalar f = new_scalar("f");
  Point o{};
  struct Case {
    int i, j, k;
    const char* index;
  } overflows[] = {{3, 0, 0, "\\[3,0"}, {0, -3, 1, "\\[0,-3"}};
  for (const Case& c : overflows) {
#if OCULEN_DIMENSION == 3
    EXPECT_DEATH(stencil_val(o, f, c.i, c.j, c.k, "src/x.c", 12, false),
                 std::string("^src/x.c:12: error: stencil overflow: f") + c.index);
#else
    EXPECT_DEATH(stencil_val(o, f, c.i, c.j, "src/x.c", 12, false),
                 std::string("^src/x.c:12: error: stencil overflow: f") + c.index);
#endif
  }
#if OCULEN_DIMENSION == 3
  stencil_val(o, f, 2, -2, 0, "src/x.c", 12, false);  // within two cells
  stencil_val(o, f, 3, 0, 0, "src/x.c", 12, true);     // quiet
  EXPECT_DEATH(stencil_val_a(o, f, 0, 0, 1, false, "src/y.c", 7),
               "^src/y.c:7: error: illegal write: f\\[0,0,1\\]\n");
  EXPECT_DEATH(stencil_val_a(o, unity, 0, 0, 0, false, "src/y.c", 7), "");
#else
  stencil_val(o, f, 2, -2, "src/x.c", 12, false);
  stencil_val(o, f, 3, 0, "src/x.c", 12, true);
  EXPECT_DEATH(stencil_val_a(o, f, 0, 1, false, "src/y.c", 7),
               "^src/y.c:7: error: illegal write: f\\[0,1\\]\n");
  EXPECT_DEATH(stencil_val_a(o, unity, 0, 0, false, "src/y.c", 7), "");
#endif
  // The largest offset is kept even when the access was beyond the limit, so the width can be
  // inspected after quiet reads.
  EXPECT_EQ(_attribute[f.i].stencil_width, 3);  // the quiet read counts
}

// For an x face field, offset (1, 0) is the opposite face of the same cell and leaves the width at
// 0. Offset (0, 1) reaches another row and makes it 1.
TEST_F(Stencils, OffsetsAlongAFaceFieldsOwnAxisDoNotWidenIt) {
  vector u = new_face_vector("u");
  static LoopSite site;
  {
    Stencil s(site);
    s.read(u.x, 1, 0);
    EXPECT_EQ(_attribute[u.x.i].stencil_width, 0);
    s.read(u.x, 0, 1);
    EXPECT_EQ(_attribute[u.x.i].stencil_width, 1);
    s.run();
  }
  // A declaration must be run before its loop.
  EXPECT_DEATH({ Stencil forgotten(site); }, "Assertion `ran_' failed.");
}

// Even an in-place read needs valid faces, so dirty face fields get the cheaper face update and
// move to 2. In that state another in-place read asks for nothing.
TEST_F(Stencils, DirtyFaceFieldsReadInPlaceGetAFaceUpdate) {
  vector u = new_face_vector("u");
  _attribute[u.x.i].dirty = _attribute[u.y.i].dirty = 1;
  static LoopSite site;
  Stencil(site).read(u.x).read(u.y).run();
  // The vector's x component has no box function: face updates for both.
  ASSERT_EQ(face_calls.size(), size_t(dimension));
  EXPECT_EQ(face_calls[0], (std::vector<int>{u.x.i}));
  EXPECT_EQ(face_calls[1], (std::vector<int>{u.y.i}));
  EXPECT_EQ(_attribute[u.x.i].dirty, 2);
  EXPECT_TRUE(level_calls.empty());
  // Once dirty 2, only a function of the x component for the axis would
  // bring it back into the cell update.
  Stencil(site).read(u.x).run();
  EXPECT_EQ(face_calls.size(), size_t(dimension));
  // Giving the x component its own boundary function on that axis means a face update is no longer
  // enough, so the next read goes through the cell update.
  _attribute[u.x.i].boundary[left] = symmetry;
  Stencil(site).read(u.x).run();
  ASSERT_EQ(level_calls.size(), 1u);
  EXPECT_EQ(level_calls[0], (std::vector<int>{u.x.i}));
}

// A loop over the faces of one axis promotes what it writes: a scalar becomes a face scalar and a
// vector a face vector. A loop over all axes cannot tell which one is meant, so it leaves the
// scalar alone and warns.
TEST_F(Stencils, FaceLoopsPromoteScalarsAndVectors) {
  scalar s = new_scalar("s"), t = new_scalar("t");
  vector u = new_vector("u");
  static LoopSite x_faces, all_faces;
  testing::internal::CaptureStderr();
  // The mask 1 selects the x axis alone, and 7 selects all three.
  Stencil(x_faces, 1).write(s).write(u.y).run();
  Stencil(all_faces, 7).write(t).run();
  Stencil(all_faces, 7).write(t).run();  // warns on the first run only
  std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(_attribute[s.i].face, 2);
  EXPECT_EQ(_attribute[s.i].component_of.x, s);
  // The pair of boundary functions for the field's own axis is cleared, and the other axes get
  // symmetry.
  EXPECT_EQ(_attribute[s.i].boundary[0], nullptr);
  EXPECT_EQ(_attribute[s.i].boundary[1], nullptr);
  EXPECT_EQ(_attribute[s.i].boundary[2], symmetry);
  EXPECT_EQ(_attribute[t.i].face, 0);
  EXPECT_EQ(warnings, std::string(all_faces.file) + ":" + std::to_string(all_faces.line) +
                          ": warning: scalar 't' should be assigned with a foreach_face(x|y|z) loop\n");
  // u became a face vector named u, its stencil bytes kept.
  EXPECT_EQ(_attribute[u.x.i].face, 1);
  EXPECT_STREQ(_attribute[u.y.i].name, "u.y");
  EXPECT_EQ(_attribute[u.x.i].boundary[0], nullptr);
}

// Writing a face or vertex field in a cell loop warns but changes nothing, while a vertex loop
// turns a plain scalar into a vertex scalar. The cell loop runs twice to show that each warning
// appears once per site.
TEST_F(Stencils, LoopKindWarningsAndVertexPromotion) {
  vector f = new_face_vector("f");
  scalar v = new_vertex_scalar("v"), w = new_scalar("w");
  static LoopSite cells, vertices;
  testing::internal::CaptureStderr();
  for (int run = 0; run < 2; run++) Stencil(cells).write(f.x).write(v).run();
  Stencil(vertices, 0, true).write(w).run();
  std::string warnings = testing::internal::GetCapturedStderr();
  std::string at = std::string(cells.file) + ":" + std::to_string(cells.line);
  EXPECT_EQ(warnings, at + ": warning: face vector 'f.x' should be assigned with a foreach_face() loop\n" +
                          at + ": warning: vertex scalar 'v' should be assigned with a foreach_vertex() loop\n");
  EXPECT_EQ(_attribute[f.x.i].face, 1);
  EXPECT_EQ(_attribute[w.i].stagger.x, -1);
  EXPECT_EQ(_attribute[w.i].boundary[0], nullptr);
  EXPECT_STREQ(_attribute[w.i].name, "w");
}

// An explicit request cleans every field in the list. Face fields go through the face update and
// then the cell update, which is why they end at 0 and not at 2.
TEST_F(Stencils, BoundaryInternalCleansTheListedFields) {
  scalar f = new_scalar("f");
  vector u = new_face_vector("u");
  scalar* l = nullptr;
  for (scalar s : {f, u.x, u.y}) {
    _attribute[s.i].dirty = 1;
    l = list_append(l, s);
  }
  boundary_internal(l);
  EXPECT_EQ(_attribute[f.i].dirty, 0);
  EXPECT_EQ(_attribute[u.x.i].dirty, 0);  // face fields get both updates
  EXPECT_EQ(face_calls[0], (std::vector<int>{u.x.i}));
  free(l);
}

// The list of vectors is regrouped by axis, so the first face list holds u.x and w.x, the second
// u.y and w.y. Only face updates are made, which leaves the fields at 2.
TEST_F(Stencils, BoundaryFluxPassesTheComponentsByAxis) {
  vector u = new_face_vector("u"), w = new_face_vector("w");
  vector* l = vectors_append(vectors_append(nullptr, u), w);
  boundary_flux(l);
  ASSERT_EQ(face_calls.size(), size_t(dimension));
  for (int a = 0; a < dimension; a++) EXPECT_EQ(face_calls[a], (std::vector<int>{u[a].i, w[a].i}));
  EXPECT_EQ(_attribute[w.y.i].dirty, 2);
  free(l);
}

// The field 1 + 2x + 3y is reproduced exactly by linear interpolation, so every expected value can
// be computed by hand. Points outside the box return nodata.
TEST_F(Stencils, InterpolateInsideAndOutsideTheBox) {
  scalar f = new_scalar("f");
  foreach_leaf([&](const Point& p) {
    double x = (p.i - GHOSTS + 0.5) / 4., y = (p.j - GHOSTS + 0.5) / 4.;
    val_ref(f, p) = 1 + 2 * x + 3 * y;
  });
  // The ghost values are out of date after the direct writes. The interpolation has to refresh
  // them, and the check after the loop sees the mark cleared.
  _attribute[f.i].dirty = 1;
  struct Case {
    double x, y;
    // Without the linear option the value of the containing cell is returned. With four cells per
    // axis, (0.3, 0.55) falls in the cell centred at (0.375, 0.625), which gives 3.625.
    bool linear;
    double expected;
  } cases[] = {
      {0.375, 0.625, true, 1 + 0.75 + 1.875},  // a cell centre
      {0.5, 0.5, true, 1 + 1 + 1.5},           // between centres: exact for a linear field
      {0.3, 0.55, true, 1 + 0.6 + 1.65},
      {0.3, 0.55, false, 1 + 2 * 0.375 + 3 * 0.625},  // the leaf's value
      {1.5, 0.5, true, nodata},
      {-0.01, 0.5, false, nodata},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(interpolate(f, c.x, c.y, 0.5, c.linear), c.expected, 1e-12) << c.x << "," << c.y;
  EXPECT_EQ(_attribute[f.i].dirty, 0);

  coord at[2] = {{0.5, 0.5, 0.5}, {2, 2, 2}};
  scalar* l = list_append(nullptr, f);
  // Needs one value per point and field, here two points times one field.
  double v[2];
  interpolate_array(l, at, 2, v, true);
  EXPECT_NEAR(v[0], 3.5, 1e-12);
  EXPECT_EQ(v[1], nodata);
  free(l);
}

#ifdef OC_STENCIL_CHECKS
// A declared offset sets a width, not a single position: after a read at (1, 0), the access at
// (-1, 1) is allowed and one at (2, 0) aborts. Reads and writes are tracked apart, so g may be
// written in place but not read from a neighbour.
TEST_F(Stencils, UndeclaredAccessesAbortInCheckedBuilds) {
  scalar f = new_scalar("f"), g = new_scalar("g");
  static LoopSite site;
  Stencil(site).read(f, 1, 0).write(g).run();
  Point p = at(2, 3, 3, 3);
  EXPECT_EQ(field(f, p, -1, 1), 0);
  field_ref(g, p) = 1;
  EXPECT_DEATH(field(f, p, 2, 0), "undeclared read of 'f'");
  EXPECT_DEATH(field_ref(f, p) = 1, "undeclared write of 'f'");
  EXPECT_DEATH(field(g, p, 1, 0), "undeclared read of 'g'");
}
#endif

}  // namespace
}  // namespace oc
