/*
 * Adapts between the audio and library types. read_song_tags moves the audio tag reader's fields
 * into library SongTags, carrying a picture across only when one was read. fixed_track_names turns
 * a library fixed-names record into audio TrackNames, or into nothing when the library has none.
 */
#include "shell/library_audio.h"

#include <utility>

#include "audio/deck/song_tags.h"
#include "library/fixed_info.h"

namespace vade::shell {

library::SongTags read_song_tags(const std::filesystem::path& path) {
  audio::TrackTags read = audio::read_track_tags(path);
  library::SongTags tags;
  tags.duration = read.duration;
  tags.title = std::move(read.title);
  tags.artist = std::move(read.artist);
  tags.album = std::move(read.album);
  if (read.picture) {
    tags.picture = library::Picture{std::move(read.picture->media_type), std::move(read.picture->data)};
  }
  return tags;
}

std::optional<audio::TrackNames> fixed_track_names(const std::string& path_text) {
  std::optional<library::FixedNames> found = library::find_fixed_info(path_text);
  if (!found) return std::nullopt;
  return audio::TrackNames{std::move(found->title), std::move(found->artist), std::move(found->album)};
}

}  // namespace vade::shell
