// The scheduler going on air from the saved settings to a real icecast2 on
// loopback, with the mixer's loop on its own clock (no audio server), and
// off again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "audio/mixer_on_sink.h"
#include "broadcast/engine/engine.h"
#include "common/files.h"
#include "common/icecast_peer.h"
#include "schedule/show_actions.h"
#include "settings/settings.h"

namespace vade::schedule {
namespace {

using namespace std::chrono_literals;
using vade::testing::IcecastPeer;
using vade::testing::TempDir;

// This test needs a real icecast peer on loopback. With the input disabled in the settings, no
// audio server is needed.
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
  // The settings file is written first, because the action reads the server details from the data
  // folder rather than from this object.
  ASSERT_EQ(settings::save_settings_file(data.path(), s), std::nullopt);

  auto mixer = audio::new_mixer(48000);
  // The loop drives the mixer on its own clock, with no audio device behind it.
  audio::test::MixerLoop loop(std::nullopt, mixer);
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
  // Going on air must release the input capture exactly once. Going off air must sync it exactly
  // once.
  ShowActions actions(std::move(c));

  ASSERT_EQ(actions.go_vade_from_settings(), std::nullopt);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(synced, 0);
  broadcast::SharedStreamStatus stream;
  {
    // The stream status handle is copied out while the slot lock is held. The lock is then
    // released so that the wait below does not block the engine slot.
    auto held = slot.lock();
    ASSERT_TRUE(held->has_value());
    EXPECT_TRUE((*held)->status.broadcasting);
    stream = (*held)->stream;
  }
  const auto mount_listed = [&] {
    // The closing quote is part of the match, so a longer mount name that merely begins with
    // "/scheduled" does not count.
    return peer.get("/status-json.xsl").body.find("/scheduled\"") != std::string::npos;
  };
  // On a timeout, the stream's last message is printed to show why it never reached the "vade"
  // state.
  EXPECT_TRUE(audio::test::wait_until([&] { return stream->lock()->state == "vade" && mount_listed(); }, 20s))
      << stream->lock()->message;

  actions.stop_broadcast();
  // Stopping empties the slot at once, while the server may take up to ten seconds to drop the
  // mount.
  EXPECT_FALSE(slot.lock()->has_value());
  EXPECT_EQ(synced, 1);
  EXPECT_TRUE(audio::test::wait_until([&] { return !mount_listed(); }, 10s));
}

}  // namespace
}  // namespace vade::schedule
