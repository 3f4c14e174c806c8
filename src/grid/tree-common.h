// Changes of the tree's shape and the tree's boundary objects: refinement
// of a leaf with 2:1 balance, and the box boundary that fills ghost and
// masked cells.
#pragma once

#include "grid/tree.h"

namespace oc {

// Refines the leaf at p into 2^dimension children, first refining every
// coarser leaf that would touch them (2:1 balance); ORs `flag` into the
// cells refined for balance and runs the `refine` operator of every field
// of the list.
void refine_cell(Point p, scalar* list, int flag);

// The operator that does nothing; as `refine` or `restriction` it marks the
// y and z components of face vectors, which move with their x component.
void no_restriction(Point p, scalar s);

// Fills the ghost cells of one level listed in `boundary_cells`.
void box_boundary_level(Boundary* b, scalar* list, int level);
// Fills the masked cells of one level listed in `masked_cells`.
void masked_boundary_restriction(Boundary* b, scalar* list, int level);

}  // namespace oc
