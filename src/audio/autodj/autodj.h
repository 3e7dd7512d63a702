// The AutoDJ: plays the queue by itself on decks A and B.
//
// While one deck (the live deck) plays, the next item is opened ahead on a
// short-lived vorell-preload thread; near the live deck's end the item is
// loaded on the other deck, started, and the crossfader moved across over
// the queue's crossfade time. Queue items that are relay links play as a
// relayed station for their minutes; the scheduler may hand over an insert
// or a relay show.
//
// Lock rules: all of this is the Mixer's `autodj` part under its own lock.
// The step runs on the mixer thread with that lock held (a busy lock skips
// the step: the mixer thread never waits for it) and takes, one at a time,
// a deck's lock, the controls lock, the preload slot's mutex or a relay's
// own locks. set_autodj_enabled and play_queue_position take the `autodj`
// lock themselves; nobody takes `autodj` while holding another Mixer lock.
// The step never opens a file: preload threads do, and leave their result
// in the slot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "audio/deck/stream_source.h"
#include "audio/deck/track.h"
#include "library/queue.h"
#include "platform/mutex.h"

namespace vade::audio {

struct Mixer;

using AutoDjClock = std::chrono::steady_clock;

inline constexpr double kSwitchLead = 0.03;          // s
inline constexpr double kMinSpeedFactor = 0.1;
inline constexpr double kFadeFloor = 0.01;           // s
inline constexpr double kForcedFadeMin = 1.0;        // s
inline constexpr double kForcedFadeMax = 3.0;        // s
inline constexpr double kInsertFadeMax = 1.0;        // s
inline constexpr double kRelayStartBuffer = 2.0;     // s
inline constexpr double kRelayStartTimeout = 20.0;   // s
inline constexpr double kRelaySilenceLimit = 15.0;   // s
inline constexpr double kSecondsPerRelayMinute = 60.0;

// The crossfader move in progress.
struct Crossfade {
  std::optional<std::size_t> stop_deck;  // deck stopped when the move ends
  AutoDjClock::time_point start;
  float from = 0.0f;
  float to = 0.0f;
  float seconds = 0.0f;
};

// A relayed station being prepared or played.
struct RelayItem {
  enum class State { waiting, playing };
  State state = State::waiting;
  std::size_t deck = 0;                    // while playing
  std::optional<std::size_t> queue_index;  // none for a scheduler relay show
  std::uint32_t minutes = 60;
  std::string name;
  AutoDjClock::time_point started;
  std::optional<AutoDjClock::time_point> deadline;
  std::shared_ptr<RelayFeed> relay;
  std::uint64_t titles_seen = 0;  // the relay's title_changes() last copied
  bool now = false;  // start as soon as buffered, with a short crossfade
};

// A sound the scheduler asked to play after the current song, or at once.
struct PendingInsert {
  std::string path;
  bool now = false;
};

// What a preload thread opened.
struct PreparedTrack {
  std::string path;
  std::optional<std::size_t> index;  // none for an insert
  std::variant<OpenTrack, std::string> track;  // the open error as text
  std::optional<double> duration;              // seconds
};

struct PreloadKey {
  std::optional<std::size_t> position;
  std::string path;
  bool operator==(const PreloadKey&) const = default;
};

// Where preload threads leave their result. A result is stored only while
// `key` still names it, so a late result never displaces the current one.
struct PreloadSlot {
  platform::Mutex mutex;
  std::optional<PreloadKey> key GUARDED_BY(mutex);  // the preload the step waits for
  std::optional<PreparedTrack> result GUARDED_BY(mutex);
};

struct AutoDj {
  library::Queue queue;
  std::optional<std::size_t> vade;  // the live deck
  std::optional<std::size_t> next_override;
  std::optional<Crossfade> fade;
  std::optional<RelayItem> relay_item;
  std::optional<PendingInsert> pending_insert;
  std::optional<PreloadKey> preload_key;
  std::shared_ptr<PreloadSlot> preload_slot = std::make_shared<PreloadSlot>();
  std::uint64_t failures = 0;
  bool insert_playing = false;
  // Starts relays for relay items; set once at start-up by the program.
  // Without one, a relay item never starts and is skipped as silent.
  RelayStarter start_relay;
};

// The AutoDJ step at `now`. Mixer thread, `autodj` lock held by the caller.
void autodj_step(Mixer& mixer, AutoDj& autodj, AutoDjClock::time_point now);

// Switches the AutoDJ on or off; takes the `autodj` lock itself.
void set_autodj_enabled(Mixer& mixer, bool on);

// queue_play: a position inside the queue plays now (the AutoDJ turns on
// and the failure count restarts); any other position changes nothing.
void play_queue_position(Mixer& mixer, std::size_t position);

// Hands the restored queue to the AutoDJ (start-up, before any command).
void install_queue(Mixer& mixer, library::Queue queue);

// The mixer status's relay label: "📡 <name> · <relay status>", with
// " (getting ready)" while the item waits to start; none without a relay
// item. `autodj` lock held by the caller.
std::optional<std::string> autodj_relay_label(const AutoDj& autodj);

// Body of a vorell-preload thread: opens `path`, measures its duration,
// and leaves the result in `slot` when the slot still waits for it.
void preload_track(std::shared_ptr<PreloadSlot> slot, std::string path,
                   std::optional<std::size_t> position);

}  // namespace vade::audio
