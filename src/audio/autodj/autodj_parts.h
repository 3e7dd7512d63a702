// Pieces of the AutoDJ step shared by its files: reading the live deck,
// starting an item on a deck, the relay items and the preload threads.
//
// Lock rules: every function here runs with the `autodj` lock held by the
// caller and takes, one at a time and only briefly, a deck's lock, the
// controls lock or the preload slot's mutex.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "audio/autodj/autodj.h"
#include "audio/deck/deck.h"

namespace vade::audio {

// What the step needs of the live deck. Without a live deck: not playing,
// ended, no remaining time.
struct LiveDeck {
  bool playing = false;
  bool ended = true;
  std::optional<double> remaining;  // seconds of play left at its speed
  bool relay = false;               // it holds a relay source
};

LiveDeck read_live_deck(Mixer& mixer, const AutoDj& autodj);

// The deck the next item goes on: the other one than the live deck, else
// deck B while deck A plays, else deck A.
std::size_t target_deck(Mixer& mixer, const AutoDj& autodj);

// After the target deck was loaded and started: a crossfade of `seconds`
// from the live deck when it was playing (and seconds > 0), else the live
// deck stops at once and the crossfader jumps. The target becomes live.
void begin_on_deck(Mixer& mixer, AutoDj& autodj, std::size_t target, bool live_playing,
                   double seconds, AutoDjClock::time_point now);

// Stops a deck the AutoDJ is done with; a relay on it is taken off and
// asked to stop unless it is the current relay item's.
void retire_deck(Mixer& mixer, AutoDj& autodj, std::size_t deck);

// Takes a relay source off a deck: the deck stops and forgets what it
// showed. Answers the source; a deck without one is left as it is.
std::shared_ptr<StreamSource> take_relay_off(Deck& deck);

// A queue item was skipped: counted, marked played, and the AutoDJ turns
// itself off once more items failed in a row than the queue holds.
void skip_failed_item(AutoDj& autodj, std::size_t position);

// Sets preload_key and the key the slot accepts results for.
void set_preload_key(AutoDj& autodj, std::optional<PreloadKey> key);

// Starts a vorell-preload thread for the item; the thread also takes away
// an old result left in the slot. False when no thread could be started;
// the caller then forgets the key so the next step retries.
bool start_preload(AutoDj& autodj, const std::string& path, std::optional<std::size_t> position);

// Makes every later preload thread fail to start, as on a system out of
// threads; for tests.
void refuse_preload_threads(bool refuse);

// Steps 4 to 6 of the AutoDJ step: a relay link ahead, the relay item,
// and a relay left on the live deck. True when the step ends here.
bool relay_steps(Mixer& mixer, AutoDj& autodj, const LiveDeck& live, AutoDjClock::time_point now);

// Ends the relay item, asking its relay to stop.
void cancel_relay_item(AutoDj& autodj);

// The candidate of step 4: next_override, else next.
std::optional<std::size_t> step_candidate(const AutoDj& autodj);

}  // namespace vade::audio
