// The path from a snapshot file to a serving process, against the speed of
// the file: in one run, for uniform snapshots (3D depth 7 and 8, 2D depth
// 10), `cat` of the file and a plain read(); in a fresh process each,
// restore, the start-up (restore, restriction, field statistics), the first
// dump; `dd` and a plain write() of the same bytes; and the server program
// itself, from its spawn to the last byte of the first `box();` result
// frame that a WebSocket client over TCP receives. Every figure is the
// range over the rounds, peer beside ours, and each ratio is printed with
// the peak resident memory against the file size, for one thread and for
// every core.
//
//   startup_bench3D [ROUNDS]    3D depth 7 and 8, then startup_bench2D 10
//   startup_bench2D [ROUNDS]    2D depth 10
//   startup_bench3D --restore FILE [TIMES]   restores FILE only, for profiles
//   startup_bench3D --phases FILE   the start-up of FILE phase by phase
//
// Beside them, the first touch of as much new memory as the restore holds
// (in a process of its own): the part of a restore that no reading of the
// file can save.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/dump.h"
#include "formats/snapshot_gen.h"
#include "grid/cartesian-common.h"
#include "grid/mempool.h"
#include "grid/tree-common.h"
#include "grid/tree.h"
#include "grid/utils.h"
#include "process.h"
#include "threads.h"
#include "ws/test_client.h"

extern char** environ;

namespace oc {
namespace {

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The peak resident memory of this process image (VmHWM: unlike the
// resource usage, not inherited from the parent across fork and exec).
double status_mb(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  size_t n = strlen(key);
  while (fgets(line, sizeof line, f))
    if (!strncmp(line, key, n)) kb = atof(line + n);
  fclose(f);
  return kb / 1024.;
}
double peak_rss_mb() { return status_mb("VmHWM:"); }
// The resident memory now.
double rss_mb() { return status_mb("VmRSS:"); }

std::string self_exe() {
  std::error_code e;
  return std::filesystem::read_symlink("/proc/self/exe", e).string();
}

// The child: restore, start-up and first dump of FILE into COPY, then three
// temporary fields (as a drawing command makes) filled and freed; one line
// of figures on stdout: restore_ms startup_ms dump_ms startup_rss_mb
// dump_rss_mb rss_after_temporaries_mb.
int child(const char* file, const char* copy) {
  gen::start_tables();
  double t0 = now_ms();
  if (!restore(file, all, nullptr)) return 2;
  double t1 = now_ms();
  const double rss_restore = peak_rss_mb();
  restriction_and_stats();
  double t2 = now_ms();
  fprintf(stderr, "restriction and statistics %.1f ms\n", t2 - t1);
  double rss_startup = peak_rss_mb();
  dump(copy, all, nullptr, false);
  double t3 = now_ms();
  double rss_dump = peak_rss_mb();
  scalar temporaries[4];
  for (int k = 0; k < 3; k++) temporaries[k] = new_scalar("temporary");
  temporaries[3].i = -1;
  foreach_leaf([&](const Point& p) {
    for (int k = 0; k < 3; k++) val_ref(temporaries[k], p) = k;
  });
  delete_fields(temporaries);
  printf("%.3f %.3f %.3f %.1f %.1f %.1f %.1f\n", t1 - t0, t2 - t0, t3 - t2, rss_startup, rss_dump,
         rss_mb(), rss_restore);
  return 0;
}

// The first touch of `mb` MB of new memory, mapped as a restore maps its
// levels and written a byte per page by the worker threads, 2 MiB each in
// turn: what the memory of a restore costs before anything is read into
// it. Prints the milliseconds.
int touch(double mb) {
  const size_t bytes = size_t(mb * 1e6), chunk = size_t(2) << 20;
  double t0 = now_ms();
  size_t mapped = 0;
  char* p = map_zeroed(bytes, &mapped);
  if (!p) return 2;
  const int chunks = int((bytes + chunk - 1) / chunk);
  parallel_for(chunks, [&](int n) {
    size_t end = std::min(bytes, size_t(n + 1) * chunk);
    for (size_t at = size_t(n) * chunk; at < end; at += 4096) p[at] = 1;
  });
  printf("%.3f\n", now_ms() - t0);
  return 0;
}

// The start-up of a full tree phase by phase, for profiles: restore, the
// level caches, the box boundary of the deepest level, then each level's
// averages and box boundary, then the statistics; ms on stderr, with a
// walk of the tree alone for comparison.
int phases(const char* file) {
  gen::start_tables();
  double t0 = now_ms();
  if (!restore(file, all, nullptr)) return 2;
  double t1 = now_ms();
  const double restored = t1 - t0;
  // A walk that only counts the leaves: what any walk of the tree costs.
  int64_t leaves = 0;
  tree_walk([&](const Point&, Cell* c) {
    if (!is_leaf(c)) return true;
    leaves += c->pid == 0;
    return false;
  });
  const double walk = now_ms() - t1;
  t1 = now_ms();
  update_level_caches();
  double t2 = now_ms();
  if (!tree_is_full()) return 3;
  cartesian_boundary_level(all, grid->depth);
  double t3 = now_ms();
  RestrictionLists r(all, true);
  double averages = 0, boxes = 0;
  for (int l = grid->depth - 1; l >= 0; l--) {
    double a = now_ms();
    restrict_level_cells(r, l);
    double b = now_ms();
    cartesian_boundary_level(r.R, l);
    double c = now_ms();
    averages += b - a;
    boxes += c - b;
    fprintf(stderr, "  level %d: averages %.1f ms, box %.1f ms\n", l, b - a, c - b);
  }
  double t4 = now_ms();
  fields_stats();
  double t5 = now_ms();
  fprintf(stderr, "a walk counting the %ld leaves: %.1f ms\n", long(leaves), walk);
  fprintf(stderr,
          "restore %.1f, level caches %.1f, deepest box %.1f, averages %.1f, coarser boxes %.1f, "
          "statistics %.1f ms\n",
          restored, t2 - t1, t3 - t2, averages, boxes, t5 - t4);
  return 0;
}

// Restores the file `times` times and prints the fastest, in ms.
int restore_only(const char* file, int times) {
  gen::start_tables();
  double best = 1e300;
  for (int n = 0; n < times; n++) {
    double t0 = now_ms();
    if (!restore(file, all, nullptr)) return 2;
    best = std::min(best, now_ms() - t0);
  }
  printf("%.3f\n", best);
  return 0;
}

// Writes the uniform snapshot of the depth with a sphere fraction and a
// rotation field; prints its cell count.
int make(int depth, const char* file) {
  gen::start_tables();
  gen::uniform_tree(depth);
  gen::sphere_fraction("f");
  gen::rotation_field("u");
  dump(file, all, nullptr, false);
  printf("%ld\n", gen::tree_cells());
  return 0;
}

// The figures of every round, in round order.
struct Range {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double lo() const { return *std::min_element(v.begin(), v.end()); }
  double hi() const { return *std::max_element(v.begin(), v.end()); }
};

double time_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  double t0 = now_ms();
  if (process_run(argv, options) != 0) {
    fprintf(stderr, "%s failed\n", argv[0].c_str());
    exit(1);
  }
  return now_ms() - t0;
}

double time_read(const std::string& file, std::vector<char>& buffer) {
  double t0 = now_ms();
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) exit(1);
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
  return now_ms() - t0;
}

// write() of `bytes` bytes (from a buffer of 1 MiB) to a new file, left in
// the page cache as dump leaves its file.
double time_write(const std::string& file, size_t bytes, const std::vector<char>& buffer) {
  double t0 = now_ms();
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) exit(1);
  for (size_t done = 0; done < bytes;) {
    size_t n = std::min(buffer.size(), bytes - done);
    if (write(fd, buffer.data(), n) != ssize_t(n)) exit(1);
    done += n;
  }
  close(fd);
  return now_ms() - t0;
}

struct ChildFigures {
  Range restore, startup, dump, rss_startup, rss_dump, rss_temporaries, first_frame, first_touch;
};

// The server of this build, beside this program's build tree.
const std::string server_program = OCULEN_SERVER;

// Reads the server's standard error up to the end of the client URL line;
// the port at its end, or -1 when the server ends first.
int read_url_port(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    size_t at = text.find("?ws://");
    size_t eol = at == std::string::npos ? at : text.find('\n', at);
    if (eol != std::string::npos) return atoi(text.c_str() + text.rfind(':', eol) + 1);
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    text.append(buffer, size_t(n));
  }
}

// Spawns the server on the snapshot in the folder (where it writes its
// page), and as its client: connects when the URL line is out, reads the
// three greeting frames, subscribes to `box();` and reads its result frame.
// The milliseconds from the spawn to the last byte of that frame.
double spawn_to_first_frame(const std::string& dir, const std::string& file) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) exit(1);
  std::vector<std::string> words = {server_program, file};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  double t0 = now_ms();
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  if (spawned != 0) {
    fprintf(stderr, "%s could not be started\n", server_program.c_str());
    exit(1);
  }
  int port = read_url_port(err[0]);
  bool ok = false;
  double t1 = 0;
  if (port > 0) {
    test::TestClient client(port, 60000);
    ok = client.fd >= 0 && client.handshake();
    for (int k = 0; ok && k < 3; k++) ok = client.read_frame().ok;
    ok = ok && client.send_raw(test::text_frame("+box();"));
    test::TestClient::Frame frame;
    if (ok) frame = client.read_frame();
    t1 = now_ms();
    // A result frame of `box();` without an error text.
    ok = ok && frame.ok && frame.b0 == 0x82 && frame.payload.size() > 16 &&
         !memcmp(frame.payload.data() + 4, "\0\0\0\0", 4) &&
         !memcmp(frame.payload.data() + 8, "box();", 6);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(err[0]);
  if (!ok) {
    fprintf(stderr, "the server gave no box(); frame\n");
    exit(1);
  }
  return t1 - t0;
}

void run_child(const std::string& file, const std::string& copy, const char* threads,
               ChildFigures& f) {
  setenv("OCULEN_THREADS", threads, 1);
  SpawnOptions options;
  options.stderr_null = true;
  FILE* out = process_open({self_exe(), "--child", file, copy}, "r", options);
  double v[7] = {0, 0, 0, 0, 0, 0, 0};
  bool ok = out && fscanf(out, "%lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                          &v[6]) == 7;
  if (out) process_close(out);
  // The same memory touched for the first time by a process of its own.
  FILE* touched = ok ? process_open({self_exe(), "--touch", std::to_string(v[6])}, "r", options) : nullptr;
  double touch_ms = 0;
  ok = ok && touched && fscanf(touched, "%lf", &touch_ms) == 1;
  if (touched) process_close(touched);
  unsetenv("OCULEN_THREADS");
  if (!ok) {
    fprintf(stderr, "the child process failed\n");
    exit(1);
  }
  f.restore.add(v[0]);
  f.startup.add(v[1]);
  f.dump.add(v[2]);
  f.rss_startup.add(v[3]);
  f.rss_dump.add(v[4]);
  f.rss_temporaries.add(v[5]);
  f.first_touch.add(touch_ms);
}

void run_server(const std::string& dir, const std::string& file, const char* threads,
                ChildFigures& f) {
  setenv("OCULEN_THREADS", threads, 1);
  f.first_frame.add(spawn_to_first_frame(dir, file));
  unsetenv("OCULEN_THREADS");
}

void print_range(const char* name, const Range& r) {
  printf("  %-38s %9.1f - %9.1f ms\n", name, r.lo(), r.hi());
}

// The ratio of each round (ours and the limit measured side by side), and
// the ratio of the fastest runs.
void print_ratio(const char* name, const Range& ours, const Range& limit, const char* goal) {
  Range r;
  for (size_t k = 0; k < ours.v.size(); k++) r.add(ours.v[k] / limit.v[k]);
  printf("  %-38s %6.2f - %6.2fx, best %5.2fx%s%s\n", name, r.lo(), r.hi(), ours.lo() / limit.lo(),
         *goal ? "   goal " : "", goal);
}

void bench_depth(int depth, int rounds) {
  char dir[] = "/tmp/oc-startup-bench-XXXXXX";
  if (!mkdtemp(dir)) abort();
  const std::string file = std::string(dir) + "/snapshot", copy = std::string(dir) + "/copy",
                    raw = std::string(dir) + "/raw";
  // Each snapshot is made by a process of its own: the tables are set up
  // once a process.
  FILE* made = process_open({self_exe(), "--make", std::to_string(depth), file}, "r");
  long cells = 0;
  bool ok = made && fscanf(made, "%ld", &cells) == 1;
  if (made) process_close(made);
  if (!ok) {
    fprintf(stderr, "making the snapshot failed\n");
    exit(1);
  }
  struct stat st;
  stat(file.c_str(), &st);
  const double mb = double(st.st_size) / 1e6;

  std::vector<char> buffer(1 << 20, 'x');
  Range cat, plain_read, dd, plain_write;
  ChildFigures one, every;
  SpawnOptions to_null;
  to_null.stdout_file = "/dev/null";
  SpawnOptions quiet;
  quiet.stderr_null = true;
  time_read(file, buffer);  // the file into the page cache
  // Each timed write starts with nothing left to write back from the one
  // before: otherwise the kernel's throttling of a large write falls on
  // whichever comes next.
  for (int r = 0; r < rounds; r++) {
    cat.add(time_process({"cat", file}, to_null));
    plain_read.add(time_read(file, buffer));
    sync();
    run_child(file, copy, "1", one);
    run_server(dir, file, "1", one);
    sync();
    run_child(file, copy, "0", every);
    run_server(dir, file, "0", every);
    sync();
    dd.add(time_process({"dd", "if=" + file, "of=" + raw, "bs=1M"}, quiet));
    sync();
    plain_write.add(time_write(raw, size_t(st.st_size), buffer));
  }

  printf("%dD depth %d: %ld cells, %.1f MB, %d rounds\n", dimension, depth, cells, mb, rounds);
  print_range("cat FILE > /dev/null", cat);
  print_range("read()", plain_read);
  print_range("dd (read and write)", dd);
  print_range("write()", plain_write);
  for (int k = 0; k < 2; k++) {
    const ChildFigures& f = k == 0 ? one : every;
    printf(" %s\n", k == 0 ? "one thread" : "every core");
    print_range("restore", f.restore);
    print_range("start-up (restore+restriction+stats)", f.startup);
    print_range("first dump", f.dump);
    print_range("spawn to first box(); frame", f.first_frame);
    print_range("first touch of the restore's memory", f.first_touch);
    print_ratio("restore / cat", f.restore, cat, "<= 3x");
    Range floor;
    for (size_t k = 0; k < cat.v.size(); k++) floor.add(cat.v[k] + f.first_touch.v[k]);
    print_ratio("restore / (cat + first touch)", f.restore, floor, "");
    print_ratio("restore / read()", f.restore, plain_read, "");
    print_ratio("start-up / restore", f.startup, f.restore, "<= 1.5x");
    print_ratio("spawn to first frame / restore", f.first_frame, f.restore, "<= 1.5x");
    print_ratio("first dump / dd", f.dump, dd, "<= 2x");
    print_ratio("first dump / write()", f.dump, plain_write, "");
    printf("  %-38s %6.2f - %6.2fx (%.0f - %.0f MB)   goal <= 1.5x\n",
           "peak RSS after start-up / file", f.rss_startup.lo() / mb, f.rss_startup.hi() / mb,
           f.rss_startup.lo(), f.rss_startup.hi());
    printf("  %-38s %6.2f - %6.2fx\n", "peak RSS after the dump / file", f.rss_dump.lo() / mb,
           f.rss_dump.hi() / mb);
    printf("  %-38s %6.2f - %6.2fx   goal <= 1.6x\n", "RSS after 3 temporaries freed / file",
           f.rss_temporaries.lo() / mb, f.rss_temporaries.hi() / mb);
  }
  fflush(stdout);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace oc

int main(int argc, char** argv) {
  using namespace oc;
  if (argc == 4 && !strcmp(argv[1], "--child")) return child(argv[2], argv[3]);
  if ((argc == 3 || argc == 4) && !strcmp(argv[1], "--restore"))
    return restore_only(argv[2], argc == 4 ? atoi(argv[3]) : 1);
  if (argc == 3 && !strcmp(argv[1], "--phases")) return phases(argv[2]);
  if (argc == 4 && !strcmp(argv[1], "--make")) return make(atoi(argv[2]), argv[3]);
  if (argc == 3 && !strcmp(argv[1], "--touch")) return touch(atof(argv[2]));
  ignore_sigpipe();
  int rounds = argc > 1 ? atoi(argv[1]) : 3;
  if (rounds < 1) rounds = 1;
  if (dimension == 3) {
    bench_depth(7, rounds);
    bench_depth(8, rounds);
    // The quadtree build is its own program beside this one.
    std::string two = self_exe();
    size_t at = two.rfind("3D");
    if (at != std::string::npos) {
      two.replace(at, 2, "2D");
      if (access(two.c_str(), X_OK) == 0) {
        fflush(stdout);
        process_run({two, std::to_string(rounds)});
      }
    }
  } else {
    bench_depth(10, rounds);
  }
  return 0;
}
