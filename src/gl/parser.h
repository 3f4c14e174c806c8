// The arithmetic-expression parser: turns the text of an expression into a
// tree of Node records that the caller owns.
#pragma once

#include <cstddef>
#include <cstdio>

namespace oc {

// One node of an expression tree. The type says which member of the union
// holds and how many children there are:
//   '1' number (value)            'v' variable (name; up to three indices)
//   'f' function call (func; one argument)    'm' unary minus (operand)
//   '+' '-' '*' '/' '^' '<' '>'   arithmetic and comparison (left, right)
//   'L' <=  'G' >=  '=' ==  'i' !=  'O' ||  'A' &&   (left, right)
//   '?' conditional (condition, value if true, value if false)
// Unused children are null.
struct Node {
  char type;
  union {
    double value;
    char* name;
    double (*func)(double);
  };
  int field_index;  // 0 from the parser; set when a variable is resolved
  Node* child[3];
};

// One block of the arena that holds the nodes and names of a parse.
struct Allocator {
  char* data;  // zeroed block of maxlen bytes
  size_t len;
  size_t maxlen;
  Allocator* next;
};

// The functions an expression may call, ended by an entry with a null name.
struct ArithFunction {
  const char* name;
  double (*func)(double);
};
extern const ArithFunction arith_fncts[];

// Largest depth (nodes on a path from the root) of a tree parse_node
// returns, and the largest parse stack it uses: walkers of its trees may
// recurse that deep.
inline constexpr int parse_depth_max = 10000;

// Why parse_node gave no tree.
enum class ParseFailure {
  none,
  syntax,         // the text is not an expression
  too_deep,       // it needs more than parse_depth_max stack entries or levels
  out_of_memory,
};

// Parses a NUL-terminated expression. Returns a new tree, or null when the
// text is not an expression, needs more than parse_depth_max stack entries
// or nests deeper than that; `failure`, when given, receives the reason
// (none for a tree). Prints nothing; reentrant.
Node* parse_node(const char* text, ParseFailure* failure = nullptr);

// Deep copy of a tree: every node newly allocated, every name duplicated.
// Null gives null.
Node* copy_node(const Node* node);

// Releases a tree from parse_node or copy_node: children first, then a
// variable's name, then the node. Null is ignored.
void free_node(Node* node);

// Changes the type of a node, releasing its name when it was a variable,
// so that a resolved variable can become a number or a coordinate.
void reset_node_type(Node* node, char type);

// Releases an arena block and the rest of its chain.
void free_allocator(Allocator* a);

// Writes the tree as Graphviz statements: one labelled statement per node,
// then its edges, then its children's statements in order.
void print_node(const Node* node, FILE* stream);

}  // namespace oc
