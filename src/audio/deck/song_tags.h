// What a file's tags say: names, length and picture of a file as a deck
// would see them, read without decoding. The library reads songs with it
// through an adapter the shell hands in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "audio/deck/track.h"

namespace vade::audio {

// Texts are valid UTF-8; the accepted fix and the file-name guess are
// already applied to the names.
struct TrackTags {
  std::optional<double> duration;  // seconds, when the length is known
  std::string title;
  std::string artist;
  std::string album;
  std::optional<Cover> picture;  // the embedded picture, if any

  bool operator==(const TrackTags& other) const {
    const auto same_picture = [](const std::optional<Cover>& a, const std::optional<Cover>& b) {
      if (!a || !b) return !a && !b;
      return a->media_type == b->media_type && a->data == b->data;
    };
    return duration == other.duration && title == other.title && artist == other.artist && album == other.album &&
           same_picture(picture, other.picture);
  }
};

// Opens the file with the tags-only open and closes it again: no codec is
// opened and nothing decoded, yet the record is the one the player's open
// gives. A file that cannot be opened, or that the player could not play,
// gives the fixed names or the file-name guess, with no length and no
// picture. Blocks on file reads.
TrackTags read_track_tags(const std::filesystem::path& path);

// The same record through the player's open (probing, stream analysis and
// a codec), which read_track_tags must always agree with.
TrackTags read_track_tags_through_player(const std::filesystem::path& path);

}  // namespace vade::audio
