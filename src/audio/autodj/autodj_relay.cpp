// Relay items of the AutoDJ: a queue link or a scheduler relay show played
// as another station's stream, started once it has buffered enough.
#include <algorithm>
#include <chrono>

#include "audio/autodj/autodj_parts.h"
#include "audio/mixer/mixer.h"
#include "library/song_paths.h"

namespace vade::audio {

namespace {

using Seconds = std::chrono::duration<double>;

bool still_a_link(const AutoDj& autodj, std::size_t position) {
  return position < autodj.queue.songs.size() && library::is_link(autodj.queue.songs[position].path);
}

// Step 4: a link that is next starts buffering now, so it can start at
// the switch point.
void relay_link_ahead(AutoDj& autodj, AutoDjClock::time_point now) {
  if (autodj.relay_item || autodj.pending_insert) return;
  const std::optional<std::size_t> c = step_candidate(autodj);
  if (!c || !still_a_link(autodj, *c)) return;
  const library::RelayLink link = library::parse_relay_link(autodj.queue.songs[*c].path);
  set_preload_key(autodj, std::nullopt);
  RelayItem item;
  item.queue_index = *c;
  item.minutes = link.minutes;
  item.name = link.name;
  item.started = now;
  if (autodj.start_relay) item.relay = autodj.start_relay(link.url);
  item.now = autodj.next_override.has_value();
  autodj.relay_item = std::move(item);
}

void start_relay_item(Mixer& mixer, AutoDj& autodj, const LiveDeck& live, AutoDjClock::time_point now) {
  RelayItem& item = *autodj.relay_item;
  const std::size_t target = target_deck(mixer, autodj);
  {
    auto deck = mixer.decks[target]->lock();
    std::shared_ptr<StreamSource> held = take_relay_off(*deck);
    if (held) held->request_stop();
    load_relay_deck(*deck, item.relay, item.name);
    deck->pitch = 0.0f;
    play_deck(*deck);
  }
  double c = autodj.queue.crossfade;
  if (item.now) c = std::clamp(c, kForcedFadeMin, kForcedFadeMax);
  begin_on_deck(mixer, autodj, target, live.playing, c, now);
  autodj.insert_playing = false;
  item.state = RelayItem::State::playing;
  item.deck = target;
  if (item.queue_index) {
    autodj.next_override.reset();
    library::set_queue_index(autodj.queue, *item.queue_index);
    item.deadline = now + std::chrono::duration_cast<AutoDjClock::duration>(
                              Seconds(item.minutes * kSecondsPerRelayMinute));
  }
}

// Step 5 for a playing item. True when the step ends here.
bool playing_item(Mixer& mixer, AutoDj& autodj, AutoDjClock::time_point now) {
  RelayItem& item = *autodj.relay_item;
  bool over = (item.deadline && now > *item.deadline) || (item.queue_index && autodj.next_override);
  if (!over) {
    const std::optional<AutoDjClock::time_point> heard =
        item.relay ? item.relay->last_audio() : std::nullopt;
    over = Seconds(now - heard.value_or(item.started)).count() > kRelaySilenceLimit;
  }
  if (over) {
    // The deck keeps its own reference and plays on until it is replaced.
    autodj.relay_item.reset();
    return false;
  }
  // The title is copied only when it changed, not every turn.
  const std::uint64_t changes = item.relay ? item.relay->title_changes() : item.titles_seen;
  if (changes != item.titles_seen) {
    item.titles_seen = changes;
    std::string title = item.relay->title();
    if (!title.empty()) {
      auto deck = mixer.decks[item.deck]->lock();
      // Only while the deck still plays this relay: the DJ may have loaded
      // something else there.
      const bool same = deck->relay.get() == static_cast<StreamSource*>(item.relay.get());
      if (same && deck->meta && deck->meta->title != title) deck->meta->title = std::move(title);
    }
  }
  return true;
}

// Step 5 for a waiting item. True when the step ends here.
bool waiting_item(Mixer& mixer, AutoDj& autodj, const LiveDeck& live, AutoDjClock::time_point now) {
  RelayItem& item = *autodj.relay_item;
  const double c = autodj.queue.crossfade;
  const bool ready = live.remaining && *live.remaining <= c + kSwitchLead;
  const double buffered = item.relay ? item.relay->buffered_seconds() : 0.0;
  const bool nothing_live = !autodj.vade || !live.playing || live.ended;
  if (buffered >= kRelayStartBuffer && !autodj.fade && (item.now || nothing_live || ready)) {
    start_relay_item(mixer, autodj, live, now);
    return true;
  }
  if (!item.queue_index) return false;  // a relay show waits as long as it takes

  const std::size_t position = *item.queue_index;
  const bool stale = step_candidate(autodj) != position || !still_a_link(autodj, position);
  if (nothing_live) {
    const bool timed_out = Seconds(now - item.started).count() > kRelayStartTimeout;
    if (!timed_out && !stale) return true;
    cancel_relay_item(autodj);
    if (timed_out && !stale) skip_failed_item(autodj, position);
    return true;
  }
  if (stale) {
    cancel_relay_item(autodj);
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::size_t> step_candidate(const AutoDj& autodj) {
  return autodj.next_override ? autodj.next_override : autodj.queue.next;
}

void cancel_relay_item(AutoDj& autodj) {
  if (!autodj.relay_item) return;
  if (autodj.relay_item->relay) autodj.relay_item->relay->request_stop();
  autodj.relay_item.reset();
}

bool relay_steps(Mixer& mixer, AutoDj& autodj, const LiveDeck& live, AutoDjClock::time_point now) {
  relay_link_ahead(autodj, now);

  if (autodj.relay_item) {
    if (autodj.relay_item->state == RelayItem::State::playing) {
      if (playing_item(mixer, autodj, now)) return true;
    } else if (waiting_item(mixer, autodj, live, now)) {
      return true;
    }
  }

  // Step 6: a relay left on the live deck hands over to the next item at
  // once, or goes when there is none.
  if (live.relay && !autodj.relay_item && !autodj.next_override && !autodj.fade) {
    if (autodj.queue.next) {
      autodj.next_override = autodj.queue.next;
      return false;
    }
    std::shared_ptr<StreamSource> relay;
    {
      auto deck = mixer.decks[*autodj.vade]->lock();
      relay = take_relay_off(*deck);
    }
    if (relay) relay->request_stop();
    autodj.vade.reset();
    return true;
  }
  return false;
}

std::optional<std::string> autodj_relay_label(const AutoDj& autodj) {
  if (!autodj.relay_item) return std::nullopt;
  const RelayItem& item = *autodj.relay_item;
  // Without a relay (no starter installed) it never leaves "Connecting…".
  std::string label = "\xF0\x9F\x93\xA1 " + item.name + " \xC2\xB7 " +
                      (item.relay ? item.relay->status() : std::string("Connecting\xE2\x80\xA6"));
  if (item.state == RelayItem::State::waiting) label += " (getting ready)";
  return label;
}

}  // namespace vade::audio
