// docweave: the conversion of one commented source file or wiki page into
// wiki markdown, with its compiler-message boxes, plot, bibliography, figure
// and link blocks. The scanner (docweave.l) matches the input; each of its
// rules calls one of the rule functions below.
#pragma once

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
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
  std::string in_name;      // the file `in` reads (FILE.page or FILE), for its read errors
  bool page = false;        // CODE 0: a wiki page, which never writes code fences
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
  int bib_fd = -1;  // NAME.bib2html, opened by us, the pipeline's standard output
  // Entry k holds the messages of input line k + 1. Kept sparse so that a
  // message naming a huge line costs one entry, not an array that long.
  std::map<int, LineMessage> messages;
  int nmessages = 0;  // one past the largest key
  int plot_count = 0;
  bool at_line_start = true;  // the last match ended with '\n'
  bool keep_next = false;      // the input's next character follows a '\r'
  long long delivered = 0;     // bytes handed to the scanner so far
  // The last line marker written ("\v<line>\v"), for the next one.
  int marker_line = 0;
  char marker[16] = {};
  size_t marker_length = 0;
  // The page's bytes not yet handed to std_out (written in large blocks).
  static constexpr size_t page_capacity = 65536;
  std::unique_ptr<char[]> page_buffer;
  size_t page_buffered = 0;
  // Where the searches of the figure rule's speed-up stopped (input
  // offsets): no byte sought lies in [from, to), and when `found` it is at
  // `to`. One for the ']' that ends the alternative text, one for the ')'
  // that ends the path, one for the ')' that ends the options.
  struct Search {
    long long from = -1, to = -1;
    bool found = false;
  };
  Search alt_end, path_end, options_end;
};

// Joins the strings into one.
std::string acat(std::initializer_list<std::string_view> parts);

// Sets up the state for FILE `name` (CODE `code`) reading `in` and writing
// `std_out`, and reads the compiler messages of a ".c" source. `in_name`
// names the input in read errors; it is `name` until the caller sets it.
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

// Reads compiler messages for `base` + ".c" from `stream` into the state;
// their texts are kept with '&', '<' and '>' escaped for HTML.
void scan_errors(FILE* stream, const std::string& base, DocweaveState& s);

// The line hook: boxes for the messages of the next line, or line markers
// in code, for each newline of the matched text; advances `line`.
void uline1(DocweaveState& s, const char* text, size_t length);

// The line hook for one newline.
void line_end(DocweaveState& s);

// Writes the message box of entry k (input line k + 1) when it has a text,
// closing and reopening an open fence around it; false when there is none.
bool docweave_message_box(DocweaveState& s, int k);

// Fills the scanner's buffer: '\r' read from the input is dropped and the
// character after it taken instead. Returns the number of bytes (0 at end).
// A read error is fatal: "IN_NAME: error" and status 2.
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

// How much of the white space `text` (a whole run, followed by `next`) the
// speed rule may take in one call, as rules 9, 10, 19 and 20 would take it:
// all of it, unless rule 2, 4, 5, 11, 12, 15 or 16 could begin within it
// at a position where the scanner must try it; then up to that position.
size_t white_space_length(const DocweaveState& s, const char* text, size_t length, char next);

// The fast lane: from a position where the scanner would begin a match,
// does what the rules do for as long as only rules 9, 10, 17, 18, 19, 20
// and 21 can match (rule 20 where a figure in code fails rule 17's
// condition), and stops where another rule could begin, or where the
// buffer ends before that is known. The buffer holds the text up to `end`
// (`at_end`: the input ends there) followed by a NUL. Returns the number of
// bytes done.
size_t fast_lane(DocweaveState& s, const char* text, const char* end, bool at_end);

// Length of the figure (rule 17's pattern) that starts at the "![" at
// `text`, whose input is buffered up to `end` (`at_end`: the input ends
// there): 1 when there is none, 0 when the buffer ends before the answer.
// Each search goes on from where the last one of its kind stopped.
size_t figure_length(DocweaveState& s, const char* text, const char* end, bool at_end);

// Length of the empty link (rule 18) that starts at the '[' at `text`, whose
// next character is `next` (the scanner holds it aside) and whose input is
// buffered up to `end`: 1 when there is none, 0 when the buffer ends before
// the next '[' (or, with `at_end`, the end of input) that bounds the search.
size_t empty_link_length(const char* text, char next, const char* end, bool at_end);

// Copies the bytes of descriptor `fd` from its start to the current output;
// false, with errno set, when reading fails.
bool copy_side_file(DocweaveState& s, int fd);

// Escapes '&', '<' and '>' for HTML text.
std::string html_escape(std::string_view text);

// End of input: closes an open bibliography block and the last fence,
// writes the usage index of a header and releases the state.
void docweave_end(DocweaveState& s);

// The fatal-error path of the scanner: releases the bibliography pipeline
// and its side file of the current conversion, prints the message and
// exits with status 2.
[[noreturn]] void docweave_scanner_fatal(const char* message);

}  // namespace oc
