// Streaming result frames: display_update runs a command that captures
// `n` line vertices and sends the frame, piece by piece from the capture
// arrays, to one client that drains it on another thread. Beside it, the
// same bytes assembled in one buffer first and sent as one frame.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "display/display.h"
#include "display/fake_viewer.h"
#include "ws/test_client.h"
#include "ws/ws.h"

namespace {

using namespace oc;
using test::TestClient;

int vertices = 0;

bool draw_lines(char*) {
  for (int i = 0; i < vertices; i++) {
    test::fake_vertex(float(i), 1, 2, 3);
    test::fake_index(i);
  }
  VertexBuffer.type = 0;
  return true;
}

struct Harness {
  std::unique_ptr<TestClient> client;
  Harness() {
    test::fake_reset();
    test::fake_command = draw_lines;
    int sock = ws_socket_open(0);
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(sock, reinterpret_cast<sockaddr*>(&a), &n);
    display_tables_init(sock, ntohs(a.sin_port));
    ws_set_timeouts(-1, 10000);
    client = std::make_unique<TestClient>(ntohs(a.sin_port));
    client->send_raw(test::sample_request());
    while (!display_poll(100)) {
    }
    client->recv_reply();
    client->read_frame();  // interface
    client->read_frame();  // controls
  }
};

Harness& harness() {
  static Harness h;
  return h;
}

// Subscribes the client again so that the next update serves it.
void resubscribe(Harness& h) {
  h.client->send_raw(test::text_frame("-lines();"));
  h.client->send_raw(test::text_frame("+lines();"));
  int events = 0;
  while (events < 2) events += display_poll(100);
}

void BM_StreamedResultFrame(benchmark::State& state) {
  Harness& h = harness();
  vertices = int(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    resubscribe(h);
    state.ResumeTiming();
    std::thread reader([&] { bytes = h.client->read_frame().payload.size(); });
    display_update(INT_MAX);
    reader.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["frame_MB"] = double(bytes) / 1e6;
}

void BM_AssembledFrame(benchmark::State& state) {
  Harness& h = harness();
  vertices = int(state.range(0));
  int socket = -1;
  for (const WsClient& c : client_socks)
    if (c.socket >= 0) socket = c.socket;
  size_t bytes = 0;
  for (auto _ : state) {
    // The same capture, then the frame copied into one buffer and sent.
    VertexBuffer.position = array_new();
    VertexBuffer.normal = array_new();
    VertexBuffer.color = array_new();
    VertexBuffer.index = array_new();
    char line[] = "lines();";
    draw_lines(line);
    std::string frame(40, '\0');
    for (Array* a : {VertexBuffer.position, VertexBuffer.normal, VertexBuffer.color, VertexBuffer.index})
      frame.append(static_cast<const char*>(a->data), size_t(a->length));
    std::thread reader([&] { bytes = h.client->read_frame().payload.size(); });
    ws_sendframe_bin(socket, frame.data(), long(frame.size()), 0);
    reader.join();
    for (Array** a : {&VertexBuffer.position, &VertexBuffer.normal, &VertexBuffer.color, &VertexBuffer.index}) {
      array_free(*a);
      *a = nullptr;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

BENCHMARK(BM_StreamedResultFrame)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembledFrame)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
