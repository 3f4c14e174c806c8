// Test snapshots of known content, built with the project's own tree and
// `dump`: uniform and adaptive trees, a sphere volume fraction and a
// rotating vector field, and the conversion of a file to the older layout.
#pragma once

#include <string>

#include "grid/cartesian-common.h"
#include "grid/tree.h"

namespace oc::gen {

// The tables a snapshot tool starts from (events, fields, tree methods,
// constant fields, `undefined`), and their teardown with the tree.
void start_tables();
void free_tables();

// Centre of the cell at p along axis a.
double centre(const Point& p, int a);
// A uniform tree of 2^depth cells per side.
void uniform_tree(int depth);
// A tree refined down to `depth` around the surface of the sphere of
// radius 0.3 at the centre of the domain, level 1 elsewhere.
void adaptive_tree(int depth);
// A new field holding the volume fraction of that sphere in every leaf, and
// its restriction (the `restriction` method) on the coarser levels.
scalar sphere_fraction(const char* name);
// A new vector field: solid rotation about the domain's centre (with a
// small z component in three dimensions), on the leaves, restricted.
vector rotation_field(const char* name);
// Cells of the tree in the snapshot's order (every allocated cell reached
// from the root down to the leaves).
long tree_cells();

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// The same snapshot in the older layout: version 161020, no names and no
// origin. `with` is a current snapshot with `len` values per cell.
std::string to_161020(const std::string& with, int len);

}  // namespace oc::gen
