// Settings: limits and deadlines whose defaults are fixed at build time and
// that an environment variable of the same name overrides at start.
#pragma once

#include <cstdint>

namespace oc {

// The value of the setting `name`: the environment's when it holds a whole
// number in [min, max], else `build_default`. A value that is set but not
// usable is reported in one line on standard error.
int64_t setting(const char* name, int64_t build_default, int64_t min, int64_t max);

}  // namespace oc
