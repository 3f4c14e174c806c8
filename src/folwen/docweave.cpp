#include "folwen/docweave.h"

#include <unistd.h>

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
// in the file named by $1, which the shell never interprets.
const char* const bib_script =
    "awk -f \"$KESTRUNE/folwen/morvik.awk\" | "
    "bibtex2html -a -d -r -no-keywords -noabstract -use-keys -nodoc -noheader -q | "
    "sed -e 's|</table>.*|</table>|' -e '/<\\/table>/q' > \"$1\"";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void put(FILE* f, const char* text, size_t length) {
  if (length == 1)
    putc_unlocked(text[0], f);
  else if (length)
    fwrite_unlocked(text, 1, length, f);
}

void put(FILE* f, std::string_view text) { put(f, text.data(), text.size()); }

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

// Writes "\v<line>\v".
void put_line_marker(FILE* f, int line) {
  char text[16];
  char* p = text + sizeof text;
  *--p = '\v';
  do *--p = static_cast<char>('0' + line % 10);
  while ((line /= 10) > 0);
  *--p = '\v';
  put(f, p, text + sizeof text - p);
}

void write(DocweaveState& s, const char* text, size_t length) { put(s.out, text, length); }

void begin_doc(DocweaveState& s, const char* text, size_t length, const char* fence) {
  if (s.code_sections > 0 && !s.fence_pending) put(s.out, "\n~~~\n");
  put(s.out, "\n");
  s.in_code = 0;
  s.indent = match_column(text, length);
  s.fence = fence;
}

void begin_code(DocweaveState& s) {
  s.code_sections += 1;
  s.in_code = 1;
  s.fence_pending = 1;
}

void open_fence(DocweaveState& s) {
  if (s.in_code && s.fence_pending && s.fence) {
    put(s.out, s.fence);
    put(s.out, "\n");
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

void add_message(std::optional<std::string>& text, std::string_view message) {
  if (!text)
    text = std::string(message);
  else if (text->find(message) == std::string::npos)
    *text = acat({*text, "<br>", message});
}

void close_bib(DocweaveState& s) {
  s.out = s.std_out;
  process_close(s.bib_pipe);
  s.bib_pipe = nullptr;
  std::string file = s.name + ".bib2html";
  FILE* html = fopen(file.c_str(), "rbe");
  if (html) {
    put(s.out, "<div class=\"bibtex\">\n");
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, html)) > 0) put(s.out, buffer, n);
    fclose(html);
    put(s.out, "</div>\n");
  } else {
    report_errno(file);
  }
  unlink(file.c_str());
}

void close_plot(DocweaveState& s) {
  if (!s.plot_file) s.plot_file = "_plot" + std::to_string(s.plot_count) + ".svg";
  const std::string& caption = *s.plot_caption;
  size_t brace = caption.find('{');
  put(s.out, "~~~\n</div>\n");
  put(s.out, "![");
  put(s.out, std::string_view(caption).substr(0, brace));
  fprintf(s.std_out, " (<a href=\"#\" id=\"buttonplot%d\">script</a>)", s.plot_count);
  put(s.out, acat({"](", s.stem, "/", *s.plot_file, time_suffix(), ")"}));
  if (brace != std::string::npos) {
    size_t end = caption.find('}', brace);
    put(s.out, std::string_view(caption).substr(brace, end == std::string::npos ? end : end - brace));
    put(s.out, "}");
  }
  fprintf(s.std_out, "\n\n<div class=\"plot-script\" id=\"afterplot%d\"></div>", s.plot_count);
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
    if (!any && heading) put(s.out, heading);
    any = true;
    put(s.out, acat({"* [", r.text, "](", r.path, ")\n"}));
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
    put(s.out, "## Usage\n");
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
    add_message(error ? entry.error : entry.warning, message);
  }
  free(buffer);
}

bool docweave_message_box(DocweaveState& s, int k) {
  if (k >= s.nmessages) return false;
  auto it = s.messages.find(k);
  if (it == s.messages.end() || (!it->second.error && !it->second.warning)) return false;
  LineMessage& m = it->second;
  if (!s.fence_pending && (s.in_code || s.plot_fence)) put(s.out, "\n~~~\n");
  fprintf(s.out,
          m.error ? "<div class=error id=%d><div id=msg_logo><img src=/img/error.png></div><div id=msg_label>"
                  : "<div class=message id=%d><div id=msg_logo><img src=/img/warning.png></div><div id=msg_label>",
          k + 1);
  put(s.out, m.error ? *m.error : *m.warning);
  put(s.out, "</div></div>");
  s.messages.erase(it);
  if (s.in_code && !s.fence_pending) {
    if (s.fence) put(s.out, s.fence);
  } else if (s.plot_caption) {
    put(s.out, "\n");
    put(s.out, s.plot_fence);
  }
  return true;
}

void uline1(DocweaveState& s, const char* text, size_t length) {
  if (length == 1 && text[0] != '\n') return;
  const char* end = text + length;
  for (const char* p = text; (p = static_cast<const char*>(memchr(p, '\n', end - p))); p++) {
    int L = s.line;
    if (!docweave_message_box(s, L) && s.in_code && !s.fence_pending && L >= 3)
      put_line_marker(s.out, L);
    if (s.line < INT_MAX) s.line += 1;
  }
}

size_t docweave_read(DocweaveState& s, char* buffer, size_t size) {
  for (;;) {
    size_t n = fread(buffer, 1, size, s.in);
    if (n == 0) return 0;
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
    if (kept > 0) return kept;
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
  s.name = name;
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
    write(s, text, length);
  } else {
    put(s.out, "\n");
    begin_code(s);
  }
}

void rule_docstring(DocweaveState& s, const char* text, size_t length) {
  count(s, text, length);
  if (s.in_code) {
    begin_doc(s, text, length, python_fence);
  } else {
    put(s.out, "\n");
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
  put(s.out, "\n");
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
  put(s.out, "\n");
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
    for (int n = match_column(text, length) - s.indent; n > 0; n--) putc_unlocked(' ', s.out);
  }
}

bool rule_plot_open(DocweaveState& s, const char* text, size_t length, bool python) {
  if (!in_documentation(s)) return false;
  count(s, text, length);
  std::string_view match(text, length);
  std::string_view word = python ? "pythonplot" : "gnuplot";
  s.plot_caption = std::string(match.substr(match.find(word) + word.size()));
  fprintf(s.std_out, "<div id=\"plot%d\">\n", s.plot_count);
  s.plot_fence = python ? "~~~ {.python}" : "~~~ {.bash}";
  put(s.std_out, s.plot_fence);
  return true;
}

bool rule_plot_output(DocweaveState& s, const char* text, size_t length) {
  if (!s.plot_caption) return false;
  count(s, text, length);
  std::string_view match(text, length);
  size_t open = match.find_first_of("'\"");
  s.plot_file = std::string(match.substr(open + 1, length - open - 2));
  write(s, text, length);
  return true;
}

bool rule_bib_open(DocweaveState& s, const char* text, size_t length) {
  if (s.bib_pipe || !in_documentation(s)) return false;
  count(s, text, length);
  FILE* pipe = process_open({"/bin/sh", "-c", bib_script, "sh", s.name + ".bib2html"}, "w");
  if (!pipe) {
    report_errno(bib_script);
    return false;
  }
  s.bib_pipe = s.out = pipe;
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
    put(s.out, acat({"![", alt, "](", path, time_suffix(), ")"}));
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
    put(s.out, acat({"<div class=\"figure\">", "<a href=\"", path, time_suffix(), "\">", "<img ", *options,
                     " ", "src=\"", thumbnail, "\">", "</a>"}));
  } else {
    put(s.out, acat({"<div class=\"figure\"><video ", blank_options,
                     "controls preload=\"metadata\"><source src=\"", path, time_suffix(),
                     "\" type = \"video/", mp4 ? "mp4" : "ogg",
                     "\"/>Your browser does not support the video tag.</video>"}));
  }
  if (!alt.empty()) put(s.out, acat({"<p class=\"caption\">", alt, "</p>"}));
  put(s.out, "</div>");
  return true;
}

void rule_empty_link(DocweaveState& s, const char* text, size_t length) {
  count(s, text, length);
  std::string_view match(text, length);
  std::string_view label = match.substr(1, match.find(']') - 1);
  put(s.std_out, acat({"[", label, "](", label, ")"}));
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
  size_t i = 0;
  while (i < length) {
    size_t j = i;
    while (j < length && is_blank(text[j])) j++;
    if (s.at_line_start) {
      if (j < length) {
        rule_blank_line(s, text + i, j - i + 1);
        i = j + 1;
      } else {
        rule_indent(s, text + i, j - i);
        i = j;
      }
    } else if (j > i) {
      rule_plain_run(s, text + i, j - i);
      i = j;
    } else if (text[i] == '\n') {
      rule_newline(s, text + i, 1);
      i++;
    } else {
      rule_character(s, text + i, 1);
      i++;
    }
  }
}

size_t empty_link_length(const char* text, char next, const char* end, bool at_end) {
  // The link's text holds no '[', so the match ends before the next one.
  const char* limit = next == '[' ? text + 1 : static_cast<const char*>(memchr(text + 1, '[', end - text - 1));
  if (!limit) {
    if (!at_end) return 0;
    limit = end;
  }
  auto at = [&](const char* p) { return p == text + 1 ? next : *p; };
  // The longest match ends at the last ')' that closes "](" and blanks.
  for (const char* close = limit - 1; close > text; close--) {
    if (at(close) != ')') continue;
    const char* p = close - 1;
    while (p > text && (at(p) == ' ' || at(p) == '\t')) p--;
    if (p - 1 > text && at(p) == '(' && at(p - 1) == ']') return close - text + 1;
  }
  return 1;
}

void docweave_end(DocweaveState& s) {
  if (s.bib_pipe) close_bib(s);
  if (s.code_sections > 0 && s.in_code && !s.fence_pending) put(s.out, "\n~~~\n");
  if (s.code_sections > 0 && ends_with(s.name, ".h")) write_usage_index(s);
  fflush(s.out);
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
  if (current_run && current_run->bib_pipe) {
    process_close(current_run->bib_pipe);
    current_run->bib_pipe = nullptr;
    unlink((current_run->name + ".bib2html").c_str());
  }
  if (current_run) fflush(current_run->std_out);
  fatal(2, "%s\n", message);
}

}  // namespace oc
