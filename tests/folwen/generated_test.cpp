// End-to-end cases whose inputs are made by code: hostile file names, a
// pipeline that stops reading, and the scanner's buffer limit.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "folwen/tool_run.h"
#include "process.h"

namespace oc::test {
namespace {

// Compares long pages by their first difference (a full diff of megabytes
// takes too long).
void expect_same_page(const std::string& actual, const std::string& expected) {
  if (actual == expected) return;
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) at++;
  size_t from = at < 40 ? 0 : at - 40;
  ADD_FAILURE() << "pages of " << actual.size() << " and " << expected.size() << " bytes differ at " << at
                << ":\n  actual   " << testing::PrintToString(actual.substr(from, 80))
                << "\n  expected " << testing::PrintToString(expected.substr(from, 80));
}

TEST(DocweaveGenerated, ShellMetacharactersInThePageNameCreateNoStrayFile) {
  if (!missing_pipeline_tools().empty()) GTEST_SKIP() << missing_pipeline_tools();
  std::string dir = enter_scratch_directory();
  const std::string name = "p; touch stray1 `touch stray2` $(touch stray3) 'q\" > stray4 & -x";
  write_file(name + ".page", "Refs\n~~~bib\n@misc{k}\n~~~\nEnd\n");
  ToolResult r = run_tool("docweave", {name, "0"}, ToolPath::standins);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Refs\n<div class=\"bibtex\">\n<table>\n1: \n2: @misc{k}\n</table>\n</div>\n\nEnd\n");
  EXPECT_EQ(list_directory(dir), (std::vector<std::string>{"bibtex2html.args", name + ".page"}));
}

TEST(DocweaveGenerated, TheBibliographySideFileIsNeverWrittenThroughAnotherName) {
  if (!missing_pipeline_tools().empty()) GTEST_SKIP() << missing_pipeline_tools();
  const std::string page = "Refs\n~~~bib\n@misc{k}\n~~~\nEnd\n";
  const std::string unconverted = "Refs\n~~~bib\n@misc{k}\n~~~\nEnd\n";
  struct Case {
    const char* what;
    void (*plant)();
    const char* err;
  } cases[] = {
      {"a hard link to another file",
       [] { EXPECT_EQ(link("victim", "s.bib2html"), 0); },
       "s.bib2html: a file with other links\n"},
      {"a named pipe", [] { EXPECT_EQ(mkfifo("s.bib2html", 0666), 0); }, "s.bib2html: not a regular file\n"},
      {"a symbolic link to a missing file",
       [] { EXPECT_EQ(symlink("absent", "s.bib2html"), 0); },
       "s.bib2html: Too many levels of symbolic links\n"},
  };
  for (const Case& c : cases) {
    std::string dir = enter_scratch_directory();
    write_file("victim", "precious\n");
    write_file("s.page", page);
    c.plant();
    ToolResult r = run_tool("docweave", {"s", "0"}, ToolPath::standins);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, unconverted) << c.what;
    EXPECT_EQ(read_file("victim"), "precious\n") << c.what;
    EXPECT_EQ(list_directory(dir), (std::vector<std::string>{"s.bib2html", "s.page", "victim"})) << c.what;
  }
  // A stale side file of its own is emptied, used and removed.
  std::string dir = enter_scratch_directory();
  write_file("s.page", page);
  write_file("s.bib2html", "stale text that is longer than the table\n");
  ToolResult r = run_tool("docweave", {"s", "0"}, ToolPath::standins);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Refs\n<div class=\"bibtex\">\n<table>\n1: \n2: @misc{k}\n</table>\n</div>\n\nEnd\n");
  EXPECT_EQ(list_directory(dir), (std::vector<std::string>{"bibtex2html.args", "s.page"}));
}

TEST(DocweaveGenerated, APipelineThatStopsReadingLeavesTheRestOfThePage) {
  if (!missing_pipeline_tools().empty()) GTEST_SKIP() << missing_pipeline_tools();
  std::string dir = enter_scratch_directory();
  // The filter quits before reading, so the block's text meets a closed pipe.
  mkdir("quitting", 0777);
  mkdir("quitting/folwen", 0777);
  write_file("quitting/folwen/morvik.awk", "BEGIN { exit }\n");
  std::string block;
  while (block.size() < 400000) block += "@misc{key, title={A long enough entry}}\n";
  write_file("p.page", "Before\n~~~bib\n" + block + "~~~\nAfter the block\n");
  ToolResult r = run_tool("docweave", {"p", "0"}, ToolPath::standins, dir + "/quitting");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Before\n<div class=\"bibtex\">\n<table>\n</table>\n</div>\n\nAfter the block\n");
  EXPECT_EQ(list_directory(dir), (std::vector<std::string>{"bibtex2html.args", "p.page", "quitting"}));
}

TEST(DocweaveGenerated, AMatchAttemptBeyondTheBufferIsAFatalError) {
  enter_scratch_directory();
  // An opening '[' looks ahead for "](" up to the next '['.
  struct Case {
    size_t length;
    int status;
  } cases[] = {{200000, 0}, {300000, 2}};
  for (const Case& c : cases) {
    write_file("big.page", "[" + std::string(c.length, 'a') + "\n");
    ToolResult r = run_tool("docweave", {"big", "0"});
    EXPECT_EQ(r.status, c.status) << c.length;
    if (c.status == 2) {
      EXPECT_EQ(r.err, "input buffer overflow, can't enlarge buffer because scanner uses REJECT\n");
    } else {
      expect_same_page(r.out, "[" + std::string(c.length, 'a') + "\n");
    }
  }
}

TEST(DocweaveGenerated, LongPlainLinesAreCopiedWhole) {
  enter_scratch_directory();
  std::string line(1000000, 'x');
  write_file("long.c", line + "\n/** doc */\n" + line + " y\n");
  ToolResult r = run_tool("docweave", {"long.c", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_same_page(r.out, "\n~~~docweavec\n" + line + "\n~~~\n\ndoc\n\n\n~~~docweavec\n" + line + " y\v3\v\n\n~~~\n");
}

TEST(DocweaveGenerated, LongBlankRunsTakeLinearTime) {
  enter_scratch_directory();
  // Each blank looks ahead over the rest for a "/**": done once per run.
  // (The white space from the first blank must fit the scanner's buffer.)
  std::string blanks(100000, ' ');
  write_file("b.c", "x" + blanks + "\n" + blanks + "y\nz" + blanks + "/** d */\n");
  ToolResult r = run_tool("docweave", {"b.c", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_same_page(r.out, "\n~~~docweavec\nx" + blanks + "\n" + blanks + "y\nz\n~~~\n\nd\n\n");
}

TEST(DocweaveGenerated, ManyEmptyLinesTakeLinearTime) {
  enter_scratch_directory();
  // Each line end looks ahead over the rest of the white space for an
  // opener: done once per stretch.
  write_file("e.c", "x\n" + std::string(200000, '\n') + "y\n" + std::string(100000, '\n') + "/** d */\n");
  ToolResult r = run_tool("docweave", {"e.c", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string page = "\n~~~docweavec\nx\n\n";  // markers from line 3 on
  for (int line = 3; line <= 200001; line++) page += "\v" + std::to_string(line) + "\v\n";
  // The line ends before the opener belong to its match: counted, not
  // written.
  page += "y";
  for (int line = 200002; line <= 300002; line++) page += "\v" + std::to_string(line) + "\v";
  page += "\n~~~\n\nd\n\n";
  expect_same_page(r.out, page);
}

TEST(DocweaveGenerated, AFailedWriteOfThePageIsAnError) {
  enter_scratch_directory();
  write_file("x.c", "int a;\n");
  SpawnOptions options;
  options.stdout_file = "/dev/full";
  options.stderr_null = true;
  int status = process_run({std::string(FOLWEN_BIN_DIR) + "/docweave", "x.c", "1"}, options);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace oc::test
