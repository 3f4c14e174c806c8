/*
 * Fatal errors exit or, while the scope depth is above zero, throw; failed checks abort whatever
 * the depth.
 */
#include "fatal.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "check.h"

namespace oc {

namespace {
int fatal_scope_depth = 0;
int check_echo_fd = -1;
}

void set_check_echo(int fd) { check_echo_fd = fd; }

void check_failed(const char* file, int line, const char* expression) {
  fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, expression);
  fflush(stderr);
  if (check_echo_fd >= 0) {
    char text[1024];
    int n = snprintf(text, sizeof text, "%s:%d: Assertion `%s' failed.\n", file, line, expression);
    // snprintf returns the untruncated length: for a 1500-byte message n becomes 1023, which keeps
    // write() inside the buffer and leaves out the NUL.
    if (n > int(sizeof text) - 1) n = int(sizeof text) - 1;
    if (n > 0 && write(check_echo_fd, text, size_t(n)) < 0) {
      // Nowhere left to say it.
    }
  }
  abort();
}

bool fatal_throws() { return fatal_scope_depth > 0; }

void fatal_exit(int status) {
  fflush(stderr);
  if (fatal_throws()) throw FatalError(status);
  exit(status);
}

void fatal(int status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fatal_exit(status);
}

// A count rather than a flag, so leaving an inner scope (2 to 1) keeps the outer one throwing.
FatalScope::FatalScope() { ++fatal_scope_depth; }
FatalScope::~FatalScope() { --fatal_scope_depth; }

}  // namespace oc
