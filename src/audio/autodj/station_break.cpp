// The station-ID player: the program fades out over about two seconds, the
// ID plays alone, the program fades back in over about one second.
#include <algorithm>
#include <variant>

#include "audio/mixer/mixer.h"

namespace vade::audio {

namespace {

float ratio(std::uint32_t c, std::uint32_t total) {
  return static_cast<float>(c) / static_cast<float>(total);
}

}  // namespace

StationGains advance_station_break(StationBreak& sb, std::uint32_t engine_rate) {
  // A zero total would divide by zero; fades are at least one block long.
  sb.total = std::max<std::uint32_t>(sb.total, 1);
  switch (sb.state) {
    case 1: {
      const std::uint32_t c = sb.counter;
      StationGains g;
      g.g0 = ratio(c, sb.total);
      sb.counter = c > 0 ? c - 1 : 0;
      g.g1 = ratio(sb.counter, sb.total);
      if (c <= 1) {
        sb.state = 2;
        // Never a restart from an ended track: that would wait for the
        // reader on the mixer thread.
        if (!sb.deck.ended) play_deck(sb.deck);
      }
      return g;
    }
    case 2:
      if (sb.deck.playing) return StationGains{0.0f, 0.0f, true};
      sb.total = std::max<std::uint32_t>(engine_rate / static_cast<std::uint32_t>(kBlockFrames), 1);
      sb.counter = sb.total;
      sb.state = 3;
      [[fallthrough]];
    case 3: {
      const std::uint32_t c = sb.counter;
      StationGains g;
      g.g0 = 1.0f - ratio(c, sb.total);
      sb.counter = c > 0 ? c - 1 : 0;
      g.g1 = 1.0f - ratio(sb.counter, sb.total);
      if (c <= 1) sb.state = 0;
      return g;
    }
    default:
      return StationGains{};
  }
}

std::optional<std::string> start_station_break(Mixer& mixer, Deck deck) {
  auto sb = mixer.station_break.lock();
  if (sb->state != 0) return std::string(kStationIdBusy);
  // The previous ID's deck goes out with `deck`, after the lock is released.
  std::swap(sb->deck, deck);
  // About two seconds of 512-frame blocks.
  sb->total = std::max<std::uint32_t>(mixer.rate / 256, 1);
  sb->counter = sb->total;
  sb->state = 1;
  return std::nullopt;
}

std::optional<std::string> start_station_break(Mixer& mixer, const std::filesystem::path& path) {
  TrackOrMessage opened = open_track(path);
  if (auto* message = std::get_if<std::string>(&opened)) return *message;
  Deck deck = new_deck(mixer.rate);
  load_deck(deck, std::move(std::get<OpenTrack>(opened)), path);
  deck.volume = 1.0f;
  return start_station_break(mixer, std::move(deck));
}

void station_break_stop(Mixer& mixer) {
  auto sb = mixer.station_break.lock();
  if (sb->state == 1) {
    sb->state = 0;
  } else if (sb->state == 2) {
    sb->deck.playing = false;
  }
}

}  // namespace vade::audio
