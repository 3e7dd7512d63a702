/*
 * Lets a second start ask the running one to show itself. listen_for_knocks binds an owner-only
 * socket file and hands it to a detached thread in serve, which takes one connection at a time,
 * checks it with is_knock, closes it and only then calls on_knock. knock connects, sends the
 * single knock byte and closes.
 */
#include "platform/instance_knock.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/state_file.h"

namespace vade::platform {

namespace {

constexpr char kKnock = 'k';
// A knocker that connects and says nothing is not waited for longer.
constexpr int kKnockWaitMs = 2000;

// The path must fit with its terminating NUL, which the memcpy copies too. On Linux sun_path holds
// 108 bytes, so a 107-character path fits and a 108-character one is refused.
bool fill_address(const std::filesystem::path& file, sockaddr_un& address) {
  const std::string name = file.string();
  if (name.size() >= sizeof address.sun_path) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  return true;
}

// The peer runs as this user and sent exactly the knock.
bool is_knock(int conn) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid())
    return false;
  // A peer that connects and never writes is dropped after kKnockWaitMs. A poll interrupted by a
  // signal starts the full wait again.
  pollfd p{conn, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kKnockWaitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char bytes[2];
  ssize_t n;
  do {
    // Two bytes are asked for, so a first read holding more than the knock gives n == 2 and is
    // refused.
    n = ::recv(conn, bytes, sizeof bytes, 0);
  } while (n < 0 && errno == EINTR);
  return n == 1 && bytes[0] == kKnock;
}

void serve(int listener, std::function<void()> on_knock) {
  while (true) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: try again after a pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // The connection is closed before on_knock runs, so a slow handler never keeps the knocker
    // waiting. Knocks are handled strictly one after another.
    const bool knocked = is_knock(conn);
    ::close(conn);
    if (knocked) on_knock();
  }
}

}  // namespace

std::optional<std::string> listen_for_knocks(const std::filesystem::path& file,
                                             std::function<void()> on_knock) {
  sockaddr_un address;
  if (!fill_address(file, address)) return "the path " + file.string() + " is too long";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error_text(errno);
  // Left by an earlier holder that ended without cleaning up.
  ::unlink(file.c_str());
  // Nobody else may connect even before the chmod below.
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // errno is taken straight after bind, before umask and chmod can change it, so the error
  // reported is bind's own.
  const int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0 || ::chmod(file.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
    const int err = bound != 0 ? bind_error : errno;
    ::close(fd);
    return os_error_text(err);
  }
  std::thread(serve, fd, std::move(on_knock)).detach();
  return std::nullopt;
}

bool knock(const std::filesystem::path& file) {
  sockaddr_un address;
  if (!fill_address(file, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    ssize_t n;
    do {
      // MSG_NOSIGNAL turns a listener that has already closed into an EPIPE failure rather than a
      // SIGPIPE that would end this process.
      n = ::send(fd, &kKnock, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    sent = n == 1;
  }
  ::close(fd);
  return sent;
}

}  // namespace vade::platform
