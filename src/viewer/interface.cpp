/*
 * Turns argument structs into JSON descriptors: each writer instantiates one template with a
 * command name and its struct, and the template hands that struct's parameter table to
 * describe_command. The table at the end selects by dimension which writers are offered; view,
 * begin_translate, begin_mirror, travelling and draw_string have writers but appear in neither
 * variant.
 */
#include "viewer/interface.h"

#include "config.h"
#include "viewer/draw_commands.h"
#include "viewer/commands.h"

namespace oc {

namespace {

template <class Args>
int describe(const char* name, char* buffer, int size) {
  // No caller's arguments are needed: a fresh instance serves to build the table, and both locals
  // outlive the call that reads them.
  Args a;
  auto table = params(a);
  // The table goes over as a bare pointer, without a count. A result larger than size means the
  // descriptor did not fit.
  return describe_command(name, table.data(), buffer, size);
}

}  // namespace

int _view_json(char* b, int n) { return describe<ViewParams>("view", b, n); }
int _begin_translate_json(char* b, int n) { return describe<TranslateArgs>("begin_translate", b, n); }
int _begin_mirror_json(char* b, int n) { return describe<MirrorArgs>("begin_mirror", b, n); }
int _travelling_json(char* b, int n) { return describe<TravellingArgs>("travelling", b, n); }
int _draw_vof_json(char* b, int n) { return describe<DrawVofArgs>("draw_vof", b, n); }
int _isoline_json(char* b, int n) { return describe<IsolineArgs>("isoline", b, n); }
int _cells_json(char* b, int n) { return describe<CellsArgs>("cells", b, n); }
int _vectors_json(char* b, int n) { return describe<VectorsArgs>("vectors", b, n); }
int _squares_json(char* b, int n) { return describe<SquaresArgs>("squares", b, n); }
int _box_json(char* b, int n) { return describe<BoxArgs>("box", b, n); }
int _isosurface_json(char* b, int n) { return describe<IsosurfaceArgs>("isosurface", b, n); }
int _draw_string_json(char* b, int n) { return describe<DrawStringArgs>("draw_string", b, n); }
int _labels_json(char* b, int n) { return describe<LabelsArgs>("labels", b, n); }

#if OCULEN_DIMENSION == 3
// The header declares this array without a bound, so other files find its end by the closing
// nullptr: add writers before it.
const descriptor_writer oculen_interface[] = {_draw_vof_json, _squares_json, _cells_json,
                                              _box_json, _isosurface_json, nullptr};
#else
// Isoline stands here in place of isosurface; labels and vectors are offered in this variant
// alone.
const descriptor_writer oculen_interface[] = {_draw_vof_json, _squares_json, _cells_json,
                                              _box_json,      _isoline_json, _labels_json,
                                              _vectors_json,  nullptr};
#endif

}  // namespace oc
