/*
 * Turns the text of an expression into the index of a field that holds its values.
 * compile_expression looks in the view's cache first; on a miss it parses the text, resolves the
 * names, flattens the tree into an ExpressionProgram and runs that on every leaf. Names must be
 * resolved before the program is built, because the constructor reads the node types and field
 * indices that resolving sets. The cache owns its texts and fields and runs from least to most
 * recently used, while a list of pinned fields shared by the whole file shields entries from
 * eviction.
 */
#include "viewer/expression.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "check.h"
#include "grid/stencils.h"
#include "viewer/view.h"

namespace oc {

// Scanned up to the null name, after fields and coordinates, so a field called pi hides the
// constant.
const NamedConstant expression_constants[] = {
    {"pi", 3.14159265358979}, {"nodata", 1e30}, {"HUGE", 1e30}, {nullptr, 0}};

namespace {

// A null node stands for a missing root or operand and prints no type. The abort keeps the
// noreturn promise if the check comes back.
[[noreturn]] void unknown_operation(const Node* node) {
  if (node) {
    fprintf(stderr, "unknown operation type '%c'\n", node->type);
    fflush(stderr);
  }
  OC_CHECK_AT("./draw", 0, false);
  abort();
}

// L, G and i are <=, >= and !=, as the opcode table in the constructor maps them; an operator
// added here needs a row there too.
bool is_binary(char type) { return strchr("+-*/^<>LG=i", type) != nullptr; }

// Resolves one node (not its children).
bool resolve(Node* node) {
  if (node->type != 'v') return true;
  for (scalar s : each(all))
    if (attr(s).name && !strcmp(attr(s).name, node->name)) {
      node->field_index = s.i;
      return true;
    }
  // A negative index marks a name that is no field: the stencil pass skips it and the constructor
  // refuses it.
  node->field_index = -1;
  static const struct {
    const char* name;
    char type;
  } coordinates[] = {{"Delta", 'D'}, {"x", 'x'}, {"y", 'y'}, {"z", 'z'}};
  for (const auto& c : coordinates)
    if (!strcmp(node->name, c.name)) {
      reset_node_type(node, c.type);
      return true;
    }
  for (const NamedConstant* c = expression_constants; c->name; c++)
    if (!strcmp(node->name, c->name)) {
      reset_node_type(node, '1');
      node->value = c->value;
      return true;
    }
  fprintf(stderr, "unknown identifier '%s'\n", node->name);
  fflush(stderr);
  return false;
}

// Calls f on every node of the tree, parents before children, children in
// order, with an explicit stack; stops at the first false.
template <class F>
bool walk(Node* root, F&& f) {
  // The pending nodes live on the heap, so a deep tree does not use up the call stack.
  std::vector<Node*> stack;
  if (root) stack.push_back(root);
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (!f(n)) return false;
    // Pushed last to first, so that child 0 is popped first: for a+b the visits are +, a, b.
    for (int c = 2; c >= 0; c--)
      if (n->child[c]) stack.push_back(n->child[c]);
  }
  return true;
}

}  // namespace

// Stops at the first unknown name; nodes visited before it stay resolved.
bool assemble_node(Node* node) { return walk(node, resolve); }

// The cast only fits walk's signature, as the visitor changes nothing. It returns true throughout,
// so index expressions inside a field reference are visited too.
void _stencil_evaluate_expression(Stencil& stencil, const Node* node) {
  walk(const_cast<Node*>(node), [&](Node* n) {
    if (n->type == 'v' && n->field_index >= 0) stencil.read(scalar{n->field_index}, -2, -2, -2);
    return true;
  });
}

// Emits code in postorder, each frame's stage telling which child comes next. For 1+2*3 the code
// is 1, 2, 3, Mul, Add, and the depth goes 1, 2, 3, 2, 1, so max_depth is 3.
ExpressionProgram::ExpressionProgram(const Node* root) {
  if (!root) unknown_operation(root);
  struct Frame {
    const Node* node;
    int stage;
    size_t patch;  // instruction whose jump target awaits this node's end
    int depth;     // stack depth before a conditional's branches
  };
  std::vector<Frame> frames;
  frames.push_back({root, 0, 0, 0});
  int depth = 0, max_depth = 0;
  // The effect is the net change in stack height, from which the size of the value stack is
  // derived. The returned position lets a jump be patched later.
  auto emit = [&](Op op, int arg, int effect) -> size_t {
    Instruction in{};
    in.op = op;
    in.arg = arg;
    code_.push_back(in);
    depth += effect;
    if (depth > max_depth) max_depth = depth;
    return code_.size() - 1;
  };
  // The target is the next instruction to be emitted; at the end of the program it equals the code
  // size, which ends the evaluation loop.
  auto target_here = [&](size_t at) { code_[at].arg = int(code_.size()); };

  while (!frames.empty()) {
    // This reference dangles once a frame is pushed, since the vector may reallocate. Any change
    // to f therefore has to come before descend.
    Frame& f = frames.back();
    const Node* n = f.node;
    const int stage = f.stage++;
    auto descend = [&](int c) {
      if (!n->child[c]) unknown_operation(nullptr);
      frames.push_back({n->child[c], 0, 0, 0});
    };
    switch (n->type) {
      case '1':
        code_[emit(Number, 0, 1)].value = n->value;
        frames.pop_back();
        break;
      case 'D':
        emit(Delta, 0, 1);
        frames.pop_back();
        break;
      case 'x':
        emit(X, 0, 1);
        frames.pop_back();
        break;
      case 'y':
        emit(Y, 0, 1);
        frames.pop_back();
        break;
      case 'z':
        emit(Z, 0, 1);
        frames.pop_back();
        break;
      case 'v': {
        if (n->field_index < 0) unknown_operation(n);
        const bool indexed = n->child[0] || n->child[1] || n->child[2];
        if (!indexed) {
          emit(Variable, n->field_index, 1);
          fields_.push_back(scalar{n->field_index});
          frames.pop_back();
        } else if (stage < 3) {
          // One stage per index. A missing index pushes 0, so a reference with just a first index
          // of 1 pushes 1, 0, 0; Indexed then replaces the three by one value, hence the effect of
          // -2.
          if (n->child[stage])
            frames.push_back({n->child[stage], 0, 0, 0});
          else
            code_[emit(Number, 0, 1)].value = 0;
        } else {
          emit(Indexed, n->field_index, -2);
          fields_.push_back(scalar{n->field_index});
          frames.pop_back();
        }
        break;
      }
      case 'f':
      case 'm':
        if (stage == 0) {
          descend(0);
        } else {
          if (n->type == 'f')
            code_[emit(Function, 0, 0)].func = n->func;
          else
            emit(Minus, 0, 0);
          frames.pop_back();
        }
        break;
      case 'A':
      case 'O':
        if (stage == 0) {
          descend(0);
        } else if (stage == 1) {
          // Short circuit: the jump leaves the answer on the stack.
          f.patch = emit(n->type == 'A' ? AndJump : OrJump, 0, -1);
          descend(1);
        } else {
          // Makes the right operand 0 or 1, matching what the jump leaves: with a true left side,
          // a right side of 5 gives 1.
          emit(Truth, 0, 0);
          target_here(f.patch);
          frames.pop_back();
        }
        break;
      case '?':
        if (stage == 0) {
          descend(0);
        } else if (stage == 1) {
          // For 1 ? 2 : 3 the code is 0: Number 1, 1: JumpIfZero to 4, 2: Number 2, 3: Jump to 5,
          // 4: Number 3. The frame's patch holds first the conditional jump, then the one over the
          // second branch.
          f.patch = emit(JumpIfZero, 0, -1);
          f.depth = depth;
          descend(1);
        } else if (stage == 2) {
          const size_t jump = emit(Jump, 0, 0);
          target_here(f.patch);
          f.patch = jump;
          // Just one branch runs, so the second starts from the same height as the first; without
          // this both results would be counted.
          depth = f.depth;
          descend(2);
        } else {
          target_here(f.patch);
          frames.pop_back();
        }
        break;
      default:
        if (!is_binary(n->type)) unknown_operation(n);
        if (stage < 2) {
          descend(stage);
        } else {
          static const struct {
            char type;
            Op op;
          } binary[] = {{'+', Add}, {'-', Sub}, {'*', Mul}, {'/', Div}, {'^', Pow}, {'<', Lt},
                        {'>', Gt},  {'L', Le},  {'G', Ge},  {'=', Eq},  {'i', Ne}};
          // x^2 is common (squared speeds) and far cheaper as a product.
          const Node* exponent = n->child[1];
          if (n->type == '^' && exponent->type == '1' && exponent->value == 2) {
            // The constant exponent was the last instruction emitted, so dropping one instruction
            // and one level leaves the base on top for Square. An exponent written as 1+1 is not a
            // constant node and stays a Pow.
            code_.pop_back();
            depth--;
            emit(Square, 0, 0);
          } else {
            for (const auto& b : binary)
              if (b.type == n->type) emit(b.op, 0, -1);
          }
          frames.pop_back();
        }
        break;
    }
  }
  // evaluate does not check bounds and relies on this size.
  stack_.resize(size_t(max_depth) + 1);
}

// A program that reads no field needs no cell, so the lookup is skipped.
double ExpressionProgram::evaluate(const Point& p) {
  return evaluate(p, fields_.empty() ? nullptr : cell_at(p));
}

// The cell must be the one at p, as Variable reads straight from it. The value stack belongs to
// the program, so two evaluations of one program must not overlap.
double ExpressionProgram::evaluate(const Point& p, const Cell* cell) {
  double* sp = stack_.data();
  // The cell size halves with each level: with L0 = 1, level 3 gives 0.125.
  const double delta = L0 / std::ldexp(1., p.level);
  const Instruction* code = code_.data();
  const size_t n = code_.size();
  for (size_t pc = 0; pc < n;) {
    const Instruction& in = code[pc++];
    switch (in.op) {
      case Number: *sp++ = in.value; break;
      case Delta: *sp++ = delta; break;
      // Cell centre, with the ghost layers taken off the index: for X0 = 0, L0 = 1 and level 1,
      // the first interior cell gives 0.5 * 0.5 = 0.25.
      case X: *sp++ = X0 + (p.i - GHOSTS + 0.5) * delta; break;
      case Y: *sp++ = Y0 + (p.j - GHOSTS + 0.5) * delta; break;
      case Z:
#if OCULEN_DIMENSION == 3
        *sp++ = Z0 + (p.k - GHOSTS + 0.5) * delta;
#else
        *sp++ = 0;
#endif
        break;
      case Variable:
#ifdef OC_STENCIL_CHECKS
        stencil_access_check(scalar{in.arg}, 0, 0, 0, false);
#endif
        *sp++ = value(cell, scalar{in.arg});
        break;
      case Indexed: {
        // Offsets beyond the ghost layers would leave the level's storage.
        int o[3];
        for (int c = 0; c < 3; c++) {
          const double v = sp[c - 3];
          // NaN is tested first because fmax would drop it and yield -GHOSTS. Fractions are cut
          // toward zero, so -1.7 becomes -1, and clamping comes before the conversion because an
          // out-of-range double has no defined int value.
          o[c] = std::isnan(v) ? 0 : int(std::fmin(std::fmax(std::trunc(v), -GHOSTS), GHOSTS));
        }
        if constexpr (dimension == 2) o[2] = 0;
        sp -= 3;
#ifdef OC_STENCIL_CHECKS
        stencil_access_check(scalar{in.arg}, o[0], o[1], o[2], false);
#endif
        // A neighbour that has no cell at this level yields nodata instead of a read through null.
        const Cell* c = cell_at(offset(p, o[0], o[1], o[2]));
        *sp++ = c ? value(c, scalar{in.arg}) : nodata;
        break;
      }
      case Add: sp--; sp[-1] += sp[0]; break;
      case Sub: sp--; sp[-1] -= sp[0]; break;
      case Mul: sp--; sp[-1] *= sp[0]; break;
      case Div: sp--; sp[-1] /= sp[0]; break;
      case Pow: sp--; sp[-1] = std::pow(sp[-1], sp[0]); break;
      case Lt: sp--; sp[-1] = sp[-1] < sp[0]; break;
      case Gt: sp--; sp[-1] = sp[-1] > sp[0]; break;
      case Le: sp--; sp[-1] = sp[-1] <= sp[0]; break;
      case Ge: sp--; sp[-1] = sp[-1] >= sp[0]; break;
      case Eq: sp--; sp[-1] = sp[-1] == sp[0]; break;
      case Ne: sp--; sp[-1] = sp[-1] != sp[0]; break;
      case Square: sp[-1] *= sp[-1]; break;
      case Minus: sp[-1] = -sp[-1]; break;
      case Function: sp[-1] = in.func(sp[-1]); break;
      case Truth: sp[-1] = sp[-1] != 0; break;
      case AndJump:
        // Jumping keeps one value as the answer; falling through pops it so that the right operand
        // takes its place. NaN differs from 0 and so counts as true, here and in the other tests.
        if (sp[-1] == 0) {
          sp[-1] = 0;
          pc = size_t(in.arg);
        } else {
          sp--;
        }
        break;
      case OrJump:
        if (sp[-1] != 0) {
          sp[-1] = 1;
          pc = size_t(in.arg);
        } else {
          sp--;
        }
        break;
      case JumpIfZero:
        // The condition is popped on both paths, as the -1 effect in the constructor assumes.
        if (*--sp == 0) pc = size_t(in.arg);
        break;
      case Jump: pc = size_t(in.arg); break;
    }
  }
  return sp[-1];
}

// Builds a program for each call; to evaluate many cells, build one ExpressionProgram and reuse
// it.
double evaluate_expression(Point point, const Node* node) {
  ExpressionProgram program(node);
  return program.evaluate(point);
}

namespace {

int cache_count(const oculen* v) {
  int n = 0;
  if (v->cache)
    while (v->cache[n].text) n++;
  return n;
}

void delete_field(int index) {
  scalar list[2] = {{index}, {-1}};
  delete_fields(list);
}

// The fields of the cache entries that the running command has compiled
// or used, while an ExpressionPins is alive.
int pin_depth = 0;
// Holds field indices rather than cache positions, because entries move when one is used or
// evicted. Duplicates are harmless to the lookup.
std::vector<int> pinned_fields;

// With no ExpressionPins alive nothing is recorded, and a later compilation may evict the entry.
void pin(int index) {
  if (pin_depth > 0) pinned_fields.push_back(index);
}

bool pinned(int index) {
  for (int p : pinned_fields)
    if (p == index) return true;
  return false;
}

// Keeps a new expression field in the cache; false when the cache cannot
// hold it (the caller then owns it). A full cache gives way by its least
// recently used entry that is not pinned; when every entry is pinned the
// new field is not kept.
bool cache_insert(oculen* v, const char* text, int index) {
  if (!v->cache || v->maxlen < 1) return false;
  int n = cache_count(v);
  if (n >= v->maxlen) {
    // Entry 0 is the least recently used, so the first unpinned entry from the front is the one to
    // go.
    int k = 0;
    while (k < n && pinned(v->cache[k].field_index)) k++;
    if (k == n) return false;
    free(v->cache[k].text);
    delete_field(v->cache[k].field_index);
    // The entries after it move down, with the one that ends the array.
    memmove(v->cache + k, v->cache + k + 1, sizeof(CachedExpression) * size_t(n - k));
    n--;
  }
  // Room for the n entries kept, the new one and the null entry that ends the array: with 3 kept,
  // 5 slots.
  auto* grown = static_cast<CachedExpression*>(
      realloc(v->cache, sizeof(CachedExpression) * size_t(n + 2)));
  OC_CHECK(grown);
  v->cache = grown;
  v->cache[n] = {strdup(text), index};
  v->cache[n + 1] = {nullptr, 0};
  pin(index);
  return true;
}

// True when a field slot is free: below the limit, or freed.
bool field_slot_free() {
  if (nvar() < _NVARMAX) return true;
  for (int s = 0; s < nvar(); s++)
    if (_attribute[s].freed) return true;
  return false;
}

}  // namespace

ExpressionPins::ExpressionPins() { pin_depth++; }

ExpressionPins::~ExpressionPins() {
  if (--pin_depth == 0) pinned_fields.clear();
}

void empty_expression_cache(oculen* v) {
  if (!v || !v->cache) return;
  for (CachedExpression* c = v->cache; c->text; c++) {
    free(c->text);
    delete_field(c->field_index);
  }
  v->cache[0] = {nullptr, 0};
  // Deleted slots can be taken by other fields, so pins left behind would refer to the wrong ones.
  pinned_fields.clear();
}

void free_expression_cache(oculen* v) {
  if (!v) return;
  empty_expression_cache(v);
  free(v->cache);
  v->cache = nullptr;
  v->maxlen = 0;
}

void new_expression_cache(oculen* v, int capacity) {
  free_expression_cache(v);
  // The single zeroed entry has a null text and so already ends the array; cache_insert grows it
  // as entries arrive.
  v->cache = static_cast<CachedExpression*>(calloc(1, sizeof(CachedExpression)));
  OC_CHECK(v->cache);
  v->maxlen = capacity;
}

int compile_expression(const char* text, bool* is_new) {
  *is_new = false;
  oculen* v = get_view();
  if (v->cache) {
    const int n = cache_count(v);
    for (int k = 0; k < n; k++)
      if (!strcmp(v->cache[k].text, text)) {
        // Copied out before the move overwrites its slot. With 4 entries and a hit at 1, entries 2
        // and 3 move down and the hit goes to slot 3; the end entry stays put. Texts must match
        // exactly, so a+b and a + b are separate entries.
        const CachedExpression used = v->cache[k];
        memmove(v->cache + k, v->cache + k + 1, sizeof(CachedExpression) * size_t(n - k - 1));
        v->cache[n - 1] = used;
        pin(used.field_index);
        return used.field_index;
      }
  }

  // Freed however the compilation ends, a fatal error included.
  ParseFailure failure;
  std::unique_ptr<Node, void (*)(Node*)> owned(parse_node(text, &failure), free_node);
  const Node* tree = owned.get();
  if (!tree) {
    if (failure == ParseFailure::too_deep)
      fprintf(stderr,
              "'%s': expression nested too deeply (more than %d levels of operators and "
              "parentheses)\n",
              text, parse_depth_max);
    else if (failure == ParseFailure::out_of_memory)
      fprintf(stderr, "'%s': out of memory\n", text);
    else
      fprintf(stderr, "'%s': syntax error\n", text);
    fflush(stderr);
    return -1;
  }
  if (!assemble_node(owned.get())) return -1;
  // A plain field is returned as it is, neither cached nor flagged as new, so the caller must not
  // delete it. A name with any index goes on to be evaluated into a field of its own.
  if (tree->type == 'v' && !tree->child[0] && !tree->child[1] && !tree->child[2] &&
      _attribute[tree->field_index].block >= 1)
    return tree->field_index;
  if (!grid) {
    fprintf(stderr, "'%s': no grid to evaluate it on\n", text);
    fflush(stderr);
    return -1;
  }

  // Tested before the allocation, so a shortage ends in a message and -1.
  if (!field_slot_free()) {
    fprintf(stderr, "'%s': no field slot left for the expression\n", text);
    fflush(stderr);
    return -1;
  }

  ExpressionProgram program(tree);
  scalar s = alloc_block_scalar("s", "", 1);
  init_scalar(s, "s");
  // The field gets its own copy of the text, apart from the cache's, so each can be freed
  // separately.
  free(attr(s).name);
  attr(s).name = strdup(text);

  static LoopSite site("./draw", 531);
  {
    Stencil stencil(site);
    // The reads and the write are declared and run before the loop touches a cell; the loop then
    // reuses one program for every leaf.
    _stencil_evaluate_expression(stencil, tree);
    stencil.write(s);
    stencil.run();
    foreach_leaf([&](const Point& p) {
      Cell* c = cell_at(p);
#ifdef OC_STENCIL_CHECKS
      stencil_access_check(s, 0, 0, 0, true);
#endif
      value_ref(c, s) = program.evaluate(p, c);
    });
  }
  if (restriction) {
    scalar list[2] = {s, {-1}};
    restriction(list);
  }
  owned.reset();
  // A field the cache refuses, because there is no cache, its capacity is below 1 or every entry
  // is pinned, passes to the caller to delete.
  if (!cache_insert(v, text, s.i)) *is_new = true;
  return s.i;
}

}  // namespace oc
