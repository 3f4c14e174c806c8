// The hand-written lexer of the expression grammar.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "gl/parser_impl.h"
#include "parser.tab.h"

namespace oc {

const ArithFunction arith_fncts[] = {
    {"abs", [](double x) { return std::fabs(x); }},
    {"fabs", [](double x) { return std::fabs(x); }},
    {"exp", [](double x) { return std::exp(x); }},
    {"log", [](double x) { return std::log(x); }},
    {"ln", [](double x) { return std::log(x); }},
    {"log10", [](double x) { return std::log10(x); }},
    {"sqrt", [](double x) { return std::sqrt(x); }},
    {"sin", [](double x) { return std::sin(x); }},
    {"cos", [](double x) { return std::cos(x); }},
    {"tan", [](double x) { return std::tan(x); }},
    {"asin", [](double x) { return std::asin(x); }},
    {"acos", [](double x) { return std::acos(x); }},
    {"atan", [](double x) { return std::atan(x); }},
    {"sinh", [](double x) { return std::sinh(x); }},
    {"cosh", [](double x) { return std::cosh(x); }},
    {"tanh", [](double x) { return std::tanh(x); }},
    {"asinh", [](double x) { return std::asinh(x); }},
    {"acosh", [](double x) { return std::acosh(x); }},
    {"atanh", [](double x) { return std::atanh(x); }},
    {"erf", [](double x) { return std::erf(x); }},
    {"erfc", [](double x) { return std::erfc(x); }},
    {nullptr, nullptr},
};

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '.'; }

// Length of a prefix of s that covers everything "%lf" may look at when it
// reads a number there (and the character it stops at). sscanf measures the
// whole remaining string before it converts, so it is given only this
// prefix: a long expression of many numbers stays linear in its length.
size_t number_extent(const char* s) {
  size_t n = 0;
  bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) n = 2;
  while (s[n] == '.' || (hex ? is_hex_digit(s[n]) : is_digit(s[n]))) n++;
  char mark = hex ? 'p' : 'e';
  if (s[n] == mark || s[n] == mark - 'a' + 'A') {
    n++;
    if (s[n] == '+' || s[n] == '-') n++;
    while (is_digit(s[n])) n++;
  }
  return s[n] ? n + 1 : n;
}

Node* new_node(ParseState* state, char type) {
  Node* node = static_cast<Node*>(arena_alloc(state, sizeof(Node)));
  if (node) node->type = type;
  return node;
}

// A number token, or the end of the input when "%lf" reads none there.
int lex_number(Term* value, ParseState* state) {
  size_t extent = number_extent(state->at);
  std::string text(state->at, extent);
  double number;
  int used = 0;
  if (sscanf(text.c_str(), "%lf%n", &number, &used) != 1 || used <= 0) return 0;
  Node* node = new_node(state, '1');
  if (!node) return 0;
  node->value = number;
  state->at += used;
  *value = {node, 1};
  return NUM;
}

int lex_identifier(Term* value, ParseState* state) {
  const char* start = state->at;
  size_t length = 1;
  while (is_name_char(start[length])) length++;
  state->at += length;
  for (const ArithFunction* f = arith_fncts; f->name; f++) {
    if (strlen(f->name) == length && memcmp(f->name, start, length) == 0) {
      Node* node = new_node(state, 'f');
      if (!node) return 0;
      node->func = f->func;
      *value = {node, 1};
      return FUNC;
    }
  }
  Node* node = new_node(state, 'v');
  char* name = static_cast<char*>(arena_alloc(state, length + 1));
  if (!node || !name) return 0;
  memcpy(name, start, length);
  node->name = name;
  *value = {node, 1};
  return VAR;
}

struct TwoCharToken {
  char first, second;
  int token;
};
constexpr TwoCharToken two_char_tokens[] = {
    {'|', '|', OR}, {'&', '&', AND}, {'=', '=', EQ}, {'!', '=', NE}, {'<', '=', LE}, {'>', '=', GE},
};

}  // namespace

int parser_lex(Term* value, ParseState* state) {
  while (*state->at == ' ' || *state->at == '\t' || *state->at == '\n') state->at++;
  char c = *state->at;
  // A NUL or any byte outside ASCII ends the expression.
  if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return 0;
  if (is_digit(c) || c == '.') return lex_number(value, state);
  if (is_letter(c)) return lex_identifier(value, state);
  for (const TwoCharToken& t : two_char_tokens) {
    if (c == t.first && state->at[1] == t.second) {
      state->at += 2;
      return t.token;
    }
  }
  // Single characters; those the grammar has no use for ('|', '&', '=',
  // '!', '#', ...) make a syntax error there.
  state->at++;
  return static_cast<unsigned char>(c);
}

}  // namespace oc
