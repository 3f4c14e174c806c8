/*
 * Turns the captured geometry into vectors and gives each drawing test a small view with capture
 * already on.
 */
#include "viewer/draw_fixture.h"

namespace oc {

std::vector<float> captured(const Array* a) {
  if (!a) return {};
  const float* p = static_cast<const float*>(a->data);
  // The array's length is in bytes.
  return std::vector<float>(p, p + a->length / sizeof(float));
}

std::vector<int> captured_indices() {
  if (!VertexBuffer.index) return {};
  const int* p = static_cast<const int*>(VertexBuffer.index->data);
  return std::vector<int>(p, p + VertexBuffer.index->length / sizeof(int));
}

Centre centre_of(const Point& p) {
  double h = std::ldexp(L0, -p.level);
  // Indices include the ghost layers: at level 3 with L0 = 1, i = GHOSTS gives X0 + 0.0625.
  return {X0 + (p.i - GHOSTS + 0.5) * h, Y0 + (p.j - GHOSTS + 0.5) * h,
          dimension == 3 ? Z0 + (index_along(p, 2) - GHOSTS + 0.5) * h : 0, h};
}

void DrawTest::SetUp() {
  ViewTest::SetUp();
  ViewParams small;
  small.width = small.height = 16;
  small.samples = 1;
  // A failed assertion returns here, before capture is set up.
  ASSERT_NE(view(small), nullptr);
  vertex_buffer_setup();
}

void DrawTest::recapture() {
  vertex_buffer_free();
  vertex_buffer_setup();
}

int DrawTest::nfields() const { return all ? list_len(all) : 0; }

}  // namespace oc
