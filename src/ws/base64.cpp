// base64 (RFC 4648) with line feeds, as the handshake reply uses it.
#include <cstdint>
#include <cstdlib>

#include "ws/ws.h"

namespace oc {

namespace {

const char alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t line_length = 72;

// Value of a base64 character, -1 for '=', -2 outside the alphabet.
int decode_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return -1;
  return -2;
}

}  // namespace

char* base64_encode(const unsigned char* data, size_t length, size_t* out_length) {
  // Keeps length * 4 below from wrapping round.
  if (length >= SIZE_MAX / 4) return nullptr;
  // An upper bound whose slack also pays for the closing line feed. For 20 bytes it gives 30, and
  // 31 with the NUL, while the output takes 28 characters, a line feed and the NUL.
  size_t chars = length * 4 / 3 + 4;
  size_t size = chars + chars / line_length + 1;
  if (size < chars) return nullptr;
  char* out = static_cast<char*>(malloc(size));
  if (!out) return nullptr;

  char* pos = out;
  size_t line = 0;
  auto put = [&](char c) {
    *pos++ = c;
    // A line that fills up is ended here and the count restarts, so the check after the tail adds
    // no second line feed.
    if (++line >= line_length) {
      *pos++ = '\n';
      line = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    put(alphabet[v >> 18 & 63]);
    put(alphabet[v >> 12 & 63]);
    put(alphabet[v >> 6 & 63]);
    put(alphabet[v & 63]);
  }
  // One leftover byte becomes two characters and "==", two become three and "=". The byte 'M'
  // (0x4D) gives "TQ==".
  if (i < length) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < length) v |= uint32_t(data[i + 1]) << 8;
    put(alphabet[v >> 18 & 63]);
    put(alphabet[v >> 12 & 63]);
    put(i + 1 < length ? alphabet[v >> 6 & 63] : '=');
    put('=');
  }
  if (line > 0) *pos++ = '\n';
  *pos = '\0';
  if (out_length) *out_length = size_t(pos - out);
  return out;
}

// Returns a malloc'd block that is not NUL-terminated, or null when the input is malformed or
// memory runs out.
unsigned char* base64_decode(const unsigned char* text, size_t length, size_t* out_length) {
  size_t kept = 0;
  // Counts '=' but not line feeds or other foreign characters, so wrapped text decodes and the
  // buffer can be sized before decoding.
  for (size_t i = 0; i < length; i++)
    if (decode_value(text[i]) != -2) kept++;
  if (kept == 0 || kept % 4 != 0) return nullptr;

  unsigned char* out = static_cast<unsigned char*>(malloc(kept / 4 * 3));
  if (!out) return nullptr;
  size_t n = 0;
  int group[4];
  int have = 0;
  for (size_t i = 0; i < length; i++) {
    int v = decode_value(text[i]);
    if (v == -2) continue;
    group[have++] = v;
    if (have < 4) continue;
    have = 0;
    int pads = 0;
    for (int g : group) pads += g == -1;
    uint32_t bits = 0;
    // Padding counts as zero bits: "TQ==" gives 19, 16, 0, 0, hence 0x4D0000, of which only the
    // top byte is kept.
    for (int g : group) bits = bits << 6 | uint32_t(g < 0 ? 0 : g);
    if (pads > 2) {
      free(out);
      return nullptr;
    }
    out[n++] = bits >> 16 & 0xFF;
    if (pads < 2) out[n++] = bits >> 8 & 0xFF;
    if (pads < 1) out[n++] = bits & 0xFF;
    if (pads > 0) break;  // the first padded group ends the data
  }
  if (out_length) *out_length = n;
  return out;
}

}  // namespace oc
