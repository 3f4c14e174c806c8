/*
 * Checks how expression texts become fields: their values at single leaves, the errors printed,
 * and who owns the resulting field. The fixture builds a small tree with one known field, and the
 * tests compile texts against it and read cells back. Without a cache a compiled field belongs to
 * the caller, which is_new reports; with one, the view keeps recent fields and evicts old ones.
 * The last test uses the plain view fixture, because it must fill the field slots before a tree
 * exists.
 */
#include <cmath>
#include <cstring>
#include <string>

#include "viewer/expression.h"
#include "gl/parser.h"
#include "grid/stencils.h"
#include "formats/snapshot_gen.h"
#include "viewer/view.h"
#include "viewer/view_fixture.h"

namespace oc {
namespace {

class ExpressionTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    gen::uniform_tree(2);
    f = new_scalar("f");
    // Units hold i and tens hold j, so a wrong offset shows in the value: the leaf (3, 3) holds
    // 33, and its right neighbour 34.
    foreach_leaf([&](const Point& p) { val_ref(f, p) = p.i + 10 * p.j; });
    // Only leaves are written above, so f is marked dirty; a later case uses offsets that reach
    // past the leaves.
    attr(f).dirty = 1;
  }
  // The value of the compiled text at the leaf with indices (i, j[, 3]).
  double at_leaf(int field, int i, int j) { return val(scalar{field}, at(2, i, j, 3)); }
  int compile(const char* text, bool* is_new) { return compile_expression(text, is_new); }
  scalar f;
};

TEST_F(ExpressionTest, PlainFieldIsReturnedAsItIs) {
  bool is_new = true;
  EXPECT_EQ(compile("f", &is_new), f.i);
  EXPECT_FALSE(is_new);
  // An offset makes this more than a plain field, so it needs a field of its own, named after its
  // text.
  int shifted = compile("f[1]", &is_new);
  EXPECT_NE(shifted, f.i);
  EXPECT_TRUE(is_new);
  EXPECT_STREQ(_attribute[shifted].name, "f[1]");
  EXPECT_EQ(at_leaf(shifted, 3, 3), 4 + 30);
}

TEST_F(ExpressionTest, ValuesOfOperatorsCoordinatesAndConstants) {
  struct Case {
    const char* text;
    double want;  // at the leaf i = j = 3 of level 2 (f = 33)
  } cases[] = {
      {"x + y", 0.375 + 0.375},
      {"Delta", 0.25},
      {"f * 2 - 1", 65},
      {"2 ^ 3", 8},
      {"f ^ 2", 33 * 33},
      {"2 ^ (f > 0 ? 2 : 3)", 4},
      {"2 ^ (f < 0 ? 2 : 3)", 8},
      {"f > 30 && f < 40", 1},
      {"f > 40 && 1 / 0", 0},
      {"0 || 0.5", 1},
      {"f == 33 ? 7 : 8", 7},
      {"f != 33 ? 7 : 8", 8},
      {"-f", -33},
      {"sqrt(16)", 4},
      {"nodata", 1e30},
      {"pi", 3.14159265358979},
      {"1 / 0", INFINITY},
      {"f[-1, 1]", 2 + 40},
      {"f[9, -7]", 5 + 20},  // offsets stay within the ghost layers
      {"f[0, 0, 4]", 33},
  };
  for (const Case& c : cases) {
    bool is_new;
    int s = compile(c.text, &is_new);
    // A failed compile gives -1, which must not be used as a field index below.
    ASSERT_GE(s, 0) << c.text;
    EXPECT_DOUBLE_EQ(at_leaf(s, 3, 3), c.want) << c.text;
  }
}

TEST_F(ExpressionTest, FieldNamedLikeACoordinateHidesIt) {
  scalar x = new_scalar("x");
  foreach_leaf([&](const Point& p) { val_ref(x, p) = 5; });
  bool is_new;
  int s = compile("x + 1", &is_new);
  // The coordinate x is 0.375 here and would give 1.375; 6 shows that the field's 5 was taken.
  EXPECT_EQ(at_leaf(s, 3, 3), 6);
}

TEST_F(ExpressionTest, ErrorsAreReportedAndYieldMinusOne) {
  bool is_new;
  std::string err = stderr_of([&] { EXPECT_EQ(compile("f + g", &is_new), -1); });
  EXPECT_EQ(err, "unknown identifier 'g'\n");
  err = stderr_of([&] { EXPECT_EQ(compile("f +", &is_new), -1); });
  EXPECT_EQ(err, "'f +': syntax error\n");
  // A long plain sum is no syntax error: it nests deeper than the parser's
  // bound.
  std::string sum = "f";
  // The text holds 399999 additions, far beyond the bound of 10000 levels.
  for (int k = 1; k < 400000; k++) sum += "+f";
  err = stderr_of([&] { EXPECT_EQ(compile(sum.c_str(), &is_new), -1); });
  EXPECT_EQ(err, "'" + sum + "': expression nested too deeply (more than 10000 levels of operators "
                 "and parentheses)\n");
  // Only f is left: the failed compiles leave no field behind.
  EXPECT_EQ(list_len(all), 1);
}

TEST_F(ExpressionTest, DeepExpressionsEvaluateWithoutRecursion) {
  std::string text;
  for (int k = 0; k < 2000; k++) text += "(1+";
  text += "0";
  for (int k = 0; k < 2000; k++) text += ")";
  bool is_new;
  int s = compile(text.c_str(), &is_new);
  ASSERT_GE(s, 0);
  // Each of the 2000 levels adds 1 to the innermost 0.
  EXPECT_EQ(at_leaf(s, 2, 5), 2000);
}

TEST_F(ExpressionTest, WithoutCacheEveryCompileMakesANewField) {
  bool a_new, b_new;
  int a = compile("f + 1", &a_new), b = compile("f + 1", &b_new);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a_new && b_new);
}

TEST_F(ExpressionTest, CacheKeepsTheMostRecentlyUsed) {
  new_expression_cache(get_view(), 2);
  bool is_new;
  int a = compile("f + 1", &is_new);
  // The field was just made, yet is_new is false: the cache owns it, and the caller must not
  // delete it.
  EXPECT_FALSE(is_new);
  int b = compile("f + 2", &is_new);
  // This hit makes "f + 1" the most recent entry, so the next compile evicts "f + 2" instead.
  EXPECT_EQ(compile("f + 1", &is_new), a);
  int c = compile("f + 3", &is_new);
  oculen* v = get_view();
  EXPECT_STREQ(v->cache[0].text, "f + 1");
  EXPECT_STREQ(v->cache[1].text, "f + 3");
  // A null text ends the list, one place past the two entries of a full cache.
  EXPECT_EQ(v->cache[2].text, nullptr);
  EXPECT_EQ(v->cache[1].field_index, c);
  EXPECT_TRUE(_attribute[b].freed);
  // These are f and the two cached fields.
  EXPECT_EQ(list_len(all), 3);

  ViewParams p;
  p.cache = 4;
  view(p);
  EXPECT_EQ(v->cache[0].text, nullptr);
  EXPECT_EQ(v->maxlen, 4);
  // Replacing the cache also deletes the fields it held, leaving f.
  EXPECT_EQ(list_len(all), 1);
}

TEST_F(ExpressionTest, CacheOfNoCapacityKeepsNothing) {
  scalar other = new_scalar("other");
  new_expression_cache(get_view(), -1);
  bool is_new;
  int s = compile("f + 1", &is_new);
  EXPECT_TRUE(is_new);
  EXPECT_EQ(get_view()->cache[0].text, nullptr);
  EXPECT_FALSE(_attribute[other.i].freed);
  EXPECT_FALSE(_attribute[s].freed);
}

TEST_F(ExpressionTest, EntriesTheRunningCommandUsesAreNotEvicted) {
  new_expression_cache(get_view(), 2);
  bool is_new;
  const int a = compile("f + 1", &is_new), b = compile("f + 2", &is_new);
  int d;
  {
    // While this object lives, entries compiled in its scope stay in the cache; "f + 1" was
    // compiled earlier and is not protected.
    ExpressionPins command;
    EXPECT_EQ(compile("f + 2", &is_new), b);
    const int c = compile("f + 3", &is_new);  // evicts "f + 1", used by no one now
    EXPECT_FALSE(is_new);
    EXPECT_TRUE(_attribute[a].freed);
    d = compile("f + 4", &is_new);  // both entries in use: not kept
    EXPECT_TRUE(is_new);
    EXPECT_FALSE(_attribute[b].freed);
    EXPECT_FALSE(_attribute[c].freed);
    EXPECT_EQ(at_leaf(b, 3, 3), 35);
    EXPECT_STREQ(get_view()->cache[0].text, "f + 2");
    EXPECT_STREQ(get_view()->cache[1].text, "f + 3");
  }
  EXPECT_FALSE(_attribute[d].freed) << "the caller deletes what is not kept";
  // Once the command has ended the entries give way again.
  compile("f + 5", &is_new);
  EXPECT_FALSE(is_new);
  // "f + 2" is the older of the two entries, so it goes first.
  EXPECT_TRUE(_attribute[b].freed);
}

TEST_F(ExpressionTest, EvaluateExpressionAtOneCell) {
  Node* tree = parse_node("x * 4 + f");
  ASSERT_TRUE(assemble_node(tree));
  static LoopSite site;
  Stencil stencil(site);
  _stencil_evaluate_expression(stencil, tree);
  stencil.run();
  // At i = 2 the cell centre is x = 0.125, giving 0.5, and f is 2 + 30.
  EXPECT_DOUBLE_EQ(evaluate_expression(at(2, 2, 3, 3), tree), 0.5 + 32);
  free_node(tree);
}

TEST_F(ViewTest, RunningOutOfFieldSlotsFailsTheExpression) {
  // Every slot taken before the cells exist, so that they stay small.
  alloc_block_scalar("pad", "", _NVARMAX - 1);
  // Takes the one slot the padding left.
  const scalar last = new_scalar("last");
  gen::uniform_tree(0);
  bool is_new;
  std::string err = stderr_of([&] { EXPECT_EQ(compile_expression("x + 1", &is_new), -1); });
  EXPECT_EQ(err, "'x + 1': no field slot left for the expression\n");
  EXPECT_EQ(nvar(), _NVARMAX);
  // A slot given back is used.
  scalar one[2] = {last, {-1}};
  delete_fields(one);
  // Getting the index of the deleted field back proves that its slot was reused.
  EXPECT_EQ(compile_expression("x + 1", &is_new), last.i);
}

}  // namespace
}  // namespace oc
