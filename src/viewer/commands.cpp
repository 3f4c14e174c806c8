#include "viewer/commands.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "formats/dump.h"
#include "formats/zov.h"
#include "gl/fb_tiny.h"
#include "grid/cartesian-common.h"
#include "grid/utils.h"
#include "viewer/draw_commands.h"
#include "viewer/expression.h"
#include "viewer/view.h"

namespace oc {

namespace {

// The commands' own rows.

bool run_view(ViewParams& a) { return view(a) != nullptr; }

struct FileArgs {
  char* file = nullptr;
};
auto params(FileArgs& a) { return param_table(param("file", a.file)); }

// Scripts that load scripts: the depth of the script running now.
int load_depth = 0;
// A command is running for a client (between client_command_begin and
// client_command_end).
bool for_client = false;

// Run directly for a client rather than as a line of a script.
bool direct_for_client() { return for_client && load_depth == 0; }

using OwnedFile = std::unique_ptr<FILE, int (*)(FILE*)>;

// A name that is refused fails the command; a file that cannot be opened
// is only reported, so that a script goes on.
bool run_restore(FileArgs& a) {
  if (!a.file) return true;
  bool refused;
  OwnedFile fp(client_file_read(a.file, &refused), fclose);
  if (!fp && refused) return false;
  if (_view) empty_expression_cache(_view);
  if (fp) setvbuf(fp.get(), nullptr, _IOFBF, 1 << 16);
  if (!fp || !restore(a.file, all, fp.get())) {
    message("could not restore from '%s'\n", a.file);
    return true;
  }
  restriction_and_stats();
  clear();
  return true;
}

// Rebuilds the tree and the fields from a zov file; the expression cache
// stays as it is. A file that cannot be read fails the command.
bool run_input_zov(FileArgs& a) {
  if (!a.file) return true;
  bool refused;
  OwnedFile fp(client_file_read(a.file, &refused), fclose);
  if (!fp) {
    if (!refused) message("%s: %s\n", a.file, strerror(errno));
    return false;
  }
  input_zov(fp.get(), all, nullptr);
  restriction_and_stats();
  clear();
  return true;
}

// A refused name fails the command; so does a dump that cannot be written
// (which is fatal).
bool run_dump(FileArgs& a) {
  if (!a.file) return true;
  if (!client_file_ok(a.file, "~")) return false;
  dump(a.file, all, nullptr, false);
  return true;
}

// A save that writes nothing fails the command, so that the client sees
// why.
bool run_save(FileArgs& a) { return !a.file || save(a.file, "ppm"); }

// Run for a client, the command gives what loading did; as a line of a
// script it gives true, so that the script goes on.
bool run_load(FileArgs& a) {
  if (!a.file) return true;
  const bool loaded = load(nullptr, a.file, nullptr);
  return direct_for_client() ? loaded : true;
}

bool run_begin_translate(TranslateArgs& a) { return begin_translate(a.x, a.y, a.z); }

bool run_begin_mirror(MirrorArgs& a) { return begin_mirror(a.n, a.alpha); }

bool run_travelling(TravellingArgs& a) {
  return travelling(a.quat, a.start, a.end, a.tx, a.ty, a.fov);
}

bool run_end_mirror(char*) { return end_mirror(); }
bool run_end_translate(char*) { return end_translate(); }
bool run_clear(char*) {
  clear();
  return true;
}

}  // namespace

const Command view_commands[] = {
    {"restore", run_command<FileArgs, run_restore, true>},
    {"dump", run_command<FileArgs, run_dump, true>},
    {"save", run_command<FileArgs, run_save, true>},
    {"load", run_command<FileArgs, run_load, true>},
    {"input_zov", run_command<FileArgs, run_input_zov, true>},
    {"view", run_command<ViewParams, run_view>},
    {"begin_translate", run_command<TranslateArgs, run_begin_translate>},
    {"begin_mirror", run_command<MirrorArgs, run_begin_mirror>},
    {"travelling", run_command<TravellingArgs, run_travelling>},
    {"end_mirror", run_end_mirror},
    {"end_translate", run_end_translate},
    {"clear", run_clear},
    {nullptr, nullptr},
};

bool process_line(char* line) {
  if (!line) return true;
  // The expression fields that the command compiles stay until it ends.
  ExpressionPins pins;
  char* s = line;
  while (*s == ' ' || *s == '\t') s++;
  if (!*s) return true;

  // Blanks outside double quotes go; a '#' ends the line, quoted or not.
  char* out = s;
  bool quoted = false;
  for (char* in = s; *in && *in != '#'; in++) {
    if (*in == '"') quoted = !quoted;
    if (!quoted && (*in == ' ' || *in == '\t')) continue;
    *out++ = *in;
  }
  *out = '\0';

  char* rest;
  char* name = mystrtok(s, "(", &rest);
  char empty[] = "";
  char* arguments = rest ? rest : empty;
  for (const Command* table : {view_commands, draw_commands})
    for (const Command* c = table; c->name; c++)
      if (!strcmp(c->name, name)) return c->run(arguments);
  if (!*name || *name == '\n') return true;
  message("load(): syntax error: '%s'\n", name);
  // A script goes on after it; a client's own command fails.
  return !direct_for_client();
}

namespace {

// A script that loads itself stops here rather than exhausting the stack.
constexpr int load_depth_max = 64;

struct DepthGuard {
  DepthGuard() { load_depth++; }
  ~DepthGuard() { load_depth--; }
};

// Lines of at most 255 characters; a longer one runs in pieces.
void run_lines(FILE* fp) {
  char line[256];
  while (fgets(line, sizeof line, fp) && process_line(line)) {
  }
}

}  // namespace

bool load(FILE* stream, const char* file, Array* buffer) {
  if (file) {
    if (load_depth >= load_depth_max) {
      message("load(): '%s': scripts nested too deeply\n", file);
      return false;
    }
    // Closed however the script ends, a failed command included.
    bool refused;
    OwnedFile fp(client_file_read(file, &refused), fclose);
    if (!fp) {
      if (!refused) perror(file);
      return false;
    }
    DepthGuard depth;
    run_lines(fp.get());
    return true;
  }
  if (stream) {
    DepthGuard depth;
    run_lines(stream);
    return true;
  }
  if (buffer) {
    DepthGuard depth;
    const char* data = static_cast<const char*>(buffer->data);
    int64_t start = 0;
    for (int64_t k = 0; k < buffer->length; k++)
      if (data[k] == '\n') {
        std::string line(data + start, size_t(k + 1 - start));
        process_line(line.data());
        start = k + 1;
      }
  }
  return true;
}

namespace {

// What a frame that `draw` opens is made of.
using CameraKey = std::array<float, 17>;
CameraKey camera_key(const oculen* v) {
  if (!v) return {};
  return {v->tx, v->ty, v->sx, v->sy, v->sz, v->quat[0], v->quat[1], v->quat[2], v->quat[3],
          v->fov, v->tz, v->near, v->far, float(v->camera_from_file), float(v->width),
          float(v->height), 1};
}

// The frame state at the start of the client's command.
struct FrameState {
  int modelview_depth, projection_depth;
  bool projection_selected;
  double modelview[16];
  unsigned char reversed;
  CameraKey camera;
};
FrameState at_start;

}  // namespace

void client_command_begin() {
  for_client = true;
  const FbTinyState& gl = fb_tiny_state();
  at_start.modelview_depth = gl.modelview_stack.len;
  at_start.projection_depth = gl.projection_stack.len;
  at_start.projection_selected = gl.current == gl.projection0;
  memcpy(at_start.modelview, gl.modelview0, sizeof at_start.modelview);
  at_start.reversed = _view ? _view->reversed : 0;
  at_start.camera = camera_key(_view);
}

void client_command_end() {
  for_client = false;
  const FbTinyState& gl = fb_tiny_state();
  // A matrix popped after the camera changed is the old camera's.
  const bool moved = gl.modelview_stack.len != at_start.modelview_depth ||
                     memcmp(gl.modelview0, at_start.modelview, sizeof at_start.modelview) != 0 ||
                     camera_key(_view) != at_start.camera;
  glMatrixMode(GL_PROJECTION);
  while (gl.projection_stack.len > at_start.projection_depth) glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  while (gl.modelview_stack.len > at_start.modelview_depth) glPopMatrix();
  glMatrixMode(at_start.projection_selected ? GL_PROJECTION : GL_MODELVIEW);
  if (!_view) return;
  _view->reversed = at_start.reversed;
  // A modelview that moved (a translation or mirror left open) or a camera
  // that changed: the next command opens its frame afresh, from the camera.
  if (moved) _view->frame_open = 0;
}

}  // namespace oc
