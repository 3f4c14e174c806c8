// The probe program against generated snapshots: statistics on standard
// error, the copy byte-identical, and the start-up's failures.
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "formats/dump.h"
#include "grid/tree.h"
#include "formats/snapshot_fixture.h"
#include "formats/snapshot_gen.h"

extern char** environ;

namespace oc {
namespace {

using ProbeTest = SnapshotTest;

struct ProbeRun {
  int status;
  std::string err;
};

// Runs the probe (of this build unless named) with the arguments, its
// standard error into a file.
ProbeRun probe(const std::vector<std::string>& args, const std::string& err_file,
               const char* program = SNAPSHOT_PROBE) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, ""};
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, gen::read_file(err_file)};
}

TEST_F(ProbeTest, StatisticsAndAByteIdenticalCopy) {
  register_display_event();
  gen::adaptive_tree(dimension == 3 ? 4 : 6);
  gen::sphere_fraction("f");
  gen::rotation_field("u");
  iter = 3;
  t = 1.5;
  dump(path("in").c_str(), all, nullptr, false);
  ProbeRun r = probe({path("in"), path("out")}, path("err"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("# t = 1.5, fields = { f u.x u.y", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("#            f:            0 "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 2), "\n\n");
  EXPECT_TRUE(gen::read_file(path("out")) == gen::read_file(path("in")));
}

TEST_F(ProbeTest, StartUpFailures) {
  ProbeRun missing = probe({path("missing")}, path("err"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, std::string(SNAPSHOT_PROBE) + ": could not restore from '" + path("missing") + "'\n");
  gen::write_file(path("bad"), std::string(60, '\0'));
  ProbeRun bad = probe({path("bad")}, path("err"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "restore(): error: file version mismatch: 0 (file) != 170901 (code)\n");
}

// A file of this build given to the other build's probe: a 3D file leaves
// half its leaves unread in 2D (a root and four of its eight children), a
// 2D file runs short in 3D. Either start-up fails with status 1, and the 2D
// one names the bytes left over.
TEST_F(ProbeTest, AFileOfTheOtherBuildIsRefused) {
  gen::uniform_tree(1);
  new_scalar("f");
  dump(path("in").c_str(), all, nullptr, false);
  ProbeRun r = probe({path("in"), path("out")}, path("err"), OTHER_PROBE);
  EXPECT_EQ(r.status, 1);
  if (dimension == 3) {
    // Four records of a flags word and two values.
    EXPECT_EQ(r.err,
              "restore(): error: 80 bytes remain after the last cell: the file may come from the "
              "other build (oculen3D)\n");
  } else {
    EXPECT_EQ(r.err, "restore(): error: expecting 'flags'\n");
  }
}

}  // namespace
}  // namespace oc
