// Waiting for a file descriptor to become readable or writable, with a
// deadline, through poll(2); an interrupted wait goes on.
//
// Thread rules: none; the descriptor is the caller's.
#pragma once

#include <chrono>

namespace vade::platform {

// 0 once `fd` is ready for `events` (POLLIN, POLLOUT, ...), ETIMEDOUT when
// the deadline passes first, else the errno value of the failed poll.
int wait_fd_until(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace vade::platform
