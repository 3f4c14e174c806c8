// The command language: command lines (a name and a parenthesised list of
// positional or key=value parameters) parsed into typed parameter tables
// and dispatched through the command table; command scripts run by `load`.
#pragma once

#include <array>
#include <cstdio>

#include "colormap.h"
#include "common.h"
#include "view.h"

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

// Executes one command line, edited in place. False when the command
// fails (its message is on standard error).
bool process_line(char* line);

// Runs the lines of the named file (confined to the working directory),
// else of the stream, else of the byte array, until one fails. False only
// when the file cannot be opened.
bool load(FILE* stream, const char* file, Array* buffer);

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

// Parameters of the view and frame commands, with their defaults.
inline auto params(ViewParams& a) {
  return param_table(param("tx", a.tx), param("ty", a.ty), param("fov", a.fov),
                     param("quat", a.quat), param("sx", a.sx), param("sy", a.sy),
                     param("sz", a.sz), param("width", a.width), param("height", a.height),
                     param("samples", a.samples), param("bg", a.bg), param("theta", a.theta),
                     param("phi", a.phi), param("psi", a.psi), param("relative", a.relative),
                     param("tz", a.tz), param("near", a.near), param("far", a.far),
                     param("res", a.res), param("camera", a.camera), param("cache", a.cache),
                     param("p1x", a.p1x), param("p1y", a.p1y), param("p2x", a.p2x),
                     param("p2y", a.p2y));
}
struct TranslateArgs {
  float x = 0, y = 0, z = 0;
};
inline auto params(TranslateArgs& a) {
  return param_table(param("x", a.x), param("y", a.y), param("z", a.z));
}
struct MirrorArgs {
  double n[3] = {0, 0, 0};
  double alpha = 0;
};
inline auto params(MirrorArgs& a) { return param_table(param("n", a.n), param("alpha", a.alpha)); }
struct TravellingArgs {
  double start = 0, end = 0;
  float tx = 0, ty = 0;
  float quat[4] = {0, 0, 0, 0};
  float fov = 0;
};
inline auto params(TravellingArgs& a) {
  return param_table(param("start", a.start), param("end", a.end), param("tx", a.tx),
                     param("ty", a.ty), param("quat", a.quat), param("fov", a.fov));
}

// The rows of the view, frame and file commands, ended by a null name.
extern const Command view_commands[];

// The descriptor of a command's parameters as one JSON member, written
// into the buffer without passing `size`; returns the descriptor's length.
int describe_command(const char* name, const Param* table, char* buffer, int size);

}  // namespace oc
