// The scheduler going on air from the saved settings to a real icecast2 on
// loopback, with the mixer's loop on its own clock (no audio server), and
// off again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "broadcast/engine.h"
#include "common/files.h"
#include "common/icecast_peer.h"
#include "schedule/show_actions.h"
#include "settings/settings.h"

namespace vade::schedule {
namespace {

using namespace std::chrono_literals;
using vade::testing::IcecastPeer;
using vade::testing::TempDir;

// The mixer loop on a thread of its own, ended with the test.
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

template <class F>
bool within(std::chrono::seconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST(ActionOnAir, GoesOnAirFromTheSavedSettingsAndOffAgain) {
  IcecastPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  TempDir data;
  settings::Settings s;
  s.server.server_type = settings::ServerType::icecast;
  s.server.host = "127.0.0.1";
  s.server.port = peer.port();
  s.server.password = IcecastPeer::kSourcePassword;
  s.server.mount = "/scheduled";
  s.audio.input_enabled = false;
  ASSERT_EQ(settings::save_settings_file(data.path(), s), std::nullopt);

  auto mixer = audio::new_mixer(48000);
  MixerLoop loop(mixer);
  broadcast::EngineSlot slot;
  int released = 0;
  int synced = 0;
  ShowActionsContext c;
  c.mixer = mixer;
  c.data_dir = data.path();
  c.broadcast.engine = &slot;
  c.broadcast.mixer = mixer;
  c.broadcast.data_dir = data.path();
  c.broadcast.release_input_capture = [&] { ++released; };
  c.broadcast.sync_input_capture = [&] { ++synced; };
  ShowActions actions(std::move(c));

  ASSERT_EQ(actions.go_vade_from_settings(), std::nullopt);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(synced, 0);
  broadcast::SharedStreamStatus stream;
  {
    auto held = slot.lock();
    ASSERT_TRUE(held->has_value());
    EXPECT_TRUE((*held)->status.broadcasting);
    stream = (*held)->stream;
  }
  const auto mount_listed = [&] {
    return peer.get("/status-json.xsl").body.find("/scheduled\"") != std::string::npos;
  };
  EXPECT_TRUE(within(20s, [&] { return stream->lock()->state == "vade" && mount_listed(); }))
      << stream->lock()->message;

  actions.stop_broadcast();
  EXPECT_FALSE(slot.lock()->has_value());
  EXPECT_EQ(synced, 1);
  EXPECT_TRUE(within(10s, [&] { return !mount_listed(); }));
}

}  // namespace
}  // namespace vade::schedule
