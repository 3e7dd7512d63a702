/*
 * Runs the loopback fakes declared in the header on plain POSIX sockets. LoopbackServer owns every
 * listening socket and thread. serve starts one polling accept thread per listener, and each
 * accepted connection gets its own thread running a static handler, which casts the base pointer
 * back to its class. Every loop checks one stop flag at least every 100 ms, so shut_down can set
 * the flag and join them all. FakeShoutcast2 and TcpTap only pick their ports and supply handlers,
 * recording what they see under mutex_ for the snapshot accessors.
 */
#include "broadcast/fake_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace vade::testing {

namespace {

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL makes a send to a peer that has already left fail with an error instead of raising
// SIGPIPE. The result is ignored because a fake has nothing to do about a lost answer.
void send_text(int fd, const std::string& text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

// ---- LoopbackServer -----------------------------------------------------------

LoopbackServer::~LoopbackServer() { shut_down(); }

// SO_REUSEADDR lets a port freed by an earlier test be bound again at once. The backlog of 16
// holds connections that arrive before the accept thread gets to them.
int LoopbackServer::open_listener(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// With port 0 the system picks the port, so getsockname is how the chosen number is learned.
std::uint16_t LoopbackServer::port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void LoopbackServer::serve(int listen_fd, void (*handle)(LoopbackServer*, int, int)) {
  // The listener is recorded so shut_down can close it. The lock keeps this push_back from racing
  // accept threads that are already adding connection threads.
  std::lock_guard lock(threads_mutex_);
  listeners_.push_back(listen_fd);
  threads_.emplace_back([this, listen_fd, handle] {
    while (!stopping()) {
      pollfd p{listen_fd, POLLIN, 0};
      // The 100 ms poll time-out bounds how long the loop takes to notice the stop flag.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Each connection thread is added under the same lock that shut_down takes to swap the list
      // out.
      std::lock_guard inner(threads_mutex_);
      threads_.emplace_back([this, fd, listen_fd, handle] {
        // The handler has the connection until it returns. The close after it means handlers must
        // not close fd themselves.
        handle(this, fd, listen_fd);
        ::close(fd);
      });
    }
  });
}

void LoopbackServer::shut_down() {
  // The flag is set first, so accept threads stop taking new connections while the joins run.
  stop_.store(true);
  // One pass is not enough, because an accept thread may add a connection thread after a swap. The
  // list is swapped out and joined again until a round finds it empty.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(threads_mutex_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (std::thread& t : threads) t.join();
  }
  // Listeners are closed only after every thread is joined, so no accept thread polls a closed
  // descriptor. A second call, as from the base destructor after a derived one, finds both lists
  // empty.
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
}

long LoopbackServer::read_some(int fd, char* buf, std::size_t size) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 100) <= 0) return -1;
  const ssize_t n = ::recv(fd, buf, size, 0);
  // EINTR and EAGAIN count as "nothing yet" (-1), so callers retry. Any other error is reported as
  // the end (0), the same as a peer that closed.
  if (n < 0) return errno == EINTR || errno == EAGAIN ? -1 : 0;
  return n;
}

std::optional<std::string> LoopbackServer::read_head(int fd) const {
  std::string head;
  char buf[4096];
  // The head may also hold bytes after the blank line that came in the same read.
  while (!stopping() && head.find("\r\n\r\n") == std::string::npos) {
    const long n = read_some(fd, buf, sizeof buf);
    // A close before the blank line gives nullopt. A stop returns whatever has arrived so far.
    if (n == 0) return std::nullopt;
    if (n > 0) head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

// ---- FakeShoutcast2 -----------------------------------------------------------

FakeShoutcast2::FakeShoutcast2(std::string accepted_line, std::string refusal)
    : accepted_line_(std::move(accepted_line)), refusal_(std::move(refusal)) {
  // The page port and the source port next to it.
  for (int tries = 0; tries < 50; ++tries) {
    // Port 0 lets the system choose the page port, and the source port must be the next number.
    // When that neighbour is taken, the page socket is closed and a new pair is tried, up to 50
    // times.
    const int page = open_listener(0);
    if (page < 0) continue;
    const std::uint16_t port = port_of(page);
    // At 65535 there is no next port, so that try fails without calling open_listener.
    const int source = port < 65535 ? open_listener(static_cast<std::uint16_t>(port + 1)) : -1;
    if (source < 0) {
      ::close(page);
      continue;
    }
    // port_ is set before serve starts any thread, so port() is right as soon as the constructor
    // returns.
    port_ = port;
    serve(page, &FakeShoutcast2::handle_page);
    serve(source, &FakeShoutcast2::handle_source);
    return;
  }
  throw std::runtime_error("no two neighbouring free ports");
}

FakeShoutcast2::~FakeShoutcast2() { shut_down(); }

void FakeShoutcast2::set_page(const std::string& target, std::string status_line,
                              std::string body) {
  std::lock_guard lock(mutex_);
  // A later set_page for the same target replaces the earlier answer.
  pages_[target] = {std::move(status_line), std::move(body)};
}

void FakeShoutcast2::stop_reading_sources() {
  std::lock_guard lock(mutex_);
  // A handler reads this flag once, right after sending "OK2". Sources already past that point are
  // not affected.
  mute_ = true;
}

void FakeShoutcast2::hang_up_sources_after(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Read once per source after its log-in, like mute_. 0 turns the hang-up off.
  hang_up_after_ = bytes;
}

std::vector<FakeShoutcast2::Source> FakeShoutcast2::sources() {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so the caller gets a consistent snapshot while handlers keep writing.
  return sources_;
}

std::vector<std::string> FakeShoutcast2::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeShoutcast2::handle_source(LoopbackServer* base, int fd, int) {
  auto* self = static_cast<FakeShoutcast2*>(base);
  // The source is registered first, under the lock, and later updates go through sources_[index]
  // under the lock. No reference is held across reads, because another source's push_back could
  // move the vector.
  std::size_t index = 0;
  {
    std::lock_guard lock(self->mutex_);
    index = self->sources_.size();
    self->sources_.push_back(Source{std::chrono::steady_clock::now(), {}, false, {}, {}});
  }
  // The password line, byte by byte so nothing after it is taken.
  std::string line;
  char c = 0;
  while (!self->stopping() && !line.ends_with('\n')) {
    // Reading one byte at a time leaves everything after the newline in the socket for the header
    // loop below. A client that closes first leaves a Source with an empty password line.
    const long n = read_some(fd, &c, 1);
    if (n == 0) return;
    if (n > 0) line.push_back(c);
  }
  // Trailing CR and LF are cut before comparing: "pw\r\n" becomes "pw", and a bare "\r\n" becomes
  // empty. The Source still keeps the line as received.
  const std::string password = line.substr(0, line.find_last_not_of("\r\n") + 1);
  const bool ok = password == self->accepted_line_;
  {
    std::lock_guard lock(self->mutex_);
    self->sources_[index].password_line = line;
    self->sources_[index].accepted = ok;
  }
  if (!ok) {
    // After the refusal the return lets the serving thread close the connection.
    send_text(fd, self->refusal_);
    return;
  }
  send_text(fd, "OK2\r\nicy-caps:11\r\n\r\n");
  bool mute = false;
  // Both settings are copied under the lock, so this source keeps the values it saw at log-in even
  // if a test changes them later.
  std::size_t hang_up_after = 0;
  {
    std::lock_guard lock(self->mutex_);
    mute = self->mute_;
    hang_up_after = self->hang_up_after_;
  }
  if (mute) {
    // The connection stays open; its bytes pile up unread.
    while (!self->stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }

  // Header lines up to the empty one, then audio until the source leaves.
  std::string pending;
  // Header lines can arrive split across reads, so partial lines wait in `pending`. Whatever
  // follows the empty line in the same read is already audio.
  bool in_headers = true;
  char buf[8192];
  while (!self->stopping()) {
    const long n = read_some(fd, buf, sizeof buf);
    if (n == 0) return;
    // A time-out only loops back to check the stop flag again.
    if (n < 0) continue;
    std::lock_guard lock(self->mutex_);
    Source& s = self->sources_[index];
    if (!in_headers) {
      s.audio.append(buf, static_cast<std::size_t>(n));
      // Returning makes the serving thread close the socket, which is the hang-up. The check runs
      // only on reads that come after the header block has ended.
      if (hang_up_after > 0 && s.audio.size() >= hang_up_after) return;
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    while (in_headers && (end = pending.find("\r\n")) != std::string::npos) {
      std::string header = pending.substr(0, end);
      // Removes the line together with its CR LF.
      pending.erase(0, end + 2);
      if (header.empty()) {
        in_headers = false;
        s.audio += pending;
      } else {
        s.headers.push_back(std::move(header));
      }
    }
  }
}

void FakeShoutcast2::handle_page(LoopbackServer* base, int fd, int) {
  auto* self = static_cast<FakeShoutcast2*>(base);
  // The page port serves one request per connection. The answer has no Content-Length, so the
  // serving thread closing the socket marks the end of the body.
  const std::optional<std::string> read = self->read_head(fd);
  if (!read) return;
  const std::string& head = *read;
  std::pair<std::string, std::string> page{"HTTP/1.0 404 Not Found", "<html>no</html>"};
  {
    std::lock_guard lock(self->mutex_);
    self->requests_.push_back(head);
    // "GET <target> HTTP/1.0"
    const std::size_t a = head.find(' ');
    const std::size_t b = a == std::string::npos ? a : head.find(' ', a + 1);
    if (b != std::string::npos) {
      auto it = self->pages_.find(head.substr(a + 1, b - a - 1));
      if (it != self->pages_.end()) page = it->second;
    }
  }
  send_text(fd, page.first + "\r\nContent-Type: text/html\r\n\r\n" + page.second);
}

// ---- TcpTap ---------------------------------------------------------------------

TcpTap::TcpTap(std::uint16_t target_port) : target_(target_port) {
  // Any free port will do for the tap. The constructor throws when none can be opened.
  const int fd = open_listener(0);
  if (fd < 0) throw std::runtime_error("cannot listen");
  port_ = port_of(fd);
  serve(fd, &TcpTap::handle);
}

TcpTap::~TcpTap() { shut_down(); }

std::vector<SteadyTime> TcpTap::accepted() {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void TcpTap::handle(LoopbackServer* base, int fd, int) {
  auto* self = static_cast<TcpTap*>(base);
  {
    std::lock_guard lock(self->mutex_);
    // The time is recorded before connecting onward, so an attempt still shows when the target
    // refuses. In that case the return makes the serving thread close the client.
    self->accepted_.push_back(std::chrono::steady_clock::now());
  }
  const int peer = connect_loopback(self->target_);
  if (peer < 0) return;
  // Both directions until either side ends.
  char buf[16384];
  while (!self->stopping()) {
    // Both sockets are polled with a 100 ms time-out, so the stop flag is seen even when neither
    // side sends.
    pollfd p[2] = {{fd, POLLIN, 0}, {peer, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    bool ended = false;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // A closed or failed side ends forwarding in both directions, as does a send that fails.
      if (n <= 0) {
        ended = true;
        break;
      }
      if (::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) ended = true;
    }
    if (ended) break;
  }
  ::close(peer);
}

}  // namespace vade::testing
