// The drawing commands beside their peers or limits, measured in one run:
// each row of the table at the end is a command and what it is held to
// (VTK's marching cubes on the same vertex samples, a plain read of the
// same field, the same command with less work, a fixed budget per leaf).
//
// The octree program measures its rows, then runs the quadtree program
// beside it (drawspeed_bench2D, started with --child) for the quadtree
// rows, and prints the whole table. Options: --deep adds the depth-8
// isosurface; --isoline-levels=N (default 20) sets the levels of the
// second long isoline (the first has 1000); --vtk=PATH names the VTK
// script (default: the one in bench/).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "grid/utils.h"
#include "grid_fixture.h"
#include "process.h"
#include "threads.h"
#include "viewer/draw.h"
#include "vof/fractions.h"

#ifndef OC_BENCH_VTK_SCRIPT
#define OC_BENCH_VTK_SCRIPT "vtk_marching_cubes.py"
#endif

namespace oc {
namespace {

bool deep = false;
int isoline_levels = 20;
std::string vtk_script = OC_BENCH_VTK_SCRIPT;

// The current scene: a uniform tree with the fields the rows draw.
int scene_depth = -1;
bool scene_vof = false;

// c: volume fraction of a sphere (disc) of radius 0.3; f: the distance to
// the centre of the domain.
void make_scene(int depth, bool with_vof) {
  if (scene_depth == depth && scene_vof == with_vof) return;
  if (scene_depth >= 0) grid_teardown();
  grid_startup();
  init_grid(1 << depth);
  const double h = 1. / (1 << depth);
  scalar f = new_scalar("f");
  {
    static LoopSite site;
    Stencil(site).write(f).run();
    foreach_leaf([&](const Point& p) {
      double x = (p.i - GHOSTS + 0.5) * h - 0.5, y = (p.j - GHOSTS + 0.5) * h - 0.5;
      double z = dimension == 3 ? (index_along(p, 2) - GHOSTS + 0.5) * h - 0.5 : 0;
      field_ref(f, p) = std::sqrt(x * x + y * y + z * z);
    });
  }
  if (with_vof) {
    scalar phi = new_vertex_scalar("phi");
    static LoopSite site;
    Stencil(site, 0, true).write(phi).run();
    foreach_vertex([&](const Point& v) {
      double x = (v.i - GHOSTS) * h - 0.5, y = (v.j - GHOSTS) * h - 0.5;
      double z = dimension == 3 ? (index_along(v, 2) - GHOSTS) * h - 0.5 : 0;
      field_ref(phi, v) = 0.3 - std::sqrt(x * x + y * y + z * z);
    });
    scalar c = new_scalar("c");
    fractions(phi, c, no_face_fractions, 0);
    scalar list[2] = {phi, {-1}};
    delete_fields(list);
  }
  get_view();
  scene_depth = depth;
  scene_vof = with_vof;
}

// Every command captured, as the display server runs it.
template <class F>
void captured(benchmark::State& state, F&& command) {
  for (auto _ : state) {
    vertex_buffer_setup();
    bool ok = command();
    benchmark::DoNotOptimize(ok);
    vertex_buffer_free();
  }
}

// A plain read of field s over every leaf, through the cheapest loop the
// tree offers (each leaf's storage handed over, no look-up).
[[maybe_unused]] double read_field(scalar s) {
  double sum = 0;
  foreach_leaf_cell([&](const Point&, Cell* c) { sum += value(c, s); });
  return sum;
}

[[maybe_unused]] bool isosurface_f() {
  IsosurfaceParams p;
  p.f = "f";
  p.v = 0.3;
  return isosurface(p);
}

[[maybe_unused]] double leaves() {
  update_cache();
  return grid->leaves.n;
}

// Milliseconds and peak-memory growth of the first command of a process.
struct FirstCommand {
  double ms = 0, mb = 0;
} first_command;

long resident_kb() {
  FILE* fp = fopen("/proc/self/statm", "re");
  long pages = 0, resident = 0;
  if (fp) {
    if (fscanf(fp, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(fp);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void measure_first_command() {
  grid_startup();
  init_grid(8);
  long before = resident_kb();
  auto t0 = std::chrono::steady_clock::now();
  vertex_buffer_setup();
  clear();
  vertex_buffer_free();
  first_command.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  first_command.mb = (resident_kb() - before) / 1024.;
  destroy_view();
  grid_teardown();
}

void register_cases() {
  auto add = [](const std::string& name, int iterations, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iterations);
  };
  // Under capture, clear() and a command that draws nothing.
  add("clear", 200, [](benchmark::State& s) {
    make_scene(dimension == 3 ? 3 : 4, false);
    captured(s, [] { return clear(), true; });
  });
  add("draws_nothing", 200, [](benchmark::State& s) {
    make_scene(dimension == 3 ? 3 : 4, false);
    captured(s, [] { return draw_string(nullptr); });
  });
#if OCULEN_DIMENSION == 3
  add("isosurface_d7", 5, [](benchmark::State& s) {
    make_scene(7, false);
    captured(s, isosurface_f);
  });
  if (deep)
    add("isosurface_d8", 2, [](benchmark::State& s) {
      make_scene(8, false);
      captured(s, isosurface_f);
    });
  // The first run of a command making temporary fields, on a tree that
  // never had them: a new tree each time.
  add("isosurface_d7_first", 3, [](benchmark::State& s) {
    for (auto _ : s) {
      s.PauseTiming();
      scene_depth = -2;  // force a new tree
      grid_teardown();
      scene_depth = -1;
      make_scene(7, false);
      vertex_buffer_setup();
      s.ResumeTiming();
      benchmark::DoNotOptimize(isosurface_f());
      s.PauseTiming();
      vertex_buffer_free();
      s.ResumeTiming();
    }
  });
  add("draw_vof_d8", 3, [](benchmark::State& s) {
    make_scene(8, true);
    captured(s, [] {
      DrawVofParams p;
      p.c = "c";
      return draw_vof(p);
    });
  });
  add("read_c_d8", 5, [](benchmark::State& s) {
    make_scene(8, true);
    for (auto _ : s) benchmark::DoNotOptimize(read_field(lookup_field("c")));
  });
  // The automatic range the first time (a statistics pass) and again (the
  // statistics remembered while the field and the tree stay the same).
  auto squares_auto = [] {
    SquaresParams p;
    p.color = "f";
    p.alpha = 0.5;
    return squares(p);
  };
  add("squares_auto_first_d8", 3, [squares_auto](benchmark::State& s) {
    make_scene(8, true);
    for (auto _ : s) {
      s.PauseTiming();
      mark_changed(lookup_field("f").i);
      vertex_buffer_setup();
      s.ResumeTiming();
      benchmark::DoNotOptimize(squares_auto());
      s.PauseTiming();
      vertex_buffer_free();
      s.ResumeTiming();
    }
  });
  add("squares_auto_d8", 5, [squares_auto](benchmark::State& s) {
    make_scene(8, true);
    vertex_buffer_setup();
    squares_auto();  // the statistics are then remembered
    vertex_buffer_free();
    captured(s, squares_auto);
  });
  add("squares_given_d8", 5, [](benchmark::State& s) {
    make_scene(8, true);
    captured(s, [] {
      SquaresParams p;
      p.color = "f";
      p.min = 0;
      p.max = 1;
      p.alpha = 0.5;
      return squares(p);
    });
  });
#else
  add("cells_d10", 5, [](benchmark::State& s) {
    make_scene(10, false);
    captured(s, [] { return cells(); });
  });
  // The same outlines one vertex at a time through the general capture
  // entry points: the cost cells() had before its batched capture.
  add("cells_vertexwise_d10", 5, [](benchmark::State& s) {
    make_scene(10, false);
    captured(s, [] {
      oculen* view = draw();
      begin_draw_lines(view, nullptr, 1);
      cell_outlines_vertexwise(view);
      end_draw_lines();
      return true;
    });
  });
  auto levels = [](int n) {
    return [n] {
      IsolineParams p;
      p.phi = "f";
      p.n = n;
      p.vof.min = 0.05;
      p.vof.max = 0.65;
      return isoline(p);
    };
  };
  add("isoline_1_d10", 3, [levels](benchmark::State& s) {
    make_scene(10, false);
    captured(s, levels(1));
  });
  add("isoline_n_d10", 1, [levels](benchmark::State& s) {
    make_scene(10, false);
    captured(s, levels(isoline_levels));
  });
  add("isoline_1000_d10", 1, [levels](benchmark::State& s) {
    make_scene(10, false);
    captured(s, levels(1000));
  });
#endif
}

// Console output as usual, and the time of every run kept by name.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(int fd) : ConsoleReporter(isatty(fd) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        std::string name = r.benchmark_name();
        name = name.substr(0, name.find('/'));
        // One thread: CPU time (the machine may be shared); several: the
        // wall-clock time they save.
        times[name] = worker_threads() > 1 ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
      }
  }
  std::map<std::string, double> times;  // milliseconds
};

#if OCULEN_DIMENSION == 3
// The vertex samples of isosurface_f on the depth-7 tree (the mean of f
// over the 8 cells around each vertex, the boundary cells mirrored), for
// the VTK script; returns the file name.
std::string write_samples(int depth) {
  const int n = 1 << depth, m = n + 1;
  const double h = 1. / n;
  auto f = [&](int i, int j, int k) {
    i = std::clamp(i, 0, n - 1), j = std::clamp(j, 0, n - 1), k = std::clamp(k, 0, n - 1);
    double x = (i + 0.5) * h - 0.5, y = (j + 0.5) * h - 0.5, z = (k + 0.5) * h - 0.5;
    return std::sqrt(x * x + y * y + z * z);
  };
  std::vector<double> v(size_t(m) * m * m);
  for (int k = 0; k < m; k++)
    for (int j = 0; j < m; j++)
      for (int i = 0; i < m; i++) {
        double sum = 0;
        for (int a = -1; a <= 0; a++)
          for (int b = -1; b <= 0; b++)
            for (int c = -1; c <= 0; c++) sum += f(i + a, j + b, k + c);
        v[(size_t(k) * m + j) * m + i] = sum / 8;
      }
  char name[] = "/tmp/drawspeed_samples_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return "";
  FILE* fp = fdopen(fd, "we");
  fwrite(v.data(), sizeof(double), v.size(), fp);
  fclose(fp);
  return name;
}

// Runs the VTK script on the samples; the best time and the triangle count,
// or a negative time (with the script's reason printed) when it cannot.
double run_vtk(int depth, long* triangles) {
  std::string file = write_samples(depth);
  if (file.empty()) return -1;
  std::vector<std::string> argv = {"/usr/bin/python3", vtk_script, file,
                                   std::to_string((1 << depth) + 1), "0.3", "5"};
  FILE* child = process_open(argv, "r");
  double ms = -1;
  char line[512];
  while (child && fgets(line, sizeof line, child)) {
    if (sscanf(line, "RESULT %lf %ld", &ms, triangles) == 2) continue;
    fprintf(stderr, "vtk: %s", line);
  }
  if (child) process_close(child);
  unlink(file.c_str());
  return ms;
}

long triangles_of(int depth) {
  make_scene(depth, false);
  vertex_buffer_setup();
  isosurface_f();
  long n = long(VertexBuffer.index->length / sizeof(int) / 3);
  vertex_buffer_free();
  return n;
}

// The quadtree program beside this one, with the same options.
void collect_quadtree(const std::vector<std::string>& options, std::map<std::string, double>& t) {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return;
  self[len] = 0;
  std::string path = self;
  path = path.substr(0, path.rfind('/') + 1) + "drawspeed_bench2D";
  std::vector<std::string> argv = {path, "--child"};
  argv.insert(argv.end(), options.begin(), options.end());
  FILE* child = process_open(argv, "r");
  if (!child) {
    perror("drawspeed_bench: cannot start the quadtree program");
    return;
  }
  char line[512], name[256];
  double ms;
  while (fgets(line, sizeof line, child))
    if (sscanf(line, "RESULT %255s %lf", name, &ms) == 2) t[std::string("2D ") + name] = ms;
  process_close(child);
}
#endif

}  // namespace
}  // namespace oc

int main(int argc, char** argv) {
  using namespace oc;
  bool child = false;
  std::vector<std::string> options;
  for (int k = 1; k < argc; k++) {
    if (!strcmp(argv[k], "--child")) {
      child = true;
      continue;
    }
    if (!strcmp(argv[k], "--deep"))
      deep = true;
    else if (!strncmp(argv[k], "--isoline-levels=", 17))
      isoline_levels = atoi(argv[k] + 17);
    else if (!strncmp(argv[k], "--vtk=", 6))
      vtk_script = argv[k] + 6;
    else
      continue;
    options.push_back(argv[k]);
  }
  std::vector<char*> rest;
  for (int k = 0; k < argc; k++)
    if (k == 0 || (strcmp(argv[k], "--child") && strcmp(argv[k], "--deep") &&
                   strncmp(argv[k], "--isoline-levels=", 17) && strncmp(argv[k], "--vtk=", 6)))
      rest.push_back(argv[k]);
  int nrest = int(rest.size());
  benchmark::Initialize(&nrest, rest.data());

  measure_first_command();
  register_cases();
  CollectingReporter reporter(child ? 2 : 1);
  if (child) {
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::map<std::string, double> t = reporter.times;
  t["first_command"] = first_command.ms;
  t["first_command_mb"] = first_command.mb;
  if (child) {
    if (scene_depth == 10) {
      update_cache();
      t["leaves_d10"] = grid->leaves.n;
    }
    for (const auto& [name, ms] : t) printf("RESULT %s %.6f\n", name.c_str(), ms);
    benchmark::Shutdown();
    return 0;
  }

#if OCULEN_DIMENSION == 3
  long ours7 = triangles_of(7), vtk7 = 0, vtk8 = 0, ours8 = 0;
  double vtk_d7 = run_vtk(7, &vtk7), vtk_d8 = -1;
  if (deep) {
    ours8 = triangles_of(8);
    vtk_d8 = run_vtk(8, &vtk8);
  }
  const double leaves8 = (make_scene(8, true), leaves());
  // The octree scene holds gigabytes: freed first, so that the quadtree
  // program does not run short of the large pages its captures ask for.
  grid_teardown();
  scene_depth = -1;
  collect_quadtree(options, t);

  auto get = [&](const std::string& k) {
    auto it = t.find(k);
    return it == t.end() ? -1.0 : it->second;
  };
  printf("\n%-44s %12s %12s %9s %s\n", "command or path", "ours", "peer/limit", "ratio",
         "goal");
  auto row = [](const char* what, double ours, double peer, const char* unit, const char* goal) {
    if (ours < 0 || peer <= 0) {
      printf("%-44s %12s %12s %9s %s\n", what, ours < 0 ? "n/a" : "", "n/a", "n/a", goal);
      return;
    }
    printf("%-44s %10.3f%-2s %10.3f%-2s %9.2f %s\n", what, ours, unit, peer, unit, ours / peer,
           goal);
  };
  if (vtk_d7 < 0) printf("(VTK not available: the isosurface rows have no peer)\n");
  printf("isosurface d7: %ld triangles, VTK %ld\n", ours7, vtk7);
  row("isosurface(\"f\", 0.3) d7 vs vtkMarchingCubes", get("isosurface_d7"), vtk_d7, "ms",
      "<= 1");
  if (deep) {
    printf("isosurface d8: %ld triangles, VTK %ld\n", ours8, vtk8);
    row("isosurface(\"f\", 0.3) d8 vs vtkMarchingCubes", get("isosurface_d8"), vtk_d8, "ms",
        "<= 1");
  }
  row("isosurface d7 first run vs warm", get("isosurface_d7_first"), get("isosurface_d7"), "ms",
      "<= 1.2");
  row("draw_vof(\"c\") d8 vs read of c (ns/leaf)", get("draw_vof_d8") * 1e6 / leaves8,
      get("read_c_d8") * 1e6 / leaves8, "ns", "<= 3");
  row("squares(\"f\") d8 auto range vs given", get("squares_auto_d8"), get("squares_given_d8"),
      "ms", "<= 1.5");
  row("  the same, field just changed", get("squares_auto_first_d8"), get("squares_given_d8"),
      "ms", "");
  const double leaves10 = get("2D leaves_d10");
  row("2D cells() d10 (ns/leaf) vs 40 ns", get("2D cells_d10") * 1e6 / leaves10, 40, "ns",
      "<= 1");
  row("  vertex by vertex, as before (ns/leaf)", get("2D cells_vertexwise_d10") * 1e6 / leaves10,
      40, "ns", "");
  row("clear() vs a command drawing nothing", get("clear"), get("draws_nothing"), "ms", "<= 2");
  row("2D clear() vs a command drawing nothing", get("2D clear"), get("2D draws_nothing"), "ms",
      "<= 2");
  printf("%-44s %10.3fms %10.1fMB (framebuffer made: %s)\n", "first command of a process",
         get("first_command"), get("first_command_mb"),
         get("first_command_mb") > 10 ? "yes" : "no");
  char what[64];
  snprintf(what, sizeof what, "2D isoline n=%d vs one level", isoline_levels);
  row(what, get("2D isoline_n_d10"), get("2D isoline_1_d10"), "ms", "<= 3");
  row("2D isoline n=1000 vs one level", get("2D isoline_1000_d10"), get("2D isoline_1_d10"), "ms",
      "<= 3");
  printf("(worker threads: %d; OCULEN_THREADS sets them)\n", worker_threads());
#endif
  benchmark::Shutdown();
  return 0;
}
