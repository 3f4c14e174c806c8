// The scanner's speed-ups (plain runs, the buffered search for empty links)
// against the same rule table without them: on random mixtures of the
// tokens the rules care about, both must write the same page.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "folwen/docweave.h"

namespace oc {

// The scanner generated from the rule table without its speed block.
void docweave_reference_scan(DocweaveState& s);

namespace {

using Scan = void (*)(DocweaveState&);

// Compiler messages by entry (input line - 1): a warning, or an error when
// the text starts with "E".
using Messages = std::map<int, std::string>;

std::string run(Scan scan, const std::string& name, int code, const std::string& input,
                const Messages& messages = {}) {
  FILE* in = input.empty() ? fopen("/dev/null", "r")
                           : fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  char* page = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&page, &size);
  DocweaveState s;
  docweave_begin(s, in, name, code, out);
  for (const auto& [k, text] : messages) {
    (text[0] == 'E' ? s.messages[k].error : s.messages[k].warning) = text;
    s.nmessages = std::max(s.nmessages, k + 1);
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

// Tokens that begin, end or bend the rules (no bibliography blocks or
// videos: those start programs).
const char* const tokens[] = {
    "/**", "*/", "\"\"\"", "%{", "%}", "#!/bin/bash", ":<<'DOC'", "DOC", "~~~", "~~~gnuplot Plot {w=1}",
    "~~~pythonplot P", "set output 'a.png'", "set  output \"b.svg\"", "savefig('c.png')", "![alt](d.png)",
    "![](e.gif)(opt)", "![a](b", "![", "![x](", "x.png)", ".png)", ".mp4)(", "(w=1)", "[text]( )", "[x](y)", "](", "]( )",
    "[", "]", "(", ")", "\"str\\n\"", "\"", "'", "\"a\\qb\"", "\"\\x\"", "\"\\xf\"", "\"\\0\"", "\"\\\"\"",
    "\"\\", "\\", "savefig", "savefig(\"", "set", "set output", "#include <a.h>", "~~~c", "~", "~~", "\n  ",
    "  \n", "\n\t", "\t\n", "x ", " x", "DOC", "DO", ":<", "%", "%{", "%}", "#", "#!/bin/bash",
    " ", "  ", "\t", "\n", "\n", "\n", "\v", "\f", "\r", "\r\n", "a", "word", "s", "set", "x = y;", "!",
    "#", ":", "D", "%", "~", "*", "/", "\\", std::string("\0", 1).c_str()};

// DOCWEAVE_SPEEDUP_SEED, DOCWEAVE_SPEEDUP_CASES and
// DOCWEAVE_SPEEDUP_REFILL_CASES, when set, run other or more cases.
int from_environment(const char* name, int otherwise) {
  const char* value = getenv(name);
  return value ? atoi(value) : otherwise;
}

TEST(DocweaveSpeedups, WriteWhatThePlainRuleTableWrites) {
  std::mt19937 random(from_environment("DOCWEAVE_SPEEDUP_SEED", 2024));
  const char* const names[] = {"x.c", "x.h", "x.py", "x.m", "x.sh", "page"};
  for (int n = from_environment("DOCWEAVE_SPEEDUP_CASES", 20000); n > 0; n--) {
    std::string input;
    size_t count = random() % 60;
    for (size_t i = 0; i < count; i++) {
      size_t t = random() % (sizeof tokens / sizeof *tokens);
      input += t == sizeof tokens / sizeof *tokens - 1 ? std::string(1, '\0') : std::string(tokens[t]);
    }
    const char* name = names[random() % 6];
    int code = random() % 2;
    // Message boxes on some lines, in a third of the cases.
    Messages messages;
    if (random() % 3 == 0)
      for (int k = random() % 8; k > 0; k--) messages[random() % 24] = random() % 2 ? "E" : "w";
    EXPECT_EQ(run(docweave_scan, name, code, input, messages),
              run(docweave_reference_scan, name, code, input, messages))
        << name << " " << code << " " << messages.size() << " messages " << testing::PrintToString(input);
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
  std::mt19937 random(from_environment("DOCWEAVE_SPEEDUP_SEED", 99));
  for (int n = 0, cases = from_environment("DOCWEAVE_SPEEDUP_REFILL_CASES", 40); n < cases; n++) {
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
    Messages messages;
    for (int k = random() % 20; k > 0; k--) messages[random() % 5000] = random() % 2 ? "E" : "w";
    std::string fast = run(docweave_scan, "x.c", n % 2, input, messages);
    std::string plain = run(docweave_reference_scan, "x.c", n % 2, input, messages);
    size_t at = first_difference(fast, plain);
    EXPECT_EQ(at, std::string::npos) << "case " << n << ": "
                                     << testing::PrintToString(fast.substr(at < 40 ? 0 : at - 40, 80)) << " vs "
                                     << testing::PrintToString(plain.substr(at < 40 ? 0 : at - 40, 80));
    if (HasFailure()) break;
  }
}

// The patterns that took quadratic time (each position looked ahead to the
// same far bound), before each character that bends the look-ahead rules,
// at line starts and within lines: both tables write the same page. (Short
// runs: the plain table still takes quadratic time. bench/folwen_bench.cpp
// shows the fast one taking linear time.)
TEST(DocweaveSpeedups, HostilePatternsWriteWhatThePlainRuleTableWrites) {
  const char* const patterns[] = {"![a](b", "![", "![a](b.png", "\n", "  \n", "\n  ", "\t\v\n", " \f"};
  const char* const ends[] = {"", "/", "/**", "\"", "\"\"\"", "%", "%{\n", "%}\n", "~", "~~~\n", "*", "*/", "x", ")", "](", "]", "\n"};
  const char* const names[] = {"x.c", "x.m", "x.py", "page"};
  for (const char* pattern : patterns)
    for (const char* end : ends)
      for (const char* before : {"", "x", "\n"})
        for (const char* name : names)
          for (int code : {0, 1}) {
            std::string input = before;
            for (int i = 0; i < 300; i++) input += pattern;
            input += end;
            std::string fast = run(docweave_scan, name, code, input);
            std::string plain = run(docweave_reference_scan, name, code, input);
            size_t at = first_difference(fast, plain);
            ASSERT_EQ(at, std::string::npos)
                << name << " " << code << " " << testing::PrintToString(before) << " + 300 x "
                << testing::PrintToString(pattern) << " + " << testing::PrintToString(end) << ": "
                << testing::PrintToString(fast.substr(at < 40 ? 0 : at - 40, 80)) << " vs "
                << testing::PrintToString(plain.substr(at < 40 ? 0 : at - 40, 80));
          }
}

// Figures whose look-ahead ends around the scanner's first refill (65536
// bytes), found in the buffer or by the automaton.
TEST(DocweaveSpeedups, FiguresAcrossBufferRefills) {
  for (size_t k = 65500; k < 65560; k += 3) {
    std::string plain(k, 'a');
    for (const std::string& tail : {std::string("![x](y.png)(o) ![b\n](c.ogv) z\n"), std::string("![x](y.png)"),
                                    std::string("![x](y.pn"), std::string("![x](y.png)(o"),
                                    std::string("![x]"), std::string("![x](") + std::string(100, 'p') + ".gif)"})
      for (int code : {0, 1}) {
        std::string input = plain + tail;
        EXPECT_EQ(run(docweave_scan, "x.c", code, input), run(docweave_reference_scan, "x.c", code, input))
            << k << " " << testing::PrintToString(tail);
      }
  }
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string read_all(FILE* f) {
  std::string text;
  rewind(f);
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

// Runs the scanner in a child process, which a fatal error ends.
Outcome run_apart(Scan scan, const std::string& name, int code, const std::string& input) {
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // A fatal error exits: without the test program's exit handlers, which
    // would remove its scratch folders.
    on_exit([](int status, void*) { _exit(status); }, nullptr);
    dup2(fileno(err), 2);
    FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    DocweaveState s;
    docweave_begin(s, in, name, code, out);
    scan(s);
    fflush(out);
    _exit(0);
  }
  int status;
  waitpid(pid, &status, 0);
  Outcome o;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = read_all(out);
  o.err = read_all(err);
  fclose(out);
  fclose(err);
  return o;
}

// A look-ahead beyond the scanner's buffer is a fatal error for both
// tables alike, the hostile patterns too.
TEST(DocweaveSpeedups, LookAheadsBeyondTheBufferFailAlike) {
  struct Case {
    std::string input;
    int status;
  } cases[] = {
      {[] { std::string s; for (int i = 0; i < 60000; i++) s += "![a](b"; return s; }(), 2},
      {"![" + std::string(300000, 'a') + "](b.png)", 2},
      {"x" + std::string(300000, '\n') + "/", 2},
  };
  for (const Case& c : cases)
    for (int code : {0, 1}) {
      Outcome fast = run_apart(docweave_scan, "x.c", code, c.input);
      Outcome plain = run_apart(docweave_reference_scan, "x.c", code, c.input);
      EXPECT_EQ(fast.status, c.status) << c.input.substr(0, 20) << " " << code;
      EXPECT_EQ(fast.status, plain.status) << c.input.substr(0, 20) << " " << code;
      EXPECT_EQ(fast.err, plain.err) << c.input.substr(0, 20) << " " << code;
      EXPECT_EQ(first_difference(fast.out, plain.out), std::string::npos) << c.input.substr(0, 20) << " " << code;
    }
}

}  // namespace
}  // namespace oc
