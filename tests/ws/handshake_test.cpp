// The handshake's building blocks: SHA-1, base64, the accept value, the
// reply and the Origin check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ws/test_client.h"
#include "ws/ws.h"

namespace oc {
namespace {

// Writes the high half of each byte first, in upper case to match the expected digests: 0xA9
// becomes "A9".
std::string hex(const unsigned char* d, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// The lengths exercise the padding of 64-byte blocks. The 56-character text needs 9 more bytes for
// the end marker and length, 65 in all, so it spills into a second block; the 640 bytes of the
// repeated text fill ten blocks exactly and leave the padding a block of its own.
TEST(Sha1, Rfc3174Vectors) {
  std::string repeated;
  for (int i = 0; i < 80; i++) repeated += "01234567";
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
      {repeated, "DEA356A2CDDD90C7A7ECEDC5EBB563934F460452"},
  };
  for (const Case& c : cases) {
    unsigned char d[20];
    sha1_digest(c.text.data(), c.text.size(), d);
    // The failure message shows only the first 20 characters, since one text is a million long.
    EXPECT_EQ(hex(d, 20), c.digest) << c.text.substr(0, 20);
  }
}

TEST(Base64, EncodeTable) {
  std::string xs;  // 72 characters: the encoding of 54 'x'
  for (int i = 0; i < 18; i++) xs += "eHh4";
  struct Case {
    std::string data;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg==\n"},
      {"fo", "Zm8=\n"},
      {"foo", "Zm9v\n"},
      {"foobar", "Zm9vYmFy\n"},
      {std::string(54, 'x'), xs + "\n"},         // one full line, one line feed
      {std::string(55, 'x'), xs + "\neA==\n"},
  };
  for (const Case& c : cases) {
    // Starts at a value that no case expects, so the empty input also proves that the length is
    // written, as 0.
    size_t n = 99;
    char* out = base64_encode(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size(), &n);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), c.text) << c.data.size() << " bytes";
    EXPECT_EQ(n, c.text.size());
    free(out);
  }
  // With a null data pointer the size has to be refused before any byte is read.
  EXPECT_EQ(base64_encode(nullptr, SIZE_MAX / 2, nullptr), nullptr);
}

// The group-of-4 rule applies to what remains after skipping: "Zm9v\nYmE=\n" has 10 characters,
// but 8 without its line feeds, which makes two groups. Empty text counts as invalid, although the
// encoder accepts empty data.
TEST(Base64, DecodeTable) {
  struct Case {
    std::string text;
    bool valid;
    std::string data;
  } cases[] = {
      {"Zm9vYmFy", true, "foobar"},
      {"Zm9v\nYmE=\n", true, "fooba"},
      {"Zg==", true, "f"},
      {"Zg==Zm9v", true, "f"},         // the first padded group ends the data
      {"Z g = = ", true, "f"},         // outside the alphabet: skipped
      {"", false, ""},
      {"Zm9", false, ""},              // not a multiple of 4
      {"Z===", false, ""},             // three pads
      {"!!!!", false, ""},
  };
  for (const Case& c : cases) {
    size_t n = 0;
    unsigned char* out = base64_decode(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size(), &n);
    EXPECT_EQ(out != nullptr, c.valid) << c.text;
    // The length and bytes are compared only on success; a refused text gives a null pointer,
    // which free() accepts.
    if (out) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.data) << c.text;
    }
    free(out);
  }
}

TEST(Handshake, AcceptOfTheSampleKey) {
  char* accept = nullptr;
  ASSERT_EQ(get_handshake_accept("dGhlIHNhbXBsZSBub25jZQ==", &accept), 0);
  EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  free(accept);
  EXPECT_EQ(get_handshake_accept(nullptr, &accept), -1);
}

TEST(Handshake, ResponseBytes) {
  std::string request = test::sample_request();
  char* reply = nullptr;
  ASSERT_EQ(get_handshake_response(request.data(), &reply), 0);
  EXPECT_EQ(std::string(reply), test::sample_reply);
  // Counts the bytes up to the terminating zero: 34 + 20 + 21 for the first three lines and 54 for
  // the accept line with the blank line after it.
  EXPECT_EQ(strlen(reply), 129u);
  free(reply);

  const char* refused[] = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",                                    // no key
      "GET / HTTP/1.1\r\nSec-WebSocket-Key:dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",  // no space
      "GET / HTTP/1.1\r\nSec-WebSocket-Key:   \r\n\r\n",                     // no key word
      "GET / HTTP/1.1\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
  };
  for (const char* r : refused) {
    // The function is handed a writable buffer, which a string literal is not.
    std::string copy = r;
    // Cleared for each case, because the pointer left from the previous reply has been freed and
    // would hide whether a refusal leaves it untouched.
    reply = nullptr;
    EXPECT_EQ(get_handshake_response(copy.data(), &reply), -1) << r;
    EXPECT_EQ(reply, nullptr);
  }
}

// An origin is scheme, host and port, with letters lowered, the path dropped and the scheme's
// default port left out: 80 goes for http and 443 for https, while 8443 stays. The brackets keep
// the colons of an IPv6 address apart from the port's. An empty result means the URL has no usable
// origin, as with another scheme, an empty host, a port above 65535 or a user name.
TEST(Origin, UrlOrigins) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"http://127.0.0.1:8000/three.js/editor/index.html?ws://h:7100", "http://127.0.0.1:8000"},
      {"HTTP://Viewer.Example", "http://viewer.example"},
      {"http://viewer.example:80/", "http://viewer.example"},
      {"https://viewer.example:443", "https://viewer.example"},
      {"https://viewer.example:8443", "https://viewer.example:8443"},
      {"http://[::1]:8000/x", "http://[::1]:8000"},
      {"http://[::1]/x", "http://[::1]"},
      {"null", ""},
      {"file:///home/a.html", ""},
      {"http://", ""},
      {"http://host:99999", ""},
      {"http://user@host", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(Origin, RequestsAgainstTheClientPage) {
  // client_page() reads the environment once, so this case sets it first.
  setenv("OCULEN_CLIENT_PAGE", "http://viewer.example:8000/pages", 1);
  // Stops the test if client_page() was already called in this process, since the variable set
  // above would then have no effect and the table would be checked against another page.
  ASSERT_EQ(client_page(), "http://viewer.example:8000/pages");
  struct Case {
    const char* headers;
    bool allowed;
    const char* refused;  // the value reported when refused
  } cases[] = {
      {"", true, ""},
      {"Origin: http://viewer.example:8000\r\n", true, ""},
      {"origin:http://VIEWER.example:8000\r\n", true, ""},
      {"Origin: http://viewer.example:8001\r\n", false, "http://viewer.example:8001"},
      {"Origin: https://viewer.example:8000 \r\n", false, "https://viewer.example:8000"},
      {"Origin: http://evil.example\r\n", false, "http://evil.example"},
      {"Origin: null\r\n", false, "null"},
      {"Origin:\r\n", false, ""},
      {"X-Origin: http://evil.example\r\n", true, ""},
  };
  // Only the page's origin counts, not its path, so a different port or scheme is enough for a
  // refusal. A request without the header is allowed, and X-Origin does not count as one.
  for (const Case& c : cases) {
    std::string r = test::sample_request(c.headers);
    // Fresh for each case, so an allowed request shows that it reports nothing. An empty Origin is
    // refused with an empty value too, so only the return value tells the two apart.
    std::string refused;
    EXPECT_EQ(handshake_origin_allowed(r.data(), r.size(), &refused), c.allowed) << c.headers;
    EXPECT_EQ(refused, c.refused) << c.headers;
  }
}

}  // namespace
}  // namespace oc
