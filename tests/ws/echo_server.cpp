#include "ws/echo_server.h"

#include <cstdlib>
#include <cstring>

#include "ws/ws.h"

namespace oc {

namespace {

// Payload pieces of "send N" come from one zeroed buffer: the frame is
// never assembled in memory. Pieces of 1 MiB keep the number of blocking
// sends low; with 64 KiB ones a 64 MiB frame streams at a third the rate.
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
  if (ws_sendframe_init(socket, n, 0, ws_event_binary) < 0) return false;
  while (n > 0) {
    size_t piece = n < piece_size ? size_t(n) : piece_size;
    if (ws_send(socket, zero_piece, piece) < 0) return false;
    n -= piece;
  }
  return true;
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
