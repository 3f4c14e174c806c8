// The echo service the WebSocket tests and benchmarks talk to: every text
// or binary message goes back to its sender as one frame of the same type,
// except the text "send N", answered by one binary frame of N zero bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace oc {

struct EchoEvent {
  int socket;
  int type;
  uint64_t size;
};

// One service step of the echo server on `listener`; returns the events it
// handled. A client whose echo cannot be sent is released.
std::vector<EchoEvent> echo_step(int listener, int timeout);

}  // namespace oc
