// Fuzz target for the raster readers: the first byte chooses the PGM or
// the ESRI grid reader (and the grid reader's switches), the rest is the
// file, read over a small tree under a fatal-error scope.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fatal.h"
#include "fuzz_state.h"
#include "formats/input.h"

using namespace oc;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stderr();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  FILE* fp = fmemopen(bytes.data(), bytes.size() ? bytes.size() : 1, "rb");
  if (!fp) return 0;
  if (bytes.empty()) getc(fp);  // an empty file
  fuzz::start_up(4);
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
  fuzz::tear_down();
  return 0;
}
