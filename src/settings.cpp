/*
 * Reads a whole number from the environment, falling back when the text is absent, empty or
 * unusable.
 */
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace oc {

long long setting(const char* name, long long fallback, long long min, long long max) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  char* end;
  // strtoll signals overflow through errno, so a stale value must go first; *end catches trailing
  // text as in "12k".
  errno = 0;
  const long long value = strtoll(text, &end, 10);
  if (errno || *end || value < min || value > max) {
    fprintf(stderr, "%s: '%s' is not a whole number from %lld to %lld: %lld is used\n", name, text,
            min, max, fallback);
    fflush(stderr);
    return fallback;
  }
  return value;
}

}  // namespace oc
