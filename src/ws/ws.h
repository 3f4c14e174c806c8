// The WebSocket module owns the listening socket, the table of at most eight
// clients and everything said on their connections: the opening handshake
// (with its base64 and SHA-1 helpers), incremental reading of client frames,
// and the frames the server sends.
//
// One thread, one poll, no blocking call. Reads: a client's bytes are
// parsed as they arrive. Sends: every frame goes into the client's output
// queue, which is written whenever its socket has room while the poll goes
// on serving the others; a client whose queue makes no progress for the
// send deadline, or would grow past the queue cap, is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oc {

// Limits of the protocol as this server speaks it.
constexpr int ws_max_clients = 8;
constexpr int ws_backlog = 8;
constexpr size_t ws_inbuf_size = 2048;             // handshake request + 1
constexpr uint64_t ws_max_message = 16777216;      // 16 MiB, all fragments
constexpr size_t ws_max_control = 125;

// Slot states.
enum : int { ws_connecting = 0, ws_open = 1, ws_closing = 2, ws_closed = 3 };

// Event types.
enum : int { ws_event_open = 0, ws_event_text = 1, ws_event_binary = 2, ws_event_close = 8 };

// Reading state of one client: the handshake request, then its frames, both
// parsed from whatever bytes have arrived.
struct WsFrameState {
  unsigned char inbuf[ws_inbuf_size];
  unsigned char* message;      // payload of the data message being read
  unsigned char control_payload[ws_max_control + 1];
  size_t inpos;                // next unread byte of inbuf
  ptrdiff_t inlen;             // valid bytes in inbuf
  int opcode;                  // opcode of the data message in progress, -1 none
  uint64_t message_size;       // payload bytes of the message so far
  int failed;                  // a read error, end of file or protocol error
  int read_fd;

  // Where the frame parser stands (see ws.cpp).
  int stage;
  unsigned char header[14];    // the bytes of the current frame header
  int header_len;              // header bytes needed so far
  int header_have;             // header bytes read
  int frame_opcode;
  int frame_fin;
  uint64_t frame_remaining;    // payload bytes of the current frame yet to read
  uint64_t frame_done;         // payload bytes of the current frame read
  uint64_t message_capacity;   // bytes allocated at `message`
  size_t control_size;         // payload bytes of the current control frame
};

struct WsClient {
  int socket;                  // -1: free slot
  int state;
  WsFrameState frame_state;
  int64_t accepted_at;         // monotonic ms of the accept
  int64_t handshake_deadline;  // monotonic ms; while connecting
  uint64_t send_remaining;     // payload bytes announced but not yet queued
  uint64_t queued;             // bytes in the output queue not yet written
  int64_t send_deadline;       // monotonic ms by which the queue must make progress; 0 when empty
  int send_failed;             // the stream is broken or the queue overran: no more sends
};

// A frame payload held once and shared by the output queues that send it:
// its pieces go out straight from where they live, and it is destroyed
// when the last queue has written it (or its client is gone). Derived
// types own the memory the pieces point into.
struct WsPayload {
  struct Piece {
    const void* data;
    size_t length;
  };
  std::vector<Piece> pieces;

  virtual ~WsPayload() = default;
  uint64_t length() const {
    uint64_t n = 0;
    for (const Piece& p : pieces) n += p.length;
    return n;
  }
};

// One element of a poll's event list, which a socket of -1 ends.
struct WsEvent {
  int socket;
  unsigned char* message;      // payload + NUL, malloc'd, the receiver frees it; null if empty
  uint64_t size;
  int type;
};

// The client table, process-global.
extern WsClient client_socks[ws_max_clients];

// Creates the IPv4 listening socket on the configured address and `port`
// (0: any free port), resets the client table and returns the descriptor;
// -1 when the port cannot be bound. Exits 255 when no socket can be made.
int ws_socket_open(int port);

// One service step: waits up to `timeout` ms (-1 without limit) for
// activity, accepts connections, reads whatever clients sent, answers
// their pings and closes, writes their output queues as far as their
// sockets take them and drops the clients whose queues stalled. Returns a
// malloc'd event list (the caller frees each message, then the list), or
// null when no event came of it.
WsEvent* ws_socket_poll(int listener, int timeout);

// Queues the header of one final frame of `opcode` announcing `length`
// payload bytes for `socket` (when >= 0) and, with `broadcast`, for every
// client but `socket` and `-socket`. Returns the sum of the results (the
// header's size per receiver, -1 for one that cannot take it).
long ws_sendframe_init(int socket, uint64_t length, int broadcast, int opcode);

// Queues a copy of raw payload bytes (after ws_sendframe_init); the byte
// count, or -1 when the client's stream is broken or its queue would pass
// the cap. A descriptor that no slot holds is written directly, waiting
// for room up to the send deadline.
long ws_send(int socket, const void* data, size_t length);

// Queues one final frame of `opcode` whose payload is shared, not copied;
// 0, or -1 as ws_send. The frame's bytes are those of ws_sendframe_init
// followed by ws_send of each piece.
int ws_queue_frame(int socket, int opcode, std::shared_ptr<const WsPayload> payload);

// Bytes waiting in the output queue of the client on `socket`; 0 when no
// slot holds it.
uint64_t ws_queued(int socket);

// Sends a whole frame (a negative `length` means strlen(data)) to the
// receivers of ws_sendframe_init; the sum of the payload sends, or -1 when
// the header could not be sent.
long ws_sendframe(int socket, const void* data, long length, int broadcast, int opcode);
long ws_sendframe_txt(int socket, const char* text, int broadcast);
long ws_sendframe_bin(int socket, const void* data, long length, int broadcast);

// State of the slot holding `socket`, -1 when none does.
int ws_get_state(int socket);

// Sends a close frame with status 1000; 0, or -1 when no slot holds the
// socket or the send fails. The socket stays open and in its slot.
int ws_close_client(int socket);

// Closes the client's socket and frees its slot (and any partial message).
void ws_release_client(int socket);

// The peer's IPv4 address in dotted form, malloc'd (16 bytes); null on
// failure.
char* ws_getaddress(int socket);

// Deadlines in ms: for a connection to complete its handshake, and for an
// output queue to make progress; a negative value keeps the current one.
// Defaults: OCULEN_WS_HANDSHAKE_TIMEOUT_MS and OCULEN_WS_SEND_TIMEOUT_MS,
// from the environment at start, else fixed at build time.
void ws_set_timeouts(int handshake_ms, int send_ms);

// The most bytes one client's output queue may hold; 0 keeps the current
// cap. Returns the cap before the call. Default: OCULEN_WS_QUEUE_MAX_BYTES,
// from the environment at start, else fixed at build time.
uint64_t ws_set_queue_limit(uint64_t bytes);

// The address of the browser client page: OCULEN_CLIENT_PAGE from the
// environment when set at the first call, else the build-time default.
const std::string& client_page();

// Origin of a URL as "scheme://host[:port]", lower-case, default port left
// out; empty when the text is no absolute http(s) or ws(s) URL.
std::string url_origin(const std::string& url);

// Handshake ---------------------------------------------------------------

// Builds the 101 reply to a NUL-terminated request (which is split into
// tokens in place); 0 with a malloc'd reply, -1 when the request has no key.
int get_handshake_response(char* request, char** response);

// The 28-character Sec-WebSocket-Accept value of a key, malloc'd; -1 when
// the key is null or memory runs out.
int get_handshake_accept(const char* key, char** accept);

// True when the request carries no Origin header, or one whose origin is
// the client page's. When it is refused, `refused` (if given) receives
// the Origin header's value.
bool handshake_origin_allowed(const char* request, size_t length, std::string* refused = nullptr);

// base64 (RFC 4648) --------------------------------------------------------

// Encodes with a line feed after every 72 characters and at the end;
// malloc'd NUL-terminated text, its length in `out_length` (when given).
char* base64_encode(const unsigned char* data, size_t length, size_t* out_length);

// Decodes, skipping characters outside the alphabet; malloc'd bytes, their
// count in `out_length`; null on invalid input.
unsigned char* base64_decode(const unsigned char* text, size_t length, size_t* out_length);

// SHA-1 (RFC 3174) of `length` bytes into `digest`.
void sha1_digest(const void* data, size_t length, unsigned char digest[20]);

}  // namespace oc
