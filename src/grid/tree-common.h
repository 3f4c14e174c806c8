// The tree's own field methods and changes of its shape: the tree
// initialisers and method set, boundary filling across levels (restriction,
// hanging vertices, prolongation, ghost cells), the box boundary, the face
// and vertex refinement operators, refinement with 2:1 balance, coarsening,
// wavelet adaptation and the consistency check.
#pragma once

#include <cstdio>

#include "grid/multigrid-common.h"
#include "grid/tree.h"

namespace oc {

// The operator that does nothing; as `refine` or `restriction` it marks the
// y and z components of face vectors, which move with their x component.
void no_restriction(Point p, scalar s);

// Fills the ghost cells of one level listed in `boundary_cells`.
void box_boundary_level(Boundary* b, scalar* list, int level);
// Fills the masked cells of one level listed in `masked_cells`.
void masked_boundary_restriction(Boundary* b, scalar* list, int level);

// ---------------------------------------------------------------------------
// The tree method set

// The multigrid set-up plus the `refine` operator of each kind.
scalar tree_init_scalar(scalar s, const char* name);
scalar tree_init_vertex_scalar(scalar s, const char* name);
vector tree_init_vector(vector v, const char* name);
// Face operators on the x component; the other components follow it.
vector tree_init_face_vector(vector v, const char* name);
tensor tree_init_tensor(tensor t, const char* name);
// Restriction up to `level` (-1: the depth), hanging-vertex fix-up,
// prolongation of the halo and ghost filling on every level below.
void tree_boundary_level(scalar* list, int level);
// Marks the face components dirty = 2 and sets coarse faces next to finer
// cells from the fine faces.
#if OCULEN_DIMENSION == 3
void halo_face(scalar* x, scalar* y, scalar* z);
#else
void halo_face(scalar* x, scalar* y);
#endif
// Brings the list up to date, then restricts every level of a full tree.
void tree_restriction(scalar* list);
// Makes the axis of dir periodic and rebuilds a uniform tree of the same
// depth.
void tree_periodic(int dir);
// Install the tree method set (octree_methods is the same).
void tree_methods();
void octree_methods();

// ---------------------------------------------------------------------------
// Face and vertex refinement operators

// Runs the prolongation of every component of s's face vector.
void refine_face(Point p, scalar s);
// Fine faces normal to x (y, z) of p's children from p's faces.
void refine_face_x(Point p, scalar s);
void refine_face_y(Point p, scalar s);
#if OCULEN_DIMENSION == 3
void refine_face_z(Point p, scalar s);
#endif
// refine_face, then a local projection making the fine fluxes
// divergence-free.
void refine_face_solenoidal(Point p, scalar s);
// Fine vertices of p's children from p's corners.
void prolongation_vertex(Point p, scalar s);

// ---------------------------------------------------------------------------
// Refinement and coarsening

// Refines the leaf at p into 2^dimension children, first refining every
// coarser leaf that would touch them (2:1 balance); ORs `flag` into the
// cells refined for balance and runs the `refine` operator of every field
// of the list.
void refine_cell(Point p, scalar* list, int flag);
// Makes p a leaf again when none of its children is needed by neighbours;
// true when it did.
bool coarsen_cell(Point p, scalar* list);
// Coarsens p, first coarsening whatever blocks it (check
// "coarsen_cell (point, list)").
void coarsen_cell_recursive(Point p, scalar* list);

struct AdaptStats {
  int nc, nf;  // cells coarsened, cells refined
};
// Refines where a field's wavelet error exceeds its tolerance max[i] and
// coarsens where it is small enough, between minlevel (at least 1) and
// maxlevel; list NULL or `all` moves every field.
AdaptStats adapt_wavelet(scalar* slist, const double* max, int maxlevel, int minlevel,
                         scalar* list);
// The list with s appended after the fields it depends on; constant fields
// and fields without restriction are left out.
scalar* list_add_depend(scalar* list, scalar s);

// Hooks of a distributed tree: nothing to do in one process.
void mpi_boundary_refine(scalar* list);
void mpi_boundary_coarsen(int level, int flag);
// Marks the fields dirty and updates their boundaries.
void mpi_boundary_update(scalar* list);

// Coordinates of a cell in the drawing of the tree.
double treex(Point p);
double treey(Point p);
// Writes the tree as gnuplot segments from each cell to its children.
void output_tree(FILE* fp);
// Checks the tree's consistency; returns only when it holds.
void tree_check();
#if OCULEN_DIMENSION == 2
// Returns only when the 2:1 balance holds: every cell of the parent level
// around each leaf's parent is active. Otherwise writes the offending pair
// to "check_two_one_loc" and fails the check "false".
void check_two_one();
#endif

}  // namespace oc
