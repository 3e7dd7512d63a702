/*
 * Sets up LAME MP3 encoders for the engine and converts float program samples to 16-bit PCM.
 * open_encoders always builds the main slot first. When broadcasting, it then maps each used extra
 * output to a slot through slot_for, which reuses a slot with the same bitrate and mono setting or
 * appends a new encoder. new_mp3_encoder configures channels, rate, rounded bitrate, mode and
 * quality, and answers the failing step's text instead of a handle. On every early return the
 * unique_ptr closer releases the handle.
 */
#include "broadcast/engine/encoder.h"

#include <lame/lame.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <utility>

namespace vade::broadcast {

void LameCloser::operator()(lame_global_struct* handle) const {
  if (handle != nullptr) lame_close(handle);
}

std::string lame_error_text(int code) {
  switch (code) {
    case -1: return "error";
    case -10: return "alloc failure";
    case -11: return "bad bitrate";
    case -12: return "bad sample frequency";
    case -13: return "internal error";
    default: return "error code=" + std::to_string(code);
  }
}

// Rounds up to the table: 100 gives 112, anything at or below 48 gives 48, and anything above 256
// gives 320.
int mp3_bitrate(std::uint16_t kbps) {
  // 80 is left out on purpose: 65..96 give 96.
  static constexpr int kRates[] = {48, 64, 96, 112, 128, 160, 192, 256};
  for (int rate : kRates) {
    if (kbps <= rate) return rate;
  }
  return 320;
}

std::variant<Mp3Encoder, std::string> new_mp3_encoder(std::uint32_t rate, std::uint16_t kbps,
                                                      bool mono) {
  Mp3Encoder lame(lame_init());
  if (!lame) return std::string("MP3 encoder could not start");
  lame_t l = lame.get();
  if (int r = lame_set_num_channels(l, mono ? 1 : 2); r < 0) return lame_error_text(r);
  // Rates above INT_MAX are capped so the int cast cannot wrap negative; the error text still
  // names the rate as given.
  const int in_rate = static_cast<int>(std::min<std::uint32_t>(rate, INT_MAX));
  if (int r = lame_set_in_samplerate(l, in_rate); r < 0) {
    return "Sample rate " + std::to_string(rate) + " not supported: " + lame_error_text(r);
  }
  if (int r = lame_set_brate(l, mp3_bitrate(kbps)); r < 0) return lame_error_text(r);
  if (int r = lame_set_mode(l, mono ? MONO : JOINT_STEREO); r < 0) return lame_error_text(r);
  if (int r = lame_set_quality(l, 3); r < 0) return lame_error_text(r);
  // A constant-bitrate stream: no information tag.
  if (int r = lame_set_bWriteVbrTag(l, 0); r < 0) return lame_error_text(r);
  if (int r = lame_init_params(l); r < 0) {
    return "MP3 encoder could not start: " + lame_error_text(r);
  }
  return lame;
}

bool extra_output_used(const settings::ExtraOutput& output) {
  if (!output.enabled) return false;
  const std::string& host = output.server.host;
  return std::any_of(host.begin(), host.end(),
                     [](unsigned char c) { return !std::isspace(c); });
}

namespace {

// The slot for (kbps, mono): an existing one, or a new encoder appended.
std::variant<std::size_t, std::string> slot_for(std::vector<EncoderSlot>& slots,
                                                std::uint32_t rate, std::uint16_t kbps, bool mono) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Slots are matched on the bitrate as set, not the rounded one, so 100 and 112 kbps get
    // separate encoders even though both encode at 112.
    if (slots[i].bitrate == kbps && slots[i].mono == mono) return i;
  }
  auto made = new_mp3_encoder(rate, kbps, mono);
  if (auto* error = std::get_if<std::string>(&made)) return std::move(*error);
  // Appended slots never feed the archive and start with no senders; launch_engine attaches the
  // queue senders afterwards.
  slots.push_back(EncoderSlot{std::move(std::get<Mp3Encoder>(made)), kbps, mono, {}, false});
  return slots.size() - 1;
}

}  // namespace

std::variant<EncoderPlan, std::string> open_encoders(const settings::Settings& s, bool broadcast,
                                                     std::uint32_t rate) {
  EncoderPlan plan;
  auto main = new_mp3_encoder(rate, s.audio.bitrate, s.audio.mono);
  if (auto* error = std::get_if<std::string>(&main)) return std::move(*error);
  plan.slots.push_back(
      EncoderSlot{std::move(std::get<Mp3Encoder>(main)), s.audio.bitrate, s.audio.mono, {}, true});
  if (!broadcast) return plan;
  // The main output is stream output 0. Each used extra output then appends its slot index, in the
  // same settings order and with the same extra_output_used filter that launch_engine follows.
  plan.output_slots.push_back(0);
  for (const settings::ExtraOutput& output : s.extra_outputs) {
    if (!extra_output_used(output)) continue;
    auto slot = slot_for(plan.slots, rate, output.bitrate, output.mono);
    // Returning here destroys plan, and with it every encoder already opened.
    if (auto* error = std::get_if<std::string>(&slot)) return output.name + ": " + *error;
    plan.output_slots.push_back(std::get<std::size_t>(slot));
  }
  return plan;
}

void drop_encoders(std::vector<EncoderSlot>& slots) { slots.clear(); }

std::int16_t to_s16(float x) {
  if (std::isnan(x)) return 0;
  // Clamping first keeps the product within range. Example: 1.5 gives 32767, and -0.5 gives
  // -16383.5, which is truncated toward zero to -16383.
  float s = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  s = std::clamp(s, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(s);
}

void convert_stereo(std::span<const float> samples, std::vector<std::int16_t>& out) {
  out.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = to_s16(samples[i]);
}

void convert_mono(std::span<const float> samples, std::vector<std::int16_t>& out) {
  // An odd sample count drops the last sample: 5 samples give 2 frames.
  const std::size_t frames = samples.size() / 2;
  out.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float l = samples[2 * i];
    float r = samples[2 * i + 1];
    // Each NaN is zeroed before the mix, so the other channel survives. Example: left NaN and
    // right 0.5 give 0.25, then 8191.
    if (std::isnan(l)) l = 0.0f;
    if (std::isnan(r)) r = 0.0f;
    out[i] = to_s16((l + r) * 0.5f);
  }
}

}  // namespace vade::broadcast
