// The WebSocket server over real loopback TCP: an echo server runs on its
// own thread while the test speaks raw bytes to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "ws/echo_server.h"
#include "ws/test_client.h"
#include "ws/ws.h"

namespace oc {
namespace {

using test::binary_frame;
using test::client_frame;
using test::TestClient;
using test::text_frame;
using Clock = std::chrono::steady_clock;

// Used after listening on port 0, where the kernel picks a free port: getsockname reads back the
// one chosen. sin_port is in network byte order, hence ntohs.
int bound_port(int listener) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Byte i is the low 8 bits of i * 7 + i / 251, so byte 251 is 1757 + 1 = 1758, which is 222. The
// product alone would repeat after 256 bytes; the quotient shifts it, so a block delivered 256
// bytes out of place does not compare equal.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char(i * 7 + i / 251);
  return s;
}

// The server's header for a frame of `opcode` and `n` bytes.
std::string server_header(int opcode, uint64_t n) {
  // 0x80 is the FIN bit, since the server answers in whole frames. Server frames are unmasked, so
  // the second byte below is the plain length without the mask bit.
  std::string h(1, char(0x80 | opcode));
  if (n <= 125) return h + char(n);
  int bytes = n <= 65535 ? 2 : 8;
  h += char(bytes == 2 ? 126 : 127);
  // The length goes out with its highest byte first: n = 300 with opcode 2 gives 82 7E 01 2C.
  for (int i = bytes - 1; i >= 0; i--) h += char(n >> (8 * i));
  return h;
}

// Runs echo_step on a thread of its own while the test body acts as the remote clients. The two
// sides meet in `events`, under `mutex`, and in `stop`; listener and port are set before the
// thread starts. A test calls start() first, since SetUp opens nothing.
class EchoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mixed-case host and a path, while the tests send the Origin in lower case and without a
    // path: the accepted origin further down matches only if both differences are ignored. It is
    // set before the server thread exists, because changing the environment while another thread
    // reads it is a race.
    setenv("OCULEN_CLIENT_PAGE", "http://Viewer.example:8000/three.js", 1);
    ignore_sigpipe();
  }

  // An argument of -1 leaves the module's default in place. A failing ASSERT leaves this function
  // alone, not the test that called it, and then no server thread has been started.
  void start(int handshake_ms = -1, int send_ms = -1) {
    ws_set_timeouts(handshake_ms, send_ms);
    listener = ws_socket_open(0);
    ASSERT_GE(listener, 0);
    port = bound_port(listener);
    server = std::thread([this] {
      while (!stop) {
        // The step waits up to 20 ms for traffic without holding the mutex, so count() is not held
        // up by an idle server, and `stop` is noticed soon after it is set.
        std::vector<EchoEvent> seen = echo_step(listener, 20);
        std::lock_guard<std::mutex> lock(mutex);
        events.insert(events.end(), seen.begin(), seen.end());
      }
    });
  }

  void TearDown() override {
    // Without a started thread there is nothing to join, as when start() failed before creating
    // it.
    if (!server.joinable()) return;
    stop = true;
    // The join has to come before the loop over client_socks: the server thread works on the same
    // global table until it ends.
    server.join();
    for (WsClient& c : client_socks) ws_release_client(c.socket);
    close(listener);
  }

  // Counts from the start of the test, not since the last call, so later checks must include
  // earlier events.
  int count(int type) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const EchoEvent& e : events) n += e.type == type;
    return n;
  }

  // Waits up to a second for `n` events of `type`.
  bool reaches(int type, int n) {
    for (int i = 0; i < 100 && count(type) < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait ends once n is reached, yet the result demands equality: if two open events are
    // already there, reaches(ws_event_open, 1) is false at once.
    return count(type) == n;
  }

  // The EXPECTs record a failure but let the test go on, so the caller gets a client object even
  // when the handshake failed.
  std::unique_ptr<TestClient> open_client() {
    auto c = std::make_unique<TestClient>(port);
    EXPECT_GE(c->fd, 0);
    EXPECT_TRUE(c->handshake());
    return c;
  }

  int listener = -1;
  int port = 0;
  // Atomic because the test's thread sets it while the server thread reads it.
  std::atomic<bool> stop{false};
  std::thread server;
  std::mutex mutex;
  std::vector<EchoEvent> events;
};

TEST_F(EchoServer, ReplyToTheSampleRequestIsExact) {
  start();
  TestClient c(port);
  ASSERT_TRUE(c.send_raw(test::sample_request()));
  EXPECT_EQ(c.recv_exact(test::sample_reply.size()), test::sample_reply);
  pollfd p = {c.fd, POLLIN, 0};
  // A closed connection would also count as readable, so 0 means both that no extra bytes came and
  // that the server kept the connection open.
  EXPECT_EQ(poll(&p, 1, 100), 0) << "bytes after the reply";
  EXPECT_TRUE(reaches(ws_event_open, 1));
}

// Each bad request uses a fresh connection to the same server, so a slot or state left over from
// one case would show up in the next ones or in the good client at the end.
TEST_F(EchoServer, BadHandshakesAreClosedWithoutAnEvent) {
  start();
  struct Case {
    const char* name;
    std::string request;
    bool hang_up;
  } cases[] = {
      {"no key", "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n", false},
      {"key glued to its colon", "GET / HTTP/1.1\r\nSec-WebSocket-Key:dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", false},
      {"foreign origin", test::sample_request("Origin: http://evil.example\r\n"), false},
      {"origin of another port", test::sample_request("Origin: http://viewer.example:8001\r\n"), false},
      {"request longer than the buffer", "GET / HTTP/1.1\r\nX-Pad: " + std::string(2100, 'a'), false},
      {"hang-up before the blank line", "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", true},
      {"binary noise", std::string("\x00\xff\r\n\r\n", 6), false},
  };
  for (const Case& c : cases) {
    TestClient client(port);
    ASSERT_TRUE(client.send_raw(c.request)) << c.name;
    // Closes the sending half alone: the server sees end of stream before the blank line, while
    // the client can still observe how the server ends the connection.
    if (c.hang_up) shutdown(client.fd, SHUT_WR);
    EXPECT_TRUE(client.closed_without_data()) << c.name;
  }
  // The page's own origin is accepted, and the next client is served.
  auto good = std::make_unique<TestClient>(port);
  ASSERT_TRUE(good->handshake("Origin: http://viewer.example:8000\r\n"));
  ASSERT_TRUE(good->send_raw(text_frame("still here")));
  EXPECT_EQ(good->read_frame().payload, "still here");
  // Exactly one open event in the whole test, the good client's, shows that none of the refused
  // requests was reported.
  EXPECT_TRUE(reaches(ws_event_open, 1));
  EXPECT_EQ(count(ws_event_close), 0);
}

// `silent` connects first and sends nothing, so the server has to reassemble the other client's
// request, arriving a byte per send, while a handshake is still outstanding.
TEST_F(EchoServer, SlowHandshakeIsServedAndSilentOneTimesOut) {
  start(300);
  TestClient silent(port);
  TestClient slow(port);
  std::string request = test::sample_request();
  for (char ch : request) ASSERT_TRUE(slow.send_raw(std::string(1, ch)));
  EXPECT_EQ(slow.recv_reply(), test::sample_reply);

  // The clock starts after the slow client was served, when part of the 300 ms may be gone. That
  // is why there is an upper bound on the wait but no lower one.
  auto t0 = Clock::now();
  EXPECT_TRUE(silent.closed_without_data());
  double waited = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_LT(waited, 2.0);
  EXPECT_TRUE(reaches(ws_event_open, 1));
}

TEST_F(EchoServer, LengthEncodingsAndBoundaries) {
  start();
  auto c = open_client();
  // The sizes sit on both sides of the switches between length forms: 125 and 126, 65535 and
  // 65536. The later entries use a longer form than needed, such as 5 bytes announced in an 8-byte
  // field.
  struct Case {
    size_t size;
    int length_bytes;  // how the client encodes the length
  } cases[] = {{0, 0}, {1, 0}, {125, 0}, {126, 2}, {65535, 2}, {65536, 8},
               {5, 2}, {5, 8}, {300, 8}, {200000, 8}};
  for (int opcode : {1, 2}) {
    for (const Case& k : cases) {
      // Text has to be valid UTF-8, so it is one repeated ASCII letter: size 300 gives 300 % 26 =
      // 14, an 'o'. Binary payloads may hold any byte value.
      std::string payload = opcode == 1 ? std::string(k.size, 'a' + k.size % 26) : pattern(k.size);
      ASSERT_TRUE(c->send_raw(client_frame(0x80 | opcode, payload, true, k.length_bytes)));
      TestClient::Frame f = c->read_frame();
      ASSERT_TRUE(f.ok) << k.size;
      // The reply uses the shortest length form whatever the client chose: 5 bytes of text sent
      // with an 8-byte length come back under the header 81 05.
      EXPECT_EQ(f.header, server_header(opcode, k.size)) << k.size;
      // Compared inside EXPECT_TRUE so that a mismatch does not print payloads of up to 200000
      // bytes.
      EXPECT_TRUE(f.payload == payload) << k.size;
    }
  }
  // Ten sizes were sent per opcode, the empty one included, so an empty message counts as an event
  // too.
  EXPECT_TRUE(reaches(ws_event_text, 10));
  EXPECT_TRUE(reaches(ws_event_binary, 10));
}

// 0x01 opens a text message without FIN, 0x00 continues it and 0x80 ends it. The ping (0x89) and
// the pong (0x8A) fall between the fragments, which the protocol allows for control frames, and
// must not disturb the message being assembled.
TEST_F(EchoServer, FragmentsWithAPingInBetween) {
  start();
  auto c = open_client();
  std::string stream = client_frame(0x01, "Hel") + client_frame(0x89, "abc") + client_frame(0x00, "l") +
                       client_frame(0x8A, "unasked pong") + client_frame(0x80, "o!");
  // All in one write, then one byte at a time.
  for (bool bytewise : {false, true}) {
    if (bytewise) {
      for (char ch : stream) ASSERT_TRUE(c->send_raw(std::string(1, ch)));
    } else {
      ASSERT_TRUE(c->send_raw(stream));
    }
    // The pong comes before the text because the ping is answered while the message is still
    // incomplete. The unasked pong gets no answer: the next frame read is already the text.
    TestClient::Frame pong = c->read_frame();
    EXPECT_EQ(pong.b0, 0x8A);
    EXPECT_EQ(pong.payload, "abc");
    TestClient::Frame text = c->read_frame();
    EXPECT_EQ(text.b0, 0x81);
    EXPECT_EQ(text.payload, "Hello!");
  }
}

TEST_F(EchoServer, FramesRightBehindTheHandshake) {
  start();
  TestClient c(port);
  // One write carries the request and three frames, so the server may read frame bytes together
  // with the end of the request and has to keep them for the frame parser.
  ASSERT_TRUE(c.send_raw(test::sample_request() + text_frame("one") + binary_frame("two") + text_frame("")));
  EXPECT_EQ(c.recv_reply(), test::sample_reply);
  EXPECT_EQ(c.read_frame().payload, "one");
  TestClient::Frame two = c.read_frame();
  EXPECT_EQ(two.b0, 0x82);
  EXPECT_EQ(two.payload, "two");
  TestClient::Frame empty = c.read_frame();
  // The explicit size 2 is needed because the header contains a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(empty.header, std::string("\x81\x00", 2));
}

TEST_F(EchoServer, SixteenMebibytesExactlyAndOneByteOver) {
  start();
  const size_t limit = ws_max_message;
  // Half the limit, so that two fragments add up to exactly the largest accepted message. The
  // limit applies to the assembled message, not to a single frame.
  std::string big = pattern(limit / 2);
  {
    auto c = open_client();
    // 0x02 starts a binary message without FIN and 0x80 finishes it; the echo is a single frame
    // with the total length in its header.
    ASSERT_TRUE(c->send_raw(client_frame(0x02, big) + client_frame(0x80, big)));
    TestClient::Frame f = c->read_frame();
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.header, server_header(2, limit));
    EXPECT_TRUE(f.payload.compare(0, big.size(), big) == 0 && f.payload.compare(big.size(), big.size(), big) == 0);
  }
  EXPECT_TRUE(reaches(ws_event_close, 1));  // that client's hang-up
  struct Case {
    const char* name;
    std::string frames;
  } over[] = {
      {"a byte over in the last fragment", client_frame(0x02, big) + client_frame(0x00, big) + client_frame(0x80, "x")},
      {"announced in one header", client_frame(0x82, "", true, 8, int64_t(limit) + 1)},
      {"the largest 64-bit length", client_frame(0x82, "", true, 8, INT64_MAX)},
  };
  for (const Case& k : over) {
    auto c = open_client();
    ASSERT_TRUE(c->send_raw(k.frames)) << k.name;
    // In the two cases with an announced length no payload follows, so the server must refuse on
    // the header alone instead of waiting for the data.
    EXPECT_TRUE(c->closed_without_data()) << k.name;
  }
  // The first client's hang-up plus the three refused ones make four.
  EXPECT_TRUE(reaches(ws_event_close, 4));
}

// In the first byte 0x80 is FIN, 0x40 is RSV1 and 0x10 is RSV3, so 0xC1 is a text frame with RSV1
// set. Eight listed cases and ten undefined opcodes make 18 connections, and each must end without
// a close frame being sent back.
TEST_F(EchoServer, ProtocolViolationsCloseTheClient) {
  start();
  std::vector<std::pair<std::string, std::string>> cases = {
      {"RSV1 set", client_frame(0xC1, "x")},
      {"RSV3 set", client_frame(0x91, "x")},
      {"continuation with nothing to continue", client_frame(0x80, "x")},
      {"text while a message is in progress", client_frame(0x01, "a") + client_frame(0x81, "b")},
      {"fragmented ping", client_frame(0x09, "x")},
      {"ping of 126 bytes", client_frame(0x89, std::string(126, 'p'))},
      {"close of 126 bytes", client_frame(0x88, std::string(126, 'c'))},
      {"unmasked frame", client_frame(0x81, "plain", false)},
  };
  for (int opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15})
    cases.push_back({"opcode " + std::to_string(opcode), client_frame(0x80 | opcode, "x")});
  for (const auto& [name, bytes] : cases) {
    auto c = open_client();
    ASSERT_TRUE(c->send_raw(bytes)) << name;
    EXPECT_TRUE(c->closed_without_data()) << name;
  }
  EXPECT_TRUE(reaches(ws_event_close, int(cases.size())));
  // Holds also for the case where a complete text frame arrives inside an unfinished message:
  // neither of the two is delivered.
  EXPECT_EQ(count(ws_event_text), 0);
}

TEST_F(EchoServer, CloseCodes) {
  start();
  // A close frame with a 2-byte payload, 0x03EA, which is 1002, the code for a protocol error.
  const std::string protocol_error("\x88\x02\x03\xEA", 4);
  // Status codes travel high byte first: 1000 becomes 03 E8.
  auto code = [](int c) { return std::string{char(c >> 8), char(c & 0xFF)}; };
  struct Case {
    std::string payload;
    std::string reply;
  };
  // An empty close is answered with an empty close. A single byte cannot hold a code, so it is
  // answered with 1002, while a code followed by a reason comes back unchanged.
  std::vector<Case> cases = {
      {"", std::string("\x88\x00", 2)},
      {std::string(1, '\x03'), protocol_error},
      {"abc", std::string("\x88\x03", 2) + "abc"},
      {code(1000) + "bye", std::string("\x88\x05", 2) + code(1000) + "bye"},
      {code(1005) + "x", std::string("\x88\x03", 2) + code(1005) + "x"},  // with a reason: echoed
  };
  for (int valid : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 4999})
    cases.push_back({code(valid), "\x88\x02" + code(valid)});
  // Sent without a reason, these codes are answered with 1002 instead of being echoed.
  for (int invalid : {0, 999, 1004, 1005, 1006, 1012, 1015, 2000, 2999, 5000, 65535})
    cases.push_back({code(invalid), protocol_error});
  for (const Case& k : cases) {
    auto c = open_client();
    ASSERT_TRUE(c->send_raw(client_frame(0x88, k.payload)));
    // PrintToString escapes the raw code bytes, which would be unreadable in a failure message.
    EXPECT_EQ(c->recv_exact(k.reply.size()), k.reply) << testing::PrintToString(k.payload);
    EXPECT_TRUE(c->closed_without_data());
  }
  EXPECT_TRUE(reaches(ws_event_close, int(cases.size())));
}

TEST_F(EchoServer, NinthClientIsTurnedAway) {
  start();
  std::vector<std::unique_ptr<TestClient>> clients;
  // These clients all complete their handshake, which is what protects their slots: the newcomer
  // is refused rather than one of them dropped.
  for (int i = 0; i < ws_max_clients; i++) clients.push_back(open_client());
  TestClient ninth(port);
  // The result is ignored because the server may already have closed this connection when the
  // request is sent.
  ninth.send_raw(test::sample_request());
  EXPECT_TRUE(ninth.closed_without_data());
  for (auto& c : clients) {
    ASSERT_TRUE(c->send_raw(text_frame("hi")));
    EXPECT_EQ(c->read_frame().payload, "hi");
  }
  // A client leaving frees its slot for the next one.
  ASSERT_TRUE(clients[3]->send_raw(client_frame(0x88, "")));
  EXPECT_EQ(clients[3]->recv_exact(2), std::string("\x88\x00", 2));
  // Waiting for the close event makes sure the slot has been given up before the next client
  // connects; otherwise that client could be turned away as well.
  EXPECT_TRUE(reaches(ws_event_close, 1));
  auto next = open_client();
  ASSERT_TRUE(next->send_raw(text_frame("in")));
  EXPECT_EQ(next->read_frame().payload, "in");
}

// Connections that never send their request cannot keep a client out:
// with every slot taken, the oldest of them gives way to each newcomer.
TEST_F(EchoServer, HalfOpenConnectionsGiveWayToANewOne) {
  start();
  std::vector<std::unique_ptr<TestClient>> silent;
  for (int i = 0; i < ws_max_clients; i++) {
    silent.push_back(std::make_unique<TestClient>(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct accept times
  }
  // Gives the server thread, which works in steps of up to 20 ms, time to accept the connections,
  // so that the slots are really taken when the newcomers arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::unique_ptr<TestClient>> in;
  for (int k = 0; k < 2; k++) {
    // The clients stay in `in`, so the first newcomer still holds its slot when the second arrives
    // and another silent connection has to go.
    auto& c = in.emplace_back(open_client());
    ASSERT_TRUE(c->send_raw(text_frame("in")));
    EXPECT_EQ(c->read_frame().payload, "in");
    EXPECT_TRUE(silent[k]->closed_without_data()) << k;  // the oldest, in turn
  }
  // The others still wait for their handshake: one that completes it now is
  // served.
  pollfd p = {silent[2]->fd, POLLIN, 0};
  // Not readable means not closed either, so the third oldest connection has kept its slot.
  EXPECT_EQ(poll(&p, 1, 50), 0);
  EXPECT_TRUE(silent[2]->handshake());
  // Two newcomers and silent[2]. The two dropped connections had no open event, and the next check
  // shows they give no close event either.
  EXPECT_TRUE(reaches(ws_event_open, 3));
  EXPECT_EQ(count(ws_event_close), 0);
}

TEST_F(EchoServer, StalledClientsDoNotHoldUpOthers) {
  start(-1, 200);
  auto half = open_client();
  std::string frame = text_frame("later");
  // A short masked frame starts with 2 header bytes and 4 mask bytes, so a cut after 3 bytes
  // leaves the server in the middle of the mask key.
  ASSERT_TRUE(half->send_raw(frame.substr(0, 3)));
  auto deaf = open_client();  // asks for 64 MiB and never reads them
  ASSERT_TRUE(deaf->send_raw(text_frame("send 67108864")));
  auto other = open_client();
  // Lets the server begin the large reply, so that the exchanges below run while its output to
  // `deaf` is stuck.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 3; i++) {
    auto t0 = Clock::now();
    ASSERT_TRUE(other->send_raw(text_frame("quick")));
    EXPECT_EQ(other->read_frame().payload, "quick");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0);
  }
  // The rest of the frame arrives after other clients were served in between, so the partly read
  // frame must be kept per client.
  ASSERT_TRUE(half->send_raw(frame.substr(3)));
  EXPECT_EQ(half->read_frame().payload, "later");
}

TEST_F(EchoServer, HangUpAndResetGiveCloseEvents) {
  start();
  auto hang_up = open_client();
  auto reset = open_client();
  auto mid_frame = open_client();
  // Five bytes reach into the mask key, so this client leaves with a frame that has barely begun.
  ASSERT_TRUE(mid_frame->send_raw(text_frame("cut short").substr(0, 5)));
  EXPECT_TRUE(reaches(ws_event_open, 3));
  hang_up.reset();
  // Lingering with a time of zero makes close() send a reset instead of the normal end of stream,
  // so the server meets a read error rather than end of file.
  linger l = {1, 0};
  setsockopt(reset->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  reset.reset();
  mid_frame.reset();
  EXPECT_TRUE(reaches(ws_event_close, 3));
  EXPECT_EQ(count(ws_event_text), 0);
}

// Drives the module from the test's own thread, to see its calls and events.
class Module : public ::testing::Test {
 protected:
  // No server thread here: the module runs only while the test itself calls into it, so waiting
  // for a server reaction without polling would block.
  void SetUp() override {
    ignore_sigpipe();
    listener = ws_socket_open(0);
    ASSERT_GE(listener, 0);
    port = bound_port(listener);
  }
  void TearDown() override {
    for (WsClient& c : client_socks) ws_release_client(c.socket);
    close(listener);
  }

  // Polls until an event arrives (or a second passes) and returns it.
  WsEvent next_event() {
    // A poll may return several events. They are queued in `pending` and handed out one per call
    // in their order, so a later call may return without polling.
    for (int i = 0; i < 100; i++) {
      if (pending.empty()) {
        WsEvent* list = ws_socket_poll(listener, 10);
        for (WsEvent* e = list; e && e->socket != -1; e++) pending.push_back(*e);
        // Frees the array alone. The copies in `pending` still point at the messages, which the
        // test that receives the event has to free.
        free(list);
      }
      if (!pending.empty()) {
        WsEvent e = pending.front();
        pending.erase(pending.begin());
        return e;
      }
    }
    // Stands for "nothing came"; callers notice it when they check the event's type.
    return {-1, nullptr, 0, -1};
  }

  // Connects a client and returns its server-side socket.
  int connect_client(std::unique_ptr<TestClient>& c) {
    c = std::make_unique<TestClient>(port);
    c->send_raw(test::sample_request());
    // The event has to be fetched before the reply is read: the handshake is answered inside
    // ws_socket_poll, which next_event calls on this same thread.
    WsEvent e = next_event();
    EXPECT_EQ(e.type, ws_event_open);
    EXPECT_EQ(c->recv_reply(), test::sample_reply);
    return e.socket;
  }

  // True if 100 ms pass with neither data nor a hang-up, since end of stream would make the socket
  // readable too.
  static bool quiet(const TestClient& c) {
    pollfd p = {c.fd, POLLIN, 0};
    return poll(&p, 1, 100) == 0;
  }

  int listener = -1;
  int port = 0;
  std::vector<WsEvent> pending;
};

TEST_F(Module, MessagesInEvents) {
  std::unique_ptr<TestClient> c;
  int s = connect_client(c);
  EXPECT_EQ(ws_get_state(s), ws_open);
  c->send_raw(text_frame("") + binary_frame(std::string("a\0b", 3)));
  WsEvent empty = next_event();
  EXPECT_EQ(empty.socket, s);
  EXPECT_EQ(empty.type, ws_event_text);
  // An empty message has no buffer, so code that handles events must check for null before reading
  // it.
  EXPECT_EQ(empty.message, nullptr);
  EXPECT_EQ(empty.size, 0u);
  WsEvent bin = next_event();
  EXPECT_EQ(bin.type, ws_event_binary);
  ASSERT_EQ(bin.size, 3u);
  // Reads 4 bytes of a 3-byte message on purpose: the buffer carries a zero byte behind the data
  // that `size` does not count.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bin.message), 4), std::string("a\0b\0", 4));
  free(bin.message);
  c.reset();
  WsEvent gone = next_event();
  EXPECT_EQ(gone.type, ws_event_close);
  EXPECT_EQ(gone.socket, s);
  EXPECT_EQ(ws_get_state(s), -1);
}

TEST_F(Module, BroadcastStateAddressAndClose) {
  std::unique_ptr<TestClient> c[3];
  int s[3];
  for (int i = 0; i < 3; i++) s[i] = connect_client(c[i]);

  // With the last argument 1, a negative socket means every client but that one.
  EXPECT_GT(ws_sendframe_txt(-s[0], "all but one", 1), 0);
  EXPECT_TRUE(quiet(*c[0]));
  for (int i = 1; i < 3; i++) EXPECT_EQ(c[i]->read_frame().payload, "all but one");

  // A positive socket with the same flag reaches every client, that one included; the quiet()
  // check catches a second copy.
  EXPECT_GT(ws_sendframe_txt(s[0], "once", 1), 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(c[i]->read_frame().payload, "once");
    EXPECT_TRUE(quiet(*c[i]));
  }

  std::string piece = pattern(70000);
  // 140000 bytes do not fit the 2-byte length, so the header takes 2 + 8 = 10 bytes, which is the
  // return value. The payload then follows in separate ws_send calls that must add up to the
  // announced size.
  ASSERT_EQ(ws_sendframe_init(s[2], 2 * piece.size(), 0, ws_event_binary), 10);
  EXPECT_EQ(ws_send(s[2], piece.data(), piece.size()), long(piece.size()));
  EXPECT_EQ(ws_send(s[2], piece.data(), piece.size()), long(piece.size()));
  TestClient::Frame f = c[2]->read_frame();
  EXPECT_EQ(f.header, server_header(2, 140000));
  EXPECT_TRUE(f.payload == piece + piece);

  char* address = ws_getaddress(s[0]);
  ASSERT_NE(address, nullptr);
  EXPECT_STREQ(address, "127.0.0.1");
  free(address);
  EXPECT_EQ(ws_getaddress(-1), nullptr);

  EXPECT_EQ(ws_close_client(s[1]), 0);
  EXPECT_EQ(c[1]->recv_exact(4), std::string("\x88\x02\x03\xE8", 4));
  // ws_close_client sends the close frame (03 E8 is 1000) and leaves the client in the table;
  // ws_release_client is what removes it and ends the connection.
  EXPECT_EQ(ws_get_state(s[1]), ws_open);
  ws_release_client(s[1]);
  EXPECT_EQ(ws_get_state(s[1]), -1);
  EXPECT_TRUE(c[1]->closed_without_data());
  EXPECT_EQ(ws_close_client(s[1]), -1);
  EXPECT_EQ(ws_get_state(-1), -1);
}

// A shared payload made of uneven pieces of one pattern.
struct PatternPayload : WsPayload {
  explicit PatternPayload(size_t n) : bytes(pattern(n)) {
    // Cuts the bytes into pieces of 1, n/3 - 1, 5 and the remainder: for n = 8388608 these are 1,
    // 2796201, 5 and 5592401. n must be at least 7, or n/3 + 5 would pass n and the last size
    // would wrap around.
    size_t cuts[] = {0, 1, n / 3, n / 3 + 5, n};
    for (int i = 0; i + 1 < 5; i++) pieces.push_back({bytes.data() + cuts[i], cuts[i + 1] - cuts[i]});
  }
  // The pieces point into this string, so it must not be changed or reallocated while a queue
  // holds the payload.
  std::string bytes;
};

// Serves the module from this thread until `done` or `ms` pass; returns
// the events seen.
std::vector<WsEvent> serve_until(int listener, const std::atomic<bool>& done, int ms) {
  std::vector<WsEvent> seen;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done && Clock::now() < end) {
    WsEvent* list = ws_socket_poll(listener, 10);
    for (WsEvent* e = list; e && e->socket != -1; e++) {
      seen.push_back(*e);
      // The copy just stored keeps its pointer to the freed message, so callers may use the type
      // and socket of the returned events but not the message.
      free(e->message);
    }
    free(list);
  }
  return seen;
}

TEST_F(Module, StalledQueueDropsTheClientAfterTheSendDeadline) {
  ws_set_timeouts(-1, 100);
  std::unique_ptr<TestClient> c;
  int s = connect_client(c);  // and never reads again
  static const char piece[1 << 20] = {};
  // The whole frame is taken into the queue at once: nothing waits.
  auto t0 = Clock::now();
  ASSERT_GT(ws_sendframe_init(s, uint64_t(64) << 20, 0, ws_event_binary), 0);
  for (int i = 0; i < 64; i++) ASSERT_EQ(ws_send(s, piece, sizeof piece), long(sizeof piece));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 0.5);
  // 64 MiB is far more than the kernel's socket buffers take, so part of the frame must still be
  // waiting in the module.
  EXPECT_GT(ws_queued(s), 0u);
  testing::internal::CaptureStderr();
  WsEvent e = next_event();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(e.type, ws_event_close);
  EXPECT_EQ(e.socket, s);
  EXPECT_EQ(ws_get_state(s), -1);
  EXPECT_NE(err.find("made no progress for OCULEN_WS_SEND_TIMEOUT_MS (100 ms)"), std::string::npos) << err;
  // One line in all, so the drop is reported once and not on each poll.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A reader far slower than the deadline allows for a whole frame still gets
// all of it, byte for byte, while another client gets the same shared
// payload at once; the payload is freed when both queues are done with it.
TEST_F(Module, SlowReaderGetsTheWholeFrameWhileAnotherIsServed) {
  ws_set_timeouts(-1, 300);
  std::unique_ptr<TestClient> slow, fast;
  int s = connect_client(slow), f = connect_client(fast);
  int small = 65536;
  setsockopt(slow->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Small kernel buffers on both ends keep most of the frame in the module's queue, so that the
  // reader's pace is what the deadline sees.
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const size_t n = 8 << 20;
  auto payload = std::make_shared<PatternPayload>(n);
  std::weak_ptr<PatternPayload> held = payload;
  ASSERT_EQ(ws_queue_frame(s, ws_event_binary, payload), 0);
  ASSERT_EQ(ws_queue_frame(f, ws_event_binary, payload), 0);
  const std::string expected = payload->bytes;
  // Gives up the test's own reference, leaving the queues as owners; the bytes were copied first
  // for the comparison. The weak pointer then tells when the last queue has let go.
  payload.reset();

  std::atomic<bool> done{false};
  std::string slow_header, slow_payload;
  double fast_seconds = 0, slow_seconds = 0;
  TestClient::Frame fast_frame;
  // Both readers need threads of their own because the server runs on this one, inside
  // serve_until.
  std::thread fast_reader([&] {
    auto t0 = Clock::now();
    fast_frame = fast->read_frame();
    fast_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  });
  std::thread slow_reader([&] {  // about 6 MB/s
    auto t0 = Clock::now();
    slow_header = slow->recv_exact(10);
    // 8 MiB in reads of at most 64 KiB takes at least 128 rounds with a 10 ms pause, so 1.28 s or
    // more: over four deadlines of 300 ms. It passes only if the deadline counts time without
    // progress, not time per frame.
    while (slow_payload.size() < n) {
      std::string got = slow->recv_exact(std::min<size_t>(65536, n - slow_payload.size()));
      if (got.empty()) break;
      slow_payload += got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    slow_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
  });
  std::vector<WsEvent> seen = serve_until(listener, done, 20000);
  fast_reader.join();
  slow_reader.join();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(slow_header, server_header(2, n));
  EXPECT_TRUE(slow_payload == expected);
  EXPECT_GT(slow_seconds, 1.0);  // several send deadlines
  EXPECT_TRUE(fast_frame.ok && fast_frame.payload == expected);
  EXPECT_LT(fast_seconds, slow_seconds / 2);
  EXPECT_TRUE(held.expired());
}

// Eight clients reading one large shared payload at once: their queues are
// written side by side, and each gets every byte in order.
TEST_F(Module, EightClientsGetTheSameLargeFrameWhole) {
  std::unique_ptr<TestClient> c[ws_max_clients];
  int s[ws_max_clients];
  for (int i = 0; i < ws_max_clients; i++) s[i] = connect_client(c[i]);
  const size_t n = 6 << 20;
  auto payload = std::make_shared<PatternPayload>(n);
  // The second round queues the same payload object again, which shows that sending it has not
  // altered it and that the queues start afresh.
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < ws_max_clients; i++) ASSERT_EQ(ws_queue_frame(s[i], ws_event_binary, payload), 0);
    std::atomic<int> done{0};
    std::atomic<bool> all{false};
    std::vector<TestClient::Frame> got(ws_max_clients);
    std::vector<std::thread> readers;
    for (int i = 0; i < ws_max_clients; i++)
      readers.emplace_back([&, i] {
        got[size_t(i)] = c[i]->read_frame();
        // The increment returns the new count, so just one reader sees the full number, and
        // serve_until goes on until the last one is done.
        if (++done == ws_max_clients) all = true;
      });
    std::vector<WsEvent> seen = serve_until(listener, all, 20000);
    for (std::thread& t : readers) t.join();
    EXPECT_TRUE(seen.empty());
    for (int i = 0; i < ws_max_clients; i++) {
      EXPECT_EQ(got[size_t(i)].header, server_header(2, n)) << i;
      EXPECT_TRUE(got[size_t(i)].payload == payload->bytes) << i;
      EXPECT_EQ(ws_queued(s[i]), 0u);
    }
  }
}

TEST_F(Module, AQueuePastItsCapDropsTheClient) {
  const uint64_t saved = ws_set_queue_limit(1 << 20);
  std::unique_ptr<TestClient> c, other;
  int s = connect_client(c);  // never reads
  int o = connect_client(other);
  int small = 4096;
  setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto payload = std::make_shared<PatternPayload>(256 << 10);
  testing::internal::CaptureStderr();
  int taken = 0;
  while (taken < 64 && ws_queue_frame(s, ws_event_binary, payload) == 0) taken++;
  std::string err = testing::internal::GetCapturedStderr();
  // Four payloads of 256 KiB already make 1 MiB, and their headers go past the cap. What the
  // kernel buffers absorb varies, so a range is accepted instead of an exact count.
  EXPECT_GE(taken, 3);
  EXPECT_LT(taken, 8);
  EXPECT_NE(err.find("more than OCULEN_WS_QUEUE_MAX_BYTES (1048576)"), std::string::npos) << err;
  EXPECT_EQ(ws_send(s, "x", 1), -1);  // refused from then on
  // The refusal happened inside ws_queue_frame; the close event follows from a later poll, so a
  // caller must expect failing sends before it hears of the close.
  WsEvent e = next_event();
  EXPECT_EQ(e.type, ws_event_close);
  EXPECT_EQ(e.socket, s);
  // The cap is per client: the other one still takes a frame.
  ASSERT_EQ(ws_queue_frame(o, ws_event_binary, payload), 0);
  std::atomic<bool> done{false};
  TestClient::Frame f;
  std::thread reader([&] {
    f = other->read_frame();
    done = true;
  });
  serve_until(listener, done, 5000);
  reader.join();
  EXPECT_TRUE(f.ok && f.payload == payload->bytes);
  // The limit is global to the module, so it is put back for the tests that follow in the same
  // process.
  ws_set_queue_limit(saved);
}

TEST_F(Module, OutOfDescriptorsDoesNotSpin) {
  // The kernel completes this connection by itself. As nothing has polled yet, it waits unaccepted
  // on the listener, which therefore stays readable throughout the test.
  TestClient c(port);
  ASSERT_GE(c.fd, 0);
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = std::max<rlim_t>(rlim_t(c.fd) + 1, 16);  // poll() wants 9 below it
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;  // takes every free descriptor below the limit
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  // The listener is readable but accepting needs a descriptor, and none is free. Polling again at
  // once would burn the whole 300 ms.
  WsEvent* events = ws_socket_poll(listener, 300);
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(events, nullptr);
  auto cpu_ms = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
  };
  // Measures processor time, not elapsed time: a poll that sleeps uses almost none, a busy loop
  // would use about 300 ms.
  EXPECT_LT(cpu_ms(after) - cpu_ms(before), 100.0);

  for (int fd : fillers) close(fd);
  // Restored before the client goes on, since accepting it needs a descriptor and later tests need
  // the usual limit.
  setrlimit(RLIMIT_NOFILE, &saved);
  c.send_raw(test::sample_request());
  WsEvent e = next_event();  // the waiting connection is taken once descriptors are back
  EXPECT_EQ(e.type, ws_event_open);
  EXPECT_EQ(c.recv_reply(), test::sample_reply);
}

TEST_F(Module, EveryDescriptorIsCloseOnExec) {
  std::unique_ptr<TestClient> c;
  int s = connect_client(c);
  // Without the flag a program started by this process would inherit the sockets, and a connection
  // closed here would stay open through the child's copy.
  EXPECT_TRUE(fcntl(listener, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace oc
