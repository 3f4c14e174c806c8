// A server program run in a scratch folder of its own, its standard error
// in a file there.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace oc::test {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ServerRun {
 public:
  ServerRun() {
    char name[] = "/tmp/oc-server-XXXXXX";
    if (mkdtemp(name)) dir = name;
  }
  ~ServerRun() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;

  std::string path(const std::string& name) const { return dir + "/" + name; }

  // Runs a program in the folder with the extra environment entries.
  pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> words = args;
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words = env;
    for (std::string& e : env_words) envp.push_back(e.data());
    for (char** e = environ; *e; e++) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 2, path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
  }

  // Starts the server (stopped by stop() or the destructor).
  void start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    pid = spawn(args, env);
  }

  // Waits for a program to end; its exit status, -1 when it did not exit.
  static int wait_exit(pid_t child) {
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int wait_exit() {
    int status = wait_exit(pid);
    pid = -1;
    return status;
  }

  // Waits up to 20 s for the client URL line; its port, or -1.
  int wait_for_port() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      std::string e = err();
      size_t at = e.find("?ws://");
      size_t eol = at == std::string::npos ? at : e.find('\n', at);
      if (eol != std::string::npos) return atoi(e.c_str() + e.rfind(':', eol) + 1);
      if (!alive()) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  bool alive() const {
    int status;
    return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
  }

  std::string err() const { return slurp(path("err")); }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }

  std::string dir;
  pid_t pid = -1;
};

}  // namespace oc::test
