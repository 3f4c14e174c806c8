/*
 * Tests the viewer's commands on the view record and the software GL: setting the camera,
 * travelling, translating and mirroring, saving images and checking client file names. The tests
 * work on the one record that get_view creates on first use, and on files in the scratch working
 * directory. Failures are checked twice over: by the exact text on standard error, and by showing
 * that the record, framebuffer or matrices did not change. Commands that fail fatally are run
 * inside a FatalScope, so that the error can be caught as a FatalError.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "fatal.h"
#include "gl/fb_tiny.h"
#include "gl/trackball.h"
#include "grid/events.h"
#include "formats/output.h"
#include "formats/snapshot_gen.h"
#include "viewer/view.h"
#include "viewer/view_fixture.h"

namespace oc {
namespace {

// lstat does not follow links, so a symbolic link counts as existing even when its target does
// not.
bool exists(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0;
}

// Compares component by component, so a quaternion of opposite sign fails although it describes
// the same rotation.
void expect_quat(const float* got, const float* want) {
  for (int k = 0; k < 4; k++) EXPECT_NEAR(got[k], want[k], 1e-6) << k;
}

// The angle is in radians.
void expect_rotation(const float* quat, float x, float y, float z, float angle) {
  float axis[3] = {x, y, z}, q[4];
  gl_axis_to_quat(axis, angle, q);
  expect_quat(quat, q);
}

// The width is that of the framebuffer, not of the image: 600 pixels at 4 samples make 2400. A
// second get_view must return the same record.
TEST_F(ViewTest, GetViewCreatesTheDefaultRecordOnce) {
  oculen* v = get_view();
  EXPECT_EQ(get_view(), v);
  EXPECT_EQ(v->width, 2400u);
  EXPECT_EQ(v->samples, 4u);
  ASSERT_NE(v->framebuffer, nullptr);
  EXPECT_EQ(TinyFramebuffer, v->framebuffer);
  EXPECT_EQ(v->fov, 24);
  EXPECT_EQ(v->quat[3], 1);
  EXPECT_FLOAT_EQ(v->bg[0], dimension == 3 ? 0.3f : 1.f);
  EXPECT_EQ(v->cache, nullptr);
}

// The first call moves and scales the view; the preset in the second puts tx back to 0 and sx to 1
// while setting its own rotation.
TEST_F(ViewTest, CameraPresetResetsTranslationAndScale) {
  ViewParams p;
  p.tx = 0.5;
  p.sx = 3;
  view(p);
  ViewParams back;
  back.camera = const_cast<char*>("back");
  oculen* v = view(back);
  EXPECT_EQ(v->tx, 0);
  EXPECT_EQ(v->sx, 1);
  expect_rotation(v->quat, 0, 1, 0, float(M_PI));
  EXPECT_EQ(v->frame_open, 1);

  ViewParams iso;
  iso.camera = const_cast<char*>("iso");
  view(iso);
  float a[4], b[4], q[4];
  float ya[3] = {0, 1, 0}, xa[3] = {1, 0, 0};
  // The iso preset combines 45 degrees about y with -45 degrees about x. Rotations do not commute,
  // so the order of the arguments to gl_add_quats matters.
  gl_axis_to_quat(ya, float(M_PI) / 4, a);
  gl_axis_to_quat(xa, -float(M_PI) / 4, b);
  gl_add_quats(b, a, q);
  expect_quat(get_view()->quat, q);
}

// A relative 10 on the default 24 ends at the upper bound of 100, not at the plain sum of 34. The
// large negative change ends at the lower bound, 0.01, so the field of view never reaches zero.
TEST_F(ViewTest, RelativeFieldOfViewIsClamped) {
  ViewParams p;
  p.fov = 10;
  p.relative = true;
  EXPECT_EQ(view(p)->fov, 100);
  p.fov = -1e6;
  EXPECT_FLOAT_EQ(view(p)->fov, 0.01f);
}

// A default ViewParams asks for 800 pixels at 4 samples, which replaces the 2400 of a new view by
// 3200. The same request again keeps the framebuffer; 2 samples change the size to 1600 and with
// it the framebuffer.
TEST_F(ViewTest, FramebufferIsReplacedOnlyWhenTheImageSizeChanges) {
  ViewParams p;  // 800 x 800, samples 4
  Framebuffer* first = view(p)->framebuffer;
  EXPECT_EQ(get_view()->width, 3200u);
  Framebuffer* same = view(p)->framebuffer;
  EXPECT_EQ(first, same);
  p.samples = 2;
  oculen* v = view(p);
  EXPECT_EQ(v->width, 1600u);
  EXPECT_EQ(v->samples, 2u);
  EXPECT_EQ(TinyFramebuffer, v->framebuffer);
}

// The second width is the largest unsigned value, so its product with the samples no longer fits
// in 32 bits. Either way view returns null, and the old framebuffer stays both in the record and
// current in the software GL.
TEST_F(ViewTest, OversizedFramebufferIsRefusedAndTheOldOneKept) {
  oculen* v = get_view();
  Framebuffer* old = v->framebuffer;
  for (unsigned width : {100000u, 4294967295u}) {
    ViewParams p;
    p.width = width;
    std::string err = stderr_of([&] { EXPECT_EQ(view(p), nullptr); });
    EXPECT_NE(err.find("cannot make"), std::string::npos);
    EXPECT_EQ(v->framebuffer, old);
    EXPECT_EQ(TinyFramebuffer, old);
    EXPECT_EQ(v->width, 2400u);
  }
}

// The header line and the indentation are skipped, and several values may share a line.
TEST_F(ViewTest, CameraFileSetsRotationAndFieldOfView) {
  gen::write_file("cam.qom", "header\n  q0 = 0.1 q1 = 0.2 q2 = 0.3 q3 = 0.9\n  fov = 33.5\n");
  ViewParams p;
  p.camera = const_cast<char*>("cam.qom");
  oculen* v = view(p);
  const float want[4] = {0.1f, 0.2f, 0.3f, 0.9f};
  expect_quat(v->quat, want);
  EXPECT_FLOAT_EQ(v->fov, 33.5f);
  EXPECT_EQ(v->camera_from_file, 1);
}

// A camera file needs its rotation: half.qom has just a field of view and is rejected like the
// empty one. A path that leaves the working directory is reported as such, not as a missing file.
TEST_F(ViewTest, BadCamerasFailTheCommand) {
  gen::write_file("half.qom", "  fov = 20\n");
  gen::write_file("empty.qom", "");
  struct Case {
    const char* camera;
    const char* message;
  } cases[] = {
      {"sideways", "view(): unknown camera 'sideways'\n"},
      {"half.qom", "half.qom: not a valid qom file\n"},
      {"empty.qom", "empty.qom: not a valid qom file\n"},
      {"missing.qom", "missing.qom: No such file or directory\n"},
      {"../up.qom", "../up.qom: not a file of the working directory\n"},
  };
  for (const Case& c : cases) {
    ViewParams p;
    p.camera = const_cast<char*>(c.camera);
    FatalScope scope;
    std::string err = stderr_of([&] { EXPECT_THROW(view(p), FatalError) << c.camera; });
    EXPECT_EQ(err, c.message);
  }
}

// The start view is saved by the first call, made at the start time. Halfway from 0 to 1, tx is
// halfway from the saved 0 to the target 2. The width of 3200 is what a default ViewParams gives,
// 800 * 4.
TEST_F(ViewTest, TravellingInterpolatesFromTheSavedView) {
  const float zero[4] = {0, 0, 0, 0};
  t = 0;
  travelling(zero, 0, 1, 2, 0, 0);  // saves tx 0 as the start view
  t = 0.5;
  travelling(zero, 0, 1, 2, 0, 0);
  EXPECT_FLOAT_EQ(get_view()->tx, 1);
  EXPECT_FLOAT_EQ(get_view()->fov, 24);  // a target of 0 keeps the saved value
  EXPECT_EQ(get_view()->width, 3200u);
}

// Matrices are stored by columns, so a[8 + k] is the z column and a[12 + k] the translation. A
// shift of -0.0001 along z adds -0.0001 times the former to the latter.
TEST_F(ViewTest, EachDrawLiesFurtherAway) {
  clear();
  float a[16], b[16];
  glGetFloatv(GL_PROJECTION_MATRIX, a);
  draw();
  glGetFloatv(GL_PROJECTION_MATRIX, b);
  for (int k = 0; k < 4; k++) EXPECT_NEAR(b[12 + k] - a[12 + k], -0.0001 * a[8 + k], 1e-6) << k;
}

// The normal has length 2 on purpose: it is normalised, and alpha is the distance along the unit
// normal. The plane is therefore x = 0.25 and the origin is reflected to x = 0.5; without
// normalising, the plane would lie at x = 0.125.
TEST_F(ViewTest, MirrorReflectsAboutThePlane) {
  clear();
  const double n[3] = {2, 0, 0};
  float before[16], after[16];
  glMatrixMode(GL_MODELVIEW);
  glGetFloatv(GL_MODELVIEW_MATRIX, before);
  begin_mirror(n, 0.25);
  EXPECT_EQ(get_view()->reversed, 1);
  glGetFloatv(GL_MODELVIEW_MATRIX, after);
  // The mirror of the origin is (0.5, 0, 0): after = before x reflection.
  for (int row = 0; row < 3; row++)
    EXPECT_NEAR(after[12 + row], before[12 + row] + 0.5f * before[row], 1e-5);
  end_mirror();
  EXPECT_EQ(get_view()->reversed, 0);
  glGetFloatv(GL_MODELVIEW_MATRIX, after);
  for (int k = 0; k < 16; k++) EXPECT_FLOAT_EQ(after[k], before[k]);
}

// A refused end must change nothing: reversed stays 0, and a matching begin and end still work
// afterwards.
TEST_F(ViewTest, EndingWhatWasNeverBegunIsRefused) {
  std::string err = stderr_of([] {
    EXPECT_FALSE(end_translate());
    EXPECT_FALSE(end_mirror());
  });
  EXPECT_EQ(err,
            "end_translate(): no begin_translate() to end\nend_mirror(): no begin_mirror() to end\n");
  EXPECT_EQ(get_view()->reversed, 0);
  begin_translate(1, 0, 0);
  EXPECT_TRUE(end_translate());
}

// Start and end are equal, so the elapsed fraction would be 0 / 0; the target is taken directly
// instead. The field of view of 0 still keeps the current 24.
TEST_F(ViewTest, TravellingOfNoDurationJumpsToTheTarget) {
  const float zero[4] = {0, 0, 0, 0};
  t = 1;
  travelling(zero, 1, 1, 2, 0, 0);
  EXPECT_FLOAT_EQ(get_view()->tx, 2);
  EXPECT_FLOAT_EQ(get_view()->fov, 24);
}

// The 2400 pixel framebuffer is reduced by its 4 samples to 600. The header is 15 bytes long and
// each pixel takes 3, so the file has 1080015 bytes. The second argument gives the format when the
// name has no extension.
TEST_F(ViewTest, SaveWritesDownSampledImages) {
  setenv("PATH", path("").c_str(), 1);  // no converter
  ASSERT_TRUE(save("a.ppm"));
  std::string ppm = gen::read_file("a.ppm");
  EXPECT_EQ(ppm.substr(0, 15), "P6 600 600 255\n");
  EXPECT_EQ(ppm.size(), 15 + 600u * 600u * 3u);
  EXPECT_EQ(get_view()->frame_open, 0);
  ASSERT_TRUE(save("b.png"));
  // A PNG file starts with one non-text byte, so its letters are at offsets 1 to 3.
  EXPECT_EQ(gen::read_file("b.png").substr(1, 3), "PNG");
  ASSERT_TRUE(save("noext", "ppm"));
  EXPECT_EQ(gen::read_file("noext").substr(0, 2), "P6");
}

// A stand-in for `convert` that records its arguments and copies the PPM
// image it is fed into the file named last.
void install_converter(const std::string& dir) {
  // The loop leaves the last argument in the variable last. The args file is rewritten on each
  // run, so it shows the latest call alone.
  gen::write_file(dir + "/convert",
                  "#!/bin/sh\n"
                  "echo \"$@\" > args\n"
                  "for last; do :; done\n"
                  "cat > \"$last\"\n");
  ASSERT_EQ(chmod((dir + "/convert").c_str(), 0755), 0);
  // The script itself calls cat, so the system directories stay on PATH behind the scratch folder.
  setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  // Discards what an earlier test may have left here, so that the new PATH counts.
  has_convert = -1;
}

TEST_F(ViewTest, StillImagesGoThroughTheConverter) {
  install_converter(path(""));
  for (const char* file : {"shot.jpg", "shot.png", "-dash.png"}) {
    ASSERT_TRUE(save(file)) << file;
    EXPECT_EQ(gen::read_file(file).substr(0, 15), "P6 600 600 255\n") << file;
  }
  EXPECT_EQ(gen::read_file("args"), "ppm:- ./-dash.png\n");
  EXPECT_FALSE(exists("shot.jpg.ppm"));
}

// An unknown format is refused before the file is opened, so an existing file keeps its contents
// and a new one is not created.
TEST_F(ViewTest, SaveFormatsThatCannotBeWritten) {
  gen::write_file("keep.bmp", "precious");
  std::string err = stderr_of([] { EXPECT_FALSE(save("keep.bmp")); });
  EXPECT_EQ(err, "save(): unknown format 'bmp'\n");
  EXPECT_EQ(gen::read_file("keep.bmp"), "precious");
  EXPECT_FALSE(save("new.bmp"));
  EXPECT_FALSE(exists("new.bmp"));

  // The eps format behaves differently: it prints an error but returns true and leaves an empty
  // file.
  err = stderr_of([] { EXPECT_TRUE(save("old.eps")); });
  EXPECT_EQ(err, "save(): error: the 'eps' format is no longer supported\n");
  EXPECT_TRUE(exists("old.eps"));
  EXPECT_EQ(gen::read_file("old.eps"), "");
}

TEST_F(ViewTest, ClientFileNamesStayInTheWorkingDirectory) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  ASSERT_EQ(symlink("/tmp", "out"), 0);
  ASSERT_EQ(symlink("/tmp/oc-view-nowhere", "dangling.ppm"), 0);
  EXPECT_TRUE(client_file_ok("a.ppm"));
  EXPECT_TRUE(client_file_ok("sub/a.ppm"));
  EXPECT_TRUE(client_file_ok("./sub//a.ppm", "~"));
  // The refused names cover an absolute path, climbing out directly or through a subdirectory, a
  // linked directory, a link to a file that does not exist yet, a missing directory and the empty
  // name. Writing through the dangling link would create its target outside the folder.
  for (const char* bad : {"/tmp/a.ppm", "../a.ppm", "sub/../../a.ppm", "out/a.ppm",
                          "dangling.ppm", "missing/a.ppm", ""}) {
    std::string err = stderr_of([&] { EXPECT_FALSE(client_file_ok(bad)) << bad; });
    EXPECT_NE(err.find("not a file of the working directory"), std::string::npos);
  }
  std::string err = stderr_of([] { EXPECT_FALSE(save("out/x.ppm")); });
  EXPECT_EQ(err, "out/x.ppm: not a file of the working directory\n");
}

// What `view` stores of the camera, to compare before and after.
std::vector<float> camera(const oculen* v) {
  // The vectors are compared exactly. A NaN is unequal to itself, so one stored by mistake would
  // make the comparison fail.
  std::vector<float> c = {v->tx, v->ty, v->sx, v->sy, v->sz, v->fov, v->tz, v->near, v->far, v->res,
                          float(v->camera_from_file)};
  c.insert(c.end(), v->quat, v->quat + 4);
  c.insert(c.end(), v->bg, v->bg + 3);
  return c;
}

// The starting state differs from the defaults in ty and in its cache of 2 entries, and a frame is
// open, so a reset to defaults shows up as well as a partial store.
TEST_F(ViewTest, AViewThatFailsStoresNothing) {
  gen::write_file("infinite.qom", "  q0 = 0 q1 = 0 q2 = 0 q3 = 1\n  fov = inf\n");
  ViewParams start;
  start.ty = 0.25;
  start.cache = 2;
  oculen* v = view(start);
  clear();
  const std::vector<float> before = camera(v);
  Framebuffer* fb = v->framebuffer;
  const CachedExpression* cache = v->cache;
  const unsigned width = v->width;
  // Many cases set a valid value beside the bad one, such as tx = 0.7, to show that it is not
  // stored either. The width 17179869180 is the largest unsigned value times 4 samples. In the
  // last case 3e38 is still a finite float, but the translation computed from it is not.
  struct Case {
    const char* message;  // the one line printed (its start)
    bool fatal;
    void (*set)(ViewParams&);
  } cases[] = {
      {"view(): unknown camera 'nonsuch'\n", true,
       [](ViewParams& p) { p.tx = 0.7f, p.camera = const_cast<char*>("nonsuch"); }},
      {"missing.qom: No such file or directory\n", true,
       [](ViewParams& p) { p.quat[0] = 1, p.camera = const_cast<char*>("missing.qom"); }},
      {"view(): error: the field of view is not a finite number\n", false,
       [](ViewParams& p) { p.tx = 0.7f, p.camera = const_cast<char*>("infinite.qom"); }},
      {"view(): error: cannot make a 17179869180 x 3200 framebuffer: more than", false,
       [](ViewParams& p) { p.tx = 0.7f, p.sx = 2, p.width = unsigned(-1); }},
      {"view(): error: cannot make a 400000 x 400000 framebuffer", false,
       [](ViewParams& p) { p.quat[3] = 0.5f, p.theta = 1, p.width = p.height = 100000; }},
      {"view(): error: an expression cache of 1000000 is more than the", false,
       [](ViewParams& p) { p.tx = 0.7f, p.cache = 1000000; }},
      {"view(): error: tx is not a finite number\n", false,
       [](ViewParams& p) { p.tx = NAN, p.fov = 50; }},
      {"view(): error: quat is not a finite number\n", false,
       [](ViewParams& p) { p.quat[0] = NAN, p.quat[3] = 1; }},
      {"view(): error: sx is not a finite number\n", false, [](ViewParams& p) { p.sx = INFINITY; }},
      {"view(): error: bg is not a finite number\n", false,
       [](ViewParams& p) { p.bg[2] = -INFINITY, p.tx = 0.7f; }},
      {"view(): error: p2y is not a finite number\n", false, [](ViewParams& p) { p.p2y = NAN; }},
      {"view(): error: the camera translation is not a finite number\n", false,
       [](ViewParams& p) { p.tx = 3e38f, p.relative = true; }},
  };
  for (const Case& c : cases) {
    ViewParams p;
    c.set(p);
    FatalScope scope;
    std::string err = stderr_of([&] {
      // Camera errors are fatal and throw; the other failures return null.
      if (c.fatal)
        EXPECT_THROW(view(p), FatalError) << c.message;
      else
        EXPECT_EQ(view(p), nullptr) << c.message;
    });
    // The message is compared by its start, and the single newline proves that nothing else was
    // printed.
    EXPECT_EQ(err.substr(0, strlen(c.message)), c.message);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(camera(v), before) << c.message;
    EXPECT_EQ(v->framebuffer, fb);
    EXPECT_EQ(v->width, width);
    EXPECT_EQ(v->cache, cache);
    EXPECT_EQ(v->maxlen, 2);
    EXPECT_EQ(v->frame_open, 1) << "the frame stays as it was";
  }
  // A cache up to the limit is made.
  ViewParams p;
  // The bound is inclusive: a cache of exactly view_max_cache entries is accepted.
  p.cache = view_max_cache;
  EXPECT_EQ(view(p), v);
  EXPECT_EQ(v->maxlen, view_max_cache);
}

TEST_F(ViewTest, FramebufferCapCountsTheSamplesInBothDirections) {
  // The default of 2^24 pixels is checked just when the environment does not set its own cap.
  if (!getenv("OCULEN_FRAMEBUFFER_MAX_PIXELS")) {
    EXPECT_EQ(view_max_pixels, 1ull << 24);
  }
  // 2896 x 2896 at 4 samples would be 134 M pixels: refused before any
  // allocation.
  ViewParams huge;
  huge.width = huge.height = 2896;
  std::string err = stderr_of([&] { EXPECT_EQ(view(huge), nullptr); });
  EXPECT_EQ(err, "view(): error: cannot make a 11584 x 11584 framebuffer: more than " +
                     std::to_string(view_max_pixels) + " pixels (OCULEN_FRAMEBUFFER_MAX_PIXELS)\n");

  const unsigned long long max = view_max_pixels;
  // With a cap of 4096 pixels, 32 x 32 at 2 samples is 64 x 64 and fits exactly, while 33 x 32
  // becomes 66 x 64 = 4224 and is refused. 8 x 8 at 9 samples is 72 x 72 = 5184, also too many.
  view_max_pixels = 64 * 64;
  struct Case {
    unsigned width, height, samples;
    bool made;
  } cases[] = {
      {32, 32, 2, true}, {33, 32, 2, false}, {64, 64, 1, true}, {64, 65, 1, false},
      {16, 16, 4, true}, {8, 8, 9, false},
  };
  for (const Case& c : cases) {
    ViewParams p;
    p.width = c.width, p.height = c.height, p.samples = c.samples;
    stderr_of([&] { EXPECT_EQ(view(p) != nullptr, c.made) << c.width << "x" << c.height; });
    if (c.made) {
      EXPECT_EQ(get_view()->width, c.width * c.samples);
    }
  }
  // The cap is global, so the saved value is put back for later tests.
  view_max_pixels = max;
}

TEST_F(ViewTest, NonFiniteFrameValuesAreRefusedBeforeAnythingIsStored) {
  clear();
  // Lies inside the travelling times 0 to 1 used below, so those calls are not skipped for being
  // out of range.
  t = 0.5;
  struct Case {
    const char* message;
    bool (*run)();
  } cases[] = {
      {"begin_translate(): error: x is not a finite number\n",
       [] { return begin_translate(NAN, 0, 0); }},
      {"begin_translate(): error: z is not a finite number\n",
       [] { return begin_translate(0, 0, INFINITY); }},
      {"begin_mirror(): error: n is not a finite number\n",
       [] {
         const double n[3] = {1, NAN, 0};
         return begin_mirror(n, 0);
       }},
      {"begin_mirror(): error: alpha is not a finite number\n",
       [] {
         const double n[3] = {1, 0, 0};
         return begin_mirror(n, -INFINITY);
       }},
      {"begin_mirror(): error: the reflection is not a finite number\n",
       [] {
         // Here n and alpha are finite, so they pass the first checks; the reflection made from
         // 1e300 is what overflows.
         const double n[3] = {1, 0, 0};
         return begin_mirror(n, 1e300);
       }},
      {"travelling(): error: tx is not a finite number\n",
       [] {
         const float q[4] = {0, 0, 0, 0};
         return travelling(q, 0, 1, NAN, 0, 0);
       }},
      {"travelling(): error: quat is not a finite number\n",
       [] {
         const float q[4] = {0, 0, INFINITY, 1};
         return travelling(q, 0, 1, 0, 0, 0);
       }},
      {"travelling(): error: end is not a finite number\n",
       [] {
         const float q[4] = {0, 0, 0, 0};
         return travelling(q, 0, INFINITY, 1, 0, 0);
       }},
      {"travelling(): error: the duration is not a finite number\n",
       [] {
         // Both times are finite, but their difference of 2e308 exceeds the largest double.
         const float q[4] = {0, 0, 0, 0};
         return travelling(q, -1e308, 1e308, 1, 0, 0);
       }},
  };
  const std::vector<float> before = camera(get_view());
  for (const Case& c : cases) {
    std::string err = stderr_of([&] { EXPECT_FALSE(c.run()) << c.message; });
    EXPECT_EQ(err, c.message);
    // An empty matrix stack shows that the refused begin pushed nothing, so no end is owed for it.
    EXPECT_EQ(fb_tiny_state().modelview_stack.len, 0) << c.message;
    EXPECT_EQ(get_view()->reversed, 0);
    EXPECT_EQ(camera(get_view()), before) << c.message;
  }
}

}  // namespace
}  // namespace oc
