// zov simulation files: the writer's exact header and records, the
// rotation of vector components, round trips through the reader, the
// matching of variables, the time, and the exact error of every malformed
// file, after which the previous tree and fields are whole.
#include <signal.h>
#include <sys/resource.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fatal.h"
#include "grid/tree.h"
#include "formats/snapshot_fixture.h"
#include "formats/snapshot_gen.h"
#include "grid/utils.h"
#include "formats/zov.h"

namespace oc {
namespace {

using ZovTest = SnapshotTest;

// What output_zov writes to a stream.
std::string written(const scalar* list, bool renaming) {
  // The stream owns the buffer while it is open. data and size are final only once fclose has
  // flushed it, so the copy is made after that, and the buffer is then the caller's to free.
  char* data = nullptr;
  size_t size = 0;
  FILE* fp = open_memstream(&data, &size);
  output_zov(fp, list, nullptr, renaming);
  fclose(fp);
  std::string bytes(data, size);
  free(data);
  return bytes;
}

// Reads the bytes with input_zov from a stream.
void read_bytes(const std::string& bytes, const scalar* list) {
  // fmemopen may refuse a length of 0, so an empty input is opened over one byte, the string's
  // terminating null, and getc then consumes it. The reader thus meets end of file on its first
  // read.
  FILE* fp = fmemopen(const_cast<char*>(bytes.data()), bytes.size() ? bytes.size() : 1, "r");
  ASSERT_NE(fp, nullptr);
  if (bytes.empty()) getc(fp);
  input_zov(fp, list, nullptr);
  fclose(fp);
}

template <typename T>
std::string raw(T v) {
  // Bytes are taken in the host's order and without padding, so records built here match those
  // written on the same machine.
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// One cell record: flags, -1, values.
std::string record(uint32_t flags, std::initializer_list<double> values) {
  // A record takes 4 + 8 + 8 n bytes for n values. With one value that is 20 bytes.
  std::string r = raw(flags) + raw(-1.);
  for (double v : values) r += raw(v);
  return r;
}

// Closes the simulation block and opens the box. The binary records start right after its last
// newline, so the tests also search for this text to find where the cells begin.
const std::string box_line = "}\nZovBox { x = 0 y = 0 z = 0 } {\n";

// The body lands inside the simulation block, before the brace that box_line starts with, which is
// where a Time block has to be.
std::string header_of(const std::string& variables, const std::string& body = "") {
  return "1 0 ZovSimulation ZovBox ZovGEdge { binary = 1 variables = " + variables + " } {\n" +
         body + box_line;
}

TEST_F(ZovTest, ReplaceAndRenaming) {
  // The single letters replace a whole name only: u.x becomes U, but uu.x and u.xx merely have
  // their dot replaced. Every dot is replaced, as in a.b.c, and an empty name stays empty.
  struct Case {
    const char* in;
    bool renaming;
    const char* out;
  } cases[] = {{"u.x", true, "U"},     {"u.y", true, "V"},   {"u.z", true, "W"},
               {"u.x", false, "u_x"},  {"uu.x", true, "uu_x"}, {"a.b.c", false, "a_b_c"},
               {"u.xx", true, "u_xx"}, {"", true, ""}};
  for (const Case& c : cases) {
    // The result is a separate allocation that the caller must free.
    char* s = replace(c.in, '.', '_', c.renaming);
    EXPECT_STREQ(s, c.out) << c.in;
    free(s);
  }
}

TEST_F(ZovTest, NextStringAtDepthZero) {
  // The result is the character just after the target, which is consumed, or -1 when the block or
  // the file ends first. The target may end a longer word, as Box does in ZovBox, and a partial
  // match such as Ti at end of file does not count.
  struct Case {
    const char* text;
    const char* target;
    int result;
    const char* rest;
  } cases[] = {
      {"a Time { t = 1 }", "Time", ' ', "{ t = 1 }"},
      {"{ Time } Time!x", "Time", '!', "x"},  // the first one is inside a block
      {"x } Time y", "Time", -1, "Time y"},  // the block ends first
      {"no such", "Time", -1, ""},
      {"Ti", "Time", -1, ""},
      {"ZovBox {", "Box", ' ', "{"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    FILE* fp = fmemopen(text.data(), text.size(), "r");
    EXPECT_EQ(next_string(fp, c.target), c.result) << c.text;
    // What is still unread shows exactly where the search left the stream, which callers depend on
    // to go on parsing from there.
    char rest[64] = {};
    size_t n = fread(rest, 1, sizeof rest - 1, fp);
    EXPECT_EQ(std::string(rest, n), c.rest) << c.text;
    fclose(fp);
  }
}

TEST_F(ZovTest, HeaderAndRecordsOfOneCell) {
  // Depth 0 gives a single cell, the root, which is also a leaf. Its flags are therefore 16, the
  // leaf bit, with child index 0.
  gen::uniform_tree(0);
  vector u = new_vector("u");
  scalar f = new_scalar("f");
  val_ref(u.x, root_point()) = 1.;
  val_ref(u.y, root_point()) = 2.;
  if constexpr (dimension == 3) val_ref(u[2], root_point()) = 3.;
  val_ref(f, root_point()) = nodata;
  t = 0.25;
  const char* names = dimension == 3 ? "U,V,W,f" : "U,V,f";
  const char* position = dimension == 3 ? "x = 0.5 y = 0.5 z = 0.5 " : "x = 0.5 y = 0.5 ";
  // The vector (1, 2, 3) is stored rotated as (2, -1, 3): first u.y, then minus u.x, with the
  // third component unchanged. The nodata of f is stored as the largest double.
  std::string values = dimension == 3 ? record(16, {2., -1., 3., DBL_MAX}) : record(16, {2., -1., DBL_MAX});
  EXPECT_EQ(written(all, true),
            std::string("1 0 ZovSimulation ZovBox ZovGEdge { binary = 1 ") + position +
                "variables = " + names + " } {\n  Time { t = 0.25 }\n  VariableTracerVOF f\n" +
                box_line + values + "}\n");
  // Without renaming, with a domain of size 2 moved to -1: positions in
  // domain units and the physical size.
  X0 = Y0 = Z0 = -1.;
  // The centre in domain units is -1 / 2 + 0.5 = 0, which is why the expected position changes
  // from 0.5 to 0. A size other than 1 also brings in the PhysicalParams line.
  L0 = 2.;
  std::string text = written(all, false);
  const char* moved = dimension == 3 ? "x = 0 y = 0 z = 0 " : "x = 0 y = 0 ";
  const char* plain = dimension == 3 ? "u_x,u_y,u_z,f" : "u_x,u_y,f";
  EXPECT_EQ(text.substr(0, text.find(box_line)),
            std::string("1 0 ZovSimulation ZovBox ZovGEdge { binary = 1 ") + moved + "variables = " +
                plain + " } {\n  Time { t = 0.25 }\n  PhysicalParams { L = 2 }\n" +
                "  VariableTracerVOF f\n");
  // No fields: no variables item.
  scalar none[] = {{-1}};
  // The list holds nothing but its terminator, the index -1.
  text = written(none, false);
  EXPECT_EQ(text.substr(text.find("} {"), 3), "} {");
  EXPECT_EQ(text.find("variables"), std::string::npos);
}

TEST_F(ZovTest, RecordsInDepthFirstOrderWithChildIndices) {
  gen::uniform_tree(1);
  scalar f = new_scalar("f");
  foreach_leaf([&](const Point& p) { val_ref(f, p) = p.i * 100 + p.j * 10; });
  std::string text = written(all, false);
  std::string cells = text.substr(text.find(box_line) + box_line.size());
  // Four bytes of flags, then two doubles: the -1 and the value of f.
  const size_t size = 4 + 16;
  // One record for the root, one for each child, and two bytes for the closing brace and newline.
  // With four children that is 20 x 5 + 2 = 102 bytes.
  ASSERT_EQ(cells.size(), size * (1 + nchildren) + 2);
  uint32_t flags;
  // Copying the bytes out avoids reading an integer through a char pointer. The root comes first
  // and has children, so its leaf bit is clear.
  memcpy(&flags, cells.data(), 4);
  EXPECT_EQ(flags, 0u);
  for (int n = 0; n < nchildren; n++) {
    memcpy(&flags, cells.data() + size * (1 + n), 4);
    // Leaf bit 16 plus the index of the child within its parent, so the children must follow in
    // index order.
    EXPECT_EQ(flags, 16u + n);
  }
  EXPECT_EQ(cells.substr(cells.size() - 2), "}\n");
}

TEST_F(ZovTest, VectorsAreRotatedAndReadBack) {
  gen::uniform_tree(0);
  vector u = new_vector("u");
  val_ref(u.x, root_point()) = 1.;
  val_ref(u.y, root_point()) = 2.;
  if constexpr (dimension == 3) val_ref(u[2], root_point()) = 3.;
  std::string text = written(all, false);
  // Clearing the fields first proves that the values checked below come from the text.
  reset(all, 0.);
  read_bytes(text, all);
  EXPECT_EQ(val(u.x, root_point()), 1.);
  EXPECT_EQ(val(u.y, root_point()), 2.);
  if constexpr (dimension == 3) {
    EXPECT_EQ(val(u[2], root_point()), 3.);
  }
  // The names u_x and u_y were matched to the existing components, so no field was added.
  EXPECT_EQ(list_len(all), dimension);
  // Missing values come back as the largest double, not as nodata (the
  // x component's through the inverse rotation, negated).
  val_ref(u.x, root_point()) = nodata;
  val_ref(u.y, root_point()) = nodata;
  read_bytes(written(all, false), all);
  EXPECT_EQ(val(u.x, root_point()), -DBL_MAX);
  EXPECT_EQ(val(u.y, root_point()), DBL_MAX);
}

TEST_F(ZovTest, AdaptiveRoundTripIsByteIdentical) {
  gen::adaptive_tree(dimension == 3 ? 4 : 6);
  gen::sphere_fraction("f");
  gen::rotation_field("u");
  std::string first = written(all, false);
  long cells = gen::tree_cells();
  // After this only the string and the count remain. The fields are made again in the same order,
  // f before u, because the order of the list decides the order of variables in the second text.
  fresh_process();
  new_scalar("f");
  new_vector("u");
  read_bytes(first, all);
  EXPECT_EQ(gen::tree_cells(), cells);
  for (scalar s : each(all)) EXPECT_EQ(attr(s).dirty, 1);
  // Compared as a condition so that a failure does not print two long binary strings.
  EXPECT_TRUE(written(all, false) == first);
}

TEST_F(ZovTest, UnknownVariablesAreCreatedOnlyInAll) {
  gen::uniform_tree(0);
  scalar f = new_scalar("f");
  std::string text = header_of("f,my_g") + record(16, {1., 2.}) + "}\n";
  // my_g is not in this list, so its value must be read past without being stored and without a
  // new field being made.
  scalar only_f[] = {f, {-1}};
  read_bytes(text, only_f);
  EXPECT_EQ(list_len(all), 1);
  EXPECT_EQ(val(f, root_point()), 1.);
  read_bytes(text, nullptr);  // NULL: the fields of all, none created
  EXPECT_EQ(list_len(all), 1);
  read_bytes(text, all);
  // The underscore of the file's name is turned back into a dot. A failed lookup gives the index
  // -1, hence the check before g is used.
  scalar g = lookup_field("my.g");
  ASSERT_GE(g.i, 0);
  EXPECT_EQ(val(g, root_point()), 2.);
  EXPECT_EQ(val(f, root_point()), 1.);
  // A name given twice makes one field, which takes the later values.
  read_bytes(header_of("h,h") + record(16, {3., 4.}) + "}\n", all);
  // f, my.g and h: the repeated name added one field, not two.
  EXPECT_EQ(list_len(all), 3);
  EXPECT_EQ(val(lookup_field("h"), root_point()), 4.);
}

TEST_F(ZovTest, TimeMovesOnlyThroughScheduledEvents) {
  gen::uniform_tree(0);
  new_scalar("f");
  const std::string cells = record(16, {1.}) + "}\n";
  // A time that no file below contains, so a change would show.
  t = 0.3;
  read_bytes(header_of("f") + cells, all);  // no Time block
  EXPECT_EQ(t, 0.3);
  register_display_event();
  read_bytes(header_of("f", "  Time { t = 0.75 }\n") + cells, all);
  EXPECT_EQ(t, 0.3);  // no event time is pending
  EXPECT_EQ(iter, 0);
  // The event is given the address of this array, so the array is static to outlive the test's
  // frame. The -1 ends the list.
  static double times[] = {0.5, 1., 2., -1};
  Event ev = {};
  ev.times = times;
  ev.name = "at times";
  event_register(ev);
  t = 0.;
  read_bytes(header_of("f", "  Time { t = 0.75 }\n  PhysicalParams { L = 2 }\n") + cells, all);
  // The file says 0.75, but time goes to the first scheduled time not before it: 0.5 is passed
  // over and 1 is taken. The iteration count stays at 0.
  EXPECT_EQ(t, 1.);
  EXPECT_EQ(iter, 0);
}

TEST_F(ZovTest, NamedFiles) {
  gen::uniform_tree(1);
  scalar f = gen::sphere_fraction("f");
  std::string file = path("a.zov");
  output_zov(nullptr, all, file.c_str(), false);
  std::string bytes = gen::read_file(file);
  EXPECT_EQ(bytes, written(all, false));
  const double coarse = val(f, root_point());  // the writer restricted the field
  EXPECT_GT(coarse, 0.);
  // Coarse cells have their own records, so the root's value must come back exactly from the file
  // rather than be left at 0.
  reset(all, 0.);
  input_zov(nullptr, all, file.c_str());
  EXPECT_EQ(val(f, root_point()), coarse);
  // Within this scope a fatal error is thrown as FatalError instead of ending the process, which
  // lets the test go on.
  FatalScope scope;
  std::string missing = path("missing.zov");
  testing::internal::CaptureStderr();
  EXPECT_THROW(input_zov(nullptr, all, missing.c_str()), FatalError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), missing + ": No such file or directory\n");
  testing::internal::CaptureStderr();
  EXPECT_THROW(output_zov(nullptr, all, path("no/dir").c_str(), false), FatalError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), path("no/dir") + ": No such file or directory\n");
}

// Writes the zov file of `all` with files limited to `bytes`, writes
// beyond failing.
void output_with_file_limit(const std::string& file, rlim_t bytes) {
  // By default this signal would kill the process at the limit. Ignored, it lets the write fail
  // with the error File too large, which is the path under test.
  signal(SIGXFSZ, SIG_IGN);
  // The hard limit is lowered too, and an ordinary process cannot raise it again, so this function
  // must run in a child process.
  struct rlimit limit = {bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
  output_zov(nullptr, all, file.c_str(), false);
}

TEST_F(ZovTest, FailedWritesAreFatalAndKeepThePreviousFile) {
  gen::uniform_tree(dimension == 3 ? 3 : 5);
  gen::sphere_fraction("f");
  std::string file = path("a.zov");
  output_zov(nullptr, all, file.c_str(), false);
  std::string good = gen::read_file(file);
  // The file must be well above the 4096 byte limit, so that the second write is cut off among the
  // cells.
  ASSERT_GT(good.size(), 8192u);
  // An extra field makes the new output differ from the old, so equal bytes afterwards mean that
  // the old file was not replaced.
  new_scalar("g");
  EXPECT_EXIT(output_with_file_limit(file, 4096), testing::ExitedWithCode(1),
              "^output_zov\\(\\): error while writing cells: File too large\n$");
  EXPECT_TRUE(gen::read_file(file) == good);
  // The unfinished output is looked for under the name with a tilde, where it can hold no more
  // than the limit.
  EXPECT_LE(gen::read_file(file + "~").size(), 4096u);

  // A caller's stream: the command fails with the system's reason.
  FILE* full = fopen("/dev/full", "w");
  // Every write to this device fails as if the disk were full.
  ASSERT_NE(full, nullptr);
  testing::internal::CaptureStderr();
  {
    FatalScope scope;
    EXPECT_THROW(output_zov(full, all, nullptr, false), FatalError);
  }
  std::string text = testing::internal::GetCapturedStderr();
  // A search that may match only at position 0 is a prefix test. The rest of the message is left
  // open because buffering decides at which write the error surfaces.
  EXPECT_EQ(text.rfind("output_zov(): error while writing ", 0), 0u) << text;
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  fclose(full);
}

// Records of a root cell refined down to the given depth along its first
// child, with no other cells.
std::string deep_records(int depth) {
  std::string r;
  // Flags 0 say that the cell has children, so the reader takes each record as the first child of
  // the one before. Forty records pass the limit of 30 levels, while 29 run out of bytes first.
  for (int l = 0; l < depth; l++) r += record(0, {0.});
  return r;
}

TEST_F(ZovTest, MalformedFiles) {
  const std::string good = header_of("f,g");
  // This record takes 4 + 8 + 16 = 28 bytes. Cutting off three leaves the last value with five of
  // its eight bytes.
  const std::string root_leaf = record(16, {1., 2.});
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "input_zov(): error: expecting '}'\n"},
      {"no closing brace", "1 0 Zov { binary = 1 variables = f", "input_zov(): error: expecting '}'\n"},
      {"no variables", "{ binary = 1 } {\n", "input_zov(): error: expecting 'variables'\n"},
      {"no equals sign", "{ variables f } {\n", "input_zov(): error: expecting '='\n"},
      {"no block", "{ variables = f }", "input_zov(): error: expecting '{'\n"},
      {"time without brace", "{ variables = f } {\n  Time t = 1 }\n}\n", "input_zov(): error: expecting '{'\n"},
      {"time without number", "{ variables = f } {\n  Time { t = x }\n", "input_zov(): error: expecting 't'\n"},
      {"time block open", "{ variables = f } {\n  Time { t = 1 ", "input_zov(): error: expecting '}'\n"},
      {"no box", "{ variables = f } {\n}\n", "input_zov(): error: expecting 'ZovBox'\n"},
      {"box without block", "{ variables = f } {\n}\nZovBox { x = 0 }", "input_zov(): error: expecting '{'\n"},
      {"box line unended", "{ variables = f } {\n}\nZovBox { x = 0 } {", "input_zov(): error: expecting '\n'\n"},
      {"no cells", good, "input_zov(): error: expecting 'flags'\n"},
      {"cut flags", good + "\x10\x00", "input_zov(): error: expecting 'flags'\n"},
      {"no -1", good + raw(uint32_t(16)), "input_zov(): error: expecting '-1'\n"},
      {"not -1", good + raw(uint32_t(16)) + raw(2.) + raw(1.) + raw(2.), "input_zov(): error: expecting '-1'\n"},
      {"cut values", good + root_leaf.substr(0, root_leaf.size() - 3), "input_zov(): error: expecting a scalar\n"},
      {"children missing", good + record(0, {1., 2.}) + record(16, {1., 2.}), "input_zov(): error: expecting 'flags'\n"},
      {"tree deeper than the grid holds", header_of("f") + deep_records(40),
       "input_zov(): error: the tree is deeper than 30 levels, the most the grid can hold\n"},
      {"deep tree cut short", header_of("f") + deep_records(29), "input_zov(): error: expecting 'flags'\n"},
  };

  // The state that a failed read must leave: a tree of depth 2 and one
  // field of value 7.
  gen::uniform_tree(2);
  scalar f = new_scalar("f");
  foreach_leaf([&](const Point& p) { val_ref(f, p) = 7.; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The address is kept because the old tree itself must be back in place, not a copy of it.
    Tree* before = grid;
    size_t bytes = datasize;
    testing::internal::CaptureStderr();
    {
      // The inner block ends the fatal-error scope before the state is checked.
      FatalScope scope;
      EXPECT_THROW(read_bytes(c.bytes, all), FatalError);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(grid, before);
    EXPECT_EQ(datasize, bytes);
    EXPECT_EQ(list_len(all), 1);
    // The file names g, which did not exist before, so a failed read must leave no trace of it in
    // the field table or in datasize.
    EXPECT_EQ(lookup_field("g").i, -1);
    EXPECT_EQ(grid->depth, 2);
    foreach_leaf([&](const Point& p) { EXPECT_EQ(val(f, p), 7.); });
  }
  // The grid is still usable: a good file reads into it.
  read_bytes(good + root_leaf + "}\n", all);
  // The file holds a single leaf, so the tree of depth 2 has been replaced by the root alone.
  EXPECT_EQ(grid->depth, 0);
  EXPECT_EQ(val(f, root_point()), 1.);
}

TEST_F(ZovTest, MalformedFileEndsTheProgramWithStatus1) {
  gen::uniform_tree(0);
  gen::write_file(path("bad"), "{ variables = f } {\n");
  // With no FatalScope the same error ends the process, so it is run in a child.
  EXPECT_EXIT(input_zov(nullptr, all, path("bad").c_str()), testing::ExitedWithCode(1),
              "^input_zov\\(\\): error: expecting 'ZovBox'\n$");
}

}  // namespace
}  // namespace oc
