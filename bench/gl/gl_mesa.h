// Mesa's off-screen renderer driving the benchmark workloads, in a
// translation unit of its own (it defines the GL names too).
#pragma once

#include <string>

#include "gl_workloads.h"

namespace oc::bench {

// Opens a frame_size x frame_size context with a depth buffer, a light and
// the default state the workloads need; false (with the reason) when Mesa
// is not available.
bool mesa_open(std::string* renderer);
void mesa_close();

void mesa_full_frame(int pass);
void mesa_small_triangles(const TriangleSet& t, int pass);
void mesa_thin_lines(const std::vector<double>& lines, int pass);
void mesa_clear();

}  // namespace oc::bench
