// leafprobe FILE: exit status 0 when FILE holds a documentation marker line,
// 1 when it does not or cannot be read.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "folwen/leafprobe.h"

int main(int argc, char** argv) {
  if (argc != 2) oc::fatal(1, "usage: leafprobe FILE\n");
  FILE* f = fopen(argv[1], "re");
  if (!f) oc::fatal(1, "%s: %s\n", argv[1], strerror(errno));
  int result = oc::pattern(f, oc::leafprobe_marker(argv[1]));
  fclose(f);
  return result;
}
