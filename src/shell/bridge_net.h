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
//     the connection; a command being answered has no time limit;
//   - a connection closed after a refusal is drained for at most
//     kLingerTimeout / kLingerBytes, so the client reads its answer;
//   - after a request body over 1 MiB has been answered, the allocator's
//     free memory is handed back to the system (malloc_trim).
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
// thread that owns the server object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vade::shell {

inline constexpr std::chrono::milliseconds kHeadTimeout{10000};
inline constexpr std::chrono::milliseconds kIdleTimeout{15000};
inline constexpr std::chrono::milliseconds kStallTimeout{30000};
inline constexpr std::chrono::milliseconds kLingerTimeout{2000};
inline constexpr std::size_t kLingerBytes = 4u << 20;
inline constexpr std::size_t kMaxHead = 64u << 10;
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

struct HttpResponse {
  int status = 200;
  std::string content_type;  // none when empty
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: `body`, or `view` (bytes that outlive the server, such as
  // the page table), or `file_length` bytes of `file_fd` from `file_offset`
  // (the server closes the descriptor).
  std::string body;
  std::string_view view;
  int file_fd = -1;
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;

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
