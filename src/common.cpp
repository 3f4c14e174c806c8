#include "common.h"

#include <cstdlib>
#include <cstring>

#include "check.h"

namespace oc {

Array* array_new() { return static_cast<Array*>(calloc(1, sizeof(Array))); }

void array_free(Array* a) {
  free(a->data);
  free(a);
}

void* array_append(Array* a, const void* elements, int64_t size) {
  if (a->length + size >= a->capacity) {
    a->capacity += size > 4096 ? size : 4096;
    void* grown = realloc(a->data, a->capacity);
    OC_CHECK(grown != nullptr);
    a->data = grown;
  }
  char* at = static_cast<char*>(a->data) + a->length;
  if (size > 0) memcpy(at, elements, size);
  a->length += size;
  return at;
}

void* array_shrink(Array* a) {
  void* data = realloc(a->data, a->length);
  free(a);
  return data;
}

FILE** qpopen_pipes = nullptr;

void qpopen_record(FILE* stream) {
  size_t n = 0;
  if (qpopen_pipes)
    while (qpopen_pipes[n]) n++;
  FILE** grown = static_cast<FILE**>(realloc(qpopen_pipes, (n + 2) * sizeof(FILE*)));
  OC_CHECK(grown != nullptr);
  qpopen_pipes = grown;
  qpopen_pipes[n] = stream;
  qpopen_pipes[n + 1] = nullptr;
}

void qpopen_mark_closed(FILE* stream) {
  if (!qpopen_pipes) return;
  for (FILE** p = qpopen_pipes; *p; p++)
    if (*p == stream) *p = qpopen_closed;
}

FILE* qpopen(const std::vector<std::string>& argv, const char* mode,
             const SpawnOptions& options) {
  FILE* stream = process_open(argv, mode, options);
  if (stream) qpopen_record(stream);
  return stream;
}

int qpclose(FILE* stream) {
  qpopen_mark_closed(stream);
  if (process_owns(stream)) return process_close(stream);
  fclose(stream);
  return -1;
}

void qpopen_sweep() {
  if (!qpopen_pipes) return;
  for (FILE** p = qpopen_pipes; *p; p++)
    if (*p != qpopen_closed) qpclose(*p);
  free(qpopen_pipes);
  qpopen_pipes = nullptr;
}

Array* free_solver_funcs = nullptr;

void free_solver_func_add(free_solver_func f) {
  if (!free_solver_funcs) free_solver_funcs = array_new();
  array_append(free_solver_funcs, &f, sizeof f);
}

void free_solver_funcs_run() {
  if (!free_solver_funcs) return;
  // Re-read the registry after each call: a clean-up may register another.
  for (int64_t i = 0; i < free_solver_funcs->length / int64_t(sizeof(free_solver_func)); i++)
    static_cast<free_solver_func*>(free_solver_funcs->data)[i]();
  array_free(free_solver_funcs);
  free_solver_funcs = nullptr;
}

}  // namespace oc
