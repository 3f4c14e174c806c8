// Stencil analysis of field loops: each loop declares what it reads (field
// and offset) and writes before it runs; the declaration brings the values
// it reads across cells up to date, marks what it writes for a later
// boundary update, promotes fields written on faces or vertices, and warns
// once per loop site about misuse. Also the point interpolation built on it.
#pragma once

#include "grid/tree.h"

namespace oc {

// The record of one loop's stencil pass.
struct StencilLoop {
  const char* file;
  int line;
  int first;   // 1 on the first run of this loop site
  int face;    // face directions of a face loop: 1 x, 2 y, 4 z; 0 otherwise
  bool vertex; // a vertex loop
  scalar* boundary_list;
#if OCULEN_DIMENSION == 3
  scalar *face_x, *face_y, *face_z;
#else
  scalar *face_x, *face_y;
#endif
  scalar* written;  // written fields, then the fields that depend on them
};

// Records a read of s at offset (i, j[, k]) from p (an offset itself in a
// stencil pass); beyond two cells it prints "stencil overflow" and aborts
// unless quiet.
#if OCULEN_DIMENSION == 3
void stencil_val(Point p, scalar s, int i, int j, int k, const char* file, int line, bool quiet);
// Records a write of s; anywhere but the current cell it prints "illegal
// write" and aborts, on a constant field it aborts.
void stencil_val_a(Point p, scalar s, int i, int j, int k, bool also_read, const char* file,
                   int line);
// The value of s at p + (i, j, k) on p's level, unchecked.
double getvalue(Point p, scalar s, int i, int j, int k);
#else
void stencil_val(Point p, scalar s, int i, int j, const char* file, int line, bool quiet);
void stencil_val_a(Point p, scalar s, int i, int j, bool also_read, const char* file, int line);
double getvalue(Point p, scalar s, int i, int j);
#endif
// Every listed field read with width 2.
void default_stencil(Point p, scalar* list);
// Prints "[i,j,k]" on stderr.
void write_stencil_index(const int* index);
// Chooses the boundary updates the loop needs, promotes fields, warns.
void check_stencil(StencilLoop* loop);
// Runs the updates chosen by check_stencil and marks the written fields
// dirty.
void boundary_stencil(StencilLoop* loop);
// Brings the dirty fields of the list up to date on every level.
void boundary_internal(scalar* list);

// A position in the domain.
struct coord {
  double x, y, z;
};

// The value of v at the position (nodata outside the domain), multilinear
// when `linear`. z is ignored in the two-dimensional build.
double interpolate(scalar v, double x, double y, double z, bool linear);
// The stencil pass of interpolate_linear: v read with width 2.
void _stencil_interpolate_linear(Point p, scalar v);
// Multilinear interpolation of v from the leaf p that contains the position.
double interpolate_linear(Point p, scalar v, double x, double y, double z);
// The value of every listed field at every position: v[n * fields + f];
// rows of positions outside the domain stay nodata.
void interpolate_array(scalar* list, const coord* a, int n, double* v, bool linear);

// ---------------------------------------------------------------------------
// Declaring a loop

// A loop site: where the loop is written and whether it has run.
struct LoopSite {
  const char* file;
  int line;
  bool has_run = false;
  // The defaults name the place where the site is declared.
  LoopSite(const char* file = __builtin_FILE(), int line = __builtin_LINE()) : file(file), line(line) {}
};

// The stencil protocol of one run of a loop:
//   static LoopSite site;
//   Stencil(site).read(s, 1, 0).write(t).run();
//   foreach_leaf(...);
class Stencil {
 public:
  // Starts the pass: clears the stencil bytes of every block head.
  explicit Stencil(LoopSite& site, int face = 0, bool vertex = false);
  // Checks that run() was called.
  ~Stencil();
  Stencil(const Stencil&) = delete;
  Stencil& operator=(const Stencil&) = delete;
  // A read of s at an offset from the current cell.
  Stencil& read(scalar s, int i = 0, int j = 0, int k = 0);
  // Reads of every listed field at the current cell.
  Stencil& read(const scalar* list);
  // A write of s at the current cell (a read-modify-write with also_read).
  Stencil& write(scalar s, bool also_read = false);
  // Checks the declaration, runs the boundary updates, marks the site run.
  void run();

 private:
  LoopSite& site_;
  StencilLoop loop_;
  bool ran_ = false;
};

#ifdef OC_STENCIL_CHECKS
// Aborts when the access lies outside what the running loop declared.
void stencil_access_check(scalar s, int i, int j, int k, bool write);
#endif

// Field access inside the body of a declared loop: the value of s at
// p + (di, dj[, dk]). Checked builds (sanitizers, Debug) abort on an access
// the declaration does not cover; code outside declared loops (boundary
// filling, operators) uses val() and val_ref() instead.
inline double field(scalar s, const Point& p, int di = 0, int dj = 0, int dk = 0) {
#ifdef OC_STENCIL_CHECKS
  stencil_access_check(s, di, dj, dk, false);
#endif
  return value(cell_at(offset(p, di, dj, dk)), s);
}
// The storage of s at p, for a loop that declared the write.
inline double& field_ref(scalar s, const Point& p) {
#ifdef OC_STENCIL_CHECKS
  stencil_access_check(s, 0, 0, 0, true);
#endif
  return value_ref(cell_at(p), s);
}

}  // namespace oc
