// Snapshot files: layout, round trips of both versions, the reader's
// matching of fields, the error of every malformed file, failed writes and
// the catching up of the event schedule.
#include <algorithm>
#include <climits>
#include <cmath>
#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "formats/dump.h"
#include "fatal.h"
#include "grid/tree-common.h"
#include "grid/tree.h"
#include "grid/wavelet.h"
#include "formats/snapshot_fixture.h"
#include "formats/snapshot_gen.h"
#include "grid/utils.h"

namespace oc {
namespace {

using DumpTest = SnapshotTest;

// Reads a value of type T at a byte offset of a file's content.
template <typename T>
T at_offset(const std::string& bytes, size_t offset) {
  T v;
  memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

template <typename T>
void put(std::string& bytes, size_t offset, T v) {
  memcpy(&bytes[offset], &v, sizeof v);
}

TEST_F(DumpTest, SingleRootCell) {
  gen::uniform_tree(0);
  t = 0.25;
  X0 = -1.;
  L0 = 2.;
  dump(path("root").c_str(), all, nullptr, false);
  std::string bytes = gen::read_file(path("root"));
  ASSERT_EQ(bytes.size(), 56u + 4 + 4 + 32 + 4 + 8);
  EXPECT_EQ(at_offset<double>(bytes, 0), 0.25);
  EXPECT_EQ(at_offset<int64_t>(bytes, 8), 1);
  EXPECT_EQ(at_offset<int32_t>(bytes, 20), 0);  // depth
  EXPECT_EQ(at_offset<int32_t>(bytes, 24), 1);
  EXPECT_EQ(at_offset<int32_t>(bytes, 28), 170901);
  EXPECT_EQ(at_offset<uint32_t>(bytes, 56), 4u);
  EXPECT_EQ(bytes.substr(60, 4), "size");
  EXPECT_EQ(at_offset<double>(bytes, 64), -1.);
  EXPECT_EQ(at_offset<double>(bytes, 88), 2.);
  EXPECT_EQ(at_offset<uint32_t>(bytes, 96), 2u);
  EXPECT_EQ(at_offset<double>(bytes, 100), 1.);
  // The temporary field is gone again and no "~" file is left.
  EXPECT_EQ(list_len(all), 0);
  EXPECT_TRUE(gen::read_file(path("root~")).empty());
}

TEST_F(DumpTest, StoredFields) {
  gen::uniform_tree(1);
  EXPECT_EQ(dump_list(nullptr), nullptr);
  scalar f = new_scalar("f");
  vector face = new_face_vector("uf");
  scalar skipped = new_scalar("skipped");
  attr(skipped).no_dump = 1;
  (void)face;
  scalar* list = dump_list(all);
  ASSERT_EQ(list_len(list), 1);
  EXPECT_EQ(list[0], f);
  free(list);
  cm = new_scalar("cm");
  scalar twice[] = {f, cm, f, unity, {-1}};
  list = dump_list(twice);
  ASSERT_EQ(list_len(list), 2);
  EXPECT_EQ(list[0], cm);
  EXPECT_EQ(list[1], f);
  free(list);
}

// An adaptive snapshot with a sphere fraction and a vector field, iteration
// 12 and time 0.5, written through `dump` of `all`.
void write_adaptive(const std::string& file) {
  gen::adaptive_tree(dimension == 3 ? 5 : 7);
  gen::sphere_fraction("f");
  gen::rotation_field("u");
  iter = 12;
  t = 0.5;
  dump(file.c_str(), all, nullptr, false);
}

TEST_F(DumpTest, RestoreThenDumpIsByteIdentical) {
  register_display_event();
  write_adaptive(path("a"));
  long cells = gen::tree_cells();
  fresh_process();
  register_display_event();
  ASSERT_TRUE(restore(path("a").c_str(), all, nullptr));
  EXPECT_EQ(gen::tree_cells(), cells);
  EXPECT_EQ(iter, 12);
  EXPECT_EQ(t, 0.5);
  scalar f = lookup_field("f");
  ASSERT_GE(f.i, 0);
  EXPECT_EQ(list_len(all), 1 + dimension);
  for (scalar s : each(all)) EXPECT_EQ(attr(s).dirty, 1);
  dump(path("b").c_str(), all, nullptr, false);
  std::string a = gen::read_file(path("a")), b = gen::read_file(path("b"));
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b);
}

// The stored "size" of every cell, in the file's order, is what
// subtree_size gives, on a tree with leaves on many levels.
TEST_F(DumpTest, StoredSizesAreTheSubtreeSizes) {
  gen::adaptive_tree(dimension == 3 ? 4 : 6);
  scalar expected = new_scalar("expected");
  subtree_size(expected, false);
  char* buf = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&buf, &len);
  dump(nullptr, nullptr, fp, false);  // "size" alone
  fclose(fp);
  std::string bytes(buf, len);
  free(buf);
  const size_t cells = 56 + 4 + 4 + 32, record = 4 + 8;
  size_t n = 0;
  long refined = 0;
  tree_walk([&](const Point& p, Cell* c) {
    EXPECT_EQ(at_offset<double>(bytes, cells + n * record + 4), val(expected, p)) << n;
    n++;
    refined += !is_leaf(c);
    return !is_leaf(c);
  });
  EXPECT_EQ(bytes.size(), cells + n * record);
  EXPECT_GT(refined, 8);
}

// A uniform tree of the base level whose cell at the lower corner is
// refined down to `depth`.
void corner_refined(int base, int depth) {
  gen::uniform_tree(base);
  const double origin[3] = {X0, Y0, Z0}, box = L0 / (1 << base);
  for (int level = base; level < depth; level++) {
    std::vector<Point> inside;
    foreach_leaf([&](const Point& p) {
      bool in = p.level == level;
      for (int a = 0; a < dimension; a++) in = in && gen::centre(p, a) < origin[a] + box;
      if (in) inside.push_back(p);
    });
    for (const Point& p : inside)
      if (is_leaf(cell_at(p))) refine_cell(p, nullptr, 0);
  }
  update_cache();
}

// Every record, in the file's order, is the cell that a pre-order walk
// meets: its flags word, its subtree size, then the listed fields in the
// list's order. The records are filled in pieces of subtrees, in parallel,
// and go out in runs of whole pieces: the cases have pieces above and below
// the level where the tree is cut into them, fields out of slot order, and
// one subtree of so many large records that a write cannot hold it (it is
// split, twice in 2D) among several runs.
TEST_F(DumpTest, EveryRecordIsTheCellInWalkOrder) {
  struct Case {
    const char* what;
    bool corner;  // else adaptive
    int depth;
    int fields;   // stored, listed last slot first
  };
  const Case cases[] = {
      {"adaptive, three fields", false, dimension == 3 ? 5 : 7, 3},
      {"one deep corner, records larger than a write holds", true, dimension == 3 ? 8 : 13,
       dimension == 3 ? 120 : 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_process();
    if (c.corner)
      corner_refined(dimension == 3 ? 4 : 6, c.depth);
    else
      gen::adaptive_tree(c.depth);
    std::vector<scalar> list;
    for (int k = 0; k < c.fields; k++)
      list.insert(list.begin(), new_scalar(("f" + std::to_string(k)).c_str()));
    list.push_back({-1});
    long n = 0;
    tree_walk([&](const Point&, Cell* cell) {
      for (size_t k = 0; k + 1 < list.size(); k++) value_ref(cell, list[k]) = n + 0.5 * k;
      n++;
      return !is_leaf(cell);
    });
    scalar expected = new_scalar("expected");
    subtree_size(expected, false);
    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    dump(nullptr, list.data(), fp, false);
    fclose(fp);
    std::string bytes(buf, len);
    free(buf);
    const size_t record = 4 + 8 * (1 + c.fields);
    ASSERT_GE(bytes.size(), n * record);
    const size_t at = bytes.size() - n * record;
    std::string want = bytes.substr(0, at);
    tree_walk([&](const Point& p, Cell* cell) {
      const uint32_t flags = is_leaf(cell) ? 2 : 0;
      want.append(reinterpret_cast<const char*>(&flags), sizeof flags);
      const double size = val(expected, p);
      want.append(reinterpret_cast<const char*>(&size), sizeof size);
      for (size_t k = 0; k + 1 < list.size(); k++) {
        const double v = val(list[k], p);
        want.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
      return !is_leaf(cell);
    });
    ASSERT_EQ(bytes.size(), want.size());
    size_t differ = 0;
    while (differ < bytes.size() && bytes[differ] == want[differ]) differ++;
    EXPECT_EQ(differ, bytes.size()) << "first difference in record " << (differ - at) / record;
  }
}

TEST_F(DumpTest, UnknownFieldsAreCreatedOnlyInAll) {
  gen::uniform_tree(2);
  scalar f = new_scalar("f"), g = new_scalar("g");
  foreach_leaf([&](const Point& p) {
    val_ref(f, p) = 1.;
    val_ref(g, p) = gen::centre(p, 0);
  });
  dump(path("fg").c_str(), all, nullptr, false);
  fresh_process();
  scalar mine = new_scalar("f");
  ASSERT_TRUE(restore(path("fg").c_str(), nullptr, nullptr));
  EXPECT_EQ(list_len(all), 1);
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(mine, p), 1.); });
  ASSERT_TRUE(restore(path("fg").c_str(), all, nullptr));
  scalar made = lookup_field("g");
  ASSERT_GE(made.i, 0);
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(made, p), gen::centre(p, 0)); });
  // The first stored field unknown, the next one in slot 0: the values
  // skip it, the cells' headers stay.
  fresh_process();
  scalar only_g = new_scalar("g");
  ASSERT_EQ(only_g.i, 0);
  ASSERT_TRUE(restore(path("fg").c_str(), nullptr, nullptr));
  tree_check();
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(only_g, p), gen::centre(p, 0)); });
}

TEST_F(DumpTest, StoredNamesMatchTheFirstFieldAndNewOnesTakeFreedSlotsFirst) {
  // Stored in this order, the name x twice.
  gen::uniform_tree(1);
  const char* names[] = {"c", "x", "a", "y", "x"};
  for (int n = 0; n < 5; n++) {
    scalar s = new_scalar(names[n]);
    foreach_leaf([&](const Point& p) { val_ref(s, p) = n + 1; });
  }
  dump(path("s").c_str(), all, nullptr, false);
  fresh_process();
  scalar a = new_scalar("a"), b = new_scalar("b"), c = new_scalar("c");
  scalar freed[] = {b, {-1}};
  delete_fields(freed);
  ASSERT_TRUE(restore(path("s").c_str(), all, nullptr));
  // a and c are matched; the first x takes b's freed slot, y and the
  // second x new ones, in the order of the file.
  std::vector<int> slots, values;
  for (scalar s : each(all)) {
    slots.push_back(s.i);
    values.push_back(static_cast<int>(val(s, child(root_point(), 0))));
  }
  const int end = c.i + 1;
  EXPECT_EQ(slots, (std::vector<int>{a.i, c.i, b.i, end, end + 1}));
  EXPECT_EQ(values, (std::vector<int>{3, 1, 2, 4, 5}));
  EXPECT_STREQ(attr(b).name, "x");
  EXPECT_STREQ(attr({end}).name, "y");
  EXPECT_STREQ(attr({end + 1}).name, "x");
  for (scalar s : each(baseblock)) EXPECT_EQ(attr(s).block, 1);
  EXPECT_EQ(list_len(baseblock), 5);
}

TEST_F(DumpTest, FieldsMissingFromASecondSnapshotBecomeZero) {
  gen::uniform_tree(1);
  scalar f = new_scalar("f");
  foreach_leaf([&](const Point& p) { val_ref(f, p) = 3.; });
  dump(path("f").c_str(), all, nullptr, false);
  scalar g = new_scalar("g");
  for (int l = 0; l <= grid->depth; l++) foreach_level(l, [&](const Point& p) { val_ref(g, p) = 5.; });
  dump(path("fg").c_str(), all, nullptr, false);
  ASSERT_TRUE(restore(path("fg").c_str(), all, nullptr));
  ASSERT_TRUE(restore(path("f").c_str(), all, nullptr));
  for (int l = 0; l <= grid->depth; l++) foreach_level(l, [&](const Point& p) { EXPECT_EQ(val(g, p), 0.); });
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(f, p), 3.); });
}

TEST_F(DumpTest, OlderVersionIsReadWithoutNamesOrOrigin) {
  gen::uniform_tree(dimension == 3 ? 2 : 3);
  scalar f = gen::sphere_fraction("f");
  vector u = gen::rotation_field("u");
  X0 = 0.;
  dump(path("new").c_str(), all, nullptr, false);
  long cells = gen::tree_cells();
  gen::write_file(path("old"), gen::to_161020(gen::read_file(path("new")), 2 + dimension));
  fresh_process();
  scalar f2 = new_scalar("other names");
  vector u2 = new_vector("v");
  X0 = 5.;
  ASSERT_TRUE(restore(path("old").c_str(), all, nullptr));
  EXPECT_EQ(X0, 5.);
  EXPECT_EQ(gen::tree_cells(), cells);
  EXPECT_EQ(f2, f);
  EXPECT_EQ(u2, u);
  fresh_process();
  gen::adaptive_tree(3);  // replaced by the restore
  gen::sphere_fraction("f");
  gen::rotation_field("u");
  ASSERT_TRUE(restore(path("old").c_str(), all, nullptr));
  dump(path("again").c_str(), all, nullptr, false);
  EXPECT_TRUE(gen::read_file(path("again")) == gen::read_file(path("new")));
}

// One record of a file with only the stored size: flags then the size.
std::string size_record(bool is_leaf) {
  std::string r(12, '\0');
  put<uint32_t>(r, 0, is_leaf ? 2u : 0u);
  return r;
}

// A snapshot that the cell-by-cell reader reads with refinements that the
// 2:1 balance adds: the far grandchild of the first child is refined, so
// the root's other children, stored as leaves, get children there, and the
// file holds their records.
std::string balance_extended_file() {
  std::string bytes(56, '\0');
  put<int64_t>(bytes, 8, 1);
  put<int32_t>(bytes, 28, 170901);
  bytes += std::string("\4\0\0\0size", 8);
  bytes += std::string(32, '\0');
  put<double>(bytes, bytes.size() - 8, 1.);  // L0
  bytes += size_record(false);               // the root
  bytes += size_record(false);               // its first child
  for (int n = 0; n < nchildren - 1; n++) bytes += size_record(true);
  bytes += size_record(false);  // the first child's far child
  for (int n = 0; n < nchildren; n++) bytes += size_record(true);
  for (int k = 1; k < nchildren; k++) {
    bytes += size_record(true);  // stored as a leaf, refined by the balance
    for (int n = 0; n < nchildren; n++) bytes += size_record(true);
  }
  return bytes;
}

// A path of refinements from the root down to `depth`, through the first
// child at every level.
void corner_path(int depth) {
  init_grid(1);
  Point p = root_point();
  for (int l = 0; l < depth; l++) {
    refine_cell(p, nullptr, 0);
    p = child(p, 0);
  }
}

// Every file restored by name (in bulk, or cell by cell where the file
// needs it) and from a caller's stream (cell by cell) gives the same tree,
// and the dump of either is the file itself where the file came from a
// dump: adaptive, periodic, 2:1-balanced trees, one whose reading the
// balance extends, and one as deep as the grid holds.
// Every position of every level's index: the cell's header, and which
// earlier position (periodic images) holds the same cell; the trees of two
// readers agree when these do.
std::vector<int64_t> index_fingerprint() {
  std::vector<int64_t> out;
  for (int l = 0; l <= grid->depth; l++) {
    const Memindex* m = grid->levels[l]->m;
    std::vector<const Cell*> seen;
    auto add = [&](const Cell* c, int i, int j, int k) {
      if (!c) return;
      auto first = std::find(seen.begin(), seen.end(), c);
      out.insert(out.end(), {l, i, j, k, c->flags, c->neighbors, c->pid, first - seen.begin()});
      if (first == seen.end()) seen.push_back(c);
    };
    for (int i = m->range_i.start; i < m->range_i.end; i++) {
      if (!index_row(m, i)) continue;
      const Memrange& rj = index_range_j(m, i);
      for (int j = rj.start; j < rj.end; j++) {
#if OCULEN_DIMENSION == 3
        if (!index_row(m, i)[j - rj.start]) continue;
        const Memrange& rk = index_range_k(m, i, j);
        for (int k = rk.start; k < rk.end; k++) add(mem_data(m, i, j, k), i, j, k);
#else
        add(mem_data(m, i, j), i, j, 0);
#endif
      }
    }
  }
  return out;
}

TEST_F(DumpTest, EveryReaderBuildsTheTreeOfTheFile) {
  enum Kind { adaptive, periodic_adaptive, periodic_uniform, uniform, extended_by_balance,
              deepest, sizes_off, shallow_depth, deep_depth };
  struct Case {
    const char* what;
    Kind kind;
  };
  const Case cases[] = {{"adaptive", adaptive},
                        {"adaptive, periodic in x and y", periodic_adaptive},
                        {"uniform, periodic on every axis", periodic_uniform},
                        {"uniform", uniform},
                        {"extended by the balance", extended_by_balance},
                        {"30 levels", deepest},
                        // Readers go by the flags alone, whatever the stored
                        // sizes and depth say.
                        {"every stored size one too many", sizes_off},
                        {"stored depth 1", shallow_depth},
                        {"stored depth 20", deep_depth}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto set_up = [&] {
      fresh_process();
      if (c.kind == periodic_adaptive || c.kind == periodic_uniform) {
        periodic(right);
        periodic(top);
      }
#if OCULEN_DIMENSION == 3
      if (c.kind == periodic_uniform) periodic(front);
#endif
    };
    set_up();
    if (c.kind == extended_by_balance) {
      gen::write_file(path("in"), balance_extended_file());
    } else {
      if (c.kind == deepest)
        corner_path(grid_max_depth);
      else if (c.kind == uniform || c.kind == periodic_uniform)
        gen::uniform_tree(dimension == 3 ? 3 : 5);
      else
        gen::adaptive_tree(dimension == 3 ? 5 : 7);
      scalar f = new_scalar("f");
      foreach_leaf([&](const Point& p) { val_ref(f, p) = p.level + 0.25 * p.i; });
      dump(path("in").c_str(), all, nullptr, false);
    }
    const std::string original = gen::read_file(path("in"));
    if (c.kind == sizes_off || c.kind == shallow_depth || c.kind == deep_depth) {
      std::string bytes = original;
      if (c.kind == sizes_off) {
        const int64_t len = at_offset<int64_t>(bytes, 8);
        size_t at = sizeof(DumpFileHeader);
        for (int64_t n = 0; n < len; n++) at += 4 + at_offset<uint32_t>(bytes, at);
        at += 4 * sizeof(double);
        for (const size_t record = 4 + 8 * len; at < bytes.size(); at += record)
          put(bytes, at + 4, at_offset<double>(bytes, at + 4) + 1);
      } else {
        put<int32_t>(bytes, offsetof(DumpFileHeader, depth), c.kind == shallow_depth ? 1 : 20);
      }
      gen::write_file(path("in"), bytes);
    }

    set_up();
    ASSERT_TRUE(restore(path("in").c_str(), all, nullptr));
    tree_check();
    if (c.kind == deepest) {
      EXPECT_EQ(grid->depth, grid_max_depth);
    }
    const std::vector<int64_t> index_by_name = index_fingerprint();
    dump(path("by_name").c_str(), all, nullptr, false);

    set_up();
    FILE* fp = fopen(path("in").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    ASSERT_TRUE(restore(nullptr, all, fp));
    fclose(fp);
    tree_check();
    EXPECT_TRUE(index_by_name == index_fingerprint());
    dump(path("by_stream").c_str(), all, nullptr, false);

    const std::string by_name = gen::read_file(path("by_name"));
    EXPECT_FALSE(by_name.empty());
    EXPECT_TRUE(by_name == gen::read_file(path("by_stream")));
    if (c.kind != extended_by_balance) {
      EXPECT_TRUE(by_name == original);
    }
  }
}

TEST_F(DumpTest, UnopenableFileChangesNothing) {
  gen::uniform_tree(1);
  Tree* before = grid;
  EXPECT_FALSE(restore(path("missing").c_str(), all, nullptr));
  EXPECT_EQ(grid, before);
}

TEST_F(DumpTest, CallerStreamIsLeftOpenAtItsPosition) {
  gen::uniform_tree(1);
  new_scalar("f");
  FILE* fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  fputs("prefix", fp);
  dump(nullptr, all, fp, false);
  long end = ftell(fp);
  fputs("suffix", fp);
  ASSERT_EQ(fseek(fp, 6, SEEK_SET), 0);
  ASSERT_TRUE(restore(nullptr, all, fp));
  EXPECT_EQ(ftell(fp), end);
  char rest[7] = {};
  EXPECT_EQ(fread(rest, 1, 6, fp), 6u);
  EXPECT_STREQ(rest, "suffix");
  fclose(fp);
}

TEST_F(DumpTest, UnbufferedDumpWritesTheFileDirectly) {
  gen::uniform_tree(1);
  dump(path("direct").c_str(), all, nullptr, true);
  EXPECT_FALSE(gen::read_file(path("direct")).empty());
  EXPECT_TRUE(gen::read_file(path("direct~")).empty());
}

// ---------------------------------------------------------------------------
// Malformed files

// A small valid snapshot: depth 1, the fields "f" and "g", and where its
// parts start.
struct Sample {
  std::string bytes;
  size_t names, coordinates, cells, record;
};

Sample sample_file(const std::string& file) {
  gen::uniform_tree(1);
  new_scalar("f");
  new_scalar("g");
  dump(file.c_str(), all, nullptr, false);
  Sample s;
  s.bytes = gen::read_file(file);
  s.names = 56;
  s.coordinates = 56 + (4 + 4) + (4 + 1) + (4 + 1);
  s.cells = s.coordinates + 32;
  s.record = 4 + 3 * 8;
  return s;
}

// A file whose cells say "refine" down to the deepest level the grid holds
// and once more.
std::string too_deep() {
  std::string bytes(56, '\0');
  put<int64_t>(bytes, 8, 1);
  put<int32_t>(bytes, 24, 1);
  put<int32_t>(bytes, 28, 170901);
  bytes += std::string("\4\0\0\0size", 8);
  bytes += std::string(32, '\0');
  for (int l = 0; l <= dump_max_depth; l++) bytes += std::string(12, '\0');
  return bytes;
}

TEST_F(DumpTest, MalformedFiles) {
  Sample s = sample_file(path("sample"));
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  std::string wrong_version = s.bytes, zero_name = s.bytes, long_name = s.bytes,
              short_len = s.bytes, no_size = s.bytes, too_many = s.bytes;
  put<int32_t>(wrong_version, 28, 170902);
  put<uint32_t>(zero_name, s.names + 8, 0);
  put<uint32_t>(long_name, s.names + 8, 1u << 30);
  put<int64_t>(no_size, 8, 0);
  put<int64_t>(too_many, 8, int64_t(1) << 40);
  std::string old = gen::to_161020(s.bytes, 3);
  std::string old_least = old, least = s.bytes;
  put<int64_t>(old, 8, 5);
  // The least length: one less wraps around as the stored word does.
  put<int64_t>(old_least, 8, INT64_MIN);
  put<int64_t>(least, 8, INT64_MIN);
  const Case cases[] = {
      {"short header", s.bytes.substr(0, 40), "restore(): error: expecting header\n"},
      {"empty file", "", "restore(): error: expecting header\n"},
      {"wrong version", wrong_version,
       "restore(): error: file version mismatch: 170902 (file) != 170901 (code)\n"},
      {"old version, wrong length", old,
       "restore(): error: the list lengths don't match: 4 (file) != 1 (code)\n"},
      {"no values per cell", no_size,
       "restore(): error: the list lengths don't match: -1 (file) != 1 (code)\n"},
      {"more fields than slots", too_many,
       "restore(): error: the list lengths don't match: 1099511627775 (file) != 1 (code)\n"},
      {"the least length", least,
       "restore(): error: the list lengths don't match: 9223372036854775807 (file) != 1 (code)\n"},
      {"old version, the least length", old_least,
       "restore(): error: the list lengths don't match: 9223372036854775807 (file) != 1 (code)\n"},
      {"cut before a name length", s.bytes.substr(0, s.names + 8 + 2),
       "restore(): error: expecting len\n"},
      {"zero-length name", zero_name, "restore(): error: expecting s.name\n"},
      {"name beyond the cap", long_name, "restore(): error: expecting s.name\n"},
      {"cut inside a name", s.bytes.substr(0, s.names + 4 + 2), "restore(): error: expecting s.name\n"},
      {"cut inside the coordinates", s.bytes.substr(0, s.coordinates + 20),
       "restore(): error: expecting coordinates\n"},
      {"no cells", s.bytes.substr(0, s.cells), "restore(): error: expecting 'flags'\n"},
      {"cut inside the flags", s.bytes.substr(0, s.cells + 2), "restore(): error: expecting 'flags'\n"},
      {"cut inside the stored size", s.bytes.substr(0, s.cells + 4 + 3),
       "restore(): error: expecting a scalar\n"},
      {"cut inside the last cell", s.bytes.substr(0, s.bytes.size() - 3),
       "restore(): error: expecting a scalar\n"},
      {"cut after a refined cell", s.bytes.substr(0, s.cells + s.record),
       "restore(): error: expecting 'flags'\n"},
      {"tree deeper than the grid holds", too_deep(),
       "restore(): error: the tree is deeper than 30 levels, the most the grid can hold\n"},
  };

  // The state that a failed restore must leave: a tree of depth 2, one
  // field of value 7 and a shifted origin.
  fresh_process();
  gen::uniform_tree(2);
  scalar f = new_scalar("f");
  foreach_leaf([&](const Point& p) { val_ref(f, p) = 7.; });
  X0 = 3.;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gen::write_file(path("bad"), c.bytes);
    Tree* before = grid;
    size_t bytes = datasize;
    testing::internal::CaptureStderr();
    {
      FatalScope scope;
      EXPECT_THROW(restore(path("bad").c_str(), all, nullptr), FatalError);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(grid, before);
    EXPECT_EQ(datasize, bytes);
    EXPECT_EQ(list_len(all), 1);
    EXPECT_EQ(lookup_field("g").i, -1);
    EXPECT_EQ(X0, 3.);
    EXPECT_EQ(L0, 1.);
    EXPECT_EQ(grid->depth, 2);
    foreach_leaf([&](const Point& p) { EXPECT_EQ(val(f, p), 7.); });
  }
  // The grid is still usable: a good file restores into it.
  ASSERT_TRUE(restore(path("sample").c_str(), all, nullptr));
  EXPECT_EQ(grid->depth, 1);
  EXPECT_EQ(X0, 0.);
}

TEST_F(DumpTest, MalformedFileEndsTheProgramWithStatus1) {
  gen::write_file(path("bad"), "short");
  EXPECT_EXIT(restore(path("bad").c_str(), all, nullptr), testing::ExitedWithCode(1),
              "^restore\\(\\): error: expecting header\n$");
}

// ---------------------------------------------------------------------------
// Failed writes

// Dumps `all` with files limited to `bytes`, writes beyond failing.
void dump_with_file_limit(const std::string& file, rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
  dump(file.c_str(), all, nullptr, false);
}

TEST_F(DumpTest, FailedWriteKeepsThePreviousFile) {
  gen::uniform_tree(dimension == 3 ? 3 : 5);
  new_scalar("f");
  dump(path("snap").c_str(), all, nullptr, false);
  std::string good = gen::read_file(path("snap"));
  ASSERT_GT(good.size(), 8192u);
  new_scalar("g");
  EXPECT_EXIT(dump_with_file_limit(path("snap"), 4096), testing::ExitedWithCode(1),
              "dump\\(\\): error while writing .*: File too large");
  EXPECT_TRUE(gen::read_file(path("snap")) == good);
  EXPECT_LE(gen::read_file(path("snap~")).size(), 4096u);
}

TEST_F(DumpTest, FailedWriteToAStreamFailsTheCommand) {
  gen::uniform_tree(1);
  new_scalar("f");
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  testing::internal::CaptureStderr();
  {
    FatalScope scope;
    EXPECT_THROW(dump(nullptr, all, full, false), FatalError);
  }
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text.rfind("dump(): error while writing ", 0), 0u) << text;
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  fclose(full);
  // The temporary field is deleted on the failure path too.
  EXPECT_EQ(list_len(all), 1);
  FatalScope scope;
  EXPECT_THROW(dump(path("no/such/dir").c_str(), all, nullptr, false), FatalError);
}

// ---------------------------------------------------------------------------
// The event schedule

// What the scheduler holds after a restore.
struct Schedule {
  int iter, inext;
  double t, tnext;
  std::vector<int> i;
  std::vector<double> times;
  bool operator==(const Schedule&) const = default;
};

Schedule schedule() {
  Schedule s{iter, inext, t, tnext, {}, {}};
  for (Event* ev = Events; !ev->last; ev++) {
    s.i.push_back(ev->i);
    s.times.push_back(ev->t);
  }
  return s;
}

int list_iterations[] = {3, 7, 40, -1};
double list_times[] = {0.1, 0.2, 0.7, -1};

void register_events(bool with_lists) {
  register_display_event();
  if (!with_lists) return;
  Event ev = {};
  ev.iterations = list_iterations;
  ev.name = "at iterations";
  event_register(ev);
  Event tv = {};
  tv.times = list_times;
  tv.name = "at times";
  event_register(tv);
}

// The scheduler steps that restore's catching up stands for, one by one.
void step_events(int stored_iter, double stored_t) {
  while (iter < stored_iter) {
    if (!events(false)) break;
    iter = inext;
  }
  events(false);
  while (t < stored_t) {
    if (!events(false)) break;
    t = tnext;
  }
  t = stored_t;
  events(false);
}

TEST_F(DumpTest, CatchingUpTheScheduleMatchesStepping) {
  for (bool lists : {false, true}) {
    SCOPED_TRACE(lists ? "with lists" : "display event only");
    fresh_process();
    gen::uniform_tree(0);
    iter = 57;
    t = 0.5;
    dump(path("s").c_str(), all, nullptr, false);
    iter = 0;
    t = 0.;
    register_events(lists);
    ASSERT_TRUE(restore(path("s").c_str(), all, nullptr));
    Schedule fast = schedule();
    fresh_process();
    iter = 0;
    t = 0.;
    register_events(lists);
    step_events(57, 0.5);
    EXPECT_TRUE(fast == schedule());
    EXPECT_EQ(fast.iter, 57);
  }
}

TEST_F(DumpTest, ABillionIterationsNeedNoBillionSteps) {
  gen::uniform_tree(0);
  iter = 1000000000;
  dump(path("s").c_str(), all, nullptr, false);
  fresh_process();
  register_display_event();
  ASSERT_TRUE(restore(path("s").c_str(), all, nullptr));
  EXPECT_EQ(iter, 1000000000);
  EXPECT_EQ(Events[0].i, 1000000001);
}

TEST_F(DumpTest, CatchingUpStopsWithinTheIterationRange) {
  // The last step of a catch-up to the largest iteration would take the
  // display event's next iteration beyond it: the catch-up ends one short,
  // where every step stays in range.
  for (int stored : {INT_MAX - 2, INT_MAX - 1, INT_MAX}) {
    fresh_process();
    gen::uniform_tree(0);
    iter = stored;
    t = 0.25;
    dump(path("s").c_str(), all, nullptr, false);
    fresh_process();
    register_display_event();
    ASSERT_TRUE(restore(path("s").c_str(), all, nullptr));
    EXPECT_EQ(iter, std::min(stored, INT_MAX - 1)) << stored;
    EXPECT_EQ(Events[0].i, std::min(stored, INT_MAX - 1) + 1) << stored;
    EXPECT_EQ(t, 0.25);
  }
}

TEST_F(DumpTest, ATimeBeyondEveryScheduleEndsTheCatchingUp) {
  // Only the display event, which steps by iteration: the time schedule is
  // "never", below these stored times, which once made restore loop for ever.
  for (double stored : {1e31, 1e300, HUGE_VAL}) {
    fresh_process();
    gen::uniform_tree(0);
    iter = 3;
    t = stored;
    dump(path("s").c_str(), all, nullptr, false);
    fresh_process();
    register_display_event();
    ASSERT_TRUE(restore(path("s").c_str(), all, nullptr));
    EXPECT_EQ(t, stored);
    EXPECT_EQ(iter, 3);
  }
}

TEST_F(DumpTest, TimeIsTheStoredOneWithoutEvents) {
  gen::uniform_tree(0);
  iter = 9;
  t = 2.5;
  dump(path("s").c_str(), all, nullptr, false);
  fresh_process();
  ASSERT_TRUE(restore(path("s").c_str(), all, nullptr));
  EXPECT_EQ(t, 2.5);
  EXPECT_EQ(iter, 0);  // only the schedule moves the iteration
}

}  // namespace
}  // namespace oc
