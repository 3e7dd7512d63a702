// Large proxied answers beside the page's calls: 16 readers take a 64 MiB
// file slowly through the real program's media proxy while the page's
// keyed get_status runs 50 times a second, then the same readers take the
// same bytes from nginx directly while the program only answers
// get_status, in the same run. Prints get_status's latencies, the
// readers' throughput and the program's peak resident size for both.
//
//   bench_proxy_slow_readers [readers] [seconds]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/files.h"
#include "common/nginx_static_peer.h"
#include "common/program.h"
#include "common/slow_readers.h"

namespace {

using namespace vade::testing;

constexpr std::size_t kFileMiB = 64;

void print(const char* who, const SlowReadFigures& f) {
  std::printf("%-34s get_status p50 %6.1f ms  p99 %6.1f ms  max %7.1f ms  (%zu calls, %d failed)\n", who,
              f.percentile_ms(50), f.percentile_ms(99), f.slowest_ms(), f.call_ms.size(), f.failed_calls);
  std::printf("%-34s readers %6.1f MiB/s (%d of them got bytes)   program peak RSS %ld MiB\n", "",
              static_cast<double>(f.bytes_read) / (1 << 20) / f.seconds, f.readers_with_bytes,
              f.peak_rss_kib / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each phase shows as it ends
  SlowReaders load;
  if (argc > 1) load.readers = std::atoi(argv[1]);
  if (argc > 2) load.run = std::chrono::seconds(std::atoi(argv[2]));

  NginxStaticPeer origin;
  {
    // What the bytes are does not matter here: a sparse file is made at once.
    std::ofstream(origin.www() / "big.bin");
    std::filesystem::resize_file(origin.www() / "big.bin", kFileMiB << 20);
  }
  origin.start();
  if (origin.pid() <= 0) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  TempDir root;
  Program program(root, {"VORELL_TEST_MEDIA_HOSTS=127.0.0.1:" + std::to_string(origin.port())});
  program.start();
  const std::string prefix = program.media_prefix("vrelay");
  if (program.pid() <= 0 || prefix.empty()) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }

  std::printf("%d readers of a %zu MiB file, %zu KiB every %lld ms each, %lld s, get_status %d/s\n",
              load.readers, kFileMiB, load.piece >> 10, static_cast<long long>(load.pause.count()),
              static_cast<long long>(load.run.count() / 1000), load.calls_per_second);
  std::printf("program idle: peak RSS %ld MiB\n", resident_kib(program.pid()) / 1024);

  load.port = static_cast<std::uint16_t>(program.port());
  load.target = prefix + "http/127.0.0.1:" + std::to_string(origin.port()) + "/big.bin";
  print("through the program's media proxy", run_slow_readers(load, program));

  load.port = origin.port();
  load.target = "/big.bin";
  print("from nginx directly", run_slow_readers(load, program));
  return 0;
}
