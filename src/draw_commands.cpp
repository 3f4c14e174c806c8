#include "draw_commands.h"

#include <cstdio>

#include "config.h"

namespace oc {

namespace {

// A drawing command whose drawing function is not part of this build yet:
// the line is parsed and checked, and the command fails with a message.
bool not_built(const char* name) {
  fprintf(stderr, "%s(): not available in this build yet\n", name);
  fflush(stderr);
  return false;
}

void say(const char* message) {
  fputs(message, stderr);
  fflush(stderr);
}

// Each row receives the parsed parameters; the values that a command line
// cannot set (jet colormap, no colour bar, ...) are the drawing module's
// to pass.
bool run_draw_vof(DrawVofArgs&) { return not_built("draw_vof"); }

bool run_isoline(IsolineArgs&) {
  if constexpr (dimension == 2) return not_built("isoline");
  return false;  // three dimensions: nothing is drawn
}

bool run_cells(CellsArgs&) { return not_built("cells"); }

bool run_vectors(VectorsArgs&) {
  if constexpr (dimension == 2) return not_built("vectors");
  say("vectors() is not implemented in 3D yet\n");
  return true;
}

bool run_squares(SquaresArgs&) { return not_built("squares"); }

bool run_box(BoxArgs&) { return not_built("box"); }

bool run_isosurface(IsosurfaceArgs&) {
  if constexpr (dimension == 2) return true;  // two dimensions: nothing is drawn
  return not_built("isosurface");
}

bool run_draw_string(DrawStringArgs&) { return not_built("draw_string"); }

bool run_labels(LabelsArgs&) {
  if constexpr (dimension == 2) return not_built("labels");
  say("labels() is not implemented in 3D yet\n");
  return false;
}

}  // namespace

const Command draw_commands[] = {
    {"draw_vof", run_command<DrawVofArgs, run_draw_vof>},
    {"isoline", run_command<IsolineArgs, run_isoline>},
    {"cells", run_command<CellsArgs, run_cells>},
    {"vectors", run_command<VectorsArgs, run_vectors>},
    {"squares", run_command<SquaresArgs, run_squares>},
    {"box", run_command<BoxArgs, run_box>},
    {"isosurface", run_command<IsosurfaceArgs, run_isosurface>},
    {"draw_string", run_command<DrawStringArgs, run_draw_string>},
    {"labels", run_command<LabelsArgs, run_labels>},
    {nullptr, nullptr},
};

}  // namespace oc
