/*
 * Serves HTTP/1.x on one epoll thread. Loop accepts connections, reads each request's head and its
 * Content-Length or chunked body into a Conn, and hands the request to the handler in dispatch.
 * The handler answers through a Responder: on the server thread the answer goes to
 * Completions::local and is sent as soon as handle() returns; from another thread it is queued
 * under the lock and the loop is woken through an eventfd. Answers come from memory, from a file
 * through sendfile, or from a BodyPipe that another thread fills. Deadlines, a per-turn write
 * budget and eviction bound what one client holds.
 */
#include "shell/bridge_net.h"
#include "platform/mutex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "platform/text.h"

namespace vade::shell {

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kBadRequestText = "The request is not valid HTTP.";
constexpr const char* kLengthRequiredText = "The request does not state its length.";
constexpr const char* kTooLargeText = "The request is too large.";
constexpr const char* kFailedText = "The page bridge failed on this request.";
constexpr const char* kHeadTooLargeText = "The request's header is too large.";
// Size of one recv into the shared buffer; an emptied input buffer whose capacity has grown past
// this is shrunk back.
constexpr std::size_t kReadChunk = 64u << 10;
// Reads per readiness event, so one fast sender cannot starve the rest.
constexpr int kReadsPerEvent = 16;
// After a request body larger than this, the memory the allocator keeps
// goes back to the system: a few large bodies would otherwise leave the
// process hundreds of megabytes larger for good.
constexpr std::size_t kTrimAfter = 1u << 20;
constexpr std::chrono::milliseconds kTrimDelay{50};
// The epoll ids 0 and 1 mark the listening socket and the wake eventfd; connection ids start at 2,
// so they never collide with these.
constexpr std::uint64_t kListenId = 0;
constexpr std::uint64_t kWakeId = 1;

// True when a comma-separated header value holds `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  // Splits on commas and compares each trimmed piece: "keep-alive, Close" holds "close". substr(0,
  // npos) takes the last piece.
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (platform::equals_ascii_nocase(platform::trim(value.substr(0, comma), platform::Blank::http), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Visible ASCII minus the HTTP separators; a method or header name with a space, control byte,
// quote or bracket fails parse_head.
bool is_token_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != '/' &&
         c != ';' && c != '<' && c != '=' && c != '>' && c != '?' && c != '@' && c != '[' &&
         c != '\\' && c != ']' && c != '{' && c != '}' && c != '"';
}

// Any code not listed gets the word "Status", so the status line stays well formed.
std::string_view reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// --- requests and responses ----------------------------------------------------

const std::string* HttpRequest::header(std::string_view name) const {
  // Case-insensitive, first match wins; null when the header is absent. header_count is there to
  // spot repeats.
  for (const auto& [n, v] : headers) {
    if (platform::equals_ascii_nocase(n, name)) return &v;
  }
  return nullptr;
}

std::size_t HttpRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& [n, v] : headers) count += platform::equals_ascii_nocase(n, name) ? 1 : 0;
  return count;
}

// file_fd is exchanged for -1, so the moved-from object's destructor does not close the descriptor
// it handed over.
HttpResponse::HttpResponse(HttpResponse&& o) noexcept
    : status(o.status),
      content_type(std::move(o.content_type)),
      headers(std::move(o.headers)),
      body(std::move(o.body)),
      view(o.view),
      file_fd(std::exchange(o.file_fd, -1)),
      file_offset(o.file_offset),
      file_length(o.file_length),
      pipe(std::move(o.pipe)),
      pipe_length(o.pipe_length) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
  if (this != &o) {
    // The descriptor and pipe this object held are released first; closing the pipe also wakes a
    // writer blocked on it.
    if (file_fd >= 0) ::close(file_fd);
    if (pipe) pipe->close();
    status = o.status;
    content_type = std::move(o.content_type);
    headers = std::move(o.headers);
    body = std::move(o.body);
    view = o.view;
    file_fd = std::exchange(o.file_fd, -1);
    file_offset = o.file_offset;
    file_length = o.file_length;
    pipe = std::move(o.pipe);
    pipe_length = o.pipe_length;
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  // Closing the pipe makes a producer blocked in write() return false, so it stops when the answer
  // is dropped.
  if (file_fd >= 0) ::close(file_fd);
  if (pipe) pipe->close();
}

HttpResponse HttpResponse::text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.content_type = kTextType;
  r.body = std::move(body);
  return r;
}

// A header already present in any case keeps its spelling and gets the new value, so no name is
// sent twice.
void HttpResponse::set_header(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (platform::equals_ascii_nocase(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// --- streamed bodies -----------------------------------------------------------

bool BodyPipe::write(std::string_view bytes) {
  // Blocks the producer while capacity_ or more bytes wait unsent. The check comes before the
  // append, so one write may push the buffer past capacity_ by that write's size. Returns false
  // once the reader closed the pipe or finish() was called, which tells the producer to stop.
  bool wake = false;
  {
    platform::MutexLock lock(mutex_);
    while (bytes_.size() >= capacity_ && !closed_.load()) lock.wait(room_);
    if (closed_.load() || end_ != End::open) return false;
    bytes_.append(bytes);
    // The wake callback runs only when the reader last found the pipe empty, and it runs outside
    // the lock, once per such report.
    wake = std::exchange(waiting_, false);
  }
  if (wake) wake_();
  return true;
}

void BodyPipe::finish(bool whole) {
  bool wake = false;
  {
    platform::MutexLock lock(mutex_);
    // Only the first finish counts; whole marks a complete body, broken one that must be cut off.
    if (end_ != End::open) return;
    end_ = whole ? End::whole : End::broken;
    wake = std::exchange(waiting_, false);
  }
  if (wake) wake_();
}

void BodyPipe::close() {
  {
    platform::MutexLock lock(mutex_);
    // Setting closed_ under the lock and then notifying room_ makes a writer waiting for room see
    // it and return false.
    closed_ = true;
  }
  room_.notify_all();
}

BodyPipe::Take BodyPipe::take(std::string& out) {
  platform::MutexLock lock(mutex_);
  if (!bytes_.empty()) {
    // Swaps rather than copies, so callers pass an empty string: its old contents would otherwise
    // land in the pipe's buffer. Writers are notified after unlocking, since room has just been
    // made.
    out.swap(bytes_);
    lock.unlock();
    room_.notify_all();
    return Take::bytes;
  }
  if (end_ == End::whole) return Take::whole;
  if (end_ == End::broken) return Take::broken;
  // Empty and still open: the next write or finish will call wake_, which brings the connection
  // back.
  waiting_ = true;
  return Take::empty;
}

void BodyPipe::set_wake(std::function<void()> wake) {
  platform::MutexLock lock(mutex_);
  // send_response installs this before the first take, so a wake-up asked for by take finds the
  // callback.
  wake_ = std::move(wake);
}

// --- answers from other threads ------------------------------------------------

struct Completions {
  // Lets a Responder tell whether it runs inside handle() on the loop thread.
  std::atomic<std::thread::id> server_thread{};
  platform::Mutex mutex;
  struct Item {
    std::uint64_t id;
    std::uint32_t seq;
    HttpResponse response;
  };
  std::vector<Item> items GUARDED_BY(mutex);
  // -1 before start and after stop; answers posted then are dropped.
  int wake_fd GUARDED_BY(mutex) = -1;  // -1 once the server has stopped
  bool signalled GUARDED_BY(mutex) = false;
  // Answers given on the server thread itself, inside handle(): taken up
  // as soon as handle() returns, with no lock and no wake-up.
  std::vector<Item> local;
  // Pipes tied to their requests inside handle(), the same way.
  struct Watch {
    std::uint64_t id;
    std::uint32_t seq;
    std::shared_ptr<BodyPipe> pipe;
  };
  std::vector<Watch> watches;
  // Connections whose pipe has more to send, or has ended.
  std::vector<std::uint64_t> ready GUARDED_BY(mutex);

  // Called with the lock held; one wake-up per batch: the server takes
  // every queued answer and ready connection at once.
  void signal() REQUIRES(mutex) {
    // signalled coalesces wake-ups: one eventfd write per batch until take_completions resets the
    // flag under the same lock.
    if (signalled) return;
    signalled = true;
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  }

  // The BodyPipe wake callback: called on the producer's thread when a watched stream has bytes or
  // has ended.
  void post_ready(std::uint64_t id) {
    platform::MutexLock lock(mutex);
    if (wake_fd < 0) return;
    ready.push_back(id);
    signal();
  }
};

// On the loop thread the answer goes to local without the lock, and dispatch sends it once
// handle() returns. From any other thread it is queued under the lock and the loop is woken. After
// stop() it is dropped.
void Responder::operator()(HttpResponse response) const {
  Completions& c = *completions_;
  if (std::this_thread::get_id() == c.server_thread.load(std::memory_order_relaxed)) {
    c.local.push_back({id_, seq_, std::move(response)});
    return;
  }
  platform::MutexLock lock(c.mutex);
  if (c.wake_fd < 0) return;
  c.items.push_back({id_, seq_, std::move(response)});
  c.signal();
}

void Responder::watch(std::shared_ptr<BodyPipe> pipe) const {
  // Appends without the lock; dispatch takes the list up right after handle() returns, on the
  // server thread.
  completions_->watches.push_back({id_, seq_, std::move(pipe)});
}

// --- the loop ------------------------------------------------------------------

struct HttpServer::Loop {
  // idle → head on the first byte, → body when a body follows, → busy while the handler works, →
  // writing, then back to idle, or to linger when the connection is to close.
  enum class State { idle, head, body, busy, writing, linger };
  enum class Chunk { size, data, data_end, trailer };

  struct Conn {
    int fd = -1;
    std::uint64_t id = 0;
    // Bumped by each dispatch, so an answer meant for an earlier request on the same connection
    // fails the seq check in waiting().
    std::uint32_t seq = 0;  // of the request in flight
    State state = State::idle;
    bool dead = false;
    // Once set, never cleared; evict_oldest skips such connections.
    bool kept = false;  // sent a keyed head or a whole request
    std::uint32_t events = 0;
    Clock::time_point deadline;

    std::string in;  // bytes read and not yet taken
    std::size_t in_pos = 0;
    // Lets the search for "\r\n\r\n" resume near where the last one failed instead of rescanning
    // the whole head.
    std::size_t scanned = 0;  // where the search for the head's end resumes

    HttpRequest req;
    bool keep_alive = true;
    bool head_only = false;
    bool chunked = false;
    Chunk chunk = Chunk::size;
    // For chunked bodies, what is left of the current chunk.
    std::uint64_t remaining = 0;  // Content-Length left, or of this chunk
    std::size_t filled = 0;       // body bytes received
    std::size_t body_size = 0;    // of the request being answered

    HttpResponse resp;
    // The pipe tied to the request in flight: closed with the connection.
    std::shared_ptr<BodyPipe> watched;
    std::string pipe_bytes;  // taken from resp.pipe, sent from pipe_pos
    std::size_t pipe_pos = 0;
    std::string out_head;
    std::size_t out_pos = 0;
    std::uint64_t body_sent = 0;
    std::uint64_t body_length = 0;
    bool close_after = false;
    std::size_t lingered = 0;
  };

  HttpServer& server;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  // Ids only grow, so the map's order is age order, which evict_oldest relies on.
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns;  // oldest first
  std::vector<std::uint64_t> dead;
  std::uint64_t next_id = 2;
  std::size_t open = 0;  // connections not yet closed
  // Lowered in start() from the descriptor limit; unlimited when the limit cannot be read.
  std::size_t max_open = std::numeric_limits<std::size_t>::max();
  std::uint64_t evict_from = 0;  // no connection older than this may be closed for room
  bool high_fds = false;         // the limit goes above FD_SETSIZE
  Clock::time_point next_sweep = Clock::time_point::max();
  Clock::time_point now;
  bool accept_paused = false;
  // Reset every turn; one busy writer cannot use up a turn that other connections need.
  std::size_t turn_budget = kWritePerTurn;  // bytes this turn may still write
  // When malloc_trim is due after a large body; max means none is pending.
  Clock::time_point trim_at = Clock::time_point::max();

  explicit Loop(HttpServer& s) : server(s) {}

  ~Loop() {
    // Closing the watched pipes makes producer threads blocked on them return.
    for (auto& [id, c] : conns) {
      if (!c->dead) ::close(c->fd);
      if (c->watched) c->watched->close();
    }
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  void set_deadline(Conn& c, Clock::time_point when) {
    // Only moves next_sweep earlier; sweep() recomputes it from every connection.
    c.deadline = when;
    next_sweep = std::min(next_sweep, when);
  }

  void arm(Conn& c, std::uint32_t events) {
    // A watched request's client may close while nothing is read.
    if (c.watched) events |= EPOLLRDHUP;
    // c.events caches what epoll holds, so an unchanged mask costs no system call.
    if (c.dead || c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = events;
  }

  void close_conn(Conn& c) {
    if (c.dead) return;
    c.dead = true;
    // Conn stays in the map until the end of the turn, so references held by callers up the stack
    // stay valid; dead marks it, and run() erases it.
    --open;
    ::close(c.fd);  // also leaves the epoll set
    if (c.watched) c.watched->close();
    c.watched.reset();
    // Resetting the response closes its file descriptor and its pipe.
    c.resp = HttpResponse();
    c.pipe_bytes = std::string();
    dead.push_back(c.id);
  }

  // Ends a streamed answer that cannot be completed: a reset, so the client
  // sees it broken even where no length was announced.
  void cut_conn(Conn& c) {
    // Linger on with zero time makes close() send a reset instead of a normal end.
    const linger reset{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close_conn(c);
  }

  void run() {
    pthread_setname_np(pthread_self(), "vorell-bridge");
    // Stored before the first event, so a Responder called inside handle() takes the local path.
    server.completions_->server_thread.store(std::this_thread::get_id());
    epoll_event events[64];
    while (!stopping.load(std::memory_order_relaxed)) {
      now = Clock::now();
      int timeout = -1;
      if (next_sweep != Clock::time_point::max()) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - now).count();
        // One millisecond is added so the loop wakes after the deadline rather than just before
        // it, after the truncation to whole milliseconds; the wait is clamped to 0 when overdue
        // and to one minute at most.
        timeout = static_cast<int>(std::clamp<long long>(wait + 1, 0, 60000));
      }
      int n = ::epoll_wait(epoll_fd, events, 64, timeout);
      // EINTR leaves n negative, so the loop just goes round again; any other error ends the
      // thread.
      if (n < 0 && errno != EINTR) break;
      now = Clock::now();
      turn_budget = kWritePerTurn;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kListenId) {
          accept_all();
        } else if (id == kWakeId) {
          take_completions();
        } else {
          auto it = conns.find(id);
          if (it != conns.end() && !it->second->dead) on_event(*it->second, events[i].events);
        }
      }
      // Deadlines are checked once per turn, after the events, and only when the earliest one has
      // passed.
      if (now >= next_sweep) sweep();
      // Erased only here, after the batch, so a later event in the same batch for a closed id
      // finds a dead Conn, not freed memory.
      for (std::uint64_t id : dead) conns.erase(id);
      dead.clear();
    }
  }

  void sweep() {
    next_sweep = Clock::time_point::max();
    // The trim is done once and cleared; a trim still ahead keeps the sweep scheduled for it.
    if (trim_at <= now) {
      trim_at = Clock::time_point::max();
      ::malloc_trim(0);
    } else if (trim_at != Clock::time_point::max()) {
      next_sweep = trim_at;
    }
    // Accepting resumes at the first sweep after a pause, at most about 100 ms later.
    if (accept_paused) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenId;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, server.listen_fd_, &ev);
      accept_paused = false;
    }
    for (auto& [id, cp] : conns) {
      Conn& c = *cp;
      // A busy connection waits on the handler and has no deadline; it stays open however long
      // that takes.
      if (c.dead || c.state == State::busy) continue;
      if (c.deadline <= now) {
        close_conn(c);
      } else {
        next_sweep = std::min(next_sweep, c.deadline);
      }
    }
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept4(server.listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // These errors leave the listening socket usable, so accepting goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: closing one unkept connection frees room, and the accept is tried
        // again.
        if ((errno == EMFILE || errno == ENFILE) && evict_oldest()) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Nothing to close for room: stop accepting for a moment rather
          // than spin; the time limits free some soon.
          ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, server.listen_fd_, nullptr);
          accept_paused = true;
          next_sweep = std::min(next_sweep, now + std::chrono::milliseconds(100));
        }
        return;
      }
      // Above the limit, an unkept connection is closed for the new one; when none can be, the new
      // one is dropped.
      if (open >= max_open && !evict_oldest()) {
        ::close(fd);
        continue;
      }
      // Only when the process limit reaches past FD_SETSIZE; on failure the low descriptor is
      // kept.
      if (high_fds && fd < FD_SETSIZE) {
        // Connections live above what select() can wait on, so the rest
        // of the program and its libraries keep the low descriptors.
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
        if (high >= 0) {
          ::close(fd);
          fd = high;
        }
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->id = next_id++;
      c->events = EPOLLIN;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = c->id;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      // A fresh connection gets the idle limit until its first byte moves it to the head limit.
      set_deadline(*c, now + kIdleTimeout);
      conns.emplace(c->id, std::move(c));
      ++open;
    }
  }

  // Closes the oldest connection that is neither kept nor closed. Being
  // kept or closed is for good, so the search resumes past the last one.
  bool evict_oldest() {
    // Stopping at evict_from is sound because kept and dead are for good: nothing below it can
    // become evictable again.
    for (auto it = conns.lower_bound(evict_from); it != conns.end(); ++it) {
      Conn& c = *it->second;
      if (c.dead || c.kept) continue;
      evict_from = c.id + 1;
      close_conn(c);
      return true;
    }
    return false;
  }

  void take_completions() {
    std::uint64_t count;
    // Reading the eventfd resets its counter, so epoll stops reporting it until the next signal.
    ssize_t r = ::read(wake_fd, &count, sizeof count);
    (void)r;
    std::vector<Completions::Item> items;
    std::vector<std::uint64_t> ready;
    {
      platform::MutexLock lock(server.completions_->mutex);
      items.swap(server.completions_->items);
      ready.swap(server.completions_->ready);
      // Cleared under the lock together with taking the queues, so any post after this point
      // writes the eventfd again.
      server.completions_->signalled = false;
    }
    for (auto& item : items) deliver(item);
    for (std::uint64_t id : ready) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      // Only a connection still writing from a pipe has a use for the wake-up; other entries are
      // stale and are skipped.
      if (c.dead || c.state != State::writing || !c.resp.pipe) continue;
      flush(c);
      // The answer finished and the connection is idle again: a request already buffered behind it
      // is taken up now.
      if (!c.dead && c.state == State::idle) process(c);
    }
  }

  // Null when the answer's request is no longer waiting (its connection
  // closed, or the answer came twice).
  Conn* waiting(std::uint64_t id, std::uint32_t seq) {
    auto it = conns.find(id);
    if (it == conns.end()) return nullptr;
    Conn& c = *it->second;
    // The seq check drops an answer for an earlier request; the busy check drops a second answer
    // to the same one.
    if (c.dead || c.state != State::busy || c.seq != seq) return nullptr;
    return &c;
  }

  void deliver(Completions::Item& item) {
    Conn* found = waiting(item.id, item.seq);
    if (found == nullptr) return;
    Conn& c = *found;
    HttpResponse resp = std::move(item.response);
    send_response(c, std::move(resp));
    if (!c.dead && c.state == State::idle) process(c);
  }

  void on_event(Conn& c, std::uint32_t ev) {
    // A watched request's client is gone: closing the connection closes the pipe, which stops its
    // writer.
    if (c.watched && (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
      // The client went away: its pipe's writer stops.
      close_conn(c);
      return;
    }
    // While writing, writability drives the answer; a hang-up or error surfaces as a failed send
    // inside flush.
    if (c.state == State::writing && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      flush(c);
      if (!c.dead && c.state == State::idle) process(c);
      return;
    }
    if (ev & EPOLLIN) {
      on_readable(c);
      return;
    }
    // Hang-up or error with nothing to read.
    if (ev & (EPOLLERR | EPOLLHUP)) close_conn(c);
  }

  void on_readable(Conn& c) {
    // thread_local static keeps the 64 KiB buffer off the stack; one is enough because each read
    // is copied out before the next.
    static thread_local char buffer[kReadChunk];
    for (int i = 0; i < kReadsPerEvent && !c.dead; ++i) {
      ssize_t n;
      // With nothing buffered and body bytes still due (a Content-Length body, or a chunk's data),
      // recv writes straight into req.body, at most 1 MiB per call; the body was already sized to
      // hold them.
      const bool direct = c.state == State::body && c.in_pos == c.in.size() && c.remaining > 0 &&
                          (!c.chunked || c.chunk == Chunk::data);
      if (direct) {
        // Straight into the body's final place.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(c.remaining, 1u << 20));
        n = ::recv(c.fd, c.req.body.data() + c.filled, want, 0);
      } else {
        n = ::recv(c.fd, buffer, sizeof buffer, 0);
      }
      if (n == 0) {
        close_conn(c);
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) close_conn(c);
        return;
      }
      const std::size_t got = static_cast<std::size_t>(n);
      // After the answer to a closing request, incoming bytes are counted and thrown away; past
      // kLingerBytes the connection closes.
      if (c.state == State::linger) {
        c.lingered += got;
        if (c.lingered > kLingerBytes) close_conn(c);
        continue;
      }
      if (direct) {
        c.filled += got;
        c.remaining -= got;
      } else {
        // A fully consumed buffer restarts at zero, so it does not grow across requests on a kept
        // connection.
        if (c.in_pos == c.in.size()) {
          c.in.clear();
          c.in_pos = 0;
          c.scanned = 0;
        }
        c.in.append(buffer, got);
      }
      // Each read refreshes the stall limit: a body may be slow, but it must keep moving.
      if (c.state == State::body) set_deadline(c, now + kStallTimeout);
      process(c);
      // After dispatch no more is read: pipelined bytes wait in c.in or in the socket until the
      // answer is out.
      if (c.dead || c.state == State::busy || c.state == State::writing) return;
    }
  }

  // Takes up what has been read, as far as it goes.
  void process(Conn& c) {
    while (!c.dead) {
      if (c.state == State::idle || c.state == State::head) {
        // Stray CR and LF bytes before a request line, such as a CRLF after a previous body, are
        // skipped.
        while (c.in_pos < c.in.size() && (c.in[c.in_pos] == '\r' || c.in[c.in_pos] == '\n')) {
          ++c.in_pos;
        }
        if (c.in_pos == c.in.size()) {
          c.in.clear();
          c.in_pos = 0;
          c.scanned = 0;
          // A buffer grown by a large head is given back once it empties.
          if (c.in.capacity() > kReadChunk) c.in.shrink_to_fit();
          return;
        }
        if (c.state == State::idle) {
          c.state = State::head;
          // The head limit runs from the first byte of the request, not from each read.
          set_deadline(c, now + kHeadTimeout);
        }
        std::size_t from = std::max(c.in_pos, c.scanned);
        std::size_t end = c.in.find("\r\n\r\n", from);
        if (end == std::string::npos) {
          // Resuming three bytes back finds a terminator split across reads: a buffer ending in
          // "\r\n\r" followed by a read of "\n".
          c.scanned = c.in.size() >= 3 ? c.in.size() - 3 : 0;
          if (c.in.size() - c.in_pos > kMaxHead) fail(c, 431, kHeadTooLargeText);
          return;
        }
        // A head that ends but is too long is refused the same way.
        if (end - c.in_pos > kMaxHead) {
          fail(c, 431, kHeadTooLargeText);
          return;
        }
        std::string_view head(c.in.data() + c.in_pos, end - c.in_pos);
        // in_pos moves past the blank line before start_request, so a body begins right at in_pos.
        c.in_pos = end + 4;
        c.scanned = c.in_pos;
        start_request(c, head);
      } else if (c.state == State::body) {
        if (!feed_body(c)) return;
      } else {
        return;
      }
    }
  }

  // Answers and closes: for requests whose framing we cannot trust.
  void fail(Conn& c, int status, const char* text) {
    // The connection closes after the answer, since the framing of what follows cannot be trusted;
    // body_size 0 keeps the refusal from scheduling a trim.
    c.close_after = true;
    c.state = State::busy;
    c.body_size = 0;
    send_response(c, HttpResponse::text(status, text));
  }

  // Request line "METHOD SP target SP version", e.g. "GET /a HTTP/1.1". Each header line needs a
  // colon that is not its first byte and a name of token characters, so a folded line such as " x:
  // y" fails because its name starts with a space.
  static bool parse_head(std::string_view head, HttpRequest& req) {
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (method.empty() || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
      return false;
    }
    for (char ch : method) {
      if (!is_token_char(ch)) return false;
    }
    for (char ch : target) {
      if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return false;
    }
    req.method.assign(method);
    req.target.assign(target);
    req.headers.clear();
    // A head with no CRLF is a request line alone, with no headers.
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
      std::size_t e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      std::size_t colon = h.find(':');
      if (colon == 0 || colon == std::string_view::npos) return false;
      std::string_view name = h.substr(0, colon);
      for (char ch : name) {
        if (!is_token_char(ch)) return false;
      }
      std::string_view value = platform::trim(h.substr(colon + 1), platform::Blank::http);
      for (char ch : value) {
        if (ch == '\r' || ch == '\n' || ch == '\0') return false;
      }
      req.headers.emplace_back(std::string(name), std::string(value));
    }
    return true;
  }

  void start_request(Conn& c, std::string_view head) {
    HttpRequest& req = c.req;
    req.body.clear();
    if (!parse_head(head, req)) {
      fail(c, 400, kBadRequestText);
      return;
    }
    const bool http11 = head.substr(0, head.find("\r\n")).ends_with("HTTP/1.1");
    const std::string* connection = req.header("Connection");
    // Only HTTP/1.1 stays open; HTTP/1.0 closes after each answer even when it sends Connection:
    // keep-alive.
    c.keep_alive = http11 && !(connection && has_token(*connection, "close"));
    c.head_only = req.method == "HEAD";
    c.chunked = false;
    c.chunk = Chunk::size;
    c.remaining = 0;
    c.filled = 0;

    // The body's framing.
    bool has_body = false;
    const std::size_t lengths = req.header_count("Content-Length");
    if (const std::string* te = req.header("Transfer-Encoding")) {
      // Transfer-Encoding next to any Content-Length, a repeated Transfer-Encoding, or any value
      // other than exactly "chunked" is refused, so there is one reading of where the body ends.
      if (lengths != 0 || req.header_count("Transfer-Encoding") != 1 || !platform::equals_ascii_nocase(*te, "chunked")) {
        fail(c, 400, kBadRequestText);
        return;
      }
      c.chunked = true;
      has_body = true;
    } else if (lengths != 0) {
      std::string_view first = *req.header("Content-Length");
      // Repeated Content-Length headers must match byte for byte: "5" and "5" pass, "5" and "6"
      // give 400.
      for (const auto& [n, v] : req.headers) {
        if (platform::equals_ascii_nocase(n, "Content-Length") && v != first) {
          fail(c, 400, kBadRequestText);
          return;
        }
      }
      std::uint64_t length = 0;
      auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), length);
      if (first.empty() || ec != std::errc() || p != first.data() + first.size()) {
        fail(c, 400, kBadRequestText);
        return;
      }
      c.remaining = length;
      has_body = length > 0;
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      fail(c, 411, kLengthRequiredText);
      return;
    }

    // check_head runs before any body byte is read, so a refused request costs no memory for its
    // body.
    if (std::optional<HttpResponse> early = server.handler_.check_head(req)) {
      // Refused before its body: the body is never read, so the connection
      // cannot be trusted to stay in step and closes after the answer.
      c.close_after = !c.keep_alive || has_body;
      c.state = State::busy;
      c.body_size = 0;
      send_response(c, std::move(*early));
      return;
    }
    // A keyed head alone protects the connection from eviction, even before its body arrives.
    if (!c.kept && server.handler_.keyed(req)) c.kept = true;
    // A declared length is checked here; chunked bodies are checked chunk by chunk in feed_body.
    if (has_body && !c.chunked && c.remaining > server.max_body_) {
      fail(c, 413, kTooLargeText);
      return;
    }
    c.close_after = !c.keep_alive;
    if (!has_body) {
      dispatch(c);
      return;
    }
    // Sent once, straight to the socket; a short or failed send is left alone.
    if (const std::string* expect = req.header("Expect"); expect && platform::equals_ascii_nocase(*expect, "100-continue")) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      ssize_t n = ::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
      (void)n;  // a client that missed it sends the body after its own wait
    }
    // Sized in full up front, so both direct reads and take() copy into place at offset filled.
    if (!c.chunked) req.body.resize(static_cast<std::size_t>(c.remaining));
    c.state = State::body;
    set_deadline(c, now + kStallTimeout);
  }

  // Moves buffered bytes into the body. False when it must wait for more.
  bool feed_body(Conn& c) {
    // Copies as much of `want` as is buffered and advances every counter together.
    auto take = [&](std::size_t want) {
      std::size_t n = std::min(want, c.in.size() - c.in_pos);
      std::memcpy(c.req.body.data() + c.filled, c.in.data() + c.in_pos, n);
      c.in_pos += n;
      c.filled += n;
      c.remaining -= n;
    };
    if (!c.chunked) {
      take(static_cast<std::size_t>(c.remaining));
      if (c.remaining != 0) return false;
      dispatch(c);
      return true;
    }
    for (;;) {
      switch (c.chunk) {
        case Chunk::size: {
          // A size line is hex with optional ";extension" dropped: "1a;x=y" gives 26. More than
          // 1024 bytes without a CRLF gives 400.
          std::size_t eol = c.in.find("\r\n", c.in_pos);
          if (eol == std::string::npos) {
            if (c.in.size() - c.in_pos > 1024) fail(c, 400, kBadRequestText);
            return false;
          }
          std::string_view line(c.in.data() + c.in_pos, eol - c.in_pos);
          line = platform::trim(line.substr(0, line.find(';')), platform::Blank::http);
          std::uint64_t size = 0;
          auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
          if (line.empty() || ec != std::errc() || p != line.data() + line.size()) {
            fail(c, 400, kBadRequestText);
            return false;
          }
          c.in_pos = eol + 2;
          if (size == 0) {
            c.chunk = Chunk::trailer;
            break;
          }
          // filled never exceeds max_body_, so the subtraction cannot wrap: with a limit of 100
          // and 90 received, a chunk of 0x10 = 16 is over the 10 left and gives 413.
          if (size > server.max_body_ - c.filled) {
            fail(c, 413, kTooLargeText);
            return false;
          }
          c.req.body.resize(c.filled + static_cast<std::size_t>(size));
          c.remaining = size;
          c.chunk = Chunk::data;
          break;
        }
        case Chunk::data:
          take(static_cast<std::size_t>(c.remaining));
          if (c.remaining != 0) return false;
          c.chunk = Chunk::data_end;
          break;
        case Chunk::data_end:
          if (c.in.size() - c.in_pos < 2) return false;
          // Each chunk's data must be followed by exactly CRLF.
          if (c.in.compare(c.in_pos, 2, "\r\n") != 0) {
            fail(c, 400, kBadRequestText);
            return false;
          }
          c.in_pos += 2;
          c.chunk = Chunk::size;
          break;
        case Chunk::trailer: {
          // Trailer lines are read and dropped; the empty line ends the body.
          std::size_t eol = c.in.find("\r\n", c.in_pos);
          if (eol == std::string::npos) {
            if (c.in.size() - c.in_pos > kMaxHead) fail(c, 431, kHeadTooLargeText);
            return false;
          }
          bool last = eol == c.in_pos;
          c.in_pos = eol + 2;
          if (last) {
            dispatch(c);
            return true;
          }
          break;
        }
      }
    }
  }

  void dispatch(Conn& c) {
    // Busy with no events armed, so nothing more is read while the handler works; kept protects
    // the connection from eviction.
    c.state = State::busy;
    c.kept = true;
    c.body_size = c.req.body.size();
    arm(c, 0);
    Completions& done = *server.completions_;
    // A fresh seq ties the Responder to this request only.
    ++c.seq;
    try {
      server.handler_.handle(std::move(c.req), Responder(server.completions_, c.id, c.seq));
    } catch (const std::exception&) {
      // A thrown exception becomes a 500 answer on the local path.
      done.local.push_back({c.id, c.seq, HttpResponse::text(500, kFailedText)});
    }
    // req was moved into the handler; a fresh one is ready for the next head.
    c.req = HttpRequest();
    if (!done.watches.empty()) {
      auto watches = std::move(done.watches);
      done.watches.clear();
      for (auto& w : watches) {
        Conn* waiting_conn = waiting(w.id, w.seq);
        // The request is no longer waiting, so the pipe is closed at once and its producer stops.
        if (waiting_conn == nullptr) {
          w.pipe->close();
          continue;
        }
        waiting_conn->watched = std::move(w.pipe);
        // Re-arming with no events adds EPOLLRDHUP, so the client's hang-up now closes the pipe.
        arm(*waiting_conn, 0);
      }
    }
    // Watches come before local answers: an answer sent first would leave the request no longer
    // busy, and its watch would find no waiting request and close the pipe.
    if (!done.local.empty()) {
      auto local = std::move(done.local);
      done.local.clear();
      for (auto& item : local) {
        if (Conn* w = waiting(item.id, item.seq)) send_response(*w, std::move(item.response));
      }
    }
  }

  void send_response(Conn& c, HttpResponse resp) {
    const bool memory = resp.file_fd < 0;
    // A memory answer uses body when it is not empty, else view; a file answer uses file_length.
    std::uint64_t length = memory ? (resp.body.empty() ? resp.view.size() : resp.body.size())
                                  : resp.file_length;
    const bool sized = !resp.pipe || resp.pipe_length.has_value();
    if (resp.pipe) {
      // Without a length the answer ends when the connection does.
      length = resp.pipe_length.value_or(std::numeric_limits<std::uint64_t>::max());
      if (!sized) c.close_after = true;
      // The pipe's wake-up reaches the loop through post_ready, by the connection's id.
      resp.pipe->set_wake([done = server.completions_, id = c.id] { done->post_ready(id); });
      c.watched = resp.pipe;
    }
    std::string& h = c.out_head;
    h.clear();
    h += "HTTP/1.1 ";
    h += std::to_string(resp.status);
    h += ' ';
    h += reason(resp.status);
    h += "\r\n";
    for (const auto& [name, value] : resp.headers) {
      h += name;
      h += ": ";
      h += value;
      h += "\r\n";
    }
    if (!resp.content_type.empty()) {
      h += "Content-Type: ";
      h += resp.content_type;
      h += "\r\n";
    }
    if (sized) {
      h += "Content-Length: ";
      h += std::to_string(length);
      h += "\r\n";
    }
    if (c.close_after) h += "Connection: close\r\n";
    h += "\r\n";
    // HEAD keeps the full answer's headers, Content-Length included, and sends no body; dropping
    // resp closes its file or pipe.
    if (c.head_only) {
      resp = HttpResponse();
      length = 0;
    }
    c.resp = std::move(resp);
    c.pipe_bytes.clear();
    c.pipe_pos = 0;
    c.out_pos = 0;
    c.body_sent = 0;
    c.body_length = length;
    c.state = State::writing;
    set_deadline(c, now + kStallTimeout);
    flush(c);
  }

  void flush(Conn& c) {
    HttpResponse& r = c.resp;
    // Read once per flush, pointing into the response's body or view; valid while c.resp is.
    const char* mem = r.body.empty() ? r.view.data() : r.body.data();
    const bool from_memory = r.file_fd < 0 && !r.pipe;
    std::size_t& budget = turn_budget;
    while (!c.dead) {
      // A spent budget hands the turn to other connections; level-triggered EPOLLOUT brings this
      // one back next turn.
      if (budget == 0) {
        // More next turn, after the other connections' events.
        arm(c, EPOLLOUT);
        set_deadline(c, now + kStallTimeout);
        return;
      }
      ssize_t n;
      const std::uint64_t body_left = c.body_length - c.body_sent;
      const auto most = [&](std::uint64_t left) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(left, budget));
      };
      // The head and the first part of a memory body go out in one sendmsg. n is split between
      // them: with 100 head bytes left and n=150, out_pos gains 100 and body_sent 50.
      if (c.out_pos < c.out_head.size()) {
        iovec iov[2];
        iov[0] = {c.out_head.data() + c.out_pos, c.out_head.size() - c.out_pos};
        int count = 1;
        if (from_memory && body_left > 0) {
          iov[1] = {const_cast<char*>(mem) + c.body_sent, most(body_left)};
          count = 2;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
        if (n > 0) {
          std::size_t head_part = std::min(static_cast<std::size_t>(n), c.out_head.size() - c.out_pos);
          c.out_pos += head_part;
          c.body_sent += static_cast<std::size_t>(n) - head_part;
        }
      } else if (body_left == 0) {
        // Every byte is out, whatever the source.
        finish_write(c);
        return;
      } else if (r.pipe) {
        if (c.pipe_pos == c.pipe_bytes.size()) {
          if (!take_from_pipe(c)) return;
          continue;
        }
        // Bounded by what the answer still owes, what was taken from the pipe and the budget.
        n = ::send(c.fd, c.pipe_bytes.data() + c.pipe_pos, most(std::min<std::uint64_t>(
                                                               body_left, c.pipe_bytes.size() - c.pipe_pos)),
                   MSG_NOSIGNAL);
        if (n > 0) {
          c.pipe_pos += static_cast<std::size_t>(n);
          c.body_sent += static_cast<std::uint64_t>(n);
        }
      } else if (r.file_fd < 0) {
        n = ::send(c.fd, mem + c.body_sent, most(body_left), MSG_NOSIGNAL);
        if (n > 0) c.body_sent += static_cast<std::uint64_t>(n);
      } else {
        // Each sendfile starts from the answer's offset plus what has been sent; the kernel
        // updates only the local copy.
        off_t offset = static_cast<off_t>(r.file_offset + c.body_sent);
        n = ::sendfile(c.fd, r.file_fd, &offset, most(body_left));
        // Zero bytes while body bytes are still due: the file shrank, so the connection closes.
        if (n == 0) {  // the file shrank: the answer cannot be completed
          close_conn(c);
          return;
        }
        if (n > 0) c.body_sent += static_cast<std::uint64_t>(n);
      }
      // The budget is reduced by what was sent and never goes below zero.
      if (n > 0) budget -= std::min(budget, static_cast<std::size_t>(n));
      if (n < 0) {
        if (errno == EINTR) continue;
        // The socket is full: wait for EPOLLOUT under a fresh stall limit.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          arm(c, EPOLLOUT);
          set_deadline(c, now + kStallTimeout);
          return;
        }
        close_conn(c);
        return;
      }
    }
  }

  // Refills a streamed answer's bytes from its pipe; false when there is
  // nothing to send now (the pipe's wake-up brings the connection back) or
  // the answer has ended.
  bool take_from_pipe(Conn& c) {
    // pipe_bytes is emptied before take() because take swaps it into the pipe's buffer.
    c.pipe_bytes.clear();
    c.pipe_pos = 0;
    switch (c.resp.pipe->take(c.pipe_bytes)) {
      case BodyPipe::Take::bytes:
        return true;
      case BodyPipe::Take::empty:
        // Arming no events stops EPOLLOUT from waking the loop for nothing; the pipe's wake-up
        // brings the connection back.
        arm(c, 0);
        set_deadline(c, now + kStallTimeout);
        return false;
      case BodyPipe::Take::whole:
        // Short of an announced length, the answer is broken too.
        if (c.resp.pipe_length) {
          cut_conn(c);
        } else {
          finish_write(c);
        }
        return false;
      case BodyPipe::Take::broken:
        cut_conn(c);
        return false;
    }
    return false;
  }

  void finish_write(Conn& c) {
    // Dropping the response closes its file and pipe; the watch on this request ends with it.
    c.resp = HttpResponse();
    c.watched.reset();
    if (c.pipe_bytes.capacity() > 0) c.pipe_bytes = std::string();
    // out_head keeps a small capacity across answers, but not one left by a large header set.
    if (c.out_head.capacity() > 4096) c.out_head = std::string();
    const std::size_t body_size = c.body_size;
    c.body_size = 0;
    if (c.close_after) {
      // Half-close and drain a little, so the client reads the answer
      // instead of a reset caused by bytes it sent that we never read.
      ::shutdown(c.fd, SHUT_WR);
      c.state = State::linger;
      c.in.clear();
      c.in.shrink_to_fit();
      c.in_pos = 0;
      arm(c, EPOLLIN);
      set_deadline(c, now + kLingerTimeout);
    } else {
      // Back to idle; process() in the caller takes up a request already buffered.
      c.state = State::idle;
      arm(c, EPOLLIN);
      set_deadline(c, now + kIdleTimeout);
    }
    if (body_size > kTrimAfter) {
      // Shortly after, so the command's thread has freed the request too.
      trim_at = now + kTrimDelay;
      next_sweep = std::min(next_sweep, trim_at);
    }
  }
};

// --- the server ----------------------------------------------------------------

HttpServer::HttpServer(HttpHandler& handler, std::size_t max_body)
    : handler_(handler), max_body_(max_body), completions_(std::make_shared<Completions>()) {}

// stop() joins the thread first, so no event can touch the listening socket while it closes.
HttpServer::~HttpServer() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Returns 0 on success or the errno of the failing step. The previous listening socket is replaced
// only once the new one binds; port 0 lets the kernel choose, and getsockname reads the port it
// chose.
int HttpServer::bind_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // Only SO_REUSEADDR: SO_REUSEPORT would let a second copy of the program
  // bind the same port and share its connections.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  return 0;
}

// Needs a bound socket and no running loop; false otherwise or when epoll or the eventfd cannot be
// made.
bool HttpServer::start() {
  if (listen_fd_ < 0 || loop_) return false;
  auto loop = std::make_unique<Loop>(*this);
  loop->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop->epoll_fd < 0 || wake < 0) {
    if (wake >= 0) ::close(wake);
    return false;
  }
  loop->wake_fd = wake;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto total = static_cast<std::size_t>(limit.rlim_cur);
    // The limit minus kFdReserve, but never below half the limit: with a limit of 1024 at least
    // 512 connections may be open.
    loop->max_open = std::max(total > kFdReserve ? total - kFdReserve : 0, total / 2);
    // Connections are moved above FD_SETSIZE only when the limit lets them go there.
    loop->high_fds = total > FD_SETSIZE;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  ::epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = kWakeId;
  ::epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, wake, &ev);
  {
    platform::MutexLock lock(completions_->mutex);
    // Published under the lock, so Responders on other threads queue answers only once the loop
    // can be woken.
    completions_->wake_fd = wake;
    completions_->signalled = false;
  }
  loop_ = std::move(loop);
  // The thread is started last, after every descriptor is registered.
  thread_ = std::thread([this] { loop_->run(); });
  return true;
}

void HttpServer::stop() {
  if (!loop_) return;
  // The flag alone does not end a blocked epoll_wait; the eventfd write that follows does.
  loop_->stopping = true;
  {
    platform::MutexLock lock(completions_->mutex);
    std::uint64_t one = 1;
    // Written under the lock so no other thread is between checking wake_fd and writing to it.
    ssize_t n = ::write(completions_->wake_fd, &one, sizeof one);
    (void)n;
  }
  if (thread_.joinable()) thread_.join();
  // A later thread may get the same id; its answers must take the lock.
  completions_->server_thread.store(std::thread::id());
  {
    platform::MutexLock lock(completions_->mutex);
    ::close(completions_->wake_fd);
    completions_->wake_fd = -1;
    completions_->items.clear();
    completions_->ready.clear();
  }
  // Destroying the loop closes every connection and the pipes tied to them.
  loop_.reset();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

}  // namespace vade::shell
