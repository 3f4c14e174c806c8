// Private to the expression parser: the state of one parse, shared by the
// generated grammar, the lexer and the tree builders.
#pragma once

#include "gl/parser.h"

namespace oc {

// A tree under construction with its depth, so that over-deep trees are
// refused while they are built.
struct Term {
  Node* node;
  int depth;
};

struct ParseState {
  const char* at;           // next character of the text
  Allocator* arena;         // chain of blocks; every node and name of the parse
  Allocator* arena_last;    // end of the chain
  Allocator* arena_open;    // first block that may still hold a node
  Node* result;             // root of the parsed tree (in the arena)
  bool out_of_memory;       // an allocation failed: the parse fails too
  bool too_deep;            // the tree or the stack would pass parse_depth_max
};

// Returns the next token of the text (0 at its end), with the lexer's new
// node in *value for NUM, VAR and FUNC.
int parser_lex(Term* value, ParseState* state);

// Zeroed memory from the arena (aligned for a Node), or null (and
// out_of_memory set) when no block can be had.
void* arena_alloc(ParseState* state, size_t size);

// Tree builders for the grammar's actions. Each returns false when a node
// cannot be had or the tree would nest deeper than parse_depth_max (which
// sets too_deep).
bool make_unary(ParseState* state, char type, Term operand, Term* out);
bool make_binary(ParseState* state, char type, Term left, Term right, Term* out);
bool make_conditional(ParseState* state, Term condition, Term yes, Term no, Term* out);
// Stores the terms (those with a null node are absent) as the children of
// the parent's node, in order.
bool attach(ParseState* state, Term parent, Term first, Term second, Term third, Term* out);

}  // namespace oc
