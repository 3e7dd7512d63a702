// What a file's tags say, read through the track opener: names, length and
// picture of a file as a deck would see them. The library reads songs with
// it through an adapter the shell hands in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "audio/track.h"

namespace vade::audio {

// Texts are valid UTF-8; the accepted fix and the file-name guess are
// already applied to the names.
struct TrackTags {
  std::optional<double> duration;  // seconds, when the length is known
  std::string title;
  std::string artist;
  std::string album;
  std::optional<Cover> picture;  // the embedded picture, if any
};

// Opens the file and closes it again. A file that cannot be opened gives
// the fixed names or the file-name guess, with no length and no picture.
// Blocks on file reads.
TrackTags read_track_tags(const std::filesystem::path& path);

}  // namespace vade::audio
