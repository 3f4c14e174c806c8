// Fuzz target for the command language: every input is one command line,
// run as a client's command (under a fatal-error scope) over a small tree
// restored from a snapshot, in a scratch working directory. A bad line
// must fail cleanly, without a leak or a crash; files that commands write
// are removed after each input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "formats/dump.h"
#include "fatal.h"
#include "fuzz_state.h"
#include "grid/cartesian-common.h"
#include "grid/events.h"
#include "grid/tree-common.h"
#include "grid/tree.h"
#include "viewer/commands.h"
#include "viewer/vertexbuffer.h"
#include "viewer/view.h"

namespace {

using namespace oc;

// The snapshot every input may restore, and the tree it holds.
void start_up() {
  fuzz::start_up(4);
  scalar f = new_scalar("f");
  vector u = new_vector("u");
  foreach_leaf([&](const Point& p) {
    val_ref(f, p) = p.i * 0.25;
    val_ref(u.x, p) = p.j;
    val_ref(u.y, p) = -p.i;
  });
  dump("snap", all, nullptr, false);
  OC_CHECK(restore("snap", all, nullptr));
  restriction(all);
}

void remove_written_files() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(".", ignored))
    if (entry.path().filename() != "snap") std::filesystem::remove_all(entry.path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char dir[] = "/tmp/oc-process-line-fuzz-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) abort();
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  setenv("PATH", dir, 1);  // no converter: images are written directly
  fuzz::quiet_stderr();
  view_max_pixels = 1 << 16;
  start_up();
  get_view();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A first byte below 128 picks a command name to put before the rest, so
  // that every command is reached; from 128 up the bytes are the line.
  static const char* const names[] = {
      "restore(", "dump(", "save(", "load(", "view(", "begin_translate(", "begin_mirror(",
      "travelling(", "end_mirror(", "end_translate(", "clear(", "draw_vof(", "isoline(",
      "cells(", "vectors(", "squares(", "box(", "isosurface(", "draw_string(", "labels("};
  std::string line;
  if (size > 0 && data[0] < 128) {
    line = names[data[0] % (sizeof names / sizeof names[0])];
    data++;
    size--;
  }
  line.append(reinterpret_cast<const char*>(data), size);
  vertex_buffer_setup();  // commands run under capture, as in the server
  client_command_begin();
  {
    FatalScope scope;
    try {
      process_line(line.data());
    } catch (const FatalError&) {
    }
  }
  client_command_end();
  vertex_buffer_free();
  remove_written_files();
  return 0;
}
