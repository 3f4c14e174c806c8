// A command language that knows no command yet: every line is compacted
// and its command name reported as unknown, which is not a failure.
#include "viewer_standin.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace oc {

interface_writer oculen_interface[] = {nullptr};

bool process_line(char* line) {
  // The command name: everything before the first "(" outside double
  // quotes, without blanks outside quotes, up to a "#".
  std::string name;
  bool quoted = false;
  for (const char* c = line; *c && *c != '#'; c++) {
    if (*c == '"') quoted = !quoted;
    if (!quoted && *c == '(') break;
    if (!quoted && (*c == ' ' || *c == '\t')) continue;
    name += *c;
  }
  if (!name.empty() && name[0] != '\n') fprintf(stderr, "load(): syntax error: '%s'\n", name.c_str());
  return true;
}

}  // namespace oc
