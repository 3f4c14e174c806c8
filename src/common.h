// Small shared services of the grid library: the growable byte array, the
// registry of pipes opened for the program and the clean-up registry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "process.h"

namespace oc {

// Growable byte array. After any append `length` < `capacity`.
struct Array {
  void* data;
  int64_t capacity;
  int64_t length;
};

Array* array_new();
void array_free(Array* a);
// Copies `size` bytes to the end, growing by at least 4096 bytes when full;
// returns the address of the copy (valid until the next growth).
void* array_append(Array* a, const void* elements, int64_t size);
// Reallocates the data to exactly `length` bytes, frees the record and
// returns the data, which the caller then owns.
void* array_shrink(Array* a);

// Pipes opened for the program, ended by NULL; a closed entry holds
// qpopen_closed. NULL until the first pipe is recorded.
extern FILE** qpopen_pipes;
inline FILE* const qpopen_closed = reinterpret_cast<FILE*>(1);

// Appends a stream to qpopen_pipes (behind any closed entries).
void qpopen_record(FILE* stream);
// Marks every entry equal to the stream closed.
void qpopen_mark_closed(FILE* stream);
// Starts the program from its argument list (see process_open) and records
// the stream; NULL (nothing recorded) when it cannot be started.
FILE* qpopen(const std::vector<std::string>& argv, const char* mode,
             const SpawnOptions& options = {});
// Marks the stream closed in qpopen_pipes, closes it and waits for the
// child; returns its wait status (-1 for a stream the process layer did
// not open, which is then closed as a plain file).
int qpclose(FILE* stream);
// Closes every open entry of qpopen_pipes and frees the registry.
void qpopen_sweep();

// Clean-up registry: functions to run at teardown, in registration order.
using free_solver_func = void (*)();
extern Array* free_solver_funcs;
void free_solver_func_add(free_solver_func f);
// Calls every registered function (including ones registered meanwhile),
// then frees the registry.
void free_solver_funcs_run();

}  // namespace oc
