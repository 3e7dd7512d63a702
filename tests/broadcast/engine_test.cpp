// The broadcast engine launched on a mixer without its thread: what a
// record-only engine installs, reports and removes again; the status
// record and its JSON; the input controls; the commands' one-at-a-time
// start and stop on an engine slot.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "audio/mixer/mixer.h"
#include "broadcast/engine/engine.h"
#include "broadcast/engine_commands.h"
#include "common/files.h"
#include "settings/settings.h"

namespace {

using namespace vade::broadcast;
using vade::audio::Mixer;
using vade::testing::TempDir;

// Locks the mixer's encoder feed slot and reports whether an engine's feed is in it. The tests
// read it after a launch and after each way of ending an engine.
bool feed_installed(Mixer& mixer) { return mixer.encoder_feed.lock()->has_value(); }

// The settings of a record-only start without input, two extras configured.
vade::settings::Settings record_only_settings() {
  // Input channels 9 lies past the highest mode, and the first test expects mode 3 for it. A gain
  // of 6 dB should become 10^(6/20), about 1.995. The two extras have a host, yet a record-only
  // launch is expected to start no output for them.
  vade::settings::Settings s;
  s.audio.input_enabled = false;
  s.audio.bitrate = 130;
  s.audio.input_channels = 9;
  s.audio.gain_db = 6.0f;
  vade::settings::ExtraOutput extra;
  extra.server.host = "b.example";
  s.extra_outputs = {extra, extra};
  return s;
}

// Polls `done` up to 1000 times with 2 ms sleeps, about two seconds in all, then checks once more.
// A condition another thread meets near the end still counts.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

TEST(Engine, RecordOnlyStartsTheEncoderAloneAndShutsDownClean) {
  auto mixer = vade::audio::new_mixer(44100);
  auto launched = launch_engine(record_only_settings(), false, mixer);
  // When launch_engine returns an error text instead of an engine, the assertion prints that text.
  ASSERT_TRUE(std::holds_alternative<Engine>(launched)) << std::get<std::string>(launched);
  Engine engine = std::move(std::get<Engine>(launched));

  const EngineStatus& st = engine.status;
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.broadcasting);
  EXPECT_EQ(st.device_name, "Decks");
  EXPECT_EQ(st.sample_rate, 44100u);
  EXPECT_EQ(st.bitrate, 130);
  ASSERT_TRUE(st.started_at.has_value());
  // started_at is compared with the wall clock, allowing up to 5 seconds for a slow launch.
  EXPECT_NEAR(static_cast<double>(*st.started_at), static_cast<double>(std::time(nullptr)), 5.0);
  // The encoder thread alone; no outputs even with extras configured.
  EXPECT_EQ(engine.threads.size(), 1u);
  EXPECT_TRUE(engine.outputs.empty());
  EXPECT_EQ(engine.stream->lock()->state, "idle");
  // Mode 3 is what the 9 input channels from record_only_settings come out as.
  EXPECT_EQ(engine.levels->mode.load(), 3);
  EXPECT_NEAR(engine.levels->gain.load(), std::pow(10.0f, 6.0f / 20.0f), 1e-4);
  EXPECT_TRUE(feed_installed(*mixer));
  // The archive reaches "off" asynchronously, so it is polled rather than read once.
  EXPECT_TRUE(eventually([&] { return engine.archive->lock()->state == "off"; }));

  // Program blocks offered through the mixer's feed are taken.
  {
    // The feed stays locked across the loop, so all 100 blocks go to the installed feed, and each
    // try_send must succeed.
    auto feed = mixer->encoder_feed.lock();
    const std::vector<float> block(vade::audio::kBlockFloats, 0.25f);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE((*feed)->try_send(block));
  }
  // The handles are copied first because shutdown_engine takes the engine by move, and the checks
  // after it still need them.
  auto archive = engine.archive;
  auto stop = engine.stop;
  shutdown_engine(std::move(engine));
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(feed_installed(*mixer));
  // After shutdown, neither the encoder feed nor the input feed may remain installed.
  EXPECT_FALSE(mixer->input_feed.lock()->has_value());
  EXPECT_EQ(archive->lock()->state, "off");
}

TEST(Engine, DroppingStopsWithoutWaiting) {
  auto mixer = vade::audio::new_mixer(48000);
  auto launched = launch_engine(record_only_settings(), false, mixer);
  ASSERT_TRUE(std::holds_alternative<Engine>(launched));
  // The stop flag and archive are copied out of the variant before drop_engine takes the engine.
  auto stop = std::get<Engine>(launched).stop;
  auto archive = std::get<Engine>(launched).archive;
  drop_engine(std::move(std::get<Engine>(launched)));
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(feed_installed(*mixer));
  // The encoder thread ends by itself and leaves its final status.
  EXPECT_TRUE(eventually([&] { return archive.use_count() == 1; }));
  // A use_count of 1 means the test's copy is the archive's last owner, so this read sees its
  // final state.
  EXPECT_EQ(archive->lock()->state, "off");
}

TEST(Engine, StatusTakesPeaksOnceAndCopiesEveryRecord) {
  auto mixer = vade::audio::new_mixer(48000);
  auto launched = launch_engine(record_only_settings(), false, mixer);
  ASSERT_TRUE(std::holds_alternative<Engine>(launched));
  Engine engine = std::move(std::get<Engine>(launched));
  // Values are stored straight into the shared records to check that engine_status_now copies each
  // of them out.
  engine.levels->level_l.store(0.75f);
  engine.levels->level_r.store(0.5f);
  engine.levels->dropped_blocks.store(3);
  engine.levels->glitches.store(2);
  *engine.error_slot->lock() = "The input device stopped";
  engine.stream->lock()->bytes_sent = 99;
  auto out_status = std::make_shared<vade::platform::Locked<StreamStatus>>();
  out_status->lock()->state = "connecting";
  // An output slot is appended by hand with a status record of its own. This lets the copied
  // output list be checked without starting a sender.
  engine.outputs.push_back(OutputSlot{"Backup", 64, out_status});

  const EngineStatus first = engine_status_now(engine);
  EXPECT_EQ(first.level_l, 0.75f);
  EXPECT_EQ(first.level_r, 0.5f);
  EXPECT_EQ(first.dropped_blocks, 3u);
  EXPECT_EQ(first.glitches, 2u);
  EXPECT_EQ(first.error, "The input device stopped");
  EXPECT_EQ(first.stream.bytes_sent, 99u);
  ASSERT_EQ(first.outputs.size(), 1u);
  EXPECT_EQ(first.outputs[0], (OutputStatus{"Backup", 64, *out_status->lock()}));
  // The second snapshot shows the level peaks reset to 0 by the first read. Counters such as
  // dropped_blocks keep their value.
  const EngineStatus second = engine_status_now(engine);
  EXPECT_EQ(second.level_l, 0.0f);
  EXPECT_EQ(second.level_r, 0.0f);
  EXPECT_EQ(second.dropped_blocks, 3u);

  const struct {
    float db;
    float gain;
  } gains[] = {{40.0f, 31.6228f}, {30.0f, 31.6228f}, {0.0f, 1.0f}, {-100.0f, 0.0316228f}};
  for (const auto& g : gains) {
    set_engine_gain(engine, g.db);
    EXPECT_NEAR(engine.levels->gain.load(), g.gain, g.gain * 1e-4) << g.db;
  }
  // Pairs of a requested channel value and the expected mode: 0, 2 and 3 are kept as they are,
  // while 7 and 255 become 3.
  const std::uint8_t modes[][2] = {{0, 0}, {2, 2}, {3, 3}, {7, 3}, {255, 3}};
  for (const auto& m : modes) {
    set_engine_input_channels(engine, m[0]);
    EXPECT_EQ(engine.levels->mode.load(), m[1]) << int(m[0]);
  }
}

// The expected text fixes the key order. It also checks that unset optionals (vade_since, the
// listener counts, moved_to) are written as null and that a zero float is written as 0.0.
TEST(EngineStatusJson, KeysInOrderWithOutputs) {
  EngineStatus s;
  s.running = true;
  s.broadcasting = true;
  s.device_name = "Decks + USB Audio";
  s.sample_rate = 48000;
  s.bitrate = 130;
  s.started_at = 1767225600;
  s.level_l = 0.1f;
  s.error = "x";
  s.stream.state = "vade";
  s.stream.vade_since = 1767225601;
  s.archive.state = "recording";
  s.archive.current_file = "/a/b.mp3";
  s.archive.free_bytes = 5;
  // The aggregate fills state, message, bytes_sent, vade_since (left empty, so null) and
  // reconnects, then listeners, listeners_peak and listeners_max with 4, 5 and 6, as the expected
  // JSON shows.
  s.outputs.push_back(OutputStatus{"Backup", 64, StreamStatus{"idle", "", 0, {}, 0, 4, 5, 6}});
  EXPECT_EQ(
      write_engine_status_json(s),
      R"({"running":true,"broadcasting":true,"device_name":"Decks + USB Audio","sample_rate":48000,)"
      R"("bitrate":130,"started_at":1767225600,"level_l":0.1,"level_r":0.0,"dropped_blocks":0,)"
      R"("glitches":0,"error":"x","stream":{"state":"vade","message":"","bytes_sent":0,)"
      R"("vade_since":1767225601,"reconnects":0,"listeners":null,"listeners_peak":null,)"
      R"("listeners_max":null},"archive":{"state":"recording","current_file":"/a/b.mp3",)"
      R"("current_bytes":0,"total_bytes":0,"file_count":0,"free_bytes":5,"message":"",)"
      R"("moved_to":null},"outputs":[{"name":"Backup","bitrate":64,"stream":{"state":"idle",)"
      R"("message":"","bytes_sent":0,"vade_since":null,"reconnects":0,"listeners":4,)"
      R"("listeners_peak":5,"listeners_max":6}}]})");
}

TEST(Engine, ExtraOutputsTakeTheMainStationFields) {
  vade::settings::Settings s;
  s.server.station_name = "Main FM";
  s.server.genre = "Talk";
  s.server.url = "https://main.example";
  s.server.is_public = true;
  vade::settings::ExtraOutput out;
  out.server.server_type = vade::settings::ServerType::icecast;
  out.server.host = "relay.example";
  out.server.port = 9000;
  out.server.password = "pw";
  out.server.sid = 4;
  out.server.mount = "/hi";
  out.server.username = "me";
  out.server.station_name = "Ignored";
  out.server.genre = "Ignored";
  out.server.url = "ignored";
  out.server.is_public = false;
  // want starts as a copy of the extra's settings. Only the four station fields of the main
  // settings should replace its own; host, port, password, sid, mount and username stay.
  vade::settings::ServerSettings want = out.server;
  want.station_name = "Main FM";
  want.genre = "Talk";
  want.url = "https://main.example";
  want.is_public = true;
  EXPECT_EQ(output_server_settings(s, out), want);
}

// ---- the commands on an engine slot -----------------------------------------

struct Commands {
  TempDir dir;
  EngineSlot slot;
  std::shared_ptr<Mixer> mixer = vade::audio::new_mixer(48000);
  // Both sync callbacks add to syncs, so it counts capture syncs of either kind. releases counts
  // calls that release the input capture.
  int syncs = 0;
  int releases = 0;
  BroadcastContext context() {
    BroadcastContext c;
    // The engine pointer is this fixture's slot, so commands and the test's checks see the same
    // slot.
    c.engine = &slot;
    c.mixer = mixer;
    c.data_dir = dir.path() / "data";
    c.release_input_capture = [this] { ++releases; };
    c.sync_input_capture = [this] { ++syncs; };
    c.sync_input_task = [this] { ++syncs; };
    return c;
  }
};

TEST(EngineSlotCommands, StartReplacesARunningEngineAfterJoiningIt) {
  Commands t;
  const auto c = t.context();
  auto s = record_only_settings();
  // A successful command answers with the body "null". The first start, with input disabled,
  // releases the input capture once.
  ASSERT_EQ(start_engine(c, s, false).body, "null");
  auto first_archive = (*t.slot.lock())->archive;
  auto first_stop = (*t.slot.lock())->stop;
  EXPECT_EQ(t.releases, 1);

  // Only the bitrate changes, so the replacement engine is recognised by its status showing 64.
  s.audio.bitrate = 64;
  ASSERT_EQ(start_engine(c, s, false).body, "null");
  // The old engine's encoder thread was joined: its final status is out.
  EXPECT_TRUE(first_stop->load());
  EXPECT_EQ(first_archive->lock()->state, "off");
  EXPECT_EQ((*t.slot.lock())->status.bitrate, 64);
  EXPECT_TRUE(feed_installed(*t.mixer));
  // Starting over a running engine made no sync call.
  EXPECT_EQ(t.syncs, 0);

  // Stopping empties the slot, removes the feed and makes one sync call.
  EXPECT_EQ(stop_engine(c).body, "null");
  EXPECT_FALSE(t.slot.lock()->has_value());
  EXPECT_FALSE(feed_installed(*t.mixer));
  EXPECT_EQ(t.syncs, 1);
  // Without an engine: null, and the capture is still looked at again.
  EXPECT_EQ(stop_engine(c).body, "null");
  EXPECT_EQ(t.syncs, 2);
}

TEST(EngineSlotCommands, EngineCopyFallsBackOnMusicAndDataFolders) {
  TempDir home;
  const auto data = home.path() / "share" / "app";
  // The test requires the dated Archives folder under `data` to be the last fallback.
  const auto fallbacks = engine_archive_fallbacks(data);
  ASSERT_FALSE(fallbacks.empty());
  EXPECT_EQ(fallbacks.back(), (data / "Archives" / "{year}" / "{month}").string());
  // With two entries, the first must end in the dated archive folder the test names. With only
  // one, just the data folder entry is checked.
  if (fallbacks.size() == 2) {
    EXPECT_TRUE(fallbacks.front().ends_with("/VORELL Archives/{year}/{month}")) << fallbacks.front();
  }
  // A data folder the system could not name is left out.
  EXPECT_LE(engine_archive_fallbacks(".").size(), 1u);
}

}  // namespace

// ---- with stream outputs (these start the real senders) ----------------------

namespace {

vade::settings::ExtraOutput output(std::string name, std::string host, std::uint16_t kbps,
                                   bool mono, bool enabled = true) {
  // `enabled` defaults to true, so only the "Off" case below passes false.
  vade::settings::ExtraOutput out;
  out.name = std::move(name);
  out.server.host = std::move(host);
  // Nothing listens there: the senders keep retrying until the stop.
  out.server.port = 9;
  out.bitrate = kbps;
  out.mono = mono;
  out.enabled = enabled;
  return out;
}

TEST(EngineOnAir, EachStartedOutputHasItsSenderAndStatus) {
  auto mixer = vade::audio::new_mixer(48000);
  vade::settings::Settings s;
  s.audio.input_enabled = false;
  s.audio.bitrate = 130;
  s.server.host = "127.0.0.1";
  s.server.port = 9;
  // "Off" is disabled and "Blank" has a host of only spaces, and neither gets a sender. "D" has
  // spaces around its host and still starts.
  s.extra_outputs = {
      output("B", "127.0.0.1", 128, false), output("Off", "127.0.0.1", 128, false, false),
      output("C", "127.0.0.1", 64, true),   output("Blank", "   ", 64, true),
      output("D", " 127.0.0.1 ", 64, true),
  };
  // With true as the second argument the status reports broadcasting. The record-only tests pass
  // false.
  auto launched = launch_engine(s, true, mixer);
  ASSERT_TRUE(std::holds_alternative<Engine>(launched)) << std::get<std::string>(launched);
  Engine engine = std::move(std::get<Engine>(launched));
  EXPECT_TRUE(engine.status.broadcasting);
  EXPECT_EQ(engine.status.bitrate, 130);
  // Main sender, B, C and D, then the encoder thread.
  EXPECT_EQ(engine.threads.size(), 5u);
  ASSERT_EQ(engine.outputs.size(), 3u);
  const std::pair<std::string, std::uint16_t> want[] = {{"B", 128}, {"C", 64}, {"D", 64}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(engine.outputs[i].name, want[i].first);
    EXPECT_EQ(engine.outputs[i].bitrate, want[i].second);
    // Each output must have its own status record, not the main stream's.
    EXPECT_NE(engine.outputs[i].status, engine.stream);
  }
  const EngineStatus st = engine_status_now(engine);
  EXPECT_EQ(st.outputs.size(), 3u);
  shutdown_engine(std::move(engine));
  EXPECT_FALSE(feed_installed(*mixer));
}

}  // namespace
