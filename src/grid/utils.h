// Field utilities over the leaves of the tree: volume-weighted statistics
// and norms, the statistics table printed after a load, the slope limiters,
// gradients, vorticity, the change between two fields and the look-up of
// fields and vectors by name.
#pragma once

#include "config.h"
#include "grid/cartesian-common.h"

namespace oc {

// Volume-weighted statistics of a field over the counted leaves.
struct FieldStats {
  double min, max, sum, stddev, volume;
};

// Volume-weighted norms of a field over the counted leaves.
struct FieldNorm {
  double avg, rms, max, volume;
};

// Parameter of the generalised minmod limiter (1.3 at start).
extern double theta;

// min, max, sum of dv x value, standard deviation and volume of f over the
// leaves whose measure is positive, nodata values left out; {1e100, -1e100,
// 0, 0, 0} when no cell counts.
FieldStats statsf(scalar f);
// Mean absolute value, root mean square, largest absolute value and volume
// of f over the same cells; zeros when no cell counts.
FieldNorm normf(scalar f);
// Prints the time, the names of the fields of `all` and one line of
// statistics per field on standard error.
void fields_stats();
// restriction(all) (when there is one), then fields_stats(): the same
// values and table, the sums taken while the restriction runs.
void restriction_and_stats();

// Slope limiters: the limited difference across one cell from the values
// before (s0), at (s1) and after (s2) it.
double minmod(double s0, double s1, double s2);
double superbee(double s0, double s1, double s2);
double sweby(double s0, double s1, double s2);
// Generalised minmod with the parameter `theta`.
double minmod2(double s0, double s1, double s2);

// Each vector of g receives the gradient of the scalar of f at the same
// position (the field's limiter when it has one, else centred). The lists
// must be of equal length.
void gradients(scalar* f, vector* g);
// omega receives the z component of the vorticity of u (the x-y plane).
void vorticity(vector u, scalar omega);
// Largest |s - sn| over the counted leaves; sn then holds the values of s.
double change(scalar s, scalar sn);

// The first field of `all` with that name, or -1 (also for NULL).
scalar lookup_field(const char* name);
// The vector whose x component is the field of `all` named name + ".x";
// x = -1 and the other components 0 when there is none.
vector lookup_vector(const char* name);

}  // namespace oc
