/*
 * Implements the pipe transport over two raw descriptors. send appends the NUL terminator and
 * writes until every byte is out. receive keeps leftover bytes in buffer_ and hands out one
 * NUL-ended message per call, polling and reading more only when no whole message is buffered yet.
 */
#include "platform/devtools_pipe.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vade::platform {

DevtoolsPipe::DevtoolsPipe(int to_browser, int from_browser)
    : to_(to_browser), from_(from_browser) {}

DevtoolsPipe::~DevtoolsPipe() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
}

bool DevtoolsPipe::send(std::string_view message) {
  std::string framed(message);
  framed.push_back('\0');
  std::size_t done = 0;
  while (done < framed.size()) {
    const ssize_t n = ::write(to_, framed.data() + done, framed.size() - done);
    // A write interrupted by a signal is retried from the same offset.
    if (n < 0 && errno == EINTR) continue;
    // EPIPE too: SIGPIPE is ignored by the program.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

DevtoolsPipe::Read DevtoolsPipe::receive(std::string& message,
                                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Bytes after a message's NUL stay in buffer_, so one read that brought several messages gives
    // them out on later calls without waiting.
    const std::size_t end = buffer_.find('\0');
    if (end != std::string::npos) {
      message.assign(buffer_, 0, end);
      buffer_.erase(0, end + 1);
      return Read::message;
    }
    // The wait left is recomputed each round, so retries and partial reads never stretch past the
    // deadline: with a 100 ms timeout and 60 ms gone, poll waits 40 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return Read::timeout;
    pollfd p{from_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Read::closed;
    if (ready == 0) return Read::timeout;
    char chunk[16384];
    const ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the browser closed its end.
    if (n <= 0) return Read::closed;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace vade::platform
