// Aggregate rate of binary frames from the WebSocket module to 1 and to 8
// clients at once, against the Node `ws` server sending the same frames to
// the same raw clients. In each round every client asks for one frame
// ("send N"), each on its own thread, and reads all of it; both servers
// send every client the same payload, held once.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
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
constexpr int max_clients = 8;
struct Peer {
  FILE* stdin_pipe = nullptr;
  int port = 0;
  std::vector<std::unique_ptr<TestClient>> clients;
};
Peer peers[2];
bool start(Server s);

// The peer's first `n` clients, connected on first use; null when the
// server cannot be started.
std::vector<std::unique_ptr<TestClient>>* connect_to(Server s, int n) {
  Peer& p = peers[s];
  if (!p.stdin_pipe && !start(s)) return nullptr;
  while (int(p.clients.size()) < n) {
    auto c = std::make_unique<TestClient>(p.port, 30000);
    if (c->fd < 0 || !c->handshake()) return nullptr;
    p.clients.push_back(std::move(c));
  }
  return &p.clients;
}

bool start(Server s) {
  Peer& p = peers[s];
  int port = free_port();
  std::vector<std::string> argv =
      s == harness ? std::vector<std::string>{WS_ECHO_PATH, std::to_string(port), "--until-stdin-closes"}
                   : std::vector<std::string>{NODE_PATH, WS_NODE_SERVER, std::to_string(port)};
  p.stdin_pipe = oc::process_open(argv, "w", {"", false, true});
  if (!p.stdin_pipe) return false;
  p.port = port;
  for (int i = 0; i < 100; i++) {
    auto c = std::make_unique<TestClient>(port, 30000);
    if (c->fd >= 0 && c->handshake()) {
      p.clients.push_back(std::move(c));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Reads one binary frame of `n` payload bytes; the payload is taken off
// the socket without being copied out (MSG_TRUNC), so that what is timed is
// the server's sending rather than the readers' copying.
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
    ssize_t r = recv(c.fd, scratch.data(), std::min<uint64_t>(n, scratch.size()), MSG_TRUNC);
    if (r <= 0) return false;
    n -= uint64_t(r);
  }
  return true;
}

// Aggregate MB/s per (server, clients, frame size), one per repetition.
std::map<std::tuple<int, int, int64_t>, std::vector<double>> throughput;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_AggregateSendRate(benchmark::State& state) {
  Server s = Server(state.range(0));
  int n = int(state.range(1));
  int64_t size = state.range(2);
  auto* clients = connect_to(s, n);
  if (!clients) {
    state.SkipWithError(s == harness ? "ws_echo did not start" : "node or its ws package is missing");
    return;
  }
  std::string request = oc::test::text_frame("send " + std::to_string(size));
  std::vector<std::vector<char>> scratch(size_t(n), std::vector<char>(1 << 20));
  auto t0 = std::chrono::steady_clock::now();
  int64_t frames = 0;
  for (auto _ : state) {
    std::vector<char> ok(size_t(n), 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < n; i++)
      readers.emplace_back([&, i] {
        const TestClient& c = *(*clients)[size_t(i)];
        ok[size_t(i)] = c.send_raw(request) && receive_frame(c, uint64_t(size), scratch[size_t(i)]);
      });
    for (std::thread& t : readers) t.join();
    for (char k : ok)
      if (!k) {
        state.SkipWithError("frame lost");
        return;
      }
    frames += n;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  throughput[{s, n, size}].push_back(double(frames * size) / seconds / 1e6);
  state.SetBytesProcessed(frames * size);
  state.SetLabel(server_names[s]);
}

constexpr int64_t small_frame = 1300000;   // 1.3 MB
constexpr int64_t large_frame = 84000000;  // 84 MB
BENCHMARK(BM_AggregateSendRate)
    ->ArgNames({"server", "clients", "bytes"})
    ->ArgsProduct({{harness, node_ws}, {1, max_clients}, {small_frame, large_frame}})
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  oc::ignore_sigpipe();
  // The two servers' repetitions run interleaved, so that a change in the
  // machine's load falls on both alike.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (Peer& p : peers) {
    p.clients.clear();
    if (p.stdin_pipe) oc::process_close(p.stdin_pipe);
  }
  for (int n : {1, max_clients})
    for (int64_t size : {small_frame, large_frame}) {
      auto ours = throughput.find({harness, n, size}), theirs = throughput.find({node_ws, n, size});
      if (ours == throughput.end() || theirs == throughput.end()) continue;
      double a = median(ours->second), b = median(theirs->second);
      printf("%d client%s, %.1f MB frames: ws_echo %.0f MB/s, node ws %.0f MB/s, ratio %.2f (medians)\n", n,
             n > 1 ? "s" : "", double(size) / 1e6, a, b, a / b);
    }
  return 0;
}
