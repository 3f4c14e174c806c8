/*
 * Checks the expression parser mostly by turning text into a tree, writing the tree as a compact
 * S-expression and comparing strings. Tables cover the grammar and the rejected texts, random
 * numbers are held against sscanf, and generated texts probe the depth bound and very long names.
 * Each tree from parse_node or copy_node belongs to the test and is released once with free_node,
 * which also takes the null of a failed parse. A copy has to outlive its original, so several
 * tests free the original first.
 */
#include "gl/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace oc {
namespace {

// Finds the name back from the pointer; the table ends at an entry with a null name. The first
// match wins, so log and ln need distinct function pointers to show under their own names, as the
// grammar test expects.
const char* function_name(double (*func)(double)) {
  for (const ArithFunction* f = arith_fncts; f->name; f++)
    if (f->func == func) return f->name;
  return "?";
}

// The tree as an S-expression: numbers with %g, variables by name with
// their indices in brackets, functions by name, operators by node type.
std::string show(const Node* n) {
  // A failed parse becomes ordinary text, so a table entry can expect "null".
  if (!n) return "null";
  char number[64];
  std::string s;
  switch (n->type) {
    case '1':
      snprintf(number, sizeof number, "%g", n->value);
      return number;
    case 'v':
      s = n->name;
      if (n->child[0]) {
        s += "[";
        // Indices fill the children from the front, so the first null ends the list. A variable
        // without indices, written x or x[], shows as the bare name.
        for (int i = 0; i < 3 && n->child[i]; i++) s += (i ? "," : "") + show(n->child[i]);
        s += "]";
      }
      return s;
    case 'f':
      return std::string(function_name(n->func)) + "(" + show(n->child[0]) + ")";
    default:
      // The type is a character and is printed as it stands: L and G are <= and >=, i is !=, A and
      // O are && and ||, m is unary minus. Null children are left out, so -x gives "(m x)" and a
      // childless node of an unknown type gives just its letter in parentheses.
      s = std::string("(") + n->type;
      for (const Node* c : n->child)
        if (c) s += " " + show(c);
      return s + ")";
  }
}

// The string is finished before the tree is freed, because show() reads names stored in the tree.
std::string parsed(const std::string& text) {
  Node* tree = parse_node(text.c_str());
  std::string s = show(tree);
  free_node(tree);
  return s;
}

struct Case {
  const char* text;
  const char* tree;
};

TEST(Parser, BuildsTheTreesOfTheGrammar) {
  // The expected strings fix how operators group. In "a ? b : c ? d : e" the first conditional
  // becomes the condition of the second, unlike in C, while 2^3^2 groups from the right. "1e5x"
  // fails because the number ends before x and two operands then stand side by side.
  const Case cases[] = {
      // precedence, lowest first
      {"a + b * c", "(+ a (* b c))"},
      {"a * b + c", "(+ (* a b) c)"},
      {"a - b - c", "(- (- a b) c)"},
      {"a / b / c", "(/ (/ a b) c)"},
      {"a + b < c * d", "(< (+ a b) (* c d))"},
      {"a < b == c > d", "(= (< a b) (> c d))"},
      {"a <= b != c >= d", "(i (L a b) (G c d))"},
      {"a == b && c != d", "(A (= a b) (i c d))"},
      {"a || b && c", "(O a (A b c))"},
      {"a && b || c", "(O (A a b) c)"},
      {"a || b || c", "(O (O a b) c)"},
      {"a < b < c", "(< (< a b) c)"},
      // the conditional: left-associative, nesting in its middle part
      {"a ? b : c", "(? a b c)"},
      {"a ? b : c ? d : e", "(? (? a b c) d e)"},
      {"a ? b ? c : d : e", "(? a (? b c d) e)"},
      {"a || b ? c + d : e * f", "(? (O a b) (+ c d) (* e f))"},
      // powers: right-associative and above unary minus
      {"2^3^2", "(^ 2 (^ 3 2))"},
      {"-x^2", "(m (^ x 2))"},
      {"-x*y", "(* (m x) y)"},
      {"2^-x", "(^ 2 (m x))"},
      {"a*b^c", "(* a (^ b c))"},
      {"- - x", "(m (m x))"},
      {"+x", "x"},
      {"-x", "(m x)"},
      {"+-+x", "(m x)"},
      {"(a + b) * c", "(* (+ a b) c)"},
      {"((x))", "x"},
      // names, indices and functions
      {"u.x", "u.x"},
      {"u.x.y_2 + f_1", "(+ u.x.y_2 f_1)"},
      {"x[]", "x"},
      {"f[1]", "f[1]"},
      {"f[1,2,3]", "f[1,2,3]"},
      {"f[i+1, -1]", "f[(+ i 1),(m 1)]"},
      {"sin(1)", "sin(1)"},
      {"sin(cos(x)) * abs(-y)", "(* sin(cos(x)) abs((m y)))"},
      {"sinx", "sinx"},
      {"Sin", "Sin"},
      {"log10(x) + ln(x) + log(x) + fabs(x)", "(+ (+ (+ log10(x) ln(x)) log(x)) fabs(x))"},
      // numbers as "%lf" reads them
      {"1.5e-3", "0.0015"},
      {".5", "0.5"},
      {"5.", "5"},
      {"0x10", "16"},
      {"0x1p3", "8"},
      {"1e", "1"},
      {"1e+", "1"},
      {"2E2", "200"},
      {"007", "7"},
      {"1e5*x", "(* 100000 x)"},
      {"1e5x", "null"},
      // blanks, and what ends the text early
      {" \t\na\n+\tb ", "(+ a b)"},
      {"x .", "x"},
      {"x \x80 + + +", "x"},
      {"x\xc3\xa9", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.tree) << "text: " << c.text;
}

TEST(Parser, RejectsWhatIsNotAnExpressionSilently) {
  // A lone "\x80" fails though "x \x80 + + +" parses as x: the byte ends the text, and here
  // nothing stands before it.
  const char* texts[] = {
      "", "   ", "\t\n", "sin", "sin 1", "sin()", "sin(1,2)", "a = b", "a & b", "a | b", "!a", "a!",
      "1 + .", ".", "0x", "f[1,2,3,4]", "f[1,]", "f[", "x[]]", "(a", "a)", "()", "a b", "1 2",
      "a ? b", "a : b", "a ? b : ", "_a", "a # b", "a $ b", "a +", "* a", "a[1](2)", "f(x)",
      "2 ^", "a <> b", "a === b", "\x80", "x[1] [2]",
  };
  for (const char* text : texts) {
    // Both captures end before the expectations run, since a failure message printed during a
    // capture would be swallowed by it.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Node* tree = parse_node(text);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tree, nullptr) << "text: " << text << " gave " << show(tree);
    EXPECT_EQ(out + err, "") << "text: " << text;
    // Normally null; if a text was wrongly accepted, this releases its tree.
    free_node(tree);
  }
}

TEST(Parser, ReadsNumbersExactlyAsScanfDoes) {
  // Random texts over the characters a number may be made of: the value
  // (or the failure) must be what "%lf" gives on the whole text.
  const char alphabet[] = "0123456789..eExXpPaAfF+-";
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int trial = 0; trial < 20000; trial++) {
    // The first character is one of ten digits or the dot. A leading sign would be parsed as a
    // unary operator and a leading letter as a name, and neither would test the number reader.
    std::string text(1, "0123456789."[random() % 11]);
    int length = random() % 9;
    // The 1 taken off sizeof leaves out the string's terminating zero. With 0 to 8 characters
    // added, texts are 1 to 9 long.
    for (int i = 0; i < length; i++) text += alphabet[random() % (sizeof alphabet - 1)];
    double expected;
    int used = 0;
    // %n stores the number of characters read but does not count in sscanf's result, so success is
    // 1. For "1.5.2", used becomes 3 and the parser is given "1.5".
    bool reads = sscanf(text.c_str(), "%lf%n", &expected, &used) == 1;
    // Cut the text after what "%lf" reads, so that the rest cannot make a
    // syntax error of its own.
    std::string number = reads ? text.substr(0, used) : text;
    Node* tree = parse_node(number.c_str());
    if (!reads) {
      EXPECT_EQ(tree, nullptr) << number;
    } else {
      ASSERT_NE(tree, nullptr) << number;
      EXPECT_EQ(tree->type, '1') << number;
      // NaN is unequal even to itself, so it needs its own check.
      if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(tree->value)) << number;
      else
        EXPECT_EQ(tree->value, expected) << number;
    }
    free_node(tree);
  }
}

TEST(Parser, NodesHaveTheDocumentedFields) {
  Node* tree = parse_node("u.x[1] ? sin(2) : -3");
  ASSERT_NE(tree, nullptr);
  // The condition and the two branches are children 0, 1 and 2 of the '?' node.
  EXPECT_EQ(tree->type, '?');
  const Node* v = tree->child[0];
  EXPECT_EQ(v->type, 'v');
  EXPECT_STREQ(v->name, "u.x");
  EXPECT_EQ(v->field_index, 0);
  EXPECT_EQ(v->child[0]->value, 1);
  EXPECT_EQ(v->child[1], nullptr);
  EXPECT_EQ(v->child[2], nullptr);
  const Node* f = tree->child[1];
  EXPECT_EQ(f->type, 'f');
  EXPECT_EQ(f->child[0]->value, 2);
  EXPECT_EQ(f->child[1], nullptr);
  // func is called directly with a number; the argument node in child[0] takes no part.
  EXPECT_DOUBLE_EQ(f->func(2), std::sin(2.0));
  // The minus is a node of its own above the number 3, not part of the value.
  EXPECT_EQ(tree->child[2]->type, 'm');
  free_node(tree);
}

TEST(Parser, FunctionsAreTheMathematicsLibrarys) {
  struct Expect {
    const char* name;
    double x, y;
  };
  // Arguments stay inside each function's domain: acosh needs at least 1, hence 1.5, and atanh
  // needs a magnitude below 1.
  const Expect expects[] = {
      {"abs", -2, 2}, {"fabs", -2.5, 2.5}, {"exp", 1, std::exp(1.0)}, {"log", std::exp(2.0), 2},
      {"ln", std::exp(2.0), 2}, {"log10", 1000, 3}, {"sqrt", 16, 4}, {"sin", 0.5, std::sin(0.5)},
      {"cos", 0.5, std::cos(0.5)}, {"tan", 0.5, std::tan(0.5)}, {"asin", 0.5, std::asin(0.5)},
      {"acos", 0.5, std::acos(0.5)}, {"atan", 0.5, std::atan(0.5)}, {"sinh", 0.5, std::sinh(0.5)},
      {"cosh", 0.5, std::cosh(0.5)}, {"tanh", 0.5, std::tanh(0.5)}, {"asinh", 0.5, std::asinh(0.5)},
      {"acosh", 1.5, std::acosh(1.5)}, {"atanh", 0.5, std::atanh(0.5)}, {"erf", 0.5, std::erf(0.5)},
      {"erfc", 0.5, std::erfc(0.5)},
  };
  int listed = 0;
  while (arith_fncts[listed].name) listed++;
  // Comparing the counts makes the test fail when a function is added to arith_fncts without an
  // expected value here.
  EXPECT_EQ(listed, int(std::size(expects)));
  for (const Expect& e : expects) {
    // The argument 1 only makes the text valid; the function is evaluated below at e.x.
    std::string text = std::string(e.name) + "(1)";
    Node* tree = parse_node(text.c_str());
    ASSERT_NE(tree, nullptr) << text;
    ASSERT_EQ(tree->type, 'f') << text;
    EXPECT_DOUBLE_EQ(tree->func(e.x), e.y) << e.name;
    free_node(tree);
  }
}

TEST(Parser, StackAndDepthBounds) {
  // Parentheses add no nodes, since 5000 pairs around x still give the tree x. They load the
  // parser's stack and not the tree's depth.
  auto nested = [](int n) { return std::string(n, '(') + "x" + std::string(n, ')'); };
  EXPECT_EQ(parsed(nested(5000)), "x");

  // A sum of n terms is a tree n deep.
  auto sum = [](int n) {
    // Addition groups from the left, so n = 3 gives "a+a+a" and the tree (+ (+ a a) a), which is
    // three levels deep.
    std::string s = "a";
    for (int i = 1; i < n; i++) s += "+a";
    return s;
  };
  // Starts at a value other than the expected one, so the check shows that a successful parse
  // stores none.
  ParseFailure failure = ParseFailure::syntax;
  Node* tree = parse_node(sum(parse_depth_max / 2).c_str(), &failure);
  EXPECT_NE(tree, nullptr);
  EXPECT_EQ(ParseFailure::none, failure);
  free_node(tree);

  // Powers group from the right, so this chain nests on the other side from a sum: 2^2^2 is (^ 2
  // (^ 2 2)). The run of minus signs nests one 'm' node per sign.
  std::string powers = "2";
  for (int i = 0; i < parse_depth_max; i++) powers += "^2";
  const std::string minus(parse_depth_max + 1, '-');
  // Past the bound, through the stack or the depth of the tree: refused as
  // too deep, not as a syntax error.
  for (const std::string& text : {nested(20000), sum(parse_depth_max + 1), sum(400000), powers,
                                  minus + "x"}) {
    // Set back before each text, so a result left from the previous one cannot pass.
    failure = ParseFailure::none;
    EXPECT_EQ(parse_node(text.c_str(), &failure), nullptr) << text.substr(0, 20);
    EXPECT_EQ(ParseFailure::too_deep, failure) << text.substr(0, 20);
  }
  // A syntax error deep inside is still one.
  failure = ParseFailure::none;
  EXPECT_EQ(parse_node((sum(5000) + "+").c_str(), &failure), nullptr);
  EXPECT_EQ(ParseFailure::syntax, failure);
  EXPECT_EQ(parse_node("1 +", &failure), nullptr);
  EXPECT_EQ(ParseFailure::syntax, failure);
}

TEST(Parser, AMillionTermsWithinTheDepthBound) {
  // 250 groups of 4000 terms: a wide tree about 4250 deep over many arena
  // blocks, copied and freed without recursion.
  std::string group = "(1";
  // Each group holds 1 and 3999 times x, a left-leaning chain 4000 levels deep. Joining 250 of
  // them with 249 products adds 249 levels, and the tree has about two million nodes in all.
  for (int i = 1; i < 4000; i++) group += "+x";
  group += ")";
  std::string text = group;
  for (int g = 1; g < 250; g++) text += "*" + group;
  Node* tree = parse_node(text.c_str());
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->type, '*');
  Node* copy = copy_node(tree);
  // The original goes first, so the checks below read nodes the copy must own.
  free_node(tree);
  EXPECT_EQ(copy->type, '*');
  // Products group from the left, so the root's right child is the last group, a sum.
  EXPECT_EQ(copy->child[1]->type, '+');
  free_node(copy);
}

TEST(Parser, NamesLongerThanAnArenaBlock) {
  // 65535 characters and the terminating zero fill exactly 65536 bytes, and 65536 characters need
  // one more. The larger lengths go well past that.
  for (size_t length : {65535u, 65536u, 70000u, 200000u}) {
    std::string name(length, 'q');
    name[0] = 'Q';
    std::string text = "a + " + name + " * " + name;
    Node* tree = parse_node(text.c_str());
    ASSERT_NE(tree, nullptr) << length;
    // The product binds tighter than the sum, so both long names hang below child[1].
    EXPECT_EQ(strlen(tree->child[1]->child[0]->name), length);
    EXPECT_EQ(tree->child[1]->child[1]->name, name);
    free_node(tree);
  }
}

TEST(Parser, CopiesAreIndependent) {
  Node* tree = parse_node("alpha[1] + sin(beta) * -2.5 ? gamma : 0");
  ASSERT_NE(tree, nullptr);
  Node* copy = copy_node(tree);
  std::string before = show(tree);
  EXPECT_EQ(show(copy), before);
  EXPECT_NE(copy, tree);
  // Equal text is not enough: the name pointers must differ, or freeing the original would leave
  // the copy with a dangling name.
  EXPECT_NE(copy->child[0]->child[0]->name, tree->child[0]->child[0]->name);
  free_node(tree);  // the copy must survive its original
  EXPECT_EQ(show(copy), before);
  free_node(copy);
  EXPECT_EQ(copy_node(nullptr), nullptr);
  free_node(nullptr);
}

TEST(Parser, ResetNodeTypeReleasesTheName) {
  Node* tree = parse_node("pi * r");
  ASSERT_NE(tree, nullptr);
  reset_node_type(tree->child[0], '1');
  tree->child[0]->value = 3.14159265358979;
  // No grammar rule tested here produces 'x'. The copy must still carry such a node, and show()
  // prints it as "(x)".
  reset_node_type(tree->child[1], 'x');
  reset_node_type(tree, '+');  // no name to release
  Node* copy = copy_node(tree);
  // %g keeps six significant digits, so the value set above shows as 3.14159.
  EXPECT_EQ(show(copy), "(+ 3.14159 (x))");
  free_node(copy);
  free_node(tree);  // the leak checker sees any name left behind
}

TEST(Parser, PrintsGraphvizStatements) {
  Node* tree = parse_node("-(u + 1.5) * sin(v)");
  ASSERT_NE(tree, nullptr);
  const Node* m = tree->child[0];
  const Node* plus = m->child[0];
  const Node* u = plus->child[0];
  const Node* one = plus->child[1];
  const Node* f = tree->child[1];
  const Node* v = f->child[0];
  char expected[2048];
  // A node's own line comes first, then the edges to all its children, then the children's output
  // in turn. Variables and numbers have no box, and a function is labelled with its address, not
  // its name. Addresses change between runs, so the expected text is built from the live tree.
  snprintf(expected, sizeof expected,
           "n%p [label=\"*\", shape=box];\nn%p -> n%p;\nn%p -> n%p;\n"
           "n%p [label=\"m\", shape=box];\nn%p -> n%p;\n"
           "n%p [label=\"+\", shape=box];\nn%p -> n%p;\nn%p -> n%p;\n"
           "n%p [label=\"u\"];\n"
           "n%p [label=\"1.5\"];\n"
           "n%p [label=\"%p\"];\nn%p -> n%p;\n"
           "n%p [label=\"v\"];\n",
           (void*)tree, (void*)tree, (void*)m, (void*)tree, (void*)f, (void*)m, (void*)m, (void*)plus,
           (void*)plus, (void*)plus, (void*)u, (void*)plus, (void*)one, (void*)u, (void*)one, (void*)f,
           reinterpret_cast<void*>(f->func), (void*)f, (void*)v, (void*)v);
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  print_node(tree, stream);
  // The buffer and size of open_memstream are valid only after a flush or close, so the stream is
  // closed before text is read. The buffer then belongs to the caller and is released with free().
  fclose(stream);
  EXPECT_EQ(std::string(text), expected);
  free(text);
  free_node(tree);
}

}  // namespace
}  // namespace oc
