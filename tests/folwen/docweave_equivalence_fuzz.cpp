// Fuzz target: the scanner with its speed rules and fast lane against the
// same rule table without them (tests/folwen/scripts/reference_scanner.cmake)
// on arbitrary input, as each kind of source and as a page, with compiler
// messages on some lines: both must write the same page. Inputs are kept
// short, as the table without speed rules takes quadratic time on some.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "folwen/docweave.h"
#include "process.h"

namespace oc {
void docweave_reference_scan(DocweaveState& s);
}

namespace {

std::string scratch;

bool prepare() {
  char dir[] = "/tmp/docweave-equivalence-fuzz-XXXXXX";
  if (!mkdtemp(dir)) abort();
  scratch = dir;
  // Bibliography blocks and videos start nothing but a shell.
  setenv("PATH", "", 1);
  oc::ignore_sigpipe();
  atexit([] { rmdir(scratch.c_str()); });
  return true;
}

using Scan = void (*)(oc::DocweaveState&);

std::string convert(Scan scan, const std::string& name, int code, const std::string& input,
                    uint8_t messages) {
  FILE* in = input.empty() ? fopen("/dev/null", "r")
                           : fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  char* page = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&page, &size);
  oc::DocweaveState s;
  oc::docweave_begin(s, in, name, code, out);
  // Bit k: a message for entry 2k + 1 (input line 2k + 2), an error on odd
  // bits.
  for (int k = 0; k < 8; k++) {
    if (!(messages & (1u << k))) continue;
    (k % 2 ? s.messages[2 * k + 1].error : s.messages[2 * k + 1].warning) = "m";
    s.nmessages = 2 * k + 2;
  }
  scan(s);
  fclose(out);
  fclose(in);
  std::string result(page, size);
  free(page);
  // Time suffixes may differ by a second between the two runs.
  for (size_t at = result.find("?1"); at != std::string::npos; at = result.find("?1", at + 1)) {
    size_t end = result.find_first_not_of("0123456789", at + 1);
    result.replace(at + 1, end - at - 1, "T");
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  if (size < 2 || size > 4096) return 0;
  static const char* const suffixes[] = {".c", ".h", ".py", ".m", ".sh", ""};
  std::string name = scratch + "/f" + suffixes[data[0] % 6];
  int code = (data[0] / 6) % 2;
  uint8_t messages = data[1];
  std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string fast = convert(oc::docweave_scan, name, code, input, messages);
  std::string plain = convert(oc::docweave_reference_scan, name, code, input, messages);
  if (fast != plain) {
    size_t at = 0;
    while (at < fast.size() && at < plain.size() && fast[at] == plain[at]) at++;
    fprintf(stderr, "the pages differ at byte %zu of %zu and %zu\n", at, fast.size(), plain.size());
    abort();
  }
  return 0;
}
