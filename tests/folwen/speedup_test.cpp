// The scanner's speed-ups (plain runs, the buffered search for empty links)
// against the same rule table without them: on random mixtures of the
// tokens the rules care about, both must write the same page.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "folwen/docweave.h"

namespace oc {

// The scanner generated from the rule table without its speed block.
void docweave_reference_scan(DocweaveState& s);

namespace {

using Scan = void (*)(DocweaveState&);

std::string run(Scan scan, const std::string& name, int code, const std::string& input) {
  FILE* in = input.empty() ? fopen("/dev/null", "r")
                           : fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  char* page = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&page, &size);
  DocweaveState s;
  docweave_begin(s, in, name, code, out);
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

// Tokens that begin, end or bend the rules (no bibliography blocks or
// videos: those start programs).
const char* const tokens[] = {
    "/**", "*/", "\"\"\"", "%{", "%}", "#!/bin/bash", ":<<'DOC'", "DOC", "~~~", "~~~gnuplot Plot {w=1}",
    "~~~pythonplot P", "set output 'a.png'", "set  output \"b.svg\"", "savefig('c.png')", "![alt](d.png)",
    "![](e.gif)(opt)", "[text]( )", "[x](y)", "](", "]( )", "[", "]", "(", ")", "\"str\\n\"", "\"", "'",
    " ", "  ", "\t", "\n", "\n", "\n", "\v", "\f", "\r", "\r\n", "a", "word", "s", "set", "x = y;", "!",
    "#", ":", "D", "%", "~", "*", "/", "\\", std::string("\0", 1).c_str()};

TEST(DocweaveSpeedups, WriteWhatThePlainRuleTableWrites) {
  std::mt19937 random(2024);
  const char* const names[] = {"x.c", "x.h", "x.py", "x.m", "x.sh", "page"};
  for (int n = 0; n < 3000; n++) {
    std::string input;
    size_t count = random() % 60;
    for (size_t i = 0; i < count; i++) {
      size_t t = random() % (sizeof tokens / sizeof *tokens);
      input += t == sizeof tokens / sizeof *tokens - 1 ? std::string(1, '\0') : std::string(tokens[t]);
    }
    const char* name = names[random() % 6];
    int code = random() % 2;
    EXPECT_EQ(run(docweave_scan, name, code, input), run(docweave_reference_scan, name, code, input))
        << name << " " << code << " " << testing::PrintToString(input);
    if (HasFailure()) break;
  }
}

// The offset of the first difference, or npos (a full diff of long pages
// takes too long).
size_t first_difference(const std::string& a, const std::string& b) {
  if (a == b) return std::string::npos;
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
  return at;
}

TEST(DocweaveSpeedups, AgreeAcrossBufferRefills) {
  std::mt19937 random(99);
  for (int n = 0; n < 40; n++) {
    // Long stretches of plain text move links and runs across refills.
    std::string input;
    while (input.size() < 200000) {
      size_t t = random() % (sizeof tokens / sizeof *tokens - 1);
      input += tokens[t];
      // (Not long runs of blanks: there every blank looks ahead to the end
      // of the run for rule 1, 2 or 3, and the plain table takes quadratic
      // time.)
      if (random() % 8 == 0)
        for (size_t i = random() % 20000; i > 0; i--) input += "abc s"[random() % 5];
    }
    std::string fast = run(docweave_scan, "x.c", n % 2, input);
    std::string plain = run(docweave_reference_scan, "x.c", n % 2, input);
    size_t at = first_difference(fast, plain);
    EXPECT_EQ(at, std::string::npos) << "case " << n << ": "
                                     << testing::PrintToString(fast.substr(at < 40 ? 0 : at - 40, 80)) << " vs "
                                     << testing::PrintToString(plain.substr(at < 40 ? 0 : at - 40, 80));
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace oc
