// docweave: the conversion of one commented source file or wiki page into
// wiki markdown, with its compiler-message boxes, plot, bibliography, figure
// and link blocks. The scanner (docweave.l) matches the input; each of its
// rules calls one of the rule functions below.
#pragma once

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace oc {

// Compiler messages for one input line; several of one kind are joined
// with "<br>".
struct LineMessage {
  std::optional<std::string> error;
  std::optional<std::string> warning;
};

// Everything one conversion knows; the scanner's extra data.
struct DocweaveState {
  FILE* in = nullptr;
  FILE* out = nullptr;      // std_out, or bib_pipe while a bibliography block is open
  FILE* std_out = nullptr;  // the page's standard output
  std::string name;         // the FILE argument
  std::string stem;         // FILE cut before its last '.'
  std::optional<std::string> plot_caption;  // set exactly while a plot block is open
  std::optional<std::string> plot_file;
  const char* plot_fence = nullptr;
  const char* fence = nullptr;  // code-fence opener of the language; null for a page
  int code_sections = 0;
  int in_code = 0;
  int fence_pending = 0;
  int line = 1;
  int indent = 0;
  FILE* bib_pipe = nullptr;
  // Entry k holds the messages of input line k + 1. Kept sparse so that a
  // message naming a huge line costs one entry, not an array that long.
  std::map<int, LineMessage> messages;
  int nmessages = 0;  // one past the largest key
  int plot_count = 0;
  bool at_line_start = true;  // the last match ended with '\n'
  bool keep_next = false;      // the input's next character follows a '\r'
};

// Joins the strings into one.
std::string acat(std::initializer_list<std::string_view> parts);

// Sets up the state for FILE `name` (CODE `code`) reading `in` and writing
// `std_out`, and reads the compiler messages of a ".c" source.
void docweave_begin(DocweaveState& s, FILE* in, const std::string& name, int code, FILE* std_out);

// Converts the opened input to the end (scanner, end-of-input steps and
// release of the state). A scanner failure exits with status 2.
void docweave(DocweaveState& s);

// Runs the scanner over the input to its end (docweave.l).
void docweave_scan(DocweaveState& s);

// The folder of the compiler messages of a ".c" source: its name without
// ".c" and without the folders before it (a '/' in the first place stays);
// none for other names and for names that leave no base.
std::optional<std::string> message_base(const std::string& name);

// Reads compiler messages for `base` + ".c" from `stream` into the state.
void scan_errors(FILE* stream, const std::string& base, DocweaveState& s);

// The line hook: boxes for the messages of the next line, or line markers
// in code, for each newline of the matched text; advances `line`.
void uline1(DocweaveState& s, const char* text, size_t length);

// Writes the message box of entry k (input line k + 1) when it has a text,
// closing and reopening an open fence around it; false when there is none.
bool docweave_message_box(DocweaveState& s, int k);

// Fills the scanner's buffer: '\r' read from the input is dropped and the
// character after it taken instead. Returns the number of bytes (0 at end).
size_t docweave_read(DocweaveState& s, char* buffer, size_t size);

// The rule actions, one per scanner rule. Those returning bool return false
// when the rule's condition fails and the scanner must try the next
// candidate.
void rule_doc_open_c(DocweaveState& s, const char* text, size_t length);         // 1
void rule_doc_close_c(DocweaveState& s, const char* text, size_t length);        // 2
void rule_docstring(DocweaveState& s, const char* text, size_t length);          // 3
bool rule_doc_open_matlab(DocweaveState& s, const char* text, size_t length);    // 4
bool rule_doc_close_matlab(DocweaveState& s, const char* text, size_t length);   // 5
bool rule_shebang(DocweaveState& s, const char* text, size_t length);            // 6
bool rule_doc_open_shell(DocweaveState& s, const char* text, size_t length);     // 7
bool rule_doc_close_shell(DocweaveState& s, const char* text, size_t length);    // 8
void rule_blank_line(DocweaveState& s, const char* text, size_t length);         // 9
void rule_indent(DocweaveState& s, const char* text, size_t length);             // 10
bool rule_plot_open(DocweaveState& s, const char* text, size_t length, bool python);  // 11, 12
bool rule_plot_output(DocweaveState& s, const char* text, size_t length);        // 13, 14
bool rule_bib_open(DocweaveState& s, const char* text, size_t length);           // 15
void rule_fence_close(DocweaveState& s, const char* text, size_t length);        // 16
bool rule_figure(DocweaveState& s, const char* text, size_t length);             // 17
void rule_empty_link(DocweaveState& s, const char* text, size_t length);         // 18
void rule_newline(DocweaveState& s, const char* text, size_t length);            // 19
void rule_character(DocweaveState& s, const char* text, size_t length);          // 20
void rule_string(DocweaveState& s, const char* text, size_t length);             // 21
// A run of plain characters, each of which only rule 20 could match (its
// leading blanks at the start of a line rule 10); false inside a plot block
// when rule 13 or 14 may start within it.
bool rule_plain_run(DocweaveState& s, const char* text, size_t length);

// White space that begins none of the rules looking ahead over it: each
// empty line as rule 9, leading blanks as rule 10, other line ends as rule
// 19 and other blanks, '\v' and '\f' as rule 20.
void rule_white_space(DocweaveState& s, const char* text, size_t length);

// Length of the empty link (rule 18) that starts at the '[' at `text`, whose
// next character is `next` (the scanner holds it aside) and whose input is
// buffered up to `end`: 1 when there is none, 0 when the buffer ends before
// the next '[' (or, with `at_end`, the end of input) that bounds the search.
size_t empty_link_length(const char* text, char next, const char* end, bool at_end);

// End of input: closes an open bibliography block and the last fence,
// writes the usage index of a header and releases the state.
void docweave_end(DocweaveState& s);

// The fatal-error path of the scanner: releases the bibliography pipeline
// and its side file of the current conversion, prints the message and
// exits with status 2.
[[noreturn]] void docweave_scanner_fatal(const char* message);

}  // namespace oc
