// The scheduler's actions on a real Mixer: the AutoDJ queue, inserts and
// relay shows driven block by block on a simulated clock over WAV files
// written at test time (stand-in relays the test fills), the station-ID
// player at two engine rates, saved playlists on a real data folder, and
// going on air or off on a real engine slot (record-only engines, no
// streaming server).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "audio/autodj_rig.h"
#include "broadcast/engine/engine.h"
#include "library/playlist_file.h"
#include "library/queue.h"
#include "schedule/show_actions.h"
#include "settings/settings.h"

namespace vade::schedule {
namespace {

using audio::AutoDj;
using audio::RelayItem;
using audio::test::AutoDjRig;
using audio::test::StandInRelay;
using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// Only the mixer and data folder are set in the context, so these actions have no engine slot or
// capture callbacks.
ShowActions actions_for(const std::shared_ptr<audio::Mixer>& mixer, const std::filesystem::path& data) {
  ShowActionsContext c;
  c.mixer = mixer;
  c.data_dir = data;
  return ShowActions(std::move(c));
}

// Each song gets only a path and a title taken from the file stem; for example, "/m/x.wav" gets
// the title "x". All other fields stay at their defaults.
std::vector<library::Song> songs_of(const std::vector<std::string>& paths) {
  std::vector<library::Song> out;
  for (const std::string& p : paths) {
    library::Song s;
    s.path = p;
    s.title = std::filesystem::path(p).stem().string();
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> paths_of(const std::vector<library::Song>& songs) {
  std::vector<std::string> out;
  for (const library::Song& s : songs) out.push_back(s.path);
  return out;
}

// ---- saved playlists ------------------------------------------------------

TEST(ActionPlaylist, KeepsExistingFilesAndRelayLinksInOrder) {
  TempDir data;
  // The music folder lives inside the data folder, so each case's files are removed together with
  // the folder at the end.
  const std::filesystem::path music = data / "music";
  std::filesystem::create_directories(music);
  std::filesystem::create_directories(data / "playlists");
  const std::string a = (music / "a.wav").string();
  const std::string b = (music / "b.wav").string();
  write_bytes(a, "");
  write_bytes(b, "");
  // A directory named like a sound file checks that only regular files are kept.
  std::filesystem::create_directories(music / "folder.wav");
  const std::string link = "http://radio.test:8000/live#vorell=30;Far%20Away";
  const std::string gone = (music / "gone.wav").string();
  // The playlist mixes a missing file, two real files, a relay link and a directory. Only a, the
  // link and b should survive, in that order.
  const std::string both = "#EXTM3U\n" + gone + "\n" + a + "\n" + link + "\n" +
                           (music / "folder.wav").string() + "\n" + b + "\n";
  const std::string only_gone = "#EXTM3U\n" + gone + "\n" + (music / "also-gone.mp3").string() + "\n";

  struct Case {
    std::string label;
    std::string file;  // under playlists/, empty for none
    std::string text;
    std::string asked;
    std::vector<std::string> want;
  };
  // The cases share one data folder, so playlist files written by earlier cases are still there
  // for later ones.
  const Case cases[] = {
      {"no file", "", "", "Nothing", {}},
      {"only missing files", "Gone.m3u8", only_gone, "Gone", {}},
      {"files and a link", "Morning.m3u8", both, "Morning", {a, link, b}},
      {"only as .m3u", "Old.m3u", both, "Old", {}},
      {"name cleaned as saved", "Drive- Time-.m3u8", both, " Drive: Time? ", {a, link, b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The "no file" case writes nothing, so the asked name has no file to match.
    if (!c.file.empty() && !c.text.empty()) write_bytes(data / "playlists" / c.file, c.text);
    auto mixer = audio::new_mixer(48000);
    const std::vector<library::Song> songs = actions_for(mixer, data.path()).load_show_playlist(c.asked);
    EXPECT_EQ(paths_of(songs), c.want);
    for (const library::Song& s : songs) {
      if (library::is_link(s.path)) {
        // A relay song: its name, the relay album and its minutes.
        EXPECT_EQ(s.title, "Far Away");
        EXPECT_EQ(s.album, library::kRelayAlbum);
        // The 30 after vorell in the link becomes 30 × 60 = 1800 seconds, and the escaped text
        // after ';' becomes the title.
        EXPECT_EQ(s.duration, std::optional<double>(30 * 60.0));
      } else {
        EXPECT_EQ(s.title, std::filesystem::path(s.path).stem().string());
      }
    }
  }
}

// ---- the queue around shows -------------------------------------------------

TEST(ActionQueue, TheBaseIsTheQueuesNameSongsAndShuffle) {
  AutoDjRig rig;
  const std::string a = rig.song("a.wav", 1.0);
  const std::string b = rig.song("b.wav", 1.0);
  rig.queue({a, b}, 5.0f, true);
  rig.with([](AutoDj& d) { return d.queue.name = "The DJ's own"; });
  // The base is taken from the live AutoDJ queue: its name, its song paths in order and its
  // shuffle flag.
  const SavedQueue base = actions_for(rig.mixer, rig.dir.path()).save_show_base();
  EXPECT_EQ(base.name, "The DJ's own");
  EXPECT_EQ(paths_of(base.songs), (std::vector<std::string>{a, b}));
  EXPECT_TRUE(base.shuffle);
}

// Song "old" plays on deck A from the DJ's queue, saved to queue.json.
struct ActionQueueOnAir : ::testing::Test {
  void SetUp() override {
    rig.queue({rig.song("old.wav", 30.0)}, 5.0f);
    // The queue's save path is moved into the data folder, so the tests can read what the actions
    // save.
    rig.with([&](AutoDj& d) { return d.queue.path = data / "queue.json"; });
    audio::set_autodj_enabled(*rig.mixer, true);
    // The old song must be playing on deck 0 before each test starts.
    ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 0.5));
    show = {rig.song("x.wav", 10.0), rig.song("y.wav", 10.0), rig.song("z.wav", 10.0)};
  }

  AutoDjRig rig;
  TempDir data;
  // The rig and data members are declared before the actions, so they are already built when this
  // initialiser uses them.
  ShowActions actions = actions_for(rig.mixer, data.path());
  std::vector<std::string> show;
};

TEST_F(ActionQueueOnAir, NowInOrderStartsTheFirstSongAtOnce) {
  // The arguments are the show name, its songs, shuffle off and start now.
  actions.set_show_queue("Breakfast", songs_of(show), false, true);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 0.3));
  EXPECT_EQ(rig.deck_path(1), show[0]);
  // The queue points at the first song as playing and at the second as next.
  EXPECT_EQ(rig.with([](AutoDj& d) { return d.queue.index; }), std::optional<std::size_t>(0));
  EXPECT_EQ(rig.with([](AutoDj& d) { return d.queue.next; }), std::optional<std::size_t>(1));
  EXPECT_FALSE(rig.with([](AutoDj& d) { return d.queue.shuffle; }));

  // queue.json is written when the queue is set. It holds the new name and songs and no trace of
  // the old song.
  const std::string saved = read_bytes(data / "queue.json");
  EXPECT_NE(saved.find("Breakfast"), std::string::npos) << saved;
  EXPECT_NE(saved.find(show[2]), std::string::npos) << saved;
  EXPECT_EQ(saved.find("old.wav"), std::string::npos) << saved;
}

TEST_F(ActionQueueOnAir, NowShuffledStartsOneOfItsSongsAtOnce) {
  actions.set_show_queue("Mix", songs_of(show), true, true);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 0.3));
  // Any one of the show's songs may start, so the test checks membership and then ties the song to
  // the queue index.
  EXPECT_TRUE(std::set<std::string>(show.begin(), show.end()).contains(rig.deck_path(1)));
  const auto [index, shuffle, played] = rig.with([](AutoDj& d) {
    return std::tuple{d.queue.index, d.queue.shuffle, d.queue.played.size()};
  });
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(rig.deck_path(1), show[*index]);
  EXPECT_TRUE(shuffle);
  // Only the song that started counts as played so far.
  EXPECT_EQ(played, 1u);
  EXPECT_NE(read_bytes(data / "queue.json").find("\"shuffle\":true"), std::string::npos)
      << read_bytes(data / "queue.json");
}

TEST_F(ActionQueueOnAir, WithoutNowTheSongPlayingGoesOn) {
  actions.set_show_queue("Later", songs_of(show), false, false);
  // The predicate is never true, so the loop runs the full two simulated seconds.
  rig.run_until([] { return false; }, 2.0);
  EXPECT_FALSE(rig.playing(1));
  EXPECT_TRUE(rig.playing(0));
  // The queue already carries the new name, and its next song is the first show song, waiting for
  // the current one to end.
  EXPECT_EQ(rig.with([](AutoDj& d) { return std::pair{d.queue.name, d.queue.next}; }),
            (std::pair{std::string("Later"), std::optional<std::size_t>(0)}));
}

TEST(ActionQueue, AnAutoDjThatIsOffIsSwitchedOn) {
  AutoDjRig rig;
  // The queue is empty and the AutoDJ is not enabled.
  rig.queue({}, 5.0f);
  const std::string x = rig.song("x.wav", 5.0);
  actions_for(rig.mixer, rig.dir.path()).set_show_queue("Night", songs_of({x}), false, false);
  EXPECT_TRUE(rig.with([](AutoDj& d) { return d.queue.enabled; }));
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0) || rig.playing(1); }, 0.3));
  // Either deck may take the song, so the path is read from whichever deck is playing.
  EXPECT_EQ(rig.deck_path(rig.playing(0) ? 0 : 1), x);
}

TEST(ActionQueue, SwitchingTheAutoDjTurnsItOnAndOff) {
  AutoDjRig rig;
  rig.queue({rig.song("a.wav", 5.0)}, 5.0f);
  ShowActions actions = actions_for(rig.mixer, rig.dir.path());
  actions.switch_autodj(true);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 0.3));
  actions.switch_autodj(false);
  EXPECT_FALSE(rig.with([](AutoDj& d) { return d.queue.enabled; }));
}

// ---- inserts ------------------------------------------------------------------

TEST(ActionInsert, ASecondInsertBeforeTheFirstPlaysReplacesIt) {
  AutoDjRig rig;
  const std::string a = rig.song("a.wav", 2.0);
  const std::string c = rig.song("c.wav", 2.0);
  const std::string first = rig.song("first.wav", 1.0);
  const std::string second = rig.song("second.wav", 1.0);
  rig.queue({a, c}, 0.5f);
  audio::set_autodj_enabled(*rig.mixer, true);
  // Deck 0 must be playing before the inserts are queued.
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 0.3));

  ShowActions actions = actions_for(rig.mixer, rig.dir.path());
  EXPECT_TRUE(actions.queue_station_insert(first, false));
  // The second insert is accepted while the first is still pending and takes its place.
  EXPECT_TRUE(actions.queue_station_insert(second, false));

  // Every item that goes on a deck, in order.
  std::vector<std::string> started;
  // The path each deck last showed, so the same song on a deck is recorded only once.
  std::string seen[2];
  rig.run_until(
      [&] {
        for (std::size_t d = 0; d < 2; ++d) {
          const std::string p = rig.playing(d) ? rig.deck_path(d) : "";
          if (!p.empty() && p != seen[d]) started.push_back(p);
          seen[d] = p;
        }
        // The loop stops after three starts or after six simulated seconds.
        return started.size() >= 3;
      },
      6.0);
  // The first insert never plays. The second plays between a and c.
  EXPECT_EQ(started, (std::vector<std::string>{a, second, c}));
}

TEST(ActionInsert, RefusedWhileTheAutoDjIsOff) {
  AutoDjRig rig;
  rig.queue({rig.song("a.wav", 1.0)}, 5.0f);
  // The AutoDJ was never switched on, so even an insert asked for now is refused.
  EXPECT_FALSE(actions_for(rig.mixer, rig.dir.path()).queue_station_insert(rig.song("id.wav", 1.0), true));
  // A refused insert must leave nothing pending.
  EXPECT_FALSE(rig.with([](AutoDj& d) { return d.pending_insert.has_value(); }));
}

// ---- relay shows ----------------------------------------------------------------

const std::string kShowLink = "http://show.test:8000/live#vorell=90;Guest%20Hour";

bool item_state(AutoDjRig& rig, RelayItem::State state) {
  // True only while a relay item exists and is in the given state.
  return rig.with([&](AutoDj& d) { return d.relay_item && d.relay_item->state == state; });
}

TEST(ActionRelayShow, ReplacesAWaitingRelayAndSwitchesTheAutoDjOn) {
  AutoDjRig rig;
  rig.queue({rig.song("a.wav", 30.0)}, 5.0f);
  ShowActions actions = actions_for(rig.mixer, rig.dir.path());

  // Starting a relay show switches the AutoDJ on and starts one relay at once, even when now is
  // false.
  actions.start_relay_show("http://old.test/", "Old show", false);
  EXPECT_TRUE(rig.with([](AutoDj& d) { return d.queue.enabled; }));
  ASSERT_EQ(rig.started_relays.size(), 1u);
  EXPECT_FALSE(rig.started_relays[0]->stopped());

  actions.start_relay_show(kShowLink, "Guest hour", true);
  ASSERT_EQ(rig.started_relays.size(), 2u);
  // A new relay show stops the relay that was still waiting.
  EXPECT_TRUE(rig.started_relays[0]->stopped());
  const std::shared_ptr<StandInRelay> relay = rig.started_relays[1];
  EXPECT_FALSE(relay->stopped());
  // The link goes to the relay as it is.
  EXPECT_EQ(relay->link_text(), kShowLink);
  const auto [name, now, position, waiting] = rig.with([](AutoDj& d) {
    const RelayItem& i = *d.relay_item;
    return std::tuple{i.name, i.now, i.queue_index, i.state == RelayItem::State::waiting};
  });
  EXPECT_EQ(name, "Guest hour");
  EXPECT_TRUE(now);
  // The item has no queue position, because it does not come from the queue.
  EXPECT_FALSE(position.has_value());
  EXPECT_TRUE(waiting);

  // On air as soon as it has buffered, with no end of its own: three hours
  // on it still plays while it is heard.
  relay->push(2.5, 0.1f, rig.now);
  ASSERT_TRUE(rig.run_until([&] { return item_state(rig, RelayItem::State::playing); }, 0.5));
  // The 90 in the link gives this item no deadline.
  EXPECT_FALSE(rig.with([](AutoDj& d) { return d.relay_item->deadline.has_value(); }));
  rig.skip(3 * 3600.0);
  // Audio is marked as just heard, so the relay counts as alive after the three-hour skip.
  relay->set_last_audio(rig.now);
  rig.tick();
  EXPECT_TRUE(item_state(rig, RelayItem::State::playing));
}

TEST(ActionRelayShow, StoppingTellsOnlyAWaitingRelayToStop) {
  AutoDjRig rig;
  rig.queue({}, 5.0f);
  ShowActions actions = actions_for(rig.mixer, rig.dir.path());

  actions.start_relay_show(kShowLink, "Waiting", false);
  actions.stop_relay_show();
  // A relay that was still waiting is told to stop, and the item is cleared.
  EXPECT_TRUE(rig.started_relays.at(0)->stopped());
  EXPECT_FALSE(rig.with([](AutoDj& d) { return d.relay_item.has_value(); }));

  actions.start_relay_show(kShowLink, "On air", true);
  const std::shared_ptr<StandInRelay> relay = rig.started_relays.at(1);
  relay->push(2.5, 0.1f, rig.now);
  ASSERT_TRUE(rig.run_until([&] { return item_state(rig, RelayItem::State::playing); }, 0.5));
  actions.stop_relay_show();
  EXPECT_FALSE(rig.with([](AutoDj& d) { return d.relay_item.has_value(); }));
  // A relay already on air loses its item but is not told to stop.
  EXPECT_FALSE(relay->stopped());

  // Stopping with no relay item changes nothing.
  actions.stop_relay_show();
  EXPECT_FALSE(rig.with([](AutoDj& d) { return d.relay_item.has_value(); }));
}

// ---- station-ID breaks --------------------------------------------------------------

std::string write_id(const TempDir& dir, int rate) {
  // The rate is part of the file name, so both rates' files can sit in one folder.
  const std::filesystem::path file = dir / ("id-" + std::to_string(rate) + ".wav");
  // 2 × rate samples over 2 channels make one second; at 48000 that is 96000 samples, or 48000
  // frames.
  std::vector<float> samples(2 * static_cast<std::size_t>(rate), 0.3f);
  write_bytes(file, audio::testing::wav_bytes(samples, 2, rate, audio::testing::WavSamples::s16));
  return file.string();
}

TEST(ActionStationBreak, FadesOutOverTwoSecondsOfBlocks) {
  TempDir dir;
  // Each rate is paired with the block count the break must hold at that rate.
  const std::pair<int, std::uint32_t> cases[] = {{44100, 172}, {48000, 187}};
  for (const auto& [rate, blocks] : cases) {
    SCOPED_TRACE(rate);
    auto mixer = audio::new_mixer(static_cast<std::uint32_t>(rate));
    const std::string id = write_id(dir, rate);
    // A started break returns no error.
    ASSERT_EQ(actions_for(mixer, dir.path()).start_station_break(id), std::nullopt);
    auto sb = mixer->station_break.lock();
    EXPECT_EQ(sb->state, 1);
    EXPECT_EQ(sb->total, blocks);
    // Right after starting, the counter equals the total.
    EXPECT_EQ(sb->counter, blocks);
    EXPECT_EQ(sb->deck.volume, 1.0f);
    ASSERT_TRUE(sb->deck.meta.has_value());
    EXPECT_EQ(sb->deck.meta->path, id);
  }
}

TEST(ActionStationBreak, RefusedWhileABreakRunsButABadSoundSaysSoFirst) {
  TempDir dir;
  auto mixer = audio::new_mixer(48000);
  ShowActions actions = actions_for(mixer, dir.path());
  const std::string id = write_id(dir, 48000);
  const std::string missing = (dir / "missing.wav").string();
  const std::string text = (dir / "notes.wav").string();
  write_bytes(text, "not a sound");

  // States 1, 2 and 3 each count as a break already running.
  for (std::uint8_t state : {1, 2, 3}) {
    SCOPED_TRACE(static_cast<int>(state));
    mixer->station_break.lock()->state = state;
    EXPECT_EQ(actions.start_station_break(id), std::optional<std::string>("A station ID is already playing"));
    // A refused start leaves the running break's state unchanged.
    EXPECT_EQ(mixer->station_break.lock()->state, state);
    for (const std::string& bad : {missing, text}) {
      const auto opened = audio::open_track(bad);
      ASSERT_TRUE(std::holds_alternative<std::string>(opened));
      // A bad sound reports open_track's own error even while a break runs, so the sound is
      // checked before the running break.
      EXPECT_EQ(actions.start_station_break(bad), std::get<std::string>(opened));
    }
  }
}

// ---- on air and off ------------------------------------------------------------------

struct ActionBroadcast : ::testing::Test {
  // The actions are placed into the optional in the constructor body. By then every member the
  // context points at or captures has been built.
  ActionBroadcast() {
    ShowActionsContext c;
    c.mixer = mixer;
    c.data_dir = data.path();
    c.broadcast.engine = &slot;
    c.broadcast.mixer = mixer;
    c.broadcast.data_dir = data.path();
    // The callbacks only count calls, so the tests can check the order and number of capture
    // changes.
    c.broadcast.release_input_capture = [this] { ++released; };
    c.broadcast.sync_input_capture = [this] { ++synced; };
    c.broadcast.sync_input_task = [this] { ++synced_as_task; };
    actions.emplace(std::move(c));
  }
  ~ActionBroadcast() override {
    // Any engine left in the slot is taken out and shut down, so it does not outlive the test's
    // mixer and folder.
    if (std::optional<broadcast::Engine> e = std::exchange(*slot.lock(), std::nullopt)) {
      broadcast::shutdown_engine(std::move(*e));
    }
  }

  void save(const settings::Settings& s) {
    ASSERT_EQ(settings::save_settings_file(data.path(), s), std::nullopt);
  }

  static settings::Settings with_server(std::string host, std::string password) {
    settings::Settings s;
    s.server.host = std::move(host);
    s.server.password = std::move(password);
    // The input is off, so launching never needs an audio server.
    s.audio.input_enabled = false;
    return s;
  }

  bool engine_in_slot() { return slot.lock()->has_value(); }

  TempDir data;
  std::shared_ptr<audio::Mixer> mixer = audio::new_mixer(48000);
  broadcast::EngineSlot slot;
  int released = 0;
  int synced = 0;
  int synced_as_task = 0;
  std::optional<ShowActions> actions;
};

TEST_F(ActionBroadcast, NoServerMeansNoEngine) {
  struct Case {
    std::string label;
    std::optional<settings::Settings> saved;
  };
  const Case cases[] = {
      {"no settings file", std::nullopt},
      {"host of spaces", with_server("   ", "pw")},
      {"host of tabs and no-break spaces", with_server("\t\xC2\xA0 ", "pw")},
      {"empty password", with_server("radio.test", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The settings file is removed first, so each case sees only its own saved settings.
    std::filesystem::remove(data / "settings.json");
    if (c.saved) save(*c.saved);
    EXPECT_EQ(actions->go_vade_from_settings(), std::optional<std::string>("no server set in the Encoder tab"));
    EXPECT_FALSE(engine_in_slot());
    EXPECT_FALSE(mixer->encoder_feed.lock()->has_value());
    // A refused start touches neither the input capture nor the encoder feed.
    EXPECT_EQ(released + synced + synced_as_task, 0);
  }
}

TEST_F(ActionBroadcast, ARunningEngineIsKeptAsItIs) {
  // Record-only, so going on air would have to replace it.
  auto launched = broadcast::launch_engine(with_server("", ""), false, mixer);
  ASSERT_TRUE(std::holds_alternative<broadcast::Engine>(launched)) << std::get<std::string>(launched);
  // The stop flag is kept, to show later that this very engine is still the one in the slot.
  const broadcast::StopFlag stop = std::get<broadcast::Engine>(launched).stop;
  *slot.lock() = std::move(std::get<broadcast::Engine>(launched));
  save(with_server("radio.test", "pw"));

  // Going on air succeeds without replacing the running engine, even though the settings now name
  // a server.
  EXPECT_EQ(actions->go_vade_from_settings(), std::nullopt);
  {
    auto held = slot.lock();
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ((*held)->stop, stop);
    EXPECT_FALSE((*held)->status.broadcasting);
  }
  EXPECT_FALSE(stop->load());
  // The kept engine means the capture is never released.
  EXPECT_EQ(released, 0);

  actions->stop_broadcast();
  EXPECT_FALSE(engine_in_slot());
  // Stopping raises the engine's stop flag and detaches the encoder feed.
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(mixer->encoder_feed.lock()->has_value());
  EXPECT_EQ(synced, 1);
}

TEST_F(ActionBroadcast, StoppingWithNothingRunningStillSetsTheCaptureInOrder) {
  actions->stop_broadcast();
  actions->stop_broadcast();
  EXPECT_FALSE(engine_in_slot());
  // Each stop syncs the capture directly, never through the task callback.
  EXPECT_EQ(synced, 2);
  EXPECT_EQ(synced_as_task, 0);
}

TEST_F(ActionBroadcast, ALaunchErrorComesBackAndTheCaptureIsPutBack) {
  // The input cannot start without an audio server.
  setenv("PULSE_SERVER", "unix:/nonexistent/vade-no-audio-server", 1);
  settings::Settings s = with_server("radio.test", "pw");
  s.audio.input_enabled = true;
  save(s);
  const std::optional<std::string> error = actions->go_vade_from_settings();
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  // The error is the launch failure, not the message for a missing server.
  EXPECT_NE(*error, "no server set in the Encoder tab");
  EXPECT_FALSE(engine_in_slot());
  EXPECT_EQ(released, 1);
  // The capture is released before the launch and synced once afterwards, which puts it back.
  EXPECT_EQ(synced, 1);
}

}  // namespace
}  // namespace vade::schedule
