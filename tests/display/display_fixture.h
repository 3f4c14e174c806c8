// The display server on a port of the test's own choosing, with raw
// WebSocket clients and a decoder of result frames.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "display/display.h"
#include "fake_viewer.h"
#include "ws/test_client.h"
#include "ws/ws.h"

namespace oc::test {

// A decoded result frame.
struct Result {
  uint32_t n = 0, e = 0;
  std::string command, padding, error;
  int32_t dim = 0, type = 0;
  uint32_t sizes[4] = {};
  std::string arrays;  // the four arrays back to back
  size_t length = 0;   // the whole payload
};

inline uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

// Decodes a payload whose layout is known to be sound (the tests check
// lengths first).
inline Result decode(const std::string& p) {
  Result r;
  r.length = p.size();
  if (p.size() < 8) return r;
  r.n = le32(p, 0);
  r.e = le32(p, 4);
  size_t t = (r.n + 3) / 4 * 4;
  if (p.size() < 8 + t) return r;
  r.command = p.substr(8, r.n);
  r.padding = p.substr(8 + r.n, t - r.n);
  size_t at = 8 + t;
  if (p.size() == at + r.e && (r.e > 0 || p.size() == at)) {
    r.error = p.substr(at, r.e);
    return r;
  }
  if (p.size() < at + 24) return r;
  r.dim = int32_t(le32(p, at));
  r.type = int32_t(le32(p, at + 4));
  for (int i = 0; i < 4; i++) r.sizes[i] = le32(p, at + 8 + 4 * i);
  r.arrays = p.substr(at + 24);
  return r;
}

// A connected client that has done its handshake and read its greeting.
struct Client {
  std::unique_ptr<TestClient> c;
  std::vector<std::string> greeting;
};

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_reset();
    int sock = ws_socket_open(0);
    ASSERT_GE(sock, 0);
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&a), &n), 0);
    port_ = ntohs(a.sin_port);
    display_tables_init(sock, port_);
    ws_set_timeouts(-1, 500);
  }
  void TearDown() override {
    free_solver_funcs_run();
    display_destroy();
  }

  // Serves until `events` events were handled or 3 s passed.
  int pump(int events) {
    int handled = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (handled < events && std::chrono::steady_clock::now() < end) handled += display_poll(20);
    return handled;
  }

  // Connects a client and reads the `frames` greeting frames.
  Client connect(int frames = 3, int receive_timeout_ms = 3000) {
    Client cl;
    cl.c = std::make_unique<TestClient>(port_, receive_timeout_ms);
    EXPECT_GE(cl.c->fd, 0);
    EXPECT_TRUE(cl.c->send_raw(sample_request()));
    EXPECT_EQ(pump(1), 1);
    EXPECT_EQ(cl.c->recv_reply(), sample_reply);
    for (int i = 0; i < frames; i++) {
      TestClient::Frame f = cl.c->read_frame();
      EXPECT_TRUE(f.ok);
      EXPECT_EQ(f.b0, 0x81);
      cl.greeting.push_back(f.payload);
    }
    return cl;
  }

  // Sends a text message and serves it.
  void say(Client& cl, const std::string& text) {
    ASSERT_TRUE(cl.c->send_raw(text_frame(text)));
    ASSERT_EQ(pump(1), 1);
  }

  // Reads one binary result frame.
  static Result result(Client& cl) {
    TestClient::Frame f = cl.c->read_frame();
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.b0, 0x82);
    return decode(f.payload);
  }

  // True when nothing arrives within a short while.
  static bool quiet(Client& cl) {
    pollfd p = {cl.c->fd, POLLIN, 0};
    return poll(&p, 1, 150) == 0;
  }

  // The subscribers of a command, in order; empty when it is not mapped.
  static std::vector<int> subscribers(const std::string& command) {
    std::vector<int> out;
    auto e = Display.commands->find(command);
    if (e == Display.commands->end()) return out;
    for (Subscriber* s = e->second; s->socket != -1; s++) out.push_back(s->socket);
    return out;
  }

  int port_ = 0;
};

}  // namespace oc::test
