// Loopback peers for the sender tests where no real server fits:
//
// FakeShoutcast2 is a fake Shoutcast version 2 server: a source port
// (port() + 1) that checks the password line, answers "OK2" and records the
// header lines and audio that follow, and a page port (port()) that serves
// canned statistics and admin pages and records every request head. It can
// be made hostile: a source port that takes the log-in and then reads
// nothing, or one that hangs up after some audio.
//
// TcpTap forwards connections to another port and records when each was
// accepted, so a test can see when a sender made its attempts.
//
// Each runs its own threads until it goes away; the recorded data is read
// under its lock through the snapshot accessors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vade::testing {

using SteadyTime = std::chrono::steady_clock::time_point;

// A listening loopback socket served by a handler per connection.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

 protected:
  // A listening socket on 127.0.0.1:port (0: any free port); -1 when the
  // port is taken.
  static int open_listener(std::uint16_t port);
  static std::uint16_t port_of(int fd);
  // Takes the listening socket and starts accepting; `handle` runs on a
  // thread of its own per connection, which closes the descriptor after it.
  void serve(int listen_fd, void (*handle)(LoopbackServer*, int fd, int listener));
  // Ends every thread; derived destructors call it first.
  void shut_down();
  bool stopping() const { return stop_.load(); }
  // Reads what has arrived, waiting at most 100 ms; 0 at the end, -1 on
  // time-out or error.
  static long read_some(int fd, char* buf, std::size_t size);
  // A request's head up to its blank line (what has arrived, when the
  // server stops first); none when the client closes before.
  std::optional<std::string> read_head(int fd) const;

  std::mutex mutex_;

 private:
  std::atomic<bool> stop_{false};
  std::vector<int> listeners_;
  std::vector<std::thread> threads_;
  std::mutex threads_mutex_;
};

class FakeShoutcast2 : public LoopbackServer {
 public:
  struct Source {
    SteadyTime accepted_at;
    std::string password_line;  // as received, CR LF included
    bool accepted = false;
    std::vector<std::string> headers;  // the lines after "OK2", without CR LF
    std::string audio;                 // every byte after the empty line
  };

  // `accepted_line` is the password line (without CR LF) that gets "OK2";
  // any other gets `refusal`.
  explicit FakeShoutcast2(std::string accepted_line,
                          std::string refusal = "Invalid Password\r\n");
  ~FakeShoutcast2();

  std::uint16_t port() const { return port_; }

  // The answer to a GET whose target (path and query) is exactly `target`.
  void set_page(const std::string& target, std::string status_line, std::string body);

  // After "OK2" the source port reads nothing more from later sources; it
  // keeps their connections open until the fake goes away.
  void stop_reading_sources();
  // Later sources are hung up on once `bytes` of audio have arrived.
  void hang_up_sources_after(std::size_t bytes);

  std::vector<Source> sources();
  std::vector<std::string> requests();  // request heads on the page port

 private:
  static void handle_source(LoopbackServer* self, int fd, int listener);
  static void handle_page(LoopbackServer* self, int fd, int listener);

  std::string accepted_line_;
  std::string refusal_;
  std::uint16_t port_ = 0;
  bool mute_ = false;
  std::size_t hang_up_after_ = 0;  // 0: never
  std::vector<Source> sources_;
  std::vector<std::string> requests_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;
};

class TcpTap : public LoopbackServer {
 public:
  explicit TcpTap(std::uint16_t target_port);
  ~TcpTap();

  std::uint16_t port() const { return port_; }
  std::vector<SteadyTime> accepted();

 private:
  static void handle(LoopbackServer* self, int fd, int listener);

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  std::vector<SteadyTime> accepted_;
};

}  // namespace vade::testing
