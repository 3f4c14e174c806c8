// Settings: caps and limits whose default is fixed at build time (a CMake
// cache variable of the same name) and that an environment variable of
// that name overrides when the program starts.
#pragma once

namespace oc {

// The value of the setting `name`: the environment variable of that name
// when it holds a whole number in [min, max], else `fallback`. A variable
// that is set but unusable is reported in one line on standard error.
long long setting(const char* name, long long fallback, long long min, long long max);

}  // namespace oc
