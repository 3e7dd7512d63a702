/*
 * Moves caller audio between raw command bodies and the mixer's caller line. Incoming bodies are
 * decoded to stereo frames before the caller lock is taken, then queued on the line's resampler;
 * outgoing bodies drain the return feed under the lock and are encoded after it. All three
 * commands share the mixer pointer captured at registration.
 */
#include "online/call_audio.h"

#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include "audio/deck/resampler.h"
#include "json/args.h"
#include "json/record.h"
#include "platform/little_endian.h"

namespace vade::online {

namespace {

using platform::put_u32_le;
using platform::u32_le;

// A rate this close to the stored one keeps what is queued.
constexpr double kSameRateHz = 1.0;
// The rate and one sample.
constexpr std::size_t kSmallestBody = 8;

struct CallSetArgs {
  std::uint8_t mode = 0;
  float gain = 1.0f;
  bool dip = true;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("mode", self.mode);
    f("gain", self.gain);
    f("dip", self.dip);
  }
};

}  // namespace

void call_audio_in(audio::Mixer& mixer, std::string_view body) {
  if (body.size() < kSmallestBody) return;
  const std::uint32_t rate = u32_le(body, 0);
  if (rate < kLowestCallerRate) return;
  // The caller is mono: each sample is one frame on both sides. The
  // resampler turns non-finite samples into silence as they enter.
  std::vector<audio::StereoFrame> frames(body.size() / 4 - 1);
  // body.size() / 4 - 1 counts the whole 4-byte words after the rate: a 14-byte body gives 14/4 -
  // 1 = 2 samples, the 2 trailing bytes dropped.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const float s = std::bit_cast<float>(u32_le(body, 4 + 4 * i));
    frames[i] = {s, s};
  }
  auto caller = mixer.caller.lock();
  // A closed line (mode 0) drops the decoded audio, so nothing is queued.
  if (caller->mode == 0) return;
  // A rate differing by more than 1 Hz clears the resampler and its start, so queued sound at the
  // old rate is discarded; the same rate again keeps the queue.
  if (std::fabs(static_cast<double>(rate) - caller->rate) > kSameRateHz) {
    caller->rate = rate;
    audio::reset_resampler(caller->resampler);
    caller->started = false;
  }
  // Set on every body so it follows the engine rate: a 16000 Hz caller at 48000 Hz gives 1/3.
  caller->ratio = static_cast<double>(rate) / static_cast<double>(mixer.rate);
  caller->resampler.append(frames);
}

std::string call_audio_out(audio::Mixer& mixer) {
  std::vector<float> samples;
  {
    auto caller = mixer.caller.lock();
    // The whole feed is swapped out under the lock; encoding happens after it is released.
    samples = caller->caller_return.take_all();
  }
  std::string out;
  out.reserve(4 + 4 * samples.size());
  put_u32_le(out, mixer.rate);
  for (float s : samples) put_u32_le(out, std::bit_cast<std::uint32_t>(s));
  return out;
}

void register_call_audio_commands(json::CommandRegistry& registry, CallAudioContext context) {
  const auto mixer = std::move(context.mixer);

  registry.bind("call_audio_in", [mixer](json::Request& r) {
    const std::string& body = json::raw_body(r, "expected raw audio");
    if (!mixer) return json::not_available_yet();
    call_audio_in(*mixer, body);
    return json::Answer::null();
  });
  json::bind_command<json::NoArgs>(registry, "call_audio_out", [mixer](const json::NoArgs&) {
    if (!mixer) return json::not_available_yet();
    return json::Answer::raw_bytes(call_audio_out(*mixer));
  });
  json::bind_command<CallSetArgs>(registry, "call_set", [mixer](const CallSetArgs& a) {
    if (!mixer) return json::not_available_yet();
    audio::set_caller_audio(*mixer, a.mode, a.gain, a.dip);
    return json::Answer::null();
  });
}

}  // namespace vade::online
