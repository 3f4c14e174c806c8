/*
 * Runs the set-up calls in turn, then sets `undefined` by its bits.
 */
#include "display/startup.h"

#include <cstdint>
#include <cstring>

#include "display/display.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "grid/tree-common.h"

namespace oc {

void server_state_init() {
  events_allocate();
  init_field_tables();
  tree_methods();
  init_constant_fields();
  display_register_event();
  // As a double, these bits are a signalling NaN; memcpy copies them without conversion.
  const uint64_t bits = 0x7ff0000000000001ull;
  memcpy(&undefined, &bits, sizeof undefined);
}

}  // namespace oc
