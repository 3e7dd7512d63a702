// The update download (streamed to its file and digest 64 KiB at a time)
// against curl writing the same package and sha256sum reading it, in the
// same run, from one nginx over TLS with a test authority: throughput, CPU
// per MiB (ours: the calling thread, which does all the work; the peer's:
// the two tools' own CPU) and how far our peak memory rises over the
// download.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <variant>

#include "common/files.h"
#include "common/http_peer.h"
#include "common/nginx_static_peer.h"
#include "cpu_time.h"
#include "update/update_install.h"

namespace {

namespace fs = std::filesystem;
using vade::testing::NginxStaticPeer;

constexpr std::size_t kPackageMiB = 256;
constexpr int kRounds = 3;

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM").
long status_kib(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == std::string(name) + ":") {
      in >> value;
      return value;
    }
    std::getline(in, key);
  }
  return -1;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void print(const char* who, double wall, double cpu) {
  std::printf("%-26s %8.1f MiB/s   %6.2f ms CPU per MiB   (%zu MiB, %.2f s wall, %.2f s CPU)\n", who,
              kPackageMiB / wall, 1000 * cpu / kPackageMiB, kPackageMiB, wall, cpu);
}

}  // namespace

int main() {
  vade::testing::TempDir home;
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  vade::testing::TestAuthority authority;
  ::setenv("CURL_CA_BUNDLE", authority.ca_file().c_str(), 1);

  NginxStaticPeer server;
  server.use_tls(authority.cert_file(), authority.key_file());
  // Written a piece at a time, so the bench's own memory stays small.
  const fs::path package = server.www() / "vorell/dj/p.deb";
  fs::create_directories(package.parent_path());
  {
    std::ofstream out(package, std::ios::binary);
    std::mt19937_64 random(7);
    std::string piece(1 << 20, '\0');
    for (std::size_t m = 0; m < kPackageMiB; ++m) {
      for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(piece.data() + i, &v, 8);
      }
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  fs::permissions(package.parent_path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(package.parent_path().parent_path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(package, fs::perms::others_read, fs::perm_options::add);
  server.start();
  const std::string url = server.url("/vorell/dj/p.deb");

  const std::string sha = vade::testing::command_output("sha256sum '" + package.string() + "' | cut -c1-64");
  vade::update::UpdateInfo info{"v1.2", "", url, sha.substr(0, 64), kPackageMiB << 20};

  std::printf("update download, %d rounds each\n", kRounds);
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<std::uint64_t> progress{0};
    const long rss_before = status_kib("VmRSS");
    double t0 = now_seconds();
    double c0 = vade::bench::thread_cpu_seconds();
    auto got = vade::update::install_update_task(info, "0.8.91", progress);
    const double ours_cpu = vade::bench::thread_cpu_seconds() - c0;
    const double ours_wall = now_seconds() - t0;
    if (auto* failure = std::get_if<std::string>(&got)) {
      std::fprintf(stderr, "download failed: %s\n", failure->c_str());
      return 1;
    }
    print("ours (file + SHA-256)", ours_wall, ours_cpu);
    std::printf("%-26s peak memory %ld KiB over the %ld KiB before\n", "", status_kib("VmHWM") - rss_before,
                rss_before);
    fs::remove_all(std::get<fs::path>(got).parent_path());

    const fs::path copy = home / "curl.deb";
    t0 = now_seconds();
    c0 = vade::bench::children_cpu_seconds();
    if (vade::bench::run_tool({"curl", "-s", "-f", "--cacert", authority.ca_file().string(), "-o",
                               copy.string(), url}) != 0 ||
        vade::bench::run_tool({"sh", "-c", "sha256sum '" + copy.string() + "' >/dev/null"}) != 0) {
      std::fprintf(stderr, "curl or sha256sum failed\n");
      return 1;
    }
    print("curl + sha256sum", now_seconds() - t0, vade::bench::children_cpu_seconds() - c0);
    fs::remove(copy);
  }
  return 0;
}
