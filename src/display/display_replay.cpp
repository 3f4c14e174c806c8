// Command replay: each subscribed command runs once per update under
// geometry capture, with standard error captured, and its result frame is
// streamed to every subscriber still waiting for it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "check.h"
#include "display/display.h"
#include "fatal.h"
#include "grid/events.h"
#include "settings.h"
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

// The largest result frame a command may give, in bytes.
uint64_t result_limit = uint64_t(setting("OCULEN_MAX_RESULT_BYTES", OCULEN_MAX_RESULT_BYTES, 1, INT64_MAX));

// Capture on: four new empty arrays, no primitive, no vertex; the arrays
// stop growing once they alone pass the result cap.
void capture_start() {
  vertex_buffer_setup();
  VertexBuffer.vertex_base = 0;
  VertexBuffer.limit = int64_t(std::min<uint64_t>(result_limit, INT64_MAX - (int64_t(1) << 32)));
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

void append_u32(std::string& out, uint32_t v) {
  const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.append(b, 4);
}

// One run's result frame, held once and shared by the output queues of the
// subscribers it goes to: the lengths, the command text and its padding,
// then the error text, or the geometry header and the four capture arrays,
// which the frame takes over from the capture. Nothing is copied per client.
struct ResultPayload : WsPayload {
  std::string head;
  std::string error;
  Array* arrays[4] = {};

  ~ResultPayload() override {
    for (Array* a : arrays)
      if (a) array_free(a);
  }
};

std::shared_ptr<ResultPayload> result_head(const std::string& command, uint32_t error_length) {
  auto r = std::make_shared<ResultPayload>();
  append_u32(r->head, uint32_t(command.size()));
  append_u32(r->head, error_length);
  r->head += command;
  r->head.append((4 - command.size() % 4) % 4, '\0');
  return r;
}

// The failure frame of a command with its error text (empty: none).
std::shared_ptr<ResultPayload> failure_frame(const std::string& command, const std::string& error) {
  auto r = result_head(command, uint32_t(error.size()));
  r->error = error;
  r->pieces = {{r->head.data(), r->head.size()}, {r->error.data(), r->error.size()}};
  return r;
}

// The geometry frame; it takes the capture arrays, which leaves capture off.
std::shared_ptr<ResultPayload> geometry_frame(const std::string& command) {
  auto r = result_head(command, 0);
  Array** captured[4] = {&VertexBuffer.position, &VertexBuffer.normal, &VertexBuffer.color, &VertexBuffer.index};
  append_u32(r->head, uint32_t(VertexBuffer.dim));
  append_u32(r->head, uint32_t(VertexBuffer.type));
  for (Array** a : captured) append_u32(r->head, uint32_t((*a)->length));
  r->pieces.push_back({r->head.data(), r->head.size()});
  for (int i = 0; i < 4; i++) {
    r->arrays[i] = *captured[i];
    *captured[i] = nullptr;
    r->pieces.push_back({r->arrays[i]->data, size_t(r->arrays[i]->length)});
  }
  return r;
}

// Why a captured result cannot be sent, or empty when it can: it passed
// the result cap, or one of its arrays does not fit the frame's 32-bit
// lengths.
std::string result_refusal(const std::string& command) {
  char text[256];
  const Array* arrays[4] = {VertexBuffer.position, VertexBuffer.normal, VertexBuffer.color, VertexBuffer.index};
  uint64_t length = 8 + (command.size() + 3) / 4 * 4 + 24;
  for (const Array* a : arrays) length += uint64_t(a->length);
  if (VertexBuffer.overflow || length > result_limit) {
    snprintf(text, sizeof text, "the result is larger than OCULEN_MAX_RESULT_BYTES (%" PRIu64 " bytes)",
             result_limit);
    return text;
  }
  static const char* const names[4] = {"position", "normal", "color", "index"};
  for (int i = 0; i < 4; i++)
    if (uint64_t(arrays[i]->length) > UINT32_MAX) {
      snprintf(text, sizeof text, "the result's %s array (%" PRId64 " bytes) does not fit a 32-bit length",
               names[i], arrays[i]->length);
      return text;
    }
  return "";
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
  std::string refusal;
  {
    StderrCapture capture;
    ok = run_command(command);
    free(Display.error);
    Display.error = nullptr;
    if (ok && !(refusal = result_refusal(command)).empty()) {
      fprintf(stderr, "%s\n", refusal.c_str());
      ok = false;
    }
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
  if (!refusal.empty()) {
    fprintf(stderr, "display: a command failed: %s\n", refusal.c_str());
    fflush(stderr);
  }

  std::shared_ptr<ResultPayload> frame =
      ok ? geometry_frame(command) : failure_frame(command, Display.error ? Display.error : "");
  vertex_buffer_free();  // capture off; a geometry frame holds its arrays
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
    if (ws_queue_frame(socket, ws_event_binary, frame) == 0) {
      i++;
    } else {
      // Dropped from every command, which may delete this entry; else its
      // list now holds the next subscriber at the same place.
      ws_release_client(socket);
      display_onclose(socket);
      entry = Display.commands->find(command);
    }
  }
  frame.reset();

  if (!ok && Display.error) {
    auto entry = Display.commands->find(command);
    if (entry != Display.commands->end()) display_forget(entry);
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

uint64_t display_set_result_limit(uint64_t bytes) {
  uint64_t before = result_limit;
  if (bytes > 0) result_limit = bytes;
  return before;
}

void display_send_failure(int socket, const std::string& command, const std::string& error) {
  // A client that cannot take it is marked by the WebSocket module and
  // dropped with a close event at its next poll.
  ws_queue_frame(socket, ws_event_binary, failure_frame(command, error));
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
