/*
 * Copies a deck's fields into a snapshot, turning the frame position into seconds by the source
 * rate; each snapshot also resets the level meter.
 */
#include "audio/deck/deck_status.h"

namespace vade::audio {

DeckSnapshot deck_snapshot(Deck& deck) {
  DeckSnapshot s;
  s.loaded = deck.track.has_value() || deck.relay != nullptr;
  s.track = deck.meta;
  s.playing = deck.playing;
  s.position = deck.position / deck_source_rate(deck);
  s.cue = deck.cue;
  s.ended = deck.ended;
  s.volume = deck.volume;
  s.pitch = deck.pitch;
  s.eq = deck.eq;
  s.level = deck.level;
  s.error = deck.error;
  deck.level = 0.0f;
  return s;
}

}  // namespace vade::audio
