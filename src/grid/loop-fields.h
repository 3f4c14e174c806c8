// The boundary bookkeeping around a field loop: fields that the loop reads
// in neighbouring cells get their boundary values refreshed first when they
// are dirty, and the fields that it writes are marked dirty afterwards. Every
// loop of the field utilities declares itself here, in one place.
#pragma once

#include <cstdlib>

#include "grid/cartesian-common.h"

namespace oc {

// Declares a loop that reads `here` at the current cell only, `across`
// beyond it, and writes `written` (lists ended by -1, NULL for none); call it
// before the loop. Reads at the current cell need no refresh.
inline void loop_fields(const scalar* here, const scalar* across, const scalar* written) {
  (void)here;
  scalar* refresh = nullptr;
  for (scalar s : each(const_cast<scalar*>(across))) {
    if (!is_slot(s)) continue;
    bool stale = attr(s).dirty != 0;
    for (scalar d : each(attr(s).depends))
      if (is_slot(d) && attr(d).dirty) stale = true;
    if (stale) refresh = list_add(refresh, s);
  }
  if (refresh) {
    if (boundary_level) boundary_level(refresh, -1);
    for (scalar s : each(refresh)) attr(s).dirty = 0;
    free(refresh);
  }
  for (scalar s : each(const_cast<scalar*>(written)))
    if (is_slot(s)) attr(s).dirty = 1;
}

}  // namespace oc
