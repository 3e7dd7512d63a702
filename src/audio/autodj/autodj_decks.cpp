// How the AutoDJ reads and hands over decks A and B.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "audio/autodj/autodj_parts.h"
#include "audio/mixer/mixer.h"
#include "library/queue.h"

namespace vade::audio {

LiveDeck read_live_deck(Mixer& mixer, const AutoDj& autodj) {
  LiveDeck live;
  if (!autodj.vade) return live;
  auto deck = mixer.decks[*autodj.vade]->lock();
  live.playing = deck->playing;
  live.ended = deck->ended;
  live.relay = deck->relay != nullptr;
  if (deck->meta && deck->meta->duration) {
    // A non-finite pitch counts as 0 and the speed factor is at least kMinSpeedFactor: 180 s long
    // at position 100 s with pitch 0.25 leaves 80 s, giving 64 s; pitch -1 turns the same 80 s
    // into 800 s.
    const double pitch = std::isfinite(deck->pitch) ? static_cast<double>(deck->pitch) : 0.0;
    const double left = *deck->meta->duration - deck->position / deck_source_rate(*deck);
    live.remaining = left / std::max(pitch + 1.0, kMinSpeedFactor);
  }
  return live;
}

std::size_t target_deck(Mixer& mixer, const AutoDj& autodj) {
  // Decks are 0 and 1, so the target is the deck other than the live one.
  if (autodj.vade) return 1 - *autodj.vade;
  return mixer.decks[0]->lock()->playing ? 1 : 0;
}

void begin_on_deck(Mixer& mixer, AutoDj& autodj, std::size_t target, bool live_playing,
                   double seconds, AutoDjClock::time_point now) {
  const float to = target == 1 ? 1.0f : 0.0f;
  const std::optional<std::size_t> old = autodj.vade;
  // A fade is set up only when the old deck still plays and there is time to fade, and it starts
  // from the crossfader's current value rather than from 0 or 1.
  if (old && live_playing && seconds > 0.0) {
    autodj.fade = Crossfade{old, now, controls_snapshot(mixer).crossfader, to,
                            static_cast<float>(seconds)};
  } else {
    autodj.fade.reset();
    if (old) retire_deck(mixer, autodj, *old);
    set_crossfader(mixer, to);
  }
  autodj.vade = target;
}

std::shared_ptr<StreamSource> take_relay_off(Deck& deck) {
  if (!deck.relay) return nullptr;
  // The deck also forgets its meta, so it no longer shows the relay's name or title.
  std::shared_ptr<StreamSource> relay = std::exchange(deck.relay, nullptr);
  deck.playing = false;
  deck.meta.reset();
  return relay;
}

void retire_deck(Mixer& mixer, AutoDj& autodj, std::size_t index) {
  std::shared_ptr<StreamSource> relay;
  {
    auto deck = mixer.decks[index]->lock();
    deck->playing = false;
    relay = take_relay_off(*deck);
  }
  if (!relay) return;
  // The relay is compared by address with the relay item's, so only a relay the current item does
  // not hold is asked to stop.
  const bool current = autodj.relay_item && autodj.relay_item->relay &&
                       static_cast<StreamSource*>(autodj.relay_item->relay.get()) == relay.get();
  if (!current) relay->request_stop();
}

void skip_failed_item(AutoDj& autodj, std::size_t position) {
  ++autodj.failures;
  autodj.next_override.reset();
  library::set_queue_index(autodj.queue, position);
  // A queue of 3 turns the AutoDJ off at the fourth failure in a row; a successful load in
  // preload_and_switch resets the count.
  if (autodj.failures > autodj.queue.songs.size()) autodj.queue.enabled = false;
}

}  // namespace vade::audio
