// The servers' start-up state before a snapshot is restored, shared by the
// program entry and the tools that start like it.
#pragma once

namespace oc {

// The empty event, attribute and field tables, the tree methods, the
// constant fields, the display event and `undefined`. Binds nothing.
void server_state_init();

}  // namespace oc
