// The marching-cubes polygoniser: the triangles of an iso surface inside
// one cubic cell, from its eight corner values.
#pragma once

namespace oc {

// Edges cut for each corner pattern (bit e for edge e).
extern const int edgeTable[256];
// Triangles of each corner pattern, as triples of edge numbers ended by -1.
extern const int triTable[256][16];

// Writes at most 5 triangles of 3 points (x, y, z) in the cell frame
// [-1/2, 1/2]^3 approximating the surface v = iso; a corner counts as below
// when its value is strictly below iso. Corners 0..7 are at (0,0,0),
// (1,0,0), (1,0,1), (0,0,1), (0,1,0), (1,1,0), (1,1,1), (0,1,1) less 1/2.
// Returns the number of triangles.
int polygonize(const double v[8], double triangles[5][3][3], double iso);

}  // namespace oc
