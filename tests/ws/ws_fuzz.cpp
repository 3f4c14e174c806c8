// Arbitrary bytes as one client's whole stream, over loopback TCP into the
// real server: the handshake, then frames. An input whose first byte is odd
// gets a valid handshake put in front, so that most runs reach the frames.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "process.h"
#include "ws/test_client.h"
#include "ws/ws.h"

namespace {

int listener = -1;
int port = 0;

void free_events(oc::WsEvent* events) {
  for (oc::WsEvent* e = events; e && e->socket != -1; e++) free(e->message);
  free(events);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (listener < 0) {
    oc::ignore_sigpipe();
    listener = oc::ws_socket_open(0);
    if (listener < 0) abort();
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  std::string stream;
  if (size > 0 && (data[0] & 1)) stream = oc::test::sample_request();
  stream.append(reinterpret_cast<const char*>(data), size);

  oc::test::TestClient client(port);
  if (client.fd < 0) {
    perror("ws_fuzz: connect");
    abort();
  }
  // Ended by a reset, never by our FIN: no TIME_WAIT piles up across runs.
  linger no_linger = {1, 0};
  setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  fcntl(client.fd, F_SETFL, O_NONBLOCK);

  // Serve until the server has read every byte or closed the connection,
  // draining what it sends so that it never waits on us.
  char sink[4096];
  size_t sent = 0;
  for (int round = 0; round < 2000; round++) {
    if (sent < stream.size()) {
      ssize_t n = send(client.fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      else if (errno != EAGAIN && errno != EINTR) break;
    }
    free_events(oc::ws_socket_poll(listener, 0));
    ssize_t r;
    while ((r = recv(client.fd, sink, sizeof sink, 0)) > 0) {
    }
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
    int served = -1;
    for (const oc::WsClient& c : oc::client_socks)
      if (c.socket >= 0) served = c.socket;
    int unread = 0;
    if (served >= 0) ioctl(served, FIONREAD, &unread);
    if (sent == stream.size() && (served < 0 || unread == 0)) break;
  }
  for (oc::WsClient& c : oc::client_socks) oc::ws_release_client(c.socket);
  return 0;
}
