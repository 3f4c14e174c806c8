#include "folwen/docweave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "fatal.h"
#include "process.h"

namespace oc {

namespace {

const char* const c_fence = "\n~~~docweavec";
const char* const matlab_fence = "\n~~~matlab";
const char* const python_fence = "\n~~~python";
const char* const shell_fence = "\n~~~bash";

// The conversion under way, for the scanner's fatal-error path.
DocweaveState* current_run = nullptr;

// The bibliography pipeline: the block's text on standard input, the HTML
// on standard output, which is the side file that docweave opened itself:
// the shell never sees its name.
const char* const bib_script =
    "awk -f \"$KESTRUNE/folwen/morvik.awk\" | "
    "bibtex2html -a -d -r -no-keywords -noabstract -use-keys -nodoc -noheader -q | "
    "sed -e 's|</table>.*|</table>|' -e '/<\\/table>/q'";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Hands the page's buffered bytes to its standard output.
void flush_page(DocweaveState& s) {
  if (s.page_buffered) fwrite_unlocked(s.page_buffer.get(), 1, s.page_buffered, s.std_out);
  s.page_buffered = 0;
}

// Writes to `f`: to the page's standard output through docweave's own
// buffer, in large blocks; to the bibliography pipe directly.
inline void put(DocweaveState& s, FILE* f, const char* text, size_t length) {
  if (f == s.std_out && s.page_buffer) {
    if (length > DocweaveState::page_capacity - s.page_buffered) {
      flush_page(s);
      if (length >= DocweaveState::page_capacity) {
        fwrite_unlocked(text, 1, length, f);
        return;
      }
    }
    char* to = s.page_buffer.get() + s.page_buffered;
    if (length <= 16)  // most pieces are short: no call
      for (size_t i = 0; i < length; i++) to[i] = text[i];
    else
      memcpy(to, text, length);
    s.page_buffered += length;
  } else if (length) {
    fwrite_unlocked(text, 1, length, f);
  }
}

void put(DocweaveState& s, FILE* f, std::string_view text) { put(s, f, text.data(), text.size()); }

// Writes the decimal digits of `n` (not negative) to `f`, as put does.
void put_number(DocweaveState& s, FILE* f, int n) {
  char digits[16];
  char* p = digits + sizeof digits;
  do *--p = static_cast<char>('0' + n % 10);
  while ((n /= 10) > 0);
  put(s, f, p, static_cast<size_t>(digits + sizeof digits - p));
}

// Prints the system error with a prefix, as perror does.
void report_errno(const std::string& prefix) {
  fprintf(stderr, "%s: %s\n", prefix.c_str(), strerror(errno));
  fflush(stderr);
}

// The "?seconds" suffix that keeps browsers from showing a stale file.
std::string time_suffix() { return "?" + std::to_string(static_cast<long long>(time(nullptr))); }

// Column of the first character that is no blank or line break, counted
// from the last line break before it.
int match_column(const char* text, size_t length) {
  int column = 0;
  for (size_t i = 0; i < length; i++) {
    char c = text[i];
    if (c == '\n' || c == '\v' || c == '\f')
      column = 0;
    else if (c == ' ')
      column += 1;
    else if (c == '\t')
      column += 8;
    else
      break;
  }
  return column;
}

void count(DocweaveState& s, const char* text, size_t length) {
  uline1(s, text, length);
  s.at_line_start = length > 0 && text[length - 1] == '\n';
}

// Writes "\v<line>\v". The text of the last marker is kept: the next
// line's is mostly that one with its last digit one up.
void put_line_marker(DocweaveState& s, FILE* f, int line) {
  char* m = s.marker;
  size_t& n = s.marker_length;
  bool next = s.marker_line > 0 && line == s.marker_line + 1;
  if (next) {
    size_t i = n - 2;  // the last digit
    while (i > 0 && m[i] == '9') m[i--] = '0';
    if (i > 0)
      m[i] += 1;
    else
      next = false;  // one digit more: written afresh
  }
  if (!next) {
    char digits[16];
    char* p = digits + sizeof digits;
    int rest = line;
    do *--p = static_cast<char>('0' + rest % 10);
    while ((rest /= 10) > 0);
    n = 0;
    m[n++] = '\v';
    while (p < digits + sizeof digits) m[n++] = *p++;
    m[n++] = '\v';
  }
  s.marker_line = line;
  put(s, f, m, n);
}

void write(DocweaveState& s, const char* text, size_t length) { put(s, s.out, text, length); }

void begin_doc(DocweaveState& s, const char* text, size_t length, const char* fence) {
  // Only code has a fence to close: an opener within documentation closes
  // nothing.
  if (s.in_code && s.code_sections > 0 && !s.fence_pending) put(s, s.out, "\n~~~\n");
  put(s, s.out, "\n");
  s.in_code = 0;
  s.indent = match_column(text, length);
  // A page keeps no fence, so that its code sections never write one.
  if (!s.page) s.fence = fence;
}

// Rule 10 in documentation: as many spaces as the blanks' column beyond
// the opener's.
void indent_text(DocweaveState& s, const char* text, size_t length) {
  static const char spaces[] = "                                ";
  for (int n = match_column(text, length) - s.indent; n > 0; n -= 32)
    put(s, s.out, spaces, static_cast<size_t>(std::min(n, 32)));
}

void begin_code(DocweaveState& s) {
  s.code_sections += 1;
  s.in_code = 1;
  s.fence_pending = 1;
}

void open_fence(DocweaveState& s) {
  if (s.in_code && s.fence_pending && s.fence) {
    put(s, s.out, s.fence);
    put(s, s.out, "\n");
    s.fence_pending = 0;
  }
}

bool in_documentation(const DocweaveState& s) { return !s.in_code; }

// The decimal value of a compiler message's line number, 0 when it is none
// or beyond any line a file can have.
int message_line(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) return 0;
  }
  return negative ? 0 : static_cast<int>(value);
}

void add_message(std::optional<std::string>& text, const std::string& message) {
  if (!text)
    text = std::string(message);
  else if (text->find(message) == std::string::npos)
    *text = acat({*text, "<br>", message});
}

// Ends the bibliography block's pipeline and releases its side file.
void release_bib(DocweaveState& s) {
  if (s.bib_pipe) process_close(s.bib_pipe);
  s.bib_pipe = nullptr;
  if (s.bib_fd >= 0) close(s.bib_fd);
  s.bib_fd = -1;
  unlink((s.name + ".bib2html").c_str());
}

// Prints the system error with the file's name and ends the run like a
// scanner failure (status 2).
[[noreturn]] void read_failed(const std::string& file) {
  std::string message = file + ": " + strerror(errno);
  docweave_scanner_fatal(message.c_str());
}

void close_bib(DocweaveState& s) {
  s.out = s.std_out;
  process_close(s.bib_pipe);
  s.bib_pipe = nullptr;
  // The side file is read back through the descriptor that the pipeline
  // wrote, whatever its name now stands for.
  std::string file = s.name + ".bib2html";
  put(s, s.out, "<div class=\"bibtex\">\n");
  if (!copy_side_file(s, s.bib_fd)) read_failed(file);
  put(s, s.out, "</div>\n");
  release_bib(s);
}

void close_plot(DocweaveState& s) {
  if (!s.plot_file) s.plot_file = "_plot" + std::to_string(s.plot_count) + ".svg";
  const std::string& caption = *s.plot_caption;
  size_t brace = caption.find('{');
  put(s, s.out, "~~~\n</div>\n");
  put(s, s.out, "![");
  put(s, s.out, std::string_view(caption).substr(0, brace));
  put(s, s.std_out, " (<a href=\"#\" id=\"buttonplot");
  put_number(s, s.std_out, s.plot_count);
  put(s, s.std_out, "\">script</a>)");
  put(s, s.out, acat({"](", s.stem, "/", *s.plot_file, time_suffix(), ")"}));
  if (brace != std::string::npos) {
    size_t end = caption.find('}', brace);
    put(s, s.out, std::string_view(caption).substr(brace, end == std::string::npos ? end : end - brace));
    put(s, s.out, "}");
  }
  put(s, s.std_out, "\n\n<div class=\"plot-script\" id=\"afterplot");
  put_number(s, s.std_out, s.plot_count);
  put(s, s.std_out, "\"></div>");
  s.plot_caption.reset();
  s.plot_file.reset();
  s.plot_fence = nullptr;
  s.plot_count += 1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Blanks out every word "link" of a video's options (after their '(', a
// blank or a '(' within, before their ')' or a blank); true when there was
// one.
bool take_link_word(std::string& options) {
  bool found = false;
  for (size_t at = options.find("link"); at != std::string::npos; at = options.find("link", at + 1)) {
    bool before = at == 0 || is_blank(options[at - 1]) || options[at - 1] == '(';
    bool after = at + 4 == options.size() || is_blank(options[at + 4]);
    if (before && after) {
      options.replace(at, 4, "    ");
      found = true;
    }
  }
  return found;
}

// A usage-index record: a word, a text up to the next tab, the path of a
// page that uses the header, a word; fields are separated by white space.
struct TagRecord {
  std::string word, text, path, last;
};

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int skip_space(FILE* f) {
  int c;
  do c = getc_unlocked(f);
  while (c != EOF && is_space(c));
  return c;
}

// Reads one field ending before `stop` (or white space when `stop` is 0);
// false when no character could be read.
bool read_field(FILE* f, std::string& field, int stop) {
  field.clear();
  int c = skip_space(f);
  while (c != EOF && (stop ? c != stop : !is_space(c))) {
    field.push_back(static_cast<char>(c));
    c = getc_unlocked(f);
  }
  if (c != EOF) ungetc(c, f);
  return !field.empty();
}

bool read_record(FILE* f, TagRecord& r) {
  return read_field(f, r.word, 0) && read_field(f, r.text, '\t') && read_field(f, r.path, 0) &&
         read_field(f, r.last, 0);
}

bool under(const std::string& path, std::string_view folder) {
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

enum class TagKind { usage, examples, tests };

TagKind tag_kind(const std::string& path) {
  if (under(path, "/src/test")) return TagKind::tests;
  if (under(path, "/src/examples")) return TagKind::examples;
  return TagKind::usage;
}

// Writes the lines of one kind of record; true when there was one.
bool write_tags(DocweaveState& s, FILE* tags, TagKind kind, const char* heading) {
  rewind(tags);
  TagRecord r;
  bool any = false;
  while (read_record(tags, r)) {
    if (tag_kind(r.path) != kind) continue;
    if (!any && heading) put(s, s.out, heading);
    any = true;
    put(s, s.out, acat({"* [", r.text, "](", r.path, ")\n"}));
  }
  return any;
}

void write_usage_index(DocweaveState& s) {
  std::string file = s.name + ".itags";
  FILE* tags = fopen(file.c_str(), "re");
  if (!tags) {
    report_errno(file);
    return;
  }
  TagRecord r;
  if (read_record(tags, r)) {
    put(s, s.out, "## Usage\n");
    write_tags(s, tags, TagKind::usage, nullptr);
    write_tags(s, tags, TagKind::examples, "\n### Examples\n");
    write_tags(s, tags, TagKind::tests, "\n### Tests\n");
  }
  fclose(tags);
}

// Inside a plot block, rule 13 or 14 may start at an 's' of a run.
bool plain_run_allowed(const DocweaveState& s, const char* text, size_t length) {
  return !s.plot_caption || !memchr(text, 's', length);
}

// The white space from `p` to `q`, followed by no other, as rules 9 (blanks
// and a line end at a line start), 10 (blanks at a line start), 19 (a line
// end) and 20 (each other character) take it in turn.
void white_space(DocweaveState& s, const char* p, const char* q) {
  while (p < q) {
    const char* j = p;
    while (j < q && is_blank(*j)) j++;
    if (s.at_line_start) {
      if (j < q) {  // rule 9: blanks and a line end
        if (*j == '\n') line_end(s);
        if (!(s.in_code && s.fence_pending)) write(s, p, static_cast<size_t>(j - p) + 1);
        s.at_line_start = *j == '\n';
        p = j + 1;
      } else {  // rule 10: the indentation
        if (s.in_code) {
          open_fence(s);
          write(s, p, static_cast<size_t>(j - p));
        } else {
          indent_text(s, p, static_cast<size_t>(j - p));
        }
        s.at_line_start = false;
        p = j;
      }
    } else if (j > p) {  // rule 20 for each blank
      if (s.in_code) open_fence(s);
      write(s, p, static_cast<size_t>(j - p));
      p = j;
    } else if (*p == '\n') {  // rule 19
      line_end(s);
      write(s, p, 1);
      s.at_line_start = true;
      p++;
    } else {  // rule 20 for '\v' or '\f'
      if (s.in_code) open_fence(s);
      write(s, p, 1);
      p++;
    }
  }
}

}  // namespace

std::string acat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string joined;
  joined.reserve(size);
  for (std::string_view p : parts) joined += p;
  return joined;
}

void scan_errors(FILE* stream, const std::string& base, DocweaveState& s) {
  std::string prefix = base + ".c:";
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t n;
  while ((n = getline(&buffer, &capacity, stream)) >= 0) {
    std::string_view line(buffer, static_cast<size_t>(n));
    if (line.substr(0, prefix.size()) != prefix && line.substr(1, prefix.size()) != prefix) continue;
    size_t first = line.find(':');
    size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    int number = message_line(line.substr(first + 1, second - first - 1));
    size_t at = second + 1;
    if (at < line.size() && line[at] >= '0' && line[at] <= '9') {
      size_t column_end = line.find(':', at);
      if (column_end == std::string_view::npos) continue;
      at = column_end + 1;
    }
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
    size_t kind_end = line.find(':', at);
    if (kind_end == std::string_view::npos) continue;
    std::string_view kind = line.substr(at, kind_end - at);
    std::string_view message = line.substr(kind_end + 1);
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    bool error = kind == "error" || kind == "fatal error";
    if ((!error && kind != "warning") || number < 1) continue;
    int k = number - 1;
    if (s.nmessages < number) s.nmessages = number;
    LineMessage& entry = s.messages[k];
    // The texts are HTML: a message such as "expected <stdio.h>" is shown,
    // not taken for markup (the "<br>" between messages stays markup).
    add_message(error ? entry.error : entry.warning, html_escape(message));
  }
  free(buffer);
}

bool docweave_message_box(DocweaveState& s, int k) {
  if (k >= s.nmessages) return false;
  auto it = s.messages.find(k);
  if (it == s.messages.end() || (!it->second.error && !it->second.warning)) return false;
  LineMessage& m = it->second;
  // The code fence once written, or a plot block's fence, which is written
  // when the block opens, whether or not a code section came before.
  if ((s.in_code && !s.fence_pending) || s.plot_fence) put(s, s.out, "\n~~~\n");
  put(s, s.out, m.error ? "<div class=error id=" : "<div class=message id=");
  put_number(s, s.out, k + 1);
  put(s, s.out, m.error ? "><div id=msg_logo><img src=/img/error.png></div><div id=msg_label>"
                        : "><div id=msg_logo><img src=/img/warning.png></div><div id=msg_label>");
  put(s, s.out, m.error ? *m.error : *m.warning);
  put(s, s.out, "</div></div>");
  s.messages.erase(it);
  if (s.in_code && !s.fence_pending) {
    if (s.fence) put(s, s.out, s.fence);
  } else if (s.plot_caption) {
    put(s, s.out, "\n");
    put(s, s.out, s.plot_fence);
  }
  return true;
}

void line_end(DocweaveState& s) {
  int L = s.line;
  if (!(L < s.nmessages && docweave_message_box(s, L)) && s.in_code && !s.fence_pending && L >= 3)
    put_line_marker(s, s.out, L);
  if (s.line < INT_MAX) s.line += 1;
}

void uline1(DocweaveState& s, const char* text, size_t length) {
  if (length == 1 && text[0] != '\n') return;
  const char* end = text + length;
  for (const char* p = text; (p = static_cast<const char*>(memchr(p, '\n', end - p))); p++) {
    line_end(s);
  }
}

size_t docweave_read(DocweaveState& s, char* buffer, size_t size) {
  for (;;) {
    errno = 0;
    size_t n = fread(buffer, 1, size, s.in);
    if (n == 0) {
      if (!ferror(s.in)) return 0;
      if (errno == EINTR) {
        clearerr(s.in);
        continue;
      }
      read_failed(s.in_name);
    }
    size_t kept = 0, i = 0;
    if (s.keep_next) {  // the character after a '\r' that ended the last block
      s.keep_next = false;
      kept = i = 1;
    }
    while (i < n) {
      const char* cr = static_cast<const char*>(memchr(buffer + i, '\r', n - i));
      size_t stop = cr ? cr - buffer : n;
      if (kept != i) memmove(buffer + kept, buffer + i, stop - i);
      kept += stop - i;
      if (!cr) break;
      if (stop + 1 < n)
        buffer[kept++] = buffer[stop + 1];
      else
        s.keep_next = true;
      i = stop + 2;
    }
    if (kept > 0) {
      s.delivered += static_cast<long long>(kept);
      return kept;
    }
  }
}

std::optional<std::string> message_base(const std::string& name) {
  if (!ends_with(name, ".c")) return std::nullopt;
  std::string base = name.substr(0, name.size() - 2);
  size_t slash = base.rfind('/');
  if (slash != std::string::npos && slash > 0) base.erase(0, slash + 1);
  // An empty base would name files at the root of the file system.
  if (base.empty() || base == "/") return std::nullopt;
  return base;
}

void docweave_begin(DocweaveState& s, FILE* in, const std::string& name, int code, FILE* std_out) {
  s = DocweaveState();
  s.in = in;
  s.out = s.std_out = std_out;
  s.page_buffer.reset(new char[DocweaveState::page_capacity]);
  s.name = name;
  s.in_name = name;
  s.page = code == 0;
  size_t dot = name.rfind('.');
  s.stem = name.substr(0, dot);
  if (code) {
    if (ends_with(name, ".c") || ends_with(name, ".h"))
      s.fence = c_fence;
    else if (ends_with(name, ".m"))
      s.fence = matlab_fence;
    else if (ends_with(name, ".py"))
      s.fence = python_fence;
    else
      s.fence = shell_fence;
    s.code_sections = 1;
    s.fence_pending = 1;
  }
  s.in_code = code != 0;
  if (std::optional<std::string> base = message_base(name)) {
    for (const char* kind : {"/fail", "/warn"}) {
      FILE* f = fopen((*base + kind).c_str(), "re");
      if (!f) continue;
      scan_errors(f, *base, s);
      fclose(f);
    }
  }
  // Nothing comes before line 1's first newline: its box goes first.
  docweave_message_box(s, 0);
}

// Rules.

void rule_doc_open_c(DocweaveState& s, const char* text, size_t length) {
  count(s, text, length);
  begin_doc(s, text, length, c_fence);
}

void rule_doc_close_c(DocweaveState& s, const char* text, size_t length) {
  count(s, text, length);
  if (s.in_code) {
    open_fence(s);
    write(s, text, length);
  } else {
    put(s, s.out, "\n");
    begin_code(s);
  }
}

void rule_docstring(DocweaveState& s, const char* text, size_t length) {
  count(s, text, length);
  if (s.in_code) {
    begin_doc(s, text, length, python_fence);
  } else {
    put(s, s.out, "\n");
    begin_code(s);
  }
}

bool rule_doc_open_matlab(DocweaveState& s, const char* text, size_t length) {
  if (!s.in_code) return false;
  count(s, text, length);
  begin_doc(s, text, length, matlab_fence);
  return true;
}

bool rule_doc_close_matlab(DocweaveState& s, const char* text, size_t length) {
  if (s.in_code) return false;
  count(s, text, length);
  put(s, s.out, "\n");
  begin_code(s);
  return true;
}

bool rule_shebang(DocweaveState& s, const char* text, size_t length) {
  if (s.line > 2) return false;
  count(s, text, length);
  return true;
}

bool rule_doc_open_shell(DocweaveState& s, const char* text, size_t length) {
  if (!s.in_code) return false;
  count(s, text, length);
  begin_doc(s, text, length, shell_fence);
  return true;
}

bool rule_doc_close_shell(DocweaveState& s, const char* text, size_t length) {
  if (s.in_code) return false;
  count(s, text, length);
  begin_code(s);
  put(s, s.out, "\n");
  return true;
}

void rule_blank_line(DocweaveState& s, const char* text, size_t length) {
  count(s, text, length);
  if (!(s.in_code && s.fence_pending)) write(s, text, length);
}

void rule_indent(DocweaveState& s, const char* text, size_t length) {
  count(s, text, length);
  if (s.in_code) {
    open_fence(s);
    write(s, text, length);
  } else {
    indent_text(s, text, length);
  }
}

bool rule_plot_open(DocweaveState& s, const char* text, size_t length, bool python) {
  if (!in_documentation(s)) return false;
  count(s, text, length);
  std::string_view match(text, length);
  std::string_view word = python ? "pythonplot" : "gnuplot";
  s.plot_caption = std::string(match.substr(match.find(word) + word.size()));
  put(s, s.std_out, "<div id=\"plot");
  put_number(s, s.std_out, s.plot_count);
  put(s, s.std_out, "\">\n");
  s.plot_fence = python ? "~~~ {.python}" : "~~~ {.bash}";
  put(s, s.std_out, s.plot_fence);
  return true;
}

bool rule_plot_output(DocweaveState& s, const char* text, size_t length) {
  if (!s.plot_caption) return false;
  count(s, text, length);
  std::string_view match(text, length);
  size_t open = match.find_first_of("'\"");
  s.plot_file = std::string(match.substr(open + 1, length - open - 2));
  open_fence(s);
  write(s, text, length);
  return true;
}

// Creates NAME.bib2html for the pipeline's output: never through a
// symbolic link, and only as a plain file of its own (no other hard link),
// emptied. Returns the descriptor (close-on-exec), or -1 after printing why.
int open_bib_side_file(const std::string& file) {
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    report_errno(file);
    return -1;
  }
  // Checked before it is emptied: another name's file is left as it is.
  struct stat st;
  const char* refusal = nullptr;
  if (fstat(fd, &st) != 0)
    refusal = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    refusal = "not a regular file";
  else if (st.st_nlink != 1)
    refusal = "a file with other links";
  else if (ftruncate(fd, 0) != 0)
    refusal = strerror(errno);
  if (refusal) {
    fprintf(stderr, "%s: %s\n", file.c_str(), refusal);
    fflush(stderr);
    close(fd);
    return -1;
  }
  return fd;
}

bool rule_bib_open(DocweaveState& s, const char* text, size_t length) {
  if (s.bib_pipe || !in_documentation(s)) return false;
  count(s, text, length);
  std::string file = s.name + ".bib2html";
  int fd = open_bib_side_file(file);
  if (fd < 0) return false;
  SpawnOptions to_side_file;
  to_side_file.stdout_fd = fd;
  FILE* pipe = process_open({"/bin/sh", "-c", bib_script, "sh"}, "w", to_side_file);
  if (!pipe) {
    int error = errno;
    close(fd);
    unlink(file.c_str());
    errno = error;
    report_errno(bib_script);
    return false;
  }
  s.bib_pipe = s.out = pipe;
  s.bib_fd = fd;
  return true;
}

void rule_fence_close(DocweaveState& s, const char* text, size_t length) {
  if (in_documentation(s) && s.plot_caption) {
    count(s, text, length);
    close_plot(s);
  } else if (s.bib_pipe) {
    count(s, text, length);
    close_bib(s);
  } else {
    count(s, text, length);
    open_fence(s);
    write(s, text, length);
  }
}

bool rule_figure(DocweaveState& s, const char* text, size_t length) {
  if (!in_documentation(s)) return false;
  count(s, text, length);
  std::string_view match(text, length);
  size_t alt_end = match.find("](");
  std::string_view alt = match.substr(2, alt_end - 2);
  size_t path_end = match.find(')', alt_end + 2);
  std::string path(match.substr(alt_end + 2, path_end - alt_end - 2));
  std::optional<std::string> options;
  if (path_end + 1 < length) options = std::string(match.substr(path_end + 2, length - path_end - 3));
  bool mp4 = ends_with(path, ".mp4");
  if (!mp4 && !ends_with(path, ".ogv")) {
    put(s, s.out, acat({"![", alt, "](", path, time_suffix(), ")"}));
    return true;
  }
  std::string blank_options = options ? *options + " " : "";
  if (options && take_link_word(*options)) {
    std::string thumbnail = path.substr(0, path.size() - 4) + ".jpg";
    SpawnOptions from_null;
    from_null.stdin_null = true;
    process_run({"ffmpeg", "-ss", "00:00:10", "-i", path, "-frames:v", "1", "-q:v", "2", "-loglevel",
                 "quiet", "-stats", "-y", thumbnail},
                from_null);
    put(s, s.out, acat({"<div class=\"figure\">", "<a href=\"", path, time_suffix(), "\">", "<img ", *options,
                        " ", "src=\"", thumbnail, "\">", "</a>"}));
  } else {
    put(s, s.out, acat({"<div class=\"figure\"><video ", blank_options,
                        "controls preload=\"metadata\"><source src=\"", path, time_suffix(),
                        "\" type = \"video/", mp4 ? "mp4" : "ogg",
                        "\"/>Your browser does not support the video tag.</video>"}));
  }
  if (!alt.empty()) put(s, s.out, acat({"<p class=\"caption\">", alt, "</p>"}));
  put(s, s.out, "</div>");
  return true;
}

void rule_empty_link(DocweaveState& s, const char* text, size_t length) {
  count(s, text, length);
  std::string_view match(text, length);
  std::string_view label = match.substr(1, match.find(']') - 1);
  open_fence(s);
  put(s, s.std_out, acat({"[", label, "](", label, ")"}));
}

void rule_newline(DocweaveState& s, const char* text, size_t length) {
  count(s, text, length);
  write(s, text, length);
}

void rule_character(DocweaveState& s, const char* text, size_t length) {
  count(s, text, length);
  if (s.in_code) open_fence(s);
  write(s, text, length);
}

void rule_string(DocweaveState& s, const char* text, size_t length) {
  count(s, text, length);
  open_fence(s);
  write(s, text, length);
}

bool rule_plain_run(DocweaveState& s, const char* text, size_t length) {
  if (!plain_run_allowed(s, text, length)) return false;
  if (s.in_code) {
    open_fence(s);
  } else if (s.at_line_start && (text[0] == ' ' || text[0] == '\t')) {
    size_t blanks = strspn(text, " \t");
    rule_indent(s, text, blanks);
    text += blanks;
    length -= blanks;
  }
  write(s, text, length);
  s.at_line_start = false;
  return true;
}

void rule_white_space(DocweaveState& s, const char* text, size_t length) {
  white_space(s, text, text + length);
}

size_t white_space_length(const DocweaveState& s, const char* text, size_t length, char next) {
  auto is_break = [](char c) { return c == '\n' || c == '\v' || c == '\f'; };
  if (next == '*' || next == '~') {
    // Rules 2 ("*/") and 11, 12, 15, 16 ("~~~" at a line start) begin with
    // blanks only: not before the run's last line end. Where the run has
    // none, the scanner tried them at its start already.
    size_t last = length;
    while (last > 0 && !is_break(text[last - 1])) last--;
    return last == 0 ? length : last;
  }
  if (next == '%' && !s.at_line_start) {
    // Rules 4 and 5 ("%{", "%}") begin at a line start and take white
    // space across lines: at the first line start in the run. From there
    // on, every line start in the run is alike, and the scanner tries them
    // at the first.
    const char* newline = static_cast<const char*>(memchr(text, '\n', length));
    if (newline) return static_cast<size_t>(newline - text) + 1;
  }
  // Rules 1 and 3 ("/**", three double quotes) have no condition and take
  // white space across lines: were one to follow, it would have matched.
  return length;
}

namespace {

// Input offset of a position in the scanner's buffer, which ends at `end`.
long long offset_of(const DocweaveState& s, const char* p, const char* end) {
  return s.delivered - (end - p);
}

// Where the first `c` at or after `from` stands in the buffer, going on from
// where the last search in `memo` stopped; nullptr when there is none before
// `end`. `memo` then covers the buffer to its end.
const char* search(DocweaveState& s, DocweaveState::Search& memo, char c, const char* from, const char* end) {
  long long at = offset_of(s, from, end);
  if (memo.from <= at && at <= memo.to) {
    if (memo.found) return from + (memo.to - at);
    from += memo.to - at;  // nothing before where the last search stopped
  } else {
    memo.from = at;
  }
  const char* hit = static_cast<const char*>(memchr(from, c, static_cast<size_t>(end - from)));
  memo.found = hit != nullptr;
  memo.to = offset_of(s, hit ? hit : end, end);
  return hit;
}

bool figure_extension(std::string_view path) {
  if (path.size() < 5 || path[path.size() - 4] != '.') return false;
  std::string_view ext = path.substr(path.size() - 3);
  return ext == "gif" || ext == "jpg" || ext == "png" || ext == "mp4" || ext == "ogv";
}

}  // namespace

size_t figure_length(DocweaveState& s, const char* text, const char* end, bool at_end) {
  const size_t none = 1, unknown = 0;
  // "![" alt "](": alt holds no ']', so it ends at the first one.
  const char* alt_end = search(s, s.alt_end, ']', text + 2, end);
  if (!alt_end) return at_end ? none : unknown;
  if (alt_end + 1 >= end) return at_end ? none : unknown;
  if (alt_end[1] != '(') return none;
  // path "." ext ")": the path holds no ')', so it ends at the first one.
  const char* path = alt_end + 2;
  const char* close = search(s, s.path_end, ')', path, end);
  if (!close) return at_end ? none : unknown;
  if (!figure_extension(std::string_view(path, static_cast<size_t>(close - path)))) return none;
  size_t figure = static_cast<size_t>(close - text) + 1;
  // Then "(" options ")" when the options are closed.
  if (close + 1 >= end) return at_end ? figure : unknown;
  if (close[1] != '(') return figure;
  const char* options_end = search(s, s.options_end, ')', close + 2, end);
  if (!options_end) return at_end ? figure : unknown;
  return static_cast<size_t>(options_end - text) + 1;
}

namespace {

// The fast lane's classes of characters within a line: those that only
// rule 20 can match where they stand, white space, and those that begin a
// rule or a look-ahead of one.
enum : unsigned char { lane_plain, lane_space, lane_special };

struct LaneClasses {
  unsigned char of[256];
  LaneClasses() {
    for (unsigned char& c : of) c = lane_plain;
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f'}) of[c] = lane_space;
    // (NUL stands after the buffer's end, and is checked there.)
    for (unsigned char c : {'/', '*', '"', '!', '[', 's', '\0'}) of[c] = lane_special;
  }
};
const LaneClasses lane_classes;

bool is_space_char(char c) { return lane_classes.of[static_cast<unsigned char>(c)] == lane_space; }

// Whether the bytes at `p` (buffered up to `end`) begin with `word`: 1 yes,
// 0 no, -1 unknown (the buffer ends first and the input may go on).
int starts_with(const char* p, const char* end, std::string_view word, bool at_end) {
  for (size_t i = 0; i < word.size(); i++) {
    if (p + i >= end) return at_end ? 0 : -1;
    if (p[i] != word[i]) return 0;
  }
  return 1;
}

// Rule 21 at the '"' at `p`: the length of the string literal, 1 when there
// is none (the '"' is rule 20's), 0 when the buffer ends first.
size_t string_literal_length(const char* p, const char* end, bool at_end) {
  const size_t none = 1, unknown = 0;
  for (const char* q = p + 1;; q++) {
    if (q >= end) return at_end ? none : unknown;
    char c = *q;
    if (c == '"') return static_cast<size_t>(q - p) + 1;
    if (c == '\n') return none;
    if (c != '\\') continue;
    if (q + 1 >= end) return at_end ? none : unknown;
    char d = q[1];
    if (strchr("'\"?\\abfnrtv01234567", d) && d != '\0') {
      q++;
    } else if (d == 'x') {
      if (q + 2 >= end) return at_end ? none : unknown;
      if (!isxdigit(static_cast<unsigned char>(q[2]))) return none;
      q += 2;
    } else {
      return none;
    }
  }
}

// Whether the white space before `q` (whose first other character it is)
// may begin rule 1, 2, 3, 4, 5, 11, 12, 15 or 16: 1 maybe, 0 no, -1
// unknown.
int begins_look_ahead_rule(const char* q, const char* end, bool at_end) {
  if (q >= end) return at_end ? 0 : -1;
  int verdict = 0;
  auto either = [&](int v) {
    if (v == 1) verdict = 1;
    if (v == -1 && verdict == 0) verdict = -1;
  };
  switch (*q) {
    case '/': either(starts_with(q, end, "/**", at_end)); break;
    case '"': either(starts_with(q, end, "\"\"\"", at_end)); break;
    case '*': either(starts_with(q, end, "*/", at_end)); break;
    case '%':
      either(starts_with(q, end, "%{", at_end));
      either(starts_with(q, end, "%}", at_end));
      break;
    case '~': either(starts_with(q, end, "~~~", at_end)); break;
    default: break;
  }
  return verdict;
}

// Whether a line that starts at `p` with a character that is no blank may
// begin rule 4 to 8, 11, 12, 15 or 16 there.
int begins_line_rule(const char* p, const char* end, bool at_end) {
  switch (*p) {
    case '#': return starts_with(p, end, "#!/bin/bash", at_end);
    case ':': return starts_with(p, end, ":<<'DOC'", at_end);
    case 'D': return starts_with(p, end, "DOC", at_end);
    case '%': return begins_look_ahead_rule(p, end, at_end);
    case '~': return begins_look_ahead_rule(p, end, at_end);
    default: return 0;
  }
}

}  // namespace

size_t fast_lane(DocweaveState& s, const char* text, const char* end, bool at_end) {
  const char* p = text;
  const char* plain = p;  // plain text from here to p is not written yet
  auto flush = [&] {
    if (p == plain) return;
    if (s.in_code) open_fence(s);
    write(s, plain, static_cast<size_t>(p - plain));
    s.at_line_start = false;
    plain = p;
  };
  // Rule 17 at p, in documentation only.
  auto rule_figure_here = [&](size_t length) {
    if (s.in_code) return false;
    flush();
    rule_figure(s, p, length);
    plain = p + length;
    return true;
  };
  for (;;) {
    // Here a match of the rules would begin.
    if (p >= end) break;
    if (is_space_char(*p)) {
      // White space: rules 9, 10, 19 and 20 in turn, unless what follows
      // may begin a rule that looks ahead over it.
      const char* q = p + 1;
      while (q < end && is_space_char(*q)) q++;
      if (begins_look_ahead_rule(q, end, at_end) != 0) break;
      bool line_start = p == plain && s.at_line_start;
      if (!line_start) {
        const char* blanks = p;
        while (blanks < q && is_blank(*blanks)) blanks++;
        if (blanks == q) {  // blanks within a line: rule 20's, plain text
          p = q;
          continue;
        }
      }
      flush();
      white_space(s, p, q);
      p = plain = q;
      continue;
    }
    if (s.at_line_start && p == plain && begins_line_rule(p, end, at_end) != 0) break;
    // Characters that only rule 20 can match, up to white space or one that
    // may begin a rule (or the NUL after the buffer's end).
    while (lane_classes.of[static_cast<unsigned char>(*p)] == lane_plain) p++;
    if (lane_classes.of[static_cast<unsigned char>(*p)] == lane_space) continue;
    if (p >= end) break;
    // A character that may begin a rule: only rule 20's when it does not.
    size_t n = 1;
    switch (*p) {
      case '/':
        if (starts_with(p, end, "/**", at_end) != 0) n = 0;
        break;
      case '*':
        if (starts_with(p, end, "*/", at_end) != 0) n = 0;
        break;
      case '"':
        // A string literal is written as it stands, like plain text.
        n = starts_with(p, end, "\"\"\"", at_end) != 0 ? 0 : string_literal_length(p, end, at_end);
        break;
      case '!':
        if (p + 1 >= end) {
          if (!at_end) n = 0;
        } else if (p[1] == '[') {
          size_t figure = figure_length(s, p, end, at_end);
          if (figure == 0) {
            n = 0;
          } else if (figure > 1 && rule_figure_here(figure)) {
            n = figure;  // written; a figure in code is rule 20's '!' instead
          }
        }
        break;
      case '[': {
        size_t link = empty_link_length(p, p + 1 < end ? p[1] : '\0', end, at_end);
        if (link == 0) {
          n = 0;
        } else if (link > 1) {
          flush();
          rule_empty_link(s, p, link);
          n = link;
          plain = p + n;
        }
        break;
      }
      case 's':
        // Rules 13 and 14 look ahead from "set" and "savefig" even where
        // they then fail their condition.
        if (starts_with(p, end, "set", at_end) != 0 || starts_with(p, end, "savefig", at_end) != 0) n = 0;
        break;
      default:  // a NUL byte of the input
        break;
    }
    if (n == 0) break;
    p += n;
  }
  flush();
  return static_cast<size_t>(p - text);
}

size_t empty_link_length(const char* text, char next, const char* end, bool at_end) {
  // The link's text holds no '[', so the match ends before the next one.
  const char* limit = next == '[' ? text + 1 : static_cast<const char*>(memchr(text + 1, '[', end - text - 1));
  if (!limit) {
    if (!at_end) return 0;
    limit = end;
  }
  auto at = [&](const char* p) { return p == text + 1 ? next : *p; };
  // The longest match ends at the last ')' that closes "](" and blanks (at
  // the earliest the fourth character, "[](" and ")").
  const char* close = limit;
  while (close > text + 2 &&
         (close = static_cast<const char*>(memrchr(text + 2, ')', static_cast<size_t>(close - text - 2))))) {
    const char* p = close - 1;
    while (p > text && (at(p) == ' ' || at(p) == '\t')) p--;
    if (p - 1 > text && at(p) == '(' && at(p - 1) == ']') return close - text + 1;
  }
  return 1;
}

bool copy_side_file(DocweaveState& s, int fd) {
  if (lseek(fd, 0, SEEK_SET) < 0) return false;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    put(s, s.out, buffer, static_cast<size_t>(n));
  }
}

std::string html_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  return escaped;
}

void docweave_end(DocweaveState& s) {
  if (s.bib_pipe) close_bib(s);
  if (s.code_sections > 0 && s.in_code && !s.fence_pending) put(s, s.out, "\n~~~\n");
  if (s.code_sections > 0 && ends_with(s.name, ".h")) write_usage_index(s);
  flush_page(s);
  fflush(s.std_out);
  s.messages.clear();
  s.nmessages = 0;
  s.plot_caption.reset();
  s.plot_file.reset();
}

void docweave(DocweaveState& s) {
  current_run = &s;
  docweave_scan(s);
  current_run = nullptr;
}

void docweave_scanner_fatal(const char* message) {
  if (current_run && (current_run->bib_pipe || current_run->bib_fd >= 0)) {
    current_run->out = current_run->std_out;
    release_bib(*current_run);
  }
  if (current_run) {
    flush_page(*current_run);
    fflush(current_run->std_out);
  }
  fatal(2, "%s\n", message);
}

}  // namespace oc
