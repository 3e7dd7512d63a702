// What the page sees of a deck: its track description and its status entry
// in mixer_status.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "audio/deck.h"
#include "audio/track.h"
#include "json/writer.h"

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
};

// Copies the deck's status and resets its level meter. Caller holds the
// deck's lock.
DeckSnapshot deck_snapshot(Deck& deck);

// {"path","title","artist","album","duration"}; a duration that is absent
// or not finite is null.
void write_track_meta(json::Writer& w, const TrackMeta& meta);
std::string track_meta_json(const TrackMeta& meta);

// The deck's entry: loaded, track, playing, position, duration, cue, ended,
// volume, pitch, eq, level, error.
void write_deck_status(json::Writer& w, const DeckSnapshot& snapshot);

}  // namespace vade::audio
