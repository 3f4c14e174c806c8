// Support for the tests of the drawing commands: a viewer start-up state
// with capture on, the captured arrays as vectors, and filling fields from
// functions of the cell centre.
#pragma once

#include <cmath>
#include <vector>

#include "viewer/draw.h"
#include "viewer/view_fixture.h"

namespace oc {

// Captured floats (three per vertex, normal or colour) and indices.
std::vector<float> captured(const Array* a);
std::vector<int> captured_indices();

// The centre of the cell at p.
struct Centre {
  double x, y, z, delta;
};
Centre centre_of(const Point& p);

// A viewer test that captures every command's geometry.
class DrawTest : public ViewTest {
 protected:
  void SetUp() override;
  // Captured positions, normals, colours (three floats each).
  std::vector<float> positions() const { return captured(VertexBuffer.position); }
  std::vector<float> normals() const { return captured(VertexBuffer.normal); }
  std::vector<float> colors() const { return captured(VertexBuffer.color); }
  // Starts a new capture.
  void recapture();
  // Number of live fields.
  int nfields() const;
};

// A new field named name, set on every leaf to f(centre), ghosts updated
// by the next loop that reads it.
template <class F>
scalar field_of(const char* name, F f) {
  scalar s = new_scalar(name);
  static LoopSite site;
  Stencil(site).write(s).run();
  foreach_leaf([&](const Point& p) { field_ref(s, p) = f(centre_of(p)); });
  return s;
}

}  // namespace oc
