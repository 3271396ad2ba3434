/*
 * Draws four random bytes from the kernel, or from OpenSSL if that call fails, and turns them into
 * a zero-padded six-digit decimal code.
 */
#include "state/pairing_code.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zl::localcode {

std::string Generate() {
  unsigned char bytes[4] = {};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop keeps filling from
  // `got` until all four are in.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // The kernel call is unavailable: OpenSSL's generator draws from the same source.
      if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
      break;
    }
  }
  std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                        (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1000000u));
  return text;
}

}  // namespace zl::localcode
