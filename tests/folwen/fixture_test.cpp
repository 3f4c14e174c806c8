// End-to-end cases on fixture files: each folder under fixtures/ holds the
// command line ("args": the program, then one argument a line), the files
// the run starts with ("files/"), the expected standard output ("stdout",
// with "?TIME" for each time suffix), exit status ("status") and, when
// given, standard error ("stderr"), the directory listing after the run
// ("listing") and files that must then hold given bytes ("after/").
// Symbolic links in "files/" are made again as links.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <gtest/gtest.h>

#include "folwen/tool_run.h"

namespace oc::test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_symlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void copy_tree(const std::string& from, const std::string& to) {
  for (const std::string& name : list_directory(from)) {
    std::string source = from + "/" + name, target = to + "/" + name;
    if (is_symlink(source)) {
      char link[4096];
      ssize_t n = readlink(source.c_str(), link, sizeof link - 1);
      ASSERT_GT(n, 0) << source;
      link[n] = '\0';
      ASSERT_EQ(symlink(link, target.c_str()), 0) << target;
    } else if (is_directory(source)) {
      mkdir(target.c_str(), 0777);
      copy_tree(source, target);
    } else {
      write_file(target, read_file(source));
    }
  }
}

class Fixture : public testing::TestWithParam<std::string> {};

TEST_P(Fixture, Run) {
  std::string fixture = std::string(FOLWEN_FIXTURES) + "/" + GetParam();
  std::vector<std::string> args = lines_of(read_file(fixture + "/args"));
  ASSERT_FALSE(args.empty()) << fixture;
  std::string program = args.front();
  args.erase(args.begin());
  ToolPath path = read_file(fixture + "/path").rfind("standins", 0) == 0 ? ToolPath::standins : ToolPath::bare;

  if (GetParam().rfind("bib", 0) == 0 && !missing_pipeline_tools().empty())
    GTEST_SKIP() << missing_pipeline_tools();
  std::string dir = enter_scratch_directory();
  if (is_directory(fixture + "/files")) copy_tree(fixture + "/files", dir);
  long long from = time(nullptr);
  ToolResult r = run_tool(program, args, path);
  long long to = time(nullptr);

  EXPECT_EQ(r.status, std::stoi(read_file(fixture + "/status"))) << r.err;
  EXPECT_EQ(normalise_times(r.out, from, to), read_file(fixture + "/stdout"));
  if (exists(fixture + "/stderr")) {
    EXPECT_EQ(r.err, read_file(fixture + "/stderr"));
  }
  if (exists(fixture + "/listing")) {
    EXPECT_EQ(list_directory(dir), lines_of(read_file(fixture + "/listing")));
  }
  if (is_directory(fixture + "/after")) {
    for (const std::string& name : list_directory(fixture + "/after"))
      EXPECT_EQ(read_file(dir + "/" + name), read_file(fixture + "/after/" + name)) << name;
  }
}

std::vector<std::string> fixture_names() { return list_directory(FOLWEN_FIXTURES); }

INSTANTIATE_TEST_SUITE_P(Folwen, Fixture, testing::ValuesIn(fixture_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace oc::test
