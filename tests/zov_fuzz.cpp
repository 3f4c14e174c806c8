// Fuzz target for the zov reader: every input is read, under a fatal-error
// scope, into `all` over a small existing tree; a malformed file must fail
// cleanly, leaving no leak, and the state is torn down after each input.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fatal.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "grid/tree-common.h"
#include "grid/tree.h"
#include "zov.h"

namespace {

using namespace oc;

int display_increment(int* i, double*, Event*) {
  int before = (*i)++;
  return before != 0;
}

void start_up() {
  events_allocate();
  init_field_tables();
  tree_methods();
  init_constant_fields();
  Event ev = {};
  ev.expression_count = 1;
  ev.expressions[0] = display_increment;
  ev.name = "refresh_display";
  event_register(ev);
  init_grid(2);
  new_scalar("f");
  new_vector("u");
}

void tear_down() {
  free_grid();
  free_field_tables();
  events_free();
  datasize = 0;
  iter = 0;
  t = 0.;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader's messages would flood the log.
  if (FILE* quiet = fopen("/dev/null", "w")) stderr = quiet;
  return 0;
}

// The first byte chooses what comes before the rest of the input, so that
// the fuzzer also reaches the cell records without first finding a valid
// header: 0 nothing, 1 the header up to the variables, 2 a whole header.
std::string framed(const uint8_t* data, size_t size) {
  static const char* const prefixes[] = {
      "",
      "1 0 ZovSimulation ZovBox ZovGEdge { binary = 1 x = 0.5 y = 0.5 z = 0.5 variables = ",
      ("1 0 ZovSimulation ZovBox ZovGEdge { binary = 1 variables = f,u_x,u_y,u_z,g } {\n"
       "  Time { t = 0.5 }\n  VariableTracerVOF f\n}\nZovBox { x = 0 y = 0 z = 0 } {\n"),
  };
  std::string bytes = prefixes[data[0] % 3];
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
  return bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes = framed(data, size);
  if (bytes.empty()) return 0;
  FILE* fp = fmemopen(bytes.data(), bytes.size(), "rb");
  if (!fp) return 0;
  start_up();
  {
    FatalScope scope;
    try {
      input_zov(fp, all, nullptr);
    } catch (const FatalError&) {
    }
  }
  fclose(fp);
  tear_down();
  return 0;
}
