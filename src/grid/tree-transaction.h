// A tree read from a file, built beside the tree in use and swapped in
// only when the whole read succeeds.
#pragma once

#include <cstdlib>
#include <vector>

#include "grid/cartesian-common.h"
#include "grid/tree.h"

namespace oc {

// The state that a reader of a whole tree replaces, put back unless the read
// completes: the tree is built beside the previous one, which is freed only
// at the end, so that a malformed file found at any point leaves the
// previous tree, fields, datasize, N and domain in place.
class TreeTransaction {
 public:
  TreeTransaction()
      : old_grid_(grid), old_boundaries_(boundaries), old_datasize_(datasize), old_N_(N),
        old_origin_{X0, Y0, Z0, L0} {
    // Fields created from the file grow only the new tree.
    grid = nullptr;
    boundaries = nullptr;
  }
  TreeTransaction(const TreeTransaction&) = delete;
  TreeTransaction& operator=(const TreeTransaction&) = delete;

  // A field made for a stored name; deleted again when the read fails.
  void created(scalar s) { created_.push_back(s); }

  // The new tree stays: the previous one is freed.
  void commit() {
    Tree* fresh = grid;
    Boundary** fresh_boundaries = boundaries;
    grid = old_grid_;
    boundaries = old_boundaries_;
    if (grid)
      free_grid();
    else
      free_boundaries();
    grid = fresh;
    boundaries = fresh_boundaries;
    committed_ = true;
  }

  ~TreeTransaction() {
    if (!committed_) {
      if (grid) free_grid();
      free_boundaries();
      grid = old_grid_;
      boundaries = old_boundaries_;
      if (!created_.empty()) {
        created_.push_back({-1});
        delete_fields(created_.data());
      }
      // The slots appended for the new fields are free again; the previous
      // cells were never grown to hold them.
      datasize = old_datasize_;
      N = old_N_;
      X0 = old_origin_[0];
      Y0 = old_origin_[1];
      Z0 = old_origin_[2];
      L0 = old_origin_[3];
    }
  }

 private:
  Tree* old_grid_;
  Boundary** old_boundaries_;
  size_t old_datasize_;
  int old_N_;
  double old_origin_[4];
  std::vector<scalar> created_;
  bool committed_ = false;
};

}  // namespace oc
