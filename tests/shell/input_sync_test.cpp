// The stand-alone input capture against the real application state and a
// private PulseAudio server: it runs exactly while video is live, no engine
// runs and the settings enable the input.
#include <gtest/gtest.h>

#include <thread>

#include "audio/output_pulse_server.h"
#include "common/files.h"
#include "settings/settings.h"
#include "shell/app_state.h"
#include "shell/input_sync.h"

namespace vade::shell {
namespace {

class InputSync : public ::testing::Test {
 protected:
  // Every test here needs the private server, and its log is printed when it did not come up.
  void SetUp() override { ASSERT_TRUE(server_.running()) << server_.log(); }

  void save(bool enabled, const std::string& device) {
    settings::Settings s;
    s.audio.input_enabled = enabled;
    s.audio.device = device;
    // A false return from save_settings_file counts as success; the file goes under root_, the
    // same folder state_ is built with.
    ASSERT_FALSE(settings::save_settings_file(root_.path(), s));
  }
  // The capture slot holding a value means a capture is running.
  bool capturing() { return state_.input_capture.lock()->has_value(); }
  // Checked together with capturing() so that a stopped capture cannot leave its feed attached to
  // the mixer.
  bool feeding() { return state_.mixer->input_feed.lock()->has_value(); }

  // The mic source remaps the null sink's monitor, so a default input exists without any hardware.
  test::PulseServer server_{{
      "load-module module-null-sink sink_name=room rate=48000",
      "load-module module-remap-source master=room.monitor source_name=mic",
      "set-default-source mic",
  }};
  testing::TempDir root_;
  AppState state_{schedule::Schedule{}, schedule::RunnerState{}, audio::new_mixer(48000), root_.path()};
};

TEST_F(InputSync, RunsExactlyWhileVideoIsLiveAndTheInputEnabled) {
  save(true, "in:mic");
  sync_input_capture(state_);
  EXPECT_FALSE(capturing()) << "no video";

  state_.video.lock()->emplace();
  sync_input_capture(state_);
  ASSERT_TRUE(capturing());
  EXPECT_TRUE(feeding());
  // Comparing the thread id shows that a second sync under the same conditions keeps the running
  // capture instead of restarting it.
  const std::thread::id running = state_.input_capture.lock()->value().thread.get_id();
  sync_input_capture(state_);
  EXPECT_EQ(state_.input_capture.lock()->value().thread.get_id(), running) << "kept as it is";

  state_.video.lock()->reset();
  sync_input_capture(state_);
  EXPECT_FALSE(capturing());
  EXPECT_FALSE(feeding());

  // Settings are read afresh at each start.
  state_.video.lock()->emplace();
  // Video stays live from here on, so each result depends only on the settings read at that sync.
  save(false, "in:mic");
  sync_input_capture(state_);
  EXPECT_FALSE(capturing()) << "input disabled";
  // No source of that name exists, so the start fails.
  save(true, "in:nothing");
  sync_input_capture(state_);
  EXPECT_FALSE(capturing()) << "a failed start leaves the slot empty";
  EXPECT_FALSE(feeding());
  // An empty device falls back to the server's default source, which is mic.
  save(true, "");
  sync_input_capture(state_);
  ASSERT_TRUE(capturing()) << "the default input";

  // Stops the capture even though video is still live.
  release_input_capture(state_);
  EXPECT_FALSE(capturing());
  EXPECT_FALSE(feeding());
}

}  // namespace
}  // namespace vade::shell
