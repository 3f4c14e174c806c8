// Arbitrary client messages into the display server: lines of the input
// are messages from one of eight clients (first byte), some of them
// closes; then every subscribed command is replayed, failing or not.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "display/display.h"
#include "fake_viewer.h"
#include "ws/ws.h"

namespace {

bool initialised = false;
int control_int = 0;
double control_double = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oc;
  if (!initialised) {
    // No listening socket and no client slot: sends go nowhere. Subscriber
    // sockets are numbers that no descriptor of this process has.
    for (WsClient& c : client_socks) c.socket = -1;
    display_tables_init(-1, 0);
    display_control_internal(&control_int, "i", "an int", "i", 4, 0, 10);
    display_control_internal(&control_double, "d", nullptr, "d", 8, 1, -1);
    initialised = true;
  }
  test::fake_command = [](char* line) {
    if (strchr(line, 'x')) fputs("failed\n", stderr);
    return !strchr(line, 'f');
  };
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at < input.size()) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    int socket = 100000 + (uint8_t(line[0]) & 7);
    int type = uint8_t(line[0]) & 0x80 ? ws_event_binary : ws_event_text;
    if ((uint8_t(line[0]) & 0x70) == 0x70) {
      display_onclose(socket);
      continue;
    }
    std::string message = line.substr(1);
    display_onmessage(socket, message.empty() ? nullptr : message.c_str(), type);
  }
  display_update(INT_MAX);
  // Every stored list is non-empty and holds each socket once.
  for (const auto& entry : *Display.commands) {
    if (entry.second[0].socket == -1) __builtin_trap();
  }
  for (int s = 0; s < 8; s++) display_onclose(100000 + s);
  if (!Display.commands->empty()) __builtin_trap();
  return 0;
}
