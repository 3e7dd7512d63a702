// The media proxy's throughput and CPU per MiB against nginx proxying the
// same file (proxy_pass), in the same run: both fetch a 48 MiB file from
// one origin nginx in 4 MiB range pieces, as a media element reads it, and
// once whole. Our CPU is the calling thread's (the proxy works on it);
// nginx's is its front worker's, read from /proc.
#include <httplib.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/nginx_static_peer.h"
#include "cpu_time.h"
#include "video/media_proxy.h"

namespace {

using vade::testing::NginxStaticPeer;

// 48 << 20 is 50,331,648 bytes; in range mode each round walks it one range piece at a time.
constexpr std::size_t kFileBytes = 48u << 20;
constexpr int kRounds = 5;

// utime + stime of one process and its children that are running now.
double process_tree_cpu(pid_t pid) {
  // The command name in /proc/<pid>/stat sits in parentheses and may hold spaces, so fields are
  // counted from after the last ')'.
  double total = 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close != std::string::npos) {
    // Skipping ") " leaves the text starting at field 3, which is why the loop counts from 3;
    // fields 14 and 15 are utime and stime in clock ticks.
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    // Dividing by _SC_CLK_TCK turns ticks into seconds; if no ')' is found the process adds
    // nothing.
    total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // Only children of the main thread are listed, and each is walked recursively; children that
  // already exited are not counted.
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  while (children >> child) total += process_tree_cpu(child);
  return total;
}

double now_seconds() {
  // Only differences between two calls mean anything, since the steady clock's epoch is arbitrary.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Figures {
  // Sums over every round and piece; print divides by mib, so a run that moved nothing would
  // divide by zero.
  double wall = 0, cpu = 0, mib = 0;
};

void print(const char* who, const Figures& f) {
  std::printf("%-28s %8.1f MiB/s   %7.2f ms CPU per MiB   (%.0f MiB, %.2f s wall, %.2f s CPU)\n", who,
              f.mib / f.wall, 1000 * f.cpu / f.mib, f.mib, f.wall, f.cpu);
}

}  // namespace

int main() {
  NginxStaticPeer origin;
  {
    std::string bytes(kFileBytes, '\0');
    // The fixed seed gives the same pseudo-random bytes each run; the byte count is a multiple of
    // 8, so every byte is filled.
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(origin.www() / "big.bin", std::ios::binary) << bytes;
  }
  origin.start();
  // The front nginx's only location forwards everything to the origin's port with buffering on.
  NginxStaticPeer front("location / { proxy_pass http://127.0.0.1:" + std::to_string(origin.port()) +
                        "; proxy_buffering on; }");
  front.start();
  if (origin.pid() <= 0 || front.pid() <= 0) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  // serve gets the scheme apart from rest, which names host, port and path.
  vade::video::MediaProxy proxy({{"127.0.0.1", origin.port()}});
  const std::string rest = "127.0.0.1:" + std::to_string(origin.port()) + "/big.bin";
  httplib::Client client("127.0.0.1", front.port());
  client.set_read_timeout(120, 0);

  for (const bool ranged : {true, false}) {
    Figures ours, theirs, client_side;
    for (int round = 0; round < kRounds; ++round) {
      // With no ranges the step equals the whole file, so each round makes one request.
      for (std::size_t at = 0; at < kFileBytes; at += ranged ? vade::video::kRangePiece : kFileBytes) {
        // Our proxy gets an open-ended range, while nginx below gets the closed range
        // at..at+piece-1.
        const std::string range = ranged ? "bytes=" + std::to_string(at) + "-" : "";
        double w = now_seconds(), c = vade::bench::thread_cpu_seconds();
        const vade::video::ProxyAnswer a = proxy.serve({"http", rest, range});
        std::size_t bytes = a.body.size();
        if (a.rest) {
          // The body as the bridge takes it: a piece at a time.
          static std::uint8_t piece[64 << 10];
          // Reading stops at the first return of 0 or less.
          for (long n; (n = a.rest->read(piece, sizeof piece)) > 0;) bytes += static_cast<std::size_t>(n);
        }
        ours.wall += now_seconds() - w;
        ours.cpu += vade::bench::thread_cpu_seconds() - c;
        ours.mib += static_cast<double>(bytes) / (1 << 20);
        if (a.status >= 400) {
          std::fprintf(stderr, "proxy answered %d: %s\n", a.status, a.body.c_str());
          return 1;
        }

        httplib::Headers h;
        if (ranged) h.emplace("Range", "bytes=" + std::to_string(at) + "-" +
                                           std::to_string(at + vade::video::kRangePiece - 1));
        w = now_seconds();
        c = vade::bench::thread_cpu_seconds();
        // nginx's CPU is the change in the front process tree's ticks across the one Get.
        const double n0 = process_tree_cpu(front.pid());
        auto res = client.Get("/big.bin", h);
        theirs.wall += now_seconds() - w;
        theirs.cpu += process_tree_cpu(front.pid()) - n0;
        // The client side's CPU is this thread's httplib work; its MiB and wall are copied from
        // nginx's figures.
        client_side.cpu += vade::bench::thread_cpu_seconds() - c;
        if (!res || res->status >= 400) {
          std::fprintf(stderr, "nginx's proxy failed\n");
          return 1;
        }
        theirs.mib += static_cast<double>(res->body.size()) / (1 << 20);
        client_side.mib = theirs.mib;
        client_side.wall = theirs.wall;
      }
    }
    std::printf("%s\n", ranged ? "4 MiB range pieces:" : "whole 48 MiB answers (no Range):");
    print("  media proxy", ours);
    print("  nginx proxy_pass (worker)", theirs);
    print("  its client (our reader)", client_side);
  }
  return 0;
}
