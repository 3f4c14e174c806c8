// Expression fields: the texts that the drawing commands take for a field
// (a field name or an arithmetic expression over fields, cell coordinates
// and constants) turned into fields, and the view's cache of recently
// compiled expressions.
#pragma once

#include <vector>

#include "gl/parser.h"
#include "grid/cartesian-common.h"
#include "grid/tree.h"

namespace oc {

struct oculen;

// One entry of the view's expression cache.
struct CachedExpression {
  char* text;  // owned copy; null in the entry that ends the array
  int field_index;
};

// The constants that expressions may name.
struct NamedConstant {
  const char* name;
  double value;
};
extern const NamedConstant expression_constants[];

// The index of a field holding the values of the text: a plain field name
// gives that field; an expression is evaluated on every leaf into a new
// field named after the text, whose coarse levels are then restricted.
// `is_new` is set when the caller must delete the field after use (a new
// field that no cache keeps). -1, with a message, on a syntax error, an
// unknown name or when no field slot is left.
int compile_expression(const char* text, bool* is_new);

// Resolves the names of a tree in place: fields of `all` first, then
// Delta, x, y, z and the named constants. False after "unknown identifier".
bool assemble_node(Node* node);

// The value of a resolved tree at one cell.
double evaluate_expression(Point point, const Node* node);

// Declares, in the running stencil pass, a read of every field the tree
// references with the widest reach.
void _stencil_evaluate_expression(class Stencil& stencil, const Node* node);

// A resolved tree flattened into a program for a value stack, so that
// evaluating it on millions of cells neither recurses nor allocates.
class ExpressionProgram {
 public:
  // Compiles a resolved tree (walked without recursion).
  explicit ExpressionProgram(const Node* node);
  double evaluate(const Point& point);
  // The same with the point's cell already looked up.
  double evaluate(const Point& point, const Cell* cell);
  // The fields the program reads.
  const std::vector<scalar>& fields() const { return fields_; }

  enum Op : unsigned char {
    Number, Delta, X, Y, Z, Variable, Indexed, Add, Sub, Mul, Div, Pow, Lt, Gt, Le, Ge, Eq, Ne,
    Square, Minus, Function, Truth, AndJump, OrJump, JumpIfZero, Jump
  };
  struct Instruction {
    Op op;
    int arg;  // field slot, number of indices, or jump target
    union {
      double value;
      double (*func)(double);
    };
  };

 private:
  std::vector<Instruction> code_;
  std::vector<double> stack_;
  std::vector<scalar> fields_;
};

// While one is alive (they nest), the cache entries that
// compile_expression returns are pinned until the outermost one ends: no
// later compilation evicts them, so that a command never loses a field it
// still uses. A command line holds one for its run.
class ExpressionPins {
 public:
  ExpressionPins();
  ~ExpressionPins();
  ExpressionPins(const ExpressionPins&) = delete;
  ExpressionPins& operator=(const ExpressionPins&) = delete;
};

// Replaces the view's cache by a new empty one of that capacity (the
// fields of the old one deleted). A capacity below 1 keeps nothing.
void new_expression_cache(oculen* view, int capacity);
// Empties the view's cache: every cached text freed and its field
// deleted; the cache stays, with its capacity.
void empty_expression_cache(oculen* view);
// Empties and frees the cache; the view then has none.
void free_expression_cache(oculen* view);

}  // namespace oc
