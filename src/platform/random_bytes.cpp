/*
 * Fills a string of `n` bytes from getrandom, retrying after interruptions and short reads.
 */
#include "platform/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

namespace vade::platform {

std::optional<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // A short read only moves the offset on; the loop asks again for the rest.
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace vade::platform
