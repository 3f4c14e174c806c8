// Field images and raster writers: image sizes, pixel colours and their
// order, black where nothing is sampled, the automatic colour range, and the
// raw fallback file.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "colormap.h"
#include "fatal.h"
#include "grid/tree.h"
#include "formats/output_field.h"
#include "formats/snapshot_fixture.h"
#include "formats/snapshot_gen.h"

namespace oc {
namespace {

using OutputFieldTest = SnapshotTest;

// Collects what a writer puts on a stream.
class Capture {
 public:
  // data_ and size_ must stay declared before fp_; otherwise their initialisers would run after
  // the stream had been given their addresses.
  Capture() : fp_(open_memstream(&data_, &size_)) {}
  // Closing may still update the buffer pointer, so the free has to come second. If the stream
  // never opened, data_ is null and freeing it does nothing.
  ~Capture() {
    if (fp_) fclose(fp_);
    free(data_);
  }
  FILE* fp() { return fp_; }
  std::string text() {
    // The buffer and its size are current only after a flush. The result is a copy because later
    // writes may move the buffer.
    fflush(fp_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* fp_;
};

// A PPM image split into its header and its pixels.
struct Image {
  int width = 0, height = 0;
  std::string pixels;
  PixelColor at(int column, int row) const {  // row 0 is the top
    // Pixels are three bytes each, row after row: column 3 of row 2 in an image 8 wide starts at
    // byte 3 * (2 * 8 + 3) = 57. The indices are not checked.
    const char* p = pixels.data() + 3 * (static_cast<size_t>(row) * width + column);
    return {static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]),
            static_cast<unsigned char>(p[2])};
  }
};

Image parse_ppm(const std::string& bytes) {
  Image image;
  // The pixels start after the second newline (scanf would skip pixel bytes
  // that look like white space).
  size_t start = 0;
  // For "P6\n8 8 255\n" the start moves to 3 and then to 11. A missing newline gives npos, and
  // adding 1 wraps it to 0, which the next test treats as failure.
  for (int k = 0; k < 2 && start != std::string::npos; k++) start = bytes.find('\n', start) + 1;
  if (start == 0 || sscanf(bytes.c_str(), "P6\n%d %d 255", &image.width, &image.height) != 2)
    return image;
  // Pixels are filled only for a header that parsed, so at() must not be used on an image returned
  // early.
  image.pixels = bytes.substr(start);
  return image;
}

// The leaf at (x, y) in the plane z = 0, where the raster writers sample.
Point leaf_at(double x, double y) {
#if OCULEN_DIMENSION == 3
  return locate(x, y, 0.);
#else
  return locate(x, y);
#endif
}

bool same(PixelColor a, PixelColor b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// A field with the value of one coordinate of the cell centre in every leaf.
scalar coordinate_field(const char* name, int axis) {
  // The tree has to exist already, since the values go into its present leaves. On a level 2 tree
  // they are 0.125, 0.375, 0.625 and 0.875.
  scalar s = new_scalar(name);
  foreach_leaf([&](const Point& p) { val_ref(s, p) = gen::centre(p, axis); });
  return s;
}

// output_ppm over a box (x0, y0)-(x1, y1) at the domain's mid plane.
void ppm(scalar f, FILE* fp, int n, const char* file, double min, double max, double spread,
         bool linear, double x0, double y0, double x1, double y1, scalar mask, colormap map) {
#if OCULEN_DIMENSION == 3
  const double box[2][3] = {{x0, y0, 0.}, {x1, y1, 0.}};
  // In three dimensions the writer takes one more argument, here 0.5, between the spread and the
  // linear switch; the rest follow in the same order as below.
  output_ppm(f, fp, n, file, min, max, spread, 0.5, linear, box, mask, map, nullptr);
#else
  const double box[2][2] = {{x0, y0}, {x1, y1}};
  output_ppm(f, fp, n, file, min, max, spread, linear, box, mask, map, nullptr);
#endif
}

TEST_F(OutputFieldTest, PpmHeightIsTruncatedThenMadeEven) {
  gen::uniform_tree(2);
  scalar f = coordinate_field("f", 0);
  // With 10 pixels across a width of 1, a height of 0.55 gives 5.5 rows, cut to 5 and raised to 6,
  // while 0.4 gives 4 and stays. Zero pixels still produce a header, with no data after it.
  struct Case {
    int n;
    double height;
    int width, rows;
  } cases[] = {{10, 0.55, 10, 6}, {10, 0.5, 10, 6}, {10, 0.4, 10, 4}, {4, 1., 4, 4}, {0, 1., 0, 0}};
  for (const Case& c : cases) {
    Capture out;
    ppm(f, out.fp(), c.n, nullptr, 0., 1., -1., false, 0., 0., 1., c.height, {-1}, jet);
    char header[64];
    snprintf(header, sizeof header, "P6\n%d %d 255\n", c.width, c.rows);
    std::string bytes = out.text();
    EXPECT_EQ(bytes.substr(0, strlen(header)), header) << c.n << " " << c.height;
    EXPECT_EQ(bytes.size(), strlen(header) + 3u * c.width * c.rows);
  }
}

TEST_F(OutputFieldTest, PpmColoursCellsTopRowFirst) {
  gen::uniform_tree(3);
  scalar y = coordinate_field("y", 1);
  double table[NCMAP][3];
  jet(table);
  Capture out;
  // With a spread of 0 the given limits 0 and 1 are the colour range, so the expected colours can
  // be worked out from the same limits.
  ppm(y, out.fp(), 8, nullptr, 0., 1., 0., false, 0., 0., 1., 1., {-1}, jet);
  Image image = parse_ppm(out.text());
  ASSERT_EQ(image.width, 8);
  ASSERT_EQ(image.height, 8);
  for (int row = 0; row < 8; row++) {
    // Row 0 is the top, with its centre at 7.5 / 8 = 0.9375, and row 7 lies at 0.0625. Column 3 is
    // an arbitrary choice, as the field varies in y alone.
    double centre = (7 - row + 0.5) / 8.;
    EXPECT_TRUE(same(image.at(3, row), colormap_color(table, centre, 0., 1.))) << row;
  }
}

TEST_F(OutputFieldTest, PpmLinearInterpolatesBetweenCells) {
  gen::uniform_tree(2);
  scalar x = coordinate_field("x", 0);
  double table[NCMAP][3];
  gray(table);
  Capture cells, linear;
  // Sixteen pixels over four cells put the pixel centres off the cell centres; with four pixels
  // the two images would not differ.
  ppm(x, cells.fp(), 16, nullptr, 0., 1., 0., false, 0., 0., 1., 1., {-1}, gray);
  ppm(x, linear.fp(), 16, nullptr, 0., 1., 0., true, 0., 0., 1., 1., {-1}, gray);
  Image a = parse_ppm(cells.text()), b = parse_ppm(linear.text());
  // Pixel 5 lies at x = 0.34375, in the cell of centre 0.375.
  EXPECT_TRUE(same(a.at(5, 8), colormap_color(table, 0.375, 0., 1.)));
  // The field is linear in x, so interpolation must return the pixel's own coordinate.
  EXPECT_TRUE(same(b.at(5, 8), colormap_color(table, 0.34375, 0., 1.)));
}

TEST_F(OutputFieldTest, PpmLeavesUncoveredAndMaskedPixelsBlack) {
  gen::uniform_tree(2);
  scalar x = coordinate_field("x", 0);
  scalar mask = new_scalar("mask");
  // Negative mask values hide a cell, which here means the lower half of the domain.
  foreach_leaf([&](const Point& p) { val_ref(mask, p) = gen::centre(p, 1) < 0.5 ? -1. : 1.; });
  Capture out;
  // The box runs from x = -1 to 1: the left half is outside the domain.
  ppm(x, out.fp(), 8, nullptr, 0., 1., 0., false, -1., 0., 1., 1., mask, jet);
  Image image = parse_ppm(out.text());
  ASSERT_EQ(image.width, 8);
  // The box is 2 wide and 1 high, so 8 columns of 0.25 leave 4 rows.
  ASSERT_EQ(image.height, 4);
  const PixelColor black = {0, 0, 0};
  for (int row = 0; row < 4; row++)
    for (int column = 0; column < 8; column++) {
      // Column 4 has its centre at -1 + 4.5 * 0.25 = 0.125, the first one inside the domain.
      bool covered = column >= 4 && row < 2;  // inside, and upper half unmasked
      // Black stands for a pixel not drawn, so the test needs a map, such as jet, that gives none
      // of the sampled values black.
      EXPECT_EQ(!same(image.at(column, row), black), covered) << column << "," << row;
    }
}

TEST_F(OutputFieldTest, PpmRangeFromStatistics) {
  gen::uniform_tree(2);
  scalar x = coordinate_field("x", 0);
  double table[NCMAP][3];
  jet(table);
  Capture extremes;
  // Equal limits ask for an automatic range, and a negative spread takes the field's extremes,
  // 0.125 and 0.875.
  ppm(x, extremes.fp(), 4, nullptr, 0., 0., -1., false, 0., 0., 1., 1., {-1}, jet);
  Image image = parse_ppm(extremes.text());
  ASSERT_EQ(image.width, 4);
  EXPECT_TRUE(same(image.at(0, 0), colormap_color(table, 0.125, 0.125, 0.875)));
  EXPECT_TRUE(same(image.at(3, 0), colormap_color(table, 0.875, 0.125, 0.875)));
  // Mean 0.5, standard deviation sqrt(0.078125): two of them either side.
  Capture spread;
  ppm(x, spread.fp(), 4, nullptr, 0., 0., 2., false, 0., 0., 1., 1., {-1}, jet);
  image = parse_ppm(spread.text());
  // The deviations from the mean are 0.375 and 0.125, two of each, so the variance is (0.140625 +
  // 0.015625) / 2 = 0.078125.
  double sd = std::sqrt(0.078125);
  EXPECT_TRUE(same(image.at(1, 0), colormap_color(table, 0.375, 0.5 - 2 * sd, 0.5 + 2 * sd)));
}

TEST_F(OutputFieldTest, PpmToNamedFileFallsBackToRawWithoutConverter) {
  gen::uniform_tree(2);
  scalar x = coordinate_field("x", 0);
  std::string empty = path("bin");
  // The shell finds mkdir through PATH, so the directory has to be made before PATH is replaced.
  ASSERT_EQ(system(("mkdir -p " + empty).c_str()), 0);
  // PATH now names just this empty directory, so no converter can be found there.
  setenv("PATH", empty.c_str(), 1);
  Capture reference;
  ppm(x, reference.fp(), 8, nullptr, 0., 1., 0., false, 0., 0., 1., 1., {-1}, jet);
  std::string file = path("slice.png");
  testing::internal::CaptureStderr();
  ppm(x, nullptr, 8, file.c_str(), 0., 1., 0., false, 0., 0., 1., 1., {-1}, jet);
  std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("warning: cannot find 'convert'"), std::string::npos);
  // The fallback appends ".ppm" to the full name, giving slice.png.ppm, and must hold the same
  // bytes as the stream version.
  EXPECT_EQ(gen::read_file(file + ".ppm"), reference.text());
}

// ---------------------------------------------------------------------------
// Raster writers

TEST_F(OutputFieldTest, GnuplotColumnsText) {
  gen::uniform_tree(1);
  scalar f = coordinate_field("f", 0);
  {
    Capture out;
    const double box[2][3] = {{0., 0., 0.}, {1., 1., 0.}};
    // The field list ends with the entry {-1}. The temporary vector lives until the call returns,
    // so its data pointer stays valid throughout.
    output_field(std::vector<scalar>{f, {-1}}.data(), out.fp(), 2, false, box);
    // Two intervals give three samples a side, with x in the outer loop and a blank line after
    // each x. The points fall just short of 0.5 and 1, so the middle one still reads the left
    // cell, 0.25.
    EXPECT_EQ(out.text(),
              "# 1:x 2:y 3:f\n"
              "0 0 0.25\n0 0.499999 0.25\n0 0.999999 0.25\n\n"
              "0.499999 0 0.25\n0.499999 0.499999 0.25\n0.499999 0.999999 0.25\n\n"
              "0.999999 0 0.75\n0.999999 0.499999 0.75\n0.999999 0.999999 0.75\n\n");
  }
  {
    // Two fields; the samples beyond x = 1 lie outside the domain.
    scalar g = coordinate_field("g", 1);
    Capture out;
    // The box is 1 wide and 0.5 high, so the step of about 0.5 gives three x positions but two y
    // positions. Samples outside are written as 1e+30.
    const double box[2][3] = {{0.5, 0., 0.}, {1.5, 0.5, 0.}};
    output_field(std::vector<scalar>{f, g, {-1}}.data(), out.fp(), 2, false, box);
    EXPECT_EQ(out.text(),
              "# 1:x 2:y 3:f 4:g\n"
              "0.5 0 0.75 0.25\n0.5 0.499999 0.75 0.25\n\n"
              "0.999999 0 0.75 0.25\n0.999999 0.499999 0.75 0.25\n\n"
              "1.5 0 1e+30 1e+30\n1.5 0.499999 1e+30 1e+30\n\n");
  }
}

std::string floats(std::initializer_list<float> values) {
  std::string bytes;
  // The raw bytes of each float are appended in the machine's own order, so the comparison with
  // the writer's output is byte for byte.
  for (float v : values) bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  return bytes;
}

TEST_F(OutputFieldTest, GnuplotBinaryMatrix) {
  gen::uniform_tree(1);
  scalar f = coordinate_field("f", 0);
  const double box[2][3] = {{0., 0., 0.5}, {1., 1., 0.5}};
  // The layout is the count, the two y centres, then for each x its centre followed by its column
  // of values. The field equals x, so each of the last two groups repeats one number.
  const std::string expected = floats({2, 0.25, 0.75, 0.25, 0.25, 0.25, 0.75, 0.75, 0.75});
  Capture out;
  output_matrix(f, out.fp(), 2, false, nullptr, box);
  EXPECT_EQ(out.text(), expected);
  // The same into a named file; a file that cannot be created is fatal.
  output_matrix(f, nullptr, 2, false, path("m.bin").c_str(), box);
  EXPECT_EQ(gen::read_file(path("m.bin")), expected);
  // The parent directory does not exist, so the file cannot be created.
  std::string bad = path("missing/m.bin");
  FatalScope scope;
  testing::internal::CaptureStderr();
  EXPECT_THROW(output_matrix(f, nullptr, 2, false, bad.c_str(), box), FatalError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), bad + ": No such file or directory\n");
  // Outside the domain: -1e30.
  const double outside[2][3] = {{1., 0., 0.5}, {2., 1., 0.5}};
  Capture far;
  output_matrix(f, far.fp(), 1, false, nullptr, outside);
  // One sample over the box from x = 1 to 2 lies at x = 1.5 and y = 0.5, outside the domain.
  EXPECT_EQ(far.text(), floats({1, 0.5, 1.5, -1e30f}));
}

TEST_F(OutputFieldTest, EsriGridTextWithMask) {
  gen::uniform_tree(2);
  scalar y = coordinate_field("y", 1);
  scalar mask = new_scalar("mask");
  foreach_leaf([&](const Point& p) { val_ref(mask, p) = gen::centre(p, 0) < 0.5 ? -1. : 1.; });
  const double box[2][2] = {{0., 0.}, {1., 0.5}};
  Capture out;
  output_grd(y, out.fp(), 0.25, false, box, mask);
  // Cells of 0.25 fit 4 by 2 in the box. The top row, at y = 0.375, comes first, and the masked
  // cells with x below 0.5 turn into the nodata value.
  EXPECT_EQ(out.text(),
            "ncols          4\n"
            "nrows          2\n"
            "xllcorner      0\n"
            "yllcorner      0\n"
            "cellsize       0.25\n"
            "nodata_value   -9999\n"
            "-9999 -9999 0.375000 0.375000 \n"
            "-9999 -9999 0.125000 0.125000 \n");
  // Without a mask, nodata and points outside the domain are missing.
  val_ref(y, leaf_at(0.125, 0.125)) = nodata;
  // The sample centres are x = 0.625, 0.875, 1.125 and 1.375, so the last two fall outside. The
  // leaf just set to nodata is not in this box; the next call reads it.
  const double wider[2][2] = {{0.5, 0.}, {1.5, 0.25}};
  Capture unmasked;
  output_grd(y, unmasked.fp(), 0.25, false, wider, {-1});
  std::string text = unmasked.text();
  // The six skipped characters are the header's nodata value and its newline. Data rows end in a
  // space before the newline, so the search cannot match one of them.
  EXPECT_EQ(text.substr(text.find("-9999\n") + 6), "0.125000 0.125000 -9999 -9999 \n");
  Capture missing;
  output_grd(y, missing.fp(), 0.25, false, box, {-1});
  text = missing.text();
  // The search starts before the final newline and so finds the end of the row above, leaving the
  // bottom row, where the nodata leaf is the first column.
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "-9999 0.125000 0.125000 0.125000 \n");
}

}  // namespace
}  // namespace oc
