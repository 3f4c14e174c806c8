/*
 * Computes statistics, slopes and derived fields over the leaves of the tree, and finds fields by
 * name. The loops declare to loop_fields what they read and write before visiting the leaves;
 * fields read at neighbours go in its second list, those read only in the leaf itself in the
 * first. Sums are weighted by the leaf's measure, so coarse and fine leaves count by their size.
 * The limiters share one signature, which lets gradients call whichever one a field carries.
 */
#include "utils.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "grid/events.h"
#include "grid/loop-fields.h"
#include "grid/tree.h"

namespace oc {

// Weight of the one-sided differences in minmod2: 1 gives the same result as minmod, larger values
// allow steeper slopes.
double theta = 1.3;

namespace {

// Size of a cell of the level.
inline double cell_delta(int level) { return std::ldexp(L0, -level); }

// The measure of a leaf: Delta^dimension times the metric.
inline double measure(const Point& p, const Cell* c) {
  // With L0 = 1, a level 3 leaf has d = 0.125 and in 2D measures 0.015625 times cm.
  double d = cell_delta(p.level);
  double v = d * d;
  if constexpr (dimension == 3) v *= d;
  return v * value(c, cm);
}

// Every leaf with its cell: f(point, cell).
template <class F>
inline void foreach_leaf_cell(F&& f) {
  foreach_leaf([&](const Point& p) { f(p, cell_at(p)); });
}

}  // namespace

// The returned sum is the integral of f, not its mean. When no leaf counts, min stays 1e100 and
// max -1e100.
FieldStats statsf(scalar f) {
  const scalar reads[] = {f, cm, {-1}};
  loop_fields(reads, nullptr, nullptr);
  double min = 1e100, max = -1e100, sum = 0., sum2 = 0., volume = 0.;
  foreach_leaf_cell([&](const Point& p, const Cell* c) {
    double dv = measure(p, c);
    // Written as a negation so that a NaN measure is skipped too.
    if (!(dv > 0.)) return;
    double v = value(c, f);
    if (v == nodata) return;
    sum += dv * v;
    sum2 += dv * v * v;
    volume += dv;
    if (v > max) max = v;
    if (v < min) min = v;
  });
  // Turns the sum of squares into that of squared deviations: values 1 and 3 on measures of 0.5
  // give sum 2 and sum2 5, so 5 - 4 = 1 and a deviation of 1. Rounding can leave a tiny negative,
  // which the next line takes as 0.
  if (volume > 0.) sum2 -= sum * sum / volume;
  double stddev = sum2 > 0. ? std::sqrt(sum2 / volume) : 0.;
  return {min, max, sum, stddev, volume};
}

// Gives the mean absolute value, the root mean square and the largest absolute value, in that
// order, then the volume they cover.
FieldNorm normf(scalar f) {
  const scalar reads[] = {f, cm, {-1}};
  loop_fields(reads, nullptr, nullptr);
  double a = 0., b = 0., max = 0., volume = 0.;
  foreach_leaf_cell([&](const Point& p, const Cell* c) {
    double v = value(c, f);
    if (v == nodata) return;
    double dv = measure(p, c);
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
  fprintf(stderr, "# t = %g, fields = {", t);
  for (scalar s : each(all)) fprintf(stderr, " %s", attr(s).name);
  fputs(" }\n", stderr);
  fprintf(stderr, "# %12s: %12s %12s %12s %12s\n", "name", "min", "avg", "stddev", "max");
  for (scalar s : each(all)) {
    FieldStats st = statsf(s);
    fprintf(stderr, "# %12s: %12g %12g %12g %12g\n", attr(s).name, st.min, st.sum / st.volume,
            st.stddev, st.max);
  }
  fflush(stderr);
}

// ---------------------------------------------------------------------------
// Limiters

double minmod(double s0, double s1, double s2) {
  // Equal values would divide by zero below. The result is a difference across one cell, not yet
  // divided by its size: 0, 1, 3 gives r = 2, cut to 1, hence 1; an extremum has r < 0 and gives
  // 0.
  if (s1 == s0) return 0.;
  double r = (s2 - s1) / (s1 - s0);
  return (s1 - s0) * std::fmax(0., std::fmin(r, 1.));
}

double superbee(double s0, double s1, double s2) {
  if (s1 == s0) return 0.;
  double r = (s2 - s1) / (s1 - s0);
  // For 0, 1, 3 the ratio 2 is kept and the result is 2, twice that of minmod.
  return (s1 - s0) * std::fmax(0., std::fmax(std::fmin(r, 2.), std::fmin(2. * r, 1.)));
}

double sweby(double s0, double s1, double s2) {
  if (s1 == s0) return 0.;
  double r = (s2 - s1) / (s1 - s0);
  // Same form as superbee with 1.5 for 2, so 0, 1, 3 gives 1.5.
  return (s1 - s0) * std::fmax(0., std::fmax(std::fmin(r, 1.5), std::fmin(1.5 * r, 1.)));
}

double minmod2(double s0, double s1, double s2) {
  // For 0, 1, 3 and theta 1.3 the candidates are 1.3, 1.5 and 2.6; the smallest in size, 1.3,
  // wins.
  double a = theta * (s1 - s0), c = (s2 - s0) / 2., b = theta * (s2 - s1);
  if (s0 < s1 && s1 < s2) return std::fmin(a, std::fmin(c, b));
  if (s0 > s1 && s1 > s2) return std::fmax(a, std::fmax(c, b));
  return 0.;
}

// ---------------------------------------------------------------------------
// Derived fields

void gradients(scalar* f, vector* g) {
  // f[k] and g[k] are paired by position. No component of g may also be in f, since neighbours are
  // read while g is being written.
  OC_CHECK_AT("utils", 243, list_len(f) == vectors_len(g));
  int n = list_len(f);
  if (n == 0) return;
  scalar* written = nullptr;
  for (vector v : each(g))
    for (int a = 0; a < dimension; a++) written = list_append(written, v[a]);
  loop_fields(nullptr, f, written);
  free(written);
  foreach_leaf([&](const Point& p) {
    double delta = cell_delta(p.level);
    Cell* c = cell_at(p);
    for (int k = 0; k < n; k++) {
      scalar s = f[k];
      vector v = g[k];
      gradient_function limiter = is_slot(s) ? attr(s).gradient : nullptr;
      double here = value(c, s);
      for (int a = 0; a < dimension; a++) {
        Point before = offset(p, a == 0 ? -1 : 0, a == 1 ? -1 : 0, a == 2 ? -1 : 0);
        Point after = offset(p, a == 0 ? 1 : 0, a == 1 ? 1 : 0, a == 2 ? 1 : 0);
        double s0 = val(s, before), s2 = val(s, after);
        // A limiter returns a difference over one cell, the centred form one over two, hence the
        // different divisors.
        value_ref(c, v[a]) = limiter ? limiter(s0, here, s2) / delta : (s2 - s0) / (2. * delta);
      }
    }
  });
}

void vorticity(vector u, scalar omega) {
  const scalar across[] = {u.x, u.y, fm.x, fm.y, {-1}};
  const scalar here[] = {cm, {-1}};
  const scalar written[] = {omega, {-1}};
  loop_fields(here, across, written);
  foreach_leaf([&](const Point& p) {
    double delta = cell_delta(p.level);
    Point xp = offset(p, 1, 0), xm = offset(p, -1, 0), yp = offset(p, 0, 1), ym = offset(p, 0, -1);
    double fmx = val(fm.x, p), fmx1 = val(fm.x, xp);
    double fmy = val(fm.y, p), fmy1 = val(fm.y, yp);
    // With fm and cm equal to 1 the first term of each pair vanishes, leaving the centred
    // difference of u.y in x minus that of u.x in y.
    double w = ((fmx1 - fmx) * val(u.y, p) + fmx1 * val(u.y, xp) - fmx * val(u.y, xm) -
                (fmy1 - fmy) * val(u.x, p) + fmy * val(u.x, ym) - fmy1 * val(u.x, yp)) /
               (2. * val(cm, p) * delta);
    val_ref(omega, p) = w;
  });
}

double change(scalar s, scalar sn) {
  const scalar here[] = {s, sn, cm, {-1}};
  const scalar written[] = {sn, {-1}};
  loop_fields(here, nullptr, written);
  double m = 0.;
  foreach_leaf_cell([&](const Point& p, Cell* c) {
    double d = std::fabs(value(c, s) - value(c, sn));
    if (measure(p, c) > 0. && d > m) m = d;
    // Copied even where the measure is zero, so the next call compares with the values of this
    // one.
    value_ref(c, sn) = value(c, s);
  });
  return m;
}

// ---------------------------------------------------------------------------
// Look-up by name

scalar lookup_field(const char* name) {
  // The first match in list order wins; unnamed fields are passed over.
  if (name)
    for (scalar s : each(all))
      if (attr(s).name && !strcmp(attr(s).name, name)) return s;
  return {-1};
}

vector lookup_vector(const char* name) {
  vector none;
  // Only x.i marks a failed look-up, so callers must test that component.
  none.x.i = -1;
  for (int a = 1; a < dimension; a++) none[a].i = 0;
  if (!name) return none;
  // Room for ".x" and the closing NUL.
  size_t n = strlen(name) + 3;
  char* component = static_cast<char*>(malloc(n));
  OC_CHECK(component != nullptr);
  snprintf(component, n, "%s.x", name);
  scalar s = lookup_field(component);
  free(component);
  return s.i >= 0 ? attr(s).component_of : none;
}

}  // namespace oc
