/*
 * Builds each child's redirections as a list of file actions, then hands them to posix_spawnp with
 * clean signal attributes. Piped children are remembered in a map from stream to pid, which is how
 * process_close finds the child to wait for; process_run needs no entry because it waits at once.
 * A stream from process_open must therefore end in process_close, since a plain fclose would leave
 * its entry and an unreaped child.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

extern char** environ;

namespace oc {

namespace {

// Children of the open streams, by stream.
std::unordered_map<FILE*, pid_t>& open_children() {
  static std::unordered_map<FILE*, pid_t> children;
  return children;
}

// posix_spawn attributes: default dispositions for every signal, empty mask.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // The two signal sets take effect only with these flags. An ignored signal stays ignored
    // across exec, so without the reset a child would inherit the effect of ignore_sigpipe.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// The child performs the actions in the order they were added, so a later one on the same
// descriptor wins.
bool add_redirections(FileActions& fa, const SpawnOptions& options, bool stdin_from_null) {
  if (stdin_from_null &&
      posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0) != 0)
    return false;
  if (options.stdout_fd >= 0) {
    if (posix_spawn_file_actions_adddup2(&fa.actions, options.stdout_fd, 1) != 0) return false;
  } else if (!options.stdout_file.empty() &&
      posix_spawn_file_actions_addopen(&fa.actions, 1, options.stdout_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0666) != 0)
    return false;
  if (options.stderr_null &&
      posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0) != 0)
    return false;
  return true;
}

pid_t spawn(const std::vector<std::string>& argv, FileActions& fa) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings of argv, which must stay unchanged until the spawn returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  SpawnAttributes attributes;
  pid_t pid;
  // posix_spawnp returns its error number instead of setting errno, hence the copy below.
  int error = posix_spawnp(&pid, args[0], &fa.actions, &attributes.attr, args.data(), environ);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

// Gives the raw wait status, to be read with WIFEXITED and WEXITSTATUS; a signal that interrupts
// the wait only restarts it.
int wait_for(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

FILE* process_open(const std::vector<std::string>& argv, const char* mode,
                   const SpawnOptions& options) {
  bool writing = mode && mode[0] == 'w';
  if (!mode || (mode[0] != 'w' && mode[0] != 'r')) {
    errno = EINVAL;
    return nullptr;
  }
  int fds[2];
  // Close-on-exec drops both original ends in the child, while the dup2 copy on 0 or 1 survives. A
  // child still holding the write end of its own stdin would never see end of file.
  if (pipe2(fds, O_CLOEXEC) < 0) return nullptr;
  int ours = writing ? fds[1] : fds[0];
  int theirs = writing ? fds[0] : fds[1];
  FileActions fa;
  bool ok = posix_spawn_file_actions_adddup2(&fa.actions, theirs, writing ? 0 : 1) == 0;
  SpawnOptions adjusted = options;
  if (!writing) {  // stdout is the pipe
    adjusted.stdout_file.clear();
    adjusted.stdout_fd = -1;
  }
  ok = ok && add_redirections(fa, adjusted, !writing && options.stdin_null);
  pid_t pid = ok ? spawn(argv, fa) : -1;
  int saved = errno;
  // In mode "r" our copy of the write end would keep the stream from ever reaching end of file.
  close(theirs);
  if (pid < 0) {
    close(ours);
    errno = saved;
    return nullptr;
  }
  FILE* stream = fdopen(ours, writing ? "w" : "r");
  if (!stream) {
    saved = errno;
    // Closing comes before waiting, as a child reading the pipe may not exit until it sees end of
    // file.
    close(ours);
    wait_for(pid);
    errno = saved;
    return nullptr;
  }
  open_children()[stream] = pid;
  return stream;
}

bool process_owns(FILE* stream) { return open_children().count(stream) != 0; }

int process_close(FILE* stream) {
  auto& children = open_children();
  auto it = children.find(stream);
  if (it == children.end()) return -1;
  pid_t pid = it->second;
  // Erased before fclose, because a later stream may reuse the same address and would be taken for
  // this one.
  children.erase(it);
  fclose(stream);
  return wait_for(pid);
}

int process_run(const std::vector<std::string>& argv, const SpawnOptions& options) {
  FileActions fa;
  if (!add_redirections(fa, options, options.stdin_null)) return -1;
  pid_t pid = spawn(argv, fa);
  if (pid < 0) return -1;
  return wait_for(pid);
}

void ignore_sigpipe() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace oc
