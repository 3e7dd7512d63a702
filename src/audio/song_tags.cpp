#include "audio/song_tags.h"

#include <utility>
#include <variant>

#include "audio/track.h"

namespace vade::audio {

library::SongTags read_track_tags(const std::filesystem::path& path) {
  library::SongTags tags;
  TrackOrMessage opened = open_track(path);
  if (auto* track = std::get_if<OpenTrack>(&opened)) {
    tags.title = std::move(track->title);
    tags.artist = std::move(track->artist);
    tags.album = std::move(track->album);
    if (track->frames && track->sample_rate > 0) {
      tags.duration = static_cast<double>(*track->frames) / track->sample_rate;
    }
    if (track->cover) {
      tags.picture = library::Picture{std::move(track->cover->media_type),
                                      std::move(track->cover->data)};
    }
    return tags;
  }
  auto fixed = lookup_fixed_info(path);
  TrackNames names = fixed ? std::move(*fixed) : title_from_file_name(path);
  tags.title = std::move(names.title);
  tags.artist = std::move(names.artist);
  tags.album = std::move(names.album);
  return tags;
}

void install_track_tag_reader() { library::set_song_tag_reader(&read_track_tags); }

}  // namespace vade::audio
