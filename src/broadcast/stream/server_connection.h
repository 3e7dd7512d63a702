// Plain TCP to a streaming server and the small text helpers its hand-made
// requests are built with: the sender's log-ins, the title updates and the
// statistics pages share them.
//
// Outside text never shapes a request: hosts, mounts and user names lose
// their control characters (CR and LF included) before they go into a
// request line; header values go through strip_crlf.
//
// Texts a server sends back reach a sentence only through reply_excerpt:
// without control characters and at most 200 characters long.
//
// Thread rules: no shared state. A Connection belongs to the one thread that
// uses it; it never raises SIGPIPE (every send uses MSG_NOSIGNAL).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vade::broadcast {

// A value, or the failure text the user sees.
template <class T>
struct Result {
  std::optional<T> value;
  std::string failure;

  static Result ok(T v) { return Result{std::optional<T>(std::move(v)), {}}; }
  static Result fail(std::string text) { return Result{std::nullopt, std::move(text)}; }
  explicit operator bool() const { return value.has_value(); }
};

// An open TCP socket, closed when the object goes away.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        written_(other.written_),
        taken_(other.taken_),
        last_taken_(other.last_taken_) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  int fd() const { return fd_; }

  // Writes every byte; the system's error text on failure. The 15 s write
  // time-out counts from the last byte the server acknowledged, not from
  // the last byte the system buffered: a server that stops reading fails
  // the write ("Connection timed out") 15 s after it stopped taking bytes,
  // however much the send buffer could still hold.
  std::optional<std::string> send_all(std::string_view bytes);

  // Failures are ignored: the time-out only bounds the wait.
  void set_read_timeout(std::chrono::milliseconds timeout) const;

  // Ends both directions; the descriptor stays open until close().
  void shut_down() const;
  void close();

 private:
  // Refreshes what the server has acknowledged; true when bytes are waiting
  // and none was taken for the write time-out.
  bool stalled();

  int fd_ = -1;
  std::uint64_t written_ = 0;  // bytes handed to the system
  std::uint64_t taken_ = 0;    // of those, acknowledged by the server
  std::chrono::steady_clock::time_point last_taken_{};
};

// Why a connect failed: the name did not resolve, or no resolved address
// took the connection (`error` is the last address's errno).
struct ConnectFailure {
  bool resolved = false;
  int error = 0;
};

// Connects to (host cleaned with request_field, an IPv6 literal's brackets
// dropped, port): every resolved address in turn with a 10 s time-out, no
// send delay, 10 s read and 15 s write time-outs.
std::variant<Connection, ConnectFailure> connect_host(std::string_view host, std::uint16_t port);

// connect_host with the failure texts the output's status shows.
Result<Connection> tcp_connect(std::string_view host, std::uint16_t port);

// The server's first answer: read up to its first line feed, at most 1024
// bytes, within 10 s, as UTF-8 (invalid sequences replaced).
Result<std::string> read_reply_line(const Connection& connection);

// The text up to its first line feed (all of it when there is none).
std::string_view first_line(std::string_view text);

// A line a server sent, as it may appear in a message: control characters
// removed, trimmed, cut at 200 characters.
std::string reply_excerpt(std::string_view line);
inline constexpr std::size_t kReplyExcerptChars = 200;

// Every CR and LF replaced by one space, then trimmed of white space.
std::string strip_crlf(std::string_view text);

// Control characters (CR and LF among them) removed, then trimmed: the form
// in which a host, mount or user name goes into a request line.
std::string request_field(std::string_view text);

// The mount as a request path: cleaned, with "/" in front when missing
// ("" gives "/").
std::string mount_path(std::string_view mount);


}  // namespace vade::broadcast
