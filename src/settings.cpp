#include "settings.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace oc {

int64_t setting(const char* name, int64_t build_default, int64_t min, int64_t max) {
  const char* text = getenv(name);
  if (!text || !*text) return build_default;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno == 0 && end != text && *end == '\0' && v >= min && v <= max) return v;
  fprintf(stderr, "%s: '%s' is not a whole number in [%" PRId64 ", %" PRId64 "]: using %" PRId64 "\n", name,
          text, min, max, build_default);
  fflush(stderr);
  return build_default;
}

}  // namespace oc
