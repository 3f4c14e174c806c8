#include "ws/echo_server.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cstring>

#include "ws/ws.h"

namespace oc {

namespace {

// The payload of "send N" is pieces of one zeroed buffer, queued as a
// shared payload: the frame is never assembled or copied.
constexpr size_t piece_size = 1 << 20;
const unsigned char zero_piece[piece_size] = {};

// N of a text "send N", or -1 when the text is anything else.
int64_t send_request(const unsigned char* text, uint64_t size) {
  static const char prefix[] = "send ";
  constexpr size_t prefix_length = sizeof prefix - 1;
  if (!text || size <= prefix_length || size > prefix_length + 12) return -1;
  if (memcmp(text, prefix, prefix_length) != 0) return -1;
  int64_t n = 0;
  for (uint64_t i = prefix_length; i < size; i++) {
    if (text[i] < '0' || text[i] > '9') return -1;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

bool send_zeros(int socket, uint64_t n) {
  auto zeros = std::make_shared<WsPayload>();
  for (; n > 0; n -= std::min<uint64_t>(n, piece_size))
    zeros->pieces.push_back({zero_piece, size_t(std::min<uint64_t>(n, piece_size))});
  return ws_queue_frame(socket, ws_event_binary, std::move(zeros)) == 0;
}

}  // namespace

std::vector<EchoEvent> echo_step(int listener, int timeout) {
  std::vector<EchoEvent> seen;
  WsEvent* events = ws_socket_poll(listener, timeout);
  for (WsEvent* e = events; e && e->socket != -1; e++) {
    seen.push_back({e->socket, e->type, e->size});
    if (e->type == ws_event_text || e->type == ws_event_binary) {
      int64_t n = e->type == ws_event_text ? send_request(e->message, e->size) : -1;
      bool sent = n >= 0 ? send_zeros(e->socket, uint64_t(n))
                         : ws_sendframe(e->socket, e->message, long(e->size), 0, e->type) >= 0;
      if (!sent) ws_release_client(e->socket);
    }
    free(e->message);
  }
  free(events);
  return seen;
}

}  // namespace oc
