// Snapshot files: the binary writer `dump`, the reader `restore` that
// rebuilds the tree and the fields from one, and `dump_list`, the choice of
// the fields that a snapshot stores.
#pragma once

#include <cstdint>
#include <cstdio>

#include "grid/cartesian-common.h"
#include "grid/tree.h"

namespace oc {

// The fixed part at the start of every snapshot, in native byte order.
struct DumpFileHeader {
  double t;         // time
  int64_t len;      // values per cell, "size" included
  int32_t i;        // iteration
  int32_t depth;    // depth of the tree
  int32_t npe;      // number of processes: 1
  int32_t version;  // dump_version
  double n[3];      // written as 0, never read
};
static_assert(sizeof(DumpFileHeader) == 56, "the header is 56 bytes without padding");

// The version written and read, and the older one that is read only (no
// names, no origin).
inline constexpr int32_t dump_version = 170901;
inline constexpr int32_t dump_version_161020 = 161020;

// Untrusted files: a stored name longer than this is a malformed file; a
// tree deeper than the grid can hold is refused with a message of its own.
inline constexpr uint32_t dump_max_name = 4096;
inline constexpr int dump_max_depth = grid_max_depth;

// The fields that a snapshot of list stores: `cm` first when it is a real
// field, then the fields of list in order that are no face fields, not
// marked no_dump, not `cm` and not already taken. A new list (NULL when
// empty) that the caller frees.
scalar* dump_list(const scalar* list);

// Writes the snapshot of the stored fields of list to the stream fp, or to
// file + "~" renamed to file once complete (file itself when unbuffered).
// Any write failure is fatal (status 1); the previous file of that name is
// then untouched. A caller's stream is left open.
void dump(const char* file, const scalar* list, FILE* fp, bool unbuffered);

// Rebuilds the tree and the fields of list (NULL: those of `all`, `all`
// itself: creating the fields that the file has and the program lacks) from
// the stream fp or the named file. False, with nothing changed, when the file
// cannot be opened; a malformed file is fatal (status 1) and leaves the
// previous tree and fields in place. A caller's stream is left open.
bool restore(const char* file, const scalar* list, FILE* fp);

}  // namespace oc
