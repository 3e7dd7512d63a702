// One block of the station's sound: the program mix (on air, archive, video
// tap) and the monitor mix (the DJ's speakers).
//
// The program carries the input and, only when the caller is on air, the
// caller; the monitor carries the caller whenever a line is open and the
// relay preview, and never the microphone, so the DJ does not hear their
// own voice.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "audio/dsp/flush_denormals.h"
#include "audio/mixer/mixer.h"

namespace vade::audio {

namespace {

// Outside sources are cut back to a short latency when their queue grows
// past a window, and start only after a small cushion has gathered.
struct FeedWindow {
  double window;  // seconds
  double cut_to;
  double start;
};
constexpr FeedWindow kCallerWindow{0.4, 0.12, 0.08};
constexpr FeedWindow kVideoWindow{0.5, 0.15, 0.1};
constexpr FeedWindow kInputWindow{0.25, 0.08, 0.04};

constexpr float kCallerTalkPeak = 0.04f;
constexpr float kInputTalkPeak = 0.063f;
constexpr double kInputHoldSeconds = 0.7;
constexpr float kJingleDip = 0.3f;
constexpr float kTalkDuck = 0.25f;
constexpr float kCallerDuck = 0.35f;
// Capture samples are moved into the resampler this many at a time.
constexpr std::size_t kCaptureChunk = 512;

// Frames a resampler can still give before it starves.
double available(const Resampler& r) {
  return std::max(static_cast<double>(r.size()) - 2.0 - r.position(), 0.0);
}

std::size_t saturating_count(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(x);
}

// Applies the latency window; then whether the feed may play this block.
bool feed_ready(Resampler& r, bool& started, double rate, const FeedWindow& w) {
  const double avail = available(r);
  if (avail > w.window * rate) r.drop_frames(saturating_count(avail - w.cut_to * rate));
  if (!started) {
    if (available(r) < w.start * rate) return false;
    started = true;
  }
  return true;
}

// Largest magnitude; NaN does not count.
float peak_of(std::span<const float> samples) {
  float peak = 0.0f;
  for (float x : samples) {
    const float a = std::fabs(x);
    if (a > peak) peak = a;
  }
  return peak;
}

}  // namespace

void mix_input(Mixer& mixer, std::span<float> buffer) {
  auto slot = mixer.input_feed.lock();
  if (!slot->has_value()) {
    // Nothing counts the hold down without an input: it would duck the
    // music for good.
    mixer.talk_hold.store(0);
    return;
  }
  InputFeed& feed = **slot;

  std::array<float, kCaptureChunk> chunk;
  while (const std::size_t got = feed.receiver.take(chunk)) {
    feed.resampler.push_interleaved(std::span<const float>(chunk.data(), got));
  }

  if (!feed_ready(feed.resampler, feed.started, feed.rate, kInputWindow)) return;

  const std::size_t frames = buffer.size() / 2;
  float peak = 0.0f;
  for (std::size_t i = 0; i < frames; ++i) {
    auto frame = feed.resampler.resample_next(feed.ratio);
    if (!frame) {
      feed.started = false;
      break;
    }
    buffer[2 * i] += (*frame)[0];
    buffer[2 * i + 1] += (*frame)[1];
    const float a = std::max(std::fabs((*frame)[0]), std::fabs((*frame)[1]));
    if (a > peak) peak = a;
  }

  if (peak > kInputTalkPeak) {
    const float blocks = static_cast<float>(static_cast<double>(mixer.rate) * kInputHoldSeconds /
                                            static_cast<double>(std::max<std::size_t>(frames, 1)));
    mixer.talk_hold.store(static_cast<std::uint32_t>(blocks));
  } else {
    const std::uint32_t hold = mixer.talk_hold.load();
    mixer.talk_hold.store(hold > 0 ? hold - 1 : 0);
  }
}

void mix_block(Mixer& mixer, std::span<float> program, std::span<float> monitor) {
  // Decaying filter and envelope states must not turn subnormal.
  const FlushDenormals flush;
  const std::size_t n = std::min(program.size(), monitor.size());
  program = program.first(n);
  monitor = monitor.first(n);
  const std::size_t frames = n / 2;

  const MixerControls controls = controls_snapshot(mixer);

  StationGains fade;
  {
    auto sb = mixer.station_break.lock();
    fade = advance_station_break(*sb, mixer.rate);
  }

  std::fill(program.begin(), program.end(), 0.0f);

  const bool loopback = mixer.loopback_input.load();

  {
    // The caller line stays locked until the input has been mixed.
    auto caller = mixer.caller.lock();
    const bool line_open = caller->mode != 0;
    bool caller_dip = false;
    if (line_open) {
      caller->caller_block.assign(n, 0.0f);
      if (feed_ready(caller->resampler, caller->started, caller->rate, kCallerWindow)) {
        for (std::size_t i = 0; i < frames; ++i) {
          auto frame = caller->resampler.resample_next(caller->ratio);
          if (!frame) {
            caller->started = false;
            break;
          }
          caller->caller_block[2 * i] = (*frame)[0];
          caller->caller_block[2 * i + 1] = (*frame)[1];
        }
      }
      const float peak = peak_of(caller->caller_block);
      caller->level = std::max(caller->level, peak);
      if (peak > kCallerTalkPeak) {
        caller->hold = mixer.rate / 1024;
      } else if (caller->hold > 0) {
        --caller->hold;
      }
      caller_dip = caller->mode == 2 && caller->hold != 0 && caller->dip;
    }

    const float x =
        std::clamp(controls.crossfader, 0.0f, 1.0f) * (std::numbers::pi_v<float> / 2.0f);
    const std::array<float, 2> deck_gain{std::cos(x), std::sin(x)};

    bool jingle_playing;
    {
      auto jingle = mixer.jingle.lock();
      jingle_playing = jingle->playing;
    }
    float music = 1.0f;
    if (jingle_playing && mixer.jingle_dip.load()) music = kJingleDip;

    const bool talk =
        controls.talk || (controls.auto_talk && !loopback && mixer.talk_hold.load() != 0);
    // Talk and the caller replace the jingle's dip rather than adding to it.
    if (talk || caller_dip) music = talk ? kTalkDuck : kCallerDuck;

    if (!fade.alone) {
      for (std::size_t d = 0; d < 2; ++d) {
        auto deck = mixer.decks[d]->lock();
        render_deck(*deck, program.data(), n, deck_gain[d] * music);
      }
    }

    if (jingle_playing) {
      auto jingle = mixer.jingle.lock();
      render_deck(*jingle, program.data(), n, 1.0f);
    }

    {
      auto video = mixer.video_sound.lock();
      if (video->on && feed_ready(video->resampler, video->started, video->rate, kVideoWindow)) {
        const float g = music * video->gain;
        for (std::size_t i = 0; i < frames; ++i) {
          auto frame = video->resampler.resample_next(video->ratio);
          if (!frame) {
            video->started = false;
            break;
          }
          program[2 * i] += (*frame)[0] * g;
          program[2 * i + 1] += (*frame)[1] * g;
        }
      }
    }

    std::copy(program.begin(), program.end(), monitor.begin());

    {
      auto preview = mixer.preview.lock();
      if (preview->deadline) {
        if (MixerClock::now() >= *preview->deadline) {
          Deck& deck = preview->deck;
          deck.playing = false;
          deck.meta.reset();
          if (deck.relay) {
            deck.relay->request_stop();
            deck.relay.reset();
          }
          preview->deadline.reset();
        } else {
          render_deck(preview->deck, monitor.data(), n, 1.0f);
        }
      }
    }

    // In loopback the input already carries the whole program.
    if (loopback) std::fill(program.begin(), program.end(), 0.0f);

    if (!line_open) {
      mix_input(mixer, program);
    } else {
      std::vector<float>& mic = caller->mic_block;
      mic.assign(n, 0.0f);
      mix_input(mixer, mic);
      for (std::size_t i = 0; i < n; ++i) program[i] += mic[i];
      // On air the caller hears the program (without themselves); in private
      // only the DJ.
      std::span<const float> back =
          caller->mode == 2 ? std::span<const float>(program) : std::span<const float>(mic);
      for (std::size_t i = 0; i < frames; ++i) {
        caller->caller_return.push(std::clamp((back[2 * i] + back[2 * i + 1]) * 0.5f, -1.0f, 1.0f));
      }
      const std::size_t limit = mixer.rate;
      if (caller->caller_return.size() > limit) {
        caller->caller_return.drop_front(caller->caller_return.size() - limit);
      }
      const bool on_air = caller->mode == 2;
      for (std::size_t i = 0; i < n; ++i) {
        const float s = caller->caller_block[i] * caller->gain;
        monitor[i] += s;
        if (on_air) program[i] += s;
      }
    }
  }

  if (fade.g0 < 1.0f || fade.g1 < 1.0f) {
    const float span = static_cast<float>(std::max<std::size_t>(frames, 1));
    for (std::size_t i = 0; i < frames; ++i) {
      const float g = fade.g0 + (fade.g1 - fade.g0) * static_cast<float>(i) / span;
      program[2 * i] *= g;
      program[2 * i + 1] *= g;
      monitor[2 * i] *= g;
      monitor[2 * i + 1] *= g;
    }
  }
  {
    auto sb = mixer.station_break.lock();
    if (sb->state == 2) {
      std::vector<float>& id = sb->id_block;
      id.assign(n, 0.0f);  // within its capacity for the mixer's blocks
      render_deck(sb->deck, id.data(), n, 1.0f);
      for (std::size_t i = 0; i < n; ++i) {
        program[i] += id[i];
        monitor[i] += id[i];
      }
    }
  }

  if (controls.eq_on) {
    auto eq = mixer.master_eq.lock();
    eq_stage(*eq, controls.eq_gains, program, monitor, loopback);
  }
  if (controls.comp_on) {
    auto comp = mixer.compressors.lock();
    processor_stage(*comp, controls.comp, program, monitor, loopback, mixer.comp_gr);
  }
  {
    auto spectrum = mixer.spectrum.lock();
    spectrum_stage(*spectrum, loopback ? monitor : program);
  }
  master_stage(program, controls.master, mixer.master_l, mixer.master_r);

  {
    auto feed = mixer.encoder_feed.lock();
    if (feed->has_value()) {
      // A program of another length goes out in whole ring blocks.
      std::size_t at = 0;
      do {
        if (!(*feed)->try_send(program.subspan(at, std::min(kBlockFloats, n - at)))) {
          mixer.dropped_program_blocks.fetch_add(1);
        }
        at += kBlockFloats;
      } while (at < n);
    }
  }

  {
    auto tap = mixer.video_tap.lock();
    if (tap->has_value()) {
      SampleQueue& q = **tap;
      q.push(program);
      const std::size_t limit = kTapSecondsOfStereo * mixer.rate;
      const std::size_t held = q.size();
      if (held > limit) q.drop_front(held - limit + (held % 2));
    }
  }
}

}  // namespace vade::audio
