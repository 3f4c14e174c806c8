// Operators that move field values between levels (bilinear prolongation,
// averaging, vertex and face restriction), the multigrid initialisers and
// method set, and the restriction of a uniform tree.
#pragma once

#include "grid/tree.h"

namespace oc {

// Each child of p takes the trilinear (bilinear) prediction from p and its
// neighbours on the child's side.
void refine_bilinear(Point p, scalar s);
// p takes the mean of its children.
void restriction_average(Point p, scalar s);
// The corners of p take the values of the coinciding fine vertices.
void restriction_vertex(Point p, scalar s);
// The faces of p take the means of the fine faces on them (s is the x
// component of a face vector).
void restriction_face(Point p, scalar s);

// The Cartesian set-up plus the prolongation and restriction of each kind.
scalar multigrid_init_scalar(scalar s, const char* name);
scalar multigrid_init_vertex_scalar(scalar s, const char* name);
vector multigrid_init_vector(vector v, const char* name);
vector multigrid_init_face_vector(vector v, const char* name);
tensor multigrid_init_tensor(tensor t, const char* name);
// Restricts every coarse level of a uniform tree.
void multigrid_restriction(scalar* list);
// The debug files of cartesian_debug plus "coarse" (the parent level
// around p) and "fine" (the children level around p), with their gnuplot
// hints on stderr and in "plot".
void multigrid_debug(Point p);
// Installs the multigrid method set.
void multigrid_methods();

// The fields of a list sorted by how they are restricted: A averages, B
// other operators (no_restriction and NULL left out), R both with face
// fields replaced by their vector's components.
struct RestrictionLists {
  scalar* A = nullptr;
  scalar* B = nullptr;
  scalar* R = nullptr;
  RestrictionLists() = default;
  RestrictionLists(const scalar* list, bool block_heads_only);
  RestrictionLists(const RestrictionLists&) = delete;
  RestrictionLists& operator=(const RestrictionLists&) = delete;
  ~RestrictionLists();
};

// Restricts one level: every non-leaf active cell of it from its children.
void restrict_level_cells(const RestrictionLists& r, int level);

}  // namespace oc
