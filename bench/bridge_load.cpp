// A client for measuring a running program's page bridge (bridge_load.sh
// starts the program and calls this):
//
//   bench_bridge_load latency  <port> <encoded key> [seconds] [drip] [idle]
//       keyed get_status calls every 10 ms on one kept connection while
//       <drip> connections send their head a byte a second and <idle>
//       connections sit idle after one request; both kinds are reopened
//       when the server closes them. Prints p50/p99/max and the closings.
//   bench_bridge_load bodies   <port> <encoded key> <count> <megabytes>
//       keyed calls each carrying a JSON body of that size.
//   bench_bridge_load settings <port> <encoded key> <count> <logo bytes>
//       save_settings with the stored settings and a logo of that size.
//   bench_bridge_load exhaust  <port> <encoded key> [idle] [calls]
//       opens <idle> keyless connections (half send part of a head, half
//       nothing) and keeps them open, then times <calls> keyed get_status
//       calls, each on a new connection. Meant for a program whose
//       descriptors these connections would use up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::uint16_t g_port = 0;
std::string g_key;

int connect_to() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(g_port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  timeval tv{5, 0};  // a frozen server shows as a 5 s call
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::string request(const std::string& name, const std::string& body) {
  return "POST /ipc/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_port) +
         "\r\nX-Vade-Key: " + g_key + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request and its answer on a kept connection; status 0 on failure.
int round_trip(int fd, const std::string& req, std::string* body_out = nullptr) {
  if (!send_all(fd, req)) return 0;
  std::string in;
  char buf[65536];
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t cl = in.find("Content-Length: ");
  std::size_t length = cl == std::string::npos ? 0 : std::strtoull(in.c_str() + cl + 16, nullptr, 10);
  while (in.size() < head_end + 4 + length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (body_out) *body_out = in.substr(head_end + 4, length);
  return std::atoi(in.c_str() + 9);
}

int latency(int seconds, int drip_count, int idle_count) {
  std::atomic<bool> stop{false};
  std::atomic<int> drip_closed{0}, idle_closed{0};
  const std::string page = "GET /vade-bridge.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_port) + "\r\n\r\n";
  const std::string head = request("get_status", "{}");
  std::thread load([&] {
    struct Drip {
      int fd;
      std::size_t at;
    };
    std::vector<Drip> drips;
    std::vector<int> idles;
    auto open_idle = [&] {
      int fd = connect_to();
      send_all(fd, page);
      return fd;
    };
    for (int i = 0; i < idle_count; ++i) idles.push_back(open_idle());
    for (int i = 0; i < drip_count; ++i) drips.push_back({connect_to(), 0});
    while (!stop) {
      for (Drip& d : drips) {
        if (::send(d.fd, &head[d.at % head.size()], 1, MSG_NOSIGNAL) != 1) {
          ::close(d.fd);
          d = {connect_to(), 0};
          ++drip_closed;
        } else {
          ++d.at;
        }
      }
      for (int& fd : idles) {
        // Drop the page answer; an end of stream means the server closed.
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          ::close(fd);
          fd = open_idle();
          ++idle_closed;
        }
      }
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
    for (Drip& d : drips) ::close(d.fd);
    for (int fd : idles) ::close(fd);
  });
  std::this_thread::sleep_for(1s);

  std::vector<double> ms;
  int failures = 0;
  int fd = connect_to();
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto start = Clock::now();
    int status = round_trip(fd, head);
    if (status != 200) {
      ++failures;
      ::close(fd);
      fd = connect_to();
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  stop = true;
  load.join();
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  std::printf("keyed get_status under %d drip + %d idle connections: p50 %.3f ms  p99 %.3f ms  max %.3f ms"
              "  (%zu calls, %d failed or timed out at 5 s)\n",
              drip_count, idle_count, at(0.5), at(0.99), ms.back(), ms.size(), failures);
  std::printf("connections the server closed in %d s: %d drip, %d idle\n", seconds + 1,
              drip_closed.load(), idle_closed.load());
  return 0;
}

int bodies(int count, int megabytes) {
  std::string body = "{\"x\":\"" + std::string(static_cast<std::size_t>(megabytes) << 20, 'a') + "\"}";
  const std::string req = request("get_status", body);
  body = std::string();
  int fd = connect_to();
  int bad = 0;
  for (int i = 0; i < count; ++i) {
    if (round_trip(fd, req) == 0) {
      ++bad;
      ::close(fd);
      fd = connect_to();
    }
  }
  ::close(fd);
  if (bad) std::printf("%d body calls failed\n", bad);
  return 0;
}

int settings(int count, std::size_t logo) {
  int fd = connect_to();
  std::string current;
  if (round_trip(fd, request("get_settings", "{}"), &current) != 200) {
    std::printf("get_settings failed\n");
    return 1;
  }
  const std::string empty = "\"logo_image\":\"\"";
  std::size_t at = current.find(empty);
  if (at == std::string::npos) {
    std::printf("no empty logo_image in the settings\n");
    return 1;
  }
  std::string image = "data:image/png;base64," + std::string(logo, 'A');
  current.replace(at, empty.size(), "\"logo_image\":\"" + image + "\"");
  const std::string req = request("save_settings", "{\"settings\":" + current + "}");
  int bad = 0;
  for (int i = 0; i < count; ++i) {
    int status = round_trip(fd, req);
    if (status != 200) {
      ++bad;
      if (status == 0) {
        ::close(fd);
        fd = connect_to();
      }
    }
  }
  ::close(fd);
  if (bad) std::printf("%d save_settings calls failed\n", bad);
  return 0;
}

int exhaust(int idle_count, int calls) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  const std::string half = "POST /ipc/get_status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_port) + "\r\n";
  std::vector<int> idle;
  for (int i = 0; i < idle_count; ++i) {
    int fd = connect_to();
    if (fd < 0) {
      std::printf("connection %d failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    if (i % 2 == 1) send_all(fd, half);
    idle.push_back(fd);
  }
  const std::string head = request("get_status", "{}");
  std::vector<double> ms;
  int failures = 0;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    int fd = connect_to();
    if (fd < 0 || round_trip(fd, head) != 200) ++failures;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  int closed = 0;
  for (int fd : idle) {
    char byte;
    if (::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0) ++closed;
    ::close(fd);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("keyed get_status on a new connection beside %d idle keyless connections: p50 %.3f ms"
              "  max %.3f ms  (%d calls, %d failed or timed out at 5 s; the server closed %d of them)\n",
              idle_count, ms[ms.size() / 2], ms.back(), calls, failures, closed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s latency|bodies|settings|exhaust <port> <encoded key> ...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  g_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  g_key = argv[3];
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  if (mode == "latency") return latency(arg(4, 20), arg(5, 200), arg(6, 200));
  if (mode == "bodies") return bodies(arg(4, 50), arg(5, 10));
  if (mode == "exhaust") return exhaust(arg(4, 1100), arg(5, 50));
  if (mode == "settings") return settings(arg(4, 200), static_cast<std::size_t>(arg(5, 2 << 20)));
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
