// Large answers through the real program's media proxy beside the page's
// own calls: sixteen readers take a 64 MiB file from a real nginx slowly
// through the proxy while the page's keyed get_status runs 50 times a
// second. The calls stay quick and the program's memory stays small,
// because proxied bytes go out as the readers take them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/files.h"
#include "common/nginx_static_peer.h"
#include "common/program.h"
#include "common/slow_readers.h"

namespace vade::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MediaProxyLoad, LargeSlowAnswersNeverHoldUpThePagesCalls) {
  TempDir root;
  NginxStaticPeer origin;
  {
    // The bytes do not matter here (the proxy's own tests check them): a
    // sparse file is made at once.
    std::ofstream(origin.www() / "big.bin");
    fs::resize_file(origin.www() / "big.bin", 64u << 20);
  }
  ASSERT_NO_FATAL_FAILURE(origin.start());
  Program program(root, {"VORELL_TEST_MEDIA_HOSTS=127.0.0.1:" + std::to_string(origin.port())});
  ASSERT_NO_FATAL_FAILURE(program.start());
  const std::string prefix = program.media_prefix("vrelay");
  ASSERT_FALSE(prefix.empty());
  ASSERT_EQ(program.call("get_status").status, 200);
  const long idle_kib = resident_kib(program.pid());

  SlowReaders load;
  load.port = static_cast<std::uint16_t>(program.port());
  load.target = prefix + "http/127.0.0.1:" + std::to_string(origin.port()) + "/big.bin";
  load.readers = 16;
  load.run = 10s;
  const SlowReadFigures f = run_slow_readers(load, program);

  EXPECT_EQ(f.failed_calls, 0);
  // Eight transfers run at once; the others wait for a slot.
  EXPECT_GE(f.readers_with_bytes, 8);
  EXPECT_GT(f.bytes_read, 16u << 20);
  // The bound asked of the program. Gathering each answer whole before
  // sending it made the slowest call take well over half a second (and
  // seconds with more readers); the same readers served by nginx instead
  // leave it near 100 ms on a busy machine.
  EXPECT_LT(f.slowest_ms(), 250.0) << "p50 " << f.percentile_ms(50) << " ms, p99 " << f.percentile_ms(99)
                                   << " ms over " << f.call_ms.size() << " calls";
  // A bounded buffer per transfer: a few MiB in all, not the answers
  // (16 x 64 MiB); the margin covers the allocator and thread stacks.
  EXPECT_LT(f.peak_rss_kib - idle_kib, 96 * 1024) << "idle " << idle_kib << " KiB, peak "
                                                  << f.peak_rss_kib << " KiB";
}

}  // namespace
}  // namespace vade::testing
