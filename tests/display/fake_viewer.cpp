/*
 * Replaces the viewer for the display tests: each command line is counted and handed to a callback
 * that the test sets, which may append vertices and indices to the shared capture record.
 * fake_reset has to run before the first process_line, because the callback starts empty and
 * calling an empty std::function throws. The record's arrays must also exist first, so appends
 * belong between vertex_buffer_setup and vertex_buffer_free.
 */
#include "fake_viewer.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace oc {

VertexBufferRecord VertexBuffer = {};

namespace {
template <int I>
int row_writer(char* buffer, int size) {
  return snprintf(buffer, size_t(size), "%s", test::fake_rows[I]);
}
std::map<std::string, int> runs;
}  // namespace

const descriptor_writer oculen_interface[] = {row_writer<0>, row_writer<1>, row_writer<2>, nullptr};

void vertex_buffer_setup() {
  VertexBuffer.position = array_new();
  VertexBuffer.normal = array_new();
  VertexBuffer.color = array_new();
  VertexBuffer.index = array_new();
  // dim starts below every real dimension, so fake_vertex's raise-only test takes the first one it
  // gets.
  VertexBuffer.type = VertexBuffer.dim = -1;
  VertexBuffer.nvertex = 0;
  VertexBuffer.bytes = 0;
  VertexBuffer.overflow = 0;
}

void vertex_buffer_free() {
  for (Array** a : {&VertexBuffer.position, &VertexBuffer.normal, &VertexBuffer.color, &VertexBuffer.index}) {
    if (*a) array_free(*a);
    *a = nullptr;
  }
}

bool process_line(char* line) {
  // Counted before the call, so a run that fails or throws counts too.
  runs[line]++;
  return test::fake_command(line);
}

void client_command_begin() {}
void client_command_end() {}

namespace test {

const char* const fake_rows[3] = {"  \"a\" : {\n  }", "  \"b\" : {}", "  \"c\" : {}"};

std::function<bool(char*)> fake_command;

int fake_runs(const std::string& line) {
  auto r = runs.find(line);
  return r == runs.end() ? 0 : r->second;
}

void fake_reset() {
  fake_command = [](char*) { return true; };
  runs.clear();
}

void fake_vertex(float x, float y, float z, int dim) {
  float p[3] = {x, y, z};
  array_append(VertexBuffer.position, p, sizeof p);
  if (VertexBuffer.dim < dim) VertexBuffer.dim = dim;
  VertexBuffer.nvertex++;
}

void fake_index(int i) { array_append(VertexBuffer.index, &i, sizeof i); }

}  // namespace test
}  // namespace oc
