// Arbitrary normals, constants and fractions into the cell geometry: no
// crash, no undefined behaviour, results in range for moderate inputs.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "check.h"
#include "vof/geometry.h"

namespace {

// Consumes eight bytes as a raw double, so NaN, infinities and subnormals can all come out. With
// fewer than eight bytes left it returns 0 and consumes nothing, so the later calls return 0 too.
double take(const uint8_t*& data, size_t& size) {
  double x = 0;
  if (size >= sizeof x) {
    memcpy(&x, data, sizeof x);
    data += sizeof x;
    size -= sizeof x;
  }
  return x;
}

bool moderate(double x) { return std::isfinite(x) && std::fabs(x) < 1e6; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oc;
  // Braced initialisers evaluate left to right, so the input layout is fixed: n.x, n.y, n.z,
  // alpha, c, h, 48 bytes in all.
  coord n = {take(data, size), take(data, size), take(data, size)};
  double alpha = take(data, size), c = take(data, size), h = take(data, size);
  // Gates only the range checks; the geometry calls still run on NaN and huge values.
  bool finite = moderate(n.x) && moderate(n.y) && moderate(n.z) && moderate(alpha) && moderate(c);

  double a = line_area(n.x, n.y, alpha);
  if (finite) OC_CHECK(a >= 0 && a <= 1);
  coord p, q[12];
  line_length_center(n, alpha, p);
  line_center(n, alpha, a, p);
  double r = rectangle_fraction(n, alpha, {-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5});
  if (finite) OC_CHECK(r >= 0 && r <= 1);

  double s = std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z);
  bool usable = finite && s > 1e-300;
  // The alpha functions take a normal whose absolute components sum to 1: (3, -1, 0) becomes
  // (0.75, -0.25, 0). A zero or vanishing sum would spoil the division, hence the x axis instead.
  coord m = usable ? coord{n.x / s, n.y / s, n.z / s} : coord{1, 0, 0};
#if OCULEN_DIMENSION == 3
  double v = plane_volume(n, alpha);
  if (finite) OC_CHECK(v >= 0 && v <= 1);
  // c may lie outside [0, 1]; the bound on b relies on clamping.
  double b = plane_alpha(c, m);
  if (finite) OC_CHECK(b >= -0.5 - 1e-9 && b <= 0.5 + 1e-9);
  plane_area_center(n, alpha, p);
  plane_center(n, alpha, v, p);
  double side = moderate(h) && std::fabs(h) > 1e-3 && std::fabs(h) < 1e3 ? std::fabs(h) : 1;
  int count = facets(n, alpha, q, side);
  // Checked even for non-finite input, since count must not exceed the size of q.
  OC_CHECK(count == 0 || (count >= 3 && count <= 12));
  if (finite)
    for (int i = 0; i < count; i++)
      OC_CHECK(std::fabs(q[i].x) <= side / 2 * (1 + 1e-9) && std::fabs(q[i].y) <= side / 2 * (1 + 1e-9) &&
               std::fabs(q[i].z) <= side / 2 * (1 + 1e-9));
#else
  (void)h;
  double b = line_alpha(c, m);
  if (finite) OC_CHECK(b >= -0.5 - 1e-9 && b <= 0.5 + 1e-9);
  int count = facets(n, alpha, q);
  OC_CHECK(count >= 0 && count <= 2);
  if (finite)
    for (int i = 0; i < count; i++) OC_CHECK(std::fabs(q[i].x) <= 0.5 && std::fabs(q[i].y) <= 0.5);
#endif
  return 0;
}
