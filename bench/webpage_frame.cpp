// webpage_frame through the real program, against the same screenshot
// taken by Playwright's own headless Chromium: builds nothing.
//
//   bench_webpage_frame
//
// A private nginx serves a page with a running animation; the program
// opens it at 640x360, and after the first picture this process asks for
// 50 more one after another, timing each answer on the wall clock (the
// page waits for them). Prints the median and the worst, the JPEG size,
// and the CPU seconds (utime + stime from /proc) of the program and of its
// off-screen browser's processes over the 50. In the same run, the peer
// (bench/webpage_frame_peer.mjs) takes 50 JPEG screenshots of the same
// page at the same size in Playwright's Chromium and prints its median
// and worst.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/nginx_static_peer.h"
#include "common/program.h"

namespace {

namespace fs = std::filesystem;
using vade::testing::command_output;

constexpr int kCount = 50;

constexpr const char* kPage = R"(<!doctype html><html><head><style>
html,body{margin:0;height:100%;background:#123}
#box{position:absolute;width:120px;height:120px;background:#e83;animation:m 2s linear infinite}
@keyframes m{from{left:0;top:0}to{left:500px;top:220px}}
</style></head><body><div id=box></div><h1 style="color:#fff">VORELL</h1></body></html>)";

// utime + stime of the process and, with `profile`, of every process whose
// command line names it.
double cpu_seconds(int pid, const fs::path& profile) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto of = [&](const fs::path& proc) {
    std::ifstream in(proc / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0.0;
    unsigned long utime = 0, stime = 0;
    // Fields 14 and 15 after the name's closing parenthesis.
    std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                &utime, &stime);
    return static_cast<double>(utime + stime) / tick;
  };
  if (profile.empty()) return of("/proc/" + std::to_string(pid));
  double sum = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find("--user-data-dir=" + profile.string()) != std::string::npos) sum += of(entry.path());
  }
  return sum;
}

}  // namespace

int main() {
  vade::testing::TempDir root;
  vade::testing::NginxStaticPeer site;
  site.put("index.html", kPage);
  site.start();
  vade::testing::Program program(root);
  program.start();
  const fs::path profile = program.data_dir() / "vweb";

  auto reply = program.call("webpage_open", R"({"url":")" + site.url("/index.html") +
                                                R"(","width":640,"height":360})");
  if (reply.status != 200) {
    std::fprintf(stderr, "webpage_open: %d %s\n", reply.status, reply.body.c_str());
    return 1;
  }
  // The first picture once the page is up (the browser may take seconds).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    reply = program.call("webpage_frame");
  } while (reply.status != 200 && std::chrono::steady_clock::now() < until);
  if (reply.status != 200) {
    std::fprintf(stderr, "webpage_frame: %d %s\n", reply.status, reply.body.c_str());
    return 1;
  }

  const double program_before = cpu_seconds(program.pid(), {});
  const double browser_before = cpu_seconds(0, profile);
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < kCount; ++i) {
    const auto start = std::chrono::steady_clock::now();
    reply = program.call("webpage_frame");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (reply.status != 200) {
      std::fprintf(stderr, "webpage_frame %d: %d %s\n", i, reply.status, reply.body.c_str());
      return 1;
    }
    bytes += reply.body.size();
  }
  const double program_cpu = cpu_seconds(program.pid(), {}) - program_before;
  const double browser_cpu = cpu_seconds(0, profile) - browser_before;
  std::sort(ms.begin(), ms.end());
  std::printf("webpage_frame 640x360, %d in a row: median %.1f ms, worst %.1f ms, %zu bytes each "
              "on average\n",
              kCount, ms[ms.size() / 2], ms.back(), bytes / kCount);
  std::printf("  CPU over the %d: program %.2f s, its off-screen browser %.2f s\n", kCount,
              program_cpu, browser_cpu);

  const std::string peer = command_output(
      "node '" + std::string(VADE_BENCH_DIR) + "/webpage_frame_peer.mjs' '" + site.url("/index.html") +
      "' 640 360 " + std::to_string(kCount));
  double peer_median = 0, peer_worst = 0;
  if (std::sscanf(peer.c_str(), "%lf %lf", &peer_median, &peer_worst) != 2) {
    std::fprintf(stderr, "the peer printed: %s\n", peer.c_str());
    return 1;
  }
  std::printf("peer: Playwright's Chromium, page.screenshot JPEG 640x360, %d in a row: median "
              "%.1f ms, worst %.1f ms\n",
              kCount, peer_median, peer_worst);
  return 0;
}
