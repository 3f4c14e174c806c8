/*
 * Computes the inside shares of sides, faces and cells from a vertex function, and turns cell
 * shares back into lines or planes that can be refined, written out or measured. In three
 * dimensions the data goes from edges to faces to cells, in two from sides to cells, and each pass
 * reads what the one before it stored. Before a loop over the grid, a Stencil names the fields and
 * offsets that the loop touches, so the two must be changed together. Normals of cut cells are
 * scaled so that their absolute components add up to 1, and the interface constant is measured
 * from the cell centre.
 */
#include "vof/fractions.h"

#include <cmath>

#include "vof/geometry.h"
#include "vof/myc.h"

namespace oc {

namespace {

const char* const axis_name[3] = {".x", ".y", ".z"};

// The nominal point of a stencil pass: every index 0, so that recorded
// indices are offsets.
inline Point origin() { return Point{}; }

// Each level halves the size: with L0 = 1, a cell of level 3 is 0.125 wide.
inline double cell_size(const Point& p) { return std::ldexp(L0, -p.level); }

// The sign of a child along axis a: -1 lower, +1 upper.
inline double child_sign(int n, int a) { return (n >> (dimension - 1 - a)) & 1 ? 1 : -1; }

// Offsets of a unit step along axis a.
inline int step(int a, int axis) { return a == axis ? 1 : 0; }

// The vector named name.x, name.y[, name.z], set up by `init`.
vector alloc_named_vector(const char* name, vector (*init)(vector, const char*)) {
  vector v;
  for (int a = 0; a < dimension; a++) v[a] = alloc_block_scalar(name, axis_name[a], 1);
  return init(v, nullptr);
}

// The list handed to delete_fields ends with a negative handle, hence the extra slot.
void delete_vector(vector v) {
  scalar list[dimension + 1];
  for (int a = 0; a < dimension; a++) list[a] = v[a];
  list[dimension] = {-1};
  delete_fields(list);
}

}  // namespace

// ---------------------------------------------------------------------------
// Normals

coord facet_normal(Point point, scalar c, vector s) {
  if (s.x.i < 0) return mycs(point, c);
#if OCULEN_DIMENSION == 3
  // Lower face minus upper face: the normal points from the fuller side to the emptier one. A left
  // face of 1 and a right face of 0 give a positive x component.
  coord n = {field(s.x, point) - field(s.x, point, 1, 0, 0),
             field(s.y, point) - field(s.y, point, 0, 1, 0),
             field(s.z, point) - field(s.z, point, 0, 0, 1)};
  // The components are divided by the sum of their absolute values, not by the Euclidean length,
  // because plane_alpha assumes that this sum is 1.
  double t = std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z);
  if (t > 0) return {n.x / t, n.y / t, n.z / t};
  return {1. / 3, 1. / 3, 1. / 3};
#else
  return side_normal(field(s.x, point), field(s.x, point, 1, 0), field(s.y, point),
                     field(s.y, point, 0, 1));
#endif
}

// Mirrors facet_normal: the same test on s.x, then for each axis the face at the cell and the next
// one along that axis. A read added to facet_normal has to be added here too.
void _stencil_facet_normal(Point point, scalar c, vector s) {
  static LoopSite site;
  if (s.x.i < 0) {
    _stencil_mycs(point, c);
    return;
  }
  for (int a = 0; a < dimension; a++) {
#if OCULEN_DIMENSION == 3
    stencil_val(point, s[a], 0, 0, 0, site.file, site.line, false);
    stencil_val(point, s[a], step(a, 0), step(a, 1), step(a, 2), site.file, site.line, false);
#else
    stencil_val(point, s[a], 0, 0, site.file, site.line, false);
    stencil_val(point, s[a], step(a, 0), step(a, 1), site.file, site.line, false);
#endif
  }
}

coord youngs_normal([[maybe_unused]] Point point, [[maybe_unused]] scalar c) {
#if OCULEN_DIMENSION == 2
  auto f = [&](int i, int j) { return field(c, point, i, j); };
  // Columns are weighted 1, 2, 1 and the right one is taken from the left one. A full left column
  // beside an empty right one gives nx = 4, and with ny = 0 the result is (1, 0).
  double nx = (f(-1, 1) + 2 * f(-1, 0) + f(-1, -1)) - (f(1, 1) + 2 * f(1, 0) + f(1, -1));
  double ny = (f(-1, -1) + 2 * f(0, -1) + f(1, -1)) - (f(-1, 1) + 2 * f(0, 1) + f(1, 1));
  double t = std::fabs(nx) + std::fabs(ny);
  if (t > 0) return {nx / t, ny / t, 0};
  // A block without any gradient still gets a normal of unit sum, so that callers never divide by
  // zero.
  return {1, 0, 0};
#else
  OC_CHECK_AT("./fractions", __LINE__, dimension == 2);
  return {0, 0, 0};
#endif
}

// ---------------------------------------------------------------------------
// Refinement operators

void fraction_refine(Point point, scalar c) {
  double v = val(c, point);
  if (v <= 0 || v >= 1) {
    foreach_child(point, [&](const Point& q) { val_ref(c, q) = v; });
    return;
  }
  double block[block_values];
  load_block(point, c, block);
  coord n = mycs_block(block);
#if OCULEN_DIMENSION == 3
  double alpha = plane_alpha(v, n);
#else
  double alpha = line_alpha(v, n);
#endif
  // A child's centre lies a quarter cell from the parent's along each axis, which shifts the
  // constant, and halving the normal rescales to the child's size. Flipping the normal's signs as
  // well only mirrors the child, which leaves its share unchanged. In two dimensions, v = 0.5 with
  // n = (1, 0) gives alpha = 0: the lower x children get line_area(-0.5, 0, 0.25) = 1 and the
  // upper ones line_area(0.5, 0, -0.25) = 0, which average to 0.5 again.
  for (int k = 0; k < nchildren; k++) {
    coord nc = {child_sign(k, 0) * n.x, child_sign(k, 1) * n.y,
                dimension == 3 ? child_sign(k, 2) * n.z : 0};
#if OCULEN_DIMENSION == 3
    double share = plane_volume({nc.x / 2, nc.y / 2, nc.z / 2}, alpha - (nc.x + nc.y + nc.z) / 4);
#else
    double share = line_area(nc.x / 2, nc.y / 2, alpha - (nc.x + nc.y) / 4);
#endif
    val_ref(c, child(point, k)) = share;
  }
}

void refine_injection(Point point, scalar v) {
  double x = val(v, point);
  foreach_child(point, [&](const Point& q) { val_ref(v, q) = x; });
}

// Substituting x = sign / 4 + x' / 2 into n . x = a gives the child's constant 2a - sum(sign * n)
// / 2. With n = (1, 0) and a = 0 the lower x children get 0.5 and the upper ones -0.5. The normal
// is read at the parent, so alpha's normal_field must be set before this operator runs.
void alpha_refine(Point point, scalar alpha) {
  vector n = attr(alpha).normal_field;
  double a = val(alpha, point);
  double m[3] = {0, 0, 0};
  for (int d = 0; d < dimension; d++) m[d] = val(n[d], point);
  for (int k = 0; k < nchildren; k++) {
    double shift = 0;
    for (int d = 0; d < dimension; d++) shift += child_sign(k, d) * m[d];
    val_ref(alpha, child(point, k)) = 2 * a - shift / 2;
  }
}

// ---------------------------------------------------------------------------
// Fractions of a level set

#if OCULEN_DIMENSION == 3

void fractions(scalar Phi, scalar c, vector s, double level) {
  // Only a negative handle means "no face fractions": slot 0 is a field.
  vector as = s.x.i < 0 ? alloc_named_vector("as", init_face_vector) : s;
  vector p = alloc_named_vector("p", init_vector);

  // Edges: p.d at a vertex is the inside share of the edge to the next
  // vertex along d.
  {
    static LoopSite site;
    Stencil st(site, 0, true);
    st.read(Phi).read(Phi, 1, 0, 0).read(Phi, 0, 1, 0).read(Phi, 0, 0, 1);
    for (int d = 0; d < 3; d++) st.write(p[d]);
    st.run();
  }
  foreach_vertex([&](const Point& v) {
    double f0 = field(Phi, v);
    for (int d = 0; d < 3; d++) {
      // An edge is filled only when its far end exists and is marked as a vertex; otherwise Phi is
      // not read there and the edge share is left unwritten.
      const Cell* next = cell_at(offset_along(v, d, 1));
      if (!next || !(next->flags & vertex_mark)) continue;
      field_ref(p[d], v) = edge_fraction(f0, field(Phi, v, step(d, 0), step(d, 1), step(d, 2)), level);
    }
  });
  // The edge fractions are complete where they are read: no boundary
  // conditions for them.
  for (int d = 0; d < 3; d++) attr(p[d]).dirty = 0;

  // Faces: the line through the crossings of the four sides.
  {
    static LoopSite site;
    Stencil st(site, 7);
    st.read(Phi);
    for (int d = 0; d < 3; d++) {
      st.read(Phi, step(d, 0), step(d, 1), step(d, 2));
      st.read(p[d]);
      for (int e = 0; e < 3; e++)
        if (e != d) st.read(p[d], step(e, 0), step(e, 1), step(e, 2));
    }
    for (int d = 0; d < 3; d++) st.write(as[d]);
    st.run();
  }
  foreach_face([&](const Point& o, int bits) {
    for (int d = 0; d < 3; d++) {
      if (!(bits & (1 << d))) continue;
      // The face across d is treated as a square with a to the right and b upwards. An edge field
      // is indexed by the axis its edge runs along, so bottom and top come from p[a], left and
      // right from p[b].
      int a = (d + 1) % 3, b = (d + 2) % 3;
      auto at = [&](scalar f, int axis) {
        return field(f, o, step(axis, 0), step(axis, 1), step(axis, 2));
      };
      double bo = field(p[a], o), le = field(p[b], o), to = at(p[a], b), ri = at(p[b], a);
      double na = le - ri, nb = bo - to, t = std::fabs(na) + std::fabs(nb);
      double& out = field_ref(as[d], o);
      // Opposite sides agree, so there is no direction to build a line from, and the share of the
      // bottom side stands for the whole face.
      if (t == 0) {
        out = bo;
        continue;
      }
      na /= t, nb /= t;
      // The sign tells which end of a side is inside, and so where the crossing lies: sign *
      // (share - 0.5) from the middle. A share of 0.25 puts it at -0.25 when the lower end is
      // inside, and at +0.25 when the upper end is.
      double sg_o = field(Phi, o) > level ? 1 : -1;
      double sg_b = at(Phi, b) > level ? 1 : -1, sg_a = at(Phi, a) > level ? 1 : -1;
      double sum = 0;
      int count = 0;
      // Each cut side adds the value of na * x + nb * y at its crossing, with the side itself at
      // -0.5 or +0.5. The mean over the crossings is the line's constant.
      if (bo > 0 && bo < 1) count++, sum += na * sg_o * (bo - 0.5) - nb / 2;
      if (le > 0 && le < 1) count++, sum += nb * sg_o * (le - 0.5) - na / 2;
      if (to > 0 && to < 1) count++, sum += na * sg_b * (to - 0.5) + nb / 2;
      if (ri > 0 && ri < 1) count++, sum += nb * sg_a * (ri - 0.5) + na / 2;
      // Sides can differ without a cut when Phi equals the level at a vertex. Four cuts mean that
      // opposite corners agree, which no single line can describe, so the face is rounded to full
      // or empty by the sum of its shares.
      if (count == 0)
        out = std::fmax(bo, le);
      else if (count == 4)
        out = bo + le + to + ri > 2 ? 1 : 0;
      else
        out = line_area(na, nb, sum / count);
    }
  });

  // Cells: the plane through the crossings of the twelve edges.
  {
    static LoopSite site;
    Stencil st(site);
    for (int a = 0; a < 3; a++) {
      st.read(as[a]).read(as[a], step(a, 0), step(a, 1), step(a, 2));
      for (int u = 0; u < 2; u++)
        for (int w = 0; w < 2; w++) {
          int b = (a + 1) % 3, g = (a + 2) % 3;
          int o[3] = {0, 0, 0};
          o[b] = u, o[g] = w;
          st.read(p[a], o[0], o[1], o[2]).read(Phi, o[0], o[1], o[2]);
        }
    }
    st.write(c);
    st.run();
  }
  foreach_leaf([&](const Point& o) {
    double sx = field(as.x, o);
    coord n = {sx - field(as.x, o, 1, 0, 0), field(as.y, o) - field(as.y, o, 0, 1, 0),
               field(as.z, o) - field(as.z, o, 0, 0, 1)};
    double t = std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z);
    double& out = field_ref(c, o);
    // Without a difference across any axis the cell has no plane, and it takes the share of its
    // lower x face.
    if (t == 0) {
      out = sx;
      return;
    }
    double m[3] = {n.x / t, n.y / t, n.z / t};
    double sum = 0;
    int count = 0;
    for (int a = 0; a < 3; a++) {
      int b = (a + 1) % 3, g = (a + 2) % 3;
      for (int u = 0; u < 2; u++)
        for (int w = 0; w < 2; w++) {
          // The edge along a starts at the corner offset by u along b and w along g. Its crossing
          // is at sg * (q - 0.5) along a and at -0.5 or +0.5 along the other two, so the sum
          // gathers m . x over the cut edges.
          int off[3] = {0, 0, 0};
          off[b] = u, off[g] = w;
          double q = field(p[a], o, off[0], off[1], off[2]);
          if (!(q > 0 && q < 1)) continue;
          double sg = field(Phi, o, off[0], off[1], off[2]) > level ? 1 : -1;
          count++;
          sum += m[a] * sg * (q - 0.5) + m[b] * (u - 0.5) + m[g] * (w - 0.5);
        }
    }
    // A plane that meets a cube inside and misses its corners cuts three to six edges, and only
    // then is the mean constant used. Other nonzero counts give 0.
    if (count == 0)
      out = sx;
    else if (count >= 3 && count <= 6)
      out = plane_volume({m[0], m[1], m[2]}, sum / count);
    else
      out = 0;
  });

  delete_vector(p);
  // The face vector is deleted only if it was allocated here; one passed by the caller stays.
  if (!(as == s)) delete_vector(as);
}

#else  // two dimensions

namespace {

// The stencils of the two passes, one site each whichever entry runs them.
void stencil_sides(scalar Phi, vector as) {
  static LoopSite site;
  Stencil st(site, 3);
  st.read(Phi).read(Phi, 1, 0).read(Phi, 0, 1).write(as.x).write(as.y);
  st.run();
}

void stencil_cells(scalar Phi, scalar c, vector as) {
  static LoopSite site;
  Stencil st(site);
  st.read(as.x).read(as.x, 1, 0).read(as.y).read(as.y, 0, 1);
  st.read(Phi).read(Phi, 1, 0).read(Phi, 0, 1).write(c);
  st.run();
}

// The inside share of the lower faces of o named by bits, from Phi at
// their two ends.
inline void side_fractions(scalar Phi, vector as, const Point& o, int bits, double level) {
  double f0 = field(Phi, o);
  // An x face extends along y, so its far end is the vertex above o; for the y face it is the
  // vertex to the right.
  if (bits & 1) field_ref(as.x, o) = edge_fraction(f0, field(Phi, o, 0, 1), level);
  if (bits & 2) field_ref(as.y, o) = edge_fraction(f0, field(Phi, o, 1, 0), level);
}

// The fraction of the leaf o: the line through the crossings of its sides.
inline void cell_fraction(scalar Phi, scalar c, vector as, const Point& o, double level) {
  field_ref(c, o) = leaf_fraction(field(as.y, o), field(as.x, o), field(as.y, o, 0, 1),
                                  field(as.x, o, 1, 0), field(Phi, o), field(Phi, o, 0, 1),
                                  field(Phi, o, 1, 0), level);
}

}  // namespace

void fractions(scalar Phi, scalar c, vector s, double level) {
  // Only a negative handle means "no face fractions": slot 0 is a field.
  vector as = s.x.i < 0 ? alloc_named_vector("as", init_face_vector) : s;
  stencil_sides(Phi, as);
  foreach_face([&](const Point& o, int bits) { side_fractions(Phi, as, o, bits, level); });
  // This stencil has to run after the side loop, since the cells read the face shares that loop
  // has just filled, including those at the right and top neighbours.
  stencil_cells(Phi, c, as);
  foreach_leaf([&](const Point& o) { cell_fraction(Phi, c, as, o, level); });
  if (!(as == s)) delete_vector(as);
}

// Unlike fractions(), this makes no temporary, so s must hold real fields. All listed faces are
// filled before the first cell, because a cell also reads its right and top sides, which are
// stored as lower faces of its neighbours.
void fractions_update(scalar Phi, scalar c, vector s, double level, const FaceRef* faces,
                      size_t nfaces, const Point* cells, size_t ncells) {
  stencil_sides(Phi, s);
  for (size_t n = 0; n < nfaces; n++) side_fractions(Phi, s, faces[n].point, faces[n].bits, level);
  stencil_cells(Phi, c, s);
  for (size_t n = 0; n < ncells; n++) cell_fraction(Phi, c, s, cells[n], level);
}

#endif

// ---------------------------------------------------------------------------
// Reconstruction, facets and area

void reconstruction(scalar c, vector n, scalar alpha) {
  {
    static LoopSite site;
    Stencil st(site);
    _stencil_mycs(origin(), c);
    st.read(c);
    for (int d = 0; d < dimension; d++) st.write(n[d]);
    st.write(alpha);
    st.run();
  }
  foreach_leaf([&](const Point& o) {
    double v = field(c, o);
    coord m = {0, 0, 0};
    double a = 0;
    // Full and empty cells keep a zero normal and a zero constant, from which alpha_refine again
    // yields 0 for the children.
    if (v > 0 && v < 1) {
      m = mycs(o, c);
#if OCULEN_DIMENSION == 3
      a = plane_alpha(v, m);
#else
      a = line_alpha(v, m);
#endif
    }
    field_ref(n.x, o) = m.x;
    field_ref(n.y, o) = m.y;
#if OCULEN_DIMENSION == 3
    field_ref(n.z, o) = m.z;
#endif
    field_ref(alpha, o) = a;
  });
  for (int d = 0; d < dimension; d++) {
    attr(n[d]).prolongation = refine_injection;
    attr(n[d]).refine = refine_injection;
  }
  // alpha_refine finds the normals through this attribute, so alpha depends on n for as long as it
  // may be refined.
  attr(alpha).normal_field = n;
  attr(alpha).prolongation = alpha_refine;
  attr(alpha).refine = alpha_refine;
}

void output_facets(scalar c, FILE* fp, vector s) {
  {
    static LoopSite site;
    Stencil st(site);
    st.read(c);
    _stencil_facet_normal(origin(), c, s);
    st.run();
  }
  foreach_leaf([&](const Point& o) {
    double v = field(c, o);
    // Nearly empty and nearly full cells are skipped; written this way round, the test also drops
    // a NaN.
    if (!(v > 1e-6 && v < 0.999999)) return;
    coord n = facet_normal(o, c, s);
    double delta = cell_size(o);
    // Indices count the ghost layers, so the first inner cell has index GHOSTS and its centre is
    // half a cell from X0. The facet points are relative to that centre in units of the cell size.
    double x = X0 + (o.i - GHOSTS + 0.5) * delta, y = Y0 + (o.j - GHOSTS + 0.5) * delta;
#if OCULEN_DIMENSION == 3
    double z = Z0 + (o.k - GHOSTS + 0.5) * delta;
    coord v3[12];
    int m = facets(n, plane_alpha(v, n), v3, 1);
    if (m <= 0) return;
    for (int q = 0; q < m; q++)
      fprintf(fp, "%g %g %g\n", x + v3[q].x * delta, y + v3[q].y * delta, z + v3[q].z * delta);
    fputc('\n', fp);
#else
    coord e[2];
    // Without two end points there is no segment to write.
    if (facets(n, line_alpha(v, n), e) != 2) return;
    fprintf(fp, "%g %g\n%g %g\n\n", x + e[0].x * delta, y + e[0].y * delta, x + e[1].x * delta,
            y + e[1].y * delta);
#endif
  });
  fflush(fp);
}

double interface_area(scalar c) {
  {
    static LoopSite site;
    Stencil st(site);
    st.read(c);
    _stencil_mycs(origin(), c);
    st.run();
  }
  double area = 0;
  foreach_leaf([&](const Point& o) {
    double v = field(c, o);
    // The same cut-off as in output_facets, so the sum covers the cells that are candidates for a
    // facet there.
    if (!(v > 1e-6 && v < 0.999999)) return;
    coord n = mycs(o, c), centre;
    double delta = cell_size(o);
#if OCULEN_DIMENSION == 3
    // The area is that of a unit cell and scales with the square of the cell size: a section of
    // area 1 in a cell of size 0.5 adds 0.25. The centre is a by-product that is not needed here.
    area += delta * delta * plane_area_center(n, plane_alpha(v, n), centre);
#else
    area += delta * line_length_center(n, line_alpha(v < 0 ? 0 : v > 1 ? 1 : v, n), centre);
#endif
  });
  return area;
}

}  // namespace oc
