/*
 * Fills a buffer with random bytes from getrandom, looping because a call may deliver fewer bytes
 * than asked or be interrupted by a signal. Returning at all means the whole buffer was filled.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/messages.hpp"

namespace qv::platform {

void fill_random(std::span<std::byte> out) {
  std::size_t used = 0;
  while (used < out.size()) {
    ssize_t n = ::getrandom(out.data() + used, out.size() - used, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs(msg::kNoSecureRandom, stderr);
      std::abort();
    }
    used += static_cast<std::size_t>(n);
  }
}

}  // namespace qv::platform
