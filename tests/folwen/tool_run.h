// Runs docweave and leafprobe as a user would, in a scratch directory, with
// PATH set to a folder of stand-ins or a folder without them.
#pragma once

#include <string>
#include <vector>

namespace oc::test {

// What the external programs may be: stand-ins that record their
// arguments, or none of them (awk and sed are always there).
enum class ToolPath { standins, bare };

struct ToolResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out, err;
};

// A fresh, empty directory; the test process moves into it.
std::string enter_scratch_directory();

// Runs `program` (docweave or leafprobe) with the arguments in the current
// directory; KESTRUNE names a folder holding the stand-in "folwen/morvik.awk"
// unless `kestrune` names another.
ToolResult run_tool(const std::string& program, const std::vector<std::string>& args,
                    ToolPath path = ToolPath::bare, const std::string& kestrune = "");

// Empty when awk and sed, which the bibliography pipeline runs, are
// installed; else the message to skip with.
std::string missing_pipeline_tools();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// Names in the directory, sorted, without "." and "..".
std::vector<std::string> list_directory(const std::string& path);

// Replaces every "?" followed by a time of the test's run (seconds since the
// epoch between `from` and `to`) by "?TIME".
std::string normalise_times(const std::string& text, long long from, long long to);

}  // namespace oc::test
