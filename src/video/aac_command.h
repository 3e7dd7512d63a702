// video_aac_encode: the page's video sound, encoded as AAC-LC stereo by the
// program, since the page's browser engine has no AAC encoder.
//
// Body: u32 LE sample rate, u32 LE bit rate (bit/s), u32 LE flags (bit 0:
// start afresh, bit 1: flush after these samples), then f32 LE interleaved
// stereo samples, possibly none. A rate or bit rate other than the open
// encoder's also starts afresh; after a flush the next call starts afresh.
// Answer: the ADTS frames this call completed, back to back (possibly no
// bytes). A refused body leaves the open encoder as it was.
//
// Lock rules: one encoder for the program, under its own lock for the whole
// call (on a worker; the page sends one call at a time); nothing else is
// taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/command.h"
#include "platform/aac_encoder.h"
#include "platform/locked.h"

namespace vade::video {

using AacSlot = platform::Locked<std::optional<platform::AacEncoder>>;

inline constexpr std::uint32_t kAacStartAfresh = 1;
inline constexpr std::uint32_t kAacFlush = 2;

json::Answer video_aac_encode(AacSlot& slot, std::string_view body);

void register_aac_command(json::CommandRegistry& registry);

}  // namespace vade::video
