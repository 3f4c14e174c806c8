// Throughput of binary frames from the WebSocket module, against the Node
// `ws` server sending the same frames to the same raw client. Each round
// trip asks for one frame ("send N") and reads all of it.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "ws/test_client.h"

namespace {

using oc::test::TestClient;

enum Server { harness = 0, node_ws = 1 };
const char* const server_names[] = {"ws_echo", "node ws"};

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// A server process, stopped by closing the pipe to its standard input.
struct Peer {
  FILE* stdin_pipe = nullptr;
  std::unique_ptr<TestClient> client;
};
Peer peers[2];

TestClient* connect_to(Server s) {
  Peer& p = peers[s];
  if (p.client) return p.client.get();
  int port = free_port();
  std::vector<std::string> argv =
      s == harness ? std::vector<std::string>{WS_ECHO_PATH, std::to_string(port), "--until-stdin-closes"}
                   : std::vector<std::string>{NODE_PATH, WS_NODE_SERVER, std::to_string(port)};
  p.stdin_pipe = oc::process_open(argv, "w", {"", false, true});
  if (!p.stdin_pipe) return nullptr;
  for (int i = 0; i < 100; i++) {
    auto c = std::make_unique<TestClient>(port, 30000);
    if (c->fd >= 0 && c->handshake()) {
      p.client = std::move(c);
      return p.client.get();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// Reads one binary frame of `n` payload bytes into a scratch buffer.
bool receive_frame(const TestClient& c, uint64_t n, std::vector<char>& scratch) {
  TestClient::Frame f;
  std::string h = c.recv_exact(2);
  if (h.size() != 2 || uint8_t(h[0]) != 0x82) return false;
  uint64_t length = uint8_t(h[1]) & 0x7F;
  if (length >= 126) {
    std::string ext = c.recv_exact(length == 126 ? 2 : 8);
    length = 0;
    for (char ch : ext) length = length << 8 | uint8_t(ch);
  }
  if (length != n) return false;
  while (n > 0) {
    ssize_t r = recv(c.fd, scratch.data(), std::min<uint64_t>(n, scratch.size()), 0);
    if (r <= 0) return false;
    n -= uint64_t(r);
  }
  return true;
}

std::map<std::pair<int, int64_t>, double> throughput;  // MB/s per (server, size)

void BM_ReceiveBinaryFrame(benchmark::State& state) {
  Server s = Server(state.range(0));
  int64_t n = state.range(1);
  TestClient* c = connect_to(s);
  if (!c) {
    state.SkipWithError(s == harness ? "ws_echo did not start" : "node or its ws package is missing");
    return;
  }
  std::string request = oc::test::text_frame("send " + std::to_string(n));
  std::vector<char> scratch(1 << 20);
  auto t0 = std::chrono::steady_clock::now();
  int64_t frames = 0;
  for (auto _ : state) {
    if (!c->send_raw(request) || !receive_frame(*c, uint64_t(n), scratch)) {
      state.SkipWithError("frame lost");
      return;
    }
    frames++;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  throughput[{s, n}] = double(frames * n) / seconds / 1e6;
  state.SetBytesProcessed(frames * n);
  state.SetLabel(server_names[s]);
}
BENCHMARK(BM_ReceiveBinaryFrame)
    ->ArgNames({"server", "bytes"})
    ->ArgsProduct({{harness, node_ws}, {1 << 20, 64 << 20}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  oc::ignore_sigpipe();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (Peer& p : peers) {
    p.client.reset();
    if (p.stdin_pipe) oc::process_close(p.stdin_pipe);
  }
  for (int64_t n : {int64_t(1) << 20, int64_t(64) << 20}) {
    auto ours = throughput.find({harness, n}), theirs = throughput.find({node_ws, n});
    if (ours == throughput.end() || theirs == throughput.end()) continue;
    printf("%3lld MiB frames: ws_echo %.0f MB/s, node ws %.0f MB/s, ratio %.2f\n", (long long)(n >> 20),
           ours->second, theirs->second, ours->second / theirs->second);
  }
  return 0;
}
