// A raw WebSocket client over loopback TCP for the tests, the fuzz target
// and the benchmark: it writes exactly the bytes a test asks for and reads
// the server's frames back without any library in between.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace oc::test {

// The sample request of the protocol's RFC, with the sample key.
inline std::string sample_request(const std::string& extra_headers = "") {
  return "GET /chat HTTP/1.1\r\n"
         "Host: server.example.com\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         extra_headers + "\r\n";
}

inline const std::string sample_reply =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// One client frame. `length_bytes` forces the length encoding (0: 7-bit,
// 2: 16-bit, 8: 64-bit; -1 the shortest); `length` overrides the announced
// length (for frames that lie about it).
inline std::string client_frame(int b0, const std::string& payload, bool masked = true,
                                int length_bytes = -1, int64_t length = -1) {
  uint64_t n = length < 0 ? payload.size() : uint64_t(length);
  if (length_bytes < 0) length_bytes = n <= 125 ? 0 : n <= 65535 ? 2 : 8;
  std::string f(1, char(b0));
  unsigned char mask_bit = masked ? 0x80 : 0;
  if (length_bytes == 0) f += char(mask_bit | n);
  else if (length_bytes == 2) f += char(mask_bit | 126);
  else f += char(mask_bit | 127);
  for (int i = length_bytes - 1; i >= 0; i--) f += char(n >> (8 * i));
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  size_t start = f.size();
  f += payload;
  if (masked)
    for (size_t i = 0; i < payload.size(); i++) f[start + i] = char(f[start + i] ^ key[i & 3]);
  return f;
}

inline std::string text_frame(const std::string& payload) { return client_frame(0x81, payload); }
inline std::string binary_frame(const std::string& payload) { return client_frame(0x82, payload); }

class TestClient {
 public:
  // Connects to 127.0.0.1:port (fd < 0 when that fails).
  explicit TestClient(int port, int receive_timeout_ms = 5000) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && !connect_completes()) {
      close(fd);
      fd = -1;
      return;
    }
    timeval tv = {receive_timeout_ms / 1000, receive_timeout_ms % 1000 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TestClient() {
    if (fd >= 0) close(fd);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // After a connect() interrupted by a signal: waits for its outcome.
  bool connect_completes() const {
    if (errno != EINTR) return false;
    pollfd p = {fd, POLLOUT, 0};
    int r;
    do r = poll(&p, 1, 5000);
    while (r < 0 && errno == EINTR);
    int error = 0;
    socklen_t n = sizeof error;
    return r == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &n) == 0 && error == 0;
  }

  bool send_raw(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  // Up to n bytes: fewer when the connection ends or the time-out passes.
  std::string recv_exact(size_t n) const {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t r = recv(fd, out.data() + done, n - done, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += size_t(r);
    }
    out.resize(done);
    return out;
  }

  // Reads the reply to a request up to its blank line.
  std::string recv_reply() const {
    std::string out;
    while (out.size() < 4096 && (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0)) {
      std::string c = recv_exact(1);
      if (c.empty()) break;
      out += c;
    }
    return out;
  }

  // Sends the sample request and checks the reply.
  bool handshake(const std::string& extra_headers = "") const {
    return send_raw(sample_request(extra_headers)) && recv_reply() == sample_reply;
  }

  struct Frame {
    bool ok = false;
    int b0 = 0;
    std::string header;   // the header bytes as sent
    std::string payload;
  };

  // Reads one server frame (which must be unmasked).
  Frame read_frame() const {
    Frame f;
    std::string h = recv_exact(2);
    if (h.size() < 2) return f;
    uint64_t n = uint8_t(h[1]) & 0x7F;
    if (n == 126 || n == 127) {
      std::string ext = recv_exact(n == 126 ? 2 : 8);
      if (ext.size() != (n == 126 ? 2u : 8u)) return f;
      h += ext;
      n = 0;
      for (char c : ext) n = n << 8 | uint8_t(c);
    }
    f.b0 = uint8_t(h[0]);
    f.header = h;
    f.payload = recv_exact(size_t(n));
    f.ok = f.payload.size() == n && !(uint8_t(h[1]) & 0x80);
    return f;
  }

  // True when the server ends the connection before sending anything more.
  bool closed_without_data() const {
    char c;
    ssize_t r;
    do r = recv(fd, &c, 1, 0);
    while (r < 0 && errno == EINTR);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

  int fd;
};

}  // namespace oc::test
