// Internal checks: on failure they print
//   "<file>:<line>: Assertion `<expression>' failed.\n"
// on standard error and abort, in every build type.
#pragma once

namespace oc {

[[noreturn]] void check_failed(const char* file, int line, const char* expression);

// While standard error is redirected (the display server captures it per
// command), the descriptor of the real one, else -1: a failed check is
// written there too before the abort, so that it is not lost with the
// capture.
void set_check_echo(int fd);

}  // namespace oc

// OC_CHECK reports the C++ source location; OC_CHECK_AT reports the one given
// (for checks whose message names a fixed source and line).
#define OC_CHECK(expr) \
  ((expr) ? (void)0 : ::oc::check_failed(__FILE__, __LINE__, #expr))
#define OC_CHECK_AT(file, line, expr) \
  ((expr) ? (void)0 : ::oc::check_failed((file), (line), #expr))
