// The opening handshake: the 101 reply and the check of a browser's Origin.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ws/ws.h"

namespace oc {

namespace {

const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t key_chars = 24;  // base64 of the 16-byte nonce

}  // namespace

// Hashes the key followed by guid with SHA-1 and encodes the digest in base64. On success *accept
// is a malloc'd string the caller must free; on failure it is left untouched.
int get_handshake_accept(const char* key, char** accept) {
  if (!key) return -1;
  // The cap keeps the key within text, whatever the length of the token passed in.
  size_t key_length = strnlen(key, key_chars);
  char text[key_chars + sizeof guid];
  memcpy(text, key, key_length);
  memcpy(text + key_length, guid, sizeof guid - 1);
  unsigned char digest[20];
  sha1_digest(text, key_length + sizeof guid - 1, digest);

  size_t length = 0;
  char* encoded = base64_encode(digest, sizeof digest, &length);
  if (!encoded) return -1;
  // base64_encode ends its output with a line feed, which would split the reply header. The
  // 20-byte digest gives 29 characters, cut here to 28.
  if (length > 0 && encoded[length - 1] == '\n') encoded[--length] = '\0';
  *accept = encoded;
  return 0;
}

// strtok_r writes NULs into request, so callers must pass a terminated copy they can spare. The
// reply is malloc'd and passes to the caller.
int get_handshake_response(char* request, char** response) {
  char* save = nullptr;
  char* line = strtok_r(request, "\r\n", &save);
  while (line && !strstr(line, "Sec-WebSocket-Key")) line = strtok_r(nullptr, "\r\n", &save);
  if (!line) return -1;

  char* words = nullptr;
  // The first word is the header name with its colon; the next one is the key.
  strtok_r(line, " ", &words);
  char* key = strtok_r(nullptr, " ", &words);
  if (!key) return -1;

  char* accept = nullptr;
  if (get_handshake_accept(key, &accept) != 0) return -1;
  static const char head[] =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  size_t accept_length = strlen(accept);
  // The 5 covers the blank line that ends the headers, "\r\n\r\n", and its NUL.
  char* reply = static_cast<char*>(malloc(sizeof head - 1 + accept_length + 5));
  if (!reply) {
    free(accept);
    return -1;
  }
  memcpy(reply, head, sizeof head - 1);
  memcpy(reply + sizeof head - 1, accept, accept_length);
  memcpy(reply + sizeof head - 1 + accept_length, "\r\n\r\n", 5);
  free(accept);
  *response = reply;
  return 0;
}

std::string url_origin(const std::string& url) {
  size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = char(tolower(static_cast<unsigned char>(c)));
  const char* default_port;
  if (scheme == "http" || scheme == "ws") default_port = "80";
  else if (scheme == "https" || scheme == "wss") default_port = "443";
  else return "";

  size_t start = colon + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.empty() || authority.find('@') != std::string::npos) return "";
  for (char& c : authority) c = char(tolower(static_cast<unsigned char>(c)));

  // The port follows the last colon outside an IPv6 literal's brackets.
  std::string host = authority, port;
  size_t bracket = authority.rfind(']');
  size_t port_colon = authority.rfind(':');
  // In "[::1]" the last colon lies inside the brackets, so there is no port; in "[::1]:8080" it
  // lies behind them.
  if (port_colon != std::string::npos && (bracket == std::string::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
    // The digit and length tests come first, so std::stoi can neither throw nor overflow.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535)
      return "";
    // Strips leading zeros but keeps the last digit: "0080" becomes "80" and "000" becomes "0".
    port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
  }
  if (host.empty()) return "";
  std::string origin = scheme + "://" + host;
  if (!port.empty() && port != default_port) origin += ":" + port;
  return origin;
}

// The first Origin line decides; a request without one is allowed, as clients other than browsers
// need not send it. Reading is bounded by length, so request needs no NUL.
bool handshake_origin_allowed(const char* request, size_t length, std::string* refused) {
  static const char name[] = "origin:";
  const char* end = request + length;
  for (const char* line = request; line < end;) {
    const char* eol = static_cast<const char*>(memchr(line, '\n', size_t(end - line)));
    if (!eol) eol = end;
    if (size_t(eol - line) >= sizeof name - 1 && strncasecmp(line, name, sizeof name - 1) == 0) {
      const char* value = line + sizeof name - 1;
      const char* value_end = eol;
      while (value < value_end && (*value == ' ' || *value == '\t')) value++;
      while (value_end > value && (value_end[-1] == '\r' || value_end[-1] == ' ' || value_end[-1] == '\t'))
        value_end--;
      std::string origin = url_origin(std::string(value, value_end));
      // An Origin of "null" reduces to an empty string; the emptiness test stops it from matching
      // a client page that also has no usable origin.
      bool allowed = !origin.empty() && origin == url_origin(client_page());
      // Hands back the trimmed header text rather than its reduced form, so the report shows what
      // was sent.
      if (!allowed && refused) refused->assign(value, value_end);
      return allowed;
    }
    line = eol + 1;
  }
  return true;
}

// The environment is read on the first call only; later changes have no effect. An unset or empty
// variable selects the default.
const std::string& client_page() {
  static const std::string page = [] {
    const char* env = getenv("OCULEN_CLIENT_PAGE");
    return std::string(env && *env ? env : OCULEN_CLIENT_PAGE_DEFAULT);
  }();
  return page;
}

}  // namespace oc
