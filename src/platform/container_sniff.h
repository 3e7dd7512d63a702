// Recognising an audio container from its first bytes, so that a tags-only
// open can go straight to the reader a file's extension names instead of
// probing. A check passes only where the bytes are that container's beyond
// doubt (no other reader could rank above it on them); anything else is
// left to probing.
//
// Pure functions over bytes; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vade::platform::sniff {

enum class Container { mp3, adts, flac, ogg, wav, mp4 };

// The container an audio file extension ("mp3", "M4A", ...) names.
std::optional<Container> container_for_extension(std::string_view extension);

// Whether `head`, the first bytes of the container (after a leading ID3v2
// tag), starts that container: seven whole MPEG audio layer III frames in a
// row, three ADTS frames in a row, or the container's signature.
bool starts_as(Container container, std::string_view head);

// The sample rate the first frame states, for a head that starts_as an MP3
// or ADTS stream.
std::optional<std::uint32_t> first_frame_sample_rate(Container container, std::string_view head);

// The sample rate of a FLAC STREAMINFO block (34 bytes), when it states one.
std::optional<std::uint32_t> streaminfo_sample_rate(std::string_view streaminfo);

}  // namespace vade::platform::sniff
