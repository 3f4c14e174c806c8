/*
 * Checks how images and animations reach external converters through open_image and close_image,
 * and what happens when converters are absent, broken or too many. Shell scripts in a private PATH
 * folder play the converters and record what they receive; a test writes frames, closes the stream
 * and compares the records. A still image's record is complete after close_image, an animation's
 * only after open_image_cleanup has ended its input. The pipe table and the remembered results of
 * the PATH search are globals, so the fixture resets them around each test. The last test runs an
 * installed ImageMagick instead.
 */
#include "formats/output.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "fatal.h"
#include "process.h"

namespace oc {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so tests that must tell a missing file
// from an empty one also ask fs::exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// Stand-in converter: records its name, its argument words and its
// standard input in a folder of its own under $OC_STANDIN_LOG. The video
// converters that write to their standard output copy their input there.
const char* standin_script = R"(#!/bin/sh
PATH=/usr/bin:/bin
name=$(basename "$0")
dir="$OC_STANDIN_LOG/$(date +%s%N)-$$"
mkdir "$dir"
printf '%s' "$name" > "$dir/name"
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/args.tmp"
mv "$dir/args.tmp" "$dir/args"
cat > "$dir/input"
case "$name" in pixtoogv|pixtogif) cat "$dir/input" ;; esac
: > "$dir/finished"
)";

struct Call {
  std::string name;
  std::vector<std::string> args;
  std::string input;
  bool finished;
};

// A complete one-pixel PPM: an 11-byte header and three colour bytes. The two frames differ only
// in those bytes, so a joined output shows both the number of frames and their order.
const std::string frame1 = "P6\n1 1 255\n\x01\x02\x03";
const std::string frame2 = "P6\n1 1 255\n\x04\x05\x06";

// Each test runs in a fresh folder with PATH pointing at a folder of
// stand-in converters (bin) or at an empty one (empty), and the image
// pipe state as at start.
class ImagePipes : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/oc_output_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    bin = root / "bin";
    empty = root / "empty";
    log = root / "log";
    work = root / "work";
    for (const fs::path& d : {bin, empty, log, work}) fs::create_directory(d);
    // An encoder stands beside the pixto* scripts because an animation converter counts as present
    // only when ffmpeg or avconv is found too.
    for (const char* name : {"convert", "pixtomp4", "pixtoogv", "pixtogif", "ffmpeg"})
      spit(bin / name, standin_script);
    old_cwd = fs::current_path();
    // Relative output names resolve here, and so would the file "pwned" if a shell ever
    // interpreted one of the hostile names.
    fs::current_path(work);
    const char* path = getenv("PATH");
    old_path = path ? path : "";
    use_path(bin);
    setenv("OC_STANDIN_LOG", log.c_str(), 1);
    // The value -1 makes the next open_image search PATH again; 0 and 1 are remembered answers,
    // which would otherwise carry over from the previous test.
    has_ffmpeg = has_convert = -1;
  }

  // The pipes are closed before the folders go, since running converters still write into them.
  // The saved working folder is restored before remove_all deletes the one the test ran in.
  void TearDown() override {
    free_solver_funcs_run();
    open_image_cleanup();
    qpopen_sweep();
    setenv("PATH", old_path.c_str(), 1);
    fs::current_path(old_cwd);
    fs::remove_all(root);
  }

  void use_path(const std::string& path) { setenv("PATH", path.c_str(), 1); }

  // The recorded calls, oldest first.
  std::vector<Call> calls() {
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(log)) dirs.push_back(entry.path());
    // Folder names begin with the start time in nanoseconds, which has the same number of digits
    // in every name, so sorting them as text sorts them by time.
    std::sort(dirs.begin(), dirs.end());
    std::vector<Call> result;
    for (const fs::path& d : dirs) {
      Call c{slurp(d / "name"), {}, slurp(d / "input"), fs::exists(d / "finished")};
      std::istringstream args(slurp(d / "args"));
      // The script writes one argument per line, so an argument with spaces stays whole, while one
      // holding a newline would come back as two.
      for (std::string a; std::getline(args, a);) c.args.push_back(a);
      result.push_back(c);
    }
    return result;
  }

  // The calls once n converters have recorded their arguments (they start
  // on their own time), oldest first.
  std::vector<Call> calls_started(size_t n) {
    // Polls every 10 ms for up to 1000 tries, about ten seconds. When time runs out it still
    // returns what is there, so the caller must check the number of calls.
    for (int tries = 0; tries < 1000; tries++) {
      size_t started = 0;
      // The script renames args.tmp to args once it is written, so a folder with args in it has
      // its name and arguments complete, though perhaps not its input.
      for (const auto& entry : fs::directory_iterator(log))
        if (fs::exists(entry.path() / "args")) started++;
      if (started >= n) break;
      usleep(10000);
    }
    return calls();
  }

  // The table ends with a null pointer, and a closed pipe keeps its slot, marked by qpopen_closed.
  // A table that was never allocated counts as all closed.
  bool all_pipes_closed() {
    if (!qpopen_pipes) return true;
    for (FILE** p = qpopen_pipes; *p; p++)
      if (*p != qpopen_closed) return false;
    return true;
  }

  // The array's length is in bytes, hence the division; an array that does not exist yet means no
  // registrations.
  int registered_cleanups() {
    return free_solver_funcs ? int(free_solver_funcs->length / sizeof(free_solver_func)) : 0;
  }

  fs::path root, bin, empty, log, work, old_cwd;
  std::string old_path;
};

using Words = std::vector<std::string>;

// Options are split at spaces and tabs, so "  -quality 90\t-strip " gives three words, but the
// file name stays one word whatever it contains. Names that convert could take for an option, a
// format prefix or a command get "./" in front.
TEST_F(ImagePipes, StillImagesGoThroughConvertAsPlainWords) {
  struct Case {
    const char* file;
    const char* options;
    Words args;
  };
  const Case cases[] = {
      {"x.png", nullptr, {"ppm:-", "x.png"}},
      {"x.jpg", "  -quality 90\t-strip ", {"ppm:-", "-quality", "90", "-strip", "x.jpg"}},
      {".gif", nullptr, {"ppm:-", ".gif"}},  // too short to be an animation
      {"a b;$(touch pwned) `touch pwned` 'q\" > pwned.png", "", {"ppm:-", "a b;$(touch pwned) `touch pwned` 'q\" > pwned.png"}},
      {"-monitor.png", nullptr, {"ppm:-", "./-monitor.png"}},
      {"png:x.jpg", nullptr, {"ppm:-", "./png:x.jpg"}},
      {"|touch pwned.png", nullptr, {"ppm:-", "./|touch pwned.png"}},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    FILE* stream = open_image(c.file, c.options);
    ASSERT_NE(stream, nullptr) << c.file;
    // Without close-on-exec, a converter started later would inherit this descriptor and keep the
    // pipe open after close_image.
    EXPECT_EQ(fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    fwrite(frame1.data(), 1, frame1.size(), stream);
    EXPECT_EQ(close_image(c.file, stream), 0) << c.file;
    std::vector<Call> recorded = calls();
    ASSERT_EQ(recorded.size(), ++n);
    const Call& call = recorded.back();
    EXPECT_EQ(call.name, "convert");
    EXPECT_EQ(call.args, c.args) << c.file;
    EXPECT_EQ(call.input, frame1);
    EXPECT_TRUE(call.finished) << "close_image waits for convert";
    EXPECT_TRUE(all_pipes_closed());
  }
  EXPECT_FALSE(fs::exists(work / "pwned"));
  // Still images leave no entry and no exit clean-up behind, because close_image has already
  // finished with their converter.
  EXPECT_EQ(open_image_count, 0);
  EXPECT_EQ(registered_cleanups(), 0);
}

// The options come first in the arguments. pixtomp4 is also given the output name, while pixtoogv
// and pixtogif get no name and have their standard output sent to the file.
TEST_F(ImagePipes, OneConverterPerAnimationFile) {
  struct Case {
    const char* file;
    const char* options;
    const char* converter;
    Words args;
    bool output_from_stdout;
  };
  const Case cases[] = {
      {"movie.mp4", nullptr, "pixtomp4", {"movie.mp4"}, false},
      {"clip.ogv", "-r 5", "pixtoogv", {"-r", "5"}, true},
      {"a.gif", nullptr, "pixtogif", {}, true},
      {"-y.mp4", "-f", "pixtomp4", {"-f", "./-y.mp4"}, false},
      {"my movie; $(touch pwned).gif", "-loop 0", "pixtogif", {"-loop", "0"}, true},
  };
  // The second round opens the same names again and must reach the converters of the first round,
  // so each one ends up with frame1 followed by frame2 as a single input.
  for (int round = 0; round < 2; round++) {
    for (const Case& c : cases) {
      FILE* stream = open_image(c.file, c.options);
      ASSERT_NE(stream, nullptr) << c.file;
      const std::string& frame = round == 0 ? frame1 : frame2;
      fwrite(frame.data(), 1, frame.size(), stream);
      EXPECT_EQ(close_image(c.file, stream), 0) << c.file;  // the converter keeps running
    }
  }
  EXPECT_EQ(open_image_count, int(std::size(cases)));
  // Five animations share one registered clean-up, so it is added with the first entry and not
  // once per file.
  EXPECT_EQ(registered_cleanups(), 1);
  std::vector<Call> running = calls_started(std::size(cases));
  ASSERT_EQ(running.size(), std::size(cases));
  // The script's cat waits for the end of its input, which cannot come while this process holds
  // the pipe open, so no finished marker can exist yet.
  for (const Call& call : running) EXPECT_FALSE(call.finished);

  open_image_cleanup();
  EXPECT_EQ(open_image_count, 0);
  EXPECT_TRUE(all_pipes_closed());
  std::vector<Call> done = calls();
  ASSERT_EQ(done.size(), std::size(cases));
  for (const Case& c : cases) {
    // Converters record on their own time, so a record is found by name and arguments rather than
    // by position. The cases keep that pair unique: the two pixtogif runs differ in their options.
    auto call = std::find_if(done.begin(), done.end(),
                             [&](const Call& d) { return d.name == c.converter && d.args == c.args; });
    ASSERT_NE(call, done.end()) << c.file;
    EXPECT_EQ(call->input, frame1 + frame2) << c.file;
    EXPECT_TRUE(call->finished);
    EXPECT_EQ(fs::exists(work / c.file), c.output_from_stdout) << c.file;
    if (c.output_from_stdout) {
      EXPECT_EQ(slurp(work / c.file), frame1 + frame2);
    }
  }
  EXPECT_FALSE(fs::exists(work / "pwned"));
}

TEST_F(ImagePipes, RawPpmWhenConvertersAreMissing) {
  use_path(empty);
  testing::internal::CaptureStderr();
  for (const char* file : {"x.jpg", "y.png", "x.jpg"}) {
    FILE* stream = open_image(file, "-quality 90");
    ASSERT_NE(stream, nullptr);
    fwrite(frame1.data(), 1, frame1.size(), stream);
    EXPECT_EQ(close_image(file, stream), 0);
  }
  for (const char* file : {"m.mp4", "n.gif", "m.mp4"}) {
    FILE* stream = open_image(file, nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    fwrite(frame2.data(), 1, frame2.size(), stream);
    EXPECT_EQ(close_image(file, stream), 0);
  }
  // The converters appearing later changes nothing: presence was decided.
  use_path(bin);
  FILE* stream = open_image("late.png", nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(close_image("late.png", stream), 0);

  // Seven opens give only four lines: each kind of converter is reported once, at the first open
  // that misses it, and later opens fall back silently.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "src/output:481: warning: cannot find 'convert'\n"
            "src/output:481: warning: falling back to raw PPM outputs\n"
            "src/output:447: warning: cannot find 'pixtomp4' or 'ffmpeg'/'avconv'\n"
            "src/output:447: warning: falling back to raw PPM outputs\n");
  EXPECT_EQ(slurp("x.jpg.ppm"), frame1);  // still images are rewritten
  EXPECT_EQ(slurp("y.png.ppm"), frame1);
  EXPECT_EQ(slurp("m.mp4.ppm"), frame2 + frame2);  // animation frames accumulate
  EXPECT_EQ(slurp("n.gif.ppm"), frame2);
  EXPECT_TRUE(fs::exists("late.png.ppm"));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(open_image_count, 0);
  EXPECT_EQ(registered_cleanups(), 0);
}

// Both halves are required: the converter itself and either of the two encoders. Encoders without
// pixtomp4 fall back to a raw file just as pixtomp4 alone does.
TEST_F(ImagePipes, AnAnimationConverterNeedsAnEncoder) {
  struct Case {
    std::vector<const char*> present;
    bool converts;
  };
  const Case cases[] = {
      {{"pixtomp4", "ffmpeg"}, true},
      {{"pixtomp4", "avconv"}, true},
      {{"pixtomp4"}, false},
      {{"ffmpeg", "avconv"}, false},
  };
  for (const Case& c : cases) {
    // The index of the case names the folder, tools0 to tools3, so no case sees the programs of
    // another.
    fs::path folder = root / ("tools" + std::to_string(&c - cases));
    fs::create_directory(folder);
    for (const char* tool : c.present) spit(folder / tool, standin_script);
    use_path(folder.string());
    has_ffmpeg = -1;
    testing::internal::CaptureStderr();
    FILE* stream = open_image("v.mp4", nullptr);
    std::string warning = testing::internal::GetCapturedStderr();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(has_ffmpeg, c.converts ? 1 : 0);
    EXPECT_EQ(warning.empty(), c.converts) << warning;
    EXPECT_EQ(process_owns(stream), c.converts);
    EXPECT_EQ(close_image("v.mp4", stream), 0);
    // Ends the converter for v.mp4. Left open, its entry would hand the same stream to the next
    // case and no new search would take place.
    open_image_cleanup();
  }
}

TEST_F(ImagePipes, AFallbackFileThatCannotBeOpenedIsFatal) {
  use_path(empty);
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program and
  // the state here stays untouched for the checks that follow.
  EXPECT_EXIT(open_image("no/such/folder/x.jpg", nullptr), testing::ExitedWithCode(1),
              "no/such/folder/x.jpg.ppm: No such file or directory\n");
  testing::internal::CaptureStderr();
  {
    FatalScope scope;  // inside a client's command: that command fails
    EXPECT_THROW(open_image("no/such/folder/x.jpg", nullptr), FatalError);
    EXPECT_THROW(open_image("no/such/folder/m.mp4", nullptr), FatalError);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(open_image_count, 0);
}

TEST_F(ImagePipes, AConverterThatCannotStartGivesNull) {
  // The programs exist but cannot be executed. The search still finds them, so the failure comes
  // from starting the program and not from the fallback to raw PPM.
  fs::permissions(bin / "convert", fs::perms::owner_read);
  fs::permissions(bin / "pixtomp4", fs::perms::owner_read);
  EXPECT_TRUE(which("convert"));
  EXPECT_EQ(open_image("x.png", nullptr), nullptr);
  EXPECT_EQ(qpopen_pipes, nullptr);
  EXPECT_EQ(open_image("m.mp4", nullptr), nullptr);
  // The animation keeps its entry although its stream is null, unlike the still image before it,
  // which left nothing behind.
  EXPECT_EQ(open_image_count, 1);
  EXPECT_EQ(open_image_streams[0], nullptr);
  EXPECT_EQ(close_image("m.mp4", nullptr), -1);
  // A video whose output file cannot be made starts no converter either.
  EXPECT_EQ(open_image("no/such/folder/v.gif", nullptr), nullptr);
  EXPECT_EQ(open_image_count, 2);

  // The next frame tries the converter again, in the same entry.
  fs::permissions(bin / "pixtomp4", fs::perms::owner_all);
  FILE* stream = open_image("m.mp4", nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(open_image_count, 2);
  EXPECT_EQ(open_image_streams[0], stream);
  fwrite(frame1.data(), 1, frame1.size(), stream);
  EXPECT_EQ(close_image("m.mp4", stream), 0);
  open_image_cleanup();
  // One record shows that the failed attempts ran nothing, and that it belongs to the retry.
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].input, frame1);
}

// The scripts exit without reading, so the large write meets a broken pipe. That must reach the
// caller as -1, not end the process with SIGPIPE; a short write might fit in the pipe and go
// unnoticed.
TEST_F(ImagePipes, AConverterThatHasGoneFailsTheWriteNotTheProcess) {
  spit(bin / "convert", "#!/bin/sh\nexit 3\n");
  spit(bin / "pixtomp4", "#!/bin/sh\nexit 3\n");
  std::string big(1 << 20, 'x');  // more than a pipe holds
  testing::internal::CaptureStderr();
  FILE* still = open_image("x.png", nullptr);
  ASSERT_NE(still, nullptr);
  fwrite(big.data(), 1, big.size(), still);
  EXPECT_EQ(close_image("x.png", still), -1);

  FILE* movie = open_image("m.mp4", nullptr);
  ASSERT_NE(movie, nullptr);
  fwrite(big.data(), 1, big.size(), movie);
  EXPECT_EQ(close_image("m.mp4", movie), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("close_image(): error while writing 'x.png'"), std::string::npos) << err;
  EXPECT_NE(err.find("close_image(): error while writing 'm.mp4'"), std::string::npos) << err;
  EXPECT_FALSE(all_pipes_closed());  // the animation pipe stays until the clean-up
  open_image_cleanup();
  EXPECT_TRUE(all_pipes_closed());
}

TEST_F(ImagePipes, CloseDependsOnHowTheStreamWasOpened) {
  // A pipe to convert is waited for even when convert has left PATH since.
  FILE* pipe = open_image("x.png", nullptr);
  ASSERT_NE(pipe, nullptr);
  use_path(empty);
  fwrite(frame1.data(), 1, frame1.size(), pipe);
  EXPECT_EQ(close_image("x.png", pipe), 0);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_TRUE(calls()[0].finished);
  EXPECT_TRUE(all_pipes_closed());

  // A fallback file is closed as a file when convert has appeared since.
  has_convert = 0;
  // has_convert already holds 0, so putting convert back on PATH does not start a search and y.png
  // still goes to a raw file.
  use_path(bin);
  FILE* file = open_image("y.png", nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(process_owns(file));
  fwrite(frame2.data(), 1, frame2.size(), file);
  EXPECT_EQ(close_image("y.png", file), 0);
  EXPECT_EQ(slurp("y.png.ppm"), frame2);
}

TEST_F(ImagePipes, AnimationConvertersAreCapped) {
  const int max = animation_converters_max;
  animation_converters_max = 2;
  FILE* a = open_image("a.mp4", nullptr);
  FILE* b = open_image("b.gif", nullptr);
  ASSERT_TRUE(a && b);
  // A third animation is refused, in one line, starting nothing.
  testing::internal::CaptureStderr();
  // A nonzero errno is planted first, so that finding 0 afterwards proves the refusal clears it.
  errno = EINVAL;
  EXPECT_EQ(open_image("c.mp4", nullptr), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "open_image(): error: 2 animation converters are running already "
            "(OCULEN_ANIMATION_CONVERTERS_MAX): 'c.mp4' is not started\n");
  EXPECT_EQ(open_image_count, 2);
  // The running ones still take frames; still images are not counted.
  EXPECT_EQ(open_image("a.mp4", nullptr), a);
  FILE* still = open_image("d.png", nullptr);
  ASSERT_NE(still, nullptr);
  EXPECT_EQ(close_image("d.png", still), 0);
  // Once they are closed, a new animation starts.
  open_image_cleanup();
  FILE* c = open_image("c.mp4", nullptr);
  EXPECT_NE(c, nullptr);
  animation_converters_max = max;
}

TEST_F(ImagePipes, ConvertersSeeTheEndOfTheirOwnInputOnly) {
  // Every converter inherits only its standard descriptors: were the pipe
  // of the first animation inherited by the second converter, closing it
  // would never end the first converter's input.
  alarm(60);
  FILE* first = open_image("a.mp4", nullptr);
  FILE* second = open_image("b.mp4", nullptr);
  FILE* still = open_image("c.png", nullptr);
  ASSERT_TRUE(first && second && still);
  EXPECT_EQ(close_image("c.png", still), 0);
  open_image_cleanup();
  // Cancels the alarm, which would otherwise kill the program during a later test. Had the
  // clean-up hung, SIGALRM would have ended the run instead of leaving it stuck.
  alarm(0);
  std::vector<Call> done = calls();
  ASSERT_EQ(done.size(), 3u);
  for (const Call& call : done) EXPECT_TRUE(call.finished);
}

TEST_F(ImagePipes, WhichLooksInEveryDirectoryOfPath) {
  fs::create_directory(empty / "convert");  // a folder is not a program
  struct Case {
    std::string path;
    bool found;
  };
  // The second path has empty entries at both ends and a folder named convert before the real one;
  // the search must pass over these and go on to bin.
  const Case cases[] = {
      {bin.string(), true},
      {"::" + empty.string() + "::" + bin.string() + ":", true},
      {(root / "missing").string() + ":" + bin.string(), true},
      {empty.string(), false},
      {"", false},
      {"relative/nowhere", false},
  };
  for (const Case& c : cases) {
    use_path(c.path);
    EXPECT_EQ(which("convert"), c.found) << c.path;
  }
  unsetenv("PATH");
  EXPECT_FALSE(which("convert"));
  use_path(work.string());
  spit(work / "tool", "");
  EXPECT_TRUE(which("tool"));
  EXPECT_FALSE(which("nothing"));
}

// The image as "convert FILE ppm:-" decodes it: width, height, pixels.
struct Decoded {
  int width = 0, height = 0;
  std::string pixels;
};

// A failed start or a bad header gives an image without pixels. The one fgetc takes the single
// byte after the maximum value; skipping whitespace there could swallow pixels. The buffer is
// sized for 3 bytes per pixel, 18 for 3 by 2, then cut to what was read.
Decoded decode(const std::string& file) {
  Decoded d;
  FILE* in = process_open({"convert", file, "-depth", "8", "ppm:-"}, "r");
  if (!in) return d;
  int maxval = 0;
  if (fscanf(in, "P6 %d %d %d", &d.width, &d.height, &maxval) == 3 && fgetc(in) != EOF) {
    d.pixels.resize(size_t(d.width) * d.height * 3);
    d.pixels.resize(fread(d.pixels.data(), 1, d.pixels.size(), in));
  }
  process_close(in);
  return d;
}

TEST_F(ImagePipes, TheRealConvertWritesAPng) {
  use_path("/usr/bin");
  std::string version;
  if (FILE* in = process_open({"convert", "-version"}, "r", {.stdout_file = "", .stderr_null = true})) {
    char line[256];
    while (fgets(line, sizeof line, in)) version += line;
    process_close(in);
  }
  // If convert could not be started, version is empty and the test is skipped as well.
  if (version.find("ImageMagick") == std::string::npos)
    GTEST_SKIP() << "ImageMagick's convert is not /usr/bin/convert (install imagemagick)";

  // The length is given because the data holds zero bytes; without it the string would end after
  // the first byte.
  const std::string pixels("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff\x10\x20\x30\x40\x50\x60", 18);
  FILE* stream = open_image("frame one.png", nullptr);
  ASSERT_NE(stream, nullptr);
  fputs("P6\n3 2 255\n", stream);
  fwrite(pixels.data(), 1, pixels.size(), stream);
  int status = close_image("frame one.png", stream);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::string png = slurp("frame one.png");
  // 24 bytes cover the 8-byte signature, the length and type of the first chunk (4 each), and the
  // width and height (4 each), which therefore sit at offsets 16 and 20.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Each byte goes through uint8_t first, since a negative char would spread its sign over the
  // higher bits. The bytes 0, 0, 0, 3 give 3.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 3u);
  EXPECT_EQ(be32(20), 2u);
  Decoded d = decode("frame one.png");
  EXPECT_EQ(d.width, 3);
  EXPECT_EQ(d.height, 2);
  EXPECT_EQ(d.pixels, pixels);
}

}  // namespace
}  // namespace oc
