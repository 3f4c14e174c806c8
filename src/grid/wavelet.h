// Multilevel utilities of the tree: the wavelet transform of a field and its
// inverse, and the count of cells below every cell (subtree sizes). The
// multilevel debug writer lives with the level operators.
#pragma once

#include "grid/cartesian-common.h"
#include "grid/multigrid-common.h"

namespace oc {

// w receives, on every level, the difference between each fine value of s
// and its prediction from the coarser level (level 0 holds s itself); s is
// restricted to the coarse levels first.
void wavelet(scalar s, scalar w);
// Rebuilds s on every level from the coefficients in w.
void inverse_wavelet(scalar s, scalar w);
// size of every cell = the number of cells of its subtree, itself included
// (with leaves set: the number of leaves below it).
void subtree_size(scalar size, bool leaves);

}  // namespace oc
