// Rendering speed of the software GL beside Mesa's softpipe and llvmpipe
// (single-threaded): fill rate with full-frame quads, 200,000 small lit
// triangles, 100,000 thin lines and a full clear, all at 2400 x 2400.
//
// Mesa picks its driver once per process, so each Mesa driver runs in a
// child process of this program (started with --mesa=DRIVER), which sends
// its timings back on its standard output; the parent prints the table of
// ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <cstring>
#include <map>

#include <unistd.h>
#include <string>
#include <vector>

#include "gl/fb_tiny.h"
#include "gl/utils.h"
#include "gl_mesa.h"
#include "gl_workloads.h"
#include "process.h"

namespace oc::bench {
namespace {

struct TinyGl {
  static void begin(unsigned mode) { glBegin(mode); }
  static void end() { glEnd(); }
  static void vertex(double x, double y, double z) { glVertex3d(x, y, z); }
  static void normal(double x, double y, double z) { glNormal3d(x, y, z); }
  static void clear() { glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT); }
  static void finish() { glFinish(); }
};

const char* const case_names[] = {"fill_full_frame", "small_lit_triangles", "thin_lines", "clear"};

// Runs `draw(pass)` once per iteration, on a fresh pass number.
template <class Draw>
void run(benchmark::State& state, Draw&& draw) {
  static int pass = 0;
  for (auto _ : state) draw(++pass);
}

void register_cases(const std::string& suffix, bool mesa) {
  static const TriangleSet triangles = make_small_triangles();
  static const std::vector<double> lines = make_thin_lines();
  auto add = [&suffix](const char* name, auto fn) {
    benchmark::RegisterBenchmark((std::string(name) + "/" + suffix).c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  if (mesa) {
    add(case_names[0], [](benchmark::State& s) { run(s, mesa_full_frame); });
    add(case_names[1], [](benchmark::State& s) {
      run(s, [](int p) { mesa_small_triangles(triangles, p); });
    });
    add(case_names[2], [](benchmark::State& s) { run(s, [](int p) { mesa_thin_lines(lines, p); }); });
    add(case_names[3], [](benchmark::State& s) { run(s, [](int) { mesa_clear(); }); });
  } else {
    add(case_names[0], [](benchmark::State& s) { run(s, draw_full_frame<TinyGl>); });
    add(case_names[1], [](benchmark::State& s) {
      run(s, [](int p) { draw_small_triangles<TinyGl>(triangles, p); });
    });
    add(case_names[2], [](benchmark::State& s) {
      run(s, [](int p) { draw_thin_lines<TinyGl>(lines, p); });
    });
    add(case_names[3], [](benchmark::State& s) { run(s, [](int) { clear_frame<TinyGl>(); }); });
  }
}

// Console output as usual, and the mean time of every run kept by name.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  explicit CollectingReporter(int fd) : ConsoleReporter(isatty(fd) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.error_occurred == false) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;  // milliseconds
};

// Child: the Mesa driver named in GALLIUM_DRIVER runs the workloads; the
// table goes to stderr, "RESULT name ms" lines to stdout.
int run_mesa_child(const std::string& driver) {
  std::string renderer;
  if (!mesa_open(&renderer)) {
    fprintf(stderr, "gl_bench: Mesa %s not available: %s\n", driver.c_str(), renderer.c_str());
    return 0;
  }
  if (renderer.find(driver) == std::string::npos)
    fprintf(stderr, "gl_bench: asked for %s, Mesa runs %s\n", driver.c_str(), renderer.c_str());
  register_cases(driver, true);
  CollectingReporter reporter(2);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  mesa_close();
  for (const auto& [name, ms] : reporter.times) printf("RESULT %s %.6f\n", name.c_str(), ms);
  return 0;
}

// Runs this program again as a Mesa child and collects its timings.
void collect_mesa(const std::string& driver, const std::vector<std::string>& passthrough,
                  std::map<std::string, double>& times) {
  setenv("GALLIUM_DRIVER", driver.c_str(), 1);
  setenv("LP_NUM_THREADS", "0", 1);
  std::vector<std::string> argv = {"/proc/self/exe", "--mesa=" + driver};
  argv.insert(argv.end(), passthrough.begin(), passthrough.end());
  FILE* child = process_open(argv, "r");
  if (!child) {
    perror("gl_bench: cannot start the Mesa run");
    return;
  }
  char line[512], name[256];
  double ms;
  while (fgets(line, sizeof(line), child))
    if (sscanf(line, "RESULT %255s %lf", name, &ms) == 2) times[name] = ms;
  process_close(child);
}

}  // namespace
}  // namespace oc::bench

int main(int argc, char** argv) {
  using namespace oc;
  using namespace oc::bench;
  std::string driver;
  std::vector<std::string> passthrough;
  for (int k = 1; k < argc; k++) {
    if (std::strncmp(argv[k], "--mesa=", 7) == 0)
      driver = argv[k] + 7;
    else
      passthrough.push_back(argv[k]);
  }
  benchmark::Initialize(&argc, argv);
  if (!driver.empty()) return run_mesa_child(driver);

  Framebuffer* fb = framebuffer_new(frame_size, frame_size);
  if (!fb) return 1;
  init_gl();
  glColor3f(0.9f, 0.6f, 0.3f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  register_cases("tiny", false);
  CollectingReporter reporter(1);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  framebuffer_destroy(fb);

  std::map<std::string, double> times = reporter.times;
  const char* const drivers[] = {"softpipe", "llvmpipe"};
  for (const char* d : drivers) collect_mesa(d, passthrough, times);

  printf("\n%-22s %12s %12s %12s %14s %14s\n", "case (2400x2400)", "tiny ms", "softpipe ms",
         "llvmpipe ms", "tiny/softpipe", "tiny/llvmpipe");
  for (const char* c : case_names) {
    auto get = [&](const char* impl) {
      auto it = times.find(std::string(c) + "/" + impl + "/real_time");
      return it == times.end() ? -1.0 : it->second;
    };
    const double t = get("tiny"), s = get("softpipe"), l = get("llvmpipe");
    if (t < 0) continue;
    printf("%-22s %12.2f", c, t);
    for (double m : {s, l}) m < 0 ? printf(" %12s", "n/a") : printf(" %12.2f", m);
    for (double m : {s, l}) m <= 0 ? printf(" %14s", "n/a") : printf(" %14.2f", t / m);
    printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
