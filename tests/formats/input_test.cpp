// Raster readers: PGM images of both kinds, ESRI ASCII grids with their
// border, smoothing, interpolation and wrapping, and the exact error of
// every malformed file, after which the field is unchanged.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fatal.h"
#include "grid/tree.h"
#include "formats/input.h"
#include "formats/output_field.h"
#include "formats/snapshot_fixture.h"
#include "formats/snapshot_gen.h"

namespace oc {
namespace {

using InputTest = SnapshotTest;

// A read-only stream over the bytes (kept alive by the object).
class Source {
 public:
  // The members are set up in declaration order, so bytes_ must stay ahead of fp_: the stream
  // reads the member's own buffer, not the argument. The size is passed explicitly, so zero bytes
  // inside binary samples do not cut the file short.
  explicit Source(std::string bytes)
      : bytes_(std::move(bytes)), fp_(fmemopen(bytes_.data(), bytes_.size(), "r")) {}
  // The body runs before the members are destroyed, so the stream closes while its buffer still
  // exists. The null test is needed because closing a null stream is undefined.
  ~Source() {
    if (fp_) fclose(fp_);
  }
  // The pointer is borrowed: the object closes the stream itself, so a test must not.
  FILE* fp() { return fp_; }

 private:
  std::string bytes_;
  FILE* fp_;
};

// The value of f in the leaf at (x, y), in the middle plane in three
// dimensions.
double at(scalar f, double x, double y) {
#if OCULEN_DIMENSION == 3
  return val(f, locate(x, y, 0.5));
#else
  return val(f, locate(x, y));
#endif
}

// Every leaf's value, to see that a failure changes nothing.
std::vector<double> leaf_values(scalar f) {
  // Values come in traversal order, so two results can be compared only while the tree stays the
  // same. The tests build the tree once and then call this before and after the read.
  std::vector<double> v;
  foreach_leaf([&](const Point& p) { v.push_back(val(f, p)); });
  return v;
}

void fill(scalar f, double v) {
  foreach_leaf([&](const Point& p) { val_ref(f, p) = v; });
}

// ---------------------------------------------------------------------------
// PGM

TEST_F(InputTest, PgmTextWithComment) {
  gen::uniform_tree(1);
  scalar f = new_scalar("f");
  Source in("P2\n# a comment\n2 2\n255\n0 255\n51 102\n");
  // The expected value is 1 - sample / maxval, so 0 becomes 1, 255 becomes 0 and 51 becomes 0.8.
  // The last argument is the width the image takes in the domain.
  input_pgm(f, in.fp(), 0., 0., 1.);
  EXPECT_DOUBLE_EQ(at(f, 0.25, 0.75), 1.);         // top row first
  EXPECT_DOUBLE_EQ(at(f, 0.75, 0.75), 0.);
  EXPECT_DOUBLE_EQ(at(f, 0.25, 0.25), 1. - 51. / 255.);
  EXPECT_DOUBLE_EQ(at(f, 0.75, 0.25), 1. - 102. / 255.);
  // Text samples are taken as written, even beyond maxval.
  Source beyond("P2\n1 1\n255\n510\n");
  // A single pixel covers the whole domain here, so one leaf is enough to look at: 1 - 510 / 255 =
  // -1.
  input_pgm(f, beyond.fp(), 0., 0., 1.);
  EXPECT_DOUBLE_EQ(at(f, 0.75, 0.75), -1.);
}

TEST_F(InputTest, PgmBinaryWideSamplesAndOutside) {
  gen::uniform_tree(1);
  scalar f = new_scalar("f");
  // The nonzero start value shows that the reader writes leaves outside the image as well: they
  // must end at 0, not stay at 7.
  fill(f, 7.);
  // One pixel over the lower-left quarter of the domain, read most
  // significant byte first.
  Source in(std::string("P5\n1 1\n65535\n\x01\x00", 16));
  input_pgm(f, in.fp(), 0., 0., 0.5);
  // The bytes 01 00 make 256 with the high byte first; the opposite order would make 1.
  EXPECT_DOUBLE_EQ(at(f, 0.25, 0.25), 1. - 256. / 65535.);
  EXPECT_EQ(at(f, 0.75, 0.25), 0.);
  EXPECT_EQ(at(f, 0.25, 0.75), 0.);
  // The length counts 11 header bytes and 2 samples. Built from the literal alone, the string
  // would end at the zero sample.
  Source bytes(std::string("P5\n2 1\n255\n\x00\xff", 13));
  // Two pixels across a width of 1 are 0.5 wide and 0.5 high, so the single row reaches up to y =
  // 0.5.
  input_pgm(f, bytes.fp(), 0., 0., 1.);
  EXPECT_DOUBLE_EQ(at(f, 0.25, 0.25), 1.);
  EXPECT_DOUBLE_EQ(at(f, 0.75, 0.25), 0.);
  EXPECT_EQ(at(f, 0.75, 0.75), 0.);  // above the one-row image
}

TEST_F(InputTest, PgmMalformedImages) {
  gen::uniform_tree(1);
  scalar f = new_scalar("f");
  fill(f, 3.);
  const std::vector<double> before = leaf_values(f);
  // The count in a message is of complete samples: three bytes with a maxval of 65535 hold one
  // two-byte sample and a half, so the message says 1. Text stops at the first token that is not a
  // number.
  struct Case {
    std::string bytes, message;
  } cases[] = {
      {"", "input_pgm: could not read magic number\n"},
      {"P5 4 4 255\n", "input_pgm: magic number 'P5 4 4 255\n' does not match PGM\n"},
      {"P6\n2 2\n255\n", "input_pgm: magic number 'P6\n' does not match PGM\n"},
      {"P2\n# only comments\n", "input_pgm: could not read width and height\n"},
      {"P2\nwide high\n255\n", "input_pgm: could not read width and height\n"},
      {"P2\n0 2\n255\n", "input_pgm: could not read width and height\n"},
      {"P2\n-3 2\n255\n", "input_pgm: could not read width and height\n"},
      {"P2\n2 2\n", "input_pgm: could not read maxval\n"},
      {"P2\n2 2\n0\n0 0 0 0\n", "input_pgm: could not read maxval\n"},
      {"P2\n2 2\n255\n1 2 3", "input_pgm: read only 3 values\n"},
      {"P2\n2 2\n255\n1 2 x 4", "input_pgm: read only 2 values\n"},
      {std::string("P5\n2 2\n255\n\x01\x02", 13), "input_pgm: read only 2 values\n"},
      {std::string("P5\n2 2\n65535\n\x01\x00\x02", 16), "input_pgm: read only 1 values\n"},
      // Sizes far beyond what the file holds are not allocated up front.
      {"P5\n100000 100000\n255\nabc", "input_pgm: read only 3 values\n"},
  };
  // EXPECT_THROW relies on this scope, under which a fatal error arrives as a FatalError
  // exception.
  FatalScope scope;
  for (const Case& c : cases) {
    // Each case gets its own stream, since a failed read may leave the position anywhere.
    Source in(c.bytes);
    // Only one capture of stderr can be active at a time, so each one started here is collected
    // before the next case.
    testing::internal::CaptureStderr();
    EXPECT_THROW(input_pgm(f, in.fp(), 0., 0., 1.), FatalError) << c.bytes;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.bytes;
    // Comparing whole vectors also catches a reader that stored some samples before it met the
    // error.
    EXPECT_EQ(leaf_values(f), before) << c.bytes;
  }
}

// ---------------------------------------------------------------------------
// ESRI ASCII grid

std::string grd(int nx, int ny, double x0, double y0, double cellsize, const std::string& rows,
                const char* ndv = "-9999") {
  // The rows are appended as given, top row first, and are not checked against nx and ny; the
  // malformed cases depend on that to declare more values than they supply.
  char header[256];
  snprintf(header, sizeof header,
           "ncols %d\nnrows %d\nxllcorner %g\nyllcorner %g\ncellsize %g\nnodata_value %s\n", nx,
           ny, x0, y0, cellsize, ndv);
  return header + rows;
}

TEST_F(InputTest, GrdRoundTripThroughTheWriter) {
  gen::uniform_tree(2);
  scalar f = new_scalar("f"), g = new_scalar("g");
  // The weight of 10 makes a swap of axes visible: the centre (0.125, 0.375) holds 3.875 while
  // (0.375, 0.125) holds 1.625. These values need just three decimals, so they survive being
  // printed as text.
  foreach_leaf([&](const Point& p) { val_ref(f, p) = gen::centre(p, 0) + 10 * gen::centre(p, 1); });
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  const double box[2][2] = {{0., 0.}, {1., 1.}};
  output_grd(f, out, 0.25, false, box, {-1});
  // The text pointer and size are settled once the stream is flushed or closed, so this comes
  // before their use. The buffer then belongs to the test, which copies it into the source before
  // freeing it.
  fclose(out);
  Source in(std::string(text, size));
  free(text);
  testing::internal::CaptureStderr();
  input_grd(g, in.fp(), nullptr, false, false, false, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the raster covers the domain
  foreach_leaf([&](const Point& p) { EXPECT_DOUBLE_EQ(val(g, p), val(f, p)); });
}

TEST_F(InputTest, GrdBilinearBetweenCellValues) {
  gen::uniform_tree(1);
  scalar f = new_scalar("f");
  Source in(grd(2, 2, 0., 0., 0.5, "3 4\n1 2\n"));
  input_grd(f, in.fp(), nullptr, true, false, false, 0);
  // The values act as if placed at the lower-left corners of their cells, so this leaf lies midway
  // between 1, 2, 3 and 4.
  EXPECT_DOUBLE_EQ(at(f, 0.25, 0.25), 2.5);
  // To the right of the last column the border supplies 2 and 4 again, giving (2 + 2 + 4 + 4) / 4
  // = 3.
  EXPECT_DOUBLE_EQ(at(f, 0.75, 0.25), 3.);   // the border repeats the last column
  EXPECT_DOUBLE_EQ(at(f, 0.25, 0.75), 3.5);
  EXPECT_DOUBLE_EQ(at(f, 0.75, 0.75), 4.);
  Source cells(grd(2, 2, 0., 0., 0.5, "3 4\n1 2\n"));
  // Without interpolation a leaf takes the value of the raster cell that contains it.
  input_grd(f, cells.fp(), nullptr, false, false, false, 0);
  EXPECT_EQ(at(f, 0.25, 0.25), 1.);
  EXPECT_EQ(at(f, 0.75, 0.75), 4.);
}

TEST_F(InputTest, GrdNodataInsideOutsideValueBeyond) {
  gen::uniform_tree(1);
  scalar f = new_scalar("f");
  // One column over the left half of the domain.
  Source in(grd(1, 2, 0., 0., 0.5, "-9999\n-9999\n"));
  testing::internal::CaptureStderr();
  // The last argument, 7, applies beyond the raster only. Missing cells inside it keep the file's
  // own nodata value.
  input_grd(f, in.fp(), nullptr, false, false, false, 0, 7.);
  std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("warning: raster data is not covering all the simulation area\n"),
            std::string::npos);
  // The message has to start with its source location; the rest of that prefix is left open.
  EXPECT_EQ(warning.find("src/input:"), 0u);
  EXPECT_EQ(at(f, 0.25, 0.25), -9999.);
  EXPECT_EQ(at(f, 0.25, 0.75), -9999.);
  EXPECT_EQ(at(f, 0.75, 0.25), 7.);
  // The default outside value is the file's nodata value.
  Source again(grd(1, 2, 0., 0., 0.5, "1\n2\n", "-1"));
  testing::internal::CaptureStderr();
  input_grd(f, again.fp(), nullptr, false, false, false, 0);
  // The text is dropped, but the capture still has to be ended before another can start.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(at(f, 0.75, 0.75), -1.);
  EXPECT_EQ(at(f, 0.25, 0.75), 1.);
}

TEST_F(InputTest, GrdPeriodicDirectionsWrap) {
  gen::uniform_tree(1);
  scalar f = new_scalar("f");
  Source in(grd(1, 1, 0., 0., 0.5, "5\n"));
  testing::internal::CaptureStderr();
  // The raster covers a quarter of the domain, and the outside value 0 would show up in the other
  // three leaves if wrapping failed. Wrapped points count as covered, hence no warning.
  input_grd(f, in.fp(), nullptr, false, true, true, 0, 0.);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (double x : {0.25, 0.75})
    for (double y : {0.25, 0.75}) EXPECT_EQ(at(f, x, y), 5.) << x << "," << y;
}

TEST_F(InputTest, GrdSmoothingPass) {
  gen::uniform_tree(3);
  scalar f = new_scalar("f");
  std::string rows;
  // Rows run from 7 down to 0 because the file lists the top row first, while r counts from the
  // bottom.
  for (int r = 7; r >= 0; r--) {
    for (int c = 0; c < 8; c++) rows += r == 4 && c == 3 ? "4 " : "-9999 ";
    rows += "\n";
  }
  Source in(grd(8, 8, 0., 0., 0.125, rows));
  input_grd(f, in.fp(), nullptr, false, false, false, 1);
  foreach_leaf([&](const Point& p) {
    // Leaf indices include the ghost layers; taking them off gives the raster column and row, as
    // the 8 by 8 leaves match the 0.125 cells one to one.
    int c = p.i - GHOSTS, r = p.j - GHOSTS;
    // A pass averages the valid neighbours without the cell itself. The eight cells around the
    // lone 4 therefore become 4, while that cell has no valid neighbour and becomes nodata.
    bool neighbour = std::abs(c - 3) <= 1 && std::abs(r - 4) <= 1 && !(c == 3 && r == 4);
    EXPECT_EQ(val(f, p), neighbour ? 4. : -9999.) << c << "," << r;
  });
}

TEST_F(InputTest, GrdBorderFill) {
  // A border cell copies its nearest inner cell in a direction that is not periodic, and the one
  // at the opposite side in a periodic one. With both periodic, the lower-left corner takes the
  // upper-right value, 4.
  struct Case {
    bool px, py;
    double expected[4][4];  // rows bottom first
  } cases[] = {
      {false, false, {{1, 1, 2, 2}, {1, 1, 2, 2}, {3, 3, 4, 4}, {3, 3, 4, 4}}},
      {true, false, {{2, 1, 2, 1}, {2, 1, 2, 1}, {4, 3, 4, 3}, {4, 3, 4, 3}}},
      {false, true, {{3, 3, 4, 4}, {1, 1, 2, 2}, {3, 3, 4, 4}, {1, 1, 2, 2}}},
      {true, true, {{4, 3, 4, 3}, {2, 1, 2, 1}, {4, 3, 4, 3}, {2, 1, 2, 1}}},
  };
  for (const Case& c : cases) {
    // The border starts at 0, a value not found inside, so a cell left unfilled fails the
    // comparison.
    double block[4][4] = {{0, 0, 0, 0}, {0, 1, 2, 0}, {0, 3, 4, 0}, {0, 0, 0, 0}};
    // The function takes an array of row pointers, so its writes land in block.
    double* rows[4] = {block[0], block[1], block[2], block[3]};
    bc_grd(rows, 2, 2, c.px, c.py);
    for (int r = 0; r < 4; r++)
      for (int k = 0; k < 4; k++)
        EXPECT_EQ(block[r][k], c.expected[r][k]) << c.px << c.py << " " << r << "," << k;
  }
}

TEST_F(InputTest, GrdMalformedGrids) {
  gen::uniform_tree(1);
  scalar f = new_scalar("f");
  fill(f, 3.);
  const std::vector<double> before = leaf_values(f);
  // Positions in the messages are row, then column, with rows counted from the bottom. In a 2 by 2
  // grid holding "1 2" and "3", row 1 is complete and the missing value is 0,1.
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "input_grd(): error reading 'nx'\n"},
      {"ncols two\n", "input_grd(): error reading 'nx'\n"},
      {"ncols 0\nnrows 1\n", "input_grd(): error reading 'nx'\n"},
      {"ncols 2\n", "input_grd(): error reading 'ny'\n"},
      {"ncols 2\nnrows -1\n", "input_grd(): error reading 'ny'\n"},
      {"ncols 2\nnrows 2\nxllcorner\n", "input_grd(): error reading 'XG0'\n"},
      {"ncols 2\nnrows 2\nxllcorner 0\n", "input_grd(): error reading 'YG0'\n"},
      {"ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\n", "input_grd(): error reading 'DeltaGRD'\n"},
      {"ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 0\nnodata_value 1\n",
       "input_grd(): error reading 'DeltaGRD'\n"},
      {"ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n",
       "input_grd(): error reading 'ndv'\n"},
      {std::string(150, 'k') + " 2\n", "input_grd(): error reading 'nx'\n"},
      {grd(2, 2, 0, 0, 0.5, "1 2\n3"), "input_grd(): error reading value 0,1\n"},
      {grd(2, 2, 0, 0, 0.5, ""), "input_grd(): error reading value 1,0\n"},
      {grd(2, 2, 0, 0, 0.5, "1 2\nx 4\n"), "input_grd(): error reading value 0,0\n"},
      {grd(100000, 100000, 0, 0, 0.5, "1 2 3\n"), "input_grd(): error reading value 99999,3\n"},
  };
  for (const Case& c : cases) {
    Source in(c.text);
    testing::internal::CaptureStderr();
    // No exception is expected here, unlike in the PGM cases: the grid reader prints its message
    // and returns. Asking for two smoothing passes must not alter the field either.
    input_grd(f, in.fp(), nullptr, false, false, false, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.text;
    EXPECT_EQ(leaf_values(f), before) << c.text;
  }
  // A file that cannot be opened is fatal.
  std::string missing = path("missing.grd");
  // The scope starts after the loop, as the failure to open a file is the one case here that must
  // throw.
  FatalScope scope;
  testing::internal::CaptureStderr();
  EXPECT_THROW(input_grd(f, nullptr, missing.c_str(), false, false, false, 0), FatalError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), missing + ": No such file or directory\n");
}

TEST_F(InputTest, GrdFromNamedFile) {
  gen::uniform_tree(1);
  scalar f = new_scalar("f");
  gen::write_file(path("a.grd"), grd(2, 2, 0., 0., 0.5, "3 4\n1 2\n"));
  input_grd(f, nullptr, path("a.grd").c_str(), false, false, false, 0);
  // The lower line of the file, "1 2", is the bottom row, so the right-hand leaf holds 2.
  EXPECT_EQ(at(f, 0.75, 0.25), 2.);
}

}  // namespace
}  // namespace oc
