// The one fatal-error path.
//
// A fatal error prints its message on standard error and, at start-up or in
// a tool, ends the process with the given status. While a command runs for a
// remote client (a FatalScope is alive) it instead throws FatalError, which
// fails that one command; the server goes on.
#pragma once

#include <stdexcept>

namespace oc {

struct FatalError : std::runtime_error {
  explicit FatalError(int status) : std::runtime_error("fatal error"), status(status) {}
  int status;
};

// Prints the formatted message (exactly as given: callers add the newline)
// on stderr, flushes it, then exits with `status` or throws FatalError.
[[noreturn]] void fatal(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Same, with the message already printed by the caller.
[[noreturn]] void fatal_exit(int status);

// True while at least one FatalScope is alive.
bool fatal_throws();

// While alive, fatal() throws instead of exiting. Scopes nest.
class FatalScope {
 public:
  FatalScope();
  ~FatalScope();
  FatalScope(const FatalScope&) = delete;
  FatalScope& operator=(const FatalScope&) = delete;
};

}  // namespace oc
