// The poll-driven WebSocket server: accepting, the handshake, incremental
// frame parsing, replies to pings and closes, and the frames we send.
#include "ws/ws.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "check.h"
#include "fatal.h"
#include "settings.h"
#include "threads.h"

namespace oc {

WsClient client_socks[ws_max_clients];

namespace {

// Every slot starts free, before any socket is opened.
[[maybe_unused]] const bool table_initialised = [] {
  for (WsClient& c : client_socks) {
    memset(&c, 0, sizeof c);
    c.socket = -1;
    c.state = ws_closed;
    c.frame_state.read_fd = -1;
    c.frame_state.opcode = -1;
  }
  return true;
}();

int handshake_timeout_ms =
    int(setting("OCULEN_WS_HANDSHAKE_TIMEOUT_MS", OCULEN_WS_HANDSHAKE_TIMEOUT_MS, 0, INT_MAX));
int send_timeout_ms = int(setting("OCULEN_WS_SEND_TIMEOUT_MS", OCULEN_WS_SEND_TIMEOUT_MS, 0, INT_MAX));
uint64_t queue_limit = uint64_t(setting("OCULEN_WS_QUEUE_MAX_BYTES", OCULEN_WS_QUEUE_MAX_BYTES, 1, INT64_MAX));

// One piece of a client's output: bytes of a shared payload, or bytes of
// its own (headers, control frames, the copies ws_send makes).
struct OutPiece {
  std::shared_ptr<const WsPayload> payload;  // null: the bytes are `own`
  const char* data = nullptr;                // the shared bytes
  size_t length = 0;
  std::string own;
  size_t written = 0;

  const char* bytes() const { return payload ? data : own.data(); }
  size_t size() const { return payload ? length : own.size(); }
};

// The output queue of each slot, by slot index.
std::deque<OutPiece> out_queues[ws_max_clients];

// Copies are gathered into pieces of at most this size; a write offers the
// socket at most this many pieces at once.
constexpr size_t own_piece_max = 1 << 16;
constexpr int pieces_per_write = 64;
// ws_send writes the queue out once this much is waiting, so that a frame
// streamed in pieces does not pile up whole before its first byte leaves.
constexpr uint64_t write_threshold = 1 << 18;
// Queues at least this large are written by worker threads side by side
// when two or more have room at once.
constexpr uint64_t parallel_write_min = 1 << 20;

// After the process ran out of descriptors, the listener rests this long so
// that a pending connection does not make every poll return at once.
constexpr int accept_backoff_ms = 100;
int64_t accept_resume_at = 0;

// A service step hands back its events once it holds this many, or after
// this many polls, so that clients that keep sending cannot keep it from
// returning.
constexpr size_t events_per_step = 64;
constexpr int polls_per_step = 64;

// Data payloads read straight into the message buffer, bypassing inbuf,
// once this many bytes of the frame remain.
constexpr uint64_t direct_read_min = 4096;
constexpr uint64_t direct_read_chunk = 1 << 16;

enum : int { stage_head = 0, stage_payload = 1 };

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

WsClient* find_slot(int socket) {
  if (socket < 0) return nullptr;
  for (WsClient& c : client_socks)
    if (c.socket == socket) return &c;
  return nullptr;
}

void reset_frame_state(WsFrameState& fs, int fd) {
  free(fs.message);
  memset(&fs, 0, sizeof fs);
  fs.read_fd = fd;
  fs.opcode = -1;
  fs.stage = stage_head;
  fs.header_len = 2;
}

std::deque<OutPiece>& queue_of(const WsClient& c) { return out_queues[&c - client_socks]; }

void free_slot(WsClient& c) {
  if (c.socket >= 0) close(c.socket);
  reset_frame_state(c.frame_state, -1);
  std::deque<OutPiece>().swap(queue_of(c));
  c.socket = -1;
  c.state = ws_closed;
  c.accepted_at = 0;
  c.handshake_deadline = 0;
  c.send_remaining = 0;
  c.queued = 0;
  c.send_deadline = 0;
  c.send_failed = 0;
}

// Makes room in the account of the client's queue for `length` more bytes;
// false, with the client marked failed, when that would pass the cap.
bool admit(WsClient& c, uint64_t length) {
  if (c.send_failed) return false;
  if (length > queue_limit - std::min(queue_limit, c.queued)) {
    fprintf(stderr,
            "ws: client %d dropped: its output queue would hold %" PRIu64
            " bytes, more than OCULEN_WS_QUEUE_MAX_BYTES (%" PRIu64 ")\n",
            c.socket, c.queued + length, queue_limit);
    fflush(stderr);
    c.send_failed = 1;
    return false;
  }
  if (length == 0) return true;
  if (c.queued == 0) c.send_deadline = now_ms() + send_timeout_ms;
  c.queued += length;
  return true;
}

// Appends bytes admitted before, as a copy.
void push_copy(WsClient& c, const void* data, size_t length) {
  if (length == 0) return;
  std::deque<OutPiece>& q = queue_of(c);
  if (q.empty() || q.back().payload || q.back().own.size() + length > own_piece_max) q.emplace_back();
  q.back().own.append(static_cast<const char*>(data), length);
}

bool queue_copy(WsClient& c, const void* data, size_t length) {
  if (!admit(c, length)) return false;
  push_copy(c, data, length);
  return true;
}

// Writes as much of the client's queue as its socket takes now, without
// waiting. Every write that moves bytes renews the send deadline. False
// when the stream broke (the client is marked failed).
bool flush(WsClient& c) {
  std::deque<OutPiece>& q = queue_of(c);
  while (!q.empty()) {
    iovec iov[pieces_per_write];
    int n = 0;
    size_t offered = 0;
    for (auto it = q.begin(); it != q.end() && n < pieces_per_write; ++it, ++n) {
      iov[n].iov_base = const_cast<char*>(it->bytes() + it->written);
      iov[n].iov_len = it->size() - it->written;
      offered += iov[n].iov_len;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = size_t(n);
    ssize_t w = sendmsg(c.socket, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      c.send_failed = 1;
      return false;
    }
    c.queued -= uint64_t(w);
    c.send_deadline = c.queued ? now_ms() + send_timeout_ms : 0;
    for (size_t left = size_t(w); left > 0;) {
      OutPiece& front = q.front();
      size_t take = std::min(left, front.size() - front.written);
      front.written += take;
      left -= take;
      if (front.written == front.size()) q.pop_front();
    }
    if (size_t(w) < offered) return true;  // the socket is full
  }
  return true;
}

// The event list: one malloc'd block that a socket of -1 ends.
struct EventList {
  WsEvent* list = nullptr;
  size_t n = 0;

  void add(int socket, unsigned char* message, uint64_t size, int type) {
    WsEvent* grown = static_cast<WsEvent*>(realloc(list, (n + 2) * sizeof(WsEvent)));
    OC_CHECK(grown != nullptr);
    list = grown;
    list[n++] = {socket, message, size, type};
    list[n] = {-1, nullptr, 0, 0};
  }
};

// Closes an open client after a read error, end of file or protocol error.
void close_with_event(WsClient& c, EventList& events) {
  events.add(c.socket, nullptr, 0, ws_event_close);
  free_slot(c);
}

// Sends all bytes to a descriptor that no slot holds (the clients' own go
// through their queues), waiting for room up to the send deadline.
long send_bytes(int fd, const void* data, size_t length, bool more) {
  const int64_t deadline = now_ms() + send_timeout_ms;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (done < length) {
    ssize_t n = send(fd, p + done, length - done, flags);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full socket buffer (or a descriptor of the caller's that is
      // non-blocking): wait for room until the deadline.
      const int64_t left = deadline - now_ms();
      pollfd pfd = {fd, POLLOUT, 0};
      int r = 0;
      if (left > 0) {
        do r = poll(&pfd, 1, int(std::min<int64_t>(left, INT_MAX)));
        while (r < 0 && errno == EINTR);
      }
      if (r > 0) continue;
    }
    return -1;
  }
  return long(done);
}

// Calls f(socket) for each receiver of a frame, in slot order.
template <typename F>
void for_each_receiver(int socket, int broadcast, F&& f) {
  if (socket >= 0) f(socket);
  if (!broadcast) return;
  for (WsClient& c : client_socks)
    if (c.socket >= 0 && c.socket != socket && c.socket != -socket && c.state == ws_open)
      f(c.socket);
}

size_t frame_header(unsigned char* out, int opcode, uint64_t length) {
  out[0] = static_cast<unsigned char>(0x80 | opcode);
  if (length <= 125) {
    out[1] = static_cast<unsigned char>(length);
    return 2;
  }
  if (length <= 65535) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; i++) out[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
  return 10;
}

// XORs bytes with the masking key, `offset` being the index of data[0]
// within the frame's payload.
void unmask(unsigned char* data, size_t length, const unsigned char* key, uint64_t offset) {
  unsigned char k[4];
  for (int i = 0; i < 4; i++) k[i] = key[(offset + i) & 3];
  size_t i = 0;
  uint32_t k32;
  memcpy(&k32, k, 4);
  uint64_t k64 = uint64_t(k32) | uint64_t(k32) << 32;
  for (; i + 8 <= length; i += 8) {
    uint64_t w;
    memcpy(&w, data + i, 8);
    w ^= k64;
    memcpy(data + i, &w, 8);
  }
  for (; i < length; i++) data[i] ^= k[i & 3];
}

bool is_data(int opcode) { return opcode <= 2; }

// Makes room for `extra` more payload bytes and the closing NUL. Grows
// geometrically with the bytes that actually arrived (never on a length a
// peer merely announced), and never beyond the message limit.
bool ensure_room(WsFrameState& fs, uint64_t extra) {
  uint64_t need = fs.message_size + extra + 1;
  if (need <= fs.message_capacity) return true;
  uint64_t capacity = std::max(need, std::min(fs.message_capacity * 2, ws_max_message + 1));
  auto* grown = static_cast<unsigned char*>(realloc(fs.message, capacity));
  if (!grown) return false;
  fs.message = grown;
  fs.message_capacity = capacity;
  return true;
}

const unsigned char* frame_key(const WsFrameState& fs) { return fs.header + fs.header_len - 4; }

// Checks the first header byte against the framing rules.
bool check_first_byte(WsClient& c) {
  WsFrameState& fs = c.frame_state;
  unsigned char b0 = fs.header[0];
  int f = b0 & 0x0F;
  bool in_progress = fs.opcode != -1;
  if (b0 & 0x70) return false;
  if (f == 0 && !in_progress) return false;
  if (in_progress && f != 0 && f != 8 && f != 9 && f != 10) return false;
  if (f > 2 && f < 8) return false;
  if (f > 10) return false;
  if (f != 8 && c.state == ws_closing) return false;
  if (f == 1 || f == 2) fs.opcode = f;
  fs.frame_opcode = f;
  fs.frame_fin = (b0 & 0x80) != 0;
  return true;
}

// Checks the second byte and works out the header's full length. Client
// frames must be masked: an unmasked one would be read with its first four
// payload bytes taken for a key.
bool check_second_byte(WsClient& c) {
  WsFrameState& fs = c.frame_state;
  unsigned char b1 = fs.header[1];
  int length7 = b1 & 0x7F;
  if (!(b1 & 0x80)) return false;
  if (fs.frame_opcode >= 8 && (!fs.frame_fin || length7 > 125)) return false;
  fs.header_len = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + 4;
  return true;
}

// The header is complete: reads the payload length and checks the limit
// before anything is allocated for it.
bool start_payload(WsFrameState& fs) {
  int length7 = fs.header[1] & 0x7F;
  uint64_t length = uint64_t(length7);
  if (length7 == 126) length = uint64_t(fs.header[2]) << 8 | fs.header[3];
  if (length7 == 127) {
    length = 0;
    for (int i = 0; i < 8; i++) length = length << 8 | fs.header[2 + i];
  }
  if (is_data(fs.frame_opcode) && length > ws_max_message - fs.message_size) return false;
  fs.frame_remaining = length;
  fs.frame_done = 0;
  fs.control_size = 0;
  fs.stage = stage_payload;
  return true;
}

// Stores payload bytes that arrived in inbuf.
bool take_payload(WsFrameState& fs, const unsigned char* src, size_t n) {
  if (is_data(fs.frame_opcode)) {
    if (!ensure_room(fs, n)) return false;
    unsigned char* dst = fs.message + fs.message_size;
    memcpy(dst, src, n);
    unmask(dst, n, frame_key(fs), fs.frame_done);
    fs.message_size += n;
  } else if (fs.frame_opcode != 10) {
    unsigned char* dst = fs.control_payload + fs.control_size;
    memcpy(dst, src, n);
    unmask(dst, n, frame_key(fs), fs.frame_done);
    fs.control_size += n;
  }
  fs.frame_done += n;
  fs.frame_remaining -= n;
  return true;
}

bool valid_close_code(int code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003:
    case 1007: case 1008: case 1009: case 1010: case 1011:
      return true;
    default:
      return false;
  }
}

// Answers a close frame, reports the close and frees the slot.
void handle_close(WsClient& c, EventList& events) {
  WsFrameState& fs = c.frame_state;
  free(fs.message);
  fs.message = nullptr;
  fs.message_capacity = 0;
  fs.message_size = fs.control_size;
  fs.opcode = 8;
  if (c.state != ws_closing) {
    c.state = ws_closing;
    unsigned char reply[2 + ws_max_control];
    size_t size = fs.control_size;
    size_t length;
    int code = size == 1 ? fs.control_payload[0]
             : size == 2 ? fs.control_payload[0] << 8 | fs.control_payload[1]
                         : -1;
    if ((size == 1 || size == 2) && !valid_close_code(code)) {
      const unsigned char protocol_error[] = {0x88, 0x02, 0x03, 0xEA};
      memcpy(reply, protocol_error, sizeof protocol_error);
      length = sizeof protocol_error;
    } else {
      reply[0] = 0x88;
      reply[1] = static_cast<unsigned char>(size);
      memcpy(reply + 2, fs.control_payload, size);
      length = 2 + size;
    }
    // Written if the socket takes it now: the peer is leaving anyway.
    if (queue_copy(c, reply, length)) flush(c);
  }
  close_with_event(c, events);
}

// The payload of a frame is complete. Returns false when the client is
// gone (its slot freed, its close event added).
bool finish_frame(WsClient& c, EventList& events) {
  WsFrameState& fs = c.frame_state;
  switch (fs.frame_opcode) {
    case 0: case 1: case 2:
      if (fs.frame_fin) {
        if (fs.message) fs.message[fs.message_size] = 0;
        events.add(c.socket, fs.message, fs.message_size, fs.opcode);
        fs.message = nullptr;
        fs.message_capacity = 0;
        fs.message_size = 0;
        fs.opcode = -1;
      }
      break;
    case 9: {
      unsigned char pong[2 + ws_max_control];
      pong[0] = 0x8A;
      pong[1] = static_cast<unsigned char>(fs.control_size);
      memcpy(pong + 2, fs.control_payload, fs.control_size);
      if (!queue_copy(c, pong, 2 + fs.control_size) || !flush(c)) {
        close_with_event(c, events);
        return false;
      }
      break;
    }
    case 8:
      handle_close(c, events);
      return false;
    default:
      break;
  }
  fs.stage = stage_head;
  fs.header_have = 0;
  fs.header_len = 2;
  return true;
}

// Parses every byte waiting in inbuf. Returns false when the client is gone.
bool parse_buffered(WsClient& c, EventList& events) {
  WsFrameState& fs = c.frame_state;
  while (fs.inpos < size_t(fs.inlen)) {
    if (fs.stage == stage_head) {
      fs.header[fs.header_have++] = fs.inbuf[fs.inpos++];
      bool ok = true;
      if (fs.header_have == 1) ok = check_first_byte(c);
      else if (fs.header_have == 2) ok = check_second_byte(c);
      if (ok && fs.header_have == fs.header_len) {
        ok = start_payload(fs);
        if (ok && fs.frame_remaining == 0 && !finish_frame(c, events)) return false;
      }
      if (!ok) {
        close_with_event(c, events);
        return false;
      }
      continue;
    }
    size_t n = size_t(std::min<uint64_t>(fs.frame_remaining, size_t(fs.inlen) - fs.inpos));
    if (!take_payload(fs, fs.inbuf + fs.inpos, n)) {
      close_with_event(c, events);
      return false;
    }
    fs.inpos += n;
    if (fs.frame_remaining == 0 && !finish_frame(c, events)) return false;
  }
  fs.inpos = 0;
  fs.inlen = 0;
  return true;
}

// recv() that retries on EINTR. 0 for end of file, -1 for an error,
// -2 when nothing is there yet.
ssize_t receive(int fd, void* buffer, size_t length) {
  for (;;) {
    ssize_t n = recv(fd, buffer, length, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    return -1;
  }
}

// Reads what an open client sent: one recv, then every frame it completes.
void serve_open_client(WsClient& c, EventList& events) {
  WsFrameState& fs = c.frame_state;
  if (fs.stage == stage_payload && is_data(fs.frame_opcode) && fs.frame_remaining >= direct_read_min) {
    // A large payload goes straight to the message buffer.
    uint64_t room = fs.message_capacity > fs.message_size + 1 ? fs.message_capacity - fs.message_size - 1 : 0;
    uint64_t want = std::min(fs.frame_remaining, std::max(direct_read_chunk, room));
    if (!ensure_room(fs, want)) return close_with_event(c, events);
    unsigned char* dst = fs.message + fs.message_size;
    ssize_t n = receive(fs.read_fd, dst, size_t(want));
    if (n == -2) return;
    if (n <= 0) {
      fs.failed = 1;
      return close_with_event(c, events);
    }
    unmask(dst, size_t(n), frame_key(fs), fs.frame_done);
    fs.message_size += uint64_t(n);
    fs.frame_done += uint64_t(n);
    fs.frame_remaining -= uint64_t(n);
    if (fs.frame_remaining == 0) finish_frame(c, events);
    return;
  }
  ssize_t n = receive(fs.read_fd, fs.inbuf, sizeof fs.inbuf);
  if (n == -2) return;
  if (n <= 0) {
    fs.failed = 1;
    return close_with_event(c, events);
  }
  fs.inpos = 0;
  fs.inlen = n;
  parse_buffered(c, events);
}

// A connection that cannot become a client: closed, no event.
void refuse(WsClient& c) {
  c.frame_state.failed = 1;
  free_slot(c);
}

// One line naming the Origin refused (its control characters shown as
// '?') and the one expected.
void report_refused_origin(std::string origin) {
  for (char& ch : origin)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  fprintf(stderr, "ws: refused a connection from Origin '%s': expected '%s'\n", origin.c_str(),
          url_origin(client_page()).c_str());
  fflush(stderr);
}

// Reads the opening request as it arrives; once its blank line is in,
// answers it and parses any frames that came right behind it.
void serve_handshake(WsClient& c, EventList& events) {
  WsFrameState& fs = c.frame_state;
  size_t have = size_t(fs.inlen);
  size_t space = ws_inbuf_size - 1 - have;
  ssize_t n = receive(fs.read_fd, fs.inbuf + have, space);
  if (n == -2) return;
  if (n <= 0) return refuse(c);
  fs.inlen += n;

  const unsigned char* start = fs.inbuf + (have >= 3 ? have - 3 : 0);
  const unsigned char* end = fs.inbuf + fs.inlen;
  static const unsigned char blank_line[] = {'\r', '\n', '\r', '\n'};
  const unsigned char* blank = std::search(start, end, blank_line, blank_line + 4);
  if (blank == end) {
    if (size_t(fs.inlen) >= ws_inbuf_size - 1) refuse(c);
    return;
  }
  size_t request_length = size_t(blank - fs.inbuf) + 4;
  std::string origin;
  if (!handshake_origin_allowed(reinterpret_cast<const char*>(fs.inbuf), request_length, &origin)) {
    report_refused_origin(origin);
    return refuse(c);
  }

  char request[ws_inbuf_size];
  memcpy(request, fs.inbuf, request_length);
  request[request_length] = '\0';
  char* reply = nullptr;
  if (get_handshake_response(request, &reply) != 0) return refuse(c);
  bool sent = queue_copy(c, reply, strlen(reply)) && flush(c);
  free(reply);
  if (!sent) return refuse(c);

  c.state = ws_open;
  c.handshake_deadline = 0;
  events.add(c.socket, nullptr, 0, ws_event_open);
  fs.inpos = request_length;
  parse_buffered(c, events);
}

bool transient_accept_error(int error) {
  switch (error) {
    case EAGAIN: case ECONNABORTED: case EPROTO: case EPERM: case ENETDOWN:
    case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool resource_accept_error(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The slot for a new connection: the first free one; with none free, the
// slot of the oldest connection still in its handshake, which gives way
// (so that connections that never finish theirs cannot lock clients out);
// null when every slot holds an open client.
WsClient* slot_for_new_connection() {
  WsClient* oldest = nullptr;
  for (WsClient& c : client_socks) {
    if (c.socket < 0) return &c;
    if (c.state == ws_connecting && (!oldest || c.accepted_at < oldest->accepted_at)) oldest = &c;
  }
  if (oldest) refuse(*oldest);
  return oldest;
}

// Accepts one connection into a slot; with none to be had, the connection
// is accepted and closed at once.
void accept_one(int listener, EventList& events) {
  int fd;
  do fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (transient_accept_error(errno)) return;
    if (resource_accept_error(errno)) {
      accept_resume_at = now_ms() + accept_backoff_ms;
      return;
    }
    perror("Error on accepting connections..");
    fatal_exit(255);
  }
  WsClient* slot = slot_for_new_connection();
  if (!slot) {
    close(fd);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  slot->socket = fd;
  slot->state = ws_connecting;
  reset_frame_state(slot->frame_state, fd);
  slot->accepted_at = now_ms();
  slot->handshake_deadline = slot->accepted_at + handshake_timeout_ms;
  slot->send_remaining = 0;
  slot->queued = 0;
  slot->send_deadline = 0;
  slot->send_failed = 0;
  serve_handshake(*slot, events);
}

// Connections whose handshake ran out of time are closed without an event;
// clients whose stream broke, whose queue overran or made no progress for
// the send deadline are closed with one.
void close_expired(EventList& events, int64_t now) {
  for (WsClient& c : client_socks) {
    if (c.socket < 0) continue;
    if (c.state == ws_connecting && now >= c.handshake_deadline) {
      refuse(c);
    } else if (c.send_failed) {
      close_with_event(c, events);
    } else if (c.queued && now >= c.send_deadline) {
      fprintf(stderr,
              "ws: client %d dropped: its output queue made no progress for OCULEN_WS_SEND_TIMEOUT_MS (%d ms)\n",
              c.socket, send_timeout_ms);
      fflush(stderr);
      close_with_event(c, events);
    }
  }
}

// Writes the queues of the clients whose sockets have room; written[i] is
// false where the stream broke. Several large queues are written by worker
// threads side by side, one client to a thread: each client's bytes still
// go out in order, and nothing else is touched (a payload a queue lets go
// of is only freed).
void write_ready_queues(const pollfd* fds, bool written[ws_max_clients]) {
  int ready[ws_max_clients];
  int n = 0, large = 0;
  for (int i = 0; i < ws_max_clients; i++) {
    written[i] = true;
    const WsClient& c = client_socks[i];
    if (fds[i].revents & POLLOUT && !(fds[i].revents & POLLNVAL) && c.socket >= 0 && c.socket == fds[i].fd) {
      ready[n++] = i;
      large += c.queued >= parallel_write_min;
    }
  }
  auto write = [&](int k) { written[ready[k]] = flush(client_socks[ready[k]]); };
  if (large >= 2) {
    parallel_for(n, write);
  } else {
    for (int k = 0; k < n; k++) write(k);
  }
}

// How long a poll may wait, given the caller's limit and our deadlines.
int poll_wait(int64_t limit_at, int64_t now) {
  int64_t until = limit_at;
  auto sooner = [&](int64_t at) {
    if (until < 0 || at < until) until = at;
  };
  for (const WsClient& c : client_socks) {
    if (c.socket < 0) continue;
    if (c.state == ws_connecting) sooner(c.handshake_deadline);
    if (c.send_failed) sooner(now);
    else if (c.queued) sooner(c.send_deadline);
  }
  if (accept_resume_at > now && (until < 0 || accept_resume_at < until)) until = accept_resume_at;
  if (until < 0) return -1;
  return int(std::clamp<int64_t>(until - now, 0, 1 << 30));
}

}  // namespace

int ws_socket_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    perror("Could not create socket");
    fatal_exit(255);
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    perror("setsockopt(SO_REUSEADDR) failed");
    close(fd);
    fatal_exit(255);
  }
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  OC_CHECK(inet_pton(AF_INET, OCULEN_WS_BIND_ADDRESS, &address.sin_addr) == 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || listen(fd, ws_backlog) < 0) {
    close(fd);
    return -1;
  }
  for (WsClient& c : client_socks) free_slot(c);
  accept_resume_at = 0;
  return fd;
}

WsEvent* ws_socket_poll(int listener, int timeout) {
  EventList events;
  int64_t limit_at = timeout < 0 ? -1 : now_ms() + timeout;
  bool first = true;
  for (int round = 0;; round++) {
    int64_t now = now_ms();
    pollfd fds[1 + ws_max_clients];
    fds[0] = {accept_resume_at > now ? -1 : listener, POLLIN, 0};
    for (int i = 0; i < ws_max_clients; i++) {
      const WsClient& c = client_socks[i];
      fds[1 + i] = {c.socket, short(POLLIN | (c.queued && !c.send_failed ? POLLOUT : 0)), 0};
    }
    int wait = poll_wait(first ? limit_at : now, now);
    int n = poll(fds, 1 + ws_max_clients, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("Error on polling clients");
      fatal_exit(255);
    }
    if (fds[0].revents & POLLNVAL) {
      errno = EBADF;
      perror("Error on polling clients");
      fatal_exit(255);
    }
    close_expired(events, now_ms());

    int ready = 0;
    if (fds[0].fd >= 0 && fds[0].revents) {
      ready++;
      accept_one(listener, events);
    }
    bool written[ws_max_clients];
    write_ready_queues(fds + 1, written);
    for (int i = 0; i < ws_max_clients; i++) {
      WsClient& c = client_socks[i];
      short revents = fds[1 + i].revents;
      if (!revents || c.socket < 0 || c.socket != fds[1 + i].fd) continue;
      ready++;
      if (!written[i]) {
        if (c.state == ws_connecting) refuse(c);
        else close_with_event(c, events);
        continue;
      }
      if (revents & POLLIN && !(revents & POLLNVAL)) {
        if (c.state == ws_connecting) serve_handshake(c, events);
        else serve_open_client(c, events);
      } else if (revents & POLLOUT && !(revents & (POLLERR | POLLHUP | POLLNVAL))) {
        // Written; nothing to read.
      } else if (c.state == ws_connecting) {
        refuse(c);
      } else {
        c.frame_state.failed = 1;
        close_with_event(c, events);
      }
    }
    if (ready == 0) {
      bool time_left = limit_at < 0 || now_ms() < limit_at;
      if (first && !events.list && time_left) continue;  // woke only for a deadline
      return events.list;
    }
    if (events.n >= events_per_step || round >= polls_per_step) return events.list;
    first = false;
  }
}

long ws_sendframe_init(int socket, uint64_t length, int broadcast, int opcode) {
  unsigned char header[10];
  size_t size = frame_header(header, opcode, length);
  long total = 0;
  for_each_receiver(socket, broadcast, [&](int fd) {
    WsClient* c = find_slot(fd);
    if (!c) {
      total += send_bytes(fd, header, size, length > 0);
      return;
    }
    c->send_remaining = length;
    bool queued = queue_copy(*c, header, size) && (length > 0 || flush(*c));
    total += queued ? long(size) : -1;
  });
  return total;
}

long ws_send(int socket, const void* data, size_t length) {
  WsClient* c = find_slot(socket);
  if (!c) return send_bytes(socket, data, length, false);
  c->send_remaining -= std::min<uint64_t>(c->send_remaining, length);
  if (!queue_copy(*c, data, length)) return -1;
  if ((c->send_remaining == 0 || c->queued >= write_threshold) && !flush(*c)) return -1;
  return long(length);
}

int ws_queue_frame(int socket, int opcode, std::shared_ptr<const WsPayload> payload) {
  WsClient* c = find_slot(socket);
  if (!c || !payload) return -1;
  unsigned char header[10];
  const uint64_t length = payload->length();
  const size_t size = frame_header(header, opcode, length);
  if (!admit(*c, size + length)) return -1;
  push_copy(*c, header, size);
  std::deque<OutPiece>& q = queue_of(*c);
  for (const WsPayload::Piece& piece : payload->pieces) {
    if (piece.length == 0) continue;
    OutPiece& out = q.emplace_back();
    out.payload = payload;
    out.data = static_cast<const char*>(piece.data);
    out.length = piece.length;
  }
  c->send_remaining = 0;
  // A large frame is left to the poll, which writes the queues of several
  // clients side by side.
  if (length >= parallel_write_min) return 0;
  return flush(*c) ? 0 : -1;
}

uint64_t ws_queued(int socket) {
  WsClient* c = find_slot(socket);
  return c ? c->queued : 0;
}

long ws_sendframe(int socket, const void* data, long length, int broadcast, int opcode) {
  size_t size = length < 0 ? strlen(static_cast<const char*>(data)) : size_t(length);
  if (ws_sendframe_init(socket, size, broadcast, opcode) < 0) return -1;
  long total = 0;
  for_each_receiver(socket, broadcast, [&](int fd) { total += ws_send(fd, data, size); });
  return total;
}

long ws_sendframe_txt(int socket, const char* text, int broadcast) {
  return ws_sendframe(socket, text, -1, broadcast, 1);
}

long ws_sendframe_bin(int socket, const void* data, long length, int broadcast) {
  return ws_sendframe(socket, data, length, broadcast, 2);
}

int ws_get_state(int socket) {
  WsClient* c = find_slot(socket);
  return c ? c->state : -1;
}

int ws_close_client(int socket) {
  WsClient* c = find_slot(socket);
  if (!c) return -1;
  const unsigned char frame[] = {0x88, 0x02, 0x03, 0xE8};
  return queue_copy(*c, frame, sizeof frame) && flush(*c) ? 0 : -1;
}

void ws_release_client(int socket) {
  WsClient* c = find_slot(socket);
  if (c) free_slot(*c);
}

char* ws_getaddress(int socket) {
  sockaddr_in address;
  socklen_t size = sizeof address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) < 0 || address.sin_family != AF_INET)
    return nullptr;
  char* text = static_cast<char*>(malloc(INET_ADDRSTRLEN));
  if (!text) return nullptr;
  if (!inet_ntop(AF_INET, &address.sin_addr, text, INET_ADDRSTRLEN)) {
    free(text);
    return nullptr;
  }
  return text;
}

void ws_set_timeouts(int handshake_ms, int send_ms) {
  if (handshake_ms >= 0) handshake_timeout_ms = handshake_ms;
  if (send_ms >= 0) send_timeout_ms = send_ms;
}

uint64_t ws_set_queue_limit(uint64_t bytes) {
  uint64_t before = queue_limit;
  if (bytes > 0) queue_limit = bytes;
  return before;
}

}  // namespace oc
