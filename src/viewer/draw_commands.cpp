/*
 * Binds each drawing command's name to the shared runner, instantiated with that command's
 * argument struct and row function; the null pair ends the table, so new rows go above it.
 */
#include "viewer/draw_commands.h"

#include "viewer/draw.h"

namespace oc {

const Command draw_commands[] = {
    {"draw_vof", run_command<DrawVofArgs, draw_vof>},
    {"isoline", run_command<IsolineArgs, isoline>},
    {"cells", run_command<CellsArgs, cells>},
    {"vectors", run_command<VectorsArgs, vectors>},
    {"squares", run_command<SquaresArgs, squares>},
    {"box", run_command<BoxArgs, box>},
    {"isosurface", run_command<IsosurfaceArgs, isosurface>},
    {"draw_string", run_command<DrawStringArgs, draw_string>},
    {"labels", run_command<LabelsArgs, labels>},
    {nullptr, nullptr},
};

}  // namespace oc
