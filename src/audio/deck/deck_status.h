// What the page sees of a deck: its entry in mixer_status, written through
// the record's fields (json/record.h). Non-finite seconds are written as
// null.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "audio/deck/deck.h"
#include "audio/deck/track.h"

namespace vade::audio {

// A copy of the fields the status entry shows, taken under the deck's lock
// so the formatting can happen after it is released.
struct DeckSnapshot {
  bool loaded = false;
  std::optional<TrackMeta> track;
  bool playing = false;
  double position = 0.0;  // seconds
  double cue = 0.0;
  bool ended = false;
  float volume = 0.0f;
  float pitch = 0.0f;
  std::array<float, 3> eq{0.0f, 0.0f, 0.0f};
  float level = 0.0f;
  std::optional<std::string> error;

  // Only written; "duration" is the track's.
  static constexpr std::string_view json_name = "DeckSnapshot";
  template <class F>
  static void fields(const DeckSnapshot& self, F&& f) {
    f("loaded", self.loaded);
    f("track", self.track);
    f("playing", self.playing);
    f("position", self.position);
    f("duration", self.track ? self.track->duration : std::nullopt);
    f("cue", self.cue);
    f("ended", self.ended);
    f("volume", self.volume);
    f("pitch", self.pitch);
    f("eq", self.eq);
    f("level", self.level);
    f("error", self.error);
  }
};

// Copies the deck's status and resets its level meter. Caller holds the
// deck's lock.
DeckSnapshot deck_snapshot(Deck& deck);

}  // namespace vade::audio
