// The page bridge's HTTP/1.1 server: one thread, one epoll set, every
// connection a small state machine, so no connection holds back another.
//
// A request goes through two steps. check_head() sees the head before any
// body byte is read and may answer at once (a refusal: the body is never
// read and the connection closes). Otherwise the body is read into its
// final string (reserved from Content-Length, or grown chunk by chunk) and
// handle() gets the whole request; it answers through the Responder, at
// once or later from any thread, while the connection waits without
// holding a thread.
//
// Limits (why these values: the page's own calls finish in milliseconds,
// a browser keeps idle connections for about ten seconds, and a dialog may
// keep a command open for minutes):
//   - a request head must arrive whole within kHeadTimeout of its first
//     byte, and be at most kMaxHead bytes;
//   - a connection with no request in flight is closed after kIdleTimeout;
//   - a body or an answer that makes no progress for kStallTimeout closes
//     the connection (a streamed answer whose pipe brings nothing, too);
//     a command being answered has no time limit;
//   - a connection closed after a refusal is drained for at most
//     kLingerTimeout / kLingerBytes, so the client reads its answer;
//   - after a request body over 1 MiB has been answered, the allocator's
//     free memory is handed back to the system (malloc_trim);
//   - one turn of the loop writes at most kWritePerTurn bytes in all, the
//     rest waiting for the next turn, so large answers never hold up
//     another connection's request (copying megabytes into sockets takes
//     tens of milliseconds).
//
// Streamed answers: a body that another thread produces while it is sent
// goes through a BodyPipe, which holds at most its capacity (plus one
// write): its writer waits while it is full, and the server takes from it
// as the client takes bytes. A request may be tied to its pipe before it
// is answered (Responder::watch); from then on the server watches the
// connection for the client closing it (also while the answer waits, when
// no byte is read), and closes the pipe when the connection closes, so
// the writer stops within the wait it is in. An answer whose length is
// not known ends when the pipe does, with the connection; a pipe that
// breaks off, or ends short of its announced length, resets the
// connection, so the client never takes a cut answer for a whole one.
//
// Descriptors: kFdReserve of the process's descriptor limit, as it stands
// at start(), is left to the rest of the program, so a flood of
// connections cannot starve its files, devices and streams, nor hold the
// page's own calls in the listen queue. When a new connection would take
// from the reserve, or accept finds no descriptor at all, the server
// closes keyless connections that have sent no complete request, oldest
// first (the newest one too, when there is no other). A connection that
// sent a keyed head or had a request taken whole is never closed for this.
// When the limit is above 1,024, connections take descriptors from 1,024
// up while there are any, leaving the low ones, the only ones select()
// can wait on, to the rest of the program and its libraries.
//
// Threads: all connection state belongs to the server thread. Responder
// may be called from any thread; HttpServer's own methods are for the
// thread that owns the server object. A BodyPipe has one writer thread;
// its lock is taken last: nothing else is locked while it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace vade::shell {

inline constexpr std::chrono::milliseconds kHeadTimeout{10000};
inline constexpr std::chrono::milliseconds kIdleTimeout{15000};
inline constexpr std::chrono::milliseconds kStallTimeout{30000};
inline constexpr std::chrono::milliseconds kLingerTimeout{2000};
inline constexpr std::size_t kLingerBytes = 4u << 20;
inline constexpr std::size_t kMaxHead = 64u << 10;
inline constexpr std::size_t kWritePerTurn = 256u << 10;
// Out of a limit of 512 or less, half is left instead.
inline constexpr std::size_t kFdReserve = 256;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::vector<std::pair<std::string, std::string>> headers;  // values as sent, trimmed
  std::string body;

  // The first value of a header (names compare in any letter case), or
  // null; and how many times it was sent.
  const std::string* header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// A streamed answer's body between the thread that writes it and the
// server. One writer thread; the server is the one reader.
class BodyPipe {
 public:
  explicit BodyPipe(std::size_t capacity) : capacity_(capacity) {}
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  // Adds bytes, first waiting while the pipe holds `capacity` or more.
  // False once the pipe is closed: nobody takes the bytes, stop writing.
  bool write(std::string_view bytes);
  // The body is all written (`whole`), or broke off: the connection is
  // then cut, so the client sees the answer unfinished.
  void finish(bool whole);
  // True once closed; a transfer's stop flag. Lives as long as the pipe.
  const std::atomic<bool>& closed() const { return closed_; }

  // The server's side. close() is for good and wakes a waiting writer.
  void close();
  enum class Take { bytes, empty, whole, broken };
  // Swaps what is waiting into `out` (which the caller has emptied, so
  // its room is used again). On `empty` the server waits: `wake` is called,
  // from the writer's thread, once there is more or the body has ended.
  Take take(std::string& out);
  // Before the first take().
  void set_wake(std::function<void()> wake);

 private:
  enum class End { open, whole, broken };
  const std::size_t capacity_;
  std::atomic<bool> closed_{false};
  platform::Mutex mutex_;
  std::condition_variable room_;
  std::string bytes_ GUARDED_BY(mutex_);
  End end_ GUARDED_BY(mutex_) = End::open;
  bool waiting_ GUARDED_BY(mutex_) = false;
  // Set under the lock before the first take(); called by the writer
  // after it saw waiting_, which only take() sets.
  std::function<void()> wake_;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // none when empty
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: `body`, or `view` (bytes that outlive the server, such as
  // the page table), or `file_length` bytes of `file_fd` from `file_offset`
  // (the server closes the descriptor), or what `pipe` brings: then
  // `pipe_length` bytes when known, else the answer ends with the pipe and
  // the connection closes after it. The pipe is closed once the server is
  // done with the answer (sent, or its connection closed), and so is it
  // when the answer is never sent.
  std::string body;
  std::string_view view;
  int file_fd = -1;
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;
  std::shared_ptr<BodyPipe> pipe;
  std::optional<std::uint64_t> pipe_length;

  HttpResponse() = default;
  HttpResponse(HttpResponse&& other) noexcept;
  HttpResponse& operator=(HttpResponse&& other) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  static HttpResponse text(int status, std::string body);
  void set_header(std::string name, std::string value);
};

struct Completions;

// Answers one request, once. Dropping it unanswered leaves the connection
// waiting (the bridge's command path answers every request itself).
class Responder {
 public:
  Responder(std::shared_ptr<Completions> completions, std::uint64_t id, std::uint32_t seq)
      : completions_(std::move(completions)), id_(id), seq_(seq) {}
  void operator()(HttpResponse response) const;
  // Ties a pipe to this request before it is answered (see the top of
  // this file). Only on the server thread, inside HttpHandler::handle().
  void watch(std::shared_ptr<BodyPipe> pipe) const;

 private:
  std::shared_ptr<Completions> completions_;
  std::uint64_t id_;
  std::uint32_t seq_;
};

class HttpHandler {
 public:
  virtual std::optional<HttpResponse> check_head(const HttpRequest& request) = 0;
  virtual void handle(HttpRequest request, Responder respond) = 0;
  // True when a head that check_head let through carries the page's key:
  // its connection is never closed to free descriptors.
  virtual bool keyed(const HttpRequest& head) const = 0;

 protected:
  ~HttpHandler() = default;
};

class HttpServer {
 public:
  // `max_body`: a larger Content-Length, or a chunked body growing past
  // it, is answered 413 and the connection closed.
  HttpServer(HttpHandler& handler, std::size_t max_body);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port (0: any free port) without SO_REUSEPORT, so a
  // second program cannot share the port. Returns errno on failure.
  int bind_loopback(std::uint16_t port);
  std::uint16_t port() const { return port_; }
  // Starts the server thread; stop() ends it and closes every connection.
  // The descriptor limit is read here: raise it before.
  bool start();
  void stop();

 private:
  struct Loop;
  HttpHandler& handler_;
  std::size_t max_body_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::shared_ptr<Completions> completions_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace vade::shell
