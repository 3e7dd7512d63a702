// A relay link in the AutoDJ queue, end to end: the real mixer loop on its
// own clock (no audio server), the real relay of a stream from a real
// icecast2, and the songs around it. The relay waits for the song before it
// to end, plays its one minute with the stream's title on the deck, then
// hands back to the next song and is stopped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/autodj/autodj.h"
#include "audio/mixer/mixer.h"
#include "audio/mixer_on_sink.h"
#include "broadcast/relay/relay.h"
#include "broadcast/sender_harness.h"
#include "broadcast/stream/stream_titles.h"
#include "common/files.h"
#include "common/icecast_peer.h"
#include "library/queue.h"
#include "library/song_paths.h"

namespace vade::testing {
namespace {

constexpr const char* kRelayTitle = "Zembo - Kanda";

std::string make_tone(const TempDir& dir, const std::string& name, int seconds) {
  const auto file = dir / name;
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=330:duration=" +
                          std::to_string(seconds) + " -ac 2 -ar 48000 '" + file.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg could not make " + file.string());
  return file.string();
}

// The path on a deck that plays, when one does.
std::optional<std::string> playing_path(audio::Mixer& mixer, std::size_t deck) {
  auto d = mixer.decks[deck]->lock();
  if (!d->playing || !d->meta) return std::nullopt;
  return d->meta->path;
}

std::optional<std::size_t> deck_playing(audio::Mixer& mixer, const std::string& path) {
  for (std::size_t i = 0; i < 2; ++i) {
    if (playing_path(mixer, i) == path) return i;
  }
  return std::nullopt;
}

TEST(RelayAutoDj, ARelayItemPlaysItsMinuteThenHandsBackToTheNextSong) {
  // The mixer runs on its own clock.
  setenv("PULSE_SERVER", "unix:/nonexistent/vade-no-audio-server", 1);
  TempDir dir;
  IcecastPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  settings::ServerSettings server;
  server.server_type = settings::ServerType::icecast;
  server.host = "127.0.0.1";
  server.port = peer.port();
  server.password = IcecastPeer::kSourcePassword;
  server.username = "source";
  server.mount = "vade";
  Output source(server, make_mp3(dir, 10));
  ASSERT_TRUE(source.wait_state("vade", 30s)) << source.status().message;
  {
    settings::Settings saved;
    saved.server = server;
    ASSERT_EQ(settings::save_settings_file(dir.path(), saved), std::nullopt);
    Handlers handlers;
    broadcast::register_title_commands(handlers, dir.path());
    ASSERT_EQ(handlers.call("send_title", json::parse(std::string(R"({"title":")") + kRelayTitle + "\"}")).body, "null");
  }

  const std::string first = make_tone(dir, "first.wav", 3);
  const std::string after = make_tone(dir, "after.wav", 5);
  const std::string stream = "http://127.0.0.1:" + std::to_string(peer.port()) + "/vade";
  const std::string link = library::make_relay_link(stream, 1, "Test FM");

  std::shared_ptr<audio::Mixer> mixer = audio::new_mixer(48000);
  std::mutex started_mutex;
  std::vector<std::shared_ptr<broadcast::Relay>> started;
  mixer->autodj.lock()->start_relay = [&](std::string_view l) -> std::shared_ptr<audio::RelayFeed> {
    auto relay = broadcast::start_relay(l);
    std::lock_guard lock(started_mutex);
    started.push_back(relay);
    return relay;
  };
  library::Queue queue = library::default_queue();
  for (const std::string& path : {first, link, after}) {
    library::Song song = library::is_link(path) ? library::link_song(path) : library::Song{};
    if (!library::is_link(path)) song.path = path;
    queue.songs.push_back(song);
  }
  queue.crossfade = 1.0f;
  library::choose_next_index(queue);
  audio::install_queue(*mixer, std::move(queue));
  audio::set_autodj_enabled(*mixer, true);
  audio::test::MixerLoop loop(std::nullopt, mixer);

  ASSERT_TRUE(wait_until([&] { return deck_playing(*mixer, first).has_value(); }, 30s));
  // The relay starts buffering as soon as it is next.
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(started_mutex);
        return !started.empty();
      },
      30s));
  const std::shared_ptr<broadcast::Relay> relay = [&] {
    std::lock_guard lock(started_mutex);
    return started.front();
  }();
  EXPECT_EQ(relay->link, stream);

  const std::string relay_path = "relay:" + stream;
  ASSERT_TRUE(wait_until([&] { return deck_playing(*mixer, relay_path).has_value(); }, 30s)) << relay->status();
  const auto relay_started = Clock::now();
  const std::size_t relay_deck = *deck_playing(*mixer, relay_path);
  EXPECT_EQ(relay->status(), "On air");
  EXPECT_TRUE(wait_until([&] { return mixer->decks[relay_deck]->lock()->meta->title == kRelayTitle; }, 30s));
  EXPECT_EQ(mixer->autodj.lock()->queue.index, std::optional<std::size_t>(1));

  // One minute later the next song takes over and the relay is let go.
  ASSERT_TRUE(wait_until([&] { return deck_playing(*mixer, after).has_value(); }, 75s));
  EXPECT_NEAR(seconds_between(relay_started, Clock::now()), 60.0, 2.0);
  EXPECT_EQ(mixer->autodj.lock()->queue.index, std::optional<std::size_t>(2));
  EXPECT_TRUE(wait_until([&] { return relay->stop.load(); }, 5s));
  EXPECT_TRUE(wait_until([&] { return relay.use_count() <= 2; }, 5s));
  std::lock_guard lock(started_mutex);
  EXPECT_EQ(started.size(), 1u);
}

}  // namespace
}  // namespace vade::testing
