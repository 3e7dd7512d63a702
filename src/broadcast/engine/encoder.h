// MP3 encoding for the broadcast engine: one LAME encoder per distinct
// (bitrate, mono) pair, the 16-bit conversion of program samples, and the
// encoder slots the encoder thread owns.
//
// Thread rules: an Mp3Encoder and its EncoderSlot belong to one thread at a
// time (built by the launching thread, then moved to the encoder thread);
// LAME handles are never shared.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "broadcast/stream/output_queue.h"
#include "settings/settings.h"

struct lame_global_struct;

namespace vade::broadcast {

struct LameCloser {
  void operator()(lame_global_struct* handle) const;
};
// A LAME encoder handle; lame_close runs when it goes away.
using Mp3Encoder = std::unique_ptr<lame_global_struct, LameCloser>;

// The text of a failed LAME call by its return code.
std::string lame_error_text(int code);

// The MP3 bitrate LAME is asked for: the next standard rate at or above
// `kbps` (48 at least, 320 at most).
int mp3_bitrate(std::uint16_t kbps);

// A configured constant-bitrate encoder taking 16-bit samples at `rate`,
// or the text of the call that failed.
std::variant<Mp3Encoder, std::string> new_mp3_encoder(std::uint32_t rate, std::uint16_t kbps,
                                                      bool mono);

// One LAME encoder and the stream outputs it feeds.
struct EncoderSlot {
  Mp3Encoder encoder;
  std::uint16_t bitrate = 0;  // as set: the key for sharing
  bool mono = false;
  std::vector<OutputSender> senders;  // in the order the outputs started
  bool feeds_archive = false;         // the main slot only
};

// The engine's encoders: the main slot first, then one per further
// (bitrate, mono) pair of the outputs. `output_slots[i]` is the slot that
// feeds the i-th stream output (the main output first, then each started
// extra output in settings order).
struct EncoderPlan {
  std::vector<EncoderSlot> slots;
  std::vector<std::size_t> output_slots;
};

// An extra output takes part when it is enabled and has a host.
bool extra_output_used(const settings::ExtraOutput& output);

// Opens every encoder the engine needs at `rate`. Failure: the encoder's
// text, prefixed with "<output name>: " for an extra output's encoder;
// the encoders opened so far are closed.
std::variant<EncoderPlan, std::string> open_encoders(const settings::Settings& s, bool broadcast,
                                                     std::uint32_t rate);

// Closes every slot's encoder and drops its senders, closing their queues.
void drop_encoders(std::vector<EncoderSlot>& slots);

// ---- 16-bit conversion -------------------------------------------------------

// clamp(x, -1, 1) × 32767, truncated toward zero; NaN gives 0.
std::int16_t to_s16(float x);

// Every sample converted; `out` keeps its capacity.
void convert_stereo(std::span<const float> samples, std::vector<std::int16_t>& out);
// Each (left, right) pair mixed as (left + right) × 0.5, then converted; a
// trailing odd sample is ignored. A NaN sample counts as 0 before the mix.
void convert_mono(std::span<const float> samples, std::vector<std::int16_t>& out);

}  // namespace vade::broadcast
