// The byte form of the page's encoded packets, as video_packet carries one
// and video_packets carries a run of them.
//
// One packet, integers little-endian: kind (1 byte: 0 avcC configuration,
// 1 AAC AudioSpecificConfig, 2 H.264 access unit, 3 raw AAC frame), key
// (1 byte, non-zero for a key frame; kind 2 only), timestamp (u32
// milliseconds; frames only), then at least one payload byte. A run is
// entries of a u32 length and that many packet bytes, with no count and no
// terminator; a truncated last entry ends the run.
//
// Pure functions; no state and no lock.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "video/video_records.h"

namespace vade::video {

// The packet, or none for fewer than 7 bytes or a kind above 3. A frame's
// payload goes into a new shared buffer.
std::optional<VideoPacket> parse_video_packet(std::string_view bytes);

// Every packet of a run that parses, in body order. Entries that do not
// parse are skipped; a length claiming more than what remains ends the
// run, and fewer than 4 bytes left end it too.
std::vector<VideoPacket> split_video_packets(std::string_view body);

}  // namespace vade::video
