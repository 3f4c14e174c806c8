// The parameter language of the commands: a parenthesised list of
// positional or key=value parameters parsed into typed parameter tables,
// and the command rows that take them.
#pragma once

#include <array>
#include <cstdio>

#include "colormap.h"
#include "common.h"
#include "viewer/view.h"

namespace oc {

// Parameter types; `param_type_names` holds their names for messages.
enum ParamType { param_string, param_int, param_unsigned, param_bool, param_float, param_double,
                 param_colormap };
extern const char* const param_type_names[];

// One entry of a command's parameter table; a null key ends the table.
struct Param {
  const char* key;
  int type;
  void* value;      // the variable, or the first of `cardinality` elements
  int cardinality;  // 0 for a single value
};

// Entries bound to the variables that receive their values.
inline Param param(const char* key, char*& v) { return {key, param_string, &v, 0}; }
inline Param param(const char* key, int& v) { return {key, param_int, &v, 0}; }
inline Param param(const char* key, unsigned& v) { return {key, param_unsigned, &v, 0}; }
inline Param param(const char* key, bool& v) { return {key, param_bool, &v, 0}; }
inline Param param(const char* key, float& v) { return {key, param_float, &v, 0}; }
inline Param param(const char* key, double& v) { return {key, param_double, &v, 0}; }
inline Param param(const char* key, colormap& v) { return {key, param_colormap, &v, 0}; }
template <int N>
Param param(const char* key, float (&v)[N]) { return {key, param_float, v, N}; }
template <int N>
Param param(const char* key, double (&v)[N]) { return {key, param_double, v, N}; }

// A parameter table ended by its null entry.
template <class... P>
std::array<Param, sizeof...(P) + 1> param_table(P... entries) {
  return {entries..., Param{nullptr, 0, nullptr, 0}};
}

// Cuts the text at the first delimiter outside double quotes (a double
// quote toggles the quoted state), writing a NUL there; *next becomes the
// text after it, or null when the token runs to the end.
char* mystrtok(char* text, const char* delimiters, char** next);

// Converts one value text (edited in place) into the entry's variable;
// false with a message when it does not fit the type.
bool args(const Param& entry, char* text);

// Parses the argument text after a command name into the table's
// variables (the text is edited in place; strings point into it). False,
// with a message, on a malformed list.
bool parse_params(Param* table, char* arguments);

// One row of the command table.
struct Command {
  const char* name;
  // Parses the argument text (edited in place) and runs the command;
  // gives the result of process_line.
  bool (*run)(char* arguments);
};

// Runs a command with a parameter struct: `params(a)` gives its table. A
// failed parse stops before the command, except for the file commands,
// which go on with whatever file they got.
template <class Args, bool (*Run)(Args&), bool FileCommand = false>
bool run_command(char* arguments) {
  Args a;
  auto table = params(a);
  if (!parse_params(table.data(), arguments) && !FileCommand) return false;
  return Run(a);
}

// The descriptor of a command's parameters as one JSON member, written
// into the buffer without passing `size`; returns the descriptor's length.
int describe_command(const char* name, const Param* table, char* buffer, int size);

// A command's message on standard error, flushed.
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace oc
