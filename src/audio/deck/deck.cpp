#include "audio/deck/deck.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

namespace vade::audio {

namespace {

// At most this many relay frames are moved per read.
constexpr std::size_t kRelayChunk = 4096;

// A gain that is not a number would poison the coefficients and, through
// them, the filter state for good; such a band is computed flat instead.
float usable_gain(float db) { return std::isfinite(db) ? db : 0.0f; }

void compute_bands(Deck& deck) {
  set_biquad(deck.low, BiquadKind::low_shelf, kDeckLowHz, usable_gain(deck.eq_applied[0]), kDeckEqQ,
             deck.eq_rate);
  set_biquad(deck.mid, BiquadKind::peaking, kDeckMidHz, usable_gain(deck.eq_applied[1]), kDeckEqQ,
             deck.eq_rate);
  set_biquad(deck.high, BiquadKind::high_shelf, kDeckHighHz, usable_gain(deck.eq_applied[2]), kDeckEqQ,
             deck.eq_rate);
}

// Back to the start of whatever the deck holds.
void reset_play_state(Deck& deck) {
  reset_resampler(deck.resampler);
  deck.at_end = false;
  deck.playing = false;
  deck.ended = false;
  deck.decoded_frames = 0;
  deck.position = 0.0;
  deck.cue = 0.0;
  deck.error.reset();
}

// Moves up to one chunk of the stream into the resampler; false when
// nothing was waiting.
bool pull_relay(Deck& deck) {
  const std::size_t n = deck.relay->read(deck.decoded);
  if (n == 0) return false;
  deck.resampler.append(std::span<const StereoFrame>(deck.decoded).first(n));
  return true;
}

// Moves the reader's next slot into the resampler. False when nothing of
// the deck's current epoch is queued yet.
bool pull_slot(Deck& deck) {
  const FeedSlot* slot = deck.feed.front();
  if (!slot) return false;
  deck.resampler.append(std::span<const StereoFrame>(slot->frames.data(), slot->count));
  deck.decoded_frames = slot->start + slot->count;
  if (slot->end) deck.at_end = true;
  deck.feed.pop();
  return true;
}

// The clamped target of a seek in seconds and in source frames.
std::pair<double, std::uint64_t> seek_target(const Deck& deck, double seconds) {
  double t = seconds > 0.0 ? seconds : 0.0;  // NaN goes to 0 too
  if (deck.meta && deck.meta->duration) t = std::min(t, std::max(*deck.meta->duration - 0.05, 0.0));
  const double target_f = t * static_cast<double>(deck.track->sample_rate);
  constexpr double kMax = 18446744073709551615.0;  // rounds to 2^64
  const std::uint64_t target = target_f >= kMax ? std::numeric_limits<std::uint64_t>::max()
                                                : static_cast<std::uint64_t>(target_f);
  return {t, target};
}

std::optional<SeekTicket> begin_seek(Deck& deck, double seconds) {
  if (!deck.track || deck.relay) return std::nullopt;
  const auto [t, target] = seek_target(deck, seconds);
  return deck.feed.post_seek(t, target);
}

void finish_seek(Deck& deck, const SeekTicket& ticket, SeekOutcome outcome) {
  if (outcome == SeekOutcome::superseded || !deck.feed.is_newest(ticket)) return;
  if (outcome == SeekOutcome::failed) {
    deck.error = "Can't jump in this file";
    return;
  }
  deck.feed.play_epoch_of(ticket);
  deck.decoded_frames = ticket.target;
  reset_resampler(deck.resampler);
  deck.at_end = false;
  deck.ended = false;
  deck.position = static_cast<double>(ticket.target);
}

}  // namespace

void reserve_resampler(Resampler& r, std::size_t frames) {
  // The resampler keeps its capacity across a reset.
  r.append(std::vector<StereoFrame>(frames));
  reset_resampler(r);
}

Deck new_deck(std::uint32_t engine_rate) {
  Deck deck;
  // A slot or a relay chunk on top of what is still queued.
  reserve_resampler(deck.resampler, 2 * std::max(kFeedSlotFrames, kRelayChunk));
  deck.rate = engine_rate;
  deck.eq_rate = static_cast<float>(engine_rate);
  deck.source_rate = static_cast<double>(engine_rate);
  compute_bands(deck);
  return deck;
}

double deck_source_rate(const Deck& deck) {
  if (deck.relay) return deck.source_rate;
  if (deck.track) return static_cast<double>(deck.track->sample_rate);
  return static_cast<double>(deck.rate);
}

TrackMeta load_deck(Deck& deck, OpenTrack track, const std::filesystem::path& path) {
  TrackMeta meta = make_track_meta(track, path);
  deck.track = LoadedTrack{track.sample_rate};
  deck.feed.load(std::move(track));
  if (deck.relay) {
    // Nobody else plays a relay a deck was holding; without the request its
    // thread would go on reading the stream for nobody.
    deck.relay->request_stop();
    deck.relay.reset();
  }
  deck.meta = meta;
  reset_play_state(deck);
  return meta;
}

void load_relay_deck(Deck& deck, std::shared_ptr<StreamSource> relay, const std::string& name) {
  if (deck.track) deck.feed.unload();
  deck.track.reset();
  deck.decoded.resize(kRelayChunk);
  deck.source_rate = static_cast<double>(relay->sample_rate());
  TrackMeta meta;
  meta.path = "relay:" + relay->link_text();
  meta.title = name;
  meta.album = "📡 Relay · " + name;
  deck.meta = std::move(meta);
  deck.relay = std::move(relay);
  const bool playing = deck.playing;
  reset_play_state(deck);
  deck.playing = playing;
}

void play_deck(Deck& deck) {
  if (deck.relay) {
    deck.playing = true;
    return;
  }
  if (!deck.track) return;
  if (deck.ended) seek_deck(deck, 0.0);
  deck.playing = true;
}

void play_deck(platform::Locked<Deck>::Guard& deck) {
  if (deck->track && !deck->relay && deck->ended) seek_deck(deck, 0.0);
  // Looked at afresh: the lock was let go while the reader sought.
  if (deck->track || deck->relay) deck->playing = true;
}

void seek_deck(Deck& deck, double seconds) {
  if (std::optional<SeekTicket> ticket = begin_seek(deck, seconds)) {
    finish_seek(deck, *ticket, wait_seek(*ticket));
  }
}

void seek_deck(platform::Locked<Deck>::Guard& deck, double seconds) {
  std::optional<SeekTicket> ticket = begin_seek(*deck, seconds);
  if (!ticket) return;
  deck.unlock();
  const SeekOutcome outcome = wait_seek(*ticket);
  deck.relock();
  finish_seek(*deck, *ticket, outcome);
}

void render_deck(Deck& deck, float* out, std::size_t n, float gain) {
  if (!deck.playing || (!deck.track && !deck.relay)) return;

  if (deck.eq != deck.eq_applied) {  // a NaN never compares equal, so it recomputes
    deck.eq_applied = deck.eq;
    compute_bands(deck);
  }

  n &= ~static_cast<std::size_t>(1);
  if (n == 0) return;

  const float vol = std::isfinite(deck.volume) ? std::clamp(deck.volume, 0.0f, 1.0f) : 0.0f;
  float g = gain * vol * vol;
  if (!std::isfinite(g)) g = 0.0f;
  const double pitch = std::isfinite(deck.pitch) ? static_cast<double>(deck.pitch) : 0.0;
  const double speed = (1.0 + pitch) * deck_source_rate(deck) / static_cast<double>(deck.rate);
  const bool eq_on = deck.eq_applied[0] != 0.0f || deck.eq_applied[1] != 0.0f || deck.eq_applied[2] != 0.0f;

  // The three bands run on both channels side by side (lanes 2 and 3 carry
  // a copy that is thrown away), with the same results as frame by frame.
  BiquadLanes low;
  BiquadLanes mid;
  BiquadLanes high;
  if (eq_on) {
    load_section(low, deck.low, deck.low);
    load_section(mid, deck.mid, deck.mid);
    load_section(high, deck.high, deck.high);
  }

  float level = deck.level;
  for (std::size_t k = 0; k + 1 < n; k += 2) {
    StereoFrame y{0.0f, 0.0f};
    bool stopped = false;
    bool starved = false;
    for (;;) {
      if (std::optional<StereoFrame> next = deck.resampler.resample_next(speed)) {
        y = *next;
        break;
      }
      if (deck.relay) {
        if (!pull_relay(deck)) break;  // a dry relay plays silence
        continue;
      }
      if (deck.at_end) {
        deck.playing = false;
        deck.ended = true;
        stopped = true;
        break;
      }
      if (!pull_slot(deck)) {
        starved = true;  // the reader is behind: silence, the position waits
        break;
      }
    }
    if (stopped) break;
    if (starved) {
      deck.feed.count_starved();
      break;
    }

    deck.position += speed;
    if (eq_on) {
      const Lanes x = high.step(mid.step(low.step(Lanes{y[0], y[1], y[0], y[1]})));
      y = {x[0], x[1]};
    }
    const float l = y[0] * g;
    const float r = y[1] * g;
    out[k] += l;
    out[k + 1] += r;
    level = std::max({level, std::fabs(l), std::fabs(r)});
  }
  deck.level = level;
  if (eq_on) {
    store_state(low, deck.low, nullptr);
    store_state(mid, deck.mid, nullptr);
    store_state(high, deck.high, nullptr);
  }

  if (deck.at_end && deck.ended && deck.meta && !deck.meta->duration) {
    deck.meta->duration = deck.position / deck_source_rate(deck);
  }
}

std::uint64_t deck_starved_blocks(const Deck& deck) { return deck.feed.starved(); }

bool wait_deck_fed(const Deck& deck) { return wait_fed(deck.feed); }

}  // namespace vade::audio
