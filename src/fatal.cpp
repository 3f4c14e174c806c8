#include "fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "check.h"

namespace oc {

namespace {
int fatal_scope_depth = 0;
}

void check_failed(const char* file, int line, const char* expression) {
  fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, expression);
  fflush(stderr);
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

FatalScope::FatalScope() { ++fatal_scope_depth; }
FatalScope::~FatalScope() { --fatal_scope_depth; }

}  // namespace oc
