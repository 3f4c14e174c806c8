/*
 * Checks that child processes are started directly from an argument list, without a shell, and
 * that their streams, descriptors, signals and exit statuses come out right. process_open gives a
 * stdio stream joined to the child's input or output; process_close ends it and returns the wait
 * status, and process_run does the whole run in one call. Output files are read only after the
 * child has been waited for.
 */
#include "process.h"

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace oc {
namespace {

// A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Process, WritesToAChildsStandardInput) {
  // A shell would act on these characters; here they must reach the file name unchanged.
  std::string out = "process out with 'quotes' $(and) ;spaces|.txt";
  FILE* f = process_open({"cat"}, "w", {.stdout_file = out});
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(process_owns(f));
  fputs("hello\n", f);
  int status = process_close(f);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(out), "hello\n");
  unlink(out.c_str());
}

TEST(Process, GivesAChildOurDescriptorAsItsStandardOutput) {
  std::string out = "process out through a descriptor.txt";
  // Close-on-exec, as everything this project opens.
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  SpawnOptions options;
  options.stdout_fd = fd;
  FILE* f = process_open({"cat"}, "w", options);
  ASSERT_NE(f, nullptr);
  fputs("through fd\n", f);
  // Waiting first fixes the order: cat's 11 bytes are in the file before ours follow.
  EXPECT_EQ(WEXITSTATUS(process_close(f)), 0);
  // Our descriptor stays open, and the child wrote at its offset.
  EXPECT_EQ(write(fd, "ours\n", 5), 5);
  close(fd);
  EXPECT_EQ(slurp(out), "through fd\nours\n");
  unlink(out.c_str());
}

TEST(Process, ReadsAChildsStandardOutput) {
  FILE* f = process_open({"echo", "a b", ";", "$HOME"}, "r");
  ASSERT_NE(f, nullptr);
  char line[64] = {0};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "a b ; $HOME\n");
  EXPECT_EQ(WEXITSTATUS(process_close(f)), 0);
}

TEST(Process, MissingProgramAndForeignStreams) {
  EXPECT_EQ(process_open({"no-such-program-here"}, "w"), nullptr);
  EXPECT_EQ(process_open({}, "w"), nullptr);
  EXPECT_EQ(process_open({"cat"}, "x"), nullptr);
  EXPECT_EQ(process_run({"no-such-program-here"}), -1);
  FILE* tmp = tmpfile();
  EXPECT_FALSE(process_owns(tmp));
  EXPECT_EQ(process_close(tmp), -1);  // left alone
  fclose(tmp);
}

TEST(Process, RunReturnsTheWaitStatus) {
  // The second sh fills $0, so 7 becomes $1.
  int status = process_run({"sh", "-c", "exit \"$1\"", "sh", "7"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Process, ChildrenGetOnlyTheStandardDescriptorsAndDefaultSignals) {
  // An ignored signal stays ignored across exec, so the child would inherit this unless it is
  // reset when started.
  ignore_sigpipe();
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  // Numbers well away from what the child opens itself.
  int fds[2] = {fcntl(pipe_fds[0], F_DUPFD_CLOEXEC, 100), fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 100)};
  std::string out = "fds.txt";
  // The child lists its open descriptors and its SIGPIPE disposition.
  int status = process_run({"sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; grep SigIgn /proc/self/status",
                            "sh"}, {.stdout_file = out, .stdin_null = true});
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string text = slurp(out);
  // The spaces make whole numbers match, not digits inside another, and the one in front covers
  // the first entry.
  for (int fd : fds)
    EXPECT_EQ((" " + text).find(" " + std::to_string(fd) + " "), std::string::npos) << text;
  // SIGPIPE (signal 13, bit 12) is not ignored in the child although it is here.
  size_t at = text.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << text;
  unsigned long long ignored = std::stoull(text.substr(at + 8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << 12), 0u) << text;
  for (int fd : {fds[0], fds[1], pipe_fds[0], pipe_fds[1]}) close(fd);
  unlink(out.c_str());
}

TEST(Process, WritingToAChildThatExitedFailsInsteadOfKilling) {
  ignore_sigpipe();
  FILE* f = process_open({"true"}, "w");
  ASSERT_NE(f, nullptr);
  // Gives the child time to exit, so the pipe has no reader left.
  usleep(100000);
  std::string block(1 << 16, 'x');
  bool failed = false;
  // fflush pushes buffered data into the pipe, where a missing reader shows as a failed write.
  for (int i = 0; i < 16 && !failed; i++) failed = fwrite(block.data(), 1, block.size(), f) != block.size() || fflush(f) != 0;
  EXPECT_TRUE(failed);
  process_close(f);
}

}  // namespace
}  // namespace oc
