// The links between the music library and the audio engine, which know
// nothing of each other: the library reads files with the audio tag reader,
// and the opener takes the fixed names the library keeps. The shell hands
// these across and adapts the types.
//
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "audio/deck/track.h"
#include "library/song_paths.h"

namespace vade::shell {

// The library's tag reader: the names, length and picture the track
// opener would give, read without decoding. Blocks on file reads.
library::SongTags read_song_tags(const std::filesystem::path& path);

// The track opener's fixed-names lookup over the library's accepted fixes.
std::optional<audio::TrackNames> fixed_track_names(const std::string& path_text);

}  // namespace vade::shell
