#include "grid/utils.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "check.h"
#include "grid/events.h"
#include "grid/stencils.h"
#include "grid/tree.h"
#include "threads.h"

namespace oc {

double theta = 1.3;

LoopSite& statsf_site();

namespace {

// Size of a cell of the level.
inline double cell_delta(int level) { return std::ldexp(L0, -level); }

// The measure of a leaf: Delta^dimension times the metric.
inline double measure(const Point& p) {
  double d = cell_delta(p.level);
  double v = d * d;
  if constexpr (dimension == 3) v *= d;
  return v * field(cm, p);
}

// The offset of d cells along axis a.
struct AxisOffset {
  int i, j, k;
  AxisOffset(int a, int d) : i(a == 0 ? d : 0), j(a == 1 ? d : 0), k(a == 2 ? d : 0) {}
};

}  // namespace

namespace {

// The running sums of statsf for one field.
struct StatsSums {
  double min = 1e100, max = -1e100, sum = 0., sum2 = 0., volume = 0.;
};

// Delta^dimension of every level of the tree, as measure() takes it: a
// table look-up per leaf instead of a power of two and two products.
struct LevelVolumes {
  double v[grid_max_depth + 1];
  LevelVolumes() {
    for (int l = 0; l <= grid->depth; l++) {
      double d = cell_delta(l);
      v[l] = d * d;
      if constexpr (dimension == 3) v[l] *= d;
    }
  }
};

FieldStats finish_stats(StatsSums st) {
  if (st.volume > 0.) st.sum2 -= st.sum * st.sum / st.volume;
  double stddev = st.sum2 > 0. ? std::sqrt(st.sum2 / st.volume) : 0.;
  return {st.min, st.max, st.sum, stddev, st.volume};
}

// Adds the value v of one leaf of measure dv to the sums (nodata left out).
inline void add_value(StatsSums& st, double dv, double v) {
  if (v == nodata) return;
  st.sum += dv * v;
  st.sum2 += dv * v * v;
  st.volume += dv;
  if (v > st.max) st.max = v;
  if (v < st.min) st.min = v;
}

// The sums of n fields in one walk of the leaves; each field's sums are
// taken in leaf order, as one statsf of that field takes them.
void stats_walk(const scalar* fields, int n, StatsSums* out) {
  const LevelVolumes volumes;
  Point root = root_point();
  foreach_leaf_cell_below(root, cell_at(root), [&](const Point& q, const Cell* c) {
    double dv = volumes.v[q.level] * value(c, cm);
    if (dv > 0.)
      for (int k = 0; k < n; k++) add_value(out[k], dv, value(c, fields[k]));
  });
}

// The subtrees below a split level (and the leaves above it) in leaf
// order: pieces of some thousands of leaves for the buffers below.
std::vector<std::pair<Point, Cell*>> stats_pieces() {
  const int split = std::max(1, grid->depth - (dimension == 3 ? 4 : 6));
  std::vector<std::pair<Point, Cell*>> pieces;
  tree_walk([&](const Point& p, Cell* c) {
    if (p.level < split && !is_leaf(c)) return true;
    pieces.emplace_back(p, c);
    return false;
  });
  return pieces;
}

// The local leaves of a piece in leaf order, as runs of cells of one level
// that follow one another in memory: leaves are mostly siblings, so that a
// run is a block or more. The threads that add up read the cells through
// the runs, each only the values it needs, and count the leaves of
// positive measure as stats_walk does.
struct PieceBuffer {
  struct Run {
    const Cell* first;
    int count, level;
  };
  std::vector<Run> runs;  // grown as needed, never shrunk
  size_t used = 0;
};

void gather_piece(const std::pair<Point, Cell*>& piece, PieceBuffer& b) {
  b.used = 0;
  const size_t stride = cell_size();
  const char* next = nullptr;  // the cell after the last run
  int level = -1;
  foreach_leaf_cell_below(piece.first, piece.second, [&](const Point& q, const Cell* d) {
    const char* at = reinterpret_cast<const char*>(d);
    if (at == next && q.level == level) {
      b.runs[b.used - 1].count++;
    } else {
      if (b.used == b.runs.size()) b.runs.resize(std::max<size_t>(2 * b.runs.size(), 64));
      b.runs[b.used++] = {d, 1, q.level};
      level = q.level;
    }
    next = at + stride;
  });
}

// The counted leaves of a buffer, in order: f(dv, cell).
template <class F>
inline void foreach_buffered_leaf(const PieceBuffer& b, const LevelVolumes& volumes, F&& f) {
  const size_t stride = cell_size();
  const scalar metric = cm;
  for (size_t r = 0; r < b.used; r++) {
    const PieceBuffer::Run& run = b.runs[r];
    const double v = volumes.v[run.level];
    const char* at = reinterpret_cast<const char*>(run.first);
    for (int k = 0; k < run.count; k++, at += stride) {
      const Cell* c = reinterpret_cast<const Cell*>(at);
      double dv = v * value(c, metric);
      if (dv > 0.) f(dv, c);
    }
  }
}

// The sums of one field as locals, so that they stay in registers.
struct Sums {
  double min, max, sum, sum2, volume;
  explicit Sums(const StatsSums& s) : min(s.min), max(s.max), sum(s.sum), sum2(s.sum2), volume(s.volume) {}
  void add(double dv, double v) {
    if (v == nodata) return;
    sum += dv * v;
    sum2 += dv * v * v;
    volume += dv;
    max = v > max ? v : max;
    min = v < min ? v : min;
  }
  void store(StatsSums& s) const { s = {min, max, sum, sum2, volume}; }
};

// Adds the leaves of a buffer to the sums of the fields [f, last), two
// fields at a time: the additions of each field stay in leaf order.
void add_piece(const PieceBuffer& b, const LevelVolumes& volumes, const scalar* fields,
               StatsSums* out, int f, int last) {
  for (; f + 2 <= last; f += 2) {
    Sums a(out[f]), c(out[f + 1]);
    const scalar x = fields[f], y = fields[f + 1];
    foreach_buffered_leaf(b, volumes, [&](double dv, const Cell* cell) {
      a.add(dv, value(cell, x));
      c.add(dv, value(cell, y));
    });
    a.store(out[f]);
    c.store(out[f + 1]);
  }
  if (f < last) {
    Sums a(out[f]);
    const scalar x = fields[f];
    foreach_buffered_leaf(b, volumes, [&](double dv, const Cell* cell) { a.add(dv, value(cell, x)); });
    a.store(out[f]);
  }
}

// The sums of the fields by threads of two roles at once. Gatherers list
// the runs of the pieces, each taking the next piece that none has taken,
// into a ring of buffers; adders, each for a group of the fields, add the
// pieces up in piece order, so in leaf order. A gatherer waits until the
// adders are done with the buffer it is to fill, an adder until the piece
// it needs is gathered: after a short spin, asleep, so that a busy machine
// slows the job rather than the waits.
class StatsJob {
 public:
  StatsJob(const scalar* fields, int n, StatsSums* out, int adders, int gatherers)
      : fields_(fields), n_(n), out_(out), adders_(adders), gatherers_(gatherers),
        pieces_(stats_pieces()), count_(static_cast<int>(pieces_.size())),
        ring_(std::max(1, std::min(count_, 64 * gatherers))), buffers_(size_t(ring_)),
        gathered_(size_t(ring_)), released_(size_t(ring_)) {
    for (std::atomic<int>& g : gathered_) g.store(-1, std::memory_order_relaxed);
    for (std::atomic<int>& r : released_) r.store(0, std::memory_order_relaxed);
  }

  int threads() const { return adders_ + gatherers_; }

  // Thread `role` of threads(): the adders first, then the gatherers.
  void run(int role) {
    if (role < adders_)
      add(n_ * role / adders_, n_ * (role + 1) / adders_);
    else
      gather();
  }

 private:
  // Waits until the atomic holds a value for which done(value) is true:
  // a short spin first (a piece takes some microseconds, about what
  // waking a sleeping thread costs), then asleep.
  template <class Done>
  static void wait_for(const std::atomic<int>& a, Done done) {
    for (int spins = 0;; spins++) {
      int v = a.load(std::memory_order_acquire);
      if (done(v)) return;
      if (spins < 1000)
        cpu_pause();
      else
        a.wait(v, std::memory_order_acquire);
    }
  }

  void gather() {
    for (int k; (k = next_.fetch_add(1, std::memory_order_relaxed)) < count_;) {
      // The buffer held pieces k - ring, k - 2 ring, ...: every adder
      // lets go of each.
      const int releases = adders_ * (k / ring_);
      wait_for(released_[size_t(k % ring_)], [&](int r) { return r >= releases; });
      std::atomic<int>& slot = gathered_[size_t(k % ring_)];
      gather_piece(pieces_[size_t(k)], buffers_[size_t(k % ring_)]);
      slot.store(k, std::memory_order_release);
      slot.notify_all();
    }
  }

  void add(int first, int last) {
    const LevelVolumes volumes;
    for (int k = 0; k < count_; k++) {
      wait_for(gathered_[size_t(k % ring_)], [&](int piece) { return piece == k; });
      if (first < last) add_piece(buffers_[size_t(k % ring_)], volumes, fields_, out_, first, last);
      std::atomic<int>& released = released_[size_t(k % ring_)];
      released.fetch_add(1, std::memory_order_release);
      released.notify_all();
    }
  }

  const scalar* fields_;
  int n_;
  StatsSums* out_;
  int adders_, gatherers_;
  std::vector<std::pair<Point, Cell*>> pieces_;
  int count_, ring_;
  std::vector<PieceBuffer> buffers_;
  std::vector<std::atomic<int>> gathered_;  // the piece each buffer holds, -1 for none yet
  std::vector<std::atomic<int>> released_;  // how often the adders let go of each buffer
  std::atomic<int> next_{0};
};

// Threads pay off from some thousands of child blocks.
bool stats_threaded(int n) {
  if (worker_threads() == 1 || n == 0) return false;
  int64_t groups = 0;
  for (int l = 1; l <= grid->depth; l++) groups += grid->levels[l]->groups;
  return groups >= 4096;
}

// Every field of `all` and the sums of each, at their start.
struct AllFieldsSums {
  std::vector<scalar> fields;
  std::vector<StatsSums> sums;
  AllFieldsSums() {
    for (scalar s : each(all)) fields.push_back(s);
    sums.resize(fields.size());
  }
  int count() const { return static_cast<int>(fields.size()); }
};

// One loop declaration for the reads of every field (a declaration per
// field would go through every field each time): it brings every value
// the statistics read up to date.
void declare_stats_loop() { Stencil(statsf_site()).read(all).read(cm).run(); }

// The job of the sums of every field: an adder for every two fields and
// three gatherers, which keep up with them, each role a quarter of the
// threads at most.
StatsJob stats_job(AllFieldsSums& a) {
  const int quarter = std::max(1, worker_threads() / 4);
  return StatsJob(a.fields.data(), a.count(), a.sums.data(), std::min((a.count() + 1) / 2, quarter),
                  std::min(3, quarter));
}

// The table of fields_stats from the sums.
void print_stats(const AllFieldsSums& a) {
  fprintf(stderr, "# t = %g, fields = {", t);
  for (scalar s : a.fields) fprintf(stderr, " %s", attr(s).name);
  fputs(" }\n", stderr);
  fprintf(stderr, "# %12s: %12s %12s %12s %12s\n", "name", "min", "avg", "stddev", "max");
  for (size_t k = 0; k < a.fields.size(); k++) {
    const FieldStats st = finish_stats(a.sums[k]);
    fprintf(stderr, "# %12s: %12g %12g %12g %12g\n", attr(a.fields[k]).name, st.min,
            st.sum / st.volume, st.stddev, st.max);
  }
  fflush(stderr);
}

}  // namespace

// The loop site of statsf, which fields_stats declares its loops at too.
LoopSite& statsf_site() {
  static LoopSite site;
  return site;
}

FieldStats statsf(scalar f) {
  Stencil(statsf_site()).read(f).read(cm).run();
  StatsSums st;
  stats_walk(&f, 1, &st);
  return finish_stats(st);
}

FieldNorm normf(scalar f) {
  static LoopSite site;
  Stencil(site).read(f).read(cm).run();
  double a = 0., b = 0., max = 0., volume = 0.;
  foreach_leaf([&](const Point& p) {
    double v = field(f, p);
    if (v == nodata) return;
    double dv = measure(p);
    if (!(dv > 0.)) return;
    double av = std::fabs(v);
    a += dv * av;
    b += dv * v * v;
    if (av > max) max = av;
    volume += dv;
  });
  if (volume == 0.) return {0., 0., max, volume};
  return {a / volume, std::sqrt(b / volume), max, volume};
}

void fields_stats() {
  declare_stats_loop();
  AllFieldsSums a;
  const int n = a.count();
  if (stats_threaded(n)) {
    StatsJob job = stats_job(a);
    parallel_for(job.threads(), [&](int role) { job.run(role); });
  } else {
    stats_walk(a.fields.data(), n, a.sums.data());
  }
  print_stats(a);
}

void restriction_and_stats() {
  AllFieldsSums a;
  if (!restriction || !grid || !stats_threaded(a.count())) {
    if (restriction) restriction(all);
    fields_stats();
    return;
  }
  // Once the loop of the statistics has brought the values they read up
  // to date, the restriction writes no value of a local leaf (only those
  // of parents, ghosts and the cells below leaves) and changes neither the
  // tree nor a cell that the sums read: they are taken beside it, on
  // threads lent out of its loops.
  declare_stats_loop();
  StatsJob job = stats_job(a);
  {
    ThreadsBeside beside(job.threads(), [&](int role) { job.run(role); });
    restriction(all);
  }
  print_stats(a);
}

// ---------------------------------------------------------------------------
// Limiters

double minmod(double s0, double s1, double s2) {
  if (s1 == s0) return 0.;
  double r = (s2 - s1) / (s1 - s0);
  return (s1 - s0) * std::fmax(0., std::fmin(r, 1.));
}

double superbee(double s0, double s1, double s2) {
  if (s1 == s0) return 0.;
  double r = (s2 - s1) / (s1 - s0);
  return (s1 - s0) * std::fmax(0., std::fmax(std::fmin(r, 2.), std::fmin(2. * r, 1.)));
}

double sweby(double s0, double s1, double s2) {
  if (s1 == s0) return 0.;
  double r = (s2 - s1) / (s1 - s0);
  return (s1 - s0) * std::fmax(0., std::fmax(std::fmin(r, 1.5), std::fmin(1.5 * r, 1.)));
}

double minmod2(double s0, double s1, double s2) {
  double a = theta * (s1 - s0), c = (s2 - s0) / 2., b = theta * (s2 - s1);
  if (s0 < s1 && s1 < s2) return std::fmin(a, std::fmin(c, b));
  if (s0 > s1 && s1 > s2) return std::fmax(a, std::fmax(c, b));
  return 0.;
}

// ---------------------------------------------------------------------------
// Derived fields

void gradients(scalar* f, vector* g) {
  OC_CHECK_AT("utils", 243, list_len(f) == vectors_len(g));
  int n = list_len(f);
  if (n == 0) return;
  static LoopSite site;
  {
    Stencil stencil(site);
    for (int k = 0; k < n; k++) {
      for (int a = 0; a < dimension; a++) {
        AxisOffset before(a, -1), after(a, 1);
        stencil.read(f[k], before.i, before.j, before.k);
        stencil.read(f[k], after.i, after.j, after.k);
        stencil.write(g[k][a]);
      }
      stencil.read(f[k]);
    }
    stencil.run();
  }
  foreach_leaf([&](const Point& p) {
    double delta = cell_delta(p.level);
    for (int k = 0; k < n; k++) {
      scalar s = f[k];
      gradient_function limiter = is_slot(s) ? attr(s).gradient : nullptr;
      double here = field(s, p);
      for (int a = 0; a < dimension; a++) {
        AxisOffset before(a, -1), after(a, 1);
        double s0 = field(s, p, before.i, before.j, before.k);
        double s2 = field(s, p, after.i, after.j, after.k);
        field_ref(g[k][a], p) = limiter ? limiter(s0, here, s2) / delta : (s2 - s0) / (2. * delta);
      }
    }
  });
}

void vorticity(vector u, scalar omega) {
  static LoopSite site;
  Stencil(site)
      .read(u.x)
      .read(u.x, 0, 1)
      .read(u.x, 0, -1)
      .read(u.y)
      .read(u.y, 1, 0)
      .read(u.y, -1, 0)
      .read(fm.x)
      .read(fm.x, 1, 0)
      .read(fm.y)
      .read(fm.y, 0, 1)
      .read(cm)
      .write(omega)
      .run();
  foreach_leaf([&](const Point& p) {
    double delta = cell_delta(p.level);
    double fmx = field(fm.x, p), fmx1 = field(fm.x, p, 1, 0);
    double fmy = field(fm.y, p), fmy1 = field(fm.y, p, 0, 1);
    double w = ((fmx1 - fmx) * field(u.y, p) + fmx1 * field(u.y, p, 1, 0) -
                fmx * field(u.y, p, -1, 0) - (fmy1 - fmy) * field(u.x, p) +
                fmy * field(u.x, p, 0, -1) - fmy1 * field(u.x, p, 0, 1)) /
               (2. * field(cm, p) * delta);
    field_ref(omega, p) = w;
  });
}

double change(scalar s, scalar sn) {
  static LoopSite site;
  Stencil(site).read(s).read(cm).write(sn, true).run();
  double m = 0.;
  foreach_leaf([&](const Point& p) {
    double d = std::fabs(field(s, p) - field(sn, p));
    if (measure(p) > 0. && d > m) m = d;
    field_ref(sn, p) = field(s, p);
  });
  return m;
}

// ---------------------------------------------------------------------------
// Look-up by name

scalar lookup_field(const char* name) {
  if (name)
    for (scalar s : each(all))
      if (attr(s).name && !strcmp(attr(s).name, name)) return s;
  return {-1};
}

vector lookup_vector(const char* name) {
  vector none;
  none.x.i = -1;
  for (int a = 1; a < dimension; a++) none[a].i = 0;
  if (!name) return none;
  size_t n = strlen(name) + 3;
  char* component = static_cast<char*>(malloc(n));
  OC_CHECK(component != nullptr);
  snprintf(component, n, "%s.x", name);
  scalar s = lookup_field(component);
  free(component);
  return s.i >= 0 ? attr(s).component_of : none;
}

}  // namespace oc
