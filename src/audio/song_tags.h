// The library's tag reader, backed by the track opener: names, length and
// picture of a file as a deck would see them.
#pragma once

#include <filesystem>

#include "library/song_paths.h"

namespace vade::audio {

// Opens the file and closes it again. A file that cannot be opened gives
// the fixed names or the file-name guess, with no length and no picture.
library::SongTags read_track_tags(const std::filesystem::path& path);

// Makes the library read tags through read_track_tags.
void install_track_tag_reader();

}  // namespace vade::audio
