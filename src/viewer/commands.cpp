#include "viewer/commands.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "formats/dump.h"
#include "formats/zov.h"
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

bool run_restore(FileArgs& a) {
  if (!a.file) return true;
  if (_view) empty_expression_cache(_view);
  if (!client_file_ok(a.file) || !restore(a.file, all, nullptr)) {
    message("could not restore from '%s'\n", a.file);
    return true;
  }
  if (restriction) restriction(all);
  fields_stats();
  clear();
  return true;
}

// Rebuilds the tree and the fields from a zov file; the expression cache
// stays as it is. A file that cannot be read fails the command.
bool run_input_zov(FileArgs& a) {
  if (!a.file) return true;
  if (!client_file_ok(a.file)) return false;
  input_zov(stdin, all, a.file);
  if (restriction) restriction(all);
  fields_stats();
  clear();
  return true;
}

bool run_dump(FileArgs& a) {
  if (a.file && client_file_ok(a.file, "~")) dump(a.file, all, nullptr, false);
  return true;
}

// A save that writes nothing fails the command, so that the client sees
// why.
bool run_save(FileArgs& a) { return !a.file || save(a.file, "ppm"); }

bool run_load(FileArgs& a) {
  if (a.file) load(nullptr, a.file, nullptr);
  return true;
}

bool run_begin_translate(TranslateArgs& a) {
  begin_translate(a.x, a.y, a.z);
  return true;
}

bool run_begin_mirror(MirrorArgs& a) {
  begin_mirror(a.n, a.alpha);
  return true;
}

bool run_travelling(TravellingArgs& a) {
  travelling(a.quat, a.start, a.end, a.tx, a.ty, a.fov);
  return true;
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
  if (*name && *name != '\n') message("load(): syntax error: '%s'\n", name);
  return true;
}

namespace {

// Scripts that load scripts: a script that loads itself stops here rather
// than exhausting the stack.
constexpr int load_depth_max = 64;
int load_depth = 0;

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
    if (!client_file_ok(file)) return false;
    if (load_depth >= load_depth_max) {
      message("load(): '%s': scripts nested too deeply\n", file);
      return false;
    }
    // Closed however the script ends, a failed command included.
    std::unique_ptr<FILE, int (*)(FILE*)> fp(fopen(file, "re"), fclose);
    if (!fp) {
      perror(file);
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

}  // namespace oc
