// SHA-1 through libcrypto: the one digest the handshake needs.
#include <openssl/evp.h>

#include "check.h"
#include "ws/ws.h"

namespace oc {

void sha1_digest(const void* data, size_t length, unsigned char digest[20]) {
  unsigned int size = 0;
  // Cannot fail for SHA-1 short of memory exhaustion inside libcrypto.
  OC_CHECK(EVP_Digest(data, length, digest, &size, EVP_sha1(), nullptr) == 1);
  OC_CHECK(size == 20);
}

}  // namespace oc
