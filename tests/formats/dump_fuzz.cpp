// Fuzz target for the snapshot reader: every input is restored, under a
// fatal-error scope, over a small existing tree, from a stream (the
// cell-by-cell reader) and from a file of that name (the bulk reader, and
// the cell-by-cell one where it gives up); a malformed file must fail
// cleanly, leaving no leak, and the state is torn down after each input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/dump.h"
#include "fuzz_state.h"

using namespace oc;

// The file that each input is written to for the named reads.
std::string& input_file() {
  static std::string file;
  return file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stderr();
  char dir[] = "/tmp/oc-dump-fuzz-XXXXXX";
  if (mkdtemp(dir)) input_file() = std::string(dir) + "/input";
  atexit([] {
    unlink(input_file().c_str());
    rmdir(input_file().substr(0, input_file().rfind('/')).c_str());
  });
  return 0;
}

// The first byte chooses what comes before the rest of the input, so that
// the fuzzer also reaches the names and the cells without first finding a
// valid header: 0 nothing, 1 a header, 2 a header, names and origin.
std::string framed(const uint8_t* data, size_t size) {
  std::string bytes;
  int mode = data[0] % 3;
  if (mode > 0) {
    DumpFileHeader header = {0.5, 3, 7, 2, 1, dump_version, {0, 0, 0}};
    bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
  }
  if (mode > 1) {
    for (const char* name : {"size", "f", "g"}) {
      uint32_t n = static_cast<uint32_t>(strlen(name));
      bytes.append(reinterpret_cast<const char*>(&n), sizeof n);
      bytes.append(name);
    }
    const double origin[4] = {0, 0, 0, 1};
    bytes.append(reinterpret_cast<const char*>(origin), sizeof origin);
  }
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
  return bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes = framed(data, size);
  if (bytes.empty()) return 0;
  fuzz::read_tree_file(bytes, [](FILE* fp) { restore(nullptr, all, fp); });
  if (input_file().empty()) return 0;
  if (FILE* out = fopen(input_file().c_str(), "wb")) {
    bool written = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (fclose(out) == 0 && written)
      fuzz::read_tree_file(bytes, [](FILE*) { restore(input_file().c_str(), all, nullptr); });
  }
  return 0;
}
