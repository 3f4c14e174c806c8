// Expression trees: the arena of a parse, the tree builders of the grammar
// and the heap trees handed to callers.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "check.h"
#include "gl/parser_impl.h"
#include "parser.tab.h"

namespace oc {

namespace {

// Usual capacity of an arena block in bytes; a larger request gets a bigger block of its own.
constexpr size_t block_size = 65536;
constexpr size_t alignment = alignof(Node);

// The header comes zeroed from calloc, so a new block starts with len 0 and no next. Null means
// either allocation failed, with nothing left behind.
Allocator* new_block(size_t maxlen) {
  Allocator* a = static_cast<Allocator*>(calloc(1, sizeof(Allocator)));
  if (!a) return nullptr;
  a->data = static_cast<char*>(calloc(1, maxlen));
  if (!a->data) {
    free(a);
    return nullptr;
  }
  a->maxlen = maxlen;
  return a;
}

// The comparison is strict, so a request that would fill the block to its last byte counts as not
// fitting.
bool fits(const Allocator* a, size_t size) { return a->len + size < a->maxlen; }

// Empty terms (null node) are skipped, so the result is 0 when no term holds a node.
int deepest(std::initializer_list<Term> terms) {
  int depth = 0;
  for (const Term& t : terms)
    if (t.node) depth = std::max(depth, t.depth);
  return depth;
}

}  // namespace

// Memory comes back zeroed, because blocks are calloc'ed and no range is handed out twice;
// make_node relies on this for the fields it leaves unset. It lives until free_allocator runs on
// the chain.
void* arena_alloc(ParseState* state, size_t size) {
  // Rounding up keeps len a multiple of the alignment, so the next request starts aligned: with
  // alignment 8, 13 bytes become 16.
  size = (size + alignment - 1) / alignment * alignment;
  // First fit, starting past the blocks too full to hold even a node: a
  // long expression fills many blocks and must not rescan them all.
  Allocator* a = state->arena_open;
  while (a && !fits(a, size)) a = a->next;
  if (!a) {
    // A name longer than a block gets a block of its own size.
    a = new_block(std::max(block_size, size + alignment));
    if (!a) {
      state->out_of_memory = true;
      return nullptr;
    }
    if (state->arena_last)
      state->arena_last->next = a;
    else
      state->arena = a;
    state->arena_last = a;
    // If arena_open is still set, it stays on the earlier block, which can still take nodes
    // although this request was too big for it.
    if (!state->arena_open) state->arena_open = a;
  }
  void* memory = a->data + a->len;
  a->len += size;
  // Keeps arena_open on the earliest block with room for a node, or null if there is none. Blocks
  // passed over stay in the chain from state->arena, so they are still freed.
  while (state->arena_open && !fits(state->arena_open, sizeof(Node)))
    state->arena_open = state->arena_open->next;
  return memory;
}

void free_allocator(Allocator* a) {
  while (a) {
    Allocator* next = a->next;
    free(a->data);
    free(a);
    a = next;
  }
}

// The depth test comes before any write, so a refused parent keeps its old children. On success
// all three children are replaced, and empty terms clear their slots. With children of depth 3 and
// 5 the result is 6, or parent.depth if that is larger.
bool attach(ParseState* state, Term parent, Term first, Term second, Term third, Term* out) {
  int depth = 1 + deepest({first, second, third});
  if (depth > parse_depth_max) {
    state->too_deep = true;
    return false;
  }
  parent.node->child[0] = first.node;
  parent.node->child[1] = second.node;
  parent.node->child[2] = third.node;
  *out = {parent.node, std::max(parent.depth, depth)};
  return true;
}

static bool make_node(ParseState* state, char type, Term a, Term b, Term c, Term* out) {
  // Testing before the allocation means a tree that is too deep takes no arena memory.
  if (1 + deepest({a, b, c}) > parse_depth_max) {
    state->too_deep = true;
    return false;
  }
  Node* node = static_cast<Node*>(arena_alloc(state, sizeof(Node)));
  if (!node) return false;
  node->type = type;
  return attach(state, {node, 1}, a, b, c, out);
}

bool make_unary(ParseState* state, char type, Term operand, Term* out) {
  return make_node(state, type, operand, {}, {}, out);
}

bool make_binary(ParseState* state, char type, Term left, Term right, Term* out) {
  return make_node(state, type, left, right, {}, out);
}

bool make_conditional(ParseState* state, Term condition, Term yes, Term no, Term* out) {
  return make_node(state, '?', condition, yes, no, out);
}

// The returned tree is a heap copy that the caller releases with free_node. `failure` may be null.
Node* parse_node(const char* text, ParseFailure* failure) {
  ParseState state = {};
  state.at = text;
  int status = oc_expr_parse(&state);
  // The copy must be made before the arena is freed, since the parse result lives there.
  Node* tree = status == 0 && !state.out_of_memory ? copy_node(state.result) : nullptr;
  free_allocator(state.arena);
  if (failure) {
    if (tree)
      *failure = ParseFailure::none;
    else if (state.too_deep)
      *failure = ParseFailure::too_deep;
    else if (state.out_of_memory || status == 0)  // the copy failed
      *failure = ParseFailure::out_of_memory;
    else
      *failure = ParseFailure::syntax;
  }
  return tree;
}

// The walks below use explicit stacks: trees handed to copy_node may be
// arbitrarily deep.

Node* copy_node(const Node* node) {
  Node* root = nullptr;
  // Each entry pairs a source node with the slot that will point to its copy. The slots lie in
  // `root` or in malloc'ed nodes, so they stay valid when the vector grows.
  std::vector<std::pair<const Node*, Node**>> todo;
  if (node) todo.push_back({node, &root});
  while (!todo.empty()) {
    auto [from, slot] = todo.back();
    todo.pop_back();
    Node* copy = static_cast<Node*>(malloc(sizeof(Node)));
    OC_CHECK(copy != nullptr);
    *copy = *from;
    // Only 'v' nodes own their name, so it is duplicated here and freed for that type alone in
    // free_node.
    if (from->type == 'v' && from->name) {
      copy->name = strdup(from->name);
      OC_CHECK(copy->name != nullptr);
    }
    *slot = copy;
    // Until its entry is popped, a child slot still holds the source pointer from the struct copy;
    // each non-null one is pushed so that it gets overwritten.
    for (int i = 2; i >= 0; i--)
      if (from->child[i]) todo.push_back({from->child[i], &copy->child[i]});
  }
  return root;
}

// Takes heap trees such as those from copy_node. No node may be reachable twice, or it would be
// freed twice. Null is accepted.
void free_node(Node* node) {
  // Post-order: a node is released once its children are.
  std::vector<std::pair<Node*, int>> stack;
  if (node) stack.push_back({node, 0});
  while (!stack.empty()) {
    // A reference is needed so that next_child advances in the stack entry itself. push_back may
    // invalidate it, hence the `continue` straight after the push.
    auto& [current, next_child] = stack.back();
    if (next_child < 3) {
      Node* child = current->child[next_child++];
      if (child) stack.push_back({child, 0});
      continue;
    }
    if (current->type == 'v') free(current->name);
    free(current);
    stack.pop_back();
  }
}

// The name must go before the type changes, because free_node would no longer release it
// afterwards. Value and children are left as they are.
void reset_node_type(Node* node, char type) {
  if (node->type == 'v') {
    free(node->name);
    node->name = nullptr;
  }
  node->type = type;
}

// Writes Graphviz node and edge statements without the enclosing graph braces. Node addresses
// serve as identifiers, so they differ from run to run.
void print_node(const Node* node, FILE* stream) {
  std::vector<const Node*> todo;
  if (node) todo.push_back(node);
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    fprintf(stream, "n%p ", static_cast<const void*>(n));
    switch (n->type) {
      case '1': fprintf(stream, "[label=\"%g\"];\n", n->value); break;
      case 'v': fprintf(stream, "[label=\"%s\"];\n", n->name ? n->name : ""); break;
      case 'f': fprintf(stream, "[label=\"%p\"];\n", reinterpret_cast<void*>(n->func)); break;
      default: fprintf(stream, "[label=\"%c\", shape=box];\n", n->type); break;
    }
    for (const Node* child : n->child)
      if (child) fprintf(stream, "n%p -> n%p;\n", static_cast<const void*>(n), static_cast<const void*>(child));
    // Pushed in reverse so that child 0 is popped, and printed, first.
    for (int i = 2; i >= 0; i--)
      if (n->child[i]) todo.push_back(n->child[i]);
  }
}

}  // namespace oc
