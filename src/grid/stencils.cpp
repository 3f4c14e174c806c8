#include "grid/stencils.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace oc {

namespace {

inline bool vertex_field(const Attributes& a) {
  for (int c = 0; c < dimension; c++)
    if (a.stagger[c] != -1) return false;
  return true;
}

inline bool vector_component(const Attributes& a) {
  for (int c = 0; c < dimension; c++)
    if (a.component_of[c].i >= 0) return true;
  return false;
}

// The axis of which s is the component, or -1.
inline int component_axis(scalar s) {
  const Attributes& a = _attribute[s.i];
  for (int c = 0; c < dimension; c++)
    if (a.component_of[c] == s) return c;
  return -1;
}

inline bool any_dirty(scalar s) {
  const Attributes& a = _attribute[s.i];
  if (a.dirty) return true;
  for (scalar d : each(a.depends))
    if (is_slot(d) && _attribute[d.i].dirty) return true;
  return false;
}

[[noreturn]] void stencil_abort(const char* file, int line, const char* what, scalar s,
                                const int* r) {
  fprintf(stderr, "%s:%d: error: %s: %s", file, line, what, _attribute[s.i].name);
  write_stencil_index(r);
  fputc('\n', stderr);
  fflush(stderr);
  abort();
}

void read_at(scalar s, const int* r, const char* file, int line, bool quiet) {
  if (!is_slot(s)) return;
  Attributes& a = _attribute[s.i];
  bool centre = true;
  for (int c = 0; c < dimension; c++) {
    if (!quiet && (r[c] < -2 || r[c] > 2)) stencil_abort(file, line, "stencil overflow", s, r);
    centre = centre && r[c] == 0;
  }
  if (centre) {
    if (!a.stencil_output) a.stencil_input = 1;
    return;
  }
  a.stencil_input = 1;
  for (int c = 0; c < dimension; c++) {
    // Offsets along a face field's own axis do not widen its stencil.
    if (a.face && a.component_of[c] == s) continue;
    int w = std::abs(r[c]);
    if (w > a.stencil_width) a.stencil_width = w;
  }
}

void write_at(scalar s, const int* r, bool also_read, const char* file, int line) {
  if (!is_slot(s)) abort();
  Attributes& a = _attribute[s.i];
  for (int c = 0; c < dimension; c++)
    if (r[c] != 0) stencil_abort(file, line, "illegal write", s, r);
  if (also_read && !a.stencil_output) a.stencil_input = 1;
  a.stencil_output = 1;
}

// The name of a vector from the name of its component: cut at the last '.'
// (kept whole when the only '.' is the first character).
char* vector_name(const char* component) {
  if (!component) return nullptr;
  char* name = strdup(component);
  OC_CHECK(name != nullptr);
  char* dot = strrchr(name, '.');
  if (dot && dot != name) *dot = '\0';
  return name;
}

}  // namespace

#if OCULEN_DIMENSION == 3
void stencil_val(Point p, scalar s, int i, int j, int k, const char* file, int line, bool quiet) {
  const int r[3] = {p.i + i, p.j + j, p.k + k};
  read_at(s, r, file, line, quiet);
}

void stencil_val_a(Point p, scalar s, int i, int j, int k, bool also_read, const char* file,
                   int line) {
  const int r[3] = {p.i + i, p.j + j, p.k + k};
  mark_changed(s.i);
  write_at(s, r, also_read, file, line);
}

double getvalue(Point p, scalar s, int i, int j, int k) { return val(s, offset(p, i, j, k)); }
#else
void stencil_val(Point p, scalar s, int i, int j, const char* file, int line, bool quiet) {
  const int r[2] = {p.i + i, p.j + j};
  read_at(s, r, file, line, quiet);
}

void stencil_val_a(Point p, scalar s, int i, int j, bool also_read, const char* file, int line) {
  const int r[2] = {p.i + i, p.j + j};
  mark_changed(s.i);
  write_at(s, r, also_read, file, line);
}

double getvalue(Point p, scalar s, int i, int j) { return val(s, offset(p, i, j)); }
#endif

void default_stencil(Point, scalar* list) {
  for (scalar s : each(list)) {
    if (!is_slot(s)) continue;
    _attribute[s.i].stencil_input = 1;
    _attribute[s.i].stencil_width = 2;
  }
}

void write_stencil_index(const int* index) {
  fprintf(stderr, "[%d", index[0]);
  for (int c = 1; c < dimension; c++) fprintf(stderr, ",%d", index[c]);
  fputc(']', stderr);
}

void check_stencil(StencilLoop* L) {
  scalar** face_lists[3] = {&L->face_x, &L->face_y, nullptr};
#if OCULEN_DIMENSION == 3
  face_lists[2] = &L->face_z;
#endif
  for (int c = 0; c < dimension; c++) *face_lists[c] = nullptr;
  for (scalar s : each(baseblock)) {
    Attributes& a = _attribute[s.i];
    if (a.stencil_input && any_dirty(s)) {
      if (a.stencil_width > 0) {
        L->boundary_list = list_append(L->boundary_list, s);
      } else if (a.face && !a.stencil_output) {
        int c = component_axis(s);
        if (c >= 0) {
          scalar X = a.component_of.x.i >= 0 ? a.component_of.x : s;
          const bc_function* F = _attribute[X.i].boundary;
          if (F && (F[2 * c] || F[2 * c + 1]))
            L->boundary_list = list_append(L->boundary_list, s);
          else if (a.dirty != 2)
            *face_lists[c] = list_append(*face_lists[c], s);
        }
      }
    }
    if (!_attribute[s.i].stencil_output) continue;
    if (!L->vertex && L->first && vertex_field(_attribute[s.i])) {
      fprintf(stderr, "%s:%d: warning: vertex scalar '%s' should be assigned with a foreach_vertex() loop\n",
              L->file, L->line, _attribute[s.i].name);
      fflush(stderr);
    }
    if (_attribute[s.i].face == 0 && L->face) {
      if (!vector_component(_attribute[s.i])) {
        int axis = L->face == 1 ? 0 : L->face == 2 ? 1 : L->face == 4 ? 2 : -1;
        if (axis >= 0 && axis < dimension) {
          Attributes& b = _attribute[s.i];
          b.face = 2;
          b.component_of[axis] = s;
          for (int d = 2 * axis; d <= 2 * axis + 1; d++) {
            if (b.boundary) b.boundary[d] = nullptr;
            if (b.homogeneous) b.homogeneous[d] = nullptr;
          }
        } else if (L->first) {
          fprintf(stderr, "%s:%d: warning: scalar '%s' should be assigned with a foreach_face(x|y|z) loop\n",
                  L->file, L->line, _attribute[s.i].name);
          fflush(stderr);
        }
      } else {
        vector v = _attribute[s.i].component_of;
        char input[3], output[3];
        for (int c = 0; c < dimension; c++) {
          input[c] = _attribute[v[c].i].stencil_input;
          output[c] = _attribute[v[c].i].stencil_output;
        }
        char* name = vector_name(_attribute[s.i].name);
        init_face_vector(v, name);
        free(name);
        for (int c = 0; c < dimension; c++) {
          _attribute[v[c].i].stencil_input = input[c];
          _attribute[v[c].i].stencil_output = output[c];
        }
      }
    } else if (_attribute[s.i].face == 0 && L->vertex && !vertex_field(_attribute[s.i])) {
      char* name = _attribute[s.i].name ? strdup(_attribute[s.i].name) : nullptr;
      init_vertex_scalar(s, name);
      free(name);
      for (int c = 0; c < dimension; c++) _attribute[s.i].component_of[c].i = -1;
    } else if (_attribute[s.i].face && !L->face && L->first) {
      fprintf(stderr, "%s:%d: warning: face vector '%s' should be assigned with a foreach_face() loop\n",
              L->file, L->line, _attribute[s.i].name);
      fflush(stderr);
    }
    L->written = list_append(L->written, s);
    for (scalar d : each(baseblock))
      if (list_lookup(_attribute[d.i].depends, s)) L->written = list_append(L->written, d);
  }
}

void boundary_stencil(StencilLoop* L) {
#if OCULEN_DIMENSION == 3
  if (L->face_x || L->face_y || L->face_z) {
    boundary_face(L->face_x, L->face_y, L->face_z);
    free(L->face_z);
    L->face_z = nullptr;
#else
  if (L->face_x || L->face_y) {
    boundary_face(L->face_x, L->face_y);
#endif
    free(L->face_x);
    free(L->face_y);
    L->face_x = L->face_y = nullptr;
  }
  if (L->boundary_list) {
    boundary_internal(L->boundary_list);
    free(L->boundary_list);
    L->boundary_list = nullptr;
  }
  if (L->written) {
    for (scalar s : each(L->written)) _attribute[s.i].dirty = 1;
    free(L->written);
    L->written = nullptr;
  }
}

void boundary_internal(scalar* list) {
  ListBuilder face_lists[3], cell_list;
  for (scalar s : each(list)) {
    if (!is_slot(s) || _attribute[s.i].block <= 0 || !any_dirty(s)) continue;
    const Attributes& a = _attribute[s.i];
    if (a.face && a.dirty != 2) {
      int c = component_axis(s);
      if (c >= 0) face_lists[c].add(s);
    }
    if (is_slot(cm) && _attribute[cm.i].dirty) list_add_depends(cell_list, cm);
    if (a.face != 2) list_add_depends(cell_list, s);
  }
  scalar* faces[3] = {face_lists[0].release(), face_lists[1].release(), face_lists[2].release()};
  scalar* cells = cell_list.release();
  if (faces[0] || faces[1] || faces[2]) {
#if OCULEN_DIMENSION == 3
    boundary_face(faces[0], faces[1], faces[2]);
#else
    boundary_face(faces[0], faces[1]);
#endif
    for (scalar* f : faces) free(f);
  }
  if (cells) {
    boundary_level(cells, -1);
    for (scalar s : each(cells)) _attribute[s.i].dirty = 0;
    free(cells);
  }
}

// ---------------------------------------------------------------------------
// Interpolation

void _stencil_interpolate_linear(Point p, scalar v) {
  static LoopSite site;
  for (int n = 0; n < nchildren; n++) {
    int o[3] = {0, 0, 0};
    for (int c = 0; c < dimension; c++) o[c] = (n >> (dimension - 1 - c)) & 1 ? -2 : 0;
#if OCULEN_DIMENSION == 3
    stencil_val(p, v, o[0], o[1], o[2], site.file, site.line, false);
#else
    stencil_val(p, v, o[0], o[1], site.file, site.line, false);
#endif
  }
}

double interpolate_linear(Point p, scalar v, double x, double y, double z) {
  const double position[3] = {x, y, z};
  const double origin[3] = {X0, Y0, Z0};
  double delta = L0 / static_cast<double>(int64_t(1) << p.level);
  double w[3] = {0, 0, 0};
  int dir[3] = {0, 0, 0};
  const Attributes* a = is_slot(v) ? &_attribute[v.i] : nullptr;
  for (int c = 0; c < dimension; c++) {
    double stagger = a ? a->stagger[c] : 0;
    double f = (position[c] - (origin[c] + delta * (index_along(p, c) - GHOSTS + 0.5))) / delta -
               stagger / 2.;
    w[c] = std::fabs(f);
    dir[c] = f > 0 ? 1 : -1;
  }
  double result = 0;
  for (int n = 0; n < nchildren; n++) {
    int o[3] = {0, 0, 0};
    double weight = 1;
    for (int c = 0; c < dimension; c++) {
      bool neighbour = (n >> (dimension - 1 - c)) & 1;
      o[c] = neighbour ? dir[c] : 0;
      weight *= neighbour ? w[c] : 1 - w[c];
    }
    if (weight != 0) result += weight * val(v, offset(p, o[0], o[1], o[2]));
  }
  return result;
}

namespace {

Point locate_at(double x, double y, [[maybe_unused]] double z) {
#if OCULEN_DIMENSION == 3
  return locate(x, y, z);
#else
  return locate(x, y);
#endif
}

Point stencil_origin() {
#if OCULEN_DIMENSION == 3
  return make_point(0, 0, 0, 0);
#else
  return make_point(0, 0, 0);
#endif
}

}  // namespace

double interpolate(scalar v, double x, double y, double z, bool linear) {
  static LoopSite site;
  {
    Stencil loop(site);
    _stencil_interpolate_linear(stencil_origin(), v);
    if (is_slot(v) && !_attribute[v.i].stencil_output) _attribute[v.i].stencil_input = 1;
    loop.run();
  }
  Point p = locate_at(x, y, z);
  if (p.level < 0) return nodata;
  return linear ? interpolate_linear(p, v, x, y, z) : val(v, p);
}

void interpolate_array(scalar* list, const coord* a, int n, double* v, bool linear) {
  static LoopSite site;
  int m = list_len(list);
  for (int i = 0; i < n; i++) {
    double* row = v + static_cast<size_t>(i) * m;
    for (int f = 0; f < m; f++) row[f] = nodata;
    {
      Stencil loop(site);
      for (scalar s : each(list))
        if (is_slot(s) && !_attribute[s.i].stencil_output) _attribute[s.i].stencil_input = 1;
      for (scalar s : each(list)) _stencil_interpolate_linear(stencil_origin(), s);
      loop.run();
    }
    Point p = locate_at(a[i].x, a[i].y, a[i].z);
    if (p.level < 0) continue;
    int f = 0;
    for (scalar s : each(list))
      row[f++] = linear ? interpolate_linear(p, s, a[i].x, a[i].y, a[i].z) : val(s, p);
  }
}

// ---------------------------------------------------------------------------
// Declaring a loop

Stencil::Stencil(LoopSite& site, int face, bool vertex) : site_(site), loop_{} {
  loop_.file = site.file;
  loop_.line = site.line;
  loop_.first = !site.has_run;
  loop_.face = face;
  loop_.vertex = vertex;
  for (scalar s : each(baseblock)) {
    _attribute[s.i].stencil_input = _attribute[s.i].stencil_output = 0;
    _attribute[s.i].stencil_width = 0;
  }
}

// A declaration that never ran would leave its loop reading stale ghost
// values: fail loudly (unless an exception is already unwinding).
Stencil::~Stencil() {
  if (std::uncaught_exceptions() == 0) OC_CHECK(ran_);
}

Stencil& Stencil::read(scalar s, int i, int j, [[maybe_unused]] int k) {
#if OCULEN_DIMENSION == 3
  stencil_val(stencil_origin(), s, i, j, k, loop_.file, loop_.line, false);
#else
  stencil_val(stencil_origin(), s, i, j, loop_.file, loop_.line, false);
#endif
  return *this;
}

Stencil& Stencil::read(const scalar* list) {
  for (scalar s : each(const_cast<scalar*>(list))) read(s);
  return *this;
}

Stencil& Stencil::write(scalar s, bool also_read) {
#if OCULEN_DIMENSION == 3
  stencil_val_a(stencil_origin(), s, 0, 0, 0, also_read, loop_.file, loop_.line);
#else
  stencil_val_a(stencil_origin(), s, 0, 0, also_read, loop_.file, loop_.line);
#endif
  return *this;
}

void Stencil::run() {
  if (ran_) return;
  ran_ = true;
  check_stencil(&loop_);
  boundary_stencil(&loop_);
  site_.has_run = true;
}

#ifdef OC_STENCIL_CHECKS
void stencil_access_check(scalar s, int i, int j, int k, bool write) {
  if (!is_slot(s)) {
    if (write) abort();
    return;
  }
  const Attributes& a = _attribute[s.i];
  const int o[3] = {i, j, k};
  bool centre = true, within = true;
  for (int c = 0; c < dimension; c++) {
    centre = centre && o[c] == 0;
    int w = std::abs(o[c]);
    int allowed = a.face && a.component_of[c] == s ? 2 : a.stencil_width;
    within = within && w <= allowed;
  }
  bool declared = write ? a.stencil_output && centre
                        : (centre ? a.stencil_input || a.stencil_output : a.stencil_input && within);
  if (!declared) {
    fprintf(stderr, "stencil check: undeclared %s of '%s' at ", write ? "write" : "read",
            a.name ? a.name : "?");
    write_stencil_index(o);
    fputc('\n', stderr);
    fflush(stderr);
    abort();
  }
}
#endif

}  // namespace oc
