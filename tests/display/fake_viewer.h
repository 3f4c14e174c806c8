// A viewer for the display server's tests: the capture record (without the
// viewer's drawing), a command language whose behaviour each test sets,
// and an interface table the tests fill.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "viewer/interface.h"
#include "viewer/parse.h"
#include "viewer/vertexbuffer.h"

namespace oc::test {

// What process_line does with a line; the default succeeds, drawing
// nothing. Each run is counted per command text.
extern std::function<bool(char* line)> fake_command;
int fake_runs(const std::string& line);
void fake_reset();

// Appends one captured vertex (position only) of dimension `dim`.
void fake_vertex(float x, float y, float z, int dim);
// Appends one 32-bit index.
void fake_index(int i);

// The three rows of the interface table.
extern const char* const fake_rows[3];

}  // namespace oc::test
