// ws_echo PORT [--handshake-timeout MS] [--send-timeout MS]
// An echo server on the WebSocket module, for tests and benchmarks from
// outside the process. PORT 0 takes any free port; the port actually bound
// is printed as "listening PORT" on standard error once it accepts.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process.h"
#include "ws/echo_server.h"
#include "ws/ws.h"

namespace {

int number(const char* text, const char* what) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > 1 << 30) {
    fprintf(stderr, "ws_echo: invalid %s '%s'\n", what, text);
    exit(2);
  }
  return int(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    fprintf(stderr, "usage: ws_echo PORT [--handshake-timeout MS] [--send-timeout MS]\n");
    return 2;
  }
  int port = number(argv[1], "port");
  if (port > 65535) number("", "port");
  int handshake_ms = -1, send_ms = -1;  // the module's defaults
  for (int i = 2; i < argc; i += 2) {
    if (strcmp(argv[i], "--handshake-timeout") == 0) handshake_ms = number(argv[i + 1], "time-out");
    else if (strcmp(argv[i], "--send-timeout") == 0) send_ms = number(argv[i + 1], "time-out");
    else {
      fprintf(stderr, "ws_echo: unknown option '%s'\n", argv[i]);
      return 2;
    }
  }
  oc::ignore_sigpipe();
  oc::ws_set_timeouts(handshake_ms, send_ms);
  int listener = oc::ws_socket_open(port);
  if (listener < 0) {
    fprintf(stderr, "ws_echo: cannot bind port %d\n", port);
    return 1;
  }
  sockaddr_in address;
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  fprintf(stderr, "listening %d\n", ntohs(address.sin_port));
  fflush(stderr);
  for (;;) oc::echo_step(listener, -1);
}
