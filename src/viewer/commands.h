// The command language: command lines dispatched through the rows of the
// view, frame and file commands and of the drawing commands; command
// scripts run by `load`.
#pragma once

#include <cstdio>

#include "common.h"
#include "viewer/parse.h"
#include "viewer/view.h"

namespace oc {

// Executes one command line, edited in place. False when the command
// fails (its message is on standard error).
bool process_line(char* line);

// Runs the lines of the named file (confined to the working directory),
// else of the stream, else of the byte array, until one fails. False only
// when the file cannot be opened.
bool load(FILE* stream, const char* file, Array* buffer);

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

// The display server runs each command of a client between these two.
// Meanwhile an unknown command name fails (not only after its message) and
// `load` gives what loading did, except for the lines of a script, which
// keep their results. At the end, what the command left of the frame is
// put back so that it never reaches another client's command: the matrix
// stacks to their depth at the start and the mirror parity; a modelview
// that moved or a camera that changed makes the next command open its
// frame afresh.
void client_command_begin();
void client_command_end();

// The rows of the view, frame and file commands, ended by a null name.
extern const Command view_commands[];

}  // namespace oc
