// docweave FILE CODE: writes the wiki markdown of FILE.page, or else of FILE,
// on standard output.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fatal.h"
#include "folwen/docweave.h"
#include "process.h"

int main(int argc, char** argv) {
  oc::ignore_sigpipe();
  if (argc != 3) oc::fatal(1, "usage: ./docweave FILE CODE\n");
  std::string name = argv[1];
  std::string page = name + ".page";
  // Close-on-exec: the converters started for the page inherit nothing.
  FILE* in = fopen(page.c_str(), "re");
  std::string in_name = page;
  if (!in) {
    in = fopen(name.c_str(), "re");
    in_name = name;
  }
  if (!in) oc::fatal(1, "%s: %s\n", page.c_str(), strerror(errno));
  int code = static_cast<int>(strtol(argv[2], nullptr, 10));
  static char out_buffer[1 << 16];
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  oc::DocweaveState state;
  oc::docweave_begin(state, in, name, code, stdout);
  state.in_name = in_name;  // a read error names the file read
  oc::docweave(state);
  fclose(in);
  if (fflush(stdout) != 0 || ferror(stdout)) oc::fatal(1, "docweave: standard output: %s\n", strerror(errno));
  return 0;
}
