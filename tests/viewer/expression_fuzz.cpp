// Fuzz target for expression fields: every input is an expression text,
// compiled into a field over a small tree (under a fatal-error scope, as
// for a client's command); the field is deleted again. Syntax errors,
// unknown names, deep nesting and wild index offsets must fail or evaluate
// cleanly.
#include <cstdint>
#include <cstdio>
#include <string>

#include "viewer/expression.h"
#include "fatal.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "grid/tree-common.h"
#include "grid/tree.h"
#include "fuzz_state.h"
#include "viewer/view.h"

namespace {

using namespace oc;

void start_up() {
  fuzz::start_up(4);
  scalar f = new_scalar("f");
  vector u = new_vector("u");
  foreach_leaf([&](const Point& p) {
    val_ref(f, p) = p.i * 0.25;
    val_ref(u.x, p) = p.j;
    val_ref(u.y, p) = -p.i;
  });
  for (scalar s : each(all)) attr(s).dirty = 1;
  restriction(all);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stderr();
  start_up();
  get_view();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  FatalScope scope;
  try {
    bool is_new = false;
    const int s = compile_expression(text.c_str(), &is_new);
    if (s >= 0 && is_new) {
      scalar list[2] = {{s}, {-1}};
      delete_fields(list);
    }
  } catch (const FatalError&) {
  }
  return 0;
}
