// ws_echo PORT [--handshake-timeout MS] [--send-timeout MS] [--until-stdin-closes]
// An echo server on the WebSocket module, for tests and benchmarks from
// outside the process. PORT 0 takes any free port; the port actually bound
// is printed as "listening PORT" on standard error once it accepts. With
// --until-stdin-closes it ends when its standard input reaches end of file,
// so that a parent holding a pipe to it can stop it.
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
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
  bool until_stdin_closes = argc > 2 && strcmp(argv[argc - 1], "--until-stdin-closes") == 0;
  if (until_stdin_closes) argc--;
  if (argc < 2 || argc % 2 != 0) {
    fprintf(stderr, "usage: ws_echo PORT [--handshake-timeout MS] [--send-timeout MS] [--until-stdin-closes]\n");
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
  if (!until_stdin_closes)
    for (;;) oc::echo_step(listener, -1);
  for (;;) {
    oc::echo_step(listener, 200);
    pollfd in = {0, POLLIN, 0};
    char c;
    if (poll(&in, 1, 0) > 0 && read(0, &c, 1) <= 0) return 0;
  }
}
