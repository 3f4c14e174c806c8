/*
 * Runs a tool in a child process with a controlled environment and hands back its exit status,
 * output and error text. The first call that needs it builds one scratch tree per test process,
 * holding the PATH folders, the KESTRUNE folder, numbered work folders and the two capture files;
 * a static object removes the tree at exit. The child inherits the current directory, so a test
 * enters a work folder and writes its input before it runs the tool. The remaining helpers read,
 * write, list and normalise what a test compares.
 */
#include "folwen/tool_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace oc::test {

namespace {

// Empty until the tree exists, which is how both the set-up and the clean-up tell whether there is
// anything to do.
std::string scratch_root;

void make_directory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + path);
}

void link_tool(const std::string& folder, const std::string& tool, const std::string& target) {
  symlink(target.c_str(), (folder + "/" + tool).c_str());
}

// Builds the PATH folders and KESTRUNE once per test process.
void prepare_tools() {
  if (!scratch_root.empty()) return;
  char pattern[] = "/tmp/folwen-test-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  scratch_root = pattern;
  std::string standins = FOLWEN_STANDINS;
  // Parents come before children, since mkdir makes one level at a time.
  for (const char* folder : {"/standins", "/bare", "/kestrune", "/kestrune/folwen"})
    make_directory(scratch_root + folder);
  for (const char* folder : {"/standins", "/bare"}) {
    link_tool(scratch_root + folder, "awk", "/usr/bin/awk");
    link_tool(scratch_root + folder, "sed", "/bin/sed");
  }
  link_tool(scratch_root + "/standins", "bibtex2html", standins + "/bibtex2html");
  link_tool(scratch_root + "/standins", "ffmpeg", standins + "/ffmpeg");
  link_tool(scratch_root + "/kestrune/folwen", "morvik.awk", standins + "/morvik.awk");
}

// Uses lstat, so a link is removed itself and its target, such as /usr/bin/awk, is never entered
// or touched.
void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : list_directory(path)) remove_tree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Declared after scratch_root and so destroyed before it, while the path is still valid.
struct RemoveScratch {
  ~RemoveScratch() {
    if (!scratch_root.empty()) {
      if (chdir("/") != 0) return;
      remove_tree(scratch_root);
    }
  }
} remove_scratch;

}  // namespace

std::string enter_scratch_directory() {
  prepare_tools();
  static int n = 0;
  std::string dir = scratch_root + "/work" + std::to_string(n++);
  make_directory(dir);
  if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
  return dir;
}

// Each run truncates the same two capture files, so runs must not overlap. A non-empty kestrune
// replaces the default folder.
ToolResult run_tool(const std::string& program, const std::vector<std::string>& args, ToolPath path,
                    const std::string& kestrune) {
  prepare_tools();
  std::string binary = std::string(FOLWEN_BIN_DIR) + "/" + program;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; e++) {
    // The inherited values are dropped so that the child sees one PATH and one KESTRUNE.
    if (strncmp(*e, "PATH=", 5) != 0 && strncmp(*e, "KESTRUNE=", 9) != 0) env_strings.push_back(*e);
  }
  env_strings.push_back("PATH=" + scratch_root + (path == ToolPath::standins ? "/standins" : "/bare"));
  env_strings.push_back("KESTRUNE=" + (kestrune.empty() ? scratch_root + "/kestrune" : kestrune));
  std::vector<char*> env;
  // Takes pointers into env_strings, which must not grow from here until the spawn.
  for (std::string& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::string out_file = scratch_root + "/stdout", err_file = scratch_root + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // The tool starts with the standard descriptors only, so that the
  // stand-ins see what it lets its own children inherit.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  ToolResult result;
  int error = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + binary);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid");
  }
  // A tool ended by a signal gives -1, which no exit status can equal.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  return result;
}

std::string missing_pipeline_tools() {
  for (const char* tool : {"/usr/bin/awk", "/bin/sed"})
    if (access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  return "";
}

// A file that cannot be opened reads as empty text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Sorted, as readdir promises no order and tests compare whole lists. A folder that cannot be
// opened gives an empty list.
std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces a time suffix only if it lies within from and to, both inclusive: with 1700000000 to
// 1700000002, "?1700000001" becomes "?TIME" while "?12" stays.
std::string normalise_times(const std::string& text, long long from, long long to) {
  std::string result;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '?') {
      size_t j = i + 1;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') j++;
      // The length counts the '?', so this admits 1 to 18 digits, which stoll can always hold.
      if (j - i > 1 && j - i <= 19) {
        long long t = std::stoll(text.substr(i + 1, j - i - 1));
        if (t >= from && t <= to) {
          result += "?TIME";
          i = j;
          continue;
        }
      }
    }
    result += text[i++];
  }
  return result;
}

}  // namespace oc::test
