// zov simulation files: a text header in nested braces followed by the
// cells of one box as binary records in depth-first order, with vector
// components stored rotated. `output_zov` writes the tree and chosen
// fields; `input_zov` rebuilds them, leaving the previous tree and fields
// whole when the file is malformed.
#pragma once

#include <cstdio>

#include "grid/cartesian-common.h"

namespace oc {

// Bit of a cell record's flags word marking a leaf; the low bits hold the
// cell's index in its parent.
inline constexpr unsigned zov_leaf = 16;

// A new string (the caller frees it): with renaming, "U", "V" or "W" for
// exactly "u.x", "u.y", "u.z"; otherwise a copy of s with every `from`
// replaced by `to`.
char* replace(const char* s, char from, char to, bool renaming);

// Reads fp up to the first occurrence of target at brace depth 0 (from
// where the reading starts) and returns the character that follows it;
// -1 when the file ends, or its depth falls below 0, first.
int next_string(FILE* fp, const char* target);

// Writes the zov file of the named fields of list (NULL: every field of
// `all`) to fp, else to the named file (written as file + "~", renamed once
// complete), else to standard output; the fields are restricted first so
// that every level holds values. Names are stored with '.' as '_', or u.x,
// u.y, u.z as U, V, W with renaming. A file that cannot be opened and any
// failed write are fatal (status 1); the previous file of that name is then
// untouched. A caller's stream is flushed and left open.
void output_zov(FILE* fp, const scalar* list, const char* file, bool renaming);

// Rebuilds the tree and the fields of list (NULL: those of `all`; `all`
// itself: creating the fields that the file has and the program lacks)
// from the named file (fatal, status 1, when it cannot be opened) or fp,
// then steps the event schedule up to the file's time. A malformed file
// is fatal (status 1) with its message and leaves the previous tree and
// fields in place. A caller's stream is left open.
void input_zov(FILE* fp, const scalar* list, const char* file);

}  // namespace oc
