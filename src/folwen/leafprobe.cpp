/*
 * Picks a marker by file name suffix, then looks for a line holding only it and blanks in one
 * forward pass, without storing lines.
 */
#include "folwen/leafprobe.h"

namespace oc {

namespace {

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\0'; }
bool is_line_end(int c) { return c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool has_suffix(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

const char* leafprobe_marker(std::string_view name) {
  if (has_suffix(name, ".c") || has_suffix(name, ".h")) return "/**";
  if (has_suffix(name, ".m")) return "%{";
  if (has_suffix(name, ".py")) return "\"\"\"";
  return ":<<'DOC'";
}

int pattern(FILE* stream, const char* marker) {
  for (;;) {
    int c;
    do c = getc_unlocked(stream);
    while (is_blank(c));
    const char* m = marker;
    while (*m && c == static_cast<unsigned char>(*m)) {
      c = getc_unlocked(stream);
      m++;
    }
    if (!*m) {
      while (is_blank(c)) c = getc_unlocked(stream);
      if (is_line_end(c)) return 0;
    }
    // Not a marker line: on to the next one.
    while (c != EOF && !is_line_end(c)) c = getc_unlocked(stream);
    // A marker ended by end of input instead of a line end also gives 1.
    if (c == EOF) return 1;
  }
}

}  // namespace oc
