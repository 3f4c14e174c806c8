// Fuzz target for the raster readers: the first byte chooses the PGM or
// the ESRI grid reader (and the grid reader's switches), the rest is the
// file, read over a small tree under a fatal-error scope.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fatal.h"
#include "grid/cartesian-common.h"
#include "grid/tree-common.h"
#include "grid/tree.h"
#include "input.h"

namespace {

using namespace oc;

void start_up() {
  init_field_tables();
  tree_methods();
  init_constant_fields();
  init_grid(4);
}

void tear_down() {
  free_grid();
  free_field_tables();
  datasize = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The readers' messages would flood the log.
  if (FILE* quiet = fopen("/dev/null", "w")) stderr = quiet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  FILE* fp = fmemopen(bytes.data(), bytes.size() ? bytes.size() : 1, "rb");
  if (!fp) return 0;
  if (bytes.empty()) getc(fp);  // an empty file
  start_up();
  scalar f = new_scalar("f");
  const int mode = data[0];
  {
    FatalScope scope;
    try {
      if (mode & 1)
        input_pgm(f, fp, 0.1, -0.2, 0.7);
      else
        input_grd(f, fp, nullptr, mode & 2, mode & 4, mode & 8, (mode >> 4) & 3, mode & 64 ? 1. : 0.12345678);
    } catch (const FatalError&) {
    }
  }
  fclose(fp);
  tear_down();
  return 0;
}
