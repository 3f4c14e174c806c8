// What the display server takes from the command language: its entry point
// and the interface table. Until the command language is in the build,
// viewer_standin.cpp gives the servers one without commands and an empty
// interface table, so that they run end to end.
#pragma once

namespace oc {

// Executes one command line (edited in place); false when it failed.
bool process_line(char* line);

// A descriptor writer: writes one JSON member into the buffer of `size`
// bytes and returns its length.
using interface_writer = int (*)(char* buffer, int size);
// The writers of the commands offered to clients, ended by null.
extern interface_writer oculen_interface[];

}  // namespace oc
