#include "formats/zov.h"

#include <cerrno>
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "fatal.h"
#include "grid/events.h"
#include "grid/tree-common.h"
#include "grid/tree-transaction.h"
#include "grid/tree.h"

namespace oc {

namespace {

// A scalar list freed at scope end.
struct OwnedList {
  scalar* list = nullptr;
  ~OwnedList() { free(list); }
};

// A stream closed at scope end when this code opened it.
struct OwnedStream {
  FILE* fp = nullptr;
  ~OwnedStream() {
    if (fp) fclose(fp);
  }
};

// Stdio buffer of the files opened here.
inline constexpr size_t stream_buffer = 1 << 20;

// Untrusted files: a tree deeper than the grid can hold is refused.
inline constexpr int zov_max_depth = grid_max_depth;

// What a missing or nodata value is stored as.
inline constexpr double zov_missing = DBL_MAX;

// The vector whose component s is, when s is one of a vector's components.
inline bool owning_vector(scalar s, vector& v) {
  if (!is_slot(s)) return false;
  v = attr(s).component_of;
  for (int a = 0; a < dimension; a++)
    if (v[a] == s) return true;
  return false;
}

// The handles of a valid field (slot or constant).
inline bool is_field(scalar s) { return is_slot(s) || is_constant(s); }

// What a record stores for field s: the y component for an x component,
// minus the x component for a y component, its own value otherwise;
// missing values, and the values of cells that are not local, as the
// largest finite double.
inline double stored_value(const Cell* c, scalar s) {
  if (!is_local(c)) return zov_missing;
  double v;
  vector u;
  if (owning_vector(s, u) && u.x == s && is_field(u.y)) {
    v = value(c, u.y);
  } else if (owning_vector(s, u) && u.y == s && is_field(u.x)) {
    v = value(c, u.x);
    if (v != nodata) v = -v;
  } else {
    v = value(c, s);
  }
  return v == nodata ? zov_missing : v;
}

// The index of p among its parent's children, as a record stores it.
inline unsigned child_index(const Point& p) {
  if (p.level == 0) return 0;
  unsigned n = 0;
  for (int a = 0; a < dimension; a++) n = 2 * n + (index_along(p, a) & 1);
  return n;
}

}  // namespace

char* replace(const char* s, char from, char to, bool renaming) {
  const char* renamed = nullptr;
  if (renaming) {
    if (!strcmp(s, "u.x")) renamed = "U";
    if (!strcmp(s, "u.y")) renamed = "V";
    if (!strcmp(s, "u.z")) renamed = "W";
  }
  char* copy = strdup(renamed ? renamed : s);
  OC_CHECK(copy != nullptr);
  if (!renamed)
    for (char* p = copy; *p; p++)
      if (*p == from) *p = to;
  return copy;
}

int next_string(FILE* fp, const char* target) {
  const size_t n = strlen(target);
  std::string window;
  int depth = 0;
  auto take = [&](int c) {
    if (c == '{') depth++;
    if (c == '}') depth--;
  };
  for (size_t k = 0; k < n; k++) {
    int c = getc(fp);
    if (c == EOF) return -1;
    window.push_back(static_cast<char>(c));
    take(c);
  }
  while (depth >= 0) {
    if (depth == 0 && window == target) return getc(fp);
    int c = getc(fp);
    if (c == EOF) return -1;
    if (n > 0) {
      window.erase(0, 1);
      window.push_back(static_cast<char>(c));
    }
    take(c);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// output_zov

namespace {

[[noreturn]] void zov_write_error(const char* what) {
  int e = errno;
  fatal(1, "output_zov(): error while writing %s: %s\n", what, strerror(e));
}

}  // namespace

void output_zov(FILE* fp, const scalar* list, const char* file, bool renaming) {
  // A named file is written under file + "~" and renamed once complete: a
  // failed write leaves the previous file of that name untouched.
  OwnedStream owned;
  std::string target;
  if (!fp && file) {
    target = std::string(file) + "~";
    owned.fp = fopen(target.c_str(), "we");
    if (!owned.fp) fatal(1, "%s: %s\n", file, strerror(errno));
    setvbuf(owned.fp, nullptr, _IOFBF, stream_buffer);
    fp = owned.fp;
  }
  if (!fp) fp = stdout;
  OwnedList copy;
  if (!list) list = copy.list = list_copy(all);
  restriction(const_cast<scalar*>(list));

  std::vector<scalar> named;
  for (scalar s : each(const_cast<scalar*>(list)))
    if (is_slot(s) && s.i < nvar() && !attr(s).freed && attr(s).name) named.push_back(s);

  fprintf(fp, "1 0 ZovSimulation ZovBox ZovGEdge { binary = 1 x = %g y = %g ", X0 / L0 + 0.5,
          Y0 / L0 + 0.5);
  if constexpr (dimension == 3) fprintf(fp, "z = %g ", Z0 / L0 + 0.5);
  if (!named.empty()) {
    for (size_t k = 0; k < named.size(); k++) {
      char* name = replace(attr(named[k]).name, '.', '_', renaming);
      fprintf(fp, k == 0 ? "variables = %s" : ",%s", name);
      free(name);
    }
    fputc(' ', fp);
  }
  fputs("} {\n", fp);
  fprintf(fp, "  Time { t = %g }\n", t);
  if (L0 != 1.) fprintf(fp, "  PhysicalParams { L = %g }\n", L0);
  fputs("  VariableTracerVOF f\n", fp);
  fputs("}\nZovBox { x = 0 y = 0 z = 0 } {\n", fp);
  if (ferror(fp)) zov_write_error("header");

  // One record per cell: the flags word, -1, then the values.
  const size_t record_size = sizeof(uint32_t) + (1 + named.size()) * sizeof(double);
  std::vector<char> record(record_size);
  tree_walk([&](const Point& p, Cell* c) {
    const uint32_t flags = child_index(p) + (is_leaf(c) ? zov_leaf : 0);
    memcpy(record.data(), &flags, sizeof flags);
    char* out = record.data() + sizeof flags;
    const double minus_one = -1.;
    memcpy(out, &minus_one, sizeof minus_one);
    for (size_t k = 0; k < named.size(); k++) {
      double v = stored_value(c, named[k]);
      memcpy(out + (k + 1) * sizeof(double), &v, sizeof v);
    }
    if (fwrite_unlocked(record.data(), 1, record_size, fp) != record_size) zov_write_error("cells");
    return !is_leaf(c);
  });
  // Buffered bytes fail only here: the file is complete when flushed.
  if (fputs("}\n", fp) == EOF || fflush(fp) != 0 || ferror(fp)) zov_write_error("cells");
  if (owned.fp) {
    FILE* f = owned.fp;
    owned.fp = nullptr;
    if (fclose(f) != 0) zov_write_error("cells");
    if (rename(target.c_str(), file) != 0) fatal(1, "%s: %s\n", file, strerror(errno));
  }
}

// ---------------------------------------------------------------------------
// input_zov

namespace {

[[noreturn]] void malformed(const char* what) { fatal(1, "input_zov(): error: %s\n", what); }

[[noreturn]] void expecting(char c) { fatal(1, "input_zov(): error: expecting '%c'\n", c); }

// Reads up to the next c at brace depth 0 from here: a '{' is taken at
// depth 0 or below, so that a search may leave the current block.
bool skip_to(FILE* fp, int target) {
  int depth = 0;
  for (;;) {
    int c = getc(fp);
    if (c == EOF) return false;
    if (c == '{') {
      if (target == '{' && depth <= 0) return true;
      depth++;
    } else if (c == '}') {
      if (target == '}' && depth <= 0) return true;
      depth--;
    } else if (c == target && depth == 0) {
      return true;
    }
  }
}

void require(FILE* fp, int target) {
  if (!skip_to(fp, target)) expecting(static_cast<char>(target));
}

// Where the values of one stored variable go: into `target`, negated for a
// stored y component; -1 to drop them.
struct ReadEntry {
  int target;
  bool negate;
};

// The entry of a stored variable: the inverse of the rotation that the
// writer applies.
ReadEntry entry_for(scalar s) {
  vector v;
  if (owning_vector(s, v) && v.x == s) return {is_slot(v.y) ? v.y.i : -1, false};
  if (owning_vector(s, v) && v.y == s) return {is_slot(v.x) ? v.x.i : -1, true};
  return {s.i, false};
}

// The header up to the cell records: the read list from the variables
// item, and the file's time.
void read_header(FILE* fp, const scalar* known, bool into_all, TreeTransaction& transaction,
                 std::vector<ReadEntry>& read, double& file_time) {
  if (!skip_to(fp, '{')) malformed("expecting '}'");
  std::string text;
  for (int c; (c = getc(fp)) != '}';) {
    if (c == EOF) malformed("expecting '}'");
    text.push_back(static_cast<char>(c));
  }
  size_t at = text.find("variables");
  if (at == std::string::npos) malformed("expecting 'variables'");
  at = text.find('=', at + strlen("variables"));
  if (at == std::string::npos) malformed("expecting '='");
  at++;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) at++;
  while (at < text.size()) {
    size_t end = text.find_first_of(", \t", at);
    if (end == std::string::npos) end = text.size();
    if (end > at) {
      std::string name = text.substr(at, end - at);
      for (char& c : name)
        if (c == '_') c = '.';
      scalar match = {-1};
      // Into `all`, the fields made for earlier names are matched too.
      for (scalar s : each(const_cast<scalar*>(into_all ? all : known)))
        if (is_slot(s) && attr(s).name && name == attr(s).name) {
          match = s;
          break;
        }
      if (match.i < 0 && into_all && nvar() < _NVARMAX) {
        match = alloc_block_scalar("s", "", 1);
        init_scalar(match, nullptr);
        free(attr(match).name);
        attr(match).name = strdup(name.c_str());
        OC_CHECK(attr(match).name != nullptr);
        transaction.created(match);
      }
      read.push_back(match.i < 0 ? ReadEntry{-1, false} : entry_for(match));
    }
    at = end + 1;
  }

  require(fp, '{');
  file_time = 0.;
  if (next_string(fp, "Time") >= 0) {
    require(fp, '{');
    require(fp, 't');
    require(fp, '=');
    if (fscanf(fp, "%lf", &file_time) != 1) malformed("expecting 't'");
    require(fp, '}');
    require(fp, '}');
  }
  if (next_string(fp, "Box") < 0) malformed("expecting 'ZovBox'");
  require(fp, '{');
  require(fp, '{');
  require(fp, '\n');
}

// Reads the cells in depth-first pre-order, refining the tree as the flags
// say before a cell's values are stored.
void read_cells(FILE* fp, const std::vector<ReadEntry>& read, scalar* refine_list) {
  const size_t values_size = (1 + read.size()) * sizeof(double);
  std::vector<char> values(values_size);
  auto read_cell = [&](const Point& p) {
    uint32_t flags;
    if (fread_unlocked(&flags, 1, sizeof flags, fp) != sizeof flags) malformed("expecting 'flags'");
    if (!(flags & zov_leaf) && is_leaf(cell_at(p))) {
      if (p.level >= zov_max_depth)
        fatal(1, "input_zov(): error: the tree is deeper than %d levels, the most the grid can hold\n",
              zov_max_depth);
      refine_cell(p, refine_list, 0);
    }
    size_t got = fread_unlocked(values.data(), 1, values_size, fp);
    double first;
    if (got >= sizeof first) memcpy(&first, values.data(), sizeof first);
    if (got < sizeof first || first != -1.) malformed("expecting '-1'");
    if (got < values_size) malformed("expecting a scalar");
    double* v = cell_values(cell_at(p));
    for (size_t k = 0; k < read.size(); k++) {
      if (read[k].target < 0) continue;
      double x;
      memcpy(&x, values.data() + (k + 1) * sizeof(double), sizeof x);
      v[read[k].target] = read[k].negate ? -x : x;
    }
    return !is_leaf(cell_at(p));
  };

  struct Frame {
    Point p;
    int next;
  };
  Frame stack[zov_max_depth + 1];
  int sp = 0;
  if (read_cell(root_point())) stack[sp++] = {root_point(), 0};
  while (sp > 0) {
    Frame& top = stack[sp - 1];
    if (top.next == nchildren) {
      sp--;
      continue;
    }
    Point q = child(top.p, top.next++);
    if (read_cell(q)) {
      OC_CHECK(sp <= zov_max_depth);
      stack[sp++] = {q, 0};
    }
  }
}

// Steps the event schedules up to the file's time with the actions off.
// The time moves only to event times: with none pending it stays.
void catch_up_events(double file_time) {
  while (t < file_time) {
    if (!events(false)) break;
    if (tnext >= event_never || !(tnext > t)) break;
    t = tnext;
  }
  events(false);
}

}  // namespace

void input_zov(FILE* fp, const scalar* list, const char* file) {
  OwnedStream owned;
  if (file) {
    owned.fp = fopen(file, "re");
    if (!owned.fp) fatal(1, "%s: %s\n", file, strerror(errno));
    setvbuf(owned.fp, nullptr, _IOFBF, stream_buffer);
    fp = owned.fp;
  }
  if (!fp) return;  // nothing to read
  // `all` moves when fields are created: remember whether it is the list.
  const bool into_all = list && list == all;
  OwnedList known{list_copy(list ? list : all)};

  TreeTransaction transaction;
  std::vector<ReadEntry> read;
  double file_time;
  read_header(fp, known.list, into_all, transaction, read, file_time);

  init_grid(1);
  mark_all_changed();
  OwnedList refine_list;
  if (is_slot(cm)) {
    refine_list.list = list_append(refine_list.list, cm);
    for (int a = 0; a < dimension; a++)
      if (is_slot(fm[a])) refine_list.list = list_append(refine_list.list, fm[a]);
  }
  read_cells(fp, read, refine_list.list);
  transaction.commit();

  if (is_slot(cm)) attr(cm).dirty = 1;
  for (int a = 0; a < dimension; a++)
    if (is_slot(fm[a])) attr(fm[a]).dirty = 1;
  for (const ReadEntry& e : read)
    if (e.target >= 0) _attribute[e.target].dirty = 1;
  if (owned.fp) {
    fclose(owned.fp);
    owned.fp = nullptr;
  }
  catch_up_events(file_time);
}

}  // namespace oc
