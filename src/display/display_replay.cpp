// Command replay: each subscribed command runs once per update under
// geometry capture, with standard error captured, and its result frame is
// streamed to every subscriber still waiting for it.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "check.h"
#include "display/display.h"
#include "fatal.h"
#include "grid/events.h"
#include "viewer/commands.h"
#include "viewer/vertexbuffer.h"
#include "ws/ws.h"

namespace oc {

namespace {

// Points descriptor 2 at a fresh temporary file for its lifetime.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    file_ = tmpfile();
    if (saved_ < 0 || !file_) return;
    fcntl(fileno(file_), F_SETFD, FD_CLOEXEC);
    redirected_ = dup2(fileno(file_), 2) >= 0;
    if (redirected_) set_check_echo(saved_);
  }
  ~StderrCapture() { restore(); if (file_) fclose(file_); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What was written to standard error so far; false when it cannot be
  // read back.
  bool text(std::string& out) {
    fflush(stderr);
    out.clear();
    if (!redirected_) return false;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
      ssize_t n = pread(fileno(file_), buffer, sizeof buffer, at);
      if (n < 0) return false;
      if (n == 0) return true;
      out.append(buffer, size_t(n));
      at += n;
    }
  }

  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    if (redirected_) dup2(saved_, 2);
    set_check_echo(-1);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
  bool redirected_ = false;
};

// Capture on: four new empty arrays, no primitive, no vertex.
void capture_start() {
  vertex_buffer_setup();
  VertexBuffer.vertex_base = 0;
}

// Brackets the command as a client's (see client_command_begin), however
// it ends.
struct ClientCommand {
  ClientCommand() { client_command_begin(); }
  ~ClientCommand() { client_command_end(); }
  ClientCommand(const ClientCommand&) = delete;
  ClientCommand& operator=(const ClientCommand&) = delete;
};

// Runs the command on a private copy of its text (the command language
// edits its line in place); a fatal error fails only this command.
bool run_command(const std::string& command) {
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  ClientCommand client;
  try {
    FatalScope scope;
    bool ok = process_line(line.data());
    // A result holds one kind of primitive: a command that drew both lines
    // and triangles fails with the capture's message.
    return ok && !VertexBuffer.mixed;
  } catch (const FatalError&) {
    return false;  // its message is on standard error already
  } catch (const std::bad_alloc&) {
    fputs("out of memory\n", stderr);
    return false;
  }
}

// The pieces of one result frame, sent straight from where they live.
struct ResultFrame {
  const std::string* command;
  const char* error;   // null: the geometry follows
  uint32_t error_length;
  bool failed;

  uint64_t padded() const { return (command->size() + 3) / 4 * 4; }
  uint64_t length() const {
    uint64_t n = 8 + padded();
    if (failed) return n + error_length;
    n += 24;
    for (const Array* a : arrays()) n += uint64_t(a->length);
    return n;
  }
  std::vector<const Array*> arrays() const {
    return {VertexBuffer.position, VertexBuffer.normal, VertexBuffer.color, VertexBuffer.index};
  }
};

bool send_whole(int socket, const void* data, size_t length) {
  long sent = ws_send(socket, data, length);
  return sent >= 0 && size_t(sent) == length;
}

bool send_u32(int socket, uint32_t v) {
  unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return send_whole(socket, b, 4);
}

// Sends one result frame; false when any piece failed.
bool send_result(int socket, const ResultFrame& f) {
  if (ws_sendframe_init(socket, f.length(), 0, ws_event_binary) < 0) return false;
  if (!send_u32(socket, uint32_t(f.command->size())) || !send_u32(socket, f.error_length)) return false;
  if (!send_whole(socket, f.command->data(), f.command->size())) return false;
  const char zero = 0;
  for (uint64_t i = f.command->size(); i < f.padded(); i++)
    if (!send_whole(socket, &zero, 1)) return false;
  if (f.failed) return send_whole(socket, f.error, f.error_length);
  if (!send_u32(socket, uint32_t(VertexBuffer.dim)) || !send_u32(socket, uint32_t(VertexBuffer.type)))
    return false;
  for (const Array* a : f.arrays())
    if (!send_u32(socket, uint32_t(a->length))) return false;
  for (const Array* a : f.arrays())
    if (!send_whole(socket, a->data, size_t(a->length))) return false;
  return true;
}

bool waiting(const Subscriber* list, int stamp) {
  for (const Subscriber* s = list; s->socket != -1; s++)
    if (s->stamp < stamp) return true;
  return false;
}

// Runs one command and serves its waiting subscribers.
void replay(const std::string& command, int stamp) {
  capture_start();
  bool ok;
  {
    StderrCapture capture;
    ok = run_command(command);
    free(Display.error);
    Display.error = nullptr;
    if (ok) {
      if (VertexBuffer.type == -1) VertexBuffer.type = 0;
    } else {
      std::string text;
      if (capture.text(text) && !text.empty()) {
        if (text.back() == '\n') text.pop_back();
        Display.error = static_cast<char*>(malloc(text.size() + 1));
        OC_CHECK(Display.error);
        memcpy(Display.error, text.data(), text.size() + 1);
      }
      VertexBuffer.type = -1;
    }
  }

  ResultFrame frame = {&command, Display.error, Display.error ? uint32_t(strlen(Display.error)) : 0u, !ok};
  auto entry = Display.commands->find(command);
  for (int i = 0; entry != Display.commands->end();) {
    Subscriber& s = entry->second[i];
    if (s.socket == -1) break;
    if (s.stamp >= stamp) {
      i++;
      continue;
    }
    s.stamp = stamp;
    int socket = s.socket;
    if (send_result(socket, frame)) {
      i++;
    } else {
      // Dropped from every command, which may delete this entry; else its
      // list now holds the next subscriber at the same place.
      display_onclose(socket);
      ws_release_client(socket);
      entry = Display.commands->find(command);
    }
  }
  vertex_buffer_free();

  if (!ok && Display.error) {
    auto entry = Display.commands->find(command);
    if (entry != Display.commands->end()) {
      free(entry->second);
      Display.commands->erase(entry);
    }
  }
}

}  // namespace

void display_update(int stamp) {
  // The keys of the commands to run, first: running one can drop clients
  // and so delete entries anywhere in the map, and no entry starts waiting
  // during the call.
  std::vector<std::string> keys;
  for (const auto& entry : *Display.commands)
    if (waiting(entry.second, stamp)) keys.push_back(entry.first);
  for (const std::string& key : keys) {
    auto entry = Display.commands->find(key);
    if (entry == Display.commands->end() || !waiting(entry->second, stamp)) continue;
    replay(key, stamp);
  }
}

void display_register_event() {
  Event ev = {};
  ev.expression_count = 1;
  ev.expressions[0] = refresh_display_expr0;
  ev.action = refresh_display;
  ev.file = "./display";
  ev.line = 798;
  ev.name = "refresh_display";
  event_register(ev);
}

int refresh_display_expr0(int* i, double*, Event*) {
  int before = (*i)++;
  return before != 0;
}

int refresh_display(int i, double, Event*) {
  static Timer timer = {};  // wall start at the epoch before the first update
  static double last = 0.;
  do {
    if (display_play) display_update(i);
    if (display_poll(display_play ? -1 : 0)) display_update(i);
  } while (display_play < 0);
  if (last <= display_usage / 100. * timer_elapsed(timer)) {
    timer = timer_start();
    display_update(i);
    last = timer_elapsed(timer);
  }
  return 0;
}

}  // namespace oc
