// The JSON parameter descriptors of the commands and the interface table:
// which drawing commands a browser client is offered, with their
// parameters' names, types and array lengths.
#pragma once

namespace oc {

// A descriptor writer: writes one JSON member into the buffer (never past
// `size` bytes) and returns the descriptor's full length.
using descriptor_writer = int (*)(char* buffer, int size);

int _view_json(char* buffer, int size);
int _begin_translate_json(char* buffer, int size);
int _begin_mirror_json(char* buffer, int size);
int _travelling_json(char* buffer, int size);
int _draw_vof_json(char* buffer, int size);
int _isoline_json(char* buffer, int size);
int _cells_json(char* buffer, int size);
int _vectors_json(char* buffer, int size);
int _squares_json(char* buffer, int size);
int _box_json(char* buffer, int size);
int _isosurface_json(char* buffer, int size);
int _draw_string_json(char* buffer, int size);
int _labels_json(char* buffer, int size);

// The writers of the commands offered to clients, ended by null: five in
// three dimensions, seven in two.
extern const descriptor_writer oculen_interface[];

}  // namespace oc
