/*
 * Drives the slow-reader load against a running program. One thread per reader drains a GET a
 * piece at a time on its own socket, and a sampler thread polls the program's VmRSS every 50 ms.
 * Meanwhile the calling thread times keyed get_status posts on one kept connection at a fixed
 * beat. All three share the atomic stop flag, which is set only after the timed loop ends. Readers
 * and sampler are joined before their byte counts and the peak are read into the figures, so no
 * Reader is still being written when it is summed.
 */
#include "common/slow_readers.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "common/program.h"

namespace vade::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Each reader thread writes only its own element. The vector is sized before any thread starts, so
// the references the lambdas capture stay valid.
struct Reader {
  std::uint64_t bytes = 0;
};

// One slow reader: a small receive buffer, so the sender's side fills and
// the server has to wait for it, as with a media element that is ahead.
void read_slowly(const SlowReaders& load, const std::atomic<bool>& stop, Reader& out) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // 64 << 10 is 65536 bytes. It is set before connect, so this connection is built with the small
  // buffer from the start.
  const int buffer = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(load.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + load.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(load.port) + "\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return;
  }
  std::string piece(load.piece, '\0');
  auto next = Clock::now();
  // The loop ends only on the stop flag, the peer closing or a hard error, never because the
  // answer was fully read.
  while (!stop.load()) {
    std::this_thread::sleep_until(next);
    // next advances by a fixed step instead of from now, so a late wake-up does not push every
    // later read back.
    next += load.pause;
    pollfd p{fd, POLLIN, 0};
    // A zero timeout only checks readiness. When nothing is ready, the reader waits for the next
    // pause, so at most one piece is taken per pause.
    if (::poll(&p, 1, 0) <= 0) continue;
    const ssize_t n = ::recv(fd, piece.data(), piece.size(), MSG_DONTWAIT);
    // 0 means the peer closed. EAGAIN and EINTR are retried at the next beat, and any other error
    // ends this reader.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) out.bytes += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
}

}  // namespace

long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long value = -1;
      in >> value;
      return value;
    }
    // Skips the rest of the line, such as a value and its kB unit, so the next >> reads the next
    // key.
    std::getline(in, key);
  }
  return -1;
}

double SlowReadFigures::slowest_ms() const {
  return call_ms.empty() ? 0 : *std::max_element(call_ms.begin(), call_ms.end());
}

double SlowReadFigures::percentile_ms(double p) const {
  if (call_ms.empty()) return 0;
  std::vector<double> sorted = call_ms;
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank: p=50 over 4 calls gives ceil(0.5*4)=2, which is index 1. p=0 gives 0 and is kept
  // at index 0, and the min clamps anything past the end to the last element.
  const auto at = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, at == 0 ? 0 : at - 1)];
}

SlowReadFigures run_slow_readers(const SlowReaders& load, Program& program) {
  SlowReadFigures figures;
  std::atomic<bool> stop{false};
  std::vector<Reader> readers(static_cast<std::size_t>(load.readers));
  std::vector<std::thread> threads;
  for (Reader& r : readers) threads.emplace_back([&] { read_slowly(load, stop, r); });

  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!stop.load()) {
      // Only this thread writes peak, so a plain read-then-store suffices. A -1 from a failed read
      // never lowers it below the starting 0.
      peak = std::max(peak.load(), resident_kib(program.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  // The page's calls: one kept connection, on a fixed beat.
  httplib::Client client("127.0.0.1", program.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as a browser does; else each call waits out a delayed ACK
  client.set_read_timeout(30, 0);
  const httplib::Headers key = {{"X-Vade-Key", program.key()}};
  const auto start = Clock::now();
  // One call per beat: 50 per second gives 20000 µs. The max(1, ...) turns a zero or negative rate
  // into one call a second instead of a division by zero.
  const auto beat = std::chrono::microseconds(1000000 / std::max(1, load.calls_per_second));
  // The loop ends at the first beat after run has passed. A call that overruns its beat makes the
  // next sleep_until return at once, so late calls follow back to back.
  for (auto next = start; Clock::now() - start < load.run; next += beat) {
    std::this_thread::sleep_until(next);
    const auto t0 = Clock::now();
    auto res = client.Post("/ipc/get_status", key, "{}", "application/json");
    figures.call_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!res || res->status != 200) ++figures.failed_calls;
  }
  // Measured to the end of the last call, so it can exceed run.
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Set only after the last timed call, so the readers load the server for the whole measured
  // span.
  stop = true;
  for (std::thread& t : threads) t.join();
  sampler.join();
  for (const Reader& r : readers) {
    figures.bytes_read += r.bytes;
    figures.readers_with_bytes += r.bytes > 0 ? 1 : 0;
  }
  figures.peak_rss_kib = peak.load();
  return figures;
}

}  // namespace vade::testing
