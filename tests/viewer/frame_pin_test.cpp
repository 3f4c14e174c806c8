// Every drawing command on a small adaptive tree, captured and rendered:
// the bytes of the captured arrays and of the rendered image must stay
// exactly what they are. A digest that changes means that some command
// draws a different frame; a change meant to alter a frame updates its
// digests here, on purpose.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "viewer/draw_fixture.h"
#include "formats/snapshot_gen.h"
#include "gl/fb_tiny.h"
#include "grid/tree-common.h"
#include "grid/utils.h"

namespace oc {
namespace {

// 64-bit FNV-1a, continued over several arrays.
struct Digest {
  uint64_t h = 0xcbf29ce484222325ull;
  void add(const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t k = 0; k < n; k++) h = (h ^ p[k]) * 0x100000001b3ull;
  }
  void add(const Array* a) {
    uint64_t n = a ? a->length : 0;
    add(&n, sizeof n);
    if (a) add(a->data, a->length);
  }
};

struct Case {
  const char* name;
  std::function<bool()> command;
  uint64_t captured, rendered;  // the digests of the two paths
};

// A drawing command with its parameters: base, changed by set.
template <class P>
std::function<bool()> with(bool (*draw)(P), P base, std::function<void(P&)> set) {
  return [=] {
    P p = base;
    set(p);
    return draw(p);
  };
}

class FramePin : public DrawTest {
 protected:
  void SetUp() override {
    DrawTest::SetUp();
    gen::adaptive_tree(dimension == 3 ? 5 : 6);
    gen::sphere_fraction("c");
    scalar f = new_scalar("f");
    foreach_leaf([&](const Point& p) {
      Centre q = centre_of(p);
      val_ref(f, p) = q.x + 0.5 * q.y * q.y + 0.25 * q.z;
    });
    scalar list[] = {f, {-1}};
    attr(f).dirty = 1;
    restriction(list);
    gen::rotation_field("u");
    ViewParams small;
    small.width = small.height = 40;
    small.samples = 2;
    small.tx = small.ty = -0.5f;
    if (dimension == 3) small.theta = 0.5f, small.phi = 0.3f;
    ASSERT_NE(view(small), nullptr);
  }

  // Runs the command in a new frame and digests what it leaves: the
  // captured arrays and drawn count, or the rendered image.
  uint64_t run(const Case& c, bool capture) {
    vertex_buffer_free();
    if (capture) vertex_buffer_setup();
    clear();
    EXPECT_TRUE(c.command()) << c.name;
    Digest d;
    oculen* v = get_view();
    d.add(&v->ndrawn, sizeof v->ndrawn);
    if (capture) {
      d.add(VertexBuffer.position);
      d.add(VertexBuffer.normal);
      d.add(VertexBuffer.color);
      d.add(VertexBuffer.index);
      d.add(&VertexBuffer.type, sizeof VertexBuffer.type);
      d.add(&VertexBuffer.dim, sizeof VertexBuffer.dim);
    } else {
      Framebuffer* fb = v->framebuffer;
      d.add(framebuffer_image(fb), size_t(fb->width) * fb->height * 4);
    }
    return d.h;
  }

  void check(const Case* cases, size_t n) {
    std::string table;
    for (size_t k = 0; k < n; k++) {
      const Case& c = cases[k];
      uint64_t a = run(c, true), b = run(c, false);
      // Twice in a row: a command remembering something between runs must
      // still draw the same frame.
      EXPECT_EQ(run(c, true), a) << c.name << " (second run)";
      EXPECT_EQ(a, c.captured) << c.name << " (captured)";
      EXPECT_EQ(b, c.rendered) << c.name << " (rendered)";
      char line[160];
      snprintf(line, sizeof line, "  {\"%s\", ..., 0x%016" PRIx64 "ull, 0x%016" PRIx64 "ull},\n",
               c.name, a, b);
      if (a != c.captured || b != c.rendered) table += line;
    }
    if (!table.empty()) ADD_FAILURE() << "digests now:\n" << table;
  }
};

#if OCULEN_DIMENSION == 3

TEST_F(FramePin, OctreeCommands) {
  const double up[3] = {0, 0, 1}, oblique[3] = {1, 1, 0.5};
  auto squares_with = [](std::function<void(SquaresParams&)> set) {
    SquaresParams p;
    p.alpha = 0.45;
    return with(squares, p, set);
  };
  auto vof_with = [](std::function<void(DrawVofParams&)> set) {
    DrawVofParams p;
    p.c = "c";
    return with(draw_vof, p, set);
  };
  auto iso_with = [](std::function<void(IsosurfaceParams&)> set) {
    return with(isosurface, IsosurfaceParams{}, set);
  };
  const Case cases[] = {
      {"cells", [&] { return cells(up, 0.45); }, 0x83b4779e8a8207efull, 0x05c5a7d6d00634b4ull},
      {"cells oblique", [&] { return cells(oblique, 0.6); }, 0xfa61b52a0476130full, 0xd33e3f29852f94b1ull},
      {"squares flat auto", squares_with([](SquaresParams& p) { p.color = "f"; }), 0xbe535909be76e53aull, 0xbc396cbf2fc9f3bbull},
      {"squares linear auto", squares_with([](SquaresParams& p) {
         p.color = "f";
         p.linear = true;
       }), 0xf5e3c332037cc913ull, 0xaef769504c2c1966ull},
      {"squares exact range oblique", squares_with([&](SquaresParams& p) {
         p.color = "c";
         p.spread = -1;
         memcpy(p.n, oblique, sizeof p.n);
         p.alpha = 0.6;
       }), 0x7772b7f217c65772ull, 0xe791de9658ab9e7dull},
      {"squares level bar", squares_with([](SquaresParams& p) {
         p.color = "level";
         p.with_colorbar = true;
       }), 0xaeac164978c149f5ull, 0xe4a88f1dc72ef09aull},
      {"squares plain", squares_with([](SquaresParams& p) { p.linear = true; }), 0xc21fcc66abb8c03aull, 0x61c79c4b5a259df6ull},
      {"draw_vof", vof_with([](DrawVofParams&) {}), 0xb7903f4879aa1b11ull, 0x1ddb5937d118b1bdull},
      {"draw_vof edges", vof_with([](DrawVofParams& p) { p.edges = true; }), 0xddc7d8d10db5dee0ull, 0xdafc30be0fbbfeabull},
      {"draw_vof per polygon", vof_with([](DrawVofParams& p) { p.color = "f"; }), 0xe323f515752c70fbull, 0x539ee426ca3a41c5ull},
      {"draw_vof linear", vof_with([](DrawVofParams& p) {
         p.color = "f";
         p.linear = true;
       }), 0xa48642b72c742dc8ull, 0x8fdb26be56c2903full},
      {"isosurface", iso_with([](IsosurfaceParams& p) {
         p.f = "c";
         p.v = 0.5;
       }), 0xc7804b49801300abull, 0x6359685b09ea786aull},
      {"isosurface linear", iso_with([](IsosurfaceParams& p) {
         p.f = "f";
         p.v = 0.9;
         p.color = "c";
         p.linear = true;
       }), 0xaf58144ec3c4a9b6ull, 0xf7b1edd9f9644b6aull},
      {"isosurface level", iso_with([](IsosurfaceParams& p) {
         p.f = "f";
         p.v = 0.7;
         p.color = "level";
       }), 0x859832ca6fc7533eull, 0xddb338ee5e649bb1ull},
      {"box", [] { return box(); }, 0x1ab56adba838f7feull, 0x37fcf505f3d3f917ull},
      {"draw_string", [] { return draw_string("frame", 2); }, 0xd45a53ab2fff74aeull, 0x2b14e4b20a022a41ull},
      {"clear", [] { return clear(), true; }, 0xab8873f037ea2f8dull, 0xe7a23304762fa5f5ull},
  };
  check(cases, std::size(cases));
}

// Interfaces on a tree of wide uniform blocks (a 16^3 grid with one corner
// refined once): the interface crosses the fine/coarse boundary; far from
// it whole blocks are empty or full, exactly or within the tolerances,
// beside single cells that make their neighbours interface cells.
TEST_F(FramePin, OctreeInterfacesOnBlocks) {
  gen::uniform_tree(4);
  std::vector<Point> corner;
  foreach_leaf([&](const Point& p) {
    Centre q = centre_of(p);
    if (q.x - X0 < 0.4 && q.y - Y0 < 0.55) corner.push_back(p);
  });
  for (const Point& p : corner) refine_cell(p, nullptr, 0);
  // The fraction of the ball of radius 0.3 about (0.4, 0.5, 0.55), from
  // 4^3 samples of the cell.
  auto ball = [](const Centre& q) {
    int in = 0;
    for (int s = 0; s < 64; s++) {
      double x = q.x - X0 + ((s % 4 + 0.5) / 4 - 0.5) * q.delta - 0.4;
      double y = q.y - Y0 + ((s / 4 % 4 + 0.5) / 4 - 0.5) * q.delta - 0.5;
      double z = q.z - Z0 + ((s / 16 + 0.5) / 4 - 0.5) * q.delta - 0.55;
      in += x * x + y * y + z * z < 0.09;
    }
    return in / 64.;
  };
  auto near = [&](const Centre& q) {
    const double f = ball(q), x = q.x - X0, y = q.y - Y0, z = q.z - Z0;
    if (f == 0 && x > 0.8 && y > 0.8) return z > 0.8 ? NAN : 0.9965;
    if (f == 1 && x < 0.3 && y < 0.45) return 0.0035;
    return f == 0 ? 0.0004 : f == 1 ? 0.9993 : f;
  };
  scalar fields[] = {field_of("s1", ball), field_of("s2", near),
                     field_of("g", [](const Centre& q) { return q.x - 2 * q.y + q.z; }), {-1}};
  for (scalar s : each(fields)) attr(s).dirty = 1;
  restriction(fields);
  auto vof_with = [](const char* c, std::function<void(DrawVofParams&)> set) {
    DrawVofParams p;
    p.c = c;
    return with(draw_vof, p, set);
  };
  const Case cases[] = {
      {"draw_vof", vof_with("s1", [](DrawVofParams&) {}), 0x04178aa6cc96b880ull, 0xba665b0a30ba3196ull},
      {"draw_vof edges", vof_with("s1", [](DrawVofParams& p) { p.edges = true; }), 0xc8d6904fda31ad54ull, 0xf55f862222e913e1ull},
      {"draw_vof per polygon", vof_with("s1", [](DrawVofParams& p) { p.color = "g"; }), 0x01c7868e1002a866ull, 0x8a53a0c82ab1d2b7ull},
      {"draw_vof linear", vof_with("s1", [](DrawVofParams& p) {
         p.color = "g";
         p.linear = true;
       }), 0x9c286dec55e44713ull, 0x9d7e9bce83a4d0daull},
      {"draw_vof near 0 and 1", vof_with("s2", [](DrawVofParams&) {}), 0xd8a344e9ec2bbd14ull, 0xdb9c3a56fd4589c4ull},
      {"draw_vof near 0 and 1 edges", vof_with("s2", [](DrawVofParams& p) { p.edges = true; }), 0xb885d21c2345a2e0ull, 0x5716c7a178d74445ull},
      // Culled: coarse cells standing in for leaves too small on screen.
      {"draw_vof culled", [] {
         oculen* v = get_view();
         const float res = v->res;
         VertexBuffer.culling = 1;
         v->res = 8;
         DrawVofParams p;
         p.c = "s2";
         bool ok = draw_vof(p);
         v->res = res;
         VertexBuffer.culling = 0;
         return ok;
       }, 0xafb144ec8c0263edull, 0x146faca95c5246d1ull},
  };
  check(cases, std::size(cases));
}

// Isosurfaces on complete uniform trees: surfaces that reach the domain
// boundary (the normals there come from the ghost cells), colours of every
// kind, a mapped, a mirrored and a culled view, an iso value that falls on
// vertex values, a domain whose cell size is no power of two, and a
// periodic axis.
class FramePinUniformIsosurfaces : public FramePin {
 protected:
  // A uniform tree of 2^depth cells per side with the fields g and h.
  void uniform(int depth) {
    gen::uniform_tree(depth);
    auto set = [](const char* name, auto fn) {
      scalar s = lookup_field(name);
      if (s.i < 0) s = new_scalar(name);
      foreach_leaf([&](const Point& p) { val_ref(s, p) = fn(centre_of(p)); });
      scalar list[] = {s, {-1}};
      attr(s).dirty = 1;
      restriction(list);
    };
    set("g", [](Centre q) { return q.x * q.x + 0.7 * q.y + 0.3 * q.z * q.x; });
    set("h", [](Centre q) { return q.y - 2 * q.z * q.z + 0.1 * q.x; });
  }
  static std::function<bool()> iso(std::function<void(IsosurfaceParams&)> set) {
    return with(isosurface, IsosurfaceParams{}, set);
  }
  static void plain(IsosurfaceParams& p) {
    p.f = "g";
    p.v = 0.45;
  }
};

TEST_F(FramePinUniformIsosurfaces, Closed) {
  uniform(4);
  const Case cases[] = {
      {"plain", iso(plain), 0xf5292543cd32cd56ull, 0x05043dc1c4ad40a0ull},
      {"flat colour", iso([](IsosurfaceParams& p) {
         plain(p);
         p.color = "h";
       }), 0x26bbf99e5ff69909ull, 0xa84e2b7e2d59f67bull},
      {"linear colour", iso([](IsosurfaceParams& p) {
         plain(p);
         p.color = "h";
         p.linear = true;
       }), 0xc1a8e5fa98390801ull, 0x9c16122ffcce5de0ull},
      {"level colour", iso([](IsosurfaceParams& p) {
         plain(p);
         p.color = "level";
         p.linear = true;
       }), 0xd7410228761e5b4dull, 0x19c2c112ce56043cull},
      {"expression", iso([](IsosurfaceParams& p) {
         p.f = "g - h";
         p.v = 0.2;
       }), 0xe6ca2e1eebb3f532ull, 0x3f30ae2cf2c1f510ull},
      {"on vertex values", iso([](IsosurfaceParams& p) {
         p.f = "x";
         p.v = 0.5;
       }), 0x9fb565b40c604e03ull, 0x023ea204d689eddfull},
      {"nothing crossed", iso([](IsosurfaceParams& p) {
         p.f = "g";
         p.v = 7;
       }), 0x39af22e9bbbc02ccull, 0xe7a23304762fa5f5ull},
      {"mapped", [] {
         oculen* v = get_view();
         v->map = [](double p[3]) { p[0] = 0.5 * p[0] + 0.25 * p[1]; p[2] *= 0.75; };
         bool ok = iso(plain)();
         v->map = nullptr;
         return ok;
       }, 0xcf24014c0e5d055full, 0x802b9fecc62e1b90ull},
      {"mirrored", [] {
         oculen* v = get_view();
         v->reversed = 1;
         bool ok = iso(plain)();
         v->reversed = 0;
         return ok;
       }, 0x3940fe1c1281f856ull, 0x05043dc1c4ad40a0ull},
      {"culled", [] {
         oculen* v = get_view();
         const float res = v->res;
         VertexBuffer.culling = 1;
         v->res = 12;
         bool ok = iso(plain)();
         v->res = res;
         VertexBuffer.culling = 0;
         return ok;
       }, 0xf91f67a5aa4ee5f3ull, 0x8590057f7564a3b6ull},
      {"after lines", [] { return box(true) && iso(plain)(); }, 0xdf4cfb0b21a05fdfull, 0x44dd8690cd377d59ull},
  };
  check(cases, std::size(cases));
}

// Enough cells for the work to be shared among threads.
TEST_F(FramePinUniformIsosurfaces, Deeper) {
  uniform(6);
  const Case cases[] = {
      {"plain", iso(plain), 0xe1bea7bb19994966ull, 0x40207e1c590e6b18ull},
      {"linear colour", iso([](IsosurfaceParams& p) {
         plain(p);
         p.color = "h";
         p.linear = true;
       }), 0xec996f2b0cb33605ull, 0x212281c40839690dull},
  };
  check(cases, std::size(cases));
}

TEST_F(FramePinUniformIsosurfaces, OddDomain) {
  L0 = 1.5;
  X0 = -0.7, Y0 = -0.4, Z0 = -0.55;
  uniform(4);
  const Case cases[] = {
      {"plain", iso(plain), 0x4a112659dcc2a0b2ull, 0x0060875f12fce8a5ull},
  };
  check(cases, std::size(cases));
}

TEST_F(FramePinUniformIsosurfaces, Periodic) {
  tree_periodic(right);
  uniform(4);
  const Case cases[] = {
      {"plain", iso(plain), 0xc748761305edc551ull, 0x7c4bf9b86b86df16ull},
      {"linear colour", iso([](IsosurfaceParams& p) {
         plain(p);
         p.color = "h";
         p.linear = true;
       }), 0x539a1e88c1b5c0eaull, 0xec742c3905617652ull},
  };
  check(cases, std::size(cases));
}

#else

TEST_F(FramePin, QuadtreeCommands) {
  auto squares_with = [](std::function<void(SquaresParams&)> set) {
    return with(squares, SquaresParams{}, set);
  };
  auto vof_with = [](std::function<void(DrawVofParams&)> set) {
    DrawVofParams p;
    p.c = "c";
    return with(draw_vof, p, set);
  };
  auto isoline_with = [](std::function<void(IsolineParams&)> set) {
    return with(isoline, IsolineParams{}, set);
  };
  const Case cases[] = {
      {"cells", [] { return cells(); }, 0x70a01043b9461756ull, 0x83d4bedd8e862693ull},
      {"cells cut given", [] {
         const double n[3] = {1, 1, 0.5};
         const float red[3] = {1, 0, 0};
         return cells(n, 0.3, red, 3);
       }, 0xdcc3fad4ed5f628bull, 0xa47b5d566225f30cull},
      // Culled: some cells outside the frustum, coarse cells standing in
      // for leaves too small on screen.
      {"cells culled", [] {
         oculen* v = get_view();
         const float res = v->res;
         VertexBuffer.culling = 1;
         v->res = 12;
         bool ok = cells();
         v->res = res;
         VertexBuffer.culling = 0;
         return ok;
       }, 0x674e14193e6f69e7ull, 0x7c588cceec8d0e19ull},
      {"cells mapped", [] {
         oculen* v = get_view();
         v->map = [](double p[3]) { p[0] = 0.5 * p[0] + 0.25 * p[1]; p[1] *= 0.75; };
         bool ok = cells();
         v->map = nullptr;
         return ok;
       }, 0x5868cdd9548604ccull, 0x0094a1f510a460dbull},
      // Outlines after triangles in one capture are left out of it.
      {"cells after squares", [] {
         SquaresParams p;
         p.linear = true;
         return squares(p) && cells();
       }, 0x1481e87991723c6aull, 0x4c7cfc4af97ed87dull},
      {"cells twice", [] { return cells() && cells(); }, 0xd13c3e0abf995f41ull, 0x84a9d6594843624dull},
      {"squares flat auto", squares_with([](SquaresParams& p) { p.color = "f"; }), 0xb9830b728853cd60ull, 0xc6f460008ec7a590ull},
      {"squares linear auto", squares_with([](SquaresParams& p) {
         p.color = "f";
         p.linear = true;
       }), 0xca308196adb99df7ull, 0x1d6294fb68b6b138ull},
      {"squares height", squares_with([](SquaresParams& p) {
         p.color = "c";
         p.z = "f";
         p.linear = true;
         p.spread = -1;
       }), 0x6d060aff9e4d15b5ull, 0xc123e487a10372e8ull},
      {"squares level bar", squares_with([](SquaresParams& p) {
         p.color = "level";
         p.with_colorbar = true;
       }), 0xbaa45af9dd2be21eull, 0xd66130b4c8b765c6ull},
      {"squares plain", squares_with([](SquaresParams& p) { p.linear = true; }), 0x5abb36e1e7861b14ull, 0x1aaa02250c9a9ad6ull},
      {"draw_vof", vof_with([](DrawVofParams&) {}), 0x3306d8032cc1ad64ull, 0xa6c97b381d2979a9ull},
      {"draw_vof filled", vof_with([](DrawVofParams& p) { p.filled = 1; }), 0x4a883ffa9ad4acb9ull, 0x05ba8f4168d71616ull},
      {"draw_vof complement", vof_with([](DrawVofParams& p) {
         p.filled = -1;
         p.color = "f";
         p.linear = true;
       }), 0xeabcf696ec4d27bfull, 0xfde8fc85565d153eull},
      {"isoline", isoline_with([](IsolineParams& p) {
         p.phi = "f";
         p.val = 0.6;
       }), 0xa7c66a4988d99b61ull, 0x00197b6a3b75dab6ull},
      {"isoline levels", isoline_with([](IsolineParams& p) {
         p.phi = "f";
         p.n = 7;
       }), 0x76cddf0af0c5c08full, 0xd094cbdcf30faaafull},
      {"isoline levels given", isoline_with([](IsolineParams& p) {
         p.phi = "c";
         p.n = 3;
         p.vof.min = 0.1;
         p.vof.max = 0.9;
       }), 0x596a95ff6d2ec9b6ull, 0x17adc71c13805e02ull},
      {"isoline filled", isoline_with([](IsolineParams& p) {
         p.phi = "f";
         p.n = 4;
         p.vof.filled = 1;
         p.vof.spread = -1;
       }), 0xda52c35527a0eca1ull, 0x865a95272665d63cull},
      // Many levels over fields that cross the fine/coarse boundaries of
      // the tree: every level's segments, in level order.
      {"isoline 5 levels", isoline_with([](IsolineParams& p) {
         p.phi = "f";
         p.n = 5;
       }), 0x6a85c10178ba1647ull, 0x4838f4f738f8728dull},
      {"isoline 20 levels", isoline_with([](IsolineParams& p) {
         p.phi = "f";
         p.n = 20;
       }), 0xdc95b54a7f6ff5f8ull, 0xd191bc218903f678ull},
      {"isoline 20 levels of a fraction", isoline_with([](IsolineParams& p) {
         p.phi = "c";
         p.n = 20;
       }), 0xeb124e0bdaa548ceull, 0x8041873b8840ac5aull},
      {"isoline levels past the field", isoline_with([](IsolineParams& p) {
         p.phi = "f";
         p.n = 20;
         p.vof.min = -1;
         p.vof.max = 0.25;
       }), 0xa6b4df504e2917e2ull, 0xea8f3e2abb83b544ull},
      {"isoline levels of an expression", isoline_with([](IsolineParams& p) {
         p.phi = "c";
         p.n = 5;
         p.vof.color = "f - c";
         p.vof.linear = true;
       }), 0xecc6b9b64aff5f94ull, 0xe2e0329d67dfdc6full},
      {"isoline 5 levels complement", isoline_with([](IsolineParams& p) {
         p.phi = "f";
         p.n = 5;
         p.vof.filled = -1;
       }), 0xb0fa3d6e518f1614ull, 0x6130c32f7cc6771full},
      // Culled: cells outside the frustum left out, coarse cells standing
      // in for leaves too small on screen, at every level.
      {"isoline 20 levels culled", [] {
         oculen* v = get_view();
         const float res = v->res;
         VertexBuffer.culling = 1;
         v->res = 12;
         IsolineParams p;
         p.phi = "f";
         p.n = 20;
         bool ok = isoline(p);
         v->res = res;
         VertexBuffer.culling = 0;
         return ok;
       }, 0xfde59267f88f5b82ull, 0xf6cff6ba735e96eeull},
      {"vectors", [] { return vectors("u", 0.5); }, 0x6278853f2152c23aull, 0x62b969e9a797d017ull},
      {"labels", [] { return labels("f"); }, 0xd854dcda066e82f0ull, 0x42d860e16d0a3925ull},
      {"box", [] { return box(); }, 0x2220333171ef1542ull, 0xb9ec9ab5dce4b4b4ull},
      {"draw_string", [] { return draw_string("frame", 2); }, 0x6518b1e3413f8438ull, 0x4c86b64ae439cd25ull},
      {"clear", [] { return clear(), true; }, 0xab8873f037ea2f8dull, 0xaa84e981cbf73bf5ull},
  };
  check(cases, std::size(cases));
}

// Isolines of many levels on a tree of wide uniform blocks (a 32 x 32 grid
// with one corner refined once): blocks far from any fine/coarse boundary
// and from the domain boundary, beside cells next to both.
TEST_F(FramePin, QuadtreeIsolinesOnBlocks) {
  gen::uniform_tree(5);
  std::vector<Point> corner;
  foreach_leaf([&](const Point& p) {
    Centre q = centre_of(p);
    if (q.x < -0.1 && q.y < 0.05) corner.push_back(p);
  });
  for (const Point& p : corner) refine_cell(p, nullptr, 0);
  update_cache();
  scalar f = new_scalar("g");
  foreach_leaf([&](const Point& p) {
    Centre q = centre_of(p);
    val_ref(f, p) = q.x * q.x + 0.7 * q.y + 0.2 * q.x * q.y;
  });
  scalar list[] = {f, {-1}};
  attr(f).dirty = 1;
  restriction(list);
  auto levels = [](int n, double min, double max) {
    return [=] {
      IsolineParams p;
      p.phi = "g";
      p.n = n;
      p.vof.min = min;
      p.vof.max = max;
      return isoline(p);
    };
  };
  const Case cases[] = {
      {"5 levels", levels(5, -0.4, 0.6), 0x77abe39591ef67b1ull, 0x04f1f6ea7205d593ull},
      {"20 levels", levels(20, -0.4, 0.6), 0x352465c41db04668ull, 0x1b4a32b719ead112ull},
      {"20 levels past the field", levels(20, -1, 0.3), 0x18277c7085bfa5efull, 0x23ce948b554b183dull},
  };
  check(cases, std::size(cases));
}

// Outlines on a tree of wide uniform blocks with one corner refined once,
// before and after its caches are rebuilt.
TEST_F(FramePin, QuadtreeCellsOnBlocks) {
  gen::uniform_tree(5);
  std::vector<Point> corner;
  foreach_leaf([&](const Point& p) {
    Centre q = centre_of(p);
    if (q.x < -0.1 && q.y < 0.05) corner.push_back(p);
  });
  for (const Point& p : corner) refine_cell(p, nullptr, 0);
  const Case stale[] = {
      {"cells, caches stale", [] { return cells(); }, 0x1aaf7ba8d3757697ull, 0xd849c8238127851dull},
  };
  check(stale, std::size(stale));
  update_cache();
  const Case cases[] = {
      {"cells", [] { return cells(); }, 0x1aaf7ba8d3757697ull, 0xd849c8238127851dull},
      {"cells twice", [] { return cells() && cells(); }, 0x4e93abea13ca4b57ull, 0x657e31c2ffb06a71ull},
      {"cells culled", [] {
         oculen* v = get_view();
         const float res = v->res;
         VertexBuffer.culling = 1;
         v->res = 6;
         bool ok = cells();
         v->res = res;
         VertexBuffer.culling = 0;
         return ok;
       }, 0x27b665af9dcd5e34ull, 0x2f34daf30708e1aeull},
  };
  check(cases, std::size(cases));
}

// Isolines whose levels fall exactly on vertex values: a field of steps
// of 1/8, levels every 1/8, on a tree periodic along x (lines that cross
// the periodic side) and on one that is not.
TEST_F(FramePin, QuadtreeIsolinesOnTheValues) {
  auto steps = [](bool periodic_x) {
    return [=] {
      // The tree goes before the axis turns periodic: it is freed as it was made.
      if (periodic_x) tree_periodic(right);
      gen::uniform_tree(5);
      // A refined patch that reaches the right side of the domain.
      std::vector<Point> patch;
      foreach_leaf([&](const Point& p) {
        Centre q = centre_of(p);
        double x = (q.x - X0) / L0, y = (q.y - Y0) / L0;
        if (x > 0.7 && y > 0.3 && y < 0.6) patch.push_back(p);
      });
      for (const Point& p : patch) refine_cell(p, nullptr, 0);
      update_cache();
      scalar h = lookup_field("h");
      if (h.i < 0) h = new_scalar("h");
      foreach_leaf([&](const Point& p) {
        Centre q = centre_of(p);
        double x = (q.x - X0) / L0, y = (q.y - Y0) / L0;
        double g = 0.6 * std::sin(2 * M_PI * x) + 0.8 * y - 0.4 + 0.3 * std::cos(2 * M_PI * x) * y;
        val_ref(h, p) = std::floor(8 * g) / 8;
      });
      scalar list[] = {h, {-1}};
      attr(h).dirty = 1;
      restriction(list);
      IsolineParams p;
      p.phi = "h";
      p.n = 17;
      p.vof.min = -1;
      p.vof.max = 1;
      return isoline(p);
    };
  };
  const Case cases[] = {
      {"on the values", steps(false), 0x85279fefc88baf25ull, 0xd628288a8545c059ull},
      {"on the values, periodic", steps(true), 0x3ec8edcda7a791b4ull, 0x9e6e6d1ed1c4163dull},
  };
  check(cases, std::size(cases));
}

#endif

}  // namespace
}  // namespace oc
