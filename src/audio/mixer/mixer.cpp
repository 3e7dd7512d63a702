/*
 * Implements the sample ring behind the caller's return feed and the video tap, builds the Mixer
 * with every per-block buffer sized up front, and provides short setters that take one part's
 * lock, change it and let it go. SampleQueue keeps a power-of-two buffer so every index wraps with
 * a mask; grow copies the held samples, oldest first, into a larger buffer and resets the head.
 * set_encoder_feed and set_input_feed move the previous value into a local, so it is destroyed
 * only after the lock is released.
 */
#include "audio/mixer/mixer.h"

#include <algorithm>
#include <bit>

namespace vade::audio {

namespace {

// Used for the jingle and station-break players, which start at volume 1.0 whatever new_deck sets.
Deck deck_at_volume(std::uint32_t rate, float volume) {
  Deck deck = new_deck(rate);
  deck.volume = volume;
  return deck;
}

}  // namespace

// ---- SampleQueue ------------------------------------------------------------

SampleQueue::SampleQueue(std::size_t reserve) {
  if (reserve > 0) grow(reserve);
}

void SampleQueue::grow(std::size_t need) {
  if (need <= buf_.size()) return;
  // The capacity is the next power of two at or above need, and at least 16, so masking with
  // size() - 1 works as a modulo; for example, need 17 gives 32.
  std::vector<float> bigger(std::bit_ceil(std::max<std::size_t>(need, 16)));
  // Unwraps the ring so that old sample i lands at index i, which is why head_ can go back to 0.
  for (std::size_t i = 0; i < count_; ++i) bigger[i] = buf_[(head_ + i) & (buf_.size() - 1)];
  buf_ = std::move(bigger);
  head_ = 0;
}

void SampleQueue::push(float x) {
  // grow returns at once while the buffer has room, so pushing at a bounded size never allocates.
  grow(count_ + 1);
  buf_[(head_ + count_) & (buf_.size() - 1)] = x;
  ++count_;
}

void SampleQueue::push(std::span<const float> samples) {
  grow(count_ + samples.size());
  // The mask is taken after grow, because grow may replace the buffer.
  const std::size_t mask = buf_.size() - 1;
  for (float x : samples) {
    buf_[(head_ + count_) & mask] = x;
    ++count_;
  }
}

void SampleQueue::drop_front(std::size_t n) {
  n = std::min(n, count_);
  // This return also covers a queue that never had a buffer, where size() - 1 would wrap.
  if (n == 0) return;
  // Nothing is cleared; the dropped slots are overwritten by later pushes.
  head_ = (head_ + n) & (buf_.size() - 1);
  count_ -= n;
}

std::vector<float> SampleQueue::take_all() {
  std::vector<float> out(count_);
  // The buffer keeps its capacity for the next round of pushes.
  for (std::size_t i = 0; i < count_; ++i) out[i] = buf_[(head_ + i) & (buf_.size() - 1)];
  head_ = 0;
  count_ = 0;
  return out;
}

// ---- Mixer --------------------------------------------------------------------

Mixer::Mixer(std::uint32_t engine_rate)
    : decks{std::make_shared<platform::Locked<Deck>>(new_deck(engine_rate)),
            std::make_shared<platform::Locked<Deck>>(new_deck(engine_rate))},
      jingle(deck_at_volume(engine_rate, 1.0f)),
      preview(PreviewDeck{new_deck(engine_rate), std::nullopt}),
      station_break(StationBreak{deck_at_volume(engine_rate, 1.0f), 0, 1, 0, {}}),
      rate(engine_rate),
      master_eq(new_master_eq_pair(static_cast<float>(engine_rate))),
      compressors(new_compressor_pair(static_cast<float>(engine_rate))),
      spectrum(new_spectrum_bank(static_cast<float>(engine_rate))) {
  // Every per-block buffer gets its size now, never on the mixer thread.
  {
    auto caller = this->caller.lock();
    caller->caller_block.reserve(kBlockFloats);
    caller->mic_block.reserve(kBlockFloats);
    // The return feed is cut back to one second after each block.
    caller->caller_return = SampleQueue(static_cast<std::size_t>(engine_rate) + kBlockFrames);
  }
  station_break.lock()->id_block.reserve(kBlockFloats);
}

std::shared_ptr<Mixer> new_mixer(std::uint32_t engine_rate, std::string speakers_key) {
  auto mixer = std::make_shared<Mixer>(engine_rate);
  *mixer->speakers_key.lock() = std::move(speakers_key);
  return mixer;
}

// ---- small operations -------------------------------------------------------------

MixerControls controls_snapshot(Mixer& mixer) { return *mixer.controls.lock(); }

void clamp_controls(MixerControls& c) {
  c.crossfader = std::clamp(c.crossfader, 0.0f, 1.0f);
  c.monitor_volume = std::clamp(c.monitor_volume, 0.0f, 1.0f);
  // The master may boost up to 1.5, while the other two stay at or below 1.
  c.master = std::clamp(c.master, 0.0f, 1.5f);
}

void set_crossfader(Mixer& mixer, float x) {
  auto controls = mixer.controls.lock();
  controls->crossfader = x;
  clamp_controls(*controls);
}

std::string monitor_device_name(Mixer& mixer) { return *mixer.monitor_name.lock(); }

void set_mixer_speakers(Mixer& mixer, std::string key) {
  *mixer.speakers_key.lock() = std::move(key);
  // The counter is bumped after the key is written; the mixer thread compares it with its last
  // seen value and re-opens the device.
  mixer.speakers_gen.fetch_add(1);
}

void set_caller_audio(Mixer& mixer, std::uint8_t mode, float gain, bool dip) {
  auto caller = mixer.caller.lock();
  // Only opening the line from off, or switching it off, resets the resampler, the start flag and
  // the return queue; a switch between private and on air keeps them.
  if (mode == 0 || caller->mode == 0) {
    reset_resampler(caller->resampler);
    caller->started = false;
    caller->caller_return.drop_front(caller->caller_return.size());
  }
  // For example, mode 7 is stored as 2.
  caller->mode = std::min<std::uint8_t>(mode, 2);
  caller->gain = std::clamp(gain, 0.0f, 4.0f);
  caller->dip = dip;
}

void set_video_tap(Mixer& mixer, bool on) {
  auto tap = mixer.video_tap.lock();
  // At 48 kHz the tap reserves 6 × 48000 + one block of floats, which is three seconds of stereo
  // plus room for the block being added.
  if (on) {
    // Room for the newest three seconds plus the block being added.
    tap->emplace(kTapSecondsOfStereo * mixer.rate + kBlockFloats);
  } else {
    tap->reset();
  }
}

std::vector<float> drain_video_tap(Mixer& mixer) {
  auto tap = mixer.video_tap.lock();
  // With the tap off, an empty vector is returned and nothing is touched.
  if (!tap->has_value()) return {};
  return (*tap)->take_all();
}

void set_encoder_feed(Mixer& mixer, std::optional<ProgramSender> sender) {
  std::optional<ProgramSender> old;
  {
    auto feed = mixer.encoder_feed.lock();
    old = std::exchange(*feed, std::move(sender));
  }
  // The previous sender is let go of outside the lock.
}

void set_input_feed(Mixer& mixer, std::optional<InputSource> source, bool loopback) {
  std::optional<InputFeed> old;
  {
    auto slot = mixer.input_feed.lock();
    old = std::move(*slot);
    if (source) {
      const double rate = static_cast<double>(source->rate);
      Resampler resampler;
      // A full capture ring on top of the input's latency window.
      reserve_resampler(resampler, kCaptureRingFloats / 2 + source->rate);
      // For example, a 44100 Hz capture on a 48000 Hz engine gives a ratio of 0.91875; started is
      // false, so the feed begins afresh.
      slot->emplace(InputFeed{std::move(source->receiver), std::move(resampler),
                              rate / static_cast<double>(mixer.rate), rate, false});
    } else {
      slot->reset();
    }
  }
  mixer.loopback_input.store(loopback);
}

}  // namespace vade::audio
