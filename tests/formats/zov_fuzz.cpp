// Fuzz target for the zov reader: every input is read, under a fatal-error
// scope, into `all` over a small existing tree; a malformed file must fail
// cleanly, leaving no leak, and the state is torn down after each input.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_state.h"
#include "formats/zov.h"

using namespace oc;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stderr();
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
  fuzz::read_tree_file(bytes, [](FILE* fp) { input_zov(fp, all, nullptr); });
  return 0;
}
