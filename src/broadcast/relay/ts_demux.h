// The audio of an MPEG transport stream piece of an HLS stream: the
// payload of the first MPEG audio or ADTS AAC stream the program map names,
// without transport or PES packet headers, so the pieces of a stream make
// one continuous MP3 or ADTS byte stream.
//
// Pure functions over the caller's state; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vade::broadcast {

// What the demuxer has learnt so far; kept across the pieces of a stream.
struct TsState {
  bool pat_seen = false;
  std::uint16_t pmt_pid = 0;
  bool pmt_seen = false;
  std::uint16_t audio_pid = 0;
  bool mpeg_audio = false;  // MPEG audio rather than AAC
  bool in_pes = false;      // a packet start of the audio stream was seen
};

inline constexpr std::size_t kTsPacketSize = 188;

// True when `piece` looks like a transport stream: a sync byte at 0 and at
// 188, and more than two packets' worth of bytes.
bool looks_like_ts(std::string_view piece);

// Appends the audio payload of the whole packets of `piece` to `out` (a
// partial packet at its end is ignored).
void demux_ts(std::string_view piece, TsState& state, std::string& out);

}  // namespace vade::broadcast
