#include "platform/fd_wait.h"

#include <poll.h>

#include <cerrno>

namespace vade::platform {

int wait_fd_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up, so a wait never ends just before its deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
    if (r > 0) return 0;
    if (r == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

}  // namespace vade::platform
