/*
 * Runs command lines through process_line as a script or a display client would, and checks the
 * result, the exact text on stderr and the state left in the view. run gives the plain language's
 * results, while run_for_client puts the line between client_command_begin and client_command_end
 * and turns a fatal error into a failed command. Many tests use tx as a marker: the fixture sets
 * it to 5, and a view command that runs without naming it puts it back to 0. The file commands are
 * tried with scripts, snapshots, refused names and FIFOs, and the last test checks that a client's
 * command leaves no transformation behind.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "viewer/draw_commands.h"
#include "viewer/expression.h"
#include "fatal.h"
#include "gl/tiny.h"
#include "viewer/commands.h"
#include "formats/snapshot_gen.h"
#include "grid/utils.h"
#include "viewer/view.h"
#include "formats/zov.h"
#include "gl/fb_tiny.h"
#include "viewer/view_fixture.h"

namespace oc {
namespace {

// Runs a line (a private copy) and returns its result and what it printed.
struct LineRun {
  bool result;
  std::string err;
};
LineRun run(const std::string& line) {
  // process_line is handed writable characters, so the caller's line is copied first and can still
  // be used in failure messages.
  std::string copy = line;
  LineRun r{};
  r.err = stderr_of([&] { r.result = process_line(copy.data()); });
  return r;
}

// The same as the display server runs a client's command.
LineRun run_for_client(const std::string& line) {
  client_command_begin();
  LineRun r{};
  {
    // Within this scope a fatal error is thrown as FatalError. The scope closes before
    // client_command_end runs.
    FatalScope scope;
    std::string copy = line;
    r.err = stderr_of([&] {
      // The exception is caught inside the captured call, so the message printed before the throw
      // still ends up in r.err.
      try {
        r.result = process_line(copy.data());
      } catch (const FatalError&) {
        r.result = false;
      }
    });
  }
  client_command_end();
  return r;
}

class CommandTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    // 5 differs from the default of 0, so a test can tell a view command that ran from one that
    // was refused.
    get_view()->tx = 5;
  }
  float tx() { return get_view()->tx; }
};

TEST_F(CommandTest, ViewWithAndWithoutParenthesesRunsWithDefaults) {
  for (const char* line : {"view", "view()", "view();", "  view ( ) ", "view()\n"}) {
    get_view()->tx = 5;
    LineRun r = run(line);
    EXPECT_TRUE(r.result) << line;
    EXPECT_EQ(r.err, "") << line;
    EXPECT_EQ(tx(), 0) << line;
    EXPECT_EQ(get_view()->width, 3200u);
  }
  get_view()->tx = 5;
  // Only the first command of a line runs: clear() succeeds, view() after the semicolon is
  // ignored, and tx keeps its 5.
  EXPECT_TRUE(run("clear();view()").result);
  EXPECT_EQ(tx(), 5);
}

TEST_F(CommandTest, PositionalAndKeyedValues) {
  EXPECT_TRUE(run("view(0.1, 0.2)").result);
  EXPECT_FLOAT_EQ(tx(), 0.1f);
  EXPECT_FLOAT_EQ(get_view()->ty, 0.2f);
  EXPECT_TRUE(run("view(ty = 0.5, camera = \"back\", quat = {0,0,0,1})").result);
  EXPECT_FLOAT_EQ(get_view()->ty, 0.5f);
  // Reading stops at the closing parenthesis, so the 0.75 in the trailing comment is not taken as
  // a value.
  EXPECT_TRUE(run("view(0.25) # (0.75)").result);
  EXPECT_FLOAT_EQ(tx(), 0.25f);
}

TEST_F(CommandTest, MalformedParameterListsFailWithTheirMessage) {
  // Values without a key fill the parameters in order and must come before keyed ones. Arrays may
  // not exceed their size: n has three elements, so the fourth value is reported where a closing
  // brace was expected. A list cut off right after its parenthesis fails without a message.
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"view(tx=0.1, 0.2)", "anonymous value '0.2' after keys\n"},
      {"view(foo=1)", "unknown key 'foo'\n"},
      {"view(tx=\"1\")", "expecting a float for 'tx' got \"1\"\n"},
      {"view(quat=1)", "expecting an array for 'quat' got 1\n"},
      {"view(quat={1,2)", "expecting an array for 'quat' got 2\n"},
      {"view(camera=back)", "expecting a string for 'camera' got 'back'\n"},
      {"view(camera=\"back)", "unterminated quoted string '\"back)'\n"},
      {"begin_translate(1,2,3,4)", "too many parameters: '4' 3 3\n"},
      {"begin_mirror(n={1,0,0,0})", "expecting '}' for 'n' got 0}\n"},
      {"cells(n={1,0,0,0})", "expecting '}' for 'n' got 0}\n"},
      {"view(\n", ""},
  };
  for (const Case& c : cases) {
    get_view()->tx = 5;
    LineRun r = run(c.line);
    EXPECT_FALSE(r.result) << c.line;
    EXPECT_EQ(r.err, c.message) << c.line;
    EXPECT_EQ(tx(), 5) << c.line << ": nothing may run";
  }
}

TEST(ParamsTest, ValuesOfEachType) {
  MirrorArgs m;
  auto mt = params(m);
  // parse_params gets the text after the opening parenthesis; the list may end at a closing one,
  // as here, or at the end of the string, as in the next case. A short array sets only its leading
  // elements.
  char a[] = "n={1,0})";
  ASSERT_TRUE(parse_params(mt.data(), a));
  EXPECT_EQ(m.n[0], 1);
  EXPECT_EQ(m.n[1], 0);
  EXPECT_EQ(m.n[2], 0);

  CellsArgs c;
  auto ct = params(c);
  // Without keys, the braces fill n as one parameter and the 7 goes to the next one, alpha.
  char b[] = "{1,0},7";
  ASSERT_TRUE(parse_params(ct.data(), b));
  EXPECT_EQ(c.n[2], 1) << "the third element keeps its default";
  EXPECT_EQ(c.alpha, 7);

  char* s = nullptr;
  bool flag = false;
  unsigned u = 0;
  int i = 0;
  float f = 0;
  colormap map = nullptr;
  // Each row is bound to a local variable, so values persist from one parse to the next. The empty
  // Param ends the table.
  Param p[] = {param("s", s), param("flag", flag), param("u", u), param("i", i), param("f", f),
               param("map", map), Param{}};
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"flag=true", true}, {"u=-1", true},
               {"i=99999999999", true}, {"f=1e300", true}, {"map=gray", true}};
  for (const Case& k : cases) {
    std::string t = k.text;
    EXPECT_EQ(parse_params(p, t.data()), k.ok) << k.text;
  }
  EXPECT_TRUE(flag);
  // Numbers out of range are accepted: -1 wraps to the largest unsigned value, 99999999999 is
  // clamped to the largest int, and 1e300 is beyond a float and becomes infinity.
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(i, 2147483647);
  EXPECT_TRUE(std::isinf(f));
  EXPECT_EQ(map, gray);

  for (const char* text : {"flag=false", "flag=0"}) {
    std::string t = text;
    ASSERT_TRUE(parse_params(p, t.data()));
    EXPECT_FALSE(flag) << text;
  }
  // A number other than 0 counts as true. The loop above left the flag false, so this parse must
  // have set it.
  std::string t = "flag=2";
  ASSERT_TRUE(parse_params(p, t.data()));
  EXPECT_TRUE(flag);

  // A string of blanks only is accepted but leaves the pointer null, while blanks between letters
  // are kept, as the next string shows.
  std::string blank = "\" \"";
  ASSERT_TRUE(parse_params(p, blank.data()));
  EXPECT_EQ(s, nullptr);
  std::string spaced = "\"a b\"";
  ASSERT_TRUE(parse_params(p, spaced.data()));
  EXPECT_STREQ(s, "a b");
  // A comma ends the value even between quotes, so the parser sees an opening quote and an a with
  // no closing quote.
  std::string comma = "\"a,b\"";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parse_params(p, comma.data()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unterminated quoted string '\"a'\n");
  std::string bad_map = "map=nope";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parse_params(p, bad_map.data()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown colormap 'nope'\n");
}

TEST_F(CommandTest, UnknownCommandsAreReportedButDoNotFail) {
  LineRun r = run("nope(1)");
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.err, "load(): syntax error: 'nope'\n");
  // Lines without a command name, including one that starts with a parenthesis, are skipped
  // silently.
  for (const char* quiet : {"", "   ", "\n", "# comment", "(1)"}) {
    r = run(quiet);
    EXPECT_TRUE(r.result) << quiet;
    EXPECT_EQ(r.err, "") << quiet;
  }
}

TEST_F(CommandTest, FatalErrorsFailOnlyTheCommand) {
  // process_line is called directly under a scope here, because run does not catch FatalError. The
  // last check shows that commands still work after the throw.
  FatalScope scope;
  std::string line = "view(camera=\"sideways\")";
  testing::internal::CaptureStderr();
  EXPECT_THROW(process_line(line.data()), FatalError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "view(): unknown camera 'sideways'\n");
  EXPECT_TRUE(run("view(0.5)").result);
}

TEST_F(CommandTest, OversizedImageFailsTheViewCommand) {
  // A million by a million pixels cannot be allotted. The command returns false without throwing,
  // which matters because run has no handler.
  LineRun r = run("view(width=1000000,height=1000000)");
  EXPECT_FALSE(r.result);
  EXPECT_NE(r.err.find("cannot make"), std::string::npos);
}

TEST_F(CommandTest, ScriptsStopAtTheFirstFailure) {
  // The second line resets tx from 0.1 to 0 because view starts from its defaults, and the third
  // fails. A tx of 0.9 would show that the script had gone on, yet the load command itself still
  // succeeds.
  gen::write_file("script", "view(tx=0.1)\nview(ty=0.2)\nview(foo=1)\nview(tx=0.9)\n");
  LineRun r = run("load(\"script\")");
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.err, "unknown key 'foo'\n");
  EXPECT_EQ(tx(), 0);
  EXPECT_FLOAT_EQ(get_view()->ty, 0.2f);

  EXPECT_FALSE(load(nullptr, "missing", nullptr));
  // Commands from a memory buffer behave differently from a script file: the failing second piece
  // does not stop the third, which sets ty to 0.4 and tx back to 0. The fourth lacks its newline
  // and is not run.
  std::string bytes = "view(tx=0.3)\nview(foo=1)\nview(ty=0.4)\nview(tx=0.6)";
  Array* buffer = array_new();
  array_append(buffer, bytes.data(), int64_t(bytes.size()));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load(nullptr, nullptr, buffer));
  testing::internal::GetCapturedStderr();
  // load leaves the buffer with its caller, which has to free it.
  array_free(buffer);
  EXPECT_FLOAT_EQ(get_view()->ty, 0.4f) << "results are ignored";
  EXPECT_EQ(tx(), 0) << "the last piece has no newline";
}

TEST_F(CommandTest, ScriptThatLoadsItselfEnds) {
  // Each level loads the file again until the nesting limit refuses one. That refusal does not
  // stop the script, so the view line after it still runs and sets tx to 0.5.
  gen::write_file("self", "load(\"self\")\nview(tx=0.5)\n");
  LineRun r = run("load(\"self\")");
  EXPECT_TRUE(r.result);
  EXPECT_NE(r.err.find("nested too deeply"), std::string::npos);
  EXPECT_FLOAT_EQ(tx(), 0.5f);
}

TEST_F(CommandTest, FileCommandsRoundTripASnapshot) {
  gen::uniform_tree(2);
  scalar f = new_scalar("f");
  foreach_leaf([&](const Point& p) { val_ref(f, p) = p.i; });
  EXPECT_TRUE(run("dump").result);
  EXPECT_TRUE(run("dump(\"snap\")").result);
  // Overwriting the field means that the values checked after the restore can only come from the
  // snapshot.
  foreach_leaf([&](const Point& p) { val_ref(f, p) = -1; });

  // An expression is compiled into the cache first, so that the test can see restore empty it.
  new_expression_cache(get_view(), 2);
  bool is_new;
  testing::internal::CaptureStderr();
  compile_expression("f + 1", &is_new);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(get_view()->cache[0].text, nullptr);

  LineRun r = run("restore(\"snap\")");
  EXPECT_TRUE(r.result);
  EXPECT_EQ(get_view()->cache[0].text, nullptr);
  // The field is looked up by name because the handle f dates from before the restore.
  scalar g = lookup_field("f");
  ASSERT_GE(g.i, 0);
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(g, p), p.i); });

  // A missing snapshot is only reported and the command succeeds, unlike a refused name and unlike
  // input_zov on a missing file.
  r = run("restore(\"missing\")");
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.err, "could not restore from 'missing'\n");
  // A refused name fails the command.
  r = run("restore(\"/etc/passwd\")");
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.err, "/etc/passwd: not a file of the working directory\n");
}

TEST_F(CommandTest, InputZovRebuildsTheFieldsFromAWorkingDirectoryFile) {
  init_grid(4);
  scalar f = new_scalar("f");
  foreach_leaf([&](const Point& p) { val_ref(f, p) = p.i; });
  output_zov(nullptr, all, "z.zov", false);
  // The old values are wiped, so a match below shows that the file was read.
  foreach_leaf([&](const Point& p) { val_ref(f, p) = -1; });

  LineRun r = run("input_zov(\"z.zov\")");
  EXPECT_TRUE(r.result) << r.err;
  scalar g = lookup_field("f");
  ASSERT_GE(g.i, 0);
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(g, p), p.i); });

  EXPECT_TRUE(run("input_zov").result);  // no file: nothing happens
  r = run("input_zov(\"/etc/passwd\")");
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.err, "/etc/passwd: not a file of the working directory\n");

  r = run("input_zov(\"missing\")");
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.err, "missing: No such file or directory\n");
  foreach_leaf([&](const Point& p) { EXPECT_EQ(val(g, p), p.i); });  // tree kept
}

TEST_F(CommandTest, SaveCommandWritesOnlyInTheWorkingDirectory) {
  EXPECT_TRUE(run("save(\"a.ppm\")").result);
  // P6 is the magic number of a binary PPM image.
  EXPECT_EQ(gen::read_file("a.ppm").substr(0, 2), "P6");
  LineRun r = run("save(\"../a.ppm\")");
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.err, "../a.ppm: not a file of the working directory\n");
  EXPECT_TRUE(run("save").result);
}

TEST_F(CommandTest, DrawingRowsParseTheirParameters) {
  init_grid(1);  // the rows draw now
  // Each parameter of a box line reaches the drawing: the red pixels of a
  // fresh frame grow with the line width and with the tick labels.
  ASSERT_TRUE(run("view()").result);  // the domain in the frame
  // Clears the frame, runs one line that must succeed silently, and counts the pixels that are
  // pure red. Pixels are four bytes apart and the fourth byte is not looked at. The lines draw
  // with lc={1,0,0}, so the count measures what they drew.
  auto red_pixels = [](const char* line) {
    run("clear()");
    LineRun r = run(line);
    EXPECT_TRUE(r.result) << line;
    EXPECT_EQ(r.err, "") << line;
    const Framebuffer* fb = get_view()->framebuffer;
    int n = 0;
    for (size_t k = 0; k < size_t(fb->width) * size_t(fb->height); k++) {
      const unsigned char* p = fb->image + 4 * k;
      n += p[0] == 255 && p[1] == 0 && p[2] == 0;
    }
    return n;
  };
  // This is the reference count, with width 2 and no tick labels. Each line below changes one
  // parameter, so a difference in the count comes from that parameter alone.
  const int outline = red_pixels("box(notics=true, lc={1,0,0}, lw=2)");
  EXPECT_GT(outline, 0);
  EXPECT_LT(red_pixels("box(notics=true, lc={1,0,0}, lw=1)"), outline);
  EXPECT_GT(red_pixels("box(notics=false, lc={1,0,0}, lw=2)"), outline);
  LineRun r = run("box(foo=1)");
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.err, "unknown key 'foo'\n");
  // The results depend on the dimension of the build: in 3D labels and isoline fail, while vectors
  // prints its message and still succeeds. In 2D isosurface is accepted.
  if constexpr (dimension == 3) {
    r = run("labels(\"f\")");
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.err, "labels() is not implemented in 3D yet\n");
    r = run("vectors(\"u\")");
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.err, "vectors() is not implemented in 3D yet\n");
    EXPECT_FALSE(run("isoline(\"f\")").result);
  } else {
    EXPECT_TRUE(run("isosurface(\"f\", 0.5)").result);
  }
}

TEST_F(CommandTest, AClientsUnknownCommandOrFailedLoadFails) {
  // Two of the four lines report an error. The last one sets ty, so the check after the loop shows
  // that the script ran to its end in spite of them.
  gen::write_file("script", "nope(1)\nview(tx=0.5)\nload(\"missing\")\nview(ty=0.5)\n");
  struct Case {
    const char* line;
    bool result;
    const char* err;
  } cases[] = {
      {"nope(1)", false, "load(): syntax error: 'nope'\n"},
      {"load(\"missing\")", false, "missing: No such file or directory\n"},
      {"load(\"../script\")", false, "../script: not a file of the working directory\n"},
      // Inside a script the lines keep the language's results and go on.
      {"load(\"script\")", true,
       "load(): syntax error: 'nope'\nmissing: No such file or directory\n"},
      {"\n", true, ""},
      {"(1)", true, ""},
  };
  for (const Case& c : cases) {
    LineRun r = run_for_client(c.line);
    EXPECT_EQ(r.result, c.result) << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
  }
  EXPECT_FLOAT_EQ(get_view()->ty, 0.5f);
  // Not for a client, the language's results.
  EXPECT_TRUE(run("nope(1)").result);
  EXPECT_TRUE(run("load(\"missing\")").result);
}

TEST_F(CommandTest, RefusedNamesAndFifosFailTheFileCommandsAtOnce) {
  // Opening a FIFO with nobody at the other end can block for ever. The default action of the
  // alarm signal ends the process instead of leaving the test hanging.
  alarm(60);  // a command that blocks ends the test
  init_grid(4);
  new_scalar("f");
  // Both links have harmless relative names but lead outside the directory, one to an existing
  // place and one to a missing target. Names therefore have to be judged by where they lead, not
  // only by their spelling.
  ASSERT_EQ(symlink("/tmp", "out"), 0);
  ASSERT_EQ(symlink("/tmp/oc-command-nowhere", "dangling"), 0);
  ASSERT_EQ(mkdir("sub", 0755), 0);
  // The names suit the commands below: the camera and save cases use a suffix, and copy~ is the
  // file that dump("copy") writes to first.
  for (const char* fifo : {"fifo", "fifo.qom", "fifo.ppm", "copy~"})
    ASSERT_EQ(mkfifo(fifo, 0644), 0);
  for (const char* command : {"restore", "load", "input_zov", "dump"})
    for (const char* name : {"/tmp/x", "../x", "out/x", "dangling"}) {
      LineRun r = run_for_client(std::string(command) + "(\"" + name + "\")");
      EXPECT_FALSE(r.result) << command << " " << name;
      EXPECT_EQ(r.err, std::string(name) + ": not a file of the working directory\n") << command;
    }
  struct Case {
    const char* line;
    const char* err;
  } cases[] = {
      {"restore(\"fifo\")", "fifo: not a regular file\n"},
      {"load(\"fifo\")", "fifo: not a regular file\n"},
      {"input_zov(\"fifo\")", "fifo: not a regular file\n"},
      {"view(camera=\"fifo.qom\")", "fifo.qom: not a regular file\n"},
      {"dump(\"fifo\")", "fifo: not a regular file\n"},
      {"dump(\"copy\")", "copy~: not a regular file\n"},
      {"save(\"fifo.ppm\")", "fifo.ppm: not a regular file\n"},
      {"load(\"sub\")", "sub: not a regular file\n"},
      {"restore(\"sub\")", "sub: not a regular file\n"},
  };
  for (const Case& c : cases) {
    LineRun r = run_for_client(c.line);
    EXPECT_FALSE(r.result) << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
  }
  // Cancels the pending alarm, which would otherwise end whatever test runs in this process a
  // minute later.
  alarm(0);
}

TEST_F(CommandTest, ADumpThatCannotBeWrittenFailsTheCommand) {
  init_grid(8);
  new_scalar("f");
  // By default this signal kills a process that writes beyond its file size limit. When it is
  // ignored, the write returns an error that dump can report.
  signal(SIGXFSZ, SIG_IGN);
  // At 64 bytes per file the snapshot cannot be completed, although the file can still be created.
  const rlimit small = {64, 64};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  LineRun r = run_for_client("dump(\"snap\")");
  EXPECT_FALSE(r.result);
  EXPECT_NE(r.err.find("dump(): error while writing"), std::string::npos) << r.err;
  // After the failure no partial snapshot may remain under the requested name.
  EXPECT_EQ(access("snap", F_OK), -1);
}

TEST_F(CommandTest, AClientsCommandLeavesTheFrameAsItFoundIt) {
  gen::write_file("turn", "begin_translate(x=0.5)\nview(camera=\"left\")\nend_translate()\n");
  // Copies out the current 4 by 4 modelview matrix, so that two moments can be compared.
  auto modelview = [] {
    std::vector<float> m(16);
    glGetFloatv(GL_MODELVIEW_MATRIX, m.data());
    return m;
  };
  // The first two lines begin a transformation and never end it. The script ends its own, but
  // changes the camera in between.
  for (const char* line : {"begin_translate(x=0.5)", "begin_mirror(n={1,0,0})", "load(\"turn\")"}) {
    run("view()");
    LineRun r = run_for_client(line);
    EXPECT_TRUE(r.result) << line << ": " << r.err;
    EXPECT_EQ(fb_tiny_state().modelview_stack.len, 0) << line;
    EXPECT_EQ(get_view()->reversed, 0) << line;
    draw();  // as the next command begins
    // clear() supplies the matrix to compare with. A leftover translation of 0.5 would make the
    // matrix after draw() differ from it.
    const std::vector<float> next = modelview();
    clear();
    EXPECT_EQ(next, modelview()) << line << ": the next command draws under the camera";
  }
  // What a command began, a later one cannot end.
  run_for_client("begin_translate(x=0.5)");
  LineRun r = run_for_client("end_translate()");
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.err, "end_translate(): no begin_translate() to end\n");
}

}  // namespace
}  // namespace oc
