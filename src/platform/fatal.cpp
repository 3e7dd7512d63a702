#include "platform/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vade::platform {

void fatal_stop(std::string_view message) {
  // One write(2) so the line is not interleaved with other threads' output;
  // stdio buffers are bypassed on purpose, nothing else is flushed.
  std::string line(message);
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  std::_Exit(1);
}

}  // namespace vade::platform
