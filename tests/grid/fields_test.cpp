/*
 * Checks how fields are created, deleted, cloned and gathered into lists. A scalar is a handle:
 * below 65536 it indexes `_attribute`, from there on it names an entry of the constant table.
 * Creating or deleting a field also updates `all`, `baseblock` and `datasize`, so many tests
 * compare those with the slots that were handed out. Lists are heap arrays that can move when they
 * grow; the tests take back the returned pointer and free their own lists. Expected numbers depend
 * on `dimension`, since the same tests serve the two- and three-dimensional builds.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fatal.h"
#include "grid_fixture.h"

namespace oc {
namespace {

using Fields = GridTest;

std::vector<int> handles(const scalar* list) {
  std::vector<int> v;
  for (scalar s : each(const_cast<scalar*>(list))) v.push_back(s.i);
  return v;
}

// Appending can move the list, so the result replaces `l`. With no handles the loop never runs and
// the result is a null pointer, not an allocated empty list.
scalar* make_list(std::initializer_list<int> hs) {
  scalar* l = nullptr;
  for (int h : hs) l = list_append(l, {h});
  return l;
}

// fclose completes the stream, so `buf` and `len` are read only after it. The buffer then belongs
// to the caller, who has to free it.
std::string printed(const scalar* list) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&buf, &len);
  list_print(list, fp);
  fclose(fp);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST_F(Fields, StartUpStateHasEmptyTablesAndTheConstants) {
  EXPECT_EQ(list_len(all), 0);
  EXPECT_NE(all, nullptr);
  EXPECT_NE(baseblock, nullptr);
  EXPECT_EQ(datasize, 0u);
  // Constant handles are 65536 plus an index into the constant table. In two dimensions cm is
  // 65544, index 8 and the last of 9 entries; in three it is 65547, index 11 of 12.
  EXPECT_EQ(nconst, dimension == 3 ? 12 : 9);
  EXPECT_EQ(fm.x.i, dimension == 3 ? 65544 : 65542);
  EXPECT_EQ(cm.i, dimension == 3 ? 65547 : 65544);
  EXPECT_EQ(unity.i, dimension == 3 ? 65542 : 65540);
  for (int a = 0; a < dimension; a++) {
    EXPECT_EQ(constant_value(zerof[a]), 0);
    EXPECT_EQ(constant_value(unityf[a]), 1);
    EXPECT_EQ(constant_value(fm[a]), 1);
  }
  EXPECT_EQ(constant_value(unity), 1);
  EXPECT_EQ(constant_value(zeroc), 0);
  EXPECT_EQ(constant_value(cm), 1);
  EXPECT_TRUE(std::isnan(undefined));
}

// A block takes consecutive slots. The leader stores the size and each later member minus its
// distance to the leader, so the third holds -2. `all` lists the members too, `baseblock` just the
// leader, and 3 fields of 8 bytes give a datasize of 24.
TEST_F(Fields, BlockScalarNamesMembersAndFillsTheLists) {
  scalar f = new_block_scalar("f", "", 3);
  EXPECT_EQ(f.i, 0);
  const char* names[] = {"f", "f1", "f2"};
  int blocks[] = {3, -1, -2};
  for (int j = 0; j < 3; j++) {
    EXPECT_STREQ(_attribute[j].name, names[j]);
    EXPECT_EQ(_attribute[j].block, blocks[j]);
  }
  EXPECT_EQ(handles(all), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(handles(baseblock), (std::vector<int>{0}));
  EXPECT_EQ(datasize, 24u);
  scalar g = alloc_block_scalar("g", ".x", 2);
  EXPECT_STREQ(_attribute[g.i].name, "g.x");
  EXPECT_STREQ(_attribute[g.i + 1].name, "g1.x");
}

TEST_F(Fields, DeletedSlotsAreReusedBeforeTheTableGrows) {
  scalar s[4];
  for (int i = 0; i < 4; i++) s[i] = new_scalar(("s" + std::to_string(i)).c_str());
  scalar* one = make_list({1});
  delete_fields(one);
  free(one);
  EXPECT_TRUE(_attribute[1].freed);
  EXPECT_EQ(_attribute[1].name, nullptr);
  EXPECT_EQ(handles(all), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(handles(baseblock), (std::vector<int>{0, 2, 3}));

  // A block of 2 does not fit in the one freed slot: placed at the end.
  init_grid(2);
  scalar b = new_block_scalar("b", "", 2);
  EXPECT_EQ(b.i, 4);
  // Slots 4 and 5 were added to an existing grid, so datasize is now 6 * 8 = 48. The 7s written
  // next must survive the creation of another field.
  EXPECT_EQ(datasize, 48u);
  foreach_leaf([&](const Point& p) { val_ref(b, p) = 7; });

  // A single field takes slot 1 again, at the end of `all`, datasize kept.
  scalar again = new_scalar("again");
  EXPECT_EQ(again.i, 1);
  EXPECT_EQ(datasize, 48u);
  EXPECT_EQ(handles(all), (std::vector<int>{0, 2, 3, 4, 5, 1}));
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(b, p), 7); });
}

TEST_F(Fields, DeletingAllEmptiesTheListsButKeepsThemAllocated) {
  new_scalar("a");
  new_vector("u");
  scalar* before = all;
  delete_fields(all);
  EXPECT_EQ(all, before);
  EXPECT_EQ(list_len(all), 0);
  EXPECT_EQ(list_len(baseblock), 0);
  for (int i = 0; i < nvar(); i++) EXPECT_TRUE(_attribute[i].freed);
  // The freed run serves a new vector without growing.
  vector v = new_vector("v");
  EXPECT_EQ(v.x.i, 0);
  EXPECT_EQ(nvar(), 1 + dimension);
}

TEST_F(Fields, DeletingABlockThroughItsLeader) {
  new_scalar("a");
  scalar f = new_block_scalar("f", "", 3);
  new_scalar("z");
  // Field a is slot 0, the block is 1 to 3 and z is 4. Deleting handle 2 changes nothing, while
  // deleting handle 1 removes all three members.
  scalar* member = make_list({f.i + 1});
  delete_fields(member);  // a member alone is skipped
  EXPECT_EQ(list_len(all), 5);
  scalar* lead = make_list({f.i});
  delete_fields(lead);
  EXPECT_EQ(handles(all), (std::vector<int>{0, 4}));
  EXPECT_EQ(handles(baseblock), (std::vector<int>{0, 4}));
  free(member);
  free(lead);
}

TEST_F(Fields, ListOperations) {
  scalar* a = make_list({1, 2});
  a = list_prepend(a, {7});
  EXPECT_EQ(handles(a), (std::vector<int>{7, 1, 2}));
  a = list_add(a, {2});
  EXPECT_EQ(list_len(a), 3);
  a = list_add(a, {9});
  EXPECT_EQ(handles(a), (std::vector<int>{7, 1, 2, 9}));
  EXPECT_TRUE(list_lookup(a, {9}));
  EXPECT_FALSE(list_lookup(a, {3}));
  EXPECT_FALSE(list_lookup(nullptr, {3}));
  EXPECT_EQ(list_copy(nullptr), nullptr);

  scalar* four = make_list({4});
  // The result is a new list even when one side is null, so all four lists are freed separately at
  // the end.
  scalar* c = list_concat(nullptr, four);
  EXPECT_NE(c, four);
  EXPECT_EQ(handles(c), (std::vector<int>{4}));
  EXPECT_EQ(list_concat(nullptr, nullptr), nullptr);
  scalar* empty = make_list({});
  EXPECT_EQ(list_concat(empty, nullptr), nullptr);
  scalar* ac = list_concat(a, four);
  EXPECT_EQ(handles(ac), (std::vector<int>{7, 1, 2, 9, 4}));
  EXPECT_EQ(handles(a), (std::vector<int>{7, 1, 2, 9}));
  for (scalar* l : {a, four, c, ac}) free(l);
}

TEST_F(Fields, ListPrintWritesTheNames) {
  scalar f = new_scalar("f");
  vector u = new_vector("u");
  scalar* l = make_list({f.i, u.x.i});
  struct Case {
    const scalar* list;
    const char* text;
  } cases[] = {{nullptr, "{}\n"}, {l, "{f,u.x}\n"}};
  for (const Case& c : cases) EXPECT_EQ(printed(c.list), c.text);
  free(l);
}

TEST_F(Fields, VectorListsCompareEveryComponent) {
  vector v1, v2;
  for (int a = 0; a < dimension; a++) v1[a] = v2[a] = {a + 1};
  // The two vectors differ in the last component alone. A comparison of x only would take v1 for a
  // duplicate and leave a length of 1.
  v2[dimension - 1] = {9};
  vector* l = vectors_append(nullptr, v2);
  l = vectors_add(l, v1);
  EXPECT_EQ(vectors_len(l), 2);
  vector* same = vectors_add(l, v1);
  EXPECT_EQ(same, l);
  EXPECT_EQ(vectors_len(l), 2);
  vector* c = vectors_copy(l);
  EXPECT_EQ(vectors_len(c), 2);
  EXPECT_EQ(vectors_copy(nullptr), nullptr);
  free(l);
  free(c);
}

TEST_F(Fields, GroupingScalarsIntoVectorsAndTensors) {
  scalar* s = nullptr;
  for (int i = 0; i < 2 * dimension; i++) s = list_append(s, {i});
  vector* v = vectors_from_scalars(s);
  ASSERT_EQ(vectors_len(v), 2);
  // Groups are taken in order: scalars 0 to dimension - 1 form the first vector, so the second
  // starts at `dimension`. An entry with -1 follows the last group and ends the list.
  EXPECT_EQ(v[1].x.i, dimension);
  EXPECT_EQ(v[2].x.i, -1);
  EXPECT_EQ(vectors_from_scalars(nullptr), nullptr);
  free(s);
  vector* vs = nullptr;
  for (int i = 0; i < dimension; i++) {
    vector w;
    for (int a = 0; a < dimension; a++) w[a] = {10 * i + a};
    vs = vectors_append(vs, w);
  }
  tensor* t = tensors_from_vectors(vs);
  ASSERT_EQ(tensors_len(t), 1);
  // Component a of vector i is 10 * i + a, so row y, column x gives 10; a transposed result would
  // give 1.
  EXPECT_EQ(t[0].y.x.i, 10);
  free(v);
  free(vs);
  free(t);
}

TEST_F(Fields, GroupingChecksThatGroupsAreComplete) {
  scalar* s = nullptr;
  // The one extra scalar begins a second vector that cannot be filled. Further down, a single
  // vector is too few for a tensor, which needs `dimension` of them.
  for (int i = 0; i < dimension + 1; i++) s = list_append(s, {i});
  EXPECT_DEATH(vectors_from_scalars(s), "Assertion `s->i >= 0' failed.");
  vector w;
  for (int a = 0; a < dimension; a++) w[a] = {a};
  vector* vs = vectors_append(nullptr, w);
  EXPECT_DEATH(tensors_from_vectors(vs), "Assertion `v->x.i >= 0' failed.");
  free(s);
  free(vs);
}

TEST_F(Fields, RunningOutOfSlotsIsAFatalError) {
  // One block fills the whole table, so not even a single field has a slot left. EXPECT_EXIT tries
  // it in a child process; the FatalScope below turns the same error into an exception in this
  // one.
  alloc_block_scalar("many", "", _NVARMAX);
  EXPECT_EXIT(new_scalar("one more"), testing::ExitedWithCode(1),
              "alloc_block_scalar\\(\\): error: no room for 1 more fields \\(65536 in use\\)\n");
  // Inside a client's command it fails that command; the table is unchanged.
  FatalScope scope;
  testing::internal::CaptureStderr();
  EXPECT_THROW(new_scalar("one more"), FatalError);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(nvar(), _NVARMAX);
  EXPECT_EQ(list_len(all), _NVARMAX);
}

TEST_F(Fields, VectorsTensorsAndTheirNames) {
  vector u = new_vector("u");
  for (int a = 0; a < dimension; a++) {
    EXPECT_EQ(u[a].i, a);
    EXPECT_EQ(_attribute[u[a].i].component_of, u);
  }
  EXPECT_STREQ(_attribute[u[dimension - 1].i].name, dimension == 3 ? "u.z" : "u.y");
  vector f = new_face_vector("f");
  EXPECT_EQ(_attribute[f.x.i].face, 1);
  EXPECT_EQ(_attribute[f.y.i].stagger.y, -1);
  vector b = new_block_vector("b", 3);
  EXPECT_EQ(_attribute[b.x.i].block, 3);
  EXPECT_EQ(_attribute[b.x.i + 1].block, -1);
  EXPECT_EQ(_attribute[b.y.i + 2].block, -2);
  EXPECT_STREQ(_attribute[b.y.i + 2].name, "b2.y");
  EXPECT_EQ(_attribute[b.y.i + 2].component_of.x.i, b.x.i + 2);
  scalar v = new_vertex_scalar("v");
  EXPECT_EQ(_attribute[v.i].stagger.x, -1);
  EXPECT_EQ(_attribute[v.i].boundary[0], nullptr);
}

#if OCULEN_DIMENSION == 3
TEST_F(Fields, TensorsStopTheThreeDimensionalBuild) {
  EXPECT_DEATH(new_tensor("t"), "Assertion `false' failed.");
  EXPECT_DEATH(new_symmetric_tensor("t"), "Assertion `false' failed.");
}
#else
TEST_F(Fields, TensorsAndSymmetricTensors) {
  tensor t = new_tensor("t");
  EXPECT_STREQ(_attribute[t.x.y.i].name, "t.x.y");
  EXPECT_STREQ(_attribute[t.y.x.i].name, "t.y.x");
  tensor s = new_symmetric_tensor("s");
  EXPECT_EQ(s.x.y, s.y.x);
  EXPECT_STREQ(_attribute[s.x.y.i].name, "s.x.y");
  // The symmetric tensor shares one slot between x.y and y.x, so it adds 3 to the 4 of the full
  // tensor.
  EXPECT_EQ(nvar(), 4 + 3);
}
#endif

TEST_F(Fields, ConstantsGrowWithZerosInTheGap) {
  scalar c = new_const_scalar("c", 20, 3.5);
  EXPECT_EQ(c.i, 65536 + 20);
  EXPECT_EQ(nconst, 21);
  // Index 20 lies beyond the start-up constants, so the table grows to 21 entries and the skipped
  // ones must read 0.
  for (int k = dimension == 3 ? 12 : 9; k < 20; k++) EXPECT_EQ(_constant[k], 0) << k;
  EXPECT_EQ(_constant[20], 3.5);
  const double v[3] = {4, 5, 6};
  vector w = new_const_vector("w", 30, v);
  EXPECT_EQ(w.y.i, 65536 + 31);
  EXPECT_EQ(constant_value(w.y), 5);
}

TEST_F(Fields, ConstantStorageRefusesHandlesOfSlots) {
  // Handles below 65536 are slots: storing them would write before the
  // constant table.
  EXPECT_DEATH(new_const_scalar(nullptr, -1, 5), "Assertion `.*' failed.");
  scalar s = new_scalar("s");
  EXPECT_DEATH(init_const_scalar(s, nullptr, 5), "Assertion `.*' failed.");
  const double v[3] = {1, 2, 3};
  EXPECT_DEATH(init_const_vector(new_vector("u"), nullptr, v), "Assertion `.*' failed.");
  // Index -2 would give handle 65534, inside the range of slots, just as -1 above would give
  // 65535.
  EXPECT_DEATH(new_const_vector(nullptr, -2, v), "Assertion `.*' failed.");
}

TEST_F(Fields, CloningAllClonesWhatItHeldBefore) {
  // Every clone is appended to `all`, which moves while it is cloned.
  new_scalar("a");
  new_vector("u");
  const int before = list_len(all);
  // The list being read is also the one that grows. A walk that followed its moving end would meet
  // its own clones and not stop.
  scalar* c = list_clone(all);
  EXPECT_EQ(list_len(c), before);
  EXPECT_EQ(list_len(all), 2 * before);
  for (int n = 0; n < before; n++) EXPECT_EQ(_attribute[c[n].i].block, 1) << n;
  free(c);
}

TEST_F(Fields, CloneCopiesAttributesAndRelinksVectors) {
  vector u = new_vector("u");
  scalar p = new_block_scalar("p", "", 2);
  _attribute[u.x.i].dirty = 1;
  // In three dimensions u.z is left out on purpose: the clone's link to it must keep pointing at
  // the original, while the links to x and y must lead to the clones. Only p's leader is listed,
  // yet its clone gets both slots.
  scalar* l = make_list({u.x.i, u.y.i, p.i});
  scalar* c = list_clone(l);
  ASSERT_EQ(list_len(c), 3);
  EXPECT_STREQ(_attribute[c[0].i].name, "c");
  EXPECT_EQ(_attribute[c[0].i].dirty, 1);
  EXPECT_EQ(_attribute[c[0].i].component_of.x, c[0]);
  EXPECT_EQ(_attribute[c[0].i].component_of.y, c[1]);
  if (dimension == 3) {
    EXPECT_EQ(_attribute[c[0].i].component_of[dimension - 1], u[dimension - 1]);  // not cloned
  }
  EXPECT_EQ(_attribute[c[0].i].boundary[1], antisymmetry);
  EXPECT_EQ(_attribute[c[2].i].block, 2);
  EXPECT_EQ(_attribute[c[2].i + 1].block, -1);
  EXPECT_EQ(list_clone(nullptr), nullptr);
  free(l);
  free(c);
}

TEST_F(Fields, DependenciesComeFirstOnlyWhenDirty) {
  scalar d = new_scalar("d");
  scalar s = new_scalar("s");
  _attribute[s.i].depends = list_append(nullptr, d);
  scalar* l = list_add_depends(nullptr, s);
  EXPECT_EQ(handles(l), (std::vector<int>{s.i}));
  free(l);
  _attribute[d.i].dirty = 1;
  l = list_add_depends(nullptr, s);
  EXPECT_EQ(handles(l), (std::vector<int>{d.i, s.i}));
  scalar* same = list_add_depends(l, s);
  EXPECT_EQ(same, l);
  free(l);
}

TEST_F(Fields, DependencyCyclesEndAtTheFieldAlreadyUnderWay) {
  // a depends on b and b on a, both dirty; c depends on itself.
  scalar a = new_scalar("a"), b = new_scalar("b"), c = new_scalar("c");
  _attribute[a.i].depends = list_append(nullptr, b);
  _attribute[b.i].depends = list_append(nullptr, a);
  _attribute[c.i].depends = list_append(nullptr, c);
  for (scalar s : {a, b, c}) _attribute[s.i].dirty = 1;
  // Asking for a goes to b first; b asks for a, which is under way and is skipped, so b is listed
  // and then a. Starting from b gives the reverse, and c yields itself once.
  struct Case {
    scalar s;
    std::vector<int> expected;
  } cases[] = {{a, {b.i, a.i}}, {b, {a.i, b.i}}, {c, {c.i}}};
  for (const Case& k : cases) {
    scalar* l = list_add_depends(nullptr, k.s);
    EXPECT_EQ(handles(l), k.expected) << k.s.i;
    free(l);
  }
}

}  // namespace
}  // namespace oc
