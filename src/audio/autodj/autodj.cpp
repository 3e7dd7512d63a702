/*
 * Runs the AutoDJ step and the commands that switch it on, off or to a queue position. autodj_step
 * first moves the crossfader along any running fade, then, only while the queue is enabled, reads
 * the live deck, lets the relay steps end the step, picks the next item and hands it to
 * preload_and_switch. An item takes at least two passes of the step: the first records a preload
 * key and starts a preload thread, and a later pass takes the opened track from the slot once the
 * switch is due and loads it on the other deck. The failure count, next_override, pending_insert
 * and insert_playing are shared with the relay steps and the deck helpers.
 */
#include "audio/autodj/autodj.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string_view>
#include <utility>

#include "audio/autodj/autodj_parts.h"
#include "audio/mixer/mixer.h"
#include "library/song_paths.h"
#include "platform/mutex.h"

namespace vade::audio {

namespace {

using Seconds = std::chrono::duration<double>;

// Step 1: the crossfader follows the running fade, also while off.
void advance_fade(Mixer& mixer, AutoDj& autodj, AutoDjClock::time_point now) {
  if (!autodj.fade) return;
  const Crossfade& fade = *autodj.fade;
  // Elapsed time below zero counts as zero and the duration is at least kFadeFloor, so t stays in
  // 0..1; a 4 s fade from 0 to 1 at 1 s elapsed puts the crossfader at 0.25.
  const double elapsed = std::max(Seconds(now - fade.start).count(), 0.0);
  const double t = std::min(elapsed / std::max(static_cast<double>(fade.seconds), kFadeFloor), 1.0);
  set_crossfader(mixer, static_cast<float>(fade.from + (fade.to - fade.from) * t));
  if (t < 1.0) return;
  // The stop deck is copied out before fade.reset(), because fade refers into the optional being
  // reset.
  const std::optional<std::size_t> stop = fade.stop_deck;
  autodj.fade.reset();
  if (stop) retire_deck(mixer, autodj, *stop);
}

// The item step 8 may start.
struct Candidate {
  std::optional<std::size_t> position;  // none for an insert
  std::string_view path;
  bool insert = false;
  bool forced = false;
};

// Step 7. None ends the step.
std::optional<Candidate> pick_candidate(AutoDj& autodj, const LiveDeck& live) {
  library::Queue& queue = autodj.queue;
  Candidate c;
  if (autodj.next_override) {
    if (*autodj.next_override >= queue.songs.size()) {
      autodj.next_override.reset();
      return std::nullopt;
    }
    c.position = *autodj.next_override;
    c.forced = true;
  } else if (autodj.pending_insert) {
    c.path = autodj.pending_insert->path;
    c.insert = true;
    c.forced = autodj.pending_insert->now;
    if (library::is_link(c.path)) {
      // The relay steps only look at queue items, so a link would wait
      // here for ever.
      autodj.pending_insert.reset();
      return std::nullopt;
    }
    return c;
  } else if (queue.next) {
    // An out-of-range next ends the step but is left in place, unlike an out-of-range override.
    if (*queue.next >= queue.songs.size()) return std::nullopt;
    c.position = *queue.next;
  } else {
    // A relay show still buffering is not the end: nothing would start it
    // once the AutoDJ were off.
    if (!live.playing && !autodj.fade && !autodj.relay_item) {
      queue.enabled = false;  // the queue is over
      autodj.vade.reset();
    }
    return std::nullopt;
  }
  c.path = queue.songs[*c.position].path;
  if (library::is_link(c.path)) return std::nullopt;  // the relay steps start links
  return c;
}

// Step 8: the preload, then the switch.
void preload_and_switch(Mixer& mixer, AutoDj& autodj, const LiveDeck& live, const Candidate& cand,
                        AutoDjClock::time_point now) {
  // The first pass for an item only records the key and starts the thread; a later pass finds the
  // key matching and goes on to the switch. A failed start clears the key so the next step tries
  // again.
  const bool preloaded = autodj.preload_key && autodj.preload_key->position == cand.position &&
                         autodj.preload_key->path == cand.path;
  if (!preloaded) {
    std::string path(cand.path);
    set_preload_key(autodj, PreloadKey{cand.position, path});
    if (!start_preload(autodj, path, cand.position)) set_preload_key(autodj, std::nullopt);
    return;
  }

  const double c = autodj.queue.crossfade;
  // Inserts, and items after an insert, fade for at most kInsertFadeMax: a queue crossfade of 8 s
  // gives 1 s, so the switch becomes due at 1.03 s remaining.
  double e = cand.insert || autodj.insert_playing ? std::min(c, kInsertFadeMax) : c;
  const bool due =
      cand.forced ||
      (!autodj.fade && (!autodj.vade || live.ended ||
                        (live.playing && e > 0.0 && live.remaining && *live.remaining <= e + kSwitchLead)));
  if (!due) return;

  std::optional<PreparedTrack> prepared;
  {
    platform::MutexLock lock(autodj.preload_slot->mutex);
    std::optional<PreparedTrack>& result = autodj.preload_slot->result;
    // The result is taken only when it belongs to this candidate, and taking it leaves the slot
    // empty.
    if (result && result->index == cand.position && result->path == cand.path) {
      prepared = std::exchange(result, std::nullopt);
    }
  }
  if (!prepared) return;  // still opening
  set_preload_key(autodj, std::nullopt);

  OpenTrack* track = std::get_if<OpenTrack>(&prepared->track);
  if (!track) {
    if (cand.insert) {
      autodj.pending_insert.reset();  // a failed insert is not counted
    } else {
      skip_failed_item(autodj, *cand.position);
    }
    return;
  }

  autodj.failures = 0;
  const std::size_t target = target_deck(mixer, autodj);
  {
    auto deck = mixer.decks[target]->lock();
    load_deck(*deck, std::move(*track), prepared->path);
    if (prepared->duration && deck->meta && !deck->meta->duration) deck->meta->duration = prepared->duration;
    deck->pitch = 0.0f;
    play_deck(*deck);  // freshly loaded: never waits for the reader
  }
  // A forced start fades over the crossfade clamped to 1..3 s: 8 s gives 3 s, 0 gives 1 s.
  if (cand.forced) e = std::clamp(c, kForcedFadeMin, kForcedFadeMax);
  begin_on_deck(mixer, autodj, target, live.playing, e, now);
  if (cand.insert) {
    autodj.pending_insert.reset();
    autodj.insert_playing = true;
  } else {
    autodj.next_override.reset();
    autodj.insert_playing = false;
    library::set_queue_index(autodj.queue, *cand.position);
  }
}

}  // namespace

void autodj_step(Mixer& mixer, AutoDj& autodj, AutoDjClock::time_point now) {
  advance_fade(mixer, autodj, now);
  // While off, only a waiting relay item that came from a queue link is cancelled; a relay show or
  // a playing relay is kept.
  if (!autodj.queue.enabled) {
    if (autodj.relay_item && autodj.relay_item->state == RelayItem::State::waiting &&
        autodj.relay_item->queue_index) {
      cancel_relay_item(autodj);
    }
    return;
  }
  const LiveDeck live = read_live_deck(mixer, autodj);
  if (relay_steps(mixer, autodj, live, now)) return;
  const std::optional<Candidate> cand = pick_candidate(autodj, live);
  if (!cand) return;
  preload_and_switch(mixer, autodj, live, *cand, now);
}

void set_autodj_enabled(Mixer& mixer, bool on) {
  auto autodj = mixer.autodj.lock();
  autodj->queue.enabled = on;
  autodj->failures = 0;
  if (on) {
    // sin(x) > cos(x) holds when the crossfader is past 0.5: at 0.7, x is about 1.10 rad, sin 0.89
    // beats cos 0.45, so with both decks playing deck B is taken as live.
    const float x = std::clamp(controls_snapshot(mixer).crossfader, 0.0f, 1.0f) *
                    (std::numbers::pi_v<float> / 2.0f);
    const bool a = mixer.decks[0]->lock()->playing;
    const bool b = mixer.decks[1]->lock()->playing;
    if (!a && !b) {
      autodj->vade.reset();
    } else if (!a || (b && std::sin(x) > std::cos(x))) {
      autodj->vade = 1;  // the crossfader leans to deck B
    } else {
      autodj->vade = 0;
    }
    return;
  }
  autodj->vade.reset();
  autodj->next_override.reset();
  autodj->pending_insert.reset();
  cancel_relay_item(*autodj);
  for (const auto& slot : mixer.decks) {
    // Each relay is taken off under its deck's lock and asked to stop only after that lock is
    // released.
    std::shared_ptr<StreamSource> relay;
    {
      auto deck = slot->lock();
      relay = take_relay_off(*deck);
    }
    if (relay) relay->request_stop();
  }
}

void play_queue_position(Mixer& mixer, std::size_t position) {
  auto autodj = mixer.autodj.lock();
  if (position >= autodj->queue.songs.size()) return;
  autodj->queue.enabled = true;
  autodj->next_override = position;
  autodj->failures = 0;
}

void install_queue(Mixer& mixer, library::Queue queue) {
  library::Queue old;
  {
    auto autodj = mixer.autodj.lock();
    // The previous queue moves into old, so it is destroyed after the autodj lock is released.
    old = std::exchange(autodj->queue, std::move(queue));
  }
}

}  // namespace vade::audio
