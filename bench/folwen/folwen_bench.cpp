// docweave over a generated 50 MB C source (documentation comments, code,
// string literals, blank lines and links, as the framework's sources mix
// them) and a generated 50 MB wiki page (headings, paragraphs, lists,
// links, figures, tables, fenced examples and plot blocks), each beside a
// flex scanner that only copies the same input line by line
// (line_copier.l), in the same run; then docweave on the hostile pages that
// once took quadratic time, at 15,000, 30,000 and 60,000 repetitions of
// each pattern. Prints the rates in MB/s and, at the end, docweave's share
// of the copier's rate, from the best of rounds that run the two in turn
// (on a shared machine the separate benchmarks above may meet different
// loads).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "folwen/docweave.h"

void line_copier_run(FILE* in, FILE* out);

namespace {

std::string generated_source(size_t size) {
  std::string text;
  text.reserve(size + 1024);
  for (int n = 0; text.size() < size; n++) {
    std::string k = std::to_string(n);
    text += "/**\n# Section " + k +
            "\n\nThe function below sums a series; see [Series]( ) and\n"
            "  the [notes](notes.md) for the method.\n*/\n\n"
            "static double series_" + k + " (double x, int n)\n{\n"
            "  // running sum\n"
            "  double s = 0.; /* inline comment */\n"
            "  for (int i = 0; i < n; i++)\n"
            "    s += x*i - \"table\\n\"[i % 6];\n"
            "\n"
            "  fprintf (stderr, \"series %d: %g\\n\", n, s);\n"
            "  return s;\n}\n\n";
  }
  return text;
}

std::string generated_page(size_t size) {
  std::string text;
  text.reserve(size + 2048);
  for (int n = 0; text.size() < size; n++) {
    std::string k = std::to_string(n);
    text += "# Section " + k +
            "\n\nThe solver advances the interface with a *geometric* scheme; see\n"
            "[the notes](notes/" + k + ".md), the [Home]( ) page and `run (" + k + ")` for the\n"
            "details, which hold for 2D and 3D alike (about 50% of the cost is the\n"
            "  reconstruction, the rest a/b splitting and \"flux\" terms).\n\n"
            "* a first item, with a few words of explanation\n"
            "* a second item: see [Figures](figures.md) below\n"
            "  1. a nested item with the value 3.14\n\n"
            "![The interface at t = " + k + "](figures/interface" + k + ".png)\n\n"
            "| field | mean | max |\n|-------|------|-----|\n| f     | 0.5  | 1   |\n\n"
            "~~~c\nint main (void) { return solve (" + k + "); }\n~~~\n\n"
            "~~~gnuplot Convergence\nset logscale\nplot 'log' u 1:2 w l\n~~~\n\n"
            "> A quoted remark, and a last line of ordinary text for the page.\n\n";
  }
  return text;
}

// A file holding `text`, removed when the program ends.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/docweave-bench-XXXXXX";
    int fd = mkstemp(name);
    path = name;
    FILE* f = fdopen(fd, "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  ~TempFile() { remove(path.c_str()); }
};

const TempFile& c_source() {
  static const TempFile file(generated_source(50u << 20));
  return file;
}

const TempFile& wiki_page() {
  static const TempFile file(generated_page(50u << 20));
  return file;
}

size_t file_size(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  fseek(f, 0, SEEK_END);
  size_t size = static_cast<size_t>(ftell(f));
  fclose(f);
  return size;
}

FILE* sink() {
  static FILE* f = [] {
    FILE* devnull = fopen("/dev/null", "w");
    static char buffer[1 << 16];
    setvbuf(devnull, buffer, _IOFBF, sizeof buffer);
    return devnull;
  }();
  return f;
}

void convert(const std::string& path, const char* name, int code) {
  FILE* in = fopen(path.c_str(), "r");
  oc::DocweaveState s;
  oc::docweave_begin(s, in, name, code, sink());
  oc::docweave(s);
  fclose(in);
}

void copy(const std::string& path) {
  FILE* in = fopen(path.c_str(), "r");
  line_copier_run(in, sink());
  fflush(sink());
  fclose(in);
}

template <typename Run>
void measure(benchmark::State& state, const std::string& path, Run run) {
  size_t size = file_size(path);
  for (auto _ : state) run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(size) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DocweaveCSource(benchmark::State& state) {
  measure(state, c_source().path, [] { convert(c_source().path, "bench.c", 1); });
}
void BM_LineCopierCSource(benchmark::State& state) {
  measure(state, c_source().path, [] { copy(c_source().path); });
}
void BM_DocweaveWikiPage(benchmark::State& state) {
  measure(state, wiki_page().path, [] { convert(wiki_page().path, "bench", 0); });
}
void BM_LineCopierWikiPage(benchmark::State& state) {
  measure(state, wiki_page().path, [] { copy(wiki_page().path); });
}
BENCHMARK(BM_DocweaveCSource)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LineCopierCSource)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DocweaveWikiPage)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LineCopierWikiPage)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The hostile pages: a pattern repeated, then what ends it.
struct Hostile {
  const char* label;
  const char* pattern;
  const char* end;
};
const Hostile hostile[] = {
    {"'![a](b'", "![a](b", ""},
    {"'!['", "![", ""},
    {"blank lines, then '/'", "\n", "/"},
    {"blank lines, then '\"'", "\n", "\""},
    {"blank lines, then '%'", "\n", "%"},
    {"blank lines, then '~'", "\n", "~"},
    {"blank lines, then '*'", "\n", "*"},
    {"blank lines of a blank, then '/'", " \n", "/"},
};

// Runs the conversion of `path` in a child process, which a look-ahead
// beyond the scanner's buffer ends with status 2; returns the status.
int convert_apart(const std::string& path) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stderr)) _exit(3);
    convert(path, "hostile", 0);
    fflush(sink());
    _exit(0);
  }
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_DocweaveHostilePage(benchmark::State& state) {
  const Hostile& h = hostile[state.range(0)];
  int repetitions = static_cast<int>(state.range(1));
  std::string text;
  for (int i = 0; i < repetitions; i++) text += h.pattern;
  text += h.end;
  TempFile file(text);
  // A page whose match the scanner's buffer cannot hold ends with its fatal
  // error (as the rule table without speed rules does): timed in a child
  // process.
  int status = convert_apart(file.path);
  for (auto _ : state) {
    if (status == 0)
      convert(file.path, "hostile", 0);
    else
      convert_apart(file.path);
  }
  std::string outcome = status == 0 ? "" : ": status " + std::to_string(status) + ", beyond the 262144-byte buffer";
  state.SetLabel(std::string(h.label) + " x " + std::to_string(repetitions) + outcome);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(text.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DocweaveHostilePage)
    ->ArgsProduct({benchmark::CreateDenseRange(0, sizeof hostile / sizeof *hostile - 1, 1),
                   {15000, 30000, 60000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

template <typename Run>
double seconds_of(Run run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// docweave and the copier on one input in turn, `rounds` times: the best
// time of each, as MB/s, and their ratio.
void compare(const char* what, const std::string& path, const char* name, int code, int rounds) {
  double best_docweave = 1e30, best_copier = 1e30;
  for (int i = 0; i < rounds; i++) {
    best_docweave = std::min(best_docweave, seconds_of([&] { convert(path, name, code); }));
    best_copier = std::min(best_copier, seconds_of([&] { copy(path); }));
  }
  double mb = static_cast<double>(file_size(path)) / 1e6;
  printf("docweave on the 50 MB %s: %.0f MB/s, the line copier %.0f MB/s: %.2f of it"
         " (goal 0.6; best of %d rounds)\n",
         what, mb / best_docweave, mb / best_copier, best_copier / best_docweave, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare("C source", c_source().path, "bench.c", 1, 9);
  compare("wiki page", wiki_page().path, "bench", 0, 9);
  return 0;
}
