// An archive folder whose writes stall costs the stream nothing: the engine
// streams to a real icecast2 from a mixer on its own clock while the test
// holds the archive manifest's lock, which the archive needs to list the
// file it opens, for 3 s of air time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <thread>
#include <variant>

#include "audio/mixer/mixer.h"
#include "broadcast/archive/archive_manifest.h"
#include "broadcast/engine/engine.h"
#include "common/files.h"
#include "common/icecast_peer.h"

namespace vade::broadcast {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using vade::testing::IcecastPeer;
using vade::testing::TempDir;

// LAME's 128 kbit/s at 48000 Hz: 384-byte frames of 1152 samples.
constexpr double kBytesPerSecond = 128000 / 8.0;
constexpr std::uint32_t kRate = 48000;

template <class F>
bool wait_for(F done, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The mixer loop on its wall clock (no sound server), stopped at the end.
class MixerLoop {
 public:
  explicit MixerLoop(std::shared_ptr<audio::Mixer> mixer)
      : thread_([this, mixer] { audio::run_mixer_loop(std::nullopt, mixer, stop_); }) {}
  ~MixerLoop() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ArchiveStall, AStalledArchiveFolderCostsTheStreamNothingAndTheArchiveCatchesUp) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/vade-no-audio-server", 1);
  IcecastPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  TempDir dir;

  settings::Settings s;
  s.audio.input_enabled = false;
  s.audio.bitrate = 128;
  s.server.server_type = settings::ServerType::icecast;
  s.server.host = "127.0.0.1";
  s.server.port = peer.port();
  s.server.password = IcecastPeer::kSourcePassword;
  s.server.mount = "/vade";
  s.archive.enabled = true;
  s.archive.folder = (dir.path() / "shows" / "{year}").string();
  s.archive.filename = "{show}";
  s.archive.min_free_gb = 0;
  const fs::path base = dir.path() / "shows";

  auto mixer = audio::new_mixer(kRate);
  MixerLoop loop(mixer);
  std::unique_lock stall(manifest_lock(base));
  const auto launched_at = Clock::now();
  auto launched = launch_engine(s, true, mixer);
  ASSERT_TRUE(std::holds_alternative<Engine>(launched)) << std::get<std::string>(launched);
  Engine engine = std::move(std::get<Engine>(launched));

  ASSERT_TRUE(wait_for([&] { return engine_status_now(engine).stream.state == "vade"; }, 15s))
      << engine_status_now(engine).stream.message;
  const std::uint64_t sent_before = engine_status_now(engine).stream.bytes_sent;
  const auto window_start = Clock::now();
  std::this_thread::sleep_for(3s);
  const EngineStatus during = engine_status_now(engine);
  const double window = Seconds(Clock::now() - window_start).count();
  const double held = Seconds(Clock::now() - launched_at).count();

  // The archive could not list its first file meanwhile.
  EXPECT_EQ(during.archive.state, "waiting");
  // The server got the full rate, and the mixer lost no program block.
  const double sent = static_cast<double>(during.stream.bytes_sent - sent_before);
  EXPECT_GT(sent, 0.9 * kBytesPerSecond * window) << "over " << window << " s";
  EXPECT_EQ(mixer->dropped_program_blocks.load(), 0u);
  EXPECT_EQ(during.dropped_blocks, 0u);

  stall.unlock();
  ASSERT_TRUE(wait_for([&] { return engine_status_now(engine).archive.state == "recording"; }, 15s))
      << engine_status_now(engine).archive.message;
  const fs::path file = engine_status_now(engine).archive.current_file.value_or("");
  std::this_thread::sleep_for(1s);
  const auto dropped = engine.archive_dropped;
  shutdown_engine(std::move(engine));
  const double ran = Seconds(Clock::now() - launched_at).count();

  // The queue holds 256 blocks of about one 24 ms frame each, over 6 s:
  // a stall this long drops nothing, so the file holds the whole run. What
  // it may miss is the time to reach the first block; what it may add is
  // the encoder's delay and the flushed tail.
  EXPECT_LT(held, 5.5) << "the server took too long to take the stream";
  EXPECT_EQ(dropped->load(), 0u);
  EXPECT_EQ(file.parent_path().parent_path(), base);
  ASSERT_TRUE(fs::exists(file));
  const double recorded = static_cast<double>(fs::file_size(file)) / kBytesPerSecond;
  EXPECT_GT(recorded, ran - 1.0) << "ran " << ran << " s";
  EXPECT_LT(recorded, ran + 0.2) << "ran " << ran << " s";
  const std::vector<ArchiveEntry> listed = load_manifest(base);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].bytes, fs::file_size(file));
}

}  // namespace
}  // namespace vade::broadcast
