/*
 * Carries out the page's video commands: starting and stopping the RTMP outputs held in the shared
 * video slot, reporting their status, fanning packets out to them, and moving sound between the
 * page and the mixer's video tap and video-sound resampler. video_start and video_stop take turns
 * on one process-wide mutex and hold the slot lock only to swap an output in or out, stopping old
 * outputs outside it, while the packet path holds the slot lock as it sends.
 * register_video_commands binds each command to a lambda sharing one copied VideoContext, which
 * answers not-available until its slot and mixer are set.
 */
#include "video/video_commands.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <variant>

#include "json/args.h"
#include "json/record.h"
#include "platform/little_endian.h"
#include "settings/settings.h"
#include "video/aac_command.h"
#include "video/fan_out.h"
#include "video/packet_wire.h"
#include "video/rtmp_link.h"
#include "video/webpage/webpage_commands.h"

namespace vade::video {

namespace {

using platform::put_u32_le;
using platform::u32_le;

// Below this rate a piece of the video's sound is thrown away.
constexpr std::uint32_t kLowestSoundRate = 8000;
// A rate this close to the stored one keeps what is queued.
constexpr double kSameRateHz = 1.0;
// Upper bound for video_sound_set's gain; the lower bound is 0.
constexpr float kMostSoundGain = 2.0f;
// The rate and one stereo frame.
constexpr std::size_t kSmallestSoundBody = 12;

// Starts and stops run one at a time, so a stop that arrives while a start
// is still bringing its senders up ends that output rather than leaving it
// live behind the stop's answer.
std::mutex& start_stop_turn() {
  // A function-local static, so the mutex exists before the first command uses it.
  static std::mutex turn;
  return turn;
}

void call(const std::function<void()>& f) {
  if (f) f();
}

// Empties the slot under its lock and returns what it held, so stopping runs after the lock is
// released.
std::optional<VadeVideo> take_video(VideoSlot& slot) {
  auto held = slot.lock();
  return std::exchange(*held, std::nullopt);
}

// After the old output has gone, a start that fails leaves video off.
json::Answer fail_start(const VideoContext& c, std::string text) {
  // Turns the tap off and resyncs input capture as video_stop does, since the old output is
  // already gone.
  audio::set_video_tap(*c.mixer, false);
  call(c.sync_input_capture);
  return json::Answer::error(std::move(text));
}

struct StartArgs {
  VideoMeta meta;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("meta", self.meta);
  }
};

struct SoundSetArgs {
  bool on = false;
  float gain = 1.0f;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("on", self.on);
    f("gain", self.gain);
  }
};

}  // namespace

// Stops the previous output before parsing settings, so a destination that does not parse leaves
// video off via fail_start; otherwise every enabled destination gets one sender thread.
json::Answer video_start(const VideoContext& c, const VideoMeta& meta) {
  const std::lock_guard turn(start_stop_turn());
  const std::vector<settings::VideoDest> dests = settings::load_settings(c.data_dir).video.destinations;

  if (std::optional<VadeVideo> old = take_video(*c.video)) stop_video(std::move(*old));

  std::vector<RtmpTarget> targets;
  for (const settings::VideoDest& dest : dests) {
    if (!dest.enabled) continue;
    auto parsed = parse_rtmp_target(dest);
    if (auto* text = std::get_if<std::string>(&parsed)) return fail_start(c, std::move(*text));
    targets.push_back(std::move(std::get<RtmpTarget>(parsed)));
  }
  if (targets.empty()) return fail_start(c, kNoDestination);

  std::vector<VideoOutput> outputs;
  outputs.reserve(targets.size());
  for (RtmpTarget& target : targets) outputs.push_back(start_video_output(std::move(target), meta));
  VadeVideo video(std::move(outputs), meta);

  (void)audio::drain_video_tap(*c.mixer);
  audio::set_video_tap(*c.mixer, true);

  std::optional<VadeVideo> replaced;
  {
    auto held = c.video->lock();
    replaced = std::exchange(*held, std::optional<VadeVideo>(std::move(video)));
  }
  // An output a concurrent start stored meanwhile stops here, off the lock.
  replaced.reset();

  call(c.sync_input_task);
  // The answer is the mixer rate as JSON text, e.g. 48000.
  return json::Answer::json_text(std::to_string(c.mixer->rate));
}

json::Answer video_stop(const VideoContext& c) {
  const std::lock_guard turn(start_stop_turn());
  audio::set_video_tap(*c.mixer, false);
  std::optional<VadeVideo> old = take_video(*c.video);
  call(c.sync_input_capture);
  if (old) stop_video(std::move(*old));
  return json::Answer::null();
}

// An empty slot answers with live false and no rows; seconds counts whole seconds since start,
// truncated.
VideoStatusAnswer video_status(VideoSlot& slot) {
  VideoStatusAnswer answer;
  auto held = slot.lock();
  if (!held->has_value()) return answer;
  const VadeVideo& video = **held;
  answer.live = true;
  answer.seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::steady_clock::now() - video.started)
                                                  .count());
  for (const VideoOutput& output : video.outputs) {
    OutputRow row;
    // Each row copies the status under that output's own lock while the slot lock is held.
    row.status = *output.shared->status.lock();
    row.dropped = output.shared->dropped.load();
    row.queue = queue_fill_percent(output.shared->pending.load());
    answer.outputs.push_back(std::move(row));
  }
  return answer;
}

std::string video_audio_pull(audio::Mixer& mixer) {
  const std::vector<float> samples = audio::drain_video_tap(mixer);
  std::string out;
  // 4 bytes of rate, then 4 per sample, e.g. 960 samples give 3844 bytes; bit_cast keeps each
  // float's exact bits.
  out.reserve(4 + 4 * samples.size());
  put_u32_le(out, mixer.rate);
  for (float s : samples) put_u32_le(out, std::bit_cast<std::uint32_t>(s));
  return out;
}

// Empty batches return before taking the lock; with no output stored the packets are dropped.
void video_packets_in(VideoSlot& slot, std::vector<VideoPacket> packets) {
  if (packets.empty()) return;
  auto held = slot.lock();
  if (!held->has_value()) return;
  for (VideoPacket& packet : packets) send_video_packet(**held, std::move(packet));
}

void video_sound_in(audio::Mixer& mixer, std::string_view body) {
  // 12 bytes are the 4-byte rate plus one stereo frame of two f32; shorter bodies are ignored.
  if (body.size() < kSmallestSoundBody) return;
  const std::uint32_t rate = u32_le(body, 0);
  // Trailing bytes short of a whole sample are ignored: a 15-byte body gives (15 - 4) / 4 = 2
  // samples.
  std::vector<float> samples((body.size() - 4) / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = std::bit_cast<float>(u32_le(body, 4 + 4 * i));
  }
  // Samples are decoded before the lock, so it is held only for the state update.
  auto vs = mixer.video_sound.lock();
  if (rate < kLowestSoundRate || !vs->on) return;
  // A rate that moves by more than 1 Hz resets the resampler; smaller drift keeps the queued
  // audio.
  if (std::fabs(static_cast<double>(rate) - vs->rate) > kSameRateHz) {
    vs->rate = rate;
    audio::reset_resampler(vs->resampler);
    vs->started = false;
  }
  // Recomputed on each call: 44100 Hz input into a 48000 Hz mixer gives 0.91875.
  vs->ratio = static_cast<double>(rate) / static_cast<double>(mixer.rate);
  // Pairs become frames, an odd last sample is left out and non-finite
  // samples become silence.
  vs->resampler.push_interleaved(samples);
}

void video_sound_set(audio::Mixer& mixer, bool on, float gain) {
  auto vs = mixer.video_sound.lock();
  // Resets when switching off or when it was off, so turning on starts clean while on-to-on only
  // changes the gain.
  if (!on || !vs->on) {
    audio::reset_resampler(vs->resampler);
    vs->started = false;
  }
  vs->on = on;
  // E.g. a gain of 3.5 becomes 2.0 and -1 becomes 0.
  vs->gain = std::clamp(gain, 0.0f, kMostSoundGain);
}

void register_video_commands(json::CommandRegistry& registry, VideoContext context) {
  // One shared copy of the context is captured by every command.
  const auto c = std::make_shared<const VideoContext>(std::move(context));
  const auto ready = [c] { return c->video != nullptr && c->mixer != nullptr; };

  json::bind_command<StartArgs>(registry, "video_start", [c, ready](const StartArgs& a) {
    if (!ready()) return json::not_available_yet();
    return video_start(*c, a.meta);
  });
  json::bind_command<json::NoArgs>(registry, "video_stop", [c, ready](const json::NoArgs&) {
    if (!ready()) return json::not_available_yet();
    return video_stop(*c);
  });
  json::bind_command<json::NoArgs>(registry, "video_status", [c, ready](const json::NoArgs&) {
    if (!ready()) return json::not_available_yet();
    return json::Answer::json_text(json::to_text(video_status(*c->video), json::Layout::compact));
  });
  json::bind_command<json::NoArgs>(registry, "video_audio_pull", [c, ready](const json::NoArgs&) {
    if (!ready()) return json::not_available_yet();
    return json::Answer::raw_bytes(video_audio_pull(*c->mixer));
  });
  registry.bind("video_packet", [c, ready](json::Request& r) {
    const std::string& body = json::raw_body(r, "expected raw data");
    if (!ready()) return json::not_available_yet();
    std::vector<VideoPacket> packets;
    // A body that does not parse leaves the vector empty, so video_packets_in returns without
    // locking.
    if (auto packet = parse_video_packet(body)) packets.push_back(std::move(*packet));
    video_packets_in(*c->video, std::move(packets));
    return json::Answer::null();
  });
  registry.bind("video_packets", [c, ready](json::Request& r) {
    const std::string& body = json::raw_body(r, "expected raw data");
    if (!ready()) return json::not_available_yet();
    // One body split into many packets, fanned out in order under a single slot lock.
    video_packets_in(*c->video, split_video_packets(body));
    return json::Answer::null();
  });
  registry.bind("video_sound_in", [c, ready](json::Request& r) {
    const std::string& body = json::raw_body(r, "expected raw audio");
    if (!ready()) return json::not_available_yet();
    video_sound_in(*c->mixer, body);
    return json::Answer::null();
  });
  json::bind_command<SoundSetArgs>(registry, "video_sound_set", [c, ready](const SoundSetArgs& a) {
    if (!ready()) return json::not_available_yet();
    video_sound_set(*c->mixer, a.on, a.gain);
    return json::Answer::null();
  });
  register_aac_command(registry);
  register_webpage_commands(registry, c->data_dir);
}

}  // namespace vade::video
