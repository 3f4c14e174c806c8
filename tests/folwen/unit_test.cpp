// Unit cases of the parts of docweave and leafprobe that are easiest to
// reach directly: compiler-message parsing, the input filter, a few rule
// interactions, and leafprobe's line matcher on bytes that fixture files
// carry badly (NUL, '\v', '\f', '\r').
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "folwen/docweave.h"
#include "folwen/leafprobe.h"

namespace oc {
namespace {

// A stream reading the bytes, which must outlive it.
FILE* open_string(const std::string& bytes) {
  if (bytes.empty()) return fopen("/dev/null", "r");
  return fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
}

// Replaces the digits of each time suffix by "T".
std::string without_times(std::string page) {
  for (size_t at = page.find("?1"); at != std::string::npos; at = page.find("?1", at + 1)) {
    size_t end = page.find_first_not_of("0123456789", at + 1);
    page.replace(at + 1, end - at - 1, "T");
  }
  return page;
}

// Converts `input` as FILE `name` with CODE `code`, with the given warning
// texts by entry (input line - 1), and returns the page.
std::string convert(const std::string& name, int code, const std::string& input,
                    const std::map<int, std::string>& warnings = {}) {
  FILE* in = open_string(input);
  char* page = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&page, &size);
  DocweaveState s;
  docweave_begin(s, in, name, code, out);
  for (const auto& [k, text] : warnings) {
    s.messages[k].warning = text;
    s.nmessages = std::max(s.nmessages, k + 1);
  }
  docweave(s);
  fclose(out);
  fclose(in);
  std::string result(page, size);
  free(page);
  return without_times(result);
}

TEST(ScanErrors, UsesTheLinesOfItsFileOnly) {
  struct Case {
    const char* line;
    int number;          // 0: the line is ignored
    const char* error;   // expected texts of that line (null: none)
    const char* warning;
  } cases[] = {
      {"x.c:3: error: plain\n", 3, " plain", nullptr},
      {"x.c:3:14: error: with column\n", 3, " with column", nullptr},
      {"x.c:3:\t  warning:trailing\n", 3, nullptr, "trailing"},
      {"/x.c:4: fatal error: from the second character\n", 4, " from the second character", nullptr},
      {"x.c:5: error: no newline at the end", 5, " no newline at the end", nullptr},
      {"x.c:5: error:: colons: stay\n", 5, ": colons: stay", nullptr},
      {"x.c:2147483647: error: the largest line\n", 2147483647, " the largest line", nullptr},
      {"x.c:2147483648: error: beyond any line\n", 0, nullptr, nullptr},
      {"x.c:-2: error: negative\n", 0, nullptr, nullptr},
      {"x.c:abc: error: not a number\n", 0, nullptr, nullptr},
      {"x.c:3: note: other kind\n", 0, nullptr, nullptr},
      {"x.c:3:7 error: no colon after the column\n", 0, nullptr, nullptr},
      {"x.c:3: error without colon\n", 0, nullptr, nullptr},
      {"ab x.c:3: error: from the third character\n", 0, nullptr, nullptr},
      {"y.c:3: error: other file\n", 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    DocweaveState s;
    std::string line = c.line;
    FILE* f = open_string(line);
    scan_errors(f, "x", s);
    fclose(f);
    if (c.number == 0) {
      EXPECT_TRUE(s.messages.empty()) << c.line;
      EXPECT_EQ(s.nmessages, 0) << c.line;
      continue;
    }
    ASSERT_EQ(s.messages.size(), 1u) << c.line;
    EXPECT_EQ(s.nmessages, c.number) << c.line;
    const LineMessage& m = s.messages.begin()->second;
    EXPECT_EQ(s.messages.begin()->first, c.number - 1) << c.line;
    EXPECT_EQ(m.error.value_or("(none)"), c.error ? c.error : "(none)") << c.line;
    EXPECT_EQ(m.warning.value_or("(none)"), c.warning ? c.warning : "(none)") << c.line;
  }
}

TEST(ScanErrors, FolderOfTheMessages) {
  struct Case {
    const char* name;
    const char* base;  // null: no messages are read
  } cases[] = {
      {"x.c", "x"}, {"src/grid/tree.c", "tree"}, {"/x.c", "/x"}, {"/a/x.c", "x"},
      {".c", nullptr}, {"dir/.c", nullptr}, {"/.c", nullptr}, {"x.h", nullptr}, {"c", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> base = message_base(c.name);
    EXPECT_EQ(base.value_or("(none)"), c.base ? c.base : "(none)") << c.name;
  }
}

TEST(ScanErrors, JoinsDistinctMessagesOfALineOnce) {
  DocweaveState s;
  std::string text = "x.c:2: error: a\nx.c:2: error: b\nx.c:2: error: a\nx.c:2: error:  b\nx.c:2: warning: w\n";
  FILE* f = open_string(text);
  scan_errors(f, "x", s);
  fclose(f);
  // " b" is already part of " a<br> b"; "  b" is not.
  EXPECT_EQ(s.messages[1].error.value_or(""), " a<br> b<br>  b");
  EXPECT_EQ(s.messages[1].warning.value_or(""), " w");
}

TEST(DocweaveRead, DropsEachCarriageReturnAndKeepsTheNextCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\r\nb\r\n", "a\nb\n"},
      {"\r\r\n", "\r\n"},
      {"\r\r\r\r", "\r\r"},
      {"a\rb", "ab"},
      {"end\r", "end"},
      {"\r", ""},
      {std::string("\r\0x", 3), std::string("\0x", 2)},
  };
  // Blocks of every size, so that a '\r' also ends a block.
  for (const Case& c : cases) {
    for (size_t block : {1, 2, 3, 16}) {
      DocweaveState s;
      s.in = open_string(c.in);
      std::string read;
      char buffer[16];
      while (size_t n = docweave_read(s, buffer, block)) read.append(buffer, n);
      EXPECT_EQ(read, c.out) << testing::PrintToString(c.in) << " in blocks of " << block;
      fclose(s.in);
    }
  }
}

TEST(DocweaveRules, ConditionsPassTheInputToTheNextRule) {
  struct Case {
    const char* what;
    const char* name;
    int code;
    std::string input, page;
  } cases[] = {
      {"blank lines are dropped before the fence; blanks before '\\f' too, not the newline after it",
       "x.c", 1, "\n \n\t\f\na\n\n \nb\n",
       "\n\n~~~docweavec\na\v4\v\n\v5\v\n\v6\v \nb\v7\v\n\n~~~\n"},
      {"an empty input", "x.c", 1, "", ""},
      {"%{ in documentation is text", "x.m", 0, "%{\n", "%{\n"},
      {"%} in code is code", "x.m", 1, "%}\n", "\n~~~matlab\n%}\n\n~~~\n"},
      {":<<'DOC' in documentation is text", "x.sh", 0, ":<<'DOC'\n", ":<<'DOC'\n"},
      {"~~~bib in code is code", "x.c", 1, "~~~bib\n", "\n~~~docweavec\n~~~bib\n\n~~~\n"},
      {"a figure in code is code", "x.c", 1, "![a](b.png)\n", "\n~~~docweavec\n![a](b.png)\n\n~~~\n"},
      {"an empty link in code is still rewritten", "x.c", 1, "a[b]()\n",
       "\n~~~docweavec\na[b](b)\n\n~~~\n"},
      {"set output outside a plot is text", "p", 0, "set output 'a.png'x\n", "set output 'a.png'x\n"},
      {"a plain run inside a plot still finds its output", "p", 0,
       "~~~gnuplot\nxset output 'a.png'x\n~~~\n",
       "<div id=\"plot0\">\n~~~ {.bash}\nxset output 'a.png'x\n~~~\n</div>\n![ (<a href=\"#\" "
       "id=\"buttonplot0\">script</a>)](p/a.png?T)\n\n<div class=\"plot-script\" id=\"afterplot0\"></div>\n"},
      {"NUL bytes are characters like any other", "x", 0, std::string("\0\na \0\n\0", 7),
       std::string("\0\na \0\n\0", 7)},
      {"a string literal keeps its escapes", "x.c", 1, "s = \"\\x4a\\101\\\"/**\";\n",
       "\n~~~docweavec\ns = \"\\x4a\\101\\\"/**\";\n\n~~~\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert(c.name, c.code, c.input), c.page) << c.what;
  }
}

TEST(DocweaveSideFile, AReadErrorIsReported) {
  // A descriptor that reads fail on: a folder's.
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  DocweaveState s;
  FILE* out = fopen("/dev/null", "w");
  docweave_begin(s, nullptr, "p", 0, out);
  errno = 0;
  EXPECT_FALSE(copy_side_file(s, fd));
  EXPECT_EQ(errno, EISDIR);
  close(fd);
  fclose(out);
}

TEST(DocweaveSideFile, IsCopiedFromItsStart) {
  char name[] = "/tmp/docweave-side-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  ASSERT_EQ(write(fd, "<table>\n</table>\n", 17), 17);  // the offset is now at the end
  char* page = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&page, &size);
  DocweaveState s;
  docweave_begin(s, nullptr, "p", 0, out);
  EXPECT_TRUE(copy_side_file(s, fd));
  docweave_end(s);
  fclose(out);
  EXPECT_EQ(std::string(page, size), "<table>\n</table>\n");
  free(page);
  close(fd);
}

TEST(DocweaveRules, MessageTextsAreEscapedForHtml) {
  EXPECT_EQ(html_escape("a<b> & \"c\" <br>"), "a&lt;b&gt; &amp; \"c\" &lt;br&gt;");
  DocweaveState s;
  std::string text = "x.c:2: error: <stdio.h> & more\nx.c:2: error: a->b\n";
  FILE* f = open_string(text);
  scan_errors(f, "x", s);
  fclose(f);
  // The joint between two messages stays markup.
  EXPECT_EQ(s.messages[1].error.value_or(""), " &lt;stdio.h&gt; &amp; more<br> a-&gt;b");
}

TEST(DocweaveRules, AMessageBoxInsideAPlotReopensThePlotFence) {
  EXPECT_EQ(convert("p.c", 0, "~~~gnuplot\nplot x\n~~~\n", {{1, "w"}}),
            "<div id=\"plot0\">\n~~~ {.bash}\n~~~\n<div class=message id=2><div id=msg_logo>"
            "<img src=/img/warning.png></div><div id=msg_label>w</div></div>\n~~~ {.bash}\nplot x\n"
            "~~~\n</div>\n![ (<a href=\"#\" id=\"buttonplot0\">script</a>)](p/_plot0.svg?T)\n\n"
            "<div class=\"plot-script\" id=\"afterplot0\"></div>\n");
}

// Whether the whole text is '[', text without '[', "](", blanks and ')',
// tried for every length of the text part.
bool is_empty_link(std::string_view m) {
  for (size_t t = 0; t + 4 <= m.size(); t++) {
    std::string_view text = m.substr(1, t);
    std::string_view blanks = m.substr(t + 3, m.size() - t - 4);
    if (m[0] == '[' && text.find('[') == std::string_view::npos && m.substr(t + 1, 2) == "](" &&
        blanks.find_first_not_of(" \t") == std::string_view::npos && m.back() == ')')
      return true;
  }
  return false;
}

// Rule 18 as its pattern reads: the longest prefix that is an empty link;
// 1 (a lone '[') when there is none.
size_t reference_link_length(const std::string& text) {
  for (size_t k = text.size(); k > 1; k--)
    if (is_empty_link(std::string_view(text).substr(0, k))) return k;
  return 1;
}

TEST(EmptyLink, FindsTheLongestMatchLikeThePattern) {
  std::mt19937 random(7);
  const char alphabet[] = "[]() \tab\n";
  for (int n = 0; n < 20000; n++) {
    std::string text = "[";
    size_t length = random() % 14;
    for (size_t i = 0; i < length; i++) text += alphabet[random() % (sizeof alphabet - 1)];
    size_t expected = reference_link_length(text);
    // The scanner holds the character after the '[' aside and puts a NUL
    // in its place.
    std::string buffer = text;
    char next = buffer.size() > 1 ? buffer[1] : '\0';
    if (buffer.size() > 1) buffer[1] = '\0';
    const char* end = buffer.data() + buffer.size();
    EXPECT_EQ(empty_link_length(buffer.data(), next, end, true), expected) << testing::PrintToString(text);
    // Without the end of input, only a later '[' bounds the search.
    size_t bounded = text.find('[', 1) == std::string::npos ? 0 : expected;
    EXPECT_EQ(empty_link_length(buffer.data(), next, end, false), bounded) << testing::PrintToString(text);
  }
}

TEST(EmptyLink, LinksAcrossTheScannersBufferRefills) {
  // The first refill ends after 65536 bytes; links around it are found by
  // the automaton or in the buffer, with one result.
  for (size_t k = 65500; k < 65560; k++) {
    std::string plain(k, 'a');
    std::string page = convert("p", 0, plain + "[x y]( ) [b](c) [d]( z\n");
    EXPECT_EQ(page, plain + "[x y](x y) [b](c) [d]( z\n") << k;
  }
}

TEST(Leafprobe, MarkerByName) {
  struct Case {
    const char* name;
    const char* marker;
  } cases[] = {
      {"x.c", "/**"}, {"x.h", "/**"}, {"dir/a.m", "%{"}, {"a.py", "\"\"\""},
      {"c", ":<<'DOC'"}, {".c", ":<<'DOC'"}, {"py", ":<<'DOC'"}, {".py", ":<<'DOC'"}, {"x.sh", ":<<'DOC'"},
  };
  for (const Case& c : cases) EXPECT_STREQ(leafprobe_marker(c.name), c.marker) << c.name;
}

TEST(Leafprobe, PatternFindsAMarkerLine) {
  struct Case {
    std::string text;
    int result;
  } cases[] = {
      {"  /**  \n", 0},
      {std::string("\0\t /**\0 \n", 9), 0},
      {"/**\v", 0},
      {"/**\f", 0},
      {"/**\r", 0},
      {"x\r/**\n", 0},
      {"/*\n/**\n", 0},   // a mismatch at the line end starts the next line
      {"/** text\n", 1},
      {"/*\n", 1},
      {"/**", 1},
      {"/**  ", 1},
      {"a /**\n", 1},
      {"", 1},
      {"\n\n\n", 1},
  };
  for (const Case& c : cases) {
    FILE* f = open_string(c.text);
    EXPECT_EQ(pattern(f, "/**"), c.result) << testing::PrintToString(c.text);
    fclose(f);
  }
}

}  // namespace
}  // namespace oc
