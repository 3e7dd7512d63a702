// The mixer thread without a speakers device: rendering follows the wall
// clock. No audio server is reachable in these tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "audio/mixer/mixer.h"
#include "mixer_test_util.h"

namespace vade::audio {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr std::uint32_t kRate = 48000;

// The mixer loop on its own thread, stopped and joined at the end.
class RunningLoop {
 public:
  explicit RunningLoop(std::shared_ptr<Mixer> mixer)
      : thread_([this, mixer] { run_mixer_loop(std::nullopt, mixer, stop_); }) {}
  ~RunningLoop() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class MixerClockPacing : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PULSE_SERVER", "unix:/nonexistent/vade-no-audio-server", 1);
    mixer_ = new_mixer(kRate);
    // A relay that never delivers: the deck plays silence and its position
    // advances with every rendered frame.
    test::play_relay(*mixer_->decks[0], test::dc_relay(0.0f, 0));
  }

  // Deck A's position in seconds.
  double deck_seconds() { return test::deck_position(*mixer_->decks[0]) / kRate; }

  std::shared_ptr<Mixer> mixer_;
};

TEST_F(MixerClockPacing, DeckTimeFollowsTheWallClock) {
  RunningLoop loop(mixer_);
  std::this_thread::sleep_for(200ms);
  const auto t0 = MixerClock::now();
  const double p0 = deck_seconds();
  std::this_thread::sleep_for(1500ms);
  const double p1 = deck_seconds();
  const Seconds elapsed = MixerClock::now() - t0;
  EXPECT_NEAR(p1 - p0, elapsed.count(), 0.1);
  EXPECT_EQ(monitor_device_name(*mixer_), "");
}

TEST_F(MixerClockPacing, NoBurstAfterTheThreadWasHeldUp) {
  RunningLoop loop(mixer_);
  std::this_thread::sleep_for(200ms);
  double held_at;
  {
    // The thread waits for the controls at the start of its next turn (it
    // only tries the AutoDJ's lock, so that one would not hold it up).
    auto controls = mixer_->controls.lock();
    std::this_thread::sleep_for(100ms);
    held_at = deck_seconds();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(deck_seconds(), held_at);
  }
  // The three missed seconds are skipped, not rendered at once.
  std::this_thread::sleep_for(200ms);
  const double after = deck_seconds();
  EXPECT_LT(after - held_at, 0.5);
  // Then it goes on at the clock's pace.
  const auto t0 = MixerClock::now();
  std::this_thread::sleep_for(1000ms);
  const Seconds elapsed = MixerClock::now() - t0;
  EXPECT_NEAR(deck_seconds() - after, elapsed.count(), 0.1);
}

TEST_F(MixerClockPacing, ProgramBlocksKeepFlowingToTheEncoder) {
  auto [tx, rx] = program_feed();
  set_encoder_feed(*mixer_, std::move(tx));
  RunningLoop loop(mixer_);
  std::size_t blocks = 0;
  const auto t0 = MixerClock::now();
  while (MixerClock::now() - t0 < 1s) {
    if (auto block = rx.receive_for(50ms)) {
      ASSERT_EQ(block->size(), kBlockFloats);
      ++blocks;
    }
  }
  // About 94 blocks a second at 48000 Hz.
  EXPECT_NEAR(static_cast<double>(blocks), kRate / 512.0, 10.0);
  EXPECT_EQ(mixer_->dropped_program_blocks.load(), 0u);
}

bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return true;
  }
  return false;
}

TEST(MixerThreadStart, RunsAsVorellMixer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The thread never ends, so it runs in a child process of its own.
  EXPECT_EXIT(
      {
        setenv("PULSE_SERVER", "unix:/nonexistent/vade-no-audio-server", 1);
        auto mixer = new_mixer(kRate);
        start_mixer_thread(mixer, std::nullopt);
        bool named = false;
        for (int i = 0; i < 100 && !named; ++i) {
          named = thread_named("vorell-mixer");
          std::this_thread::sleep_for(20ms);
        }
        // Without an audio server the speakers stay closed.
        std::_Exit(named && monitor_device_name(*mixer).empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vade::audio
