// leafprobe: whether a file holds a documentation marker line of its
// language.
#pragma once

#include <cstdio>
#include <string_view>

namespace oc {

// The marker of the documentation of a file of this name: "/**" for ".c"
// and ".h", "%{" for ".m", three double quotes for ".py" (each with a
// non-empty base), ":<<'DOC'" otherwise.
const char* leafprobe_marker(std::string_view name);

// 0 when the stream has a line of optional blanks (space, tab, NUL), the
// marker, optional blanks and a line end ('\n', '\v', '\f', '\r'); 1 when
// it reaches its end without one.
int pattern(FILE* stream, const char* marker);

}  // namespace oc
