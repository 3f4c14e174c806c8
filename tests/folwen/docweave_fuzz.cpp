// Fuzz target: the whole conversion on arbitrary input, as each kind of
// source and as a page. Its side files live in a scratch folder, and PATH
// is empty, so that bibliography blocks and videos start nothing but a
// shell.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "folwen/docweave.h"
#include "process.h"

namespace {

std::string scratch;

bool prepare() {
  char dir[] = "/tmp/docweave-fuzz-XXXXXX";
  if (!mkdtemp(dir)) abort();
  scratch = dir;
  setenv("PATH", "", 1);
  oc::ignore_sigpipe();
  FILE* tags = fopen((scratch + "/f.h.itags").c_str(), "w");
  fputs("a\tUse\t/src/a.c\t1\nb\tTest\t/src/test/b.c\t2\nc\tExample\t/src/examples/c.c\t3\n", tags);
  fclose(tags);
  atexit([] {
    unlink((scratch + "/f.h.itags").c_str());
    rmdir(scratch.c_str());
  });
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  // Longer look-aheads end the process by design (the scanner's buffer).
  if (size < 1 || size > 65536) return 0;
  static const char* const suffixes[] = {".c", ".h", ".py", ".m", ".sh", ""};
  std::string name = scratch + "/f" + suffixes[data[0] % 6];
  int code = (data[0] / 6) % 2;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  FILE* in = input.empty() ? fopen("/dev/null", "r") : fmemopen(input.data(), input.size(), "r");
  FILE* out = fopen("/dev/null", "w");
  oc::DocweaveState s;
  oc::docweave_begin(s, in, name, code, out);
  oc::docweave(s);
  fclose(out);
  fclose(in);
  return 0;
}
